// gc/heap_core: the block table of a collector heap.
//
// Every live block of a heap has one entry: its start address, its size
// (the requested size, at least 1), the alignment it was allocated with and
// its kind, which names the operations the collector calls on it (trace,
// release, external bytes, retain for cleanup) and whether the collector
// traces leading value slots itself.
//
// Storage is segregated by size: blocks of up to SMALL_MAX bytes (alignment
// at most 16) live in 64 KiB pages of equal-sized slots, carved from 4 MiB
// chunks; each page keeps its entries in side arrays (the allocation and
// mark bitmaps word by word side by side, then each slot's size and kind
// side by side), so blocks carry no headers. Larger or
// more strictly aligned blocks are allocated one by one and kept in an
// address-ordered map. A thread allocates through its own Context: a current
// page per size class, taken from the heap under the heap lock only when the
// page is full, so the common allocation touches no shared state at all.
// The context's counters (bytes and blocks allocated) are single-writer
// atomics that the heap sums when it needs its totals.
//
// Lookup: chunks are aligned to their size, so an address names its chunk
// by its high bits; the chunk table (open addressing on those bits, kept as
// chunks are made) answers in constant time, and inside a chunk the page and
// slot follow by arithmetic. Only an address in no chunk is looked up among
// the large blocks (a search of their address-ordered table, which a
// collection builds once). owner() maps any interior address to the start of
// its block, as the marker needs. Chunks and large blocks together form the
// ordered region table the sweep walks in ascending address order.
//
// A collection of a heap of 2^16 blocks or more marks, and sweeps the
// blocks that need no release, on a crew of the marker pool
// (gc/marker_pool.h); the releases still run on the collecting thread, in
// ascending address order. What is marked and freed is the same with any
// number of markers.
//
// Stress mode (TAVUN_GC_STRESS=1 in the environment, read when the heap is
// created): every safepoint of the heap collects, and after each collection
// the heap verifier walks every live block and checks each traced edge, and
// each root, against the block table. An edge into the heap's pages must
// reach an allocated block; a value's own address must be the start of a
// block of the kind its type code names (a string's bytes or string header,
// an array, an object, a reference cell, a fiber or thread header). Addresses
// outside the heap (static data, the request arena, system memory) are not
// the heap's to judge. A failed check is a protocol failure naming the edge.
// Off, the mode costs one flag test per collection.
//
// Totals between collections only grow (nothing frees a block but a sweep),
// so the peak of the live size is raised lazily: to the live size whenever
// totals are read, and to the total of a snapshot, which gives the same
// figure as raising it at every allocation.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "gc/trace.h"
#include "support/saturating.h"

namespace tavun::gc::markers {
class Crew;
}

namespace tavun::gc {

// The eleven snapshot words: 0 blocks, 1 total bytes, 2 external bytes,
// 3 native bytes, 4 pending-finalizer bytes, 5 pending finalizers, 6 peak,
// 7 collections, 8 freed blocks, 9 freed bytes, 10 threshold.
using HeapSnapshot = std::array<uint64_t, 11>;

// 4 MiB live before the first collection, and the floor of every later threshold: small heaps never thrash.
inline constexpr uint64_t INITIAL_THRESHOLD = 4194304;

// Block kinds. Managed kinds are registered BlockOps; the first few are the
// allocation kinds of the allocation interface.
using BlockKind = uint16_t;
inline constexpr BlockKind KIND_BYTES = 0;
inline constexpr BlockKind KIND_VALUE_SLOTS = 1;
inline constexpr BlockKind KIND_ARRAY = 2;
inline constexpr BlockKind KIND_FIRST_MANAGED = 3;

// The kind of a managed block type (registered on first use; stable for the
// process). Fatal when more than 4000 distinct types register.
BlockKind managed_kind(const BlockOps& ops);
const BlockOps* kind_ops(BlockKind kind);

class HeapCore {
public:
    // 64 KiB pages in 4 MiB chunks; blocks above SMALL_MAX are large, so a page holds eight small ones at least.
    static constexpr size_t PAGE_SHIFT = 16;
    static constexpr size_t PAGE_SIZE = size_t{1} << PAGE_SHIFT;
    static constexpr size_t CHUNK_SIZE = size_t{4} << 20;
    static constexpr size_t PAGES_PER_CHUNK = CHUNK_SIZE / PAGE_SIZE;
    static constexpr size_t SMALL_MAX = 8192;
    static constexpr size_t SMALL_ALIGN = 16;
    // The small size classes up to SMALL_MAX (CLASS_SIZES).
    static constexpr size_t NUM_CLASSES = 32;

