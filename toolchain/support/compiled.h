// compiled.h - a small C++ layer that keeps hand-written compiled code
// readable. It sits on the program binding (program.h) and the exported
// interface (tavun.h) and adds nothing the runtime sees.
//
// The exception rule shapes everything here: a PHP throw is a longjmp to the
// innermost try frame, and it skips every frame in between without running
// destructors. So every type below is trivially destructible, and nothing of
// a compiled function that must be undone lives in a destructor:
//   - values are plain Pval (trivially copyable, own nothing);
//   - a root frame is left explicitly (`return frame.leave(result)`) on every
//     normal exit; on a throw the catching try frame restores the root depth;
//   - a try region is a TryFrame on the stack plus a setjmp in the function
//     itself (the TAVUN_TRY macro), closed explicitly on its normal way out.
// Locals that the protected code changes and the catch code reads must be
// root slots (they live in the frame's array) or volatile.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "program.h"
#include "tavun.h"

namespace tavun::compiled {

// ---- values ----

// null, booleans and ints are built in place (their layout is the
// interface's: tavun.h, "Constructors"), the rest through the runtime.
inline Pval null() { return Pval{0, TAVUN_T_NULL}; }
inline Pval boolean(bool b) { return Pval{b ? 1u : 0u, TAVUN_T_BOOL}; }
inline Pval integer(int64_t i) { return Pval{static_cast<uint64_t>(i), TAVUN_T_INT}; }
inline Pval floating(double d) { return tavun_pval_float(d); }
inline Pval str(std::string_view s) { return tavun_pval_string(s.data(), s.size()); }
inline uint32_t type_of(Pval v) { return TAVUN_TYPE_CODE(v); }
inline bool same(Pval a, Pval b) { return a.payload == b.payload && a.tag == b.tag; }

// The bytes of a string value, read by the two forms of the value layout
// (tavun.h, "Strings"): inline in the payload (aux bit 0; the view then
// points into `v` itself, so it lives as long as `v` at that address), or
// the length and data of the TavunStringHead the payload points to (null:
// the empty string). Any other value reads as the empty string.
inline std::string_view string_bytes(const Pval& v) {
    if (TAVUN_TYPE_CODE(v) != TAVUN_T_STRING) return {};
    if (TAVUN_AUX(v) & TAVUN_AUX_INLINE_STRING) {
        uint32_t len = (TAVUN_AUX(v) >> 8) & 0xFF;
        return {reinterpret_cast<const char*>(&v.payload), len > 7 ? 7 : len};
    }
    const TavunStringHead* s = reinterpret_cast<const TavunStringHead*>(v.payload);
    return s ? std::string_view{s->data, static_cast<size_t>(s->length)} : std::string_view{};
}
std::string_view string_bytes(const Pval&& v) = delete;

// ---- arithmetic ----

namespace detail {
// A value kept in registers where two paths join: a call's result where it
// meets the inline path's value (else GCC merges the two in a stack slot,
// storing the two result words apart and copying the slot as one 16-byte
// load, which cannot be forwarded from those stores and stalls on every
// call), or an operand read from a slot just written on one of two paths
// (else GCC loads the slot again for the entry point's arguments, on the
// inline path too).
inline Pval in_registers(Pval v) {
    asm("" : "+r"(v.payload), "+r"(v.tag));
    return v;
}
}  // namespace detail

// `+` and `-` as a compiler emits them: two ints (by type code, as the
// runtime tests them) whose result fits are added in place; everything else
// (an overflow to float, floats, numeric strings, arrays, the errors and
// warnings) takes the entry point, so every result is exactly its.
inline Pval add(Pval a, Pval b) {
    a = detail::in_registers(a);
    int64_t r;
    if (TAVUN_TYPE_CODE(a) == TAVUN_T_INT && TAVUN_TYPE_CODE(b) == TAVUN_T_INT &&
        !__builtin_add_overflow(static_cast<int64_t>(a.payload), static_cast<int64_t>(b.payload), &r)) [[likely]]
        return detail::in_registers(integer(r));
    return detail::in_registers(tavun_add(a, b));
}
inline Pval sub(Pval a, Pval b) {
    a = detail::in_registers(a);
    int64_t r;
    if (TAVUN_TYPE_CODE(a) == TAVUN_T_INT && TAVUN_TYPE_CODE(b) == TAVUN_T_INT &&
        !__builtin_sub_overflow(static_cast<int64_t>(a.payload), static_cast<int64_t>(b.payload), &r)) [[likely]]
        return detail::in_registers(integer(r));
    return detail::in_registers(tavun_sub(a, b));
}

// `+`, `-` and `<=>` in a function whose frames are deferred (Deferred
// below): `before` runs just before the entry point is called (it opens the
// frames), never on the inline path.
template <class Before>
inline Pval add(Pval a, Pval b, Before&& before) {
    a = detail::in_registers(a);
    int64_t r;
    if (TAVUN_TYPE_CODE(a) == TAVUN_T_INT && TAVUN_TYPE_CODE(b) == TAVUN_T_INT &&
        !__builtin_add_overflow(static_cast<int64_t>(a.payload), static_cast<int64_t>(b.payload), &r)) [[likely]]
        return integer(r);
    before();
    return tavun_add(a, b);
}
template <class Before>
inline Pval sub(Pval a, Pval b, Before&& before) {
    a = detail::in_registers(a);
    int64_t r;
    if (TAVUN_TYPE_CODE(a) == TAVUN_T_INT && TAVUN_TYPE_CODE(b) == TAVUN_T_INT &&
        !__builtin_sub_overflow(static_cast<int64_t>(a.payload), static_cast<int64_t>(b.payload), &r)) [[likely]]
        return integer(r);
    before();
    return tavun_sub(a, b);
}
// `<=>`: two ints compared in place (-1, 0 or 1, as the entry point
// answers them), everything else through tavun_spaceship.
inline Pval spaceship(Pval a, Pval b) {
    if (TAVUN_TYPE_CODE(a) == TAVUN_T_INT && TAVUN_TYPE_CODE(b) == TAVUN_T_INT) [[likely]] {
        const int64_t x = static_cast<int64_t>(a.payload), y = static_cast<int64_t>(b.payload);
        return integer((x > y) - (x < y));
    }
    return tavun_spaceship(a, b);
}
template <class Before>
inline Pval spaceship(Pval a, Pval b, Before&& before) {
    if (TAVUN_TYPE_CODE(a) == TAVUN_T_INT && TAVUN_TYPE_CODE(b) == TAVUN_T_INT) [[likely]] {
        const int64_t x = static_cast<int64_t>(a.payload), y = static_cast<int64_t>(b.payload);
        return integer((x > y) - (x < y));
    }
    before();
    return tavun_spaceship(a, b);
}

// ---- arrays ----

// The list reads and writes, the string-key reads, the by-value lend, the
// foreach steps and the new holder's share, written inline on the front of
// the array block (tavun.h, TavunArrayHead):
// an int key in range of a packed list is read, and written when the block
// is held once, in place; a string key of at most 15 bytes (inline, or read
// through its head) is hashed here and looked up in the block's key index
// and a found entry read; everything else (a missing key, a longer key, any
// other key or container) takes the entry point.
namespace detail {
inline TavunArrayHead* array_head(Pval v) {
    return TAVUN_TYPE_CODE(v) == TAVUN_T_ARRAY && v.payload ? reinterpret_cast<TavunArrayHead*>(v.payload) : nullptr;
}
inline bool list_index(const TavunArrayHead* a, Pval key) {
    return a->packed && TAVUN_TYPE_CODE(key) == TAVUN_T_INT && key.payload < a->count;
}
inline const TavunStringHead* string_head(Pval v) {
    return TAVUN_TYPE_CODE(v) == TAVUN_T_STRING && !(TAVUN_AUX(v) & TAVUN_AUX_INLINE_STRING)
               ? reinterpret_cast<const TavunStringHead*>(v.payload)
               : nullptr;
}
// The process's key of the index hash (tavun_array_index_hash_key), asked
// for once; every thread stores the same pointer.
inline constinit const TavunIndexHashKey* index_hash_key = nullptr;
[[gnu::cold, gnu::noinline]] inline const TavunIndexHashKey* load_index_hash_key() {
    const TavunIndexHashKey* k = tavun_array_index_hash_key();
    __atomic_store_n(&index_hash_key, k, __ATOMIC_RELAXED);
    return k;
}
inline uint64_t index_fold(uint64_t a, uint64_t b) {
    __extension__ using u128 = unsigned __int128;
    const u128 m = static_cast<u128>(a) * static_cast<u128>(b);
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}
inline const TavunIndexHashKey* hash_key() {
    const TavunIndexHashKey* k = __atomic_load_n(&index_hash_key, __ATOMIC_RELAXED);
    if (!k) [[unlikely]]
        k = load_index_hash_key();
    return k;
}
// The index hash of a key of `len` bytes below 16 read as the words lo and
// hi (tavun.h, TavunIndexHashKey): the low three bits of the last byte
// apart.
inline uint64_t short_words_hash(uint64_t lo, uint64_t hi, uint64_t len) {
    const TavunIndexHashKey* k = hash_key();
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
    const uint64_t rest = index_fold(lo ^ k->k1, hi ^ k->short_seed[len]) ^ k->k0;
    const uint64_t home = index_fold(rest, k->k1 | 1) + 2 * last;
    const uint64_t tag = index_fold(rest, (k->k1 | 1) + 2 * last);
    return (tag & ~uint64_t{0xFFFFFFFF}) | (home & 0xFFFFFFFF);
}
// The index hash of an inline string.
inline uint64_t inline_string_hash(Pval v) {
    uint32_t len = (TAVUN_AUX(v) >> 8) & 0xFF;
    if (len > 7) len = 7;
    const uint64_t lo = len ? v.payload & (~uint64_t{0} >> (64 - 8 * len)) : 0;
    return short_words_hash(lo, 0, len);
}
// The same of 8 to 15 bytes: the first eight as one word, the rest below.
inline uint64_t short_string_hash(const char* p, uint64_t len) {
    uint64_t lo, hi = 0;
    std::memcpy(&lo, p, 8);
    const uint64_t rest = len - 8;
    if (rest >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p + 8, 4);
        std::memcpy(&b, p + len - 4, 4);
        hi = a | static_cast<uint64_t>(b) << (8 * (rest - 4));
    } else if (rest >= 2) {
        uint16_t a, b;
        std::memcpy(&a, p + 8, 2);
        std::memcpy(&b, p + len - 2, 2);
        hi = a | static_cast<uint64_t>(b) << (8 * (rest - 2));
    } else if (rest) {
        hi = static_cast<unsigned char>(p[8]);
    }
    return short_words_hash(lo, hi, len);
}
// Whether n bytes, 8 to 15, are the same: the first eight and the last
// eight compared as words.
inline bool same_short_bytes(const char* a, const char* b, uint64_t n) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
// The entry holding string key `key` in the key index of `a`, or null when
// the entry point must answer (no index, a key longer than 15 bytes, the key
// absent, a stored key that cannot be compared here). A string that is a
// canonical integer never is a stored string key, so it is never found here
// and goes to the entry point, which reads it as the int. A packed list has
// no key index (slot_count 0), so its flag is not read. Always inline: a
// call of it in a read's loop costs more than the probe of a found key.
[[gnu::always_inline]] inline TavunArrayEntry* string_key_entry(const TavunArrayHead* a, Pval key) {
    const uint64_t n = a->slot_count;
    if (TAVUN_TYPE_CODE(key) != TAVUN_T_STRING || n - 1 >= (uint64_t{1} << 32))
        return nullptr;  // also n == 0
    const TavunStringHead* s = nullptr;
    uint64_t h;
    if (TAVUN_AUX(key) & TAVUN_AUX_INLINE_STRING) {
        h = inline_string_hash(key);
    } else {
        s = reinterpret_cast<const TavunStringHead*>(key.payload);
        if (!s || s->length - 8 >= 8) return nullptr;  // null, or not 8 to 15 bytes
        h = short_string_hash(s->data, s->length);
    }
    const uint64_t mask = n - 1;
    const uint32_t pos = static_cast<uint32_t>(mask);
    const uint32_t tag = static_cast<uint32_t>(h >> 32) & ~pos;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
        const uint32_t w = a->slots[i];
        if (w == 0xFFFFFFFFu) return nullptr;
        if ((w & ~pos) != tag) continue;
        TavunArrayEntry* e = a->entries + ((w & pos) - a->head);
        if (e->key.payload == key.payload && e->key.tag == key.tag) [[likely]]
            return e;
        if (TAVUN_TYPE_CODE(e->key) == TAVUN_T_INT) continue;
        const TavunStringHead* t = string_head(e->key);
        if (!s || !t) return nullptr;
        if (t->length == s->length && (t->data == s->data || same_short_bytes(t->data, s->data, s->length)))
            return e;
    }
}
}  // namespace detail

