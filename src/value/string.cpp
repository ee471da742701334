// Strings: construction, bytes, appending, reference cells.
#include <algorithm>
#include <cstring>

#include "gc/alloc.h"
#include "support/fatal.h"
#include "support/work_count.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::value {

constinit thread_local detail::HeldHeader detail::t_held_header{0, nullptr, 0};

namespace {

// The length word is signed and the block header takes 24 bytes.
constexpr uint64_t MAX_ONE_PIECE = (uint64_t{1} << 63) - 32;
constexpr uint64_t MAX_BUFFER_SIZE = (uint64_t{1} << 63) - 7;  // capacity + 16 stays below

Pval make_inline(std::string_view bytes) {
    uint64_t payload = detail::inline_payload(bytes.data(), bytes.size());
    uint32_t a = TAVUN_AUX_INLINE_STRING | static_cast<uint32_t>(bytes.size()) << 8;
    return Pval{payload, make_tag(TAVUN_T_STRING, a)};
}

// One piece of a new string: up to 16 bytes by two overlapping loads of
// one width (below 4 bytes, three single bytes) ("key" . $i and $i . "key", made by the million in loops, spent
// a library call on each piece), longer ones by memcpy.
inline void copy_piece(char* to, std::string_view piece) {
    const char* from = piece.data();
    const size_t n = piece.size();
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        uint64_t lo, hi;
        std::memcpy(&lo, from, 8);
        std::memcpy(&hi, from + n - 8, 8);
        std::memcpy(to, &lo, 8);
        std::memcpy(to + n - 8, &hi, 8);
    } else if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, from, 4);
        std::memcpy(&hi, from + n - 4, 4);
        std::memcpy(to, &lo, 4);
        std::memcpy(to + n - 4, &hi, 4);
    } else if (n) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

Pval make_block(std::string_view a, std::string_view b) {
    uint64_t length = a.size() + b.size();
    if (length > MAX_ONE_PIECE) fatal("string too large");
    auto* s = static_cast<TavunString*>(gc::alloc_bytes_for_overwrite(8, length + sizeof(TavunString)));
    char* bytes = reinterpret_cast<char*>(s + 1);
    s->length = length;
    s->data = bytes;
    s->buffer = nullptr;
    copy_piece(bytes, a);
    copy_piece(bytes + a.size(), b);
    return Pval{reinterpret_cast<uint64_t>(s), TAVUN_T_STRING};
}

// A header made by appending: a managed block of its own.
void trace_string_header(void* block, gc::Tracer& tracer) {
    auto* s = static_cast<TavunString*>(block);
    tracer.mark(s->buffer);
    tracer.mark(s->data);
}
const gc::BlockOps STRING_HEADER_OPS{"string header", trace_string_header, nullptr, nullptr, nullptr, true};

void trace_ref_cell(void* block, gc::Tracer& tracer) {
    gc::value_edge(tracer, static_cast<RefCell*>(block)->value);
}
const gc::BlockOps REF_CELL_OPS{"reference cell", trace_ref_cell, nullptr, nullptr, nullptr, true};

// A header made by appending: its three words are written before anything
// can trace it (no safepoint in between), so the block is not zeroed first.
Pval new_header(uint64_t length, const char* data, AppendBuffer* buffer) {
    auto* s = static_cast<TavunString*>(gc::alloc_managed_for_overwrite(STRING_HEADER_OPS, 8, sizeof(TavunString)));
    support::work::add(support::work::STRING_HEADERS);
    s->length = length;
    s->data = data;
    s->buffer = buffer;
    return Pval{reinterpret_cast<uint64_t>(s), TAVUN_T_STRING};
}

}  // namespace

Pval detail::block_string(std::string_view bytes) { return make_block(bytes, {}); }

Pval string_of_length(uint64_t length, char** bytes) {
    if (length <= 7) fatal("string_of_length: inline length");
    if (length > MAX_ONE_PIECE) fatal("string too large");
    auto* s = static_cast<TavunString*>(gc::alloc_bytes_for_overwrite(8, length + sizeof(TavunString)));
    char* data = reinterpret_cast<char*>(s + 1);
    s->length = length;
    s->data = data;
    s->buffer = nullptr;
    *bytes = data;
    return Pval{reinterpret_cast<uint64_t>(s), TAVUN_T_STRING};
}

uint64_t string_length(Pval v) {
    if (type_code(v) != TAVUN_T_STRING) return 0;
    if (aux(v) & TAVUN_AUX_INLINE_STRING) {
        uint64_t len = (aux(v) >> 8) & 0xFF;
        return len > 7 ? 7 : len;
    }
    const TavunString* s = string_block(v);
    return s ? s->length : 0;
}