    struct Page;
    struct Context;

    HeapCore();
    ~HeapCore();  // releases every remaining block in ascending address order
    HeapCore(const HeapCore&) = delete;
    HeapCore& operator=(const HeapCore&) = delete;

    // The heap lock: guards the region table, the page lists and the
    // contexts list. Allocation takes it only to refill a context.
    std::mutex& mutex() { return lock_; }

    // Contexts (one per allocating thread). Both take the heap lock.
    Context* attach_context();
    void detach_context(Context* ctx);

    // A zeroed block of `size` bytes (0 counts as 1) of the given kind
    // (not zeroed when `zero` is false: the caller writes every byte).
    // The alignment must be a power of two (else fatal). Lock-free unless
    // the context's page for the size class is full or the block is large.
    void* allocate(Context& ctx, size_t alignment, size_t size, BlockKind kind, bool zero = true);
    // allocate's block when it is small and the context's current page of
    // its class has a free slot, else null (allocate then takes it). Inline
    // in gc/heap_page.h, for the allocation entry points.
    inline void* allocate_small(Context& ctx, size_t alignment, size_t size, BlockKind kind, bool zero);
    // The same through the core's own context, under the heap lock (a heap
    // used by one thread at a time, and tests).
    void* allocate(size_t alignment, size_t size, BlockKind kind = KIND_BYTES);

    // Start of the block containing `address` (start <= address < start +
    // size), or 0. Callers hold the heap lock with no allocation running.
    uintptr_t owner(uintptr_t address) const;
    // Whether a live block starts exactly at `address` (takes the heap lock).
    bool holds_block(const void* address);
    // Entry fields of the block starting at `start` (which must be one).
    struct EntryInfo {
        uint64_t size;
        uint64_t alignment;
        BlockKind kind;
    };
    bool entry(uintptr_t start, EntryInfo& out) const;

    // Words 0, 1, 2 and 6 to 10 (words 3 to 5 are 0; word 1 = live +
    // external); raises the stored peak to the total. Caller holds the heap
    // lock with no allocation running (the world stopped, or one thread).
    HeapSnapshot snapshot();
    // The same words in time that does not grow with the number of arrays,
    // word 1 the blocks' own bytes, the arrays' storage at the last snapshot
    // plus the storage made or grown on the heap's threads since (sweeps only
    // lower the true figure), and the other kinds' external bytes read from
    // their blocks. Storage made elsewhere and taken by a block since is not
    // in it: the schedule's charges count that. Before any snapshot it is the
    // snapshot. Same locking as snapshot; the peak is raised to the blocks'
    // bytes only.
    HeapSnapshot bounded_snapshot();
    uint64_t live_bytes() const;
    uint64_t block_count() const;
    // Blocks ever allocated (the idle collector's allocation counter).
    uint64_t allocation_count() const;
    // max(stored peak, live), raising the stored peak.
    uint64_t peak_bytes();
    void raise_peak(uint64_t total) {
        if (total > peak_) peak_ = total;
    }

    uint64_t threshold() const { return threshold_; }
    void set_threshold(uint64_t t) { threshold_ = t; }
    uint64_t collections() const { return collections_; }
    uint64_t freed_blocks() const { return freed_blocks_; }
    uint64_t freed_bytes() const { return freed_bytes_; }