// tavun_array_get. The key's type is tested first, so a string key reads
// no packed flag. Every result is kept in registers where the paths join
// (detail::in_registers): else GCC merges them in a stack slot, and the
// read of a string key that follows (the key of $a[$keys[$i]]) loads its
// halves back from that slot behind the 16-byte store of the entry's value.
inline Pval array_get(Pval container, Pval key) {
    const TavunArrayHead* a = detail::array_head(container);
    if (a) [[likely]] {
        if (TAVUN_TYPE_CODE(key) == TAVUN_T_INT) {
            if (detail::list_index(a, key)) [[likely]]
                return detail::in_registers(a->entries[key.payload].value);
        } else if (const TavunArrayEntry* e = detail::string_key_entry(a, key)) {
            return detail::in_registers(e->value);
        }
    }
    return detail::in_registers(tavun_array_get(container, key));
}
// array_get's list read alone: the entry's value when `key` is an int in
// range of the packed list `container`, else null (nothing is read and the
// caller takes its full form). For a leaf emitted as its inline path (see
// leaf_runs_inline), `function first($x) { return $x[0]; }` on a list.
inline const Pval* list_value(Pval container, Pval key) {
    const TavunArrayHead* a = detail::array_head(container);
    return a && detail::list_index(a, key) ? &a->entries[key.payload].value : nullptr;
}
// A read under a key that is built only for that read, `$a["key" . $i]`
// or `$a[$i . "key"]`: array_get(container, tavun_concat(left, right)),
// with the same result. When both pieces are strings or ints, a key of up
// to 7 bytes is built as the inline string it is (which makes nothing) and
// read by array_get, and a key of 8 to 15 bytes is put together on the
// stack and looked up in the block's key index as array_get looks up a
// key; only when that finds no entry (a missing key) or there is no index
// to look in is the key made as a string and the read left to the entry
// point. The key on the stack is never passed to the runtime, so nothing
// can keep it.
namespace detail {
// The decimal text of `i` written backwards, two digits a step, ending
// just before `end`; answers its first byte.
inline char* int_decimal(int64_t i, char* end) {
    static constexpr char PAIRS[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    for (; u >= 100; u /= 100) {
        end -= 2;
        std::memcpy(end, PAIRS + 2 * (u % 100), 2);
    }
    if (u >= 10) {
        end -= 2;
        std::memcpy(end, PAIRS + 2 * u, 2);
    } else {
        *--end = static_cast<char>('0' + u);
    }
    if (i < 0) *--end = '-';
    return end;
}
// Copies n bytes, n below 16, by at most two overlapping loads of one
// width (no library call, nothing read outside the n bytes).
inline void copy_short(char* to, const char* from, size_t n) {
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}
// The bytes of a key piece, a string or an int (its decimal text, written
// at the end of `buffer`); false for any other value.
inline bool key_piece(const Pval& v, char (&buffer)[24], std::string_view& out) {
    if (TAVUN_TYPE_CODE(v) == TAVUN_T_INT) {
        char* end = buffer + sizeof buffer;
        char* p = int_decimal(static_cast<int64_t>(v.payload), end);
        out = std::string_view(p, static_cast<size_t>(end - p));
        return true;
    }
    if (TAVUN_TYPE_CODE(v) != TAVUN_T_STRING) return false;
    out = string_bytes(v);
    return true;
}
}  // namespace detail
inline Pval array_get_concat(Pval container, Pval left, Pval right) {
    char lb[24], rb[24];
    std::string_view l, r;
    if (detail::key_piece(left, lb, l) && detail::key_piece(right, rb, r)) [[likely]] {
        const size_t n = l.size() + r.size();
        char bytes[16] = {};
        if (n <= 7) {
            // The key is an inline string, which makes nothing: array_get
            // reads under it as under any key.
            detail::copy_short(bytes, l.data(), l.size());
            detail::copy_short(bytes + l.size(), r.data(), r.size());
            uint64_t payload;
            std::memcpy(&payload, bytes, 8);
            const uint64_t aux = TAVUN_AUX_INLINE_STRING | static_cast<uint64_t>(n) << 8;
            return array_get(container, Pval{payload, TAVUN_T_STRING | aux << 32});
        }
        const TavunArrayHead* a = detail::array_head(container);
        if (a && a->slot_count && n <= 15) [[likely]] {
            detail::copy_short(bytes, l.data(), l.size());
            detail::copy_short(bytes + l.size(), r.data(), r.size());
            const TavunStringHead head{n, bytes, nullptr};
            const Pval key{reinterpret_cast<uint64_t>(&head), TAVUN_T_STRING};
            if (const TavunArrayEntry* e = detail::string_key_entry(a, key)) [[likely]]
                return detail::in_registers(e->value);
            return detail::in_registers(tavun_array_get(container, tavun_concat(left, right)));
        }
    }
    return array_get(container, tavun_concat(left, right));
}
// tavun_array_set_cow: the container to store back.
inline Pval array_set_cow(Pval container, Pval key, Pval value) {
    TavunArrayHead* a = detail::array_head(container);
    if (a && a->shared == 0) [[likely]] {
        if (detail::list_index(a, key)) [[likely]] {
            a->entries[key.payload].value = value;
            return container;
        }
        // A string key takes the entry point: most such writes add a key,
        // and a probe here first would double the probe of every insert.
    }
    return detail::in_registers(tavun_array_set_cow(container, key, value));
}
// A new holder of a value (tavun_share): an array's block is shared for
// good; a string with a head takes the entry point, which ends a
// variable's growth in place of it (tavun_concat_assign); any other value
// passes unchanged. Both results are kept in registers where they join:
// merged in a stack slot, the type tag was stored there and compared from
// memory on every step of a foreach that shares its value.
inline Pval share(Pval v) {
    if (TavunArrayHead* a = detail::array_head(v))
        a->shared = 1;
    else if (TAVUN_TYPE_CODE(v) == TAVUN_T_STRING && !((v.tag >> 32) & TAVUN_AUX_INLINE_STRING) && v.payload)
        return detail::in_registers(tavun_share(v));
    return detail::in_registers(v);
}
// share in a function that writes its slots only before it calls the
// runtime (see safepoint(before) below): `before` runs just before the entry
// point, never on the inline path.
template <class Before>
inline Pval share(Pval v, Before&& before) {
    if (TavunArrayHead* a = detail::array_head(v)) {
        a->shared = 1;
    } else if (TAVUN_TYPE_CODE(v) == TAVUN_T_STRING && !((v.tag >> 32) & TAVUN_AUX_INLINE_STRING) && v.payload) {
        before();
        return detail::in_registers(tavun_share(v));
    }
    return detail::in_registers(v);
}
// The foreach steps over a source that the loop itself made a holder of
// (share(tavun_iterable(...)), kept in a slot for the loop): the block is
// then shared for good, and a shared block is never written in place (every
// write copies it first), so its entries and count are read once, at the
// start, and each step reads entry i (i below the count) straight from
// them; any other value has no entries, as array_iter_len answers.
struct ForeachSource {
    const TavunArrayEntry* entries;
    uint64_t count;
    explicit ForeachSource(Pval shared_source) {
        const TavunArrayHead* a = detail::array_head(shared_source);
        entries = a ? a->entries : nullptr;
        count = a ? a->count : 0;
    }
    Pval key(uint64_t i) const { return detail::in_registers(entries[i].key); }
    Pval val(uint64_t i) const { return detail::in_registers(entries[i].value); }
    // The same entries walked by pointer, for a loop that needs no index.
    const TavunArrayEntry* begin() const { return entries; }
    const TavunArrayEntry* end() const { return entries + count; }
};
// The foreach steps over an array (tavun_array_iter_len, _iter_key,
// _iter_val), read on the block's front for any block, packed or not: the
// count, and entry i's key and value for i below it; null past the end and
// 0 entries for any other value, as the entry points answer.
inline uint64_t array_iter_len(Pval v) {
    const TavunArrayHead* a = detail::array_head(v);
    return a ? a->count : 0;
}
inline Pval array_iter_key(Pval v, uint64_t i) {
    const TavunArrayHead* a = detail::array_head(v);
    return a && i < a->count ? detail::in_registers(a->entries[i].key) : null();
}
inline Pval array_iter_val(Pval v, uint64_t i) {
    const TavunArrayHead* a = detail::array_head(v);
    return a && i < a->count ? detail::in_registers(a->entries[i].value) : null();
}
// tavun_share_arg: the value to pass as a by-value argument. A string with
// a head takes the entry point, which ends a variable's growth in place of
// it (tavun_concat_assign). The value is read as two words: it is mostly a
// slot just stored back as two words (the container array_set_cow
// returns), and the callee copies it into its own frame; read as one
// 16-byte load for that copy, GCC's form, it cannot be forwarded from those
// two stores and waits for them to reach the cache on every lend.
inline Pval share_arg(Pval v) {
    v = detail::in_registers(v);
    if (TavunArrayHead* a = detail::array_head(v)) {
        const uint8_t s = a->shared;
        a->shared = s == 0 ? 2 : s == 1 || s == 255 ? 1 : static_cast<uint8_t>(s + 1);
    } else if (TAVUN_TYPE_CODE(v) == TAVUN_T_STRING && !((v.tag >> 32) & TAVUN_AUX_INLINE_STRING) && v.payload) {
        return detail::in_registers(tavun_share_arg(v));
    }
    return v;
}
// tavun_share_arg_end: `held` is the caller's value after the call, the
// result is the call's.
inline Pval share_arg_end(Pval held, Pval result) {
    if (TavunArrayHead* a = detail::array_head(held)) {
        const uint8_t s = a->shared;
        if (s > 1) {
            if (TAVUN_TYPE_CODE(result) == TAVUN_T_ARRAY && result.payload == held.payload)
                a->shared = 1;
            else
                a->shared = s == 2 ? 0 : static_cast<uint8_t>(s - 1);
        }
    }
    return result;
}

// ---- the thread's call state ----

// Every compiled call's steps (its call-frame record, its root frame, the
// safepoint, the fiber cancellation poll) are written here straight into the
// thread's call state (tavun.h, "The thread's call state"), each falling
// back to its entry point when its condition does not hold (first use on a
// thread, a full array, a reader running, a safepoint that is due, a thread
// not yet ready for root frames).
namespace detail {
// Until a thread first takes an entry point, its copy points at these: no
// step's inline condition holds on them (a frame state with no room, a
// root stack that is not ready, a due safepoint, a thread that may run a
// fiber), so the first of each step loads the thread's block and takes its
// entry point, and no fast path needs a test of its own for the first use.
inline constinit TavunCallFrames unloaded_frames = {nullptr, 0, 0, nullptr, 0, 0};
inline constinit TavunRootStack unloaded_roots = {nullptr, 0, 0, nullptr, 0, 0, 0, 0};
inline constinit int64_t unloaded_poll = 0;
inline constinit bool unloaded_runs_fiber = true;
inline constinit thread_local TavunCallState t_call_state = {&unloaded_frames, &unloaded_roots, &unloaded_poll,
                                                             &unloaded_runs_fiber};
// The slow paths' first step: the thread's own block, once.
[[gnu::cold, gnu::noinline]] inline void load_call_state() { t_call_state = *tavun_call_state(TAVUN_CALL_STATE_ABI); }
inline void loaded() {
    if (t_call_state.frames == &unloaded_frames) [[unlikely]]
        load_call_state();
}
}  // namespace detail

// A function's descriptor, as a compiler emits one per function:
//     static constexpr TavunFunctionInfo FN = function_info("f", "/app/a.php");
constexpr TavunFunctionInfo function_info(std::string_view name, std::string_view file) {
    return TavunFunctionInfo{name.data(), name.size(), file.data(), file.size()};
}

// tavun_push_call_frame: the frame of the function `fn` describes (static,
// as a compiler emits one per function: name and file non-empty), entered
// at `line`. (With a frame open the current file is the innermost record's,
// so the state's own file is not written.)
inline void push_call_frame(const TavunFunctionInfo& fn, uint32_t line) {
    TavunCallFrames* s = detail::t_call_state.frames;
    const size_t n = s->count;
    if (fn.name_len != 0 && fn.file_len != 0 && line != 0 && n < s->open) [[likely]] {
        TavunCallFrameRecord* items = s->items;
        if (n) [[likely]]
            items[n - 1].line = s->line;
        items[n] = TavunCallFrameRecord{&fn, line};
        s->count = n + 1;
        s->line = line;
        return;
    }
    detail::loaded();
    tavun_push_call_frame(fn.name, fn.name_len, fn.file, fn.file_len, line);
}
// tavun_pop_call_frame. One compare for both conditions: count - 1 wraps
// when no frame is open, and `open` is 0 while a reader runs.
inline void pop_call_frame() {
    TavunCallFrames* s = detail::t_call_state.frames;
    size_t n = s->count - 1;
    if (n >= s->open) [[unlikely]] {
        detail::loaded();
        return tavun_pop_call_frame();
    }
    s->count = n;
    if (n) [[likely]] {  // a compiled function's caller has a frame ({main} at least)
        s->line = s->items[n - 1].line;
    } else {
        // No frame is left: the state's file stands for the current one
        // again, and it is the file of the frame just left.
        s->file = s->items[0].function->file;
        s->file_len = s->items[0].function->file_len;
    }
}
// tavun_update_current_line.
inline void update_current_line(uint32_t line) {
    TavunCallFrames* s = detail::t_call_state.frames;
    if (s->open == 0) [[unlikely]] {
        detail::loaded();
        return tavun_update_current_line(line);
    }
    s->line = line;
}
// tavun_gc_safepoint: a loop back-edge and every call pass one.
inline void safepoint() {
    int64_t* word = detail::t_call_state.poll;
    const int64_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
    if (w > 1) [[likely]] {
        __atomic_store_n(word, w - 1, __ATOMIC_RELAXED);
        return;
    }
    detail::loaded();
    tavun_gc_safepoint();
}
// A safepoint in code that keeps its variables in registers and writes
// their slots only before it calls the runtime: `before` (the slot writes)
// runs just before the entry point, never on the fast path. The slots are
// read only while the thread is inside the runtime (the root publication
// before it parks), so they need to hold the variables' values only then;
// the code keeps calling every step that may take an entry point with such
// a `before` (add, sub, share, this), and writes the slots itself on its
// way out of the loop.
template <class Before>
inline void safepoint(Before&& before) {
    int64_t* word = detail::t_call_state.poll;
    const int64_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
    if (w > 1) [[likely]] {
        __atomic_store_n(word, w - 1, __ATOMIC_RELAXED);
        return;
    }
    before();
    detail::loaded();
    tavun_gc_safepoint();
}
// tavun_gc_fiber_poll_cancel.
inline bool fiber_poll_cancel() {
    if (!*detail::t_call_state.runs_fiber) [[likely]]
        return false;
    detail::loaded();
    return tavun_gc_fiber_poll_cancel();
}

// A compiled function's prologue and epilogue: its call frame, the safepoint
// and the fiber cancellation poll every call passes; the frame popped on
// every normal exit (a throw's landing try frame restores the depth).
inline void enter_function(const TavunFunctionInfo& fn, uint32_t line) {
    push_call_frame(fn, line);
    safepoint();
    if (fiber_poll_cancel()) raise_fiber_cancel();
}
inline void leave_function() { pop_call_frame(); }

// ---- root frames ----

// The value slots of one compiled function, rooted for its duration. Enter
// first thing, leave on every normal exit:
//     Frame<3> f; f.enter();
//     ...
//     return f.leave(result);
// All slots start null. `enter_with` additionally copies the arguments into
// the first slots.
template <size_t N>
struct Frame {
    static_assert(N > 0, "a frame without slots needs no Frame");
    Pval slot[N];
    uint64_t depth;
    uint64_t start;  // the stack's entry count when the frame was entered

