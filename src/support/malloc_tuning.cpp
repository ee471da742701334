#include "support/malloc_tuning.h"

#include <mutex>
#include <optional>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/env.h"

namespace tavun::support {

void keep_freed_memory() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        const std::optional<std::string> tunables = env_get("GLIBC_TUNABLES");
        if (tunables && tunables->find("glibc.malloc.") != std::string::npos) return;
        if (env_get("MALLOC_TRIM_THRESHOLD_") || env_get("MALLOC_MMAP_THRESHOLD_")) return;
        // Setting either turns off glibc's own adjustment of both, so both
        // are set.
        (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
        (void)mallopt(M_TRIM_THRESHOLD, 32 << 20);
        // Every PHP thread is a new thread, and glibc gives a new thread
        // whichever arena is free, making more (up to eight per processor)
        // while the earlier ones are taken. A program that starts short-lived
        // threads one after another (the client's request workers: one a
        // poll) then spreads its allocations over several arenas, each
        // growing to its own high mark and keeping what it grew (the trim
        // threshold above), so malloc's system memory creeps up although the
        // bytes in use stay flat. Two arenas, the first thread's and one
        // for the others, keep that memory steady; the threads' own caches
        // (tcache) still take most small requests without the arena's lock.
        if (!env_get("MALLOC_ARENA_MAX")) (void)mallopt(M_ARENA_MAX, 2);
    });
#endif
}

void return_freed_memory() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

}  // namespace tavun::support
