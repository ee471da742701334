#include "gc/heap_core.h"
#include "gc/heap_page.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "gc/alloc.h"
#include "gc/marker_pool.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/value_edges.h"
#include "support/asan.h"
#include "support/fatal.h"
#include "support/huge_pages.h"
#include "support/memory_relief.h"
#include "support/processors.h"
#include "support/spin.h"
#include "support/work_count.h"
#include "value/array.h"

namespace tavun::gc {

// ---- kinds ------------------------------------------------------------------

// The external-bytes flag of each kind (declared in gc/heap_page.h, where
// the allocation path reads it).
constinit uint8_t heap_detail::g_kind_external[heap_detail::MAX_KINDS] = {0, 0, 1};

namespace {

using heap_detail::CLASS_SIZES;
using heap_detail::class_of;
using heap_detail::g_kind_external;
using heap_detail::has_external;
using heap_detail::MAX_KINDS;
using heap_detail::SlotMeta;
using heap_detail::take_slot;

constexpr BlockOps BYTES_OPS{"bytes", nullptr, nullptr, nullptr, nullptr};
constexpr BlockOps VALUE_SLOTS_OPS{"value slots", nullptr, nullptr, nullptr, nullptr};

void array_trace(void* block, Tracer& tracer) { static_cast<TavunArray*>(block)->trace(tracer); }
void array_release(void* block) { static_cast<TavunArray*>(block)->free_storage(); }
uint64_t array_external(const void* block) { return static_cast<const TavunArray*>(block)->external_bytes(); }
constexpr BlockOps ARRAY_OPS{"array", array_trace, array_release, array_external, nullptr};

// The kinds: entries are written once, under the registry lock, before the
// kind is handed out.
constinit const BlockOps* g_kind_ops[MAX_KINDS] = {&BYTES_OPS, &VALUE_SLOTS_OPS, &ARRAY_OPS};
// Kinds with neither a release nor external bytes: the sweep frees their
// dead blocks word by word of the bitmap, with no call per block.
constinit uint8_t g_kind_plain[MAX_KINDS] = {1, 1, 0};
// Whether any registered kind may ask to be retained (else the retain pass
// has nothing to ask and is skipped).
constinit std::atomic<bool> g_any_retain_kind{false};
uint32_t g_kind_count = KIND_FIRST_MANAGED;  // under g_kind_lock
std::mutex g_kind_lock;

// A small direct-mapped cache per thread in front of the registry's lock.
struct KindCacheEntry {
    const BlockOps* ops;
    BlockKind kind;
};
constinit thread_local KindCacheEntry t_kind_cache[16] __attribute__((tls_model("initial-exec"))) = {};

inline const BlockOps& ops_of(BlockKind kind) { return *__atomic_load_n(&g_kind_ops[kind], __ATOMIC_ACQUIRE); }

inline bool is_plain(BlockKind kind) { return __atomic_load_n(&g_kind_plain[kind], __ATOMIC_RELAXED) != 0; }

inline bool power_of_two(size_t a) { return a != 0 && (a & (a - 1)) == 0; }

}  // namespace

BlockKind managed_kind(const BlockOps& ops) {
    KindCacheEntry& slot = t_kind_cache[(reinterpret_cast<uintptr_t>(&ops) >> 4) & 15];
    if (slot.ops == &ops) [[likely]]
        return slot.kind;
    BlockKind kind = 0;
    {
        std::lock_guard<std::mutex> g(g_kind_lock);
        for (uint32_t k = KIND_FIRST_MANAGED; k < g_kind_count; k++) {
            if (g_kind_ops[k] == &ops) {
                kind = static_cast<BlockKind>(k);
                break;
            }
        }
        if (!kind) {
            if (g_kind_count >= MAX_KINDS) fatal("too many managed block types");
            kind = static_cast<BlockKind>(g_kind_count++);
            __atomic_store_n(&g_kind_external[kind], uint8_t{ops.external_bytes != nullptr}, __ATOMIC_RELAXED);
            __atomic_store_n(&g_kind_plain[kind], uint8_t{!ops.release && !ops.external_bytes}, __ATOMIC_RELAXED);
            if (ops.retain_for_cleanup) g_any_retain_kind.store(true, std::memory_order_relaxed);
            __atomic_store_n(&g_kind_ops[kind], &ops, __ATOMIC_RELEASE);
        }
    }
    slot = KindCacheEntry{&ops, kind};
    return kind;
}

const BlockOps* kind_ops(BlockKind kind) {
    if (kind >= MAX_KINDS) return nullptr;
    return __atomic_load_n(&g_kind_ops[kind], __ATOMIC_ACQUIRE);
}

// ---- pages and chunks ---------------------------------------------------------

struct HeapCore::Chunk {
    uintptr_t base = 0;
    Page pages[PAGES_PER_CHUNK];
};

namespace {

void assign_page(HeapCore::Page* p, size_t cls) {
    uint32_t slot = CLASS_SIZES[cls];
    p->slot_size = slot;
    p->slot_inverse = ((uint64_t{1} << 48) + slot - 1) / slot;
    p->cls = static_cast<uint32_t>(cls);
    p->nslots = static_cast<uint32_t>(HeapCore::PAGE_SIZE / slot);
    p->bump = 0;
    p->live = 0;
    p->ext_live = 0;
    p->ext_other = 0;
    p->scan = 0;
    p->words = (p->nslots + 63) / 64;
    size_t bytes = 2 * p->words * sizeof(uint64_t) + p->nslots * sizeof(SlotMeta);
    auto* side = static_cast<unsigned char*>(std::calloc(1, bytes));
    if (!side) fatal("memory allocation failed");
    p->bits = reinterpret_cast<uint64_t*>(side);
    p->meta = reinterpret_cast<SlotMeta*>(p->bits + 2 * p->words);
    uint32_t tail = p->nslots & 63;
    if (tail) p->alloc_word(p->words - 1) = ~uint64_t{0} << tail;
}

void unassign_page(HeapCore::Page* p) {
    std::free(p->bits);
    p->bits = nullptr;
    p->meta = nullptr;
    p->slot_size = 0;
    p->slot_inverse = 0;
    p->nslots = 0;
    p->dirty = true;
    TAVUN_POISON(reinterpret_cast<void*>(p->base), HeapCore::PAGE_SIZE);
}

void trace_block(uintptr_t start, uint64_t size, BlockKind kind, Tracer& tracer) {
    switch (kind) {
        case KIND_BYTES:
            return;
        case KIND_VALUE_SLOTS: {
            tracer.values(reinterpret_cast<const Pval*>(start), size / 16);
            return;
        }
        case KIND_ARRAY:
            reinterpret_cast<const TavunArray*>(start)->trace(tracer);
            return;
        default: {
            const BlockOps& ops = ops_of(kind);
            if (ops.trace) ops.trace(reinterpret_cast<void*>(start), tracer);
            return;
        }
    }
}

uint64_t external_of(uintptr_t start, BlockKind kind) {
    if (kind == KIND_BYTES) return 0;
    const BlockOps& ops = ops_of(kind);
    return ops.external_bytes ? ops.external_bytes(reinterpret_cast<const void*>(start)) : 0;
}

void release_of(uintptr_t start, BlockKind kind) {
    if (kind == KIND_BYTES || kind == KIND_VALUE_SLOTS) return;
    const BlockOps& ops = ops_of(kind);
    if (ops.release) ops.release(reinterpret_cast<void*>(start));
}

bool retained(uintptr_t start, BlockKind kind) {
    if (kind < KIND_FIRST_MANAGED) return false;
    const BlockOps& ops = ops_of(kind);
    return ops.retain_for_cleanup && ops.retain_for_cleanup(reinterpret_cast<void*>(start));
}

}  // namespace

// ---- HeapCore -------------------------------------------------------------------

namespace {

// Stress mode's account of its work: the collections verified in this
// process. With TAVUN_GC_STRESS_REPORT naming a file, the process appends
// "<pid> <collections>" to it when it exits, so that a stress run can tell a
// suite that never collected from one that passed its checks.
std::atomic<uint64_t> g_verified{0};

void write_stress_report() {
    const char* path = std::getenv("TAVUN_GC_STRESS_REPORT");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%ld %llu\n", static_cast<long>(getpid()),
                     static_cast<unsigned long long>(g_verified.load(std::memory_order_relaxed)));
        std::fclose(f);
    }
}

