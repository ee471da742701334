// TavunArray: lookup modes, insertion, removal, renumbering and copies.
#include "value/array.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sys/mman.h>

#include "errors/errors.h"
#include "gc/alloc.h"
#include "support/asan.h"
#include "support/fatal.h"
#include "support/huge_pages.h"
#include "support/memory_relief.h"
#include "support/work_count.h"

namespace tavun {

namespace {
// Storage of 4 MiB or more (a large key index, entry vector or hash store,
// read at random or touched page after page) is a mapping of its own on a
// 2 MiB boundary, advised before its first touch, so the system backs it
// with whole 2 MiB pages where it can: one TLB entry covers 512 times as
// much, and a page fault fills 512 times as much. Moved by realloc instead,
// it landed at an address that split the pages it had, so most of a grown
// vector ended on 4 KiB pages. Smaller storage comes from malloc, or, for a
// thread with neither a heap nor a request scope (whose arrays are never
// freed), from counted system memory beside the array blocks
// (gc::alloc_storage_outside_heap).
using support::HUGE_PAGE;
bool is_mapped(uint64_t bytes) { return support::is_huge_mapped(bytes); }
uint64_t mapped_size(uint64_t bytes) { return support::huge_mapped_size(bytes); }
void* map_aligned(uint64_t whole) { return support::map_huge_aligned(whole); }

// Small malloc'd storage the thread gave back (entries, slots or hashes of
// up to 512 bytes in whole 16-byte steps), kept on a list a size for the
// thread's next arrays. A collection sweeps its dead arrays all at once,
// many more blocks of one size than malloc's own per-thread cache keeps, so
// without this the arrays made after it (the next rows of a fetch loop)
// took each block back out of malloc's bins. The blocks are malloc's, so
// one made on another thread is kept as well; at most HELD_MAX bytes a
// thread, the rest goes to malloc; a thread's end frees what it holds.
// Sanitizer builds keep malloc's storage, so that it sees every block.
namespace storage_cache {
constexpr uint64_t STEP = 16, MAX_SIZE = 512, CLASSES = MAX_SIZE / STEP;
constexpr uint64_t HELD_MAX = uint64_t{2} << 20;
struct Free {
    Free* next;
};
enum : uint8_t { UNARMED, OPEN, ENDED };
struct Cache {
    Free* lists[CLASSES];
    // Bytes the thread may still keep: 0 until the thread's first block is
    // kept (which registers the drain at its end) and after that end.
    uint64_t room;
    uint8_t state;
};
constinit thread_local Cache t_cache{};

void drain(Cache& c) {
    for (Free*& list : c.lists)
        while (Free* f = list) {
            list = f->next;
            std::free(f);
        }
}
// Frees the thread's blocks at its end; storage given back after that
// (another thread-local's destructor) goes to malloc.
struct Drain {
    bool armed = false;
    ~Drain() {
        if (!armed) return;
        drain(t_cache);
        t_cache.room = 0;
        t_cache.state = ENDED;
    }
};
thread_local Drain t_drain;

inline bool cacheable(uint64_t bytes) { return bytes - 1 < MAX_SIZE && bytes % STEP == 0; }

// A kept block of exactly `bytes` (cacheable), or null.
inline void* take(uint64_t bytes) {
#if defined(TAVUN_ASAN)
    (void)bytes;
    return nullptr;
#else
    Cache& c = t_cache;
    Free*& list = c.lists[bytes / STEP - 1];
    Free* f = list;
    if (!f) return nullptr;
    list = f->next;
    c.room += bytes;
    return f;
#endif
}

#if !defined(TAVUN_ASAN)
// Keeps the block when the thread has room for it: its first keeps the
// thread's bound, once (not under AddressSanitizer, where no block is kept).
[[gnu::noinline]] bool give_slow(void* p, uint64_t bytes);
#endif

// Keeps malloc's block `p` of `bytes` (cacheable); false when the thread
// holds enough already.
inline bool give(void* p, uint64_t bytes) {
#if defined(TAVUN_ASAN)
    (void)p;
    (void)bytes;
    return false;
#else
    Cache& c = t_cache;
    if (bytes > c.room) [[unlikely]]
        return give_slow(p, bytes);
    auto* f = static_cast<Free*>(p);
    Free*& list = c.lists[bytes / STEP - 1];
    f->next = list;
    list = f;
    c.room -= bytes;
    return true;
#endif
}

#if !defined(TAVUN_ASAN)
bool give_slow(void* p, uint64_t bytes) {
    Cache& c = t_cache;
    if (c.state != UNARMED) return false;  // full, or the thread has ended
    t_drain.armed = true;                  // registers the drain at the thread's end
    c.state = OPEN;
    c.room = HELD_MAX;
    return give(p, bytes);
}
#endif
}  // namespace storage_cache

// Gives back storage below the mapped size: counted system memory to its
// free list, malloc's to the thread's kept blocks or to malloc.
void release_small(void* p, uint64_t bytes) {
    if (!p || gc::release_storage_outside_heap(p, bytes)) return;
    if (storage_cache::cacheable(bytes) && storage_cache::give(p, bytes)) return;
    std::free(p);
}

// New malloc'd storage of `bytes`: a kept block of that size first.
inline void* malloc_storage(uint64_t bytes) {
    if (storage_cache::cacheable(bytes))
        if (void* p = storage_cache::take(bytes)) {
            support::work::add(support::work::ARRAY_STORAGE_REUSES);
            return p;
        }
    void* p = std::malloc(bytes);
    // (Out of memory, what the process holds and can let go of gives way
    // first: memory_relief.h.)
    if (!p) p = support::retry_after_relief(bytes, [&] { return std::malloc(bytes); });
    return p;
}

// Grows storage of trivially-copyable elements to `n`, keeping the first
// `keep`. A mapped block grows by moving its pages into the larger mapping
// (both on 2 MiB boundaries, so the huge pages move whole and nothing is
// copied or cleared again).
template <class T>
void grow_storage(T*& ptr, uint64_t& cap, uint64_t n, uint64_t keep) {
    if (n <= cap) return;
    if (n > (UINT64_MAX - 2 * HUGE_PAGE) / sizeof(T)) fatal("array too large");
    const uint64_t bytes = n * sizeof(T), old_bytes = cap * sizeof(T);
    void* p;
    if (is_mapped(bytes)) {
        p = map_aligned(mapped_size(bytes));
        if (is_mapped(old_bytes)) {
            const uint64_t old_whole = mapped_size(old_bytes);
            if (keep == 0) {
                (void)munmap(ptr, old_whole);
            } else if (mremap(ptr, old_whole, old_whole, MREMAP_MAYMOVE | MREMAP_FIXED, p) == MAP_FAILED) {
                fatal("memory allocation failed");
            }
        } else {
            if (keep) std::memcpy(p, ptr, keep * sizeof(T));
            release_small(ptr, old_bytes);
        }
    } else if (void* own = gc::alloc_storage_outside_heap(bytes)) {
        if (keep) std::memcpy(own, ptr, keep * sizeof(T));
        release_small(ptr, old_bytes);
        p = own;
    } else if (keep == 0) {
        release_small(ptr, old_bytes);  // nothing to keep: a fresh block, not a copy
        p = malloc_storage(bytes);
    } else if (gc::is_storage_outside_heap(ptr)) {
        // Made outside a heap, grown where storage is malloc's (a request
        // scope began since, or the size passed what system memory serves).
        p = malloc_storage(bytes);
        if (p) std::memcpy(p, ptr, keep * sizeof(T));
        gc::release_storage_outside_heap(ptr, old_bytes);
    } else {
        // A growth keeping entries: realloc, which may grow the block in
        // place where a kept block would need the copy.
        p = std::realloc(ptr, bytes);
        if (!p) p = support::retry_after_relief(bytes, [&] { return std::realloc(ptr, bytes); });
    }
    if (!p) fatal("memory allocation failed");
    ptr = static_cast<T*>(p);
    cap = n;
    gc::note_storage_growth(bytes - old_bytes);
}
}  // namespace

void release_kept_storage() {
    storage_cache::Cache& c = storage_cache::t_cache;
    if (c.state != storage_cache::OPEN) return;
    storage_cache::drain(c);
    c.room = storage_cache::HELD_MAX;
}

void release_storage(void* p, uint64_t bytes) {
    if (is_mapped(bytes))
        (void)munmap(p, mapped_size(bytes));
    else
        release_small(p, bytes);
}

template <class T>
void RawVec<T>::reserve(uint64_t n) {
    grow_storage(ptr, cap, n, len);
}
template struct RawVec<Entry>;
template struct RawVec<uint32_t>;

namespace value {

bool canonical_int(std::string_view s, int64_t& out) {
    size_t i = 0, n = s.size();
    bool neg = false;
    if (n > 0 && s[0] == '-') {
        neg = true;
        i = 1;
    }
    size_t digits = n - i;
    if (digits < 1 || digits > 19) return false;
    if (s[i] == '0' && !(n == 1)) return false;  // "0" alone; "-0", "007" stay bytes
    uint64_t acc = 0;
    for (; i < n; i++) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        acc = acc * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in u64
    }
    if (neg) {
        if (acc > uint64_t{1} << 63) return false;
        out = static_cast<int64_t>(0 - acc);
    } else {
        if (acc > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(acc);
    }
    return true;
}

ArrayKey other_array_key(const Pval& v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return ArrayKey::of_bytes({});
        case TAVUN_T_BOOL: return ArrayKey::of_int(v.payload != 0 ? 1 : 0);
        case TAVUN_T_INT: return ArrayKey::of_int(int_of(v));
        case TAVUN_T_FLOAT: {
            double d = float_of(v);
            if (std::isnan(d)) return ArrayKey::of_int(0);
            if (d >= 9223372036854775808.0) return ArrayKey::of_int(INT64_MAX);
            if (d <= -9223372036854775808.0) return ArrayKey::of_int(INT64_MIN);
            return ArrayKey::of_int(static_cast<int64_t>(d));
        }
        case TAVUN_T_STRING: return to_array_key(v);
        default: {
            ArrayKey k;
            k.is_owned = true;
            k.source = from_string(to_string_lossy(v));
            return k;
        }
    }
}

Pval list_from_values(std::vector<Pval>&& values) {
    TavunArray a = TavunArray::with_capacity(values.size());
    for (uint64_t i = 0; i < values.size(); i++) a.entries.ptr[i] = Entry{integer(static_cast<int64_t>(i)), values[i]};
    a.entries.len = values.size();
    a.next_free = static_cast<int64_t>(values.size());
    std::vector<Pval>().swap(values);
    return from_array(a);
}

}  // namespace value

