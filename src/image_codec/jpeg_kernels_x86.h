// image_codec JPEG kernels for x86-64: the SSE2 forms (the baseline of
// every x86-64 machine) and the AVX2 forms (used only where the processor
// reports AVX2). Internal to the kernels' path choice.
#pragma once

#include "image_codec/jpeg_kernels.h"

namespace tavun::image_codec::jpeg_kernels {
// The portable kernels, which the vector ones use for the last few
// samples of a row.
const Kernels& portable_kernels();
}  // namespace tavun::image_codec::jpeg_kernels

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVUN_JPEG_X86 1
namespace tavun::image_codec::jpeg_kernels::x86 {
extern const Kernels SSE2;
extern const Kernels AVX2;
}  // namespace tavun::image_codec::jpeg_kernels::x86
#else
#define TAVUN_JPEG_X86 0
#endif
