// value: script values and strings (this header), the ordered hash array
// (array.h), the conversions (convert.h) and UTF-8 validation and repair
// (utf8.h): the layer every other module builds on.
//
// A `Pval` (declared in include/tavun.h) is 16 bytes: a payload word and a tag
// word whose low half is the type code and whose high half is the aux word.
// Values are plain data: they are copied freely, never own anything, and are
// kept alive only by the collector seeing them (published roots, globals,
// blocks that hold them).
//
// Strings take exactly two forms, and compiled code reads both itself
// (tavun.h, TavunStringHead):
//   - inline: up to 7 bytes in the payload (first byte lowest), aux bit 0 set,
//     length in aux bits 8 to 15; the empty string is inline;
//   - a pointer to a TavunString header {length, data, append buffer} (aux
//     0). Made in one piece, the header and the bytes are one byte block of
//     length + 24, the bytes at offset 24 and the buffer pointer null. Made
//     by appending, the header is a managed block of three words of its own
//     whose data points into a shared append buffer; every appended result
//     gets a new header, so each value carries its own length.
// No other aux bit of a string means anything. No string keeps a key hash:
// an array keeps the hashes of its stored keys beside its index.
// The bytes of a string never change once made; only an append buffer's used
// mark moves, and only by compare-and-swap, so strings may be read from any
// thread. (The bytes below the used mark are never written again, so a copy
// taken before an append keeps its bytes, and an append to that copy finds
// the mark past its end and copies.)
//
// Names: the internal operations `Pval::from_str`, `Pval::string_bytes` ... are
// the free functions tavun::value::from_str, tavun::value::string_bytes ...
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "gc/trace.h"
#include "tavun.h"

