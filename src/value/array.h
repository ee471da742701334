// value/array: TavunArray, the ordered hash array behind PHP arrays.
//
// Invariants kept by every operation:
//   - entries are in first-insertion order; keys are unique (an int key never
//     equals a string key); a stored string key is never a canonical decimal
//     integer (those are stored as ints);
//   - packed == 1 exactly when entry i has int key i for every i; a packed
//     array has no slots and lookups are a bounds check;
//   - not packed and no slots: at most 8 entries, lookup by linear scan
//     (except arrays made by iteration_snapshot, which may be larger);
//   - slots non-empty: a power of two, at least twice the count, each entry
//     position in exactly one slot on its linear-probe sequence; 0xFFFFFFFF is
//     an empty slot; a slot holds the position counted from the start of the
//     entry storage (see `head`), so removing the first entry moves nothing,
//     and above it the hash's high bits (see position_mask);
//   - slots non-empty: hashes[p] is the slot_hash of the key of the entry at
//     storage position p (counted like the slot positions) for every entry,
//     so a growth of the index and a removal find home slots without reading
//     a key (a probe passes other keys' slots by the slot word's hash bits);
//     hash_cap counts the words of that storage, at least the entry storage's
//     places (allocated the first time an index is built, grown with the
//     entries while indexed, never shrunk, released with the block);
//   - ranged == 1: not packed, no slots, more than 8 entries, every key an int
//     and entry i has key (first key + i); lookups are a bounds check. The
//     slot storage an index of that count would take (2^index_log2 words) is
//     charged to the block without being made (slot_words_charged), so the
//     bytes reported to the collector are those of an indexed array and a
//     run that starts or grows maps no storage it never touches;
//   - shared (copy-on-write): 0 while one holder has the block; 1 once a
//     second holder was made (stays 1 for the life of the block); 2 and up
//     while the block is lent to (shared - 1) calls in progress as a by-value
//     argument and held by nobody else (see cow/cow.h). Every value but 0
//     makes a write copy.
// The type is plain data with no destructor: a block's storage is released by
// the collector (free_storage) when the block dies, so no live TavunArray in a
// native frame can be skipped by a PHP throw.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "value/pval.h"

namespace tavun {

// Releases storage of `bytes` (its whole capacity) made by RawVec or the
// block's hash store: large storage is a mapping of its own, the rest is
// malloc's or counted system memory (gc::alloc_storage_outside_heap).
void release_storage(void* p, uint64_t bytes);
// Gives the small storage the calling thread keeps for its next arrays back
// to malloc (when its heap gives its free memory back to the system).
void release_kept_storage();

// A growable vector of trivially-copyable elements: pointer, length, capacity.
// Never shrinks. Storage comes from system memory and is reported to the
// collector as the block's external bytes.
template <class T>
struct RawVec {
    T* ptr;
    uint64_t len;
    uint64_t cap;

    T& operator[](uint64_t i) { return ptr[i]; }
    const T& operator[](uint64_t i) const { return ptr[i]; }
    T* begin() { return ptr; }
    T* end() { return ptr + len; }
    const T* begin() const { return ptr; }
    const T* end() const { return ptr + len; }
    // Room for n; the first len elements are kept.
    void reserve(uint64_t n);
    void push_back(const T& v) {
        if (len == cap) reserve(cap < 4 ? 4 : cap * 2);
        ptr[len++] = v;
    }
    void free_storage() {
        release_storage(ptr, cap * sizeof(T));
        ptr = nullptr;
        len = cap = 0;
    }
};

struct Entry {
    Pval key;
    Pval value;
};
static_assert(sizeof(Entry) == 32);

// The normalised form of a key: an int or a byte string. Plain data (the
// record every lookup builds): a bytes key borrows its bytes, from a string
// value or, for a key made by a conversion, from the new string in `source`
// (a managed string only this record holds: a key lives within one array
// operation, and no safepoint, so no collection, comes in between).
struct ArrayKey {
    bool is_int = false;
    bool is_owned = false;      // the bytes are those of `source`, made by a conversion
    int64_t i = 0;
    std::string_view borrowed;  // bytes borrowed from a string value
    Pval source{0, 0};          // the string value the bytes were borrowed from, if any