bool stress_requested() {
    const char* v = std::getenv("TAVUN_GC_STRESS");
    if (!v || !*v || std::strcmp(v, "0") == 0) return false;
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(write_stress_report); });
    return true;
}

}  // namespace

HeapCore::HeapCore() : chunk_table_(16, ChunkSlot{0, nullptr}), stress_(stress_requested()) {
    own_ctx_ = new Context();
}

HeapCore::~HeapCore() {
    // The blocks go, and a later heap may reuse their addresses.
    detail::g_collections.fetch_add(1, std::memory_order_acq_rel);
    release_all();
    for (Context* c : contexts_) delete c;
    delete own_ctx_;
}

void HeapCore::release_all() {
    // Every remaining block, in ascending address order: its release, then
    // its memory. No tracing and no counters.
    build_regions();
    for (const Region& r : regions_) {
        if (r.chunk) {
            for (Page& p : r.chunk->pages) {
                if (!p.slot_size) continue;
                for (uint32_t i = 0; i < p.nslots; i++) {
                    if (p.allocated(i) && p.meta[i].size) release_of(p.slot_start(i), p.meta[i].kind);
                }
            }
        } else {
            release_of(r.start, r.large->kind);
            std::free(reinterpret_cast<void*>(r.start));
        }
    }
    large_.clear();
    for (Chunk* c : chunks_) {
        for (Page& p : c->pages) std::free(p.bits);
        TAVUN_UNPOISON(reinterpret_cast<void*>(c->base), CHUNK_SIZE);
        munmap(reinterpret_cast<void*>(c->base), CHUNK_SIZE);
        delete c;
    }
    chunks_.clear();
    clear_regions();
    std::fill(chunk_table_.begin(), chunk_table_.end(), ChunkSlot{0, nullptr});
}

HeapCore::Context* HeapCore::attach_context() {
    auto* ctx = new Context();
    std::lock_guard<std::mutex> g(lock_);
    contexts_.push_back(ctx);
    return ctx;
}

void HeapCore::detach_context(Context* ctx) {
    std::lock_guard<std::mutex> g(lock_);
    retired_bytes_ += ctx->bytes.load(std::memory_order_relaxed);
    retired_blocks_ += ctx->blocks.load(std::memory_order_relaxed);
    retired_grown_ += ctx->grown.load(std::memory_order_relaxed);
    for (Page*& p : ctx->current) {
        if (!p) continue;
        p->owner = nullptr;
        if (p->live < p->nslots) partial_[p->cls].push_back(p);
        p = nullptr;
    }
    contexts_.erase(std::find(contexts_.begin(), contexts_.end(), ctx));
    delete ctx;
}

HeapCore::Page* HeapCore::take_page_locked(size_t cls) {
    if (!partial_[cls].empty()) {
        Page* p = partial_[cls].back();
        partial_[cls].pop_back();
        return p;
    }
    if (free_pages_.empty()) {
        void* raw = mmap(nullptr, 2 * CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) fatal("memory allocation failed");
        uintptr_t r = reinterpret_cast<uintptr_t>(raw);
        uintptr_t base = (r + CHUNK_SIZE - 1) & ~(uintptr_t{CHUNK_SIZE} - 1);
        if (base > r) munmap(raw, base - r);
        uintptr_t end = r + 2 * CHUNK_SIZE;
        if (end > base + CHUNK_SIZE) munmap(reinterpret_cast<void*>(base + CHUNK_SIZE), end - base - CHUNK_SIZE);
        auto* c = new Chunk();
        c->base = base;
        TAVUN_POISON(reinterpret_cast<void*>(base), CHUNK_SIZE);
        for (size_t i = PAGES_PER_CHUNK; i-- > 0;) {
            c->pages[i].base = base + i * PAGE_SIZE;
            free_pages_.push_back(&c->pages[i]);
        }
        index_chunk(c);
        chunks_.insert(std::upper_bound(chunks_.begin(), chunks_.end(), c,
                                        [](const Chunk* a, const Chunk* b) { return a->base < b->base; }),
                       c);
    }
    Page* p = free_pages_.back();
    free_pages_.pop_back();
    assign_page(p, cls);
    return p;
}

HeapCore::Page* HeapCore::refill(Context& ctx, size_t cls) {
    std::lock_guard<std::mutex> g(lock_);
    if (Page* old = ctx.current[cls]) old->owner = nullptr;  // full; a sweep lists it again
    Page* p = take_page_locked(cls);
    p->owner = &ctx;
    ctx.current[cls] = p;
    return p;
}

