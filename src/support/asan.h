// support/asan: poisoning of memory regions under AddressSanitizer; no-ops
// in other builds. GCC announces the sanitizer with __SANITIZE_ADDRESS__,
// clang only through __has_feature(address_sanitizer).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TAVUN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVUN_ASAN 1
#endif
#endif

#if defined(TAVUN_ASAN)
#include <sanitizer/asan_interface.h>
#define TAVUN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TAVUN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TAVUN_POISON(p, n) ((void)(p), (void)(n))
#define TAVUN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
