#include "support/mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tavun::support {
namespace {

std::atomic<uint64_t> g_mapped{0};

size_t page_rounded(size_t bytes) {
    static const size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return (bytes + page - 1) & ~(page - 1);
}

}  // namespace

void* mapped_allocate(size_t bytes) {
    if (bytes < MAPPED_AT_LEAST) {
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const size_t whole = page_rounded(bytes);
    if (whole < bytes) throw std::bad_alloc();
    void* p = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    g_mapped.fetch_add(whole, std::memory_order_relaxed);
    return p;
}

void mapped_deallocate(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes < MAPPED_AT_LEAST) {
        std::free(p);
        return;
    }
    const size_t whole = page_rounded(bytes);
    (void)::munmap(p, whole);
    g_mapped.fetch_sub(whole, std::memory_order_relaxed);
}

uint64_t mapped_bytes() { return g_mapped.load(std::memory_order_relaxed); }

}  // namespace tavun::support
