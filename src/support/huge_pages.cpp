#include "support/huge_pages.h"

#include <cstdlib>
#include <sys/mman.h>

#include "support/fatal.h"

namespace tavun::support {

void* map_huge_aligned(uint64_t whole) {
    void* raw = mmap(nullptr, whole + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) fatal("memory allocation failed");
    const uint64_t lo = reinterpret_cast<uint64_t>(raw), hi = lo + whole + HUGE_PAGE;
    const uint64_t start = (lo + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), end = start + whole;
    if (start > lo) (void)munmap(raw, start - lo);
    if (hi > end) (void)munmap(reinterpret_cast<void*>(end), hi - end);
    (void)madvise(reinterpret_cast<void*>(start), whole, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

void advise_huge_pages(void* p, uint64_t bytes) {
    if (!is_huge_mapped(bytes)) return;
    const uint64_t lo = reinterpret_cast<uint64_t>(p);
    const uint64_t start = (lo + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), end = (lo + bytes) & ~(HUGE_PAGE - 1);
    if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void* huge_allocate(uint64_t bytes) {
    if (is_huge_mapped(bytes)) return map_huge_aligned(huge_mapped_size(bytes));
    void* p = std::malloc(bytes ? bytes : 1);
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
