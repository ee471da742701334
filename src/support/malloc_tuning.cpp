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
    });
#endif
}

}  // namespace tavun::support