void* HeapCore::allocate_large(Context& ctx, size_t alignment, size_t size, BlockKind kind, bool zero) {
    if (size > static_cast<size_t>(PTRDIFF_MAX) - alignment) fatal("memory allocation of an oversized block failed");
    size_t align = alignment < SMALL_ALIGN ? SMALL_ALIGN : alignment;
    // A block of 4 MiB or more (a long string, the text of json_encode or
    // serialize) is a mapping of malloc's own: on a 2 MiB boundary and
    // advised before its first touch, it is backed by huge pages where the
    // system can, so writing it takes a fault per 2 MiB, not per 4 KiB.
    const bool huge = support::is_huge_mapped(size);
    if (huge) align = std::max<size_t>(align, support::HUGE_PAGE);
    size_t rounded = (size + align - 1) & ~(align - 1);
    void* p = std::aligned_alloc(align, rounded);
    // (Out of memory, what the process holds and can let go of gives way
    // first: the HTTP server's buffers.)
    if (!p) p = support::retry_after_relief(rounded, [&] { return std::aligned_alloc(align, rounded); });
    if (!p) fatal("memory allocation failed");
    if (huge) support::advise_huge_pages(p, rounded);
    if (zero) std::memset(p, 0, size);
    {
        std::lock_guard<std::mutex> g(lock_);
        large_.emplace(reinterpret_cast<uintptr_t>(p), Large{size, alignment, kind, false});
        ctx.bytes.store(ctx.bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
        ctx.blocks.store(ctx.blocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    return p;
}

void* HeapCore::allocate(Context& ctx, size_t alignment, size_t size, BlockKind kind, bool zero) {
    if (!power_of_two(alignment)) fatal("allocation alignment is not a power of two");
    if (size == 0) size = 1;
    if (size > SMALL_MAX || alignment > SMALL_ALIGN) return allocate_large(ctx, alignment, size, kind, zero);
    size_t cls = class_of(size);
    Page* p = ctx.current[cls];
    uint32_t index;
    bool dirty;
    if (!p || !take_slot(p, index, dirty)) {
        p = refill(ctx, cls);
        if (!take_slot(p, index, dirty)) fatal("collector page refill failed");
    }
    return heap_detail::fill_slot(ctx, p, index, dirty, size, kind, zero);
}

void* HeapCore::allocate(size_t alignment, size_t size, BlockKind kind) {
    return allocate(*own_ctx_, alignment, size, kind);
}

uint64_t HeapCore::live_bytes() const {
    uint64_t total = retired_bytes_ + own_ctx_->bytes.load(std::memory_order_relaxed);
    for (const Context* c : contexts_) total += c->bytes.load(std::memory_order_relaxed);
    return sat_sub(total, swept_bytes_);
}

uint64_t HeapCore::allocation_count() const {
    uint64_t total = retired_blocks_ + own_ctx_->blocks.load(std::memory_order_relaxed);
    for (const Context* c : contexts_) total += c->blocks.load(std::memory_order_relaxed);
    return total;
}

uint64_t HeapCore::block_count() const { return sat_sub(allocation_count(), swept_blocks_); }

uint64_t HeapCore::peak_bytes() {
    raise_peak(live_bytes());
    return peak_;
}

bool HeapCore::install_program_identity(uint64_t identity) {
    uint64_t expected = 0;
    return identity_.compare_exchange_strong(expected, identity, std::memory_order_acq_rel);
}

void HeapCore::clear_schedule_pending() {
    own_ctx_->schedule_pending = 0;
    for (Context* c : contexts_) c->schedule_pending = 0;
}

size_t HeapCore::page_count() const {
    size_t n = 0;
    for (const Chunk* c : chunks_)
        for (const Page& p : c->pages) n += p.slot_size != 0;
    return n;
}

uint64_t HeapCore::release_free_pages(const Context* quiet) {
    std::vector<uintptr_t> bases;
    for (Page* p : free_pages_) {
        if (!p->dirty) continue;
        bases.push_back(p->base);
        p->dirty = false;
    }
    std::sort(bases.begin(), bases.end());
    uint64_t released = 0;
    // Neighbouring pages go back in one call.
    for (size_t i = 0; i < bases.size();) {
        size_t j = i + 1;
        while (j < bases.size() && bases[j] == bases[j - 1] + PAGE_SIZE) j++;
        const uintptr_t start = bases[i], end = bases[j - 1] + PAGE_SIZE;
        if (madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) {
            released += end - start;
        } else {
            // Not given back: the pages keep their old bytes.
            for (Page* p : free_pages_)
                if (p->base >= start && p->base < end) p->dirty = true;
        }
        i = j;
    }
    // In the pages that still hold blocks, the 4 KiB runs that hold none go
    // back too: a recycled slot is cleared when it is taken anyway, and
    // slots past the bump mark read as zero, which is what the page's flag
    // promises or less. Of the pages threads allocate from, only the quiet
    // context's are looked at.
    constexpr uintptr_t SYSTEM_PAGE = 4096;
    std::vector<Page*> pages;
    for (auto& list : partial_) pages.insert(pages.end(), list.begin(), list.end());
    if (quiet)
        for (Page* p : quiet->current)
            if (p) pages.push_back(p);
    {
        for (Page* p : pages) {
            uintptr_t run = 0, run_end = 0;
            auto flush = [&] {
                if (run_end > run) (void)madvise(reinterpret_cast<void*>(run), run_end - run, MADV_DONTNEED);
                run = run_end = 0;
            };
            for (uintptr_t off = 0; off < PAGE_SIZE; off += SYSTEM_PAGE) {
                const uint32_t first = static_cast<uint32_t>(off / p->slot_size);
                const uint32_t last =
                    std::min<uint32_t>(static_cast<uint32_t>((off + SYSTEM_PAGE - 1) / p->slot_size), p->nslots - 1);
                bool empty = true;
                for (uint32_t i = first; i <= last && empty && i < p->nslots; i++) empty = !p->allocated(i);
                if (!empty) {
                    flush();
                    continue;
                }
                if (run_end != p->base + off) {
                    flush();
                    run = p->base + off;
                }
                run_end = p->base + off + SYSTEM_PAGE;
            }
            flush();
        }
    }
    return released;
}

// ---- lookup ------------------------------------------------------------------------

namespace {
inline size_t chunk_hash(uintptr_t base) {
    return static_cast<size_t>(((base >> 22) * 0x9E3779B97F4A7C15ull) >> 32);
}
}  // namespace

inline HeapCore::Chunk* HeapCore::chunk_of(uintptr_t a) const {
    const uintptr_t base = a & ~(uintptr_t{CHUNK_SIZE} - 1);
    const size_t mask = chunk_table_.size() - 1;
    for (size_t i = chunk_hash(base) & mask;; i = (i + 1) & mask) {
        const ChunkSlot& s = chunk_table_[i];
        if (s.base == base && s.chunk) return s.chunk;
        if (!s.chunk) return nullptr;
    }
}

void HeapCore::index_chunk(Chunk* c) {
    size_t used = chunks_.size() + 1;
    if (2 * used > chunk_table_.size()) {
        size_t n = chunk_table_.size();
        while (2 * used > n) n *= 2;
        std::vector<ChunkSlot> table(n, ChunkSlot{0, nullptr});
        chunk_table_.swap(table);
        for (Chunk* old : chunks_) index_chunk_slot(chunk_table_, old);
    }
    index_chunk_slot(chunk_table_, c);
}

void HeapCore::index_chunk_slot(std::vector<ChunkSlot>& table, Chunk* c) {
    const size_t mask = table.size() - 1;
    size_t i = chunk_hash(c->base) & mask;
    while (table[i].chunk) i = (i + 1) & mask;
    table[i] = ChunkSlot{c->base, c};
}

void HeapCore::build_regions() {
    regions_.clear();
    large_regions_.clear();
    regions_.reserve(chunks_.size() + large_.size());
    large_regions_.reserve(large_.size());
    auto it = large_.begin();
    auto add_large = [&] {
        Region r{it->first, it->first + it->second.size, nullptr, &it->second};
        regions_.push_back(r);
        large_regions_.push_back(r);
    };
    for (Chunk* c : chunks_) {
        for (; it != large_.end() && it->first < c->base; ++it) add_large();
        regions_.push_back(Region{c->base, c->base + CHUNK_SIZE, c, nullptr});
    }
    for (; it != large_.end(); ++it) add_large();
    large_span_end_ = 0;
    for (const Region& r : large_regions_) large_span_end_ = std::max(large_span_end_, r.end);
    regions_built_ = true;
}

void HeapCore::clear_regions() {
    regions_.clear();
    large_regions_.clear();
    regions_built_ = false;
}

HeapCore::Large* HeapCore::large_of(uintptr_t a, uintptr_t& start) const {
    if (regions_built_) {
        // Most addresses in no chunk are static data or stacks, outside the
        // span of every large block.
        if (large_regions_.empty() || a < large_regions_.front().start || a >= large_span_end_) return nullptr;
        auto it = std::upper_bound(large_regions_.begin(), large_regions_.end(), a,
                                   [](uintptr_t x, const Region& r) { return x < r.start; });
        if (it == large_regions_.begin() || a >= (it - 1)->end) return nullptr;
        start = (it - 1)->start;
        return (it - 1)->large;
    }
    auto it = large_.upper_bound(a);
    if (it == large_.begin()) return nullptr;
    --it;
    if (a - it->first >= it->second.size) return nullptr;
    start = it->first;
    return const_cast<Large*>(&it->second);
}

inline bool HeapCore::resolve(uintptr_t a, Page*& page, uint32_t& index, Large*& large, uintptr_t& start) {
    if (Chunk* c = chunk_of(a)) [[likely]] {
        Page* p = &c->pages[(a - c->base) >> PAGE_SHIFT];
        if (!p->slot_size) return false;
        static_assert(HeapCore::PAGE_SIZE <= (size_t{1} << 16) && HeapCore::SMALL_MAX <= (size_t{1} << 13));
        uint32_t i = static_cast<uint32_t>(((a - p->base) * p->slot_inverse) >> 48);
        if (i >= p->bump || !p->allocated(i)) return false;
        uintptr_t s = p->slot_start(i);
        if (a - s >= p->meta[i].size) return false;
        page = p;
        index = i;
        large = nullptr;
        start = s;
        return true;
    }
    if (large_.empty()) return false;
    Large* l = large_of(a, start);
    if (!l) return false;
    large = l;
    page = nullptr;
    return true;
}

uintptr_t HeapCore::owner(uintptr_t address) const {
    auto* self = const_cast<HeapCore*>(this);
    Page* p;
    uint32_t i;
    Large* l;
    uintptr_t s;
    return self->resolve(address, p, i, l, s) ? s : 0;
}

bool HeapCore::entry(uintptr_t start, EntryInfo& out) const {
    auto* self = const_cast<HeapCore*>(this);
    Page* p;
    uint32_t i;
    Large* l;
    uintptr_t s;
    if (!self->resolve(start, p, i, l, s) || s != start) return false;
    if (p)
        out = EntryInfo{p->meta[i].size, SMALL_ALIGN, p->meta[i].kind};
    else
        out = EntryInfo{l->size, l->alignment, l->kind};
    return true;
}

bool HeapCore::holds_block(const void* address) {
    std::lock_guard<std::mutex> g(lock_);
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (large_.count(a)) return true;
    Chunk* c = chunk_of(a);
    if (!c) return false;
    Page* p = &c->pages[(a - c->base) >> PAGE_SHIFT];
    if (!p->slot_size || (a - p->base) % p->slot_size != 0) return false;
    uint32_t i = static_cast<uint32_t>((a - p->base) / p->slot_size);
    return i < p->nslots && __atomic_load_n(&p->meta[i].size, __ATOMIC_RELAXED) != 0;
}

// ---- snapshot ------------------------------------------------------------------------

uint64_t HeapCore::grown_total() const {
    uint64_t total = retired_grown_ + own_ctx_->grown.load(std::memory_order_relaxed);
    for (const Context* c : contexts_) total = sat_add(total, c->grown.load(std::memory_order_relaxed));
    return total;
}

// The external bytes of the small blocks on pages that have any (only the
// kinds other than arrays when `arrays` is false) and of the large blocks.
uint64_t HeapCore::external_bytes_walked(bool arrays, uint64_t* array_part) const {
    uint64_t external = 0, of_arrays = 0, measured = 0;
    for (const Chunk* c : chunks_) {
        for (const Page& p : c->pages) {
            if (!p.slot_size || !(arrays ? p.ext_live : p.ext_other)) continue;
            for (uint32_t w = 0; w < p.words; w++) {
                uint64_t bits = p.alloc_word(w);
                while (bits) {
                    uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
                    bits &= bits - 1;
                    if (i >= p.nslots) break;
                    const BlockKind kind = p.meta[i].kind;
                    if (!has_external(kind) || (!arrays && kind == KIND_ARRAY)) continue;
                    const uint64_t e = external_of(p.slot_start(i), kind);
                    measured++;
                    external = sat_add(external, e);
                    if (kind == KIND_ARRAY) of_arrays = sat_add(of_arrays, e);
                }
            }
        }
    }
    for (const auto& [start, l] : large_)
        if (has_external(l.kind)) {
            external = sat_add(external, external_of(start, l.kind));
            measured++;
        }
    support::work::add(support::work::GC_BLOCKS_MEASURED, measured);
    if (array_part) *array_part = of_arrays;
    return external;
}

HeapSnapshot HeapCore::snapshot() {
    uint64_t live = live_bytes();
    raise_peak(live);
    uint64_t arrays = 0;
    const uint64_t external = external_bytes_walked(true, &arrays);
    walked_array_external_ = arrays;
    walked_grown_ = grown_total();
    walked_ = true;
    raise_peak(sat_add(live, external));
    return snapshot_words(live, external);
}

HeapSnapshot HeapCore::bounded_snapshot() {
    if (!walked_) return snapshot();
    const uint64_t live = live_bytes();
    raise_peak(live);
    const uint64_t arrays = sat_add(walked_array_external_, sat_sub(grown_total(), walked_grown_));
    return snapshot_words(live, sat_add(arrays, external_bytes_walked(false, nullptr)));
}

HeapSnapshot HeapCore::snapshot_words(uint64_t live, uint64_t external) const {
    HeapSnapshot s{};
    s[0] = block_count();
    s[1] = sat_add(live, external);
    s[2] = external;
    s[6] = peak_;
    s[7] = collections_;
    s[8] = freed_blocks_;
    s[9] = freed_bytes_;
    s[10] = threshold_;
    return s;
}

// ---- collection ------------------------------------------------------------------------

// ---- marking ----
//
// A marker claims a block when it first meets an edge to it: it sets the
// block's mark bit then and pushes the block (its start and kind in one
// word) on its stack only if the bit was clear, so every block is pushed
// once, and a block of bytes, which has no edges, not at all. Two small
// rings keep several cache misses in flight instead of one at a time:
//   - an edge's page and slot follow by arithmetic from the address (the
//     chunk table and the page records stay in the cache); the two lines
//     the check reads (the allocation and mark words side by side, the
//     slot's size and kind side by side) are prefetched and the edge waits
//     in the edge ring until EDGE_DEPTH later edges have come (or the
//     marker runs out of other work);
//   - a block popped from the stack is prefetched and waits in the scan
//     ring until SCAN_DEPTH later blocks have been popped, then it is
//     scanned.
// The rings pay only for lines that miss: an edge near the last edge into
// its page and a block popped near the last one (a heap reached in the
// order it was allocated) are tested or scanned at once, the edge inline
// in the loop that reports it; a block such an edge claims is scanned right
// there, nested, when its trace is plain (see Marker::nest), and never
// pushed.
// Value slots (a value-slot block, an object's slots, an array's keys and
// values through Tracer::values) go through the inline edge rule
// (gc/value_edges.h) without a call per value. The order in which blocks are
// scanned changes; which blocks end up marked does not.
//
// With many live blocks the mark runs on the crew of the marker pool
// (gc/marker_pool.h: helper threads made once, the collecting thread among
// them): each marker keeps a stack of its own, claims a block by setting its
// mark bit with an atomic or (so exactly one marker scans it) and, while
// another marker is idle, hands half of its stack over as a batch. A long run
// of values (a large array's entries, a large value-slot block) goes on the
// stack as slices of MARK_SLICE values, so that even a heap held by one
// array spreads over every marker. The mark ends when every marker is idle
// and no batch is left. Only mark bits are written; the
// page tables, the region table and the large-block map are read-only
// while marking, and the block operations' traces only read their blocks.
// Which blocks end up marked does not depend on the order, so the sweep and
// everything after it are the same as with one marker.

namespace {
// Work a parallel marker takes at a time: large enough to keep the shared queue cold.
constexpr size_t MARK_BATCH = 512;
constexpr uint64_t PARALLEL_MARK_MIN_BLOCKS = uint64_t{1} << 16;
constexpr uint64_t BLOCKS_PER_MARKER = uint64_t{1} << 15;
// A run of more than two slices of values (a large array's entries, a large
// value-slot block) is split into slices of this many values, each its own
// entry on the stack, so that idle markers can take part of it.
constexpr size_t MARK_SLICE = 2048;
// A slice entry's kind field: this bit and the slice's count of values
// (block kinds stay below it).
constexpr BlockKind SLICE_BIT = 0x8000;
static_assert(MAX_KINDS <= SLICE_BIT && MARK_SLICE < SLICE_BIT);
// A marker with at least this many entries on its stack gives half of them
// to an idle marker.
constexpr size_t GIVE_MIN = 8;

}  // namespace

// The hand-over queue of a parallel mark. Markers join as they start: a
// helper that comes late (its processor busy elsewhere) finds the mark over
// and returns, so the mark never waits for a helper that has not begun.
struct HeapCore::MarkShare {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint64_t>> batches;
    unsigned joined = 1;            // the collecting thread's marker, then each helper that began
    std::atomic<unsigned> idle{0};  // written under mu
    std::atomic<size_t> queued{0};  // batches.size(), written under mu, read by spinning markers
    std::atomic<bool> done{false};  // written under mu
};

namespace {
// An idle marker polls the queue this many times (about 20 us) before it
// sleeps: a hand-over then reaches it without a wake-up, which on a busy
// machine may wait for a processor far longer than the batch takes.
constexpr int IDLE_SPINS = 2000;
}  // namespace

template <bool Shared>
struct HeapCore::Marker final : Tracer {
    // Depth of each ring (a power of two): enough misses in flight to hide
    // most of the memory latency of a heap scattered over its pages (a
    // shuffled heap of 10^6 cells: 2-3 times faster than one at a time).
    static constexpr unsigned EDGE_DEPTH = 16;
    static constexpr unsigned SCAN_DEPTH = 16;
    static_assert((EDGE_DEPTH & (EDGE_DEPTH - 1)) == 0 && (SCAN_DEPTH & (SCAN_DEPTH - 1)) == 0);

    // An edge into a page: the address, its page and slot.
    struct Pending {
        uintptr_t address;
        Page* page;
        uint32_t index;
    };

    Marker(HeapCore& heap, std::vector<uint64_t>& stack, MarkShare* share = nullptr)
        : heap(heap), stack(stack), share(share) {}

    HeapCore& heap;
    // Claimed blocks: start | kind << 48 (user addresses have their top 16
    // bits clear); a block above that (never seen on current systems) waits
    // in `wide` by its start alone and is looked up again.
    std::vector<uint64_t>& stack;
    std::vector<uintptr_t> wide;
    MarkShare* share;  // the parallel mark's hand-over queue
    Pending edges[EDGE_DEPTH];
    unsigned edge_next = 0;  // the slot the next edge takes (the oldest when full)
    unsigned edge_count = 0;
    uint64_t scans[SCAN_DEPTH];
    unsigned scan_first = 0;
    unsigned scan_count = 0;

    void mark(const void* address) override { edge(reinterpret_cast<uintptr_t>(address)); }
    void values(const Pval* v, size_t n) override {
        if constexpr (Shared) {
            // The first run the trace of an array or a plain block reports:
            // their values stay as they are while the world is stopped, so
            // a long run may be scanned later, in slices, by any marker.
            const bool may_split = split_next;
            split_next = false;
            if (may_split && n > 2 * MARK_SLICE && push_slices(v, n)) return;
        }
        scan_values(v, n);
    }

    // Set while the block being scanned is one whose reported values may be
    // split (see values).
    bool split_next = false;

    // Pushes the run as slices (false when its address does not fit an
    // entry: it is scanned at once).
    bool push_slices(const Pval* v, size_t n) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(v);
        if ((a + n * sizeof(Pval)) >> 48) [[unlikely]]
            return false;
        for (size_t at = n; at > 0;) {
            const size_t count = at % MARK_SLICE ? at % MARK_SLICE : MARK_SLICE;
            at -= count;
            stack.push_back((a + at * sizeof(Pval)) | (uint64_t{SLICE_BIT | count} << 48));
        }
        return true;
    }

    inline void scan_values(const Pval* v, size_t n) {
        for (size_t i = 0; i < n; i++)
            value_edges_of(v[i], [this](uint64_t a) __attribute__((always_inline)) { edge(static_cast<uintptr_t>(a)); });
    }

    // The pages of the last edges, one per way by the page number's low
    // bits (an object and its property block are in pages of two size
    // classes: each keeps its own way): the page's base, the fields the test
    // reads and the slot of the last edge into it, so that an edge into the
    // same page skips the chunk table and the page record. The page tables
    // do not change while marking. An unassigned page is kept with no slots,
    // and so is the start: the first page of the address space, never the
    // heap's. A way is one cache line, so that finding it is a shift.
    struct alignas(64) Near {
        uintptr_t base = 0;
        Page* page = nullptr;
        uint64_t inverse = 0;
        uint64_t* bits = nullptr;
        const SlotMeta* meta = nullptr;
        uint32_t slot_size = 0;
        uint32_t bump = 0;
        uint32_t index = 0;
    };
    static constexpr unsigned NEAR_WAYS = 4;
    Near near[NEAR_WAYS];
    // An edge this many slots or fewer from the last one in its page is
    // tested at once: its side-array lines were read just before, or are
    // next in a stream the hardware already fetches; a farther one waits in
    // the ring.
    static constexpr uint32_t NEAR_SLOTS = 32;

    static Near& way(Near* ways, uintptr_t a) { return ways[(a >> PAGE_SHIFT) & (NEAR_WAYS - 1)]; }

    // An edge near the last one in its page is tested here, inline in the
    // loops that report edges, and so is one into the last foreign span (an
    // object's class name in static data); any other goes through edge_far.
    [[gnu::always_inline]] inline void edge(uintptr_t a) {
        Near& n = way(near, a);
        if (a - n.base < PAGE_SIZE) [[likely]] {
            const uint32_t i = static_cast<uint32_t>(((a - n.base) * n.inverse) >> 48);
            if (i - n.index + NEAR_SLOTS <= 2 * NEAR_SLOTS && i < n.bump) {
                n.index = i;
                settle_slot<true>(a, n.bits, n.meta, n.base, n.slot_size, i);
                return;
            }
        } else if ((a & ~(uintptr_t{CHUNK_SIZE} - 1)) == foreign_span) {
            return;
        }
        edge_far(a);
    }

    // An edge into a page not in its way, or far from the last one there:
    // its side-array lines are prefetched and it waits in the ring.
    [[gnu::noinline]] void edge_far(uintptr_t a) {
        Near& n = way(near, a);
        Page* p;
        uint32_t i;
        if (a - n.base < PAGE_SIZE) {
            p = n.page;
            i = static_cast<uint32_t>(((a - n.base) * n.inverse) >> 48);
            n.index = i;
            if (i >= n.bump) return;
        } else {
            const uintptr_t span = a & ~(uintptr_t{CHUNK_SIZE} - 1);  // not foreign_span (see edge)
            Chunk* c = heap.chunk_of(a);
            if (!c) [[unlikely]] {
                edge_outside(a, span);
                return;
            }
            p = &c->pages[(a - c->base) >> PAGE_SHIFT];
            n.base = p->base;
            n.page = p;
            n.inverse = p->slot_inverse;
            n.bits = p->bits;
            n.meta = p->meta;
            n.slot_size = p->slot_size;
            n.bump = p->slot_size ? p->bump : 0;
            if (!p->slot_size) return;
            i = static_cast<uint32_t>(((a - p->base) * p->slot_inverse) >> 48);
            n.index = i;
            if (i >= p->bump) return;
        }
        __builtin_prefetch(&p->alloc_word(i >> 6), 1);
        __builtin_prefetch(&p->meta[i]);
        if (edge_count == EDGE_DEPTH)
            settle(edges[edge_next]);
        else
            edge_count++;
        edges[edge_next] = Pending{a, p, i};
        edge_next = (edge_next + 1) & (EDGE_DEPTH - 1);
    }

    // Every edge in the ring, oldest first.
    void settle_edges() {
        for (unsigned k = edge_count; k > 0; k--) settle(edges[(edge_next - k) & (EDGE_DEPTH - 1)]);
        edge_count = 0;
    }

    // The check of an edge into a page: an allocated slot, the address inside
    // its block; claims the block and pushes it when it has edges.
    [[gnu::always_inline]] inline void settle(const Pending& e) {
        const Page* p = e.page;
        settle_slot<false>(e.address, p->bits, p->meta, p->base, p->slot_size, e.index);
    }

    // The same given the page's fields, which the near path keeps in its way
    // (no load through the page record). Near: the edge came by the near
    // path, so the block's first line is likely in the cache or next in a
    // stream; a claimed block whose trace is plain is then scanned at once
    // (see nest).
    template <bool Near>
    [[gnu::always_inline]] inline void settle_slot(uintptr_t a, uint64_t* bits, const SlotMeta* meta, uintptr_t base,
                                                   uint32_t slot_size, uint32_t i) {
        const uint64_t bit = uint64_t{1} << (i & 63);
        if (!(bits[2 * (i >> 6)] & bit)) return;
        const uintptr_t s = base + uintptr_t{i} * slot_size;
        const SlotMeta m = meta[i];
        if (a - s >= m.size) return;
        if constexpr (Shared && Near) {
            batch_claim(&bits[2 * (i >> 6) + 1], bit, s, m.kind);
            return;
        }
        if (!claim(&bits[2 * (i >> 6) + 1], bit)) return;
        if (m.kind == KIND_BYTES) return;
        if constexpr (Near) {
            if (stack_here() > nest_floor) {
                if (m.kind == plain_kind) {
                    nest_plain(s);
                    return;
                }
                if (plain(m.kind)) {
                    nest(s, m.kind);
                    return;
                }
            }
        }
        push(s, m.kind);
    }

    // A claimed block whose trace takes no lock (a value-slot block, or a
    // kind whose operations say plain_trace) may be scanned inside the trace
    // that reported the edge, saving its push and pop; a trace that holds a
    // lock while it reports edges then never waits for it again inside
    // itself. The nesting is bounded by the native stack it takes (NEST_STACK
    // bytes below where the marker was made, a few levels), so the stack
    // stays small; deeper blocks are pushed as before. The bound is the
    // stack pointer itself, not a count of levels: a count would be written
    // and read back around every nested trace. Which blocks are marked does
    // not change.
    // The last plain kind and its trace are kept, so that a block of that
    // kind is scanned by a direct call of its trace, with no lookup of its
    // operations.
    static constexpr uintptr_t NEST_STACK = 2048;
    // The native stack pointer (the frame address where it cannot be read).
    [[gnu::always_inline]] static inline uintptr_t stack_here() {
        uintptr_t sp;
#if defined(__x86_64__)
        asm("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
        asm("mov %0, sp" : "=r"(sp));
#else
        sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
        return sp;
    }
    // Below this stack address a claimed block is pushed instead of nested.
    const uintptr_t nest_floor = stack_here() - NEST_STACK;
    BlockKind plain_kind = KIND_BYTES;  // the last managed kind found plain
    BlockKind mixed_kind = KIND_BYTES;  // the last managed kind found not plain

    void (*plain_trace)(void*, Tracer&) = nullptr;  // the trace of plain_kind

    inline bool plain(BlockKind kind) {
        if (kind == KIND_VALUE_SLOTS) return true;
        if (kind == KIND_ARRAY || kind == mixed_kind) return false;
        const BlockOps& ops = ops_of(kind);
        if (!ops.plain_trace) {
            mixed_kind = kind;
            return false;
        }
        // Only a kind with a trace is kept: its trace is then called directly.
        if (ops.trace) {
            plain_kind = kind;
            plain_trace = ops.trace;
        }
        return true;
    }

    [[gnu::noinline]] void nest(uintptr_t start, BlockKind kind) {
        scan(start, kind);
    }

    // The same for a block of the last plain kind: its trace called directly.
    [[gnu::noinline]] void nest_plain(uintptr_t start) {
        plain_trace(reinterpret_cast<void*>(start), *this);
    }

    // With several markers, claims by the near path are batched by mark
    // word: a locked or costs little itself but waits for every load before
    // it, which undoes the overlapping of misses. The near path of a heap
    // reached in allocation order meets the blocks of one mark word one
    // after another, so one or claims them all; its old value says which
    // were claimed by another marker in between (those are left to it). The
    // blocks claimed are then scanned nested or pushed, as one claim at a
    // time would have; a nested scan starts batches of its own, so the
    // batch being handled is moved to `flushing` first.
    uint64_t* batch_word = nullptr;
    uint64_t batch_bits = 0;
    struct Batched {
        uintptr_t start;
        uint64_t bit;
        BlockKind kind;
    };
    Batched batched[64];
    unsigned batched_count = 0;
    std::vector<Batched> flushing;

    [[gnu::always_inline]] inline void batch_claim(uint64_t* word, uint64_t bit, uintptr_t start, BlockKind kind) {
        if (__atomic_load_n(word, __ATOMIC_RELAXED) & bit) return;
        if (word != batch_word) {
            // The scans a flush runs may leave a batch of their own.
            do flush_claims();
            while (batch_bits);
            batch_word = word;
        }
        if (batch_bits & bit) return;
        batch_bits |= bit;
        if (kind != KIND_BYTES) batched[batched_count++] = Batched{start, bit, kind};
    }

    // Sets the batch's bits and scans (or pushes) the blocks this marker claimed.
    [[gnu::noinline]] void flush_claims() {
        if (!batch_bits) return;
        const uint64_t old = __atomic_fetch_or(batch_word, batch_bits, __ATOMIC_RELAXED);
        const size_t base = flushing.size();
        flushing.insert(flushing.end(), batched, batched + batched_count);
        batch_word = nullptr;
        batch_bits = 0;
        batched_count = 0;
        for (size_t k = base; k < flushing.size(); k++) {
            const Batched b = flushing[k];
            if (old & b.bit) continue;
            if (stack_here() > nest_floor) {
                if (b.kind == plain_kind) {
                    nest_plain(b.start);
                    continue;
                }
                if (plain(b.kind)) {
                    nest(b.start, b.kind);
                    continue;
                }
            }
            push(b.start, b.kind);
        }
        flushing.resize(base);
    }

    static inline bool claim(uint64_t* word, uint64_t bit) {
        if constexpr (Shared) {
            if (__atomic_load_n(word, __ATOMIC_RELAXED) & bit) return false;
            return !(__atomic_fetch_or(word, bit, __ATOMIC_RELAXED) & bit);
        } else {
            if (*word & bit) return false;
            *word |= bit;
            return true;
        }
    }

    // A chunk-sized span of addresses with no chunk and no large block in
    // it (static data, such as the class names of objects; stacks): edges
    // into it are dropped without a lookup. 1: none yet (never a span).
    uintptr_t foreign_span = 1;

    // An edge into no chunk: a large block's, or none of the heap's.
    void edge_outside(uintptr_t a, uintptr_t span) {
        if (heap.regions_built_ &&
            (heap.large_regions_.empty() || span + CHUNK_SIZE <= heap.large_regions_.front().start ||
             span >= heap.large_span_end_)) {
            foreign_span = span;
            return;
        }
        if (a) edge_large(a);
    }

    void edge_large(uintptr_t a) {
        if (heap.large_.empty()) return;
        uintptr_t start;
        Large* l = heap.large_of(a, start);
        if (!l) return;
        if constexpr (Shared) {
            if (__atomic_exchange_n(&l->marked, true, __ATOMIC_RELAXED)) return;
        } else {
            if (l->marked) return;
            l->marked = true;
        }
        if (l->kind != KIND_BYTES) push(start, l->kind);
    }

    static constexpr uint64_t START_BITS = (uint64_t{1} << 48) - 1;

    [[gnu::always_inline]] inline void push(uintptr_t start, BlockKind kind) {
        if (!(start >> 48)) [[likely]]
            stack.push_back(start | (uint64_t{kind} << 48));
        else
            wide.push_back(start);
    }

    // A claimed block's size and kind, looked up again.
    void entry_of(uintptr_t start, uint64_t& size, BlockKind& kind) {
        if (Chunk* c = heap.chunk_of(start)) [[likely]] {
            Page* p = &c->pages[(start - c->base) >> PAGE_SHIFT];
            const SlotMeta m = p->meta[((start - p->base) * p->slot_inverse) >> 48];
            size = m.size;
            kind = m.kind;
        } else {
            uintptr_t s;
            const Large* l = heap.large_of(start, s);
            size = l->size;
            kind = l->kind;
        }
    }

    [[gnu::always_inline]] inline void scan(uintptr_t start, BlockKind kind) {
        switch (kind) {
            case KIND_VALUE_SLOTS: {
                uint64_t size;
                entry_of(start, size, kind);
                if constexpr (Shared) {
                    if (size / 16 > 2 * MARK_SLICE && push_slices(reinterpret_cast<const Pval*>(start), size / 16))
                        return;
                }
                scan_values(reinterpret_cast<const Pval*>(start), size / 16);
                return;
            }
            case KIND_ARRAY:
                if constexpr (Shared) split_next = true;
                reinterpret_cast<const TavunArray*>(start)->trace(*this);
                if constexpr (Shared) split_next = false;
                return;
            default: {
                const BlockOps& ops = ops_of(kind);
                if constexpr (Shared) split_next = ops.plain_trace;
                if (ops.trace) ops.trace(reinterpret_cast<void*>(start), *this);
                if constexpr (Shared) split_next = false;
                return;
            }
        }
    }

    [[gnu::always_inline]] inline void scan(uint64_t e) {
        const BlockKind kind = static_cast<BlockKind>(e >> 48);
        if constexpr (Shared) {
            if (kind & SLICE_BIT) {
                scan_values(reinterpret_cast<const Pval*>(e & START_BITS), kind & (SLICE_BIT - 1));
                return;
            }
        }
        scan(static_cast<uintptr_t>(e & START_BITS), kind);
    }

    // Out of work on the stack and in the rings: the wide blocks, one.
    bool scan_wide() {
        if (wide.empty()) return false;
        const uintptr_t start = wide.back();
        wide.pop_back();
        uint64_t size;
        BlockKind kind;
        entry_of(start, size, kind);
        scan(start, kind);
        return true;
    }

    // The start of the block popped last: a block popped near it is scanned
    // at once (its first line was read with the last one's, or comes next
    // in a stream the hardware already fetches), any other waits in the
    // scan ring with that line prefetched.
    uintptr_t last_popped = 0;
    static constexpr uintptr_t NEAR_BYTES = 256;

    // Marks until the stack, both rings and the wide blocks are all empty.
    // One place scans, so that the scan is inlined once.
    void drain() {
        for (;;) {
            uint64_t e;
            if (!stack.empty()) {
                e = stack.back();
                stack.pop_back();
                const uintptr_t start = static_cast<uintptr_t>(e & START_BITS);
                const uintptr_t last = last_popped;
                last_popped = start;
                if (start - last + NEAR_BYTES > 2 * NEAR_BYTES) {
                    __builtin_prefetch(reinterpret_cast<const void*>(start));
                    if (scan_count < SCAN_DEPTH) {
                        scans[(scan_first + scan_count) & (SCAN_DEPTH - 1)] = e;
                        scan_count++;
                        continue;
                    }
                    // The ring is full: the oldest block leaves it for this one.
                    std::swap(e, scans[scan_first]);
                    scan_first = (scan_first + 1) & (SCAN_DEPTH - 1);
                }
            } else if (scan_count != 0) {
                e = scans[scan_first];
                scan_first = (scan_first + 1) & (SCAN_DEPTH - 1);
                scan_count--;
            } else {
                if constexpr (Shared) {
                    if (batch_bits) {
                        flush_claims();
                        continue;
                    }
                }
                if (edge_count == 0 && !scan_wide()) return;
                settle_edges();
                continue;
            }
            scan(e);
            after_scan();
        }
    }

    // With several markers: half of the stack to the queue while a marker
    // is idle, so that a few hand-overs spread even one very large block's
    // edges (its slices) over every marker.
    inline void after_scan() {
        if constexpr (Shared) {
            if (stack.size() < GIVE_MIN || share->idle.load(std::memory_order_relaxed) == 0) return;
            size_t give = stack.size() / 2;
            std::vector<uint64_t> batch(stack.end() - static_cast<ptrdiff_t>(give), stack.end());
            stack.resize(stack.size() - give);
            {
                std::lock_guard<std::mutex> g(share->mu);
                share->batches.push_back(std::move(batch));
                share->queued.store(share->batches.size(), std::memory_order_relaxed);
            }
            share->cv.notify_one();
        }
    }
};

void HeapCore::mark_loop(std::vector<uintptr_t>& roots) {
    Marker<false> marker(*this, mark_stack_);
    for (uintptr_t r : roots) marker.edge(r);
    marker.drain();
}

void HeapCore::mark_worker(MarkShare& share, std::vector<uint64_t>& local, bool helper) {
    if (helper) {
        std::lock_guard<std::mutex> g(share.mu);
        if (share.done) return;
        share.joined++;
    }
    Marker<true> marker(*this, local, &share);
    for (;;) {
        marker.drain();
        std::unique_lock<std::mutex> lk(share.mu);
        share.idle.fetch_add(1, std::memory_order_relaxed);
        bool spun = false;
        for (;;) {
            if (share.done.load(std::memory_order_relaxed)) return;
            if (!share.batches.empty()) {
                share.idle.fetch_sub(1, std::memory_order_relaxed);
                local = std::move(share.batches.back());
                share.batches.pop_back();
                share.queued.store(share.batches.size(), std::memory_order_relaxed);
                break;
            }
            if (share.idle.load(std::memory_order_relaxed) == share.joined) {
                share.done.store(true, std::memory_order_relaxed);
                share.cv.notify_all();
                return;
            }
            if (!spun) {
                // Once per idle spell: poll outside the lock, then look again.
                spun = true;
                lk.unlock();
                for (int k = 0; k < IDLE_SPINS && share.queued.load(std::memory_order_relaxed) == 0 &&
                                !share.done.load(std::memory_order_relaxed);
                     k++)
                    support::spin_pause();
                lk.lock();
                continue;
            }
            share.cv.wait(lk);
        }
    }
}

void HeapCore::mark_parallel(std::vector<uintptr_t>& roots, markers::Crew& crew) {
    std::vector<uint64_t>& work = mark_stack_;
    {
        // The roots are claimed here, before any helper runs.
        Marker<true> claim_roots(*this, work);
        for (uintptr_t r : roots) claim_roots.edge(r);
        // A wide block cannot join the shared batches: scanned here.
        // The scans a flush runs may leave edges and claims of their own.
        for (;;) {
            claim_roots.settle_edges();
            claim_roots.flush_claims();
            if (claim_roots.edge_count != 0 || claim_roots.batch_bits != 0) continue;
            if (!claim_roots.scan_wide()) break;
        }
    }
    MarkShare share;
    for (size_t at = 0; at < work.size(); at += MARK_BATCH) {
        size_t end = std::min(work.size(), at + MARK_BATCH);
        share.batches.emplace_back(work.begin() + static_cast<ptrdiff_t>(at),
                                   work.begin() + static_cast<ptrdiff_t>(end));
    }
    work.clear();
    auto job = [this, &share, &work](unsigned index) {
        if (index == 0) {
            mark_worker(share, work, false);
        } else {
            std::vector<uint64_t> local;
            mark_worker(share, local, true);
        }
    };
    crew.run(job);
    last_markers_ = share.joined;
}

void HeapCore::mark_all(std::vector<uintptr_t>& roots, markers::Crew* crew) {
    if (!crew || crew->size() < 2) {
        last_markers_ = 1;
        mark_loop(roots);
        return;
    }
    mark_parallel(roots, *crew);
}

uint64_t HeapCore::sweep_plain_word(Page& p, uint32_t w, uint64_t dead, SweepCounts& counts) {
    uint64_t bytes = 0;
    for (uint64_t b = dead; b; b &= b - 1) {
        const SlotMeta m = p.meta[w * 64 + static_cast<uint32_t>(__builtin_ctzll(b))];
        if (!is_plain(m.kind)) return dead;
        bytes += m.size;
    }
    const uint64_t n = static_cast<uint64_t>(__builtin_popcountll(dead));
    counts.bytes += bytes;
    counts.blocks += n;
    for (uint64_t b = dead; b; b &= b - 1) {
        const uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(b));
        __atomic_store_n(&p.meta[i].size, uint16_t{0}, __ATOMIC_RELAXED);
        TAVUN_POISON(reinterpret_cast<void*>(p.slot_start(i)), p.slot_size);
    }
    p.alloc_word(w) &= ~dead;
    p.live -= static_cast<uint32_t>(n);
    return 0;
}

void HeapCore::sweep_chunk_plain(Chunk& c, SweepCounts& counts, std::vector<DeadWord>& rest) {
    for (Page& p : c.pages) {
        if (!p.slot_size) continue;
        for (uint32_t w = 0; w < p.words; w++) {
            uint64_t dead = p.alloc_word(w) & ~p.mark_word(w);
            if (w == p.words - 1 && (p.nslots & 63)) dead &= ~(~uint64_t{0} << (p.nslots & 63));
            if (dead) dead = sweep_plain_word(p, w, dead, counts);
            if (dead) rest.push_back(DeadWord{&p, w, dead});
            p.mark_word(w) = 0;
        }
    }
}

uint64_t HeapCore::mark_and_sweep(std::vector<uintptr_t>&& roots) {
    // Before any block is freed: addresses remembered until now stop naming
    // their blocks (gc/alloc.h).
    detail::g_collections.fetch_add(1, std::memory_order_acq_rel);
    build_regions();
    std::vector<uintptr_t> verify_roots;
    if (stress_) [[unlikely]]
        verify_roots = roots;
    // The mark stack (mark_stack_) keeps its memory from one collection to
    // the next: growing a fresh one to the heap's size would fault in new
    // pages and copy it over and over inside the pause.
    mark_stack_.clear();
    // Helpers only for a heap large enough to pay for waking them: the
    // chosen count, or by default one marker per BLOCKS_PER_MARKER blocks up
    // to the processors (a helper that must wait for a busy processor costs
    // more than it saves on a small heap).
    std::optional<markers::Crew> crew;
    if (const uint64_t blocks = block_count(); blocks >= PARALLEL_MARK_MIN_BLOCKS) {
        uint64_t wanted = markers::marker_count();
        if (!markers::marker_count_chosen()) wanted = std::min<uint64_t>(wanted, blocks / BLOCKS_PER_MARKER);
        crew.emplace(static_cast<unsigned>(wanted));
    }
    mark_all(roots, crew ? &*crew : nullptr);
    std::vector<uintptr_t>& work = roots;
    work.clear();

    // Retain: unreachable blocks that ask for a deferred cleanup survive with
    // everything they reach.
    for (const Region& r : regions_) {
        if (!g_any_retain_kind.load(std::memory_order_relaxed)) break;
        if (r.chunk) {
            for (Page& p : r.chunk->pages) {
                if (!p.slot_size) continue;
                for (uint32_t w = 0; w < p.words; w++) {
                    uint64_t dead = p.alloc_word(w) & ~p.mark_word(w);
                    while (dead) {
                        uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(dead));
                        dead &= dead - 1;
                        if (i >= p.nslots) break;
                        if (p.meta[i].kind >= KIND_FIRST_MANAGED && retained(p.slot_start(i), p.meta[i].kind))
                            work.push_back(p.slot_start(i));
                    }
                }
            }
        } else {
            if (!r.large->marked && retained(r.start, r.large->kind)) work.push_back(r.start);
        }
    }
    mark_loop(work);

    // Sweep in ascending address order. First every chunk's dead blocks
    // whose kinds have neither a release nor external bytes, a bitmap word
    // at a time (on the crew's threads, a chunk at a time, when it has
    // several: these blocks call nothing, so their order does not matter);
    // the words that hold any other dead block are kept, and then, here,
    // the releases run block by block, in ascending address order with the
    // large blocks.
    std::vector<DeadWord> rest;
    SweepCounts counts;
    if (crew && crew->size() > 1) {
        const unsigned n = crew->size();
        std::vector<SweepCounts> each(n);
        std::vector<std::vector<DeadWord>> rests(n);
        std::atomic<size_t> next{0};
        auto job = [&](unsigned index) {
            for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks_.size();)
                sweep_chunk_plain(*chunks_[c], each[index], rests[index]);
        };
        crew->run(job);
        for (unsigned i = 0; i < n; i++) {
            counts.bytes += each[i].bytes;
            counts.blocks += each[i].blocks;
            rest.insert(rest.end(), rests[i].begin(), rests[i].end());
        }
        std::sort(rest.begin(), rest.end(), [](const DeadWord& a, const DeadWord& b) {
            return a.page->base != b.page->base ? a.page->base < b.page->base : a.word < b.word;
        });
    } else {
        for (Chunk* c : chunks_) sweep_chunk_plain(*c, counts, rest);
    }
    uint64_t freed = counts.blocks;
    swept_bytes_ += counts.bytes;
    swept_blocks_ += counts.blocks;
    freed_bytes_ = sat_add(freed_bytes_, counts.bytes);
    freed_blocks_ = sat_add(freed_blocks_, counts.blocks);

    auto free_one = [&](uintptr_t start, uint64_t size, BlockKind kind) {
        uint64_t external = external_of(start, kind);
        swept_bytes_ += size;
        swept_blocks_ += 1;
        freed_bytes_ = sat_add(freed_bytes_, sat_add(size, external));
        freed_blocks_ = sat_add(freed_blocks_, 1);
        freed++;
        release_of(start, kind);
    };
    size_t at = 0;
    for (const Region& r : regions_) {
        if (r.chunk) {
            for (; at < rest.size() && rest[at].page->base < r.end; at++) {
                Page& p = *rest[at].page;
                const uint32_t w = rest[at].word;
                for (uint64_t dead = rest[at].dead; dead; dead &= dead - 1) {
                    uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(dead));
                    uintptr_t start = p.slot_start(i);
                    free_one(start, p.meta[i].size, p.meta[i].kind);
                    if (has_external(p.meta[i].kind)) {
                        p.ext_live--;
                        if (p.meta[i].kind != KIND_ARRAY) p.ext_other--;
                    }
                    __atomic_store_n(&p.meta[i].size, uint16_t{0}, __ATOMIC_RELAXED);
                    p.alloc_word(w) &= ~(uint64_t{1} << (i & 63));
                    p.live--;
                    TAVUN_POISON(reinterpret_cast<void*>(start), p.slot_size);
                }
            }
        } else {
            if (r.large->marked) {
                r.large->marked = false;
                continue;
            }
            auto it = large_.find(r.start);
            Large l = it->second;
            large_.erase(it);
            free_one(r.start, l.size, l.kind);
            std::free(reinterpret_cast<void*>(r.start));
        }
    }
    collections_ = sat_add(collections_, 1);
    rebuild_page_lists();
    clear_regions();
    // Room for twice the live blocks (a heap that keeps its size needs as
    // much again); a heap that shrank gives the rest back.
    if (mark_stack_.capacity() > 2 * block_count() + 4096) std::vector<uint64_t>().swap(mark_stack_);
    if (stress_) [[unlikely]]
        verify(verify_roots);
    return freed;
}