Pval concat_bytes(std::string_view a, std::string_view b) {
    uint64_t t = a.size() + b.size();
    if (t <= 7) {
        char buf[8];
        if (!a.empty()) std::memcpy(buf, a.data(), a.size());
        if (!b.empty()) std::memcpy(buf + a.size(), b.data(), b.size());
        return t == 0 ? empty_string() : make_inline({buf, t});
    }
    return make_block(a, b);
}

// Appending (the engine of . and .=): in place in the left string's append
// buffer when its end is the buffer's used mark and the capacity holds the
// new bytes, else into a new buffer; every result of 8 bytes or more made
// here is a new three-word header pointing into the buffer.
namespace {
// Moves the used mark of `b` from `e` (the end of `left`) to e + m, or
// answers false when it is no longer at `e`. By compare-and-swap, since
// another thread may hold a header ending at the mark, unless `left` is the
// header one variable of this thread holds alone: no header but it ends at
// the mark then, so no other thread can move it.
inline bool move_used_mark(Pval left, AppendBuffer* b, uint64_t e, uint64_t m) {
    const detail::HeldHeader& held = detail::t_held_header;
    if (left.payload == held.header && held.collections == gc::collections_so_far()) {
        if (b->used.load(std::memory_order_relaxed) != e) return false;
        b->used.store(e + m, std::memory_order_release);
        return true;
    }
    uint64_t expected = e;
    return b->used.compare_exchange_strong(expected, e + m, std::memory_order_acq_rel);
}

// Every append but the one in place at the used mark: short results, the
// first append to a one-piece string, a refused compare-and-swap.
[[gnu::noinline]] Pval concat_general(Pval left, std::string_view right) {
    if (type_code(left) == TAVUN_T_STRING && (aux(left) & TAVUN_AUX_INLINE_STRING)) {
        // Two pieces that make at most 7 bytes ("key" . $i): the result's
        // payload is the left one's with the right bytes shifted in above.
        const uint64_t n = std::min<uint64_t>((aux(left) >> 8) & 0xFF, 7), m = right.size();
        if (n + m <= 7) {
            const uint64_t low = n ? left.payload & (~uint64_t{0} >> (64 - 8 * n)) : 0;
            const uint64_t high = m ? detail::inline_payload(right.data(), m) << (8 * n) : 0;
            const uint32_t a = TAVUN_AUX_INLINE_STRING | static_cast<uint32_t>(n + m) << 8;
            return n + m ? Pval{low | high, make_tag(TAVUN_T_STRING, a)} : empty_string();
        }
        return make_block(string_bytes(left), right);
    }
    if (type_code(left) != TAVUN_T_STRING || !left.payload) return concat_bytes({}, right);
    const TavunString* s = string_block(left);
    AppendBuffer* b = s->buffer;  // null for a one-piece string
    const char* data = s->data;
    const uint64_t n = s->length, m = right.size(), t = n + m;
    if (t < 8) return concat_bytes({data, n}, right);
    if (b) {
        // In place when the buffer's used mark is this string's end (no
        // longer value was made from the buffer) and the capacity holds the
        // rest. The left value keeps its header and so its length.
        uint64_t e = static_cast<uint64_t>((data + n) - b->bytes());
        if (b->capacity >= e && b->capacity - e >= m && move_used_mark(left, b, e, m)) {
            if (m) std::memcpy(const_cast<char*>(data) + n, right.data(), m);
            return new_header(t, data, b);
        }
    }
    // A new buffer: exactly t for the first append to a one-piece string,
    // twice t once an in-place append was refused, so a loop appending to one
    // variable copies its bytes once per doubling.
    if (b && t > UINT64_MAX / 2) fatal("string too large");
    const uint64_t capacity = b ? 2 * t : t;
    if (capacity >= MAX_BUFFER_SIZE - 16) fatal("string too large");
    auto* nb = static_cast<AppendBuffer*>(gc::alloc_bytes_for_overwrite(8, capacity + 16));
    nb->capacity = capacity;
    std::memcpy(nb->bytes(), data, n);
    if (m) std::memcpy(nb->bytes() + n, right.data(), m);
    nb->used.store(t, std::memory_order_release);
    return new_header(t, nb->bytes(), nb);
}
// Copies m bytes; up to 16 with two fixed-size moves that may overlap
// (and stay inside the m bytes), longer ones with memcpy.
inline void copy_short_or_long(char* to, const char* from, uint64_t m) {
    if (m >= 8 && m <= 16) {
        uint64_t a, b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + m - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + m - 8, &b, 8);
    } else if (m >= 4 && m < 8) {
        uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + m - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + m - 4, &b, 4);
    } else if (m >= 2 && m < 4) {
        uint16_t a, b;
        std::memcpy(&a, from, 2);
        std::memcpy(&b, from + m - 2, 2);
        std::memcpy(to, &a, 2);
        std::memcpy(to + m - 2, &b, 2);
    } else if (m == 1) {
        *to = *from;
    } else if (m) {
        std::memcpy(to, from, m);
    }
}
}  // namespace