TavunArray TavunArray::with_capacity(uint64_t n) {
    TavunArray a{};
    a.packed = 1;
    if (n) a.entries.reserve(n);
    return a;
}

inline bool TavunArray::key_matches(const Entry& e, const ArrayKey& key) const {
    if (key.is_int) return type_code(e.key) == TAVUN_T_INT && value::int_of(e.key) == key.i;
    if (type_code(e.key) != TAVUN_T_STRING) return false;
    // The very value the key was stored from (a prepared key used again):
    // equal without reading the string.
    if (e.key.payload == key.source.payload && e.key.tag == key.source.tag) return true;
    std::string_view stored = value::string_bytes(e.key);
    std::string_view wanted = key.bytes();
    if (stored.size() != wanted.size()) return false;
    // A key set from the same string block (a literal used again) matches
    // without comparing bytes.
    return stored.empty() || stored.data() == wanted.data() ||
           std::memcmp(stored.data(), wanted.data(), stored.size()) == 0;
}

TavunArray::Found TavunArray::find(const ArrayKey& key) const {
    uint64_t n = entries.len;
    if (packed) {
        if (key.is_int && key.i >= 0 && static_cast<uint64_t>(key.i) < n)
            return {true, static_cast<uint64_t>(key.i)};
        return {false, 0};
    }
    if (slots.len > 0) return probe(key, slot_hash(key));
    if (ranged) {
        if (!key.is_int) return {false, 0};
        uint64_t d = static_cast<uint64_t>(key.i) - static_cast<uint64_t>(value::int_of(entries.ptr[0].key));
        return {d < n, d < n ? d : 0};
    }
    for (uint64_t i = 0; i < n; i++)
        if (key_matches(entries.ptr[i], key)) return {true, i};
    return {false, 0};
}