    static ArrayKey of_int(int64_t v) {
        ArrayKey k;
        k.is_int = true;
        k.i = v;
        return k;
    }
    static ArrayKey of_bytes(std::string_view b) {
        ArrayKey k;
        k.borrowed = b;
        return k;
    }
    // For an owned key read from `source` itself: an inline string's bytes
    // are in the value, which moves with the record.
    std::string_view bytes() const { return is_owned ? value::string_bytes(source) : borrowed; }
};
static_assert(std::is_trivially_destructible_v<ArrayKey>);

// The per-process secret of the key hashes, drawn once, at first use, from
// the operating system's random source; read-only afterwards. short_seed[n]
// is the bytes hash's starting word for a key of n bytes, n below 16.
struct IndexHashKey {
    uint64_t k0, k1;
    uint64_t short_seed[16];
};
// Handed to compiled code as it is (tavun.h, TavunIndexHashKey).
static_assert(sizeof(IndexHashKey) == sizeof(TavunIndexHashKey) &&
              offsetof(IndexHashKey, k1) == offsetof(TavunIndexHashKey, k1) &&
              offsetof(IndexHashKey, short_seed) == offsetof(TavunIndexHashKey, short_seed));
IndexHashKey draw_index_hash_key();
inline const IndexHashKey& index_hash_key() {
    static const IndexHashKey key = draw_index_hash_key();
    return key;
}
// One 64x64->128 multiply, folded: every bit of both words reaches every
// bit of the result.
inline uint64_t index_fold(uint64_t a, uint64_t b) {
    __extension__ using u128 = unsigned __int128;
    u128 m = static_cast<u128>(a) * static_cast<u128>(b);
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

inline constexpr uint32_t EMPTY_SLOT = 0xFFFFFFFFu;
// The index stores 32-bit positions; 0xFFFFFFFF marks an empty slot.
inline constexpr uint64_t MAX_ENTRIES = 0xFFFFFFFFu;

// `shared` values: held once, shared for good; 2..255 count lends.
inline constexpr uint8_t HELD_ONCE = 0;
inline constexpr uint8_t SHARED_FOR_GOOD = 1;

class TavunArray {
public:
    RawVec<Entry> entries;
    RawVec<uint32_t> slots;
    int64_t next_free;
    uint64_t position;
    uint8_t packed;
    uint8_t shared;  // HELD_ONCE, SHARED_FOR_GOOD, or 1 + the count of lends
    uint8_t ranged = 0;
    // log2 of the slot count a full rebuild after every change would give
    // (0: none). The index itself may be larger after removals; a clone's
    // slot table is made this size, as a copy of that index would be.
    uint8_t index_log2 = 0;
    // Entries removed from the front since the storage was last compacted:
    // entries.ptr is the storage's start plus `head` and entries.cap counts
    // from entries.ptr. Compacted before the storage grows.
    uint32_t head = 0;
    uint64_t* hashes = nullptr;
    uint64_t hash_cap = 0;

    static TavunArray with_capacity(uint64_t n);

    uint64_t count() const { return entries.len; }

    struct Found {
        bool found;
        uint64_t position;
    };
    Found find(const ArrayKey& key) const;
    Pval get(Pval key) const;
    Pval* get_mut(Pval key);
    // The entry value under an int key of a packed list, found with no key
    // normalisation (the common read and write of a list); null when the
    // block is not packed or `key` is no int below the count (a negative
    // int is above every count as unsigned). Where it answers, find()
    // finds the same entry.
    Pval* packed_value(Pval key) {
        return packed && type_code(key) == TAVUN_T_INT && key.payload < entries.len ? &entries.ptr[key.payload].value
                                                                                    : nullptr;
    }
    bool key_exists(Pval key) const;
    bool has_key(Pval key) const;
    // Inline, and kept small: the common string-key write goes straight to
    // set_hashed_string with no register saves on the way. The slot test is
    // 1 <= slots.len <= 2^32 in one compare (an empty index wraps around).
    void set(Pval key, Pval value) {
        if (type_code(key) == TAVUN_T_STRING && !packed && slots.len - 1 < (uint64_t{1} << 32))
            return set_hashed_string(key, value);
        set_general(key, value);
    }
    void append_entry(Pval stored_key, Pval value);
    // Appends under next_free. push raises PHP's Error when the next element
    // is already occupied (next_free stopped at PHP_INT_MAX and that key is
    // taken); try_push reports that case as false and stores nothing.
    void push(Pval value);
    bool try_push(Pval value);
    // The next_free that follows int key k: k + 1, but never past PHP_INT_MAX.
    static int64_t next_after(int64_t k) { return k < INT64_MAX ? k + 1 : INT64_MAX; }
    bool remove(Pval key);
    Pval pop();
    Pval shift();
    uint64_t unshift(Pval value);
    TavunArray slice(int64_t offset, bool has_length, int64_t length, bool preserve_keys) const;
    TavunArray keys() const;
    TavunArray values() const;
    void reindex_numeric_keys();
    void replace_entries(std::vector<Entry>&& pairs);
    static TavunArray iteration_snapshot(std::vector<Entry>&& pairs);
    void rebuild_index();
    TavunArray clone() const;

    static uint64_t hash_key(const ArrayKey& key);
    // The hash the key index probes with: keyed multiply-and-fold hashes
    // under the same per-process key (for bytes keys one folded multiply
    // per 16 bytes, three for a key below 16 bytes, for int keys two; a few
    // cycles instead of a SipHash run). Slot positions are not observable. No string keeps its hash
    // (the value layout has no room for it): an inline string is hashed from
    // its payload, a string of up to 15 bytes with a header from two loads
    // of its bytes, a longer one by the loop; an array keeps the hashes of
    // its stored keys itself (`hashes`). Inline: every lookup starts here.
    static uint64_t slot_hash(const ArrayKey& key) {
        if (!key.is_int) {
            if (value::is_inline_string(key.source)) return inline_slot_hash(key.source);
            const std::string_view b = key.bytes();
            if (b.size() < 16) return short_bytes_slot_hash(b.data(), b.size());
            return bytes_slot_hash(key);
        }
        return int_slot_hash(key.i);
    }
    static uint64_t int_slot_hash(int64_t i) {
        // A 64x64->128 multiply of the key, offset by the secret's first
        // word, by the odd secret second word, folded, and the same again
        // with the words' roles swapped: every bit of the key reaches the
        // low bits that pick the home slot, and without the secret an
        // outside party cannot choose keys that meet in one slot. One fold
        // alone left keys with many equal low bits (multiples of 2^20, or
        // keys equal in their low 32 bits) to the low bits of the product's
        // high word, which under some secrets step through few values:
        // such keys then probed dozens of slots each.
        const IndexHashKey& k = index_hash_key();
        return index_fold(index_fold(static_cast<uint64_t>(i) ^ k.k0, k.k1 | 1) ^ k.k1, k.k0 | 1);
    }
    // The bytes hash of an inline string, from the value's own payload (the
    // same words the bytes hash reads for a key of up to 7 bytes, with the
    // seed of each length drawn up front).
    static uint64_t inline_slot_hash(const Pval& v) {
        uint32_t len = (aux(v) >> 8) & 0xFF;
        if (len > 7) len = 7;
        const uint64_t lo = len ? v.payload & (~uint64_t{0} >> (64 - 8 * len)) : 0;
        return short_words_slot_hash(lo, 0, len);
    }
    // The bytes hash of 0 to 15 bytes (the loop's last step alone, its seed
    // drawn up front): two fixed-size loads that stay inside the bytes.
    static uint64_t short_bytes_slot_hash(const char* p, size_t len) {
        uint64_t lo, hi = 0;
        if (len >= 8) {
            std::memcpy(&lo, p, 8);
            hi = value::detail::inline_payload(p + 8, len - 8);
        } else {
            lo = value::detail::inline_payload(p, len);
        }
        return short_words_slot_hash(lo, hi, len);
    }
    // The low three bits of the key's last byte apart: the up to eight keys
    // that differ only there ("key10" to "key17") have one keyed hash of the
    // rest, and their home slots follow it two apart (the slot bits, the low
    // 32, are that hash plus twice those bits), so a run of such keys is
    // written and read in one or two cache lines of the index instead of
    // one line at random per key. The high 32 bits (the slot tags) hash the
    // whole key. Every other bit and the length reach the home slot through
    // the secret multiply, so keys that meet in one slot cannot be chosen
    // without the secret, and the keys that share a hash of the rest are
    // eight at most, spread over 16 slots at half their density: whatever
    // keys are chosen, the probes of linear probing stay short.
    static uint64_t short_words_slot_hash(uint64_t lo, uint64_t hi, size_t len) {
        const IndexHashKey& k = index_hash_key();
        uint64_t last = 0;
        if (len > 8) {
            const unsigned shift = static_cast<unsigned>(8 * (len - 9));
            last = (hi >> shift) & 7;
            hi ^= last << shift;
        } else if (len) {
            const unsigned shift = static_cast<unsigned>(8 * (len - 1));
            last = (lo >> shift) & 7;
            lo ^= last << shift;
        }
        const uint64_t rest = index_fold(lo ^ k.k1, hi ^ k.short_seed[len]) ^ k.k0;
        const uint64_t home = index_fold(rest, k.k1 | 1) + 2 * last;
        const uint64_t tag = index_fold(rest, (k.k1 | 1) + 2 * last);
        return (tag & ~uint64_t{0xFFFFFFFF}) | (home & 0xFFFFFFFF);
    }
    // The hash of a bytes key of any length.
    static uint64_t bytes_slot_hash(const ArrayKey& key);

    void trace(gc::Tracer& tracer) const;
    // The slot words the block is charged for: its slot storage, or for a
    // run the index it stands for when that is larger.
    uint64_t slot_words_charged() const {
        const uint64_t virtual_words = ranged && index_log2 ? uint64_t{1} << index_log2 : 0;
        return virtual_words > slots.cap ? virtual_words : slots.cap;
    }
    uint64_t external_bytes() const;
    uint64_t allocation_hint() const { return external_bytes(); }

    void free_storage() {
        release_storage(entries.ptr - head, (entries.cap + head) * sizeof(Entry));
        entries.ptr = nullptr;
        entries.len = entries.cap = 0;
        head = 0;
        slots.free_storage();
        release_storage(hashes, hash_cap * sizeof(uint64_t));
        hashes = nullptr;
        hash_cap = 0;
    }

private:
    // set() of a string key in an indexed block of at most 2^32 slots. One
    // pass when the hash needs no key record (an inline string or a string
    // with a header, either keeping its hash or not starting with a digit
    // or '-', so no canonical integer) and the key is found or its append
    // needs no growth, no compaction and no change of mode; every other
    // case, before anything changed, goes to set_general.
    void set_hashed_string(Pval key, Pval value);
    // set() by the key record: the general path.
    [[gnu::noinline]] void set_general(Pval key, Pval value);
    void set_normalised(ArrayKey&& key, Pval original_key, Pval value);
    void index_insert(uint64_t position, const ArrayKey& key);
    void index_insert_hashed(uint64_t position, uint64_t hash);
    // Puts storage position `at` (its hash in hashes already) into a slot.
    void place(uint32_t at, uint64_t hash);
    // Makes hashes as long as the entry storage (kept so while indexed).
    void hash_room();
    // The index rebuilt over the entries: with `reuse`, from the hashes kept
    // for every entry (a growth: the index was in step before the append).
    void build_index(bool reuse);
    // The index probe for a key whose hash is known (index present). A
    // miss stores in `empty_slot` (when given) the empty slot it ended on:
    // the slot an insert of the key takes while the slot table is as it was.
    Found probe(const ArrayKey& key, uint64_t hash, uint64_t* empty_slot = nullptr) const;
    // append_entry with the key's hash when the caller computed it already,
    // and the empty slot its probe ended on (NO_SLOT: none known).
    static constexpr uint64_t NO_SLOT = ~uint64_t{0};
    void append_hashed(Pval stored_key, Pval value, const uint64_t* hash, uint64_t empty_slot = NO_SLOT);
    bool key_matches(const Entry& e, const ArrayKey& key) const;
    void renumber_int_keys();
    // Removal of the entry at `position`: the index is mended in place
    // (backward-shift deletion), the shorter side of the entries moves, and
    // the lookup mode is re-derived as rebuild_index would derive it.
    void remove_at(uint64_t position);
    void index_erase(uint64_t position);
    void compact_front();
    // Before an append: room at the end without growing past the capacity an
    // uncompacted vector would have.
    void make_room();
    // Reserves the slot storage an index over `n` entries takes.
    void reserve_index_for(uint64_t n);
    // Keep index_log2 (and the reserved slot storage) where an index over
    // `n` entries kept by full rebuilds would be: after an append, and
    // after a removal.
    void grow_virtual_index(uint64_t n);
    void note_virtual_growth(uint64_t charged_before) const;
    void settle_virtual_index();
    bool keys_are_positions() const;
    bool keys_are_a_run() const;
    const Entry* storage() const { return entries.ptr - head; }
    // A slot word holds the position in its low log2(slot count) bits and the
    // hash's high bits above them, so a probe passes a slot of another key
    // without reading that key's entry (positions stay below slot count - 1,
    // so no word is the empty marker).
    uint32_t position_mask() const {
        return slots.len > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(slots.len - 1);
    }
    uint32_t slot_tag(uint64_t hash) const { return static_cast<uint32_t>(hash >> 32) & ~position_mask(); }
};
static_assert(sizeof(TavunArray) == 88);
// The front of the block that compiled code reads and writes itself
// (tavun.h, TavunArrayHead, TAVUN_ARRAY_LAYOUT_ABI).
static_assert(TAVUN_ARRAY_LAYOUT_ABI == 4);
static_assert(offsetof(TavunArray, entries) + offsetof(RawVec<Entry>, ptr) == offsetof(TavunArrayHead, entries));
static_assert(offsetof(TavunArray, entries) + offsetof(RawVec<Entry>, len) == offsetof(TavunArrayHead, count));
static_assert(offsetof(TavunArray, slots) + offsetof(RawVec<uint32_t>, ptr) == offsetof(TavunArrayHead, slots));
static_assert(offsetof(TavunArray, slots) + offsetof(RawVec<uint32_t>, len) == offsetof(TavunArrayHead, slot_count));
static_assert(offsetof(TavunArray, packed) == offsetof(TavunArrayHead, packed));
static_assert(offsetof(TavunArray, shared) == offsetof(TavunArrayHead, shared));
static_assert(offsetof(TavunArray, head) == offsetof(TavunArrayHead, head) && sizeof(TavunArray::head) == 4);
static_assert(EMPTY_SLOT == 0xFFFFFFFFu);
static_assert(sizeof(Entry) == sizeof(TavunArrayEntry) && offsetof(Entry, value) == offsetof(TavunArrayEntry, value));
static_assert(HELD_ONCE == 0 && SHARED_FOR_GOOD == 1);

namespace value {

// True when `bytes` is a canonical decimal integer; stores it in `out`.
bool canonical_int(std::string_view bytes, int64_t& out);

// The key of a value that is neither an int nor a string (null, bool,
// float, anything else by its string form).
ArrayKey other_array_key(const Pval& v);

// True when string bytes are an int key (a canonical decimal integer),
// stored in `out`. Only bytes that start with a digit or '-' and end with a
// digit can be one, so other strings ("12key" too) skip the digit scan.
inline bool int_key_bytes(std::string_view b, int64_t& out) {
    return !b.empty() && (b[0] == '-' || static_cast<unsigned char>(b[0] - '0') <= 9) &&
           static_cast<unsigned char>(b.back() - '0') <= 9 && canonical_int(b, out);
}

// Key normalisation: the only way a script value becomes a key.
// A bytes key borrows from `v` (for an inline string, from `v` itself).
// Inline: every array read and write starts here.
inline ArrayKey to_array_key(const Pval& v) {
    if (type_code(v) == TAVUN_T_INT) return ArrayKey::of_int(static_cast<int64_t>(v.payload));
    if (type_code(v) != TAVUN_T_STRING) return other_array_key(v);
    std::string_view b = string_bytes(v);
    if (int64_t i; int_key_bytes(b, i)) return ArrayKey::of_int(i);
    ArrayKey k = ArrayKey::of_bytes(b);
    k.source = v;
    return k;
}
ArrayKey to_array_key(const Pval&& v) = delete;

// A packed list of the values under keys 0, 1, ...
Pval list_from_values(std::vector<Pval>&& values);

// Marks a lent array shared for good (a holder that may outlive the calls
// it was lent to is being made without tavun_share: a reference cell, a
// closure's bound value, a value handed to another fiber or thread); other
// values, and blocks held once or shared already, are left as they are.
inline Pval keep_lent_shared(Pval v) {
    release_held_header(v);
    if (type_code(v) == TAVUN_T_ARRAY && v.payload && array_block(v)->shared > SHARED_FOR_GOOD)
        array_block(v)->shared = SHARED_FOR_GOOD;
    return v;
}

}  // namespace value

}  // namespace tavun
