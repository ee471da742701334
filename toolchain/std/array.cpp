// The library's array functions: array_is_list, array_key_last,
// array_reverse, array_intersect and the helpers of the intersection family.
#include "std_lib.h"

namespace tavun::std_lib {

namespace {

// Returns only when the value is an array, since type_error throws, so callers can go on to
// iterate without a further test.
void require_array(const char* fn, int64_t position, const char* name, Pval value) {
    if (!is_arr(value)) type_error(fn, position, name, "array", value);
}

// Hands an array straight back before any frame is entered; anything else ends in a TypeError, so
// a caller may ignore the result and use the call purely as a check.
Pval std_array(Pval fn, Pval position, Pval name, Pval value) {
    if (is_arr(value)) return value;
    Frame<3> f;
    f.enter_with({fn, name, value});
    f[0] = strval(f[0]);
    // The null test has to come before strval, which would turn null into a string and lose the
    // difference between no name and a name. Without a name the message leaves out the "($name)"
    // part.
    if (type_of(f[1]) == TAVUN_T_NULL || is_absent(f[1])) type_error(bytes(f[0]), intval(position), nullptr, "array", f[2]);
    f[1] = strval(f[1]);
    // The parameter name must outlive the message; copy it to a bounded
    // buffer (parameter names are short identifiers).
    char name_buf[64];
    std::string_view n = bytes(f[1]);
    // type_error takes a terminated C string, so at most 63 bytes are copied and the last place is
    // kept for the terminator; a longer name is cut.
    size_t len = n.size() < sizeof name_buf - 1 ? n.size() : sizeof name_buf - 1;
    for (size_t i = 0; i < len; i++) name_buf[i] = n[i];
    name_buf[len] = '\0';
    type_error(bytes(f[0]), intval(position), name_buf, "array", f[2]);
}

// The keys must be the ints 0 to n-1 in iteration order, so [1 => 'a', 0 => 'b'] fails at i = 0,
// and an empty array passes.
bool is_list(Pval a) {
    uint64_t n = tavun_array_iter_len(a);
    for (uint64_t i = 0; i < n; i++) {
        Pval k = tavun_array_iter_key(a, i);
        if (!is_int(k) || int_of(k) != static_cast<int64_t>(i)) return false;
    }
    return true;
}

Pval std_array_is_list(Pval array) {
    require_array("array_is_list", 1, "array", array);
    return boolean(is_list(array));
}

Pval std_array_key_last(Pval array) {
    require_array("array_key_last", 1, "array", array);
    uint64_t n = tavun_array_iter_len(array);
    return n ? tavun_array_iter_key(array, n - 1) : null();
}

// String keys are kept in either mode; int keys are renumbered from 0 unless preserve_keys is set.
// ['a' => 1, 5 => 2, 7 => 3] becomes [3, 2, 'a' => 1], or [7 => 3, 5 => 2, 'a' => 1] with it.
Pval std_array_reverse(Pval array, Pval preserve_keys) {
    Frame<2> f;
    f.enter_with({array, or_default(preserve_keys, boolean(false))});
    require_array("array_reverse", 1, "array", f[0]);
    // The flag is read out here because the next line reuses its slot for the result.
    bool keep = truthy(f[1]);
    f[1] = tavun_new_array();
    // The test runs before the decrement takes effect, so the unsigned index ends after 0 and an
    // empty array skips the loop.
    for (uint64_t i = tavun_array_iter_len(f[0]); i-- > 0;) {
        Pval k = tavun_array_iter_key(f[0], i);
        Pval v = tavun_share(tavun_array_iter_val(f[0], i));
        f[1] = (is_str(k) || keep) ? tavun_array_set(f[1], k, v) : tavun_array_push(f[1], v);
    }
    return f.leave(f[1]);
}

// A new array with the entries of `a`.
Pval copied(Pval a) {
    Frame<2> f;
    f.enter_with({a});
    f[1] = tavun_new_array();
    uint64_t n = tavun_array_iter_len(f[0]);
    for (uint64_t i = 0; i < n; i++)
        f[1] = tavun_array_set(f[1], tavun_array_iter_key(f[0], i), tavun_share(tavun_array_iter_val(f[0], i)));
    return f.leave(f[1]);
}

// Splits the arguments of an intersection function into the pair [arrays, callbacks], where the
// callbacks are the last `count` entries of `further`. With further = [b, c, cmp] and count 1 the
// result is [[b, c], [cmp]].
Pval std_set_args(Pval fn, Pval first, Pval further, Pval count) {
    Frame<4> f;
    f.enter_with({fn, first, further, count});
    f[0] = strval(f[0]);
    std_array(f[0], integer(1), str("array"), f[1]);
    // A copy of the further arguments, so that the caller's list stays whole.
    f[2] = is_arr(f[2]) ? copied(f[2]) : tavun_new_array();
    f[3] = tavun_new_array();
    // Taking from the end and putting in at the front keeps the callbacks in their given order:
    // [b, f, g] with count 2 pops g, then f, and yields [f, g]. A short list ends the loop early.
    for (int64_t i = intval(count); i > 0 && tavun_array_iter_len(f[2]) > 0; i--) {
        Pval last = tavun_array_pop(f[2]);
        tavun_array_unshift(f[3], last);
    }
    uint64_t n = tavun_array_iter_len(f[2]);
    for (uint64_t i = 0; i < n; i++) {
        Pval k = tavun_array_iter_key(f[2], i);
        // Key 0 of the further list is the call's second argument, hence the 2 added for the
        // message. The null name makes the text read "Argument #2 must be of type array".
        std_array(f[0], tavun_add(k, integer(2)), null(), tavun_array_iter_val(f[2], i));
    }
    Pval out = tavun_new_array();
    out = tavun_array_push(out, f[2]);
    out = tavun_array_push(out, f[3]);
    return f.leave(out);
}

// Values match when their string forms are equal, so 1 and "1" match. strval may run __toString,
// so both values sit in slots, and the result is worked out before the frame that the views point
// into is left.
bool same_text(Pval a, Pval b) {
    Frame<2> f;
    f.enter_with({a, b});
    f[0] = strval(f[0]);
    f[1] = strval(f[1]);
    bool r = bytes(f[0]) == bytes(f[1]);
    f.leave();
    return r;
}

// The comparison is loose, so a comparator that returns false or "0" also reports a match.
bool compares_zero(Pval comparator, Pval a, Pval b) {
    return loose_eq(call(comparator, {a, b}), integer(0));
}

// Tells whether `other` holds a match for one entry of the first array. Without a key comparator,
// keys are looked up directly; a value-only test or a key comparator needs a scan. Each return
// path has to leave the frame first.
bool has_match(Pval key, Pval value, Pval other, bool values, bool keys, Pval vcmp, Pval kcmp) {
    Frame<5> f;
    f.enter_with({key, value, other, vcmp, kcmp});
    bool has_vcmp = !is_absent(f[3]) && type_of(f[3]) != TAVUN_T_NULL;
    bool has_kcmp = !is_absent(f[4]) && type_of(f[4]) != TAVUN_T_NULL;
    if (keys && !has_kcmp && !values) {
        bool r = tavun_array_key_exists(f[0], f[2]);
        f.leave();
        return r;
    }
    if (keys && !has_kcmp) {
        if (!tavun_array_key_exists(f[0], f[2])) {
            f.leave();
            return false;
        }
        // The key is known to exist here, so only the value is left to compare.
        Pval c = tavun_array_get_quiet(f[2], f[0]);
        bool r = has_vcmp ? compares_zero(f[3], f[1], c) : same_text(c, f[1]);
        f.leave();
        return r;
    }
    uint64_t n = tavun_array_iter_len(f[2]);
    for (uint64_t i = 0; i < n; i++) {
        Pval ok = tavun_array_iter_key(f[2], i);
        Pval ov = tavun_array_iter_val(f[2], i);
        // The key comparator runs first, and an entry it rejects does not reach the value
        // comparator.
        if (keys && !compares_zero(f[4], f[0], ok)) continue;
        if (!values) {
            f.leave();
            return true;
        }
        if (has_vcmp ? compares_zero(f[3], f[1], ov) : same_text(ov, f[1])) {
            f.leave();
            return true;
        }
    }
    f.leave();
    return false;
}

Pval std_has_match(Pval key, Pval value, Pval other, Pval values, Pval keys, Pval vcmp, Pval kcmp) {
    Frame<1> f;
    f.enter_with({other});
    // A non-array `other` counts as no match instead of raising an error.
    if (!is_arr(f[0])) return f.leave(boolean(false));
    return f.leave(boolean(has_match(key, value, f[0], truthy(values), truthy(keys), vcmp, kcmp)));
}

// Keeps the entries of `first` that have a match in each further array, with their keys, order and
// duplicates. ['a' => 1, 'b' => 2, 'c' => 1] against [1, 3] by value gives ['a' => 1, 'c' => 1].
// With no further arrays everything is kept.
Pval intersect(Pval first, Pval further, bool values, bool keys, Pval vcmp, Pval kcmp) {
    Frame<5> f;
    f.enter_with({first, further, vcmp, kcmp});
    f[4] = tavun_new_array();
    uint64_t n = tavun_array_iter_len(f[0]);
    uint64_t m = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        Pval k = tavun_array_iter_key(f[0], i);
        Pval v = tavun_array_iter_val(f[0], i);
        bool kept = true;
        // The first array without a match ends the loop, so comparators are not called for the
        // arrays after it.
        for (uint64_t j = 0; j < m && kept; j++)
            kept = has_match(k, v, tavun_array_iter_val(f[1], j), values, keys, f[2], f[3]);
        if (kept) f[4] = tavun_array_set(f[4], k, tavun_share(v));
    }
    return f.leave(f[4]);
}

Pval std_intersect(Pval first, Pval further, Pval values, Pval keys, Pval vcmp, Pval kcmp) {
    if (!is_arr(first)) return tavun_new_array();
    return intersect(first, further, truthy(values), truthy(keys), vcmp, kcmp);
}

Pval std_array_intersect(Pval array, Pval arrays) {
    require_args("array_intersect", 1, INT64_MAX, {array});
    Frame<3> f;
    f.enter_with({array, is_arr(arrays) ? arrays : tavun_new_array()});
    // Called for its type checks; count 0 means no callbacks are split off, and the next line
    // takes the arrays out of the returned pair.
    f[2] = std_set_args(str("array_intersect"), f[0], f[1], integer(0));
    f[2] = tavun_array_iter_val(f[2], 0);
    return f.leave(intersect(f[0], f[2], true, false, null(), null()));
}

// fn erases the entry's type, so the compiler does not check that the arity equals the number of
// Pval parameters. A name must also stand in ORDER in register.cpp to be registered.
const Entry ENTRIES[] = {
    fn("__array", std_array, 4, 4),
    fn("array_is_list", std_array_is_list, 1, 1),
    fn("array_key_last", std_array_key_last, 1, 1),
    fn("array_reverse", std_array_reverse, 2, 1),
    fn("__set_args", std_set_args, 4, 4),
    fn("__has_match", std_has_match, 7, 7),
    fn("__intersect", std_intersect, 6, 6),
    fn("array_intersect", std_array_intersect, 2 | VARIADIC, 1),
};

}  // namespace

size_t array_entries(const Entry** out) {
    *out = ENTRIES;
    return sizeof ENTRIES / sizeof ENTRIES[0];
}

}  // namespace tavun::std_lib