TavunArray::Found TavunArray::probe(const ArrayKey& key, uint64_t hash, uint64_t* empty_slot) const {
    const uint64_t mask = slots.len - 1;
    const uint32_t pos_mask = position_mask();
    const uint32_t tag = slot_tag(hash);
    uint64_t h = hash & mask;
    const Entry* base = storage();
    for (uint64_t steps = 0;; steps++) {
        uint32_t s = slots.ptr[h];
        if (s == EMPTY_SLOT) {
            if (empty_slot) *empty_slot = h;
            support::work::add(support::work::ARRAY_INDEX_PROBES, steps);
            return {false, 0};
        }
        // Only a slot whose hash bits agree leads to the entry, whose key is
        // then compared: a bytes key stored from the very value it is looked
        // up with (a prepared key used again) matches on the entry alone,
        // any other by its length and bytes, read where the stored string
        // keeps them. The kept hash (a random read of its own) is not read:
        // a hit would agree with it anyway, and the slot's hash bits already
        // pass over nearly every other key.
        const uint32_t p = s & pos_mask;
        if ((s & ~pos_mask) == tag) {
            const Entry& e = base[p];
            if (key_matches(e, key)) {
                support::work::add(support::work::ARRAY_INDEX_PROBES, steps);
                return {true, p - head};
            }
        }
        h = (h + 1) & mask;
    }
}

namespace {

// The slot of int key `i` in an indexed block of at most 2^32 slots, with no
// key record: the probe of an int key, whose hash is known. A stored key
// that is the int (type code and payload; stored ints have no aux bits) is
// the key; every other entry is passed. The slot reached is in *at: the
// entry's slot, or the empty slot the probe ended on.
inline Entry* find_int_key(const TavunArray& a, uint64_t i, uint64_t hash, uint64_t& at) {
    const uint64_t mask = a.slots.len - 1;
    const uint32_t pos_mask = static_cast<uint32_t>(mask);
    const uint32_t tag = static_cast<uint32_t>(hash >> 32) & ~pos_mask;
    Entry* const base = a.entries.ptr - a.head;
    uint64_t h = hash & mask, steps = 0;
    for (uint32_t s; (s = a.slots.ptr[h]) != EMPTY_SLOT; h = (h + 1) & mask, steps++) {
        if ((s ^ tag) & ~pos_mask) continue;
        Entry& e = base[s & pos_mask];
        if (e.key.payload == i && type_code(e.key) == TAVUN_T_INT) {
            support::work::add(support::work::ARRAY_INDEX_PROBES, steps);
            at = h;
            return &e;
        }
    }
    support::work::add(support::work::ARRAY_INDEX_PROBES, steps);
    at = h;
    return nullptr;
}

// An int key's lookup can skip the key record when the block has an index
// of at most 2^32 slots (an empty index wraps around in the one compare).
inline bool int_key_indexed(const TavunArray& a, const Pval& key) {
    return type_code(key) == TAVUN_T_INT && !a.packed && a.slots.len - 1 < (uint64_t{1} << 32);
}

}  // namespace

Pval TavunArray::get(Pval key) const {
    // A list read by an int (the commonest read): a bounds check, with no
    // key record (keys 0 .. n-1, so a negative key is past the end too).
    if (packed && type_code(key) == TAVUN_T_INT)
        return key.payload < entries.len ? entries.ptr[key.payload].value : value::null();
    if (int_key_indexed(*this, key)) {
        uint64_t at;
        const Entry* e = find_int_key(*this, key.payload, int_slot_hash(static_cast<int64_t>(key.payload)), at);
        return e ? e->value : value::null();
    }
    Found f = find(value::to_array_key(key));
    return f.found ? entries.ptr[f.position].value : value::null();
}

Pval* TavunArray::get_mut(Pval key) {
    Found f = find(value::to_array_key(key));
    return f.found ? &entries.ptr[f.position].value : nullptr;
}

bool TavunArray::key_exists(Pval key) const { return find(value::to_array_key(key)).found; }

bool TavunArray::has_key(Pval key) const {
    Found f = find(value::to_array_key(key));
    if (!f.found) return false;
    uint32_t t = type_code(entries.ptr[f.position].value);
    return t != TAVUN_T_NULL && t != TAVUN_T_ABSENT;
}

static ArrayKey stored_key_of(const Pval& stored) {
    if (type_code(stored) == TAVUN_T_INT) return ArrayKey::of_int(value::int_of(stored));
    return value::to_array_key(stored);
}