namespace tavun {

class TavunArray;

inline constexpr uint32_t type_code(Pval v) { return static_cast<uint32_t>(v.tag); }
inline constexpr uint32_t aux(Pval v) { return static_cast<uint32_t>(v.tag >> 32); }
inline constexpr uint64_t make_tag(uint32_t code, uint32_t aux_word) {
    return static_cast<uint64_t>(code) | static_cast<uint64_t>(aux_word) << 32;
}

// The heap string header. Fields in this order are part of the exported
// value layout.
struct TavunString {
    uint64_t length;
    const char* data;
    struct AppendBuffer* buffer;  // null: the bytes follow this header
    // char bytes[] follow when buffer is null
};
static_assert(sizeof(TavunString) == 24);
// The head compiled code reads (tavun.h, TavunStringHead).
static_assert(offsetof(TavunString, length) == offsetof(TavunStringHead, length) &&
              offsetof(TavunString, data) == offsetof(TavunStringHead, data) &&
              offsetof(TavunString, buffer) == offsetof(TavunStringHead, append_buffer) &&
              sizeof(TavunString) == sizeof(TavunStringHead));

// Shared growable storage behind strings made by appending.
struct AppendBuffer {
    std::atomic<uint64_t> used;  // changed only by compare-and-swap
    uint64_t capacity;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(AppendBuffer) == 16);

// A reference cell: one value, collector-managed.
struct RefCell {
    Pval value;
};
static_assert(sizeof(RefCell) == 16);

namespace value {

inline constexpr Pval null() { return Pval{0, TAVUN_T_NULL}; }
inline constexpr Pval absent() { return Pval{0, TAVUN_T_ABSENT}; }
inline constexpr Pval boolean(bool b) { return Pval{b ? 1u : 0u, TAVUN_T_BOOL}; }
inline constexpr Pval integer(int64_t i) { return Pval{static_cast<uint64_t>(i), TAVUN_T_INT}; }
inline Pval floating(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return Pval{bits, TAVUN_T_FLOAT};
}
inline double float_of(Pval v) {
    double d;
    std::memcpy(&d, &v.payload, 8);
    return d;
}
inline constexpr int64_t int_of(Pval v) { return static_cast<int64_t>(v.payload); }

inline constexpr bool is_string(Pval v) { return type_code(v) == TAVUN_T_STRING; }
inline constexpr bool is_inline_string(Pval v) {
    return type_code(v) == TAVUN_T_STRING && (aux(v) & TAVUN_AUX_INLINE_STRING) != 0;
}
// A string's heap header (a string that is not inline; null: empty).
inline TavunString* string_block(Pval v) { return reinterpret_cast<TavunString*>(v.payload); }
// The append buffer behind a string made by appending; null for inline and
// one-piece strings.
inline AppendBuffer* append_buffer_of(Pval v) {
    if (type_code(v) != TAVUN_T_STRING || (aux(v) & TAVUN_AUX_INLINE_STRING) || !v.payload) return nullptr;
    return string_block(v)->buffer;
}
inline TavunArray* array_block(Pval v) { return reinterpret_cast<TavunArray*>(v.payload); }

// The inline empty string (tag 0x100000005, payload 0).
inline constexpr Pval empty_string() { return Pval{0, make_tag(TAVUN_T_STRING, TAVUN_AUX_INLINE_STRING)}; }

// New string values. Up to 7 bytes inline, else one block with the bytes
// copied. Lengths above 2^63 - 32 end the process ("string too large").
namespace detail {
// The payload of 1 to 7 bytes, read with at most two fixed-size loads that
// may overlap (a copy of variable length into a stack word and a load of it
// stalls on store forwarding; capture strings are mostly this short). Bytes
// past the length stay zero.
inline uint64_t inline_payload(const char* p, size_t n) {
    if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | static_cast<uint64_t>(hi) << (8 * (n - 4));
    }
    if (n >= 2) {
        uint16_t lo, hi;
        std::memcpy(&lo, p, 2);
        std::memcpy(&hi, p + n - 2, 2);
        return lo | static_cast<uint64_t>(hi) << (8 * (n - 2));
    }
    return n ? static_cast<unsigned char>(p[0]) : 0;
}
// A string of 8 bytes or more: a managed block holding a copy.
Pval block_string(std::string_view bytes);
}  // namespace detail

// A string holding a copy of `bytes`: up to 7 bytes inside the value itself.
inline Pval from_str(std::string_view bytes) {
    if (bytes.size() > 7) return detail::block_string(bytes);
    if (bytes.empty()) return empty_string();
    const uint32_t a = TAVUN_AUX_INLINE_STRING | static_cast<uint32_t>(bytes.size()) << 8;
    return Pval{detail::inline_payload(bytes.data(), bytes.size()), make_tag(TAVUN_T_STRING, a)};
}
inline Pval from_bytes(std::string_view bytes) { return from_str(bytes); }
// A new string of `length` bytes whose bytes the caller writes through
// `*bytes` before the value is read (a result built in place, with no
// intermediate copy). Lengths up to 7 are refused: build those inline.
Pval string_of_length(uint64_t length, char** bytes);
inline Pval from_string(std::string&& owned) {
    Pval v = from_str(owned);
    std::string().swap(owned);
    return v;
}

// The bytes of a string value; empty for every other value and for a null
// block. For an inline string the view points into `v` itself, so it is valid
// only while `v` is; temporaries are refused.
// Inline: array key probes and comparisons call it on their hot paths.
inline std::string_view string_bytes(const Pval& v) {
    if (type_code(v) != TAVUN_T_STRING) return {};
    if (aux(v) & TAVUN_AUX_INLINE_STRING) {
        size_t len = (aux(v) >> 8) & 0xFF;
        if (len > 7) len = 7;
        return {reinterpret_cast<const char*>(&v.payload), len};
    }
    const TavunString* s = string_block(v);
    if (!s) return {};
    return {s->data, s->length};
}
std::string_view string_bytes(const Pval&& v) = delete;

// Length of a string value without forming a view (0 for non-strings).
uint64_t string_length(Pval v);

// a + b as a new string.
Pval concat_bytes(std::string_view a, std::string_view b);
// The bytes of `left` (a non-string counts as empty) followed by `right`,
// appended in place in a shared append buffer where possible. `left` itself is
// never changed.
Pval concat_values(Pval left, std::string_view right);

// `.=` on a local variable: *slot becomes the bytes of *slot followed by
// `right` (an old value that is not a string counts as empty) and is
// returned. The append grows the variable's string header itself, with no
// new header and no compare-and-swap, when that header is the one this
// thread's previous `.=` made for the same slot and nothing has made another
// holder of it since (release_held_header), no collection has run since (the
// address could name another block), the header's end is still its buffer's
// used mark and the buffer has room. Otherwise it appends as concat_values
// and remembers the new header for the slot.
Pval concat_assign(Pval* slot, std::string_view right);

// The string header that one local variable of this thread holds alone (the
// last one concat_assign made), the slot holding it and the collection count
// when it was made; header 0: none.
namespace detail {
struct HeldHeader {
    uint64_t header;
    const Pval* slot;
    uint64_t collections;
};
extern constinit thread_local HeldHeader t_held_header __attribute__((tls_model("initial-exec")));
}  // namespace detail
// A new holder of `v` is being made (an assignment, an element, a property,
// a by-value argument, a key, a capture): when `v` is the string header a
// variable held alone, it no longer is, and the next `.=` leaves it as it is.
inline void release_held_header(Pval v) {
    if (v.payload == detail::t_held_header.header) [[unlikely]]
        detail::t_held_header.header = 0;
}

// Wraps the array structure into a new array block (tag 6).
Pval from_array(const TavunArray& contents);

// Reference cells.
RefCell* ref_new(Pval v);
inline Pval reference(RefCell* cell) { return Pval{reinterpret_cast<uint64_t>(cell), TAVUN_T_REFERENCE}; }

// Type names for messages: operand names (null, bool, int, float, string,
// array, object) and the same with "value" for codes above 6.
const char* type_name_or_value(uint32_t code);

// The Debug form of a value (diagnostics, var_dump of resources).
std::string debug_form(Pval v);

// The lossy string form of a value (the conversions module's text of a value
// that never raises); used for byte keys made from arrays, objects and
// resources.
std::string to_string_lossy(Pval v);

// Shortest text that reads back as the same double ("0.1", "1.0E+25").
std::string float_roundtrip_text(double d);

}  // namespace value

}  // namespace tavun