// ---- the heap verifier -------------------------------------------------------------------

struct HeapCore::Verifier final : Tracer {
    explicit Verifier(HeapCore& heap) : Tracer(true), heap(heap) {}

    HeapCore& heap;
    uintptr_t from = 0;  // the block being traced; 0 while checking roots
    BlockKind from_kind = 0;

    void mark(const void* address) override { check(reinterpret_cast<uintptr_t>(address), nullptr); }

    void value(Pval v) override {
        std::vector<uint64_t> edges;
        value_edge(v, edges);
        for (uint64_t a : edges) check(static_cast<uintptr_t>(a), a == v.payload ? &v : nullptr);
    }

    // The kind names a value's own block may have, or null for any kind.
    static const char* wanted_kind(const Pval& v) {
        switch (type_code(v)) {
            case TAVUN_T_STRING: return "bytes or string header";
            case TAVUN_T_ARRAY: return "array";
            case TAVUN_T_OBJECT: return "object";
            case TAVUN_T_REFERENCE: return "reference cell";
            case TAVUN_T_FIBER: return "fiber";
            case TAVUN_T_THREAD: return "php thread";
            default: return nullptr;
        }
    }

    static bool kind_fits(const Pval& v, BlockKind kind) {
        const char* name = ops_of(kind).name;
        switch (type_code(v)) {
            case TAVUN_T_STRING: return kind == KIND_BYTES || std::strcmp(name, "string header") == 0;
            case TAVUN_T_ARRAY: return kind == KIND_ARRAY;
            default: {
                const char* wanted = wanted_kind(v);
                return !wanted || std::strcmp(name, wanted) == 0;
            }
        }
    }

