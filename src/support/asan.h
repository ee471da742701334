// support/asan: poisoning of memory regions under AddressSanitizer; no-ops
// in other builds.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAVUN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TAVUN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TAVUN_POISON(p, n) ((void)(p), (void)(n))
#define TAVUN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
