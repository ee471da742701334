// support/mapped_bytes: byte storage of 64 KiB or more in a mapping of its
// own, given back to the system the moment it is freed.
//
// malloc serves blocks below its mapping threshold (4 MiB here, see
// malloc_tuning) from its arenas, and keeps what is freed there for reuse:
// the top of an arena up to its trim threshold, and every free block below
// a live one until a trim. Buffers that hold bytes in flight for peers
// (frames queued for a slow reader, a message arriving) come and go by the
// megabyte under a flood, and what they leave in the arenas stays resident
// after the budget that bounded them has let them go. Mapped on their own,
// such buffers leave the process when they are freed, so resident memory
// follows what the buffers hold.
//
// Below 64 KiB a block comes from malloc as usual: a mapping costs two
// system calls and a fault per page, paid back only by large blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

namespace tavun::support {

// Blocks of this size or more are mappings of their own.
inline constexpr size_t MAPPED_AT_LEAST = 64 * 1024;

// `bytes` of storage (a mapping from MAPPED_AT_LEAST on, whole pages; malloc
// below, and for a large block when the system makes no more mappings);
// throws std::bad_alloc when the system has no memory for it.
void* mapped_allocate(size_t bytes);
// Frees storage of `bytes` from mapped_allocate.
void mapped_deallocate(void* p, size_t bytes) noexcept;
// The bytes of the mappings made by mapped_allocate that are live now,
// process-wide (whole pages), for the tests and statistics that add them to
// malloc's own count.
uint64_t mapped_bytes();

template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T) / 2) throw std::bad_alloc();
        return static_cast<T*>(mapped_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { mapped_deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

// A byte string whose storage, once large, is a mapping of its own.
using MappedString = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

}  // namespace tavun::support