    // `value`: the value whose own address `a` is, when it is one.
    void check(uintptr_t a, const Pval* value) {
        if (!a) return;
        uintptr_t large_start;
        if (!heap.chunk_of(a) && !heap.large_of(a, large_start)) return;  // not the heap's memory
        Page* p;
        uint32_t i;
        Large* l;
        uintptr_t start;
        if (!heap.resolve(a, p, i, l, start)) fail(a, value, "no live block there (freed or never allocated)");
        if (!value || !wanted_kind(*value)) return;
        if (start != a) fail(a, value, "inside a block, not at its start");
        BlockKind kind = p ? p->meta[i].kind : l->kind;
        if (!kind_fits(*value, kind)) {
            std::string why = std::string("a block of kind ") + ops_of(kind).name + " where the value needs " +
                              wanted_kind(*value);
            fail(a, value, why.c_str());
        }
    }

    [[noreturn]] void fail(uintptr_t a, const Pval* value, const char* why) {
        char line[512];
        char source[96];
        if (from)
            std::snprintf(source, sizeof source, "%s block %#llx", ops_of(from_kind).name,
                          static_cast<unsigned long long>(from));
        else
            std::snprintf(source, sizeof source, "a root");
        if (value)
            std::snprintf(line, sizeof line, "heap verifier: edge from %s to %#llx (a value of type code %u): %s",
                          source, static_cast<unsigned long long>(a), static_cast<unsigned>(type_code(*value)), why);
        else
            std::snprintf(line, sizeof line, "heap verifier: edge from %s to %#llx: %s", source,
                          static_cast<unsigned long long>(a), why);
        protocol_failure(line);
    }
};

