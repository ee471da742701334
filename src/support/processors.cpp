/*
 * Counts the processors afresh on each call and caches nothing.
 */
#include "support/processors.h"

#include <sched.h>

#include <thread>

namespace tavun::support {

uint64_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint64_t>(n);
    }
    // Also reached when the kernel's mask is larger than the fixed-size cpu_set_t.
    unsigned h = std::thread::hardware_concurrency();
    return h ? h : 4;
}

}  // namespace tavun::support