void TavunArray::index_insert(uint64_t position, const ArrayKey& key) {
    index_insert_hashed(position, slot_hash(key));
}

void TavunArray::index_insert_hashed(uint64_t position, uint64_t hash) {
    const uint64_t at = position + head;
    hash_room();
    hashes[at] = hash;
    place(static_cast<uint32_t>(at), hash);
}

void TavunArray::place(uint32_t at, uint64_t hash) {
    uint64_t mask = slots.len - 1;
    uint64_t h = hash & mask;
    while (slots.ptr[h] != EMPTY_SLOT) h = (h + 1) & mask;
    slots.ptr[h] = slot_tag(hash) | at;
}

void TavunArray::hash_room() {
    // As many words as the entry storage has places: the hash of every
    // position an entry can take before the storage grows again.
    if (entries.cap + head > hash_cap) [[unlikely]]
        grow_storage(hashes, hash_cap, entries.cap + head, hash_cap);
}

void TavunArray::append_entry(Pval stored_key, Pval value) { append_hashed(stored_key, value, nullptr); }

void TavunArray::append_hashed(Pval stored_key, Pval value, const uint64_t* hash, uint64_t empty_slot) {
    // The four words taken in registers as they come: copied from the
    // stack later, GCC would store them there word by word and load them
    // back as 16-byte vectors, loads that cannot be forwarded from those
    // stores and stall on every append.
    uint64_t kp = stored_key.payload, kt = stored_key.tag, vp = value.payload, vt = value.tag;
    // A key is a new holder of its string, which no share step reports
    // (set_normalised and set_hashed_string release theirs as well: not
    // every insert comes here).
    value::release_held_header(stored_key);
    value::release_held_header(value);
    asm("" : "+r"(kp), "+r"(kt), "+r"(vp), "+r"(vt));
    if (entries.len >= MAX_ENTRIES) fatal("array too large");
    make_room();
    if (entries.len == entries.cap) entries.reserve(entries.cap < 4 ? 4 : entries.cap * 2);
    entries.ptr[entries.len++] = Entry{Pval{kp, kt}, Pval{vp, vt}};
    uint64_t n = entries.len;
    if (ranged) {
        // The run goes on when the key follows the last one; the slot storage
        // an index of this count would hold is reserved all the same.
        if (type_code(stored_key) == TAVUN_T_INT && value::int_of(stored_key) != INT64_MIN &&
            value::int_of(stored_key) - 1 == value::int_of(entries.ptr[n - 2].key)) {
            grow_virtual_index(n);
            return;
        }
        rebuild_index();
        return;
    }
    if (packed) {
        if (type_code(stored_key) == TAVUN_T_INT && value::int_of(stored_key) == static_cast<int64_t>(n - 1)) return;
        rebuild_index();
        return;
    }
    if (slots.len == 0) {
        if (n <= 8) return;
        rebuild_index();
        return;
    }
    // The new entry's hash is kept before the front may be compacted, so
    // every entry's hash moves with it.
    const uint64_t h = hash ? *hash : slot_hash(stored_key_of(stored_key));
    hash_room();
    hashes[head + n - 1] = h;
    if (slots.len >= 2 * n) {
        grow_virtual_index(n);
        if (head + n + 1 > slots.len) compact_front();  // positions stay below slot count - 1
        const uint32_t at = static_cast<uint32_t>(head + n - 1);
        // The slot table is the one the caller's probe walked (compacting
        // the front rewrites positions, not slots): the first empty slot
        // of the key's sequence is the one that probe ended on.
        if (empty_slot != NO_SLOT)
            slots.ptr[empty_slot] = slot_tag(h) | at;
        else
            place(at, h);
        return;
    }
    // The index outgrew its slots: every entry's hash is kept, so the larger
    // index is built without reading a key.
    build_index(true);
}

bool TavunArray::keys_are_positions() const {
    uint64_t n = entries.len;
    for (uint64_t i = 0; i < n; i++) {
        const Pval& k = entries.ptr[i].key;
        if (type_code(k) != TAVUN_T_INT || value::int_of(k) != static_cast<int64_t>(i)) return false;
    }
    return true;
}

bool TavunArray::keys_are_a_run() const {
    uint64_t n = entries.len;
    if (n == 0 || type_code(entries.ptr[0].key) != TAVUN_T_INT) return false;
    const int64_t first = value::int_of(entries.ptr[0].key);
    if (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(first) < n - 1) return false;
    for (uint64_t i = 1; i < n; i++) {
        const Pval& k = entries.ptr[i].key;
        if (type_code(k) != TAVUN_T_INT || value::int_of(k) != first + static_cast<int64_t>(i)) return false;
    }
    return true;
}

// The index size for n entries: the least power of two of at least 2n (1
// for none). A removal from a large array takes this on every call, so it
// is a bit operation, not a loop.
static uint64_t index_size_for(uint64_t n) { return std::bit_ceil(2 * n); }

// The least b with 2^b >= l.
static uint8_t log2_of(uint64_t l) { return l <= 1 ? 0 : static_cast<uint8_t>(std::bit_width(l - 1)); }

void TavunArray::reserve_index_for(uint64_t n) {
    // A run keeps no slot storage: it is charged as reserved (see
    // slot_words_charged) and made when the index is built.
    if (ranged) return;
    if (2 * n > slots.cap) slots.reserve(index_size_for(n));
}

// A run's index is charged without being made: a larger one is growth the
// collector's bounded check must see (made slots are noted where they grow).
void TavunArray::note_virtual_growth(uint64_t charged_before) const {
    const uint64_t after = slot_words_charged();
    if (after > charged_before && after > slots.cap)
        gc::note_storage_growth((after - std::max(charged_before, slots.cap)) * 4);
}

