// gc/heap_page: the layout of a heap page and the small-block path of
// allocation, inline for the allocation entry points.
//
// HeapCore::allocate_small is allocate's common case without the call: a
// block of 1 to SMALL_MAX bytes from the context's current page of its size
// class, when that page has a free slot. Everything else (a full page to
// refill, a large or strictly aligned block) answers null, and the caller
// takes HeapCore::allocate, whose small path is this one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gc/heap_core.h"
#include "support/asan.h"

namespace tavun::gc {

namespace heap_detail {

// A fixed table read without a lock; the modules register far fewer block kinds.
inline constexpr size_t MAX_KINDS = 4096;

// Whether a kind's blocks report external bytes: written once, under the
// kind registry's lock, before the kind is handed out (gc/heap_core.cpp).
extern uint8_t g_kind_external[MAX_KINDS];
inline bool has_external(BlockKind kind) { return __atomic_load_n(&g_kind_external[kind], __ATOMIC_RELAXED) != 0; }

inline constexpr uint32_t CLASS_SIZES[HeapCore::NUM_CLASSES] = {
    16,   32,   48,   64,   80,   96,   112,  128,  160,  192,  224,  256,  320,  384,  448,  512,
    640,  768,  896,  1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096, 5120, 6144, 7168, 8192};

// The size class of each multiple of 16 up to SMALL_MAX.
struct ClassTable {
    uint8_t of[HeapCore::SMALL_MAX / 16 + 1];
    constexpr ClassTable() : of{} {
        size_t c = 0;
        for (size_t i = 0; i <= HeapCore::SMALL_MAX / 16; i++) {
            while (CLASS_SIZES[c] < i * 16) c++;
            of[i] = static_cast<uint8_t>(c);
        }
    }
};
inline constexpr ClassTable CLASSES{};

inline size_t class_of(size_t size) { return CLASSES.of[(size + 15) >> 4]; }

// A slot's side entry: its requested size (0 = free) and its kind.
struct SlotMeta {
    uint16_t size;
    BlockKind kind;
};

}  // namespace heap_detail

struct HeapCore::Page {
    uintptr_t base = 0;
    uint32_t slot_size = 0;  // 0: not assigned to a size class
    // ceil(2^48 / slot_size): an offset in the page times this, shifted
    // right by 48, is the offset divided by the slot size, exactly (offsets
    // below 2^16, slot sizes up to 2^13), without a division per lookup.
    uint64_t slot_inverse = 0;
    uint32_t nslots = 0;
    uint32_t bump = 0;       // slots [0, bump) have been handed out before
    uint32_t live = 0;
    uint32_t ext_live = 0;   // live blocks whose kind reports external bytes
    uint32_t ext_other = 0;  // those of them that are not arrays
    uint32_t cls = 0;
    uint32_t scan = 0;       // word cursor for recycled slots
    uint32_t words = 0;
    bool dirty = false;      // memory was used by an earlier assignment
    Context* owner = nullptr;
    // The side arrays, one allocation: for each 64 slots their allocation
    // word then their mark word (bits past nslots stay set in the last
    // allocation word), so that the marker's test of an edge reads one cache
    // line of bits; then each slot's requested size (0 = free) and kind side
    // by side, one line again.
    uint64_t* bits = nullptr;
    heap_detail::SlotMeta* meta = nullptr;

    uintptr_t slot_start(uint32_t i) const { return base + uintptr_t{i} * slot_size; }
    uint64_t& alloc_word(uint32_t w) { return bits[2 * w]; }
    uint64_t alloc_word(uint32_t w) const { return bits[2 * w]; }
    uint64_t& mark_word(uint32_t w) { return bits[2 * w + 1]; }
    uint64_t mark_word(uint32_t w) const { return bits[2 * w + 1]; }
    bool allocated(uint32_t i) const { return (alloc_word(i >> 6) >> (i & 63)) & 1; }
};

namespace heap_detail {

// Takes a free slot of the page; false when it is full.
inline bool take_slot(HeapCore::Page* p, uint32_t& index, bool& dirty) {
    if (p->bump < p->nslots) {
        index = p->bump++;
        dirty = p->dirty;
    } else {
        if (p->live >= p->nslots) return false;
        uint32_t w = p->scan;
        for (uint32_t n = 0; n < p->words; n++, w = (w + 1 == p->words ? 0 : w + 1)) {
            uint64_t freebits = ~p->alloc_word(w);
            if (freebits) {
                index = w * 64 + static_cast<uint32_t>(__builtin_ctzll(freebits));
                p->scan = w;
                dirty = true;
                goto found;
            }
        }
        return false;
    }
found:
    p->alloc_word(index >> 6) |= uint64_t{1} << (index & 63);
    p->live++;
    return true;
}

// The block of the slot just taken: its side entry written, cleared when
// asked and its memory was used before, and counted on the context.
inline void* fill_slot(HeapCore::Context& ctx, HeapCore::Page* p, uint32_t index, bool dirty, size_t size,
                       BlockKind kind, bool zero) {
    __atomic_store_n(&p->meta[index].size, static_cast<uint16_t>(size), __ATOMIC_RELAXED);
    p->meta[index].kind = kind;
    if (kind != KIND_BYTES && has_external(kind)) {
        p->ext_live++;
        if (kind != KIND_ARRAY) p->ext_other++;
    }
    void* block = reinterpret_cast<void*>(p->slot_start(index));
    TAVUN_UNPOISON(block, size);
    if (dirty && zero) std::memset(block, 0, size);
    ctx.bytes.store(ctx.bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    ctx.blocks.store(ctx.blocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return block;
}

}  // namespace heap_detail

inline void* HeapCore::allocate_small(Context& ctx, size_t alignment, size_t size, BlockKind kind, bool zero) {
    // Sizes 1 to SMALL_MAX, alignments 1 to SMALL_ALIGN (powers of two).
    if (size - 1 >= SMALL_MAX || alignment - 1 >= SMALL_ALIGN || (alignment & (alignment - 1))) return nullptr;
    Page* p = ctx.current[heap_detail::class_of(size)];
    uint32_t index;
    bool dirty;
    if (!p || !heap_detail::take_slot(p, index, dirty)) return nullptr;
    return heap_detail::fill_slot(ctx, p, index, dirty, size, kind, zero);
}

}  // namespace tavun::gc
