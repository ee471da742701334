/*
 * Serves large blocks from their own mappings and smaller ones from malloc. A failed request is
 * retried through retry_after_relief before the process ends. The byte count alone picks the path,
 * so huge_deallocate must get the size given to huge_allocate.
 */
#include "support/huge_pages.h"

#include <cstdlib>
#include <sys/mman.h>

#include "support/fatal.h"
#include "support/memory_relief.h"

namespace tavun::support {

void* map_huge_aligned(uint64_t whole) {
    auto map = [&]() -> void* {
        void* m = mmap(nullptr, whole + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return m == MAP_FAILED ? nullptr : m;
    };
    // (Out of memory, what the process holds and can let go of gives way
    // first: memory_relief.h.)
    void* raw = map();
    if (!raw) raw = retry_after_relief(whole + HUGE_PAGE, map);
    if (!raw) fatal("memory allocation failed");
    const uint64_t lo = reinterpret_cast<uint64_t>(raw), hi = lo + whole + HUGE_PAGE;
    // The extra 2 MiB leaves room for an aligned start: with lo at 5 MiB, start is 6 MiB, and the
    // spare 1 MiB on each side is unmapped.
    const uint64_t start = (lo + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), end = start + whole;
    if (start > lo) (void)munmap(raw, start - lo);
    if (hi > end) (void)munmap(reinterpret_cast<void*>(end), hi - end);
    (void)madvise(reinterpret_cast<void*>(start), whole, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

void advise_huge_pages(void* p, uint64_t bytes) {
    if (!is_huge_mapped(bytes)) return;
    const uint64_t lo = reinterpret_cast<uint64_t>(p);
    // Rounds inward, start up and end down, so no page reaching outside the block is advised.
    const uint64_t start = (lo + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), end = (lo + bytes) & ~(HUGE_PAGE - 1);
    if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void* huge_allocate(uint64_t bytes) {
    if (is_huge_mapped(bytes)) return map_huge_aligned(huge_mapped_size(bytes));
    // malloc(0) may return null, which would be taken for exhaustion here.
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) p = retry_after_relief(bytes, [&] { return std::malloc(bytes ? bytes : 1); });
    if (!p) fatal("memory allocation failed");
    return p;
}

void huge_deallocate(void* p, uint64_t bytes) noexcept {
    if (!p) return;
    if (is_huge_mapped(bytes))
        (void)munmap(p, huge_mapped_size(bytes));
    else
        std::free(p);
}

}  // namespace tavun::support