    // Program identity, installed once (compare-and-set from 0).
    bool install_program_identity(uint64_t identity);
    uint64_t program_identity() const { return identity_.load(std::memory_order_acquire); }

    // ---- collection (caller holds the heap lock, world stopped) ----------

    // Marks from the given addresses and everything they reach, then keeps
    // the unreachable blocks that ask to be retained (and what they reach),
    // then sweeps the rest in ascending address order. Counts collections,
    // freed blocks and freed bytes. Returns the number of blocks freed.
    uint64_t mark_and_sweep(std::vector<uintptr_t>&& roots);

    // Stress mode: set from TAVUN_GC_STRESS when the heap is created.
    bool stress() const { return stress_; }

    // The heap verifier (see above): checks `roots` and the edges of every
    // live block; a protocol failure at the first bad one. Caller holds the
    // heap lock with no allocation running. mark_and_sweep runs it after
    // each sweep in stress mode.
    void verify(const std::vector<uintptr_t>& roots);

    // Forgets every context's unflushed schedule charges (heap lock held,
    // no allocation running).
    void clear_schedule_pending();

    // Test and benchmark support: the markers the last collection ran on
    // (the collecting thread and the helpers of its crew that took part).
    unsigned last_markers() const { return last_markers_; }

    // Gives the memory of the unassigned pages that held blocks back to the
    // system (madvise MADV_DONTNEED): their next assignment finds them
    // zeroed, as a new chunk's pages are, so allocation skips the clearing.
    // In the pages that still hold blocks and that no thread allocates from
    // (or only `quiet`, a context whose thread allocates nothing meanwhile:
    // the caller's own), the 4 KiB runs without a block go back as well.
    // Returns the bytes of whole pages given back. Caller holds the heap
    // lock.
    uint64_t release_free_pages(const Context* quiet = nullptr);

    // Test and benchmark support: the number of pages and chunks in use.
    size_t page_count() const;
    size_t chunk_count() const { return chunks_.size(); }

private:
    // Every context's grown bytes, the detached ones' included.
    uint64_t grown_total() const;
    uint64_t external_bytes_walked(bool arrays, uint64_t* array_part) const;
    // Words 0, 1, 2 and 6 to 10 of a snapshot of these live and external bytes.
    HeapSnapshot snapshot_words(uint64_t live, uint64_t external) const;
    struct Chunk;
    struct Large {
        uint64_t size;
        uint64_t alignment;
        BlockKind kind;
        bool marked;
    };
    struct Region {
        uintptr_t start;
        uintptr_t end;
        Chunk* chunk;  // null: a large block
        Large* large;  // the large block's entry
    };
    // A slot of the chunk table: a chunk's base and the chunk (null: empty).
    struct ChunkSlot {
        uintptr_t base;
        Chunk* chunk;
    };

    struct Verifier;
    template <bool Shared>
    struct Marker;