void TavunArray::grow_virtual_index(uint64_t n) {
    if (index_log2 == 0 || (uint64_t{1} << index_log2) < 2 * n) {
        const uint64_t before = slot_words_charged();
        index_log2 = log2_of(index_size_for(n));
        reserve_index_for(n);
        note_virtual_growth(before);
    }
}

void TavunArray::settle_virtual_index() {
    if (packed || entries.len < 9) {
        index_log2 = 0;
        return;
    }
    const uint64_t before = slot_words_charged();
    index_log2 = log2_of(index_size_for(entries.len));
    reserve_index_for(entries.len);
    note_virtual_growth(before);
}

void TavunArray::rebuild_index() { build_index(false); }

void TavunArray::build_index(bool reuse) {
    // With `reuse` the old slots stay counted until the front is compacted,
    // so compact_front moves the kept hashes with the entries.
    const uint64_t charged_before = slot_words_charged();
    if (!reuse) slots.len = 0;
    ranged = 0;
    index_log2 = 0;
    uint64_t n = entries.len;
    if (keys_are_positions()) {
        packed = 1;
        slots.len = 0;
        return;
    }
    packed = 0;
    if (n < 9) {
        slots.len = 0;
        return;
    }
    uint64_t l = index_size_for(n);
    index_log2 = log2_of(l);
    if (head + n + 1 > l) compact_front();  // positions stay below slot count - 1
    slots.len = 0;
    if (keys_are_a_run()) {
        ranged = 1;
        note_virtual_growth(charged_before);
        return;
    }
    // Every slot is written below: the old words need not move.
    slots.reserve(l);
    slots.len = l;
    std::memset(slots.ptr, 0xFF, l * sizeof(uint32_t));
    const uint32_t first = head;
    if (reuse) {
        // The home slots are read at random: each is asked for a few
        // places ahead, so the misses of a large index overlap.
        constexpr uint64_t AHEAD = 8;
        const uint64_t mask = l - 1;
        for (uint64_t i = 0; i < n; i++) {
            if (i + AHEAD < n) __builtin_prefetch(slots.ptr + (hashes[first + i + AHEAD] & mask), 1);
            place(static_cast<uint32_t>(first + i), hashes[first + i]);
        }
        return;
    }
    hash_room();
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t h = slot_hash(stored_key_of(entries.ptr[i].key));
        hashes[first + i] = h;
        place(static_cast<uint32_t>(first + i), h);
    }
}

void TavunArray::set_normalised(ArrayKey&& key, Pval original_key, Pval value) {
    // The key and the value get a new holder, which no share step reports
    // for a key.
    value::release_held_header(original_key);
    value::release_held_header(value);
    // With an index, the key is hashed once for the lookup and the insert.
    const bool indexed = !packed && slots.len > 0;
    const uint64_t hash = indexed ? slot_hash(key) : 0;
    uint64_t empty_slot = NO_SLOT;
    Found f = indexed ? probe(key, hash, &empty_slot) : find(key);
    if (f.found) {
        entries.ptr[f.position].value = value;
        return;
    }
    Pval stored;
    if (key.is_int) {
        if (key.i >= next_free) next_free = next_after(key.i);
        stored = value::integer(key.i);
    } else if (!key.is_owned && type_code(original_key) == TAVUN_T_STRING) {
        stored = original_key;  // strings are immutable: share the caller's block
    } else if (key.is_owned) {
        stored = key.source;  // the conversion's new string
    } else {
        stored = value::from_str(key.bytes());
    }
    append_hashed(stored, value, indexed ? &hash : nullptr, empty_slot);
}

// A stored key against a string key that is not the very same value: both
// strings with the same bytes.
[[gnu::noinline]] static bool same_string_bytes(const Pval& stored_key, Pval key) {
    if (type_code(stored_key) != TAVUN_T_STRING) return false;
    const std::string_view stored = value::string_bytes(stored_key), wanted = value::string_bytes(key);
    return stored.size() == wanted.size() &&
           (stored.empty() || std::memcmp(stored.data(), wanted.data(), stored.size()) == 0);
}

void TavunArray::set_hashed_string(Pval key, Pval value) {
    value::release_held_header(key);
    value::release_held_header(value);
    const uint32_t form = aux(key);
    uint64_t hash;
    // An int key (stored as the int) is the general path's; every other
    // string, "12key" too, stays here.
    int64_t as_int;
    if (form & TAVUN_AUX_INLINE_STRING) {
        if (value::int_key_bytes(value::string_bytes(key), as_int)) return set_general(key, value);
        hash = inline_slot_hash(key);
    } else {
        // A string with a header: hashed here unless it is an integer.
        const TavunString* str = value::string_block(key);
        if (!str) return set_general(key, value);
        const std::string_view b(str->data, str->length);
        if (value::int_key_bytes(b, as_int)) return set_general(key, value);
        if (b.size() < 16) {
            hash = short_bytes_slot_hash(b.data(), b.size());
        } else {
            ArrayKey k = ArrayKey::of_bytes(b);
            k.source = key;
            hash = bytes_slot_hash(k);
        }
    }
    // The probe keeps few values live (the slot count is at most 2^32, so
    // the position mask is the slot mask's low word; an entry is addressed
    // from the storage's start, as slots count positions), and the byte
    // compare is out of line: a short loop lets more of the following
    // accesses run while its first slot word is being missed.
    const uint64_t mask = slots.len - 1;
    const uint32_t pos_mask = static_cast<uint32_t>(mask);
    const uint32_t tag = static_cast<uint32_t>(hash >> 32) & ~pos_mask;
    Entry* const base = entries.ptr - head;
    uint64_t h = hash & mask;
    uint64_t steps = 0;
    for (uint32_t s; (s = slots.ptr[h]) != EMPTY_SLOT; h = (h + 1) & mask, steps++) {
        if ((s ^ tag) & ~pos_mask) continue;
        Entry& e = base[s & pos_mask];
        if ((e.key.payload == key.payload && e.key.tag == key.tag) || same_string_bytes(e.key, key)) {
            support::work::add(support::work::ARRAY_INDEX_PROBES, steps);
            e.value = value;
            return;
        }
    }
    support::work::add(support::work::ARRAY_INDEX_PROBES, steps);
    // An append that changes nothing but the new entry, its kept hash and
    // its slot; anything more (growth, compaction, a change of mode) is the
    // general path's.
    // (At most 2^32 slots, at least twice the count: n is below
    // MAX_ENTRIES; index_log2 0 fails the last test.)
    const uint64_t n = entries.len + 1;
    if (entries.len == entries.cap || slots.len < 2 * n || head + n + 1 > slots.len || entries.cap + head > hash_cap ||
        (uint64_t{1} << index_log2) < 2 * n)
        return set_general(key, value);
    const uint32_t at = static_cast<uint32_t>(head + n - 1);
    base[at] = Entry{key, value};
    entries.len = n;
    hashes[at] = hash;
    slots.ptr[h] = tag | at;
}

