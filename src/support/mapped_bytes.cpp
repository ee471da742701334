#include "support/mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tavun::support {
namespace {

std::atomic<uint64_t> g_mapped{0};

// A large block starts with a header that says where its storage came from:
// a mapping, or malloc when the system would make no more mappings (its
// count of them per process is bounded, vm.max_map_count), so that running
// out of mappings is not running out of memory.
constexpr size_t HEADER = alignof(std::max_align_t);
constexpr unsigned char FROM_MAPPING = 1, FROM_MALLOC = 2;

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
    if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
    const size_t whole = page_rounded(bytes + HEADER);
    void* p = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    unsigned char from = FROM_MAPPING;
    if (p == MAP_FAILED) {
        p = std::malloc(bytes + HEADER);
        if (!p) throw std::bad_alloc();
        from = FROM_MALLOC;
    } else {
        g_mapped.fetch_add(whole, std::memory_order_relaxed);
    }
    *static_cast<unsigned char*>(p) = from;
    return static_cast<char*>(p) + HEADER;
}

void mapped_deallocate(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes < MAPPED_AT_LEAST) {
        std::free(p);
        return;
    }
    char* base = static_cast<char*>(p) - HEADER;
    if (*reinterpret_cast<unsigned char*>(base) == FROM_MALLOC) {
        std::free(base);
        return;
    }
    const size_t whole = page_rounded(bytes + HEADER);
    (void)::munmap(base, whole);
    g_mapped.fetch_sub(whole, std::memory_order_relaxed);
}

uint64_t mapped_bytes() { return g_mapped.load(std::memory_order_relaxed); }

}  // namespace tavun::support
