// Bytes of system memory in use now: the sanitizer's count in the sanitizer
// build, else malloc's; with the large buffers mapped on their own
// (support/mapped_bytes.h) in both.
#pragma once

#include <malloc.h>

#include <cstddef>

#include "support/asan.h"
#include "support/mapped_bytes.h"

#if defined(TAVUN_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

inline size_t allocated_bytes() {
#if defined(TAVUN_ASAN)
    return __sanitizer_get_current_allocated_bytes() + tavun::support::mapped_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd + tavun::support::mapped_bytes();
#endif
}