void HeapCore::verify(const std::vector<uintptr_t>& roots) {
    build_regions();
    Verifier v(*this);
    for (uintptr_t r : roots) v.check(r, nullptr);
    for (Chunk* c : chunks_) {
        for (Page& p : c->pages) {
            if (!p.slot_size) continue;
            for (uint32_t i = 0; i < p.nslots; i++) {
                if (!p.allocated(i) || !p.meta[i].size) continue;
                v.from = p.slot_start(i);
                v.from_kind = p.meta[i].kind;
                trace_block(v.from, p.meta[i].size, v.from_kind, v);
            }
        }
    }
    for (auto& [start, l] : large_) {
        v.from = start;
        v.from_kind = l.kind;
        trace_block(start, l.size, l.kind, v);
    }
    clear_regions();
    g_verified.fetch_add(1, std::memory_order_relaxed);
}

void HeapCore::rebuild_page_lists() {
    for (auto& list : partial_) list.clear();
    for (Chunk* c : chunks_) {
        for (Page& p : c->pages) {
            if (!p.slot_size || p.owner) continue;
            if (p.live == 0) {
                unassign_page(&p);
                free_pages_.push_back(&p);
            } else if (p.live < p.nslots) {
                partial_[p.cls].push_back(&p);
            }
        }
    }
}

}  // namespace tavun::gc
