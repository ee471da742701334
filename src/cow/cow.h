// cow: copy-on-write sharing of array blocks and the operations behind the
// exported tavun_array_* entry points. Apart from value/array (the ordered
// hash array as a data structure) because it is the sharing protocol with
// compiled code (when a write separates, what is marked shared) and the one
// way compiled code reaches arrays, ArrayAccess objects and string offsets
// (through cow/seam). The array built-ins of PHP live in builtins/array.
//
// The protocol with compiled code:
//   - every second holder of a value is made through share(), which marks
//     the array block shared for good;
//   - a by-value argument of a call is made through share_arg() instead, and
//     after the call returns normally the caller ends the lend with
//     share_arg_end(): while lent the block is treated as shared (a write by
//     either side copies it), and once every lend has ended without the
//     value escaping it is held once again, so the caller's next write needs
//     no copy. The value escapes when a holder is made of it meanwhile
//     through share() (assignment, element, property, ...), when it is the
//     call's result, or when the runtime makes a holder that may outlive the
//     call (value::keep_lent_shared: reference cells, closures, fibers,
//     threads, values a native callee reached by a dynamic call receives).
//     A call left by an exception never ends its lend: the block stays
//     treated as shared, as it would have been without lending;
//   - writes to an array held in a variable, property or element go through a
//     separating operation, which copies a shared block one level deep (the
//     element arrays of the copy are marked shared instead of copied) and
//     returns the private copy for the caller to store back;
//   - the in-place operations write the block they are given; compiled code
//     uses them only on blocks it holds alone.
// Every operation here that places element values of one array into a new
// block marks the element arrays shared (mark_element_arrays_shared), so a
// nested write through the new array never reaches the old one.
#pragma once

#include <cstdint>

#include "value/array.h"
#include "value/pval.h"

namespace tavun::cow {

inline bool is_array(Pval v) { return type_code(v) == TAVUN_T_ARRAY && v.payload != 0; }
inline TavunArray* block_of(Pval v) { return value::array_block(v); }

// Marks an array value's block shared for good; other values pass unchanged.
inline Pval share(Pval v) {
    value::release_held_header(v);
    if (is_array(v)) block_of(v)->shared = SHARED_FOR_GOOD;
    return v;
}

// Lends an array value's block to a call as a by-value argument (one more
// lend; past 254 lends the block is shared for good). Other values, and
// blocks shared for good, pass unchanged.
inline Pval share_arg(Pval v) {
    value::release_held_header(v);
    if (is_array(v)) {
        TavunArray* a = block_of(v);
        if (a->shared == HELD_ONCE)
            a->shared = SHARED_FOR_GOOD + 1;
        else if (a->shared != SHARED_FOR_GOOD)
            a->shared = a->shared == UINT8_MAX ? SHARED_FOR_GOOD : static_cast<uint8_t>(a->shared + 1);
    }
    return v;
}

// Ends one lend of `held` (the caller's value after the call) to a call that
// returned `result`: a result that is the lent block itself makes it shared
// for good; otherwise the lend count drops, and with the last lend the block
// is held once again. A block not lent is left as it is. Returns `result`.
inline Pval share_arg_end(Pval held, Pval result) {
    if (is_array(held)) {
        TavunArray* a = block_of(held);
        if (a->shared > SHARED_FOR_GOOD) {
            if (is_array(result) && result.payload == held.payload)
                a->shared = SHARED_FOR_GOOD;
            else
                a->shared = a->shared == SHARED_FOR_GOOD + 1 ? HELD_ONCE : static_cast<uint8_t>(a->shared - 1);
        }
    }
    return result;
}

// The copies separation made on the calling thread (a shared block copied
// for a write), for tests that check a write copies exactly when it must.
uint64_t separation_copies();

// Marks shared every element value of `a` that is an array.
void mark_element_arrays_shared(const TavunArray& a);

// Places `contents` in a new block (the block takes over its storage).
Pval new_array(const TavunArray& contents);
inline Pval empty_array() { return new_array(TavunArray::with_capacity(0)); }

// Separation: absent or null give a new empty array; an unshared array is
// returned as it is; a shared array is copied (element arrays marked shared,
// then cloned: `shared` 0, `position` and `next_free` kept). Any other value is
// not separable: returns false.
bool separate(Pval v, Pval& out);

// The private-copy-or-in-place write: the array to write into for `v`, copying
// a shared block first. For an array value only.
TavunArray* writable(Pval& v);

// Reads.
Pval get(Pval container, Pval key);
Pval get_quiet(Pval container, Pval key);
Pval get_for_write(Pval container, Pval key);
bool isset(Pval container, Pval key);
bool key_exists(Pval key, Pval container);

// Writes with separation; the result is the container to store back.
Pval set_cow(Pval container, Pval key, Pval value);
Pval push_cow(Pval container, Pval value);
Pval unset_cow(Pval container, Pval key);

// The string-offset write of set_cow on a non-empty string.
Pval string_offset_write(Pval s, Pval key, Pval value);

// Whole arrays.
Pval keys(Pval v);
Pval values(Pval v);
Pval slice(Pval array, Pval offset, Pval length, Pval preserve_keys);
Pval merge(Pval a, Pval b);
Pval merge_list(const TavunArray* list);

// Counting.
int64_t count(Pval v);
int64_t count_recursive(const TavunArray& a);

// Internal pointer moves: the two-entry list [array after the move, value].
enum class Move { Next, Prev, Reset, End };
Pval move_pointer(Pval array, Move move);

// The pointer built-ins by name: current and key read the element at the
// pointer (false and null past the end), the others move it.
enum class Pointer { current, key, next, prev, reset, end };
Pval pointer(Pointer which, Pval array);

}  // namespace tavun::cow
