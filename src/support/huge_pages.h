// support/huge_pages: storage of 4 MiB or more on whole 2 MiB pages.
//
// Large storage that is written once from end to end (a key index, an entry
// vector, the text json_encode or serialize builds, a long string) spends
// most of its time in page faults when the system backs it with 4 KiB
// pages: one fault per 4 KiB, each clearing its page. Mapped on a 2 MiB
// boundary and advised before its first touch, the system backs it with
// huge pages where it can: 512 times fewer faults and TLB entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

namespace tavun::support {

constexpr uint64_t HUGE_PAGE = uint64_t{2} << 20;

// Storage of this size or more gets a mapping of its own (below it, malloc
// serves it from its heap without a fault of its own).
inline bool is_huge_mapped(uint64_t bytes) { return bytes >= 2 * HUGE_PAGE; }
// The size of the mapping of `bytes`: whole huge pages.
inline uint64_t huge_mapped_size(uint64_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }

// A new mapping of `whole` bytes (a multiple of HUGE_PAGE) on a 2 MiB
// boundary, advised for huge pages; ends the process when the system has no
// memory for it.
void* map_huge_aligned(uint64_t whole);
// Advises the whole huge pages inside [p, p + bytes) for huge pages (storage
// from malloc that has a mapping of its own); nothing for smaller storage.
void advise_huge_pages(void* p, uint64_t bytes);

// An allocator for large transient output (the text a codec builds before it
// becomes a value): blocks of 4 MiB or more are huge-page mappings of their
// own, smaller ones come from malloc.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
    T* allocate(size_t n);
    void deallocate(T* p, size_t n) noexcept;
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

void* huge_allocate(uint64_t bytes);
void huge_deallocate(void* p, uint64_t bytes) noexcept;

template <class T>
T* HugePageAllocator<T>::allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T) / 2) throw std::bad_alloc();
    return static_cast<T*>(huge_allocate(n * sizeof(T)));
}
template <class T>
void HugePageAllocator<T>::deallocate(T* p, size_t n) noexcept {
    huge_deallocate(p, n * sizeof(T));
}

// Text built by appending (the output of json_encode and serialize).
using HugeString = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

}  // namespace tavun::support