void TavunArray::set_general(Pval key, Pval value) {
    if (packed && type_code(key) == TAVUN_T_INT && key.payload == entries.len) {
        // An append at a list's end ($a[count($a)] = ...): a list's keys
        // are 0 .. n-1, so the key is absent with no key record or lookup,
        // and append_hashed keeps the list packed.
        const int64_t k = static_cast<int64_t>(key.payload);
        if (k >= next_free) next_free = next_after(k);
        return append_hashed(value::integer(k), value, nullptr);
    }
    if (int_key_indexed(*this, key)) {
        // An int key in an indexed block, in one pass when it is found or its
        // append changes nothing but the new entry, its kept hash, its slot
        // and next_free (the conditions of set_hashed_string); anything more
        // takes the key record, before anything changed.
        const uint64_t i = key.payload, hash = int_slot_hash(static_cast<int64_t>(i));
        value::release_held_header(value);
        uint64_t h;
        if (Entry* e = find_int_key(*this, i, hash, h)) {
            e->value = value;
            return;
        }
        const uint64_t n = entries.len + 1;
        if (!(entries.len == entries.cap || slots.len < 2 * n || head + n + 1 > slots.len ||
              entries.cap + head > hash_cap || (uint64_t{1} << index_log2) < 2 * n)) {
            const uint32_t at = static_cast<uint32_t>(head + n - 1);
            const int64_t k = static_cast<int64_t>(i);
            if (k >= next_free) next_free = next_after(k);
            entries.ptr[n - 1] = Entry{value::integer(k), value};
            entries.len = n;
            hashes[at] = hash;
            slots.ptr[h] = slot_tag(hash) | at;
            return;
        }
    }
    set_normalised(value::to_array_key(key), key, value);
}

bool TavunArray::try_push(Pval value) {
    const int64_t k = next_free;
    // next_free stops at PHP_INT_MAX: once that key is taken there is no next
    // element, and the append is refused rather than wrapping to PHP_INT_MIN.
    if (k == std::numeric_limits<int64_t>::max() && find(ArrayKey::of_int(k)).found) return false;
    next_free = next_after(k);
    append_entry(value::integer(k), value);
    return true;
}

void TavunArray::push(Pval value) {
    if (!try_push(value))
        errors::throw_error("Error", "Cannot add element to the array as the next element is already occupied");
}

bool TavunArray::remove(Pval key) {
    // The first key of a run (a list unset from its front, unset($a[$i]) in
    // a loop): the front moves up one place and the run goes on, with no key
    // record and no lookup, as remove_at leaves it. It stays a run when more
    // than 8 entries remain, no compaction is due and the next key is not 0
    // (the keys 0 .. m-1 are a packed list).
    if (ranged && type_code(key) == TAVUN_T_INT && entries.len > 9 && key.payload == entries.ptr[0].key.payload &&
        key.payload != ~uint64_t{0} && head < UINT32_MAX - 2) {
        entries.ptr++;
        entries.cap--;
        entries.len--;
        head++;
        index_log2 = log2_of(index_size_for(entries.len));  // settle_virtual_index of a run
        return true;
    }
    // Out of line, so the run's removal above saves no registers for it.
    auto by_lookup = [this](Pval k) __attribute__((noinline)) {
        Found f = find(value::to_array_key(k));
        if (!f.found) return false;
        remove_at(f.position);
        return true;
    };
    return by_lookup(key);
}

void TavunArray::compact_front() {
    if (head == 0) return;
    Entry* base = entries.ptr - head;
    std::memmove(static_cast<void*>(base), entries.ptr, entries.len * sizeof(Entry));
    entries.ptr = base;
    entries.cap += head;
    for (uint64_t i = 0; i < slots.len; i++)
        if (slots.ptr[i] != EMPTY_SLOT) slots.ptr[i] -= head;
    if (slots.len) std::memmove(hashes, hashes + head, entries.len * sizeof(uint64_t));
    head = 0;
}

void TavunArray::make_room() {
    if (head != 0 && (entries.len == entries.cap || head + entries.len + 1 >= MAX_ENTRIES)) compact_front();
}