    // The frame record and the slot entries are written inline on the
    // thread's root stack; tavun_gc_roots_enter when the stack must grow or
    // the thread is not ready (its first frame, a mutator gone, shut down).
    void enter() {
        if (enter_inline()) [[likely]] {
            for (size_t i = 0; i < N; i++) slot[i] = null();
            return;
        }
        for (size_t i = 0; i < N; i++) slot[i] = null();
        enter_exported();
    }
    void enter_with(std::initializer_list<Pval> args) {
        if (enter_inline()) [[likely]]
            return fill(args);
        fill(args);
        enter_exported();
    }
    // The slots hold their first values: the root frame over them.
    void enter_slots() {
        if (!enter_inline()) [[unlikely]]
            enter_exported();
    }
    void fill(std::initializer_list<Pval> args) {
        size_t i = 0;
        for (Pval a : args)
            if (i < N) slot[i++] = a;
        for (; i < N; i++) slot[i] = null();
    }
    // The frame record and the slot entries written inline, when the stack
    // has room and the thread is ready; else nothing is written. Entered
    // inline, the slots may take their first values after their entries
    // (no collection and no call comes in between): then the slot stores
    // come last, and the function's first reads of its slots are the values
    // just stored, not loads behind the stores to the stack (which GCC cannot
    // tell apart from the slots). The entry point may collect, so there the
    // slots are written first.
    bool enter_inline() {
        TavunRootStack* st = detail::t_call_state.roots;
        const uint64_t d = st->depth, size = st->size;
        // Each test expected to hold on its own, so that GCC lays the inline
        // path out straight after the tests.
        if (__builtin_expect(d < st->ready, 1) && __builtin_expect(st->capacity - size >= N, 1)) {
            // Neighbouring fields are stored apart, with other stores between
            // them: side by side, GCC pairs them into one vector, built from
            // two registers (the record), or loaded as 16 bytes from the
            // stack's counters (`start` and `depth`), a load that cannot be
            // forwarded from their separate stores of the last leave.
            start = size;
            TavunRootFrameRecord* rec = st->frames + d;
            rec->start = size;
            TavunRootEntry* e = st->entries + size;
            for (size_t i = 0; i < N; i++) {
                e[i].kind = TAVUN_ROOT_VALUE_SLOT;
                e[i].address = reinterpret_cast<uint64_t>(&slot[i]);
            }
            // Id 0: a frame nothing holds a lease on. Only frames entered
            // through the runtime take a numbered id (from 1 up), so no
            // counter is read or written here, and a lease on an earlier
            // frame at this index still sees that its frame is gone.
            rec->id = 0;
            st->depth = d + 1;
            st->size = size + N;
            depth = d;
            return true;
        }
        return false;
    }
    [[gnu::noinline]] void enter_exported() {
        detail::loaded();
        TavunRootDescriptor d[N];
        for (size_t i = 0; i < N; i++)
            d[i] = TavunRootDescriptor{reinterpret_cast<uint64_t>(&slot[i]), TAVUN_ROOT_VALUE_SLOT, 0};
        depth = tavun_gc_roots_enter(TAVUN_ROOT_ABI, d, N);
        start = detail::t_call_state.roots->frames[depth].start;
    }
    // tavun_gc_roots_restore, inline when the depth is not above the stack's.
    // (A frame was entered, so the thread's block is loaded.)
    void restore(uint64_t d) {
        TavunRootStack* st = detail::t_call_state.roots;
        const uint64_t now = st->depth;
        if (d > now) [[unlikely]]
            return tavun_gc_roots_restore(d);
        if (d < now) {
            st->size = st->frames[d].start;
            st->depth = d;
        }
    }
    Pval& operator[](size_t i) { return slot[i]; }
    // Leaving restores the stack to the frame's own depth. While the frame
    // is live its record at `depth` is the one it entered (frames below the
    // innermost are never rewritten), so the entry count comes from the
    // Frame itself instead of a dependent load of that record.
    void leave() {
        TavunRootStack* st = detail::t_call_state.roots;
        const uint64_t now = st->depth, d = depth;
        if (d < now) [[likely]] {
            st->size = start;
            st->depth = d;
            return;
        }
        if (d > now) tavun_gc_roots_restore(d);
    }
    Pval leave(Pval result) {
        leave();
        return result;
    }
};

// ---- deferred frames ----

// The frames of a compiled function that leaves its own code only on slow
// paths (a leaf such as `function inc($x) { return $x + 1; }`, whose `+`
// calls the runtime only for operands that are not two ints): its call
// frame and its root frame are opened only when it is about to call the
// runtime (a due safepoint, a fiber thread's cancellation poll, an
// operator's entry point, any call) and left on return only if they were
// opened. On its inline path it writes nothing to the thread's call state
// but the safepoint's countdown.
//
// Nothing can tell the two forms apart. The call frames and the root stack
// are read only by their own thread, inside the runtime (a backtrace, a
// diagnostic's position, an exception's trace, the root publication before
// the thread parks), and a collection runs only while every mutator is
// parked, which this thread is only inside the runtime; by then the frames
// are open, the call frame at the line the function is at and the root
// frame over its live values, as the function would have them had it
// opened them at its entry. So a deferred function:
//   - writes no line while its frames are not open (there is no frame of
//     its own yet; the line is the caller's): it passes the line of the
//     statement it is at to every step that may open them;
//   - passes its live values (arguments and variables) to the same steps,
//     which copy them into the root slots when they open the frames; the
//     values it keeps in registers stay valid after that (the collector
//     does not move blocks), but a variable written after the opening is
//     written to its slot too, as in any root frame;
//   - leaves with `return f.leave(result)` on every normal exit; on a throw
//     (always after the opening: a throw is a call of the runtime) the
//     landing try frame restores both depths, as for any frame.
//
//     Pval inc(Pval x) {
//         static constexpr TavunFunctionInfo FN = function_info("inc", "/app/a.php");
//         Deferred<1> f;
//         f.enter_leaf(FN, 3, x);
//         Pval r = add(x, integer(1), [&] { f.open(FN, 3, x); });
//         return f.leave(r);
//     }
template <size_t N>
struct Deferred {
    static_assert(N > 0, "a function without slots needs no root frame");
    Frame<N> roots;
    bool opened;