    Page* refill(Context& ctx, size_t cls);
    Page* take_page_locked(size_t cls);
    void* allocate_large(Context& ctx, size_t alignment, size_t size, BlockKind kind, bool zero);
    void build_regions();
    void clear_regions();
    // Marks everything reachable from `roots` (any addresses) on this thread.
    void mark_loop(std::vector<uintptr_t>& roots);
    // The same: on the crew's threads when it has several (mark_parallel),
    // else with mark_loop.
    void mark_all(std::vector<uintptr_t>& roots, markers::Crew* crew);
    struct MarkShare;
    void mark_parallel(std::vector<uintptr_t>& roots, markers::Crew& crew);
    void mark_worker(MarkShare& share, std::vector<uint64_t>& local, bool helper);
    bool resolve(uintptr_t address, Page*& page, uint32_t& index, Large*& large, uintptr_t& start);
    // The chunk holding `address`, or null (constant time).
    Chunk* chunk_of(uintptr_t address) const;
    void index_chunk(Chunk* c);
    static void index_chunk_slot(std::vector<ChunkSlot>& table, Chunk* c);
    // The large block holding `address`, or null; its start in `start`.
    Large* large_of(uintptr_t address, uintptr_t& start) const;
    // The sweep of one bitmap word's dead blocks when none of them has a
    // release or external bytes: counted and freed at once (the same counts
    // as block by block). Returns the dead bits still to free one by one:
    // none, or all of them when some block needs its operations.
    struct SweepCounts {
        uint64_t bytes = 0;   // freed bytes (no external bytes: the plain kinds have none)
        uint64_t blocks = 0;  // freed blocks
    };
    uint64_t sweep_plain_word(Page& p, uint32_t w, uint64_t dead, SweepCounts& counts);
    // A bitmap word's dead blocks of which some need their operations.
    struct DeadWord {
        Page* page;
        uint32_t word;
        uint64_t dead;
    };
    // The sweep of one chunk's plain words (sweep_plain_word); clears its
    // mark bits and keeps the other dead words in `rest`, in address order.
    void sweep_chunk_plain(Chunk& c, SweepCounts& counts, std::vector<DeadWord>& rest);
    void rebuild_page_lists();
    void release_all();

    mutable std::mutex lock_;
    std::vector<Chunk*> chunks_;             // ascending base address
    std::map<uintptr_t, Large> large_;       // large blocks by start
    std::vector<Region> regions_;            // built for a collection
    std::vector<Region> large_regions_;      // the large blocks of regions_, built with it
    uintptr_t large_span_end_ = 0;           // the greatest end of a large block, built with it
    bool regions_built_ = false;
    std::vector<ChunkSlot> chunk_table_;     // a power of two of slots, at most half used
    std::vector<uint64_t> mark_stack_;       // empty between collections, its capacity kept
    std::vector<Page*> partial_[NUM_CLASSES];  // unowned pages with free slots
    std::vector<Page*> free_pages_;          // unassigned pages
    std::vector<Context*> contexts_;
    Context* own_ctx_ = nullptr;

    // Counters of detached contexts and of sweeps.
    uint64_t retired_bytes_ = 0;
    uint64_t retired_blocks_ = 0;
    uint64_t retired_grown_ = 0;
    // The arrays' storage at the last snapshot and the storage growth noted
    // by then (bounded_snapshot's starting point).
    uint64_t walked_array_external_ = 0;
    uint64_t walked_grown_ = 0;
    bool walked_ = false;
    uint64_t swept_bytes_ = 0;
    uint64_t swept_blocks_ = 0;

    uint64_t peak_ = 0;
    uint64_t collections_ = 0;
    uint64_t freed_blocks_ = 0;
    uint64_t freed_bytes_ = 0;
    uint64_t threshold_ = INITIAL_THRESHOLD;
    unsigned last_markers_ = 0;
    std::atomic<uint64_t> identity_{0};
    const bool stress_;
};

// A thread's allocation state in one heap.
struct HeapCore::Context {
    Page* current[NUM_CLASSES] = {};
    // Written only by the owning thread (relaxed), read by the heap.
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> blocks{0};
    // Bytes accounted to the schedule but not yet added to its shared
    // counter (the allocation layer flushes it once they reach
    // schedule_flush_at: the flush batch, or less when the budget left at
    // the last flush was smaller, so that the flush that spends the budget
    // comes with the allocation that spends it).
    uint64_t schedule_pending = 0;
    uint64_t schedule_flush_at = 16384;
    // Bytes of array storage the thread has made or grown (none of it is
    // charged to the schedule until a block takes the storage): written only
    // by the owning thread (relaxed), read by bounded_snapshot with the world
    // stopped.
    std::atomic<uint64_t> grown{0};
};

}  // namespace tavun::gc