void TavunArray::index_erase(uint64_t position) {
    const uint64_t mask = slots.len - 1;
    const uint32_t pos_mask = position_mask();
    const uint32_t target = static_cast<uint32_t>(position + head);
    uint64_t i = hashes[target] & mask;
    while ((slots.ptr[i] & pos_mask) != target || slots.ptr[i] == EMPTY_SLOT) i = (i + 1) & mask;
    // Backward-shift deletion: every later slot of the probe run whose home
    // is not cyclically in (i, j] moves into the hole, so each remaining
    // position stays on its probe sequence with no empty slot before it.
    uint64_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        uint32_t p = slots.ptr[j];
        if (p == EMPTY_SLOT) break;
        uint64_t k = hashes[p & pos_mask] & mask;
        bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        slots.ptr[i] = p;
        i = j;
    }
    slots.ptr[i] = EMPTY_SLOT;
}

void TavunArray::remove_at(uint64_t at) {
    const uint64_t n = entries.len;
    const bool was_packed = packed;
    if (slots.len) index_erase(at);
    if (at == 0) {
        entries.ptr++;
        entries.cap--;
        head++;
    } else if (at + 1 < n) {
        if (at < n / 2) {
            // Move the front part up by one; its slot positions grow by one.
            std::memmove(static_cast<void*>(entries.ptr + 1), entries.ptr, at * sizeof(Entry));
            if (slots.len) std::memmove(hashes + head + 1, hashes + head, at * sizeof(uint64_t));
            const uint32_t lo = head, hi = static_cast<uint32_t>(head + at), pos_mask = position_mask();
            for (uint64_t i = 0; i < slots.len; i++) {
                uint32_t p = slots.ptr[i];
                if (p != EMPTY_SLOT && (p & pos_mask) >= lo && (p & pos_mask) < hi) slots.ptr[i] = p + 1;
            }
            entries.ptr++;
            entries.cap--;
            head++;
        } else {
            // Move the tail down by one; its slot positions shrink by one.
            std::memmove(static_cast<void*>(entries.ptr + at), entries.ptr + at + 1, (n - at - 1) * sizeof(Entry));
            if (slots.len) std::memmove(hashes + head + at, hashes + head + at + 1, (n - at - 1) * sizeof(uint64_t));
            const uint32_t lo = static_cast<uint32_t>(head + at), pos_mask = position_mask();
            for (uint64_t i = 0; i < slots.len; i++) {
                uint32_t p = slots.ptr[i];
                if (p != EMPTY_SLOT && (p & pos_mask) > lo) slots.ptr[i] = p - 1;
            }
        }
    }
    entries.len--;
    if (head >= UINT32_MAX - 1) compact_front();
    const uint64_t m = entries.len;
    // The lookup mode rebuild_index would derive from the remaining entries.
    if (was_packed) {
        if (at == m) return;  // the last entry: still 0 .. m-1
        packed = 0;
        if (m < 9) return;
        if (at == 0) {
            ranged = 1;  // keys 1 .. m
            settle_virtual_index();
            return;
        }
        rebuild_index();
        return;
    }
    bool now_packed;
    if (m == 0) {
        now_packed = true;
    } else if (ranged) {
        now_packed = value::int_of(entries.ptr[0].key) == 0;
    } else {
        const Pval& first = entries.ptr[0].key;
        const Pval& last = entries.ptr[m - 1].key;
        now_packed = type_code(first) == TAVUN_T_INT && value::int_of(first) == 0 &&
                     type_code(last) == TAVUN_T_INT && value::int_of(last) == static_cast<int64_t>(m - 1) &&
                     keys_are_positions();
    }
    if (now_packed) {
        packed = 1;
        ranged = 0;
        slots.len = 0;
        index_log2 = 0;
        return;
    }
    if (m < 9) {
        ranged = 0;
        slots.len = 0;
        index_log2 = 0;
        return;
    }
    settle_virtual_index();
    if (ranged && at != 0 && at != m) {
        rebuild_index();  // a hole inside the run
        return;
    }
    if (!ranged && slots.len == 0) rebuild_index();  // a larger unindexed array (an iteration snapshot)
}

Pval TavunArray::pop() {
    if (entries.len == 0) return value::null();
    Pval v = entries.ptr[entries.len - 1].value;
    // A packed list stays packed without its last entry (keys 0..len-1, no
    // index), and its largest int key is len-1: no scan, no rebuild, so a
    // loop of array_pop is linear.
    if (packed) {
        entries.len--;
        next_free = static_cast<int64_t>(entries.len);
        return v;
    }
    remove_at(entries.len - 1);
    if (packed || ranged) {
        // Ascending int keys: the last one is the greatest.
        next_free = entries.len ? next_after(value::int_of(entries.ptr[entries.len - 1].key)) : 0;
        return v;
    }
    bool any = false;
    int64_t max = 0;
    for (const Entry& e : entries) {
        if (type_code(e.key) == TAVUN_T_INT && (!any || value::int_of(e.key) > max)) {
            max = value::int_of(e.key);
            any = true;
        }
    }
    next_free = any ? next_after(max) : 0;
    return v;
}

void TavunArray::renumber_int_keys() {
    int64_t k = 0;
    for (Entry& e : entries)
        if (type_code(e.key) == TAVUN_T_INT) e.key = value::integer(k++);
    next_free = k;
    rebuild_index();
}

Pval TavunArray::shift() {
    if (entries.len == 0) return value::null();
    Pval v = entries.ptr[0].value;
    entries.ptr++;
    entries.cap--;
    entries.len--;
    head++;
    if (head >= UINT32_MAX - 1) compact_front();
    renumber_int_keys();
    return v;
}