// The common append first (a header over a buffer whose used mark is its
// end, with room for the new bytes), with nothing else on its way, so the
// loop of `.=` saves few registers and copies a few bytes without a call;
// every other case is concat_general's.
Pval concat_values(Pval left, std::string_view right) {
    if (type_code(left) == TAVUN_T_STRING && !(aux(left) & TAVUN_AUX_INLINE_STRING) && left.payload) [[likely]] {
        const TavunString* s = string_block(left);
        if (AppendBuffer* b = s->buffer) [[likely]] {
            const uint64_t n = s->length, m = right.size();
            const char* data = s->data;
            uint64_t e = static_cast<uint64_t>((data + n) - b->bytes());
            if (n + m >= 8 && b->capacity >= e && b->capacity - e >= m && move_used_mark(left, b, e, m)) [[likely]] {
                char* to = const_cast<char*>(data) + n;
                copy_short_or_long(to, right.data(), m);
                return new_header(n + m, data, b);
            }
        }
    }
    return concat_general(left, right);
}

// The header a variable holds alone grows in place: no other holder sees its
// length change, and no other thread can move the used mark meanwhile (only
// a header ending at the mark can, and that is this one).
namespace {
// The variable's header when it may grow in place (held alone by `slot`,
// no collection since), else null.
inline TavunString* held_alone(const Pval* slot, Pval old) {
    const detail::HeldHeader& held = detail::t_held_header;
    if (old.payload == held.header && held.slot == slot && held.header && type_code(old) == TAVUN_T_STRING &&
        !(aux(old) & TAVUN_AUX_INLINE_STRING) && held.collections == gc::collections_so_far())
        return string_block(old);
    return nullptr;
}
// Appends `right` to the header in place when its end is still the used
// mark and the buffer has room.
inline bool grow_in_place(TavunString* s, std::string_view right) {
    AppendBuffer* b = s->buffer;
    const uint64_t n = s->length, m = right.size();
    const uint64_t e = static_cast<uint64_t>((s->data + n) - b->bytes());
    if (b->used.load(std::memory_order_relaxed) != e || b->capacity - e < m) return false;
    copy_short_or_long(const_cast<char*>(s->data) + n, right.data(), m);
    b->used.store(e + m, std::memory_order_release);
    s->length = n + m;
    return true;
}
// Every `.=` but a short one in place: a long right side, a full buffer, a
// header not held alone (then a new one, which the variable holds alone).
[[gnu::noinline]] Pval concat_assign_general(Pval* slot, std::string_view right) {
    const Pval old = *slot;
    if (TavunString* s = held_alone(slot, old); s && grow_in_place(s, right)) return old;
    const Pval r = concat_values(old, right);
    *slot = r;
    if (r.payload != old.payload && type_code(r) == TAVUN_T_STRING && !(aux(r) & TAVUN_AUX_INLINE_STRING) &&
        string_block(r)->buffer && gc::allocates_on_heap())
        detail::t_held_header = detail::HeldHeader{r.payload, slot, gc::collections_so_far()};
    return r;
}
}  // namespace

// The short append in place first, with nothing else on its way (no call,
// so no registers to save); everything else is concat_assign_general's.
Pval concat_assign(Pval* slot, std::string_view right) {
    const Pval old = *slot;
    if (right.size() <= 16) [[likely]]
        if (TavunString* s = held_alone(slot, old); s && grow_in_place(s, right)) [[likely]]
            return old;
    return concat_assign_general(slot, right);
}

Pval from_array(const TavunArray& contents) {
    return Pval{reinterpret_cast<uint64_t>(gc::alloc_array(contents)), TAVUN_T_ARRAY};
}

RefCell* ref_new(Pval v) {
    auto* cell = static_cast<RefCell*>(gc::alloc_managed(REF_CELL_OPS, 8, sizeof(RefCell)));
    // The cell may outlive a call the value was lent to.
    cell->value = keep_lent_shared(v);
    return cell;
}

const char* type_name_or_value(uint32_t code) {
    switch (code) {
        case 0:
        case 1: return "null";
        case 2: return "bool";
        case 3: return "int";
        case 4: return "float";
        case 5: return "string";
        case 6: return "array";
        default: return "value";
    }
}

}  // namespace tavun::value