    // The prologue: the safepoint and the fiber cancellation poll, each
    // opening the frames first when it must take its entry point (the
    // countdown at its end or a pass asked for, a thread that may run a
    // fiber).
    template <class... A>
    void enter(const TavunFunctionInfo& fn, uint32_t line, A... live) {
        opened = false;
        int64_t* word = detail::t_call_state.poll;
        const int64_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (w > 1) [[likely]]
            __atomic_store_n(word, w - 1, __ATOMIC_RELAXED);
        else
            safepoint_slow(fn, line, live...);
        poll_fiber(fn, line, live...);
    }
    // The prologue of a leaf, a function that calls no compiled function
    // (so no recursion passes through it alone): its safepoint takes the
    // full pass when the countdown is at its end or a pass was asked for
    // (the word's sign bit) but does not count itself down; the loops and
    // the other calls around it keep counting. The word is then only read: the countdown
    // of a loop calling the leaf does not wait on a second store to it.
    template <class... A>
    void enter_leaf(const TavunFunctionInfo& fn, uint32_t line, A... live) {
        opened = false;
        if (__atomic_load_n(detail::t_call_state.poll, __ATOMIC_RELAXED) <= 1) [[unlikely]]
            safepoint_slow(fn, line, live...);
        poll_fiber(fn, line, live...);
    }
    template <class... A>
    [[gnu::cold, gnu::noinline]] void safepoint_slow(const TavunFunctionInfo& fn, uint32_t line, A... live) {
        open(fn, line, live...);
        tavun_gc_safepoint();
    }
    template <class... A>
    void poll_fiber(const TavunFunctionInfo& fn, uint32_t line, A... live) {
        if (*detail::t_call_state.runs_fiber) [[unlikely]] {
            open(fn, line, live...);
            if (tavun_gc_fiber_poll_cancel()) raise_fiber_cancel();
        }
    }
    // Opens both frames unless they are open: the call frame of `fn` at
    // `line`, the root frame over slots holding `live` (the rest null).
    template <class... A>
    void open(const TavunFunctionInfo& fn, uint32_t line, A... live) {
        if (!opened) open_now(fn, line, live...);
    }
    template <class... A>
    [[gnu::cold, gnu::noinline]] void open_now(const TavunFunctionInfo& fn, uint32_t line, A... live) {
        static_assert((std::is_same_v<A, Pval> && ...) && sizeof...(A) <= N, "live values are Pvals, one per slot");
        push_call_frame(fn, line);
        roots.fill({live...});
        roots.enter_slots();
        opened = true;
    }
    // The slots, once open (a variable written after the opening).
    Pval& operator[](size_t i) { return roots[i]; }
    Pval leave(Pval result) {
        if (opened) [[unlikely]] {
            pop_call_frame();
            roots.leave();
        }
        return result;
    }
};

// The entry test of a leaf's inline form. A leaf whose whole body has an
// inline path (`function inc($x) { return $x + 1; }` on an int) may be
// emitted as that path alone, run when this holds and its operands fit,
// and a tail call of its full form (frames, safepoint, poll, the entry
// points) otherwise. The test is the leaf's safepoint check (the word above
// 1, not counted, as Deferred::enter_leaf) and a thread that runs no fiber:
// then the inline path calls nothing, and no frame it would have opened
// can be seen. A thread's first call meets the unloaded word and takes the
// full form. The full form enters its root frame before its safepoint (its
// arguments may be temporaries that only it holds).
inline bool leaf_runs_inline() {
    return __atomic_load_n(detail::t_call_state.poll, __ATOMIC_RELAXED) > 1 && !*detail::t_call_state.runs_fiber;
}

// ---- try regions ----

// One protected region. Use with the macros:
//
//     Try t;
//     TAVUN_TRY(t) {
//         ... may throw ...
//         t.close();                   // the normal way out, always
//     } else {
//         Pval e = t.caught();         // re-raises a fiber cancellation
//         if (is_a(e, "RuntimeException")) { ... }
//         else rethrow(e);             // no clause matched
//     }
//
// A `finally` body is written on both paths: after t.close() and in the
// catch path before rethrowing.
struct Try {
    TryFrame frame;
    void open() { try_frame_open(&frame); }
    void close() { try_frame_close(&frame); }
    // The thrown value; the fiber-cancel marker is passed on at once, so that
    // no catch clause swallows a cancellation.
    // The thread's thrown slot, a root only until the catch, lets the value
    // go: the catcher holds it now, and a value left there would stay alive,
    // and outlive its heap, until the thread's next throw.
    Pval caught() {
        Pval e = tavun_get_thrown_val();
        tavun_set_thrown_val(Pval{0, TAVUN_T_NULL});
        if (is_fiber_cancel(e)) throw_to_try_frame(e);
        return e;
    }
};

#define TAVUN_TRY(t) \
    (t).open();      \
    if (setjmp((t).frame.jump) == 0)

[[noreturn]] inline void rethrow(Pval e) { throw_to_try_frame(e); }
[[noreturn]] inline void throw_value(Pval e) { throw_to_try_frame(e); }

// Catch-clause test: the class or one of its ancestors or interfaces.
inline bool is_a(Pval e, std::string_view cls) { return tavun_object_is_a(e, cls.data(), cls.size()); }

static_assert(std::is_trivially_destructible_v<Try>);
static_assert(std::is_trivially_destructible_v<Frame<4>>);
static_assert(std::is_trivially_destructible_v<Deferred<4>>);

// ---- calls ----

// A direct call of a PHP callable; an exception travels on through the try
// chain (a longjmp out of this call).
inline Pval call(Pval callable, std::initializer_list<Pval> args = {}) {
    return tavun_call_callable(callable, args.size() ? std::data(args) : nullptr,
                               static_cast<uint32_t>(args.size()));
}
inline Pval call(std::string_view function, std::initializer_list<Pval> args = {}) {
    return call(str(function), args);
}

// `$object->$name(args...)` at a call site with its own cache (`site`,
// static and zero at first): the cached compiled method called directly when
// the runtime answers it (tavun_method_site_entry), else the runtime's call,
// which also fills the site. An exception travels on through the try chain
// either way.
template <class... A>
inline Pval method_call(TavunMethodSite& site, Pval object, Pval name, A... args) {
    static_assert((std::is_same_v<A, Pval> && ...), "method arguments are values");
    using Entry = Pval (*)(Pval, A...);
    if (const void* e = tavun_method_site_entry(&site, object, name, sizeof...(A)))
        return reinterpret_cast<Entry>(const_cast<void*>(e))(object, args...);
    const Pval a[sizeof...(A) + 1] = {args..., null()};
    return tavun_method_call_site(&site, object, name, a, sizeof...(A));
}

// `$object->name(args...)` with the name as text (a literal of the call), at a
// call site with its own cache: as method_call, through the entries that
// take the name's bytes.
template <class... A>
inline Pval method_call_named(TavunMethodSite& site, Pval object, std::string_view name, A... args) {
    static_assert((std::is_same_v<A, Pval> && ...), "method arguments are values");
    using Entry = Pval (*)(Pval, A...);
    if (const void* e = tavun_method_site_entry_named(&site, object, name.data(), name.size(), sizeof...(A)))
        return reinterpret_cast<Entry>(const_cast<void*>(e))(object, args...);
    const Pval a[sizeof...(A) + 1] = {args..., null()};
    return tavun_call_method_dynamic_site(&site, object, name.data(), name.size(), a, sizeof...(A));
}

// A call under the program's call guard: the exception, if any, comes back as
// the value with `threw` set, and the try chain is as it was.
struct Guarded {
    Pval value;
    bool threw;
};
inline Guarded call_guarded(Pval callable, std::initializer_list<Pval> args = {}) {
    uint32_t threw = 0;
    Pval v = call_guard(callable, args.size() ? std::data(args) : nullptr, static_cast<uint32_t>(args.size()), &threw);
    return Guarded{v, threw != 0};
}
// A compiled entry under the entry guard (root frame pinning the arguments,
// try frame), as the runtime calls compiled entries.
inline Guarded call_entry_guarded(const void* entry, std::initializer_list<Pval> args = {}) {
    uint32_t threw = 0;
    Pval v = entry_guard(entry, args.size() ? std::data(args) : nullptr, static_cast<uint32_t>(args.size()), &threw,
                         entry);
    return Guarded{v, threw != 0};
}

// Registers a compiled function of `arity` value parameters under
// TAVUN_FUNCTION_GC_ABI.
template <class F>
void register_function(std::string_view name, F* entry, uint32_t arity) {
    tavun_register_function_gc(name.data(), name.size(), reinterpret_cast<const void*>(entry), arity,
                               TAVUN_FUNCTION_GC_ABI);
}

}  // namespace tavun::compiled