uint64_t TavunArray::unshift(Pval value) {
    if (entries.len >= MAX_ENTRIES) fatal("array too large");
    make_room();
    value::release_held_header(value);
    entries.push_back(Entry{});
    std::memmove(entries.ptr + 1, entries.ptr, (entries.len - 1) * sizeof(Entry));
    entries.ptr[0] = Entry{value::integer(0), value};
    renumber_int_keys();
    return entries.len;
}

void TavunArray::reindex_numeric_keys() { renumber_int_keys(); }

TavunArray TavunArray::slice(int64_t offset, bool has_length, int64_t length, bool preserve_keys) const {
    int64_t n = static_cast<int64_t>(entries.len);
    int64_t s = offset >= 0 ? (offset < n ? offset : n) : (offset + n > 0 ? offset + n : 0);
    int64_t e;
    if (!has_length) {
        e = n;
    } else if (length >= 0) {
        e = length > n - s ? n : s + length;
    } else {
        e = n + length > s ? n + length : s;
    }
    TavunArray r = with_capacity(0);
    for (int64_t i = s; i < e; i++) {
        const Entry& en = entries.ptr[i];
        if (!preserve_keys && type_code(en.key) == TAVUN_T_INT)
            r.push(en.value);
        else
            r.set(en.key, en.value);
    }
    return r;
}

TavunArray TavunArray::keys() const {
    TavunArray r = with_capacity(entries.len);
    for (uint64_t i = 0; i < entries.len; i++) r.entries.ptr[i] = Entry{value::integer(static_cast<int64_t>(i)), entries.ptr[i].key};
    r.entries.len = entries.len;
    r.next_free = static_cast<int64_t>(entries.len);
    return r;
}

TavunArray TavunArray::values() const {
    TavunArray r = with_capacity(entries.len);
    for (uint64_t i = 0; i < entries.len; i++) r.entries.ptr[i] = Entry{value::integer(static_cast<int64_t>(i)), entries.ptr[i].value};
    r.entries.len = entries.len;
    r.next_free = static_cast<int64_t>(entries.len);
    return r;
}

void TavunArray::replace_entries(std::vector<Entry>&& pairs) {
    entries.len = 0;
    slots.len = 0;
    next_free = 0;
    packed = 1;
    ranged = 0;
    index_log2 = 0;
    for (const Entry& e : pairs) set(e.key, e.value);
    std::vector<Entry>().swap(pairs);
}

TavunArray TavunArray::iteration_snapshot(std::vector<Entry>&& pairs) {
    if (pairs.size() >= MAX_ENTRIES) fatal("array too large");
    TavunArray r = with_capacity(pairs.size());
    bool any = false;
    int64_t max = 0;
    for (uint64_t i = 0; i < pairs.size(); i++) {
        r.entries.ptr[i] = pairs[i];
        const Pval& k = pairs[i].key;
        if (type_code(k) == TAVUN_T_INT && (!any || value::int_of(k) > max)) {
            max = value::int_of(k);
            any = true;
        }
    }
    r.entries.len = pairs.size();
    r.packed = 0;
    r.next_free = any ? next_after(max) : 0;
    std::vector<Entry>().swap(pairs);
    return r;
}

TavunArray TavunArray::clone() const {
    TavunArray r{};
    if (entries.len) {
        r.entries.reserve(entries.len);
        std::memcpy(r.entries.ptr, entries.ptr, entries.len * sizeof(Entry));
        r.entries.len = entries.len;
    }
    r.ranged = ranged;
    r.index_log2 = index_log2;
    const uint64_t copy_len = index_log2 ? uint64_t{1} << index_log2 : 0;
    // A run has no slots to copy (its index is charged, not made).
    if (slots.len && slots.len != copy_len) {
        // The index grew past what a rebuild gives for this count (entries
        // were removed since): the copy gets the rebuilt size.
        r.slots.reserve(copy_len);
        r.slots.len = copy_len;
        std::memset(r.slots.ptr, 0xFF, copy_len * sizeof(uint32_t));
        for (uint64_t i = 0; i < r.entries.len; i++) r.index_insert_hashed(i, hashes[head + i]);
    } else if (slots.len) {
        r.slots.reserve(slots.len);
        if (head == 0) {
            std::memcpy(r.slots.ptr, slots.ptr, slots.len * sizeof(uint32_t));
        } else {
            for (uint64_t i = 0; i < slots.len; i++)
                r.slots.ptr[i] = slots.ptr[i] == EMPTY_SLOT ? EMPTY_SLOT : slots.ptr[i] - head;
        }
        r.slots.len = slots.len;
        if (entries.len) {
            r.hash_room();
            std::memcpy(r.hashes, hashes + head, entries.len * sizeof(uint64_t));
        }
    }
    r.next_free = next_free;
    r.packed = packed;
    r.position = position;
    r.shared = 0;
    return r;
}

void TavunArray::trace(gc::Tracer& tracer) const {
    // Each entry is its key then its value, entries one after another.
    static_assert(sizeof(Entry) == 2 * sizeof(Pval) && offsetof(Entry, value) == sizeof(Pval));
    if (entries.len) tracer.values(&entries.ptr[0].key, 2 * entries.len);
}

uint64_t TavunArray::external_bytes() const {
    constexpr uint64_t MAX = UINT64_MAX;
    const uint64_t cap = entries.cap + head;  // the whole storage, removed front included
    if (cap > MAX / 32) return MAX;
    uint64_t a = cap * 32;
    const uint64_t slot_words = slot_words_charged();
    if (slot_words > MAX / 4) return MAX;
    uint64_t b = slot_words * 4;
    if (a > MAX - b) return MAX;
    if (hash_cap > MAX / 8 || a + b > MAX - hash_cap * 8) return MAX;
    return a + b + hash_cap * 8;
}

}  // namespace tavun
