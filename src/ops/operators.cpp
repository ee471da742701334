// PHP operators: comparison, arithmetic, bitwise, shifts, concatenation,
// increment and decrement, string offsets.
#include "ops/operators.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "diag/diag.h"
#include "errors/errors.h"
#include "ops/types.h"
#include "ops/object_link.h"
#include "value/array.h"

namespace tavun::ops {

using value::Number;

// Follows reference cells to the value they hold. The cap of 64 steps ends the loop even if cells
// point at each other, and a reference with a null payload is returned as it is, so a result of
// reference type remains possible.
static inline Pval deref(Pval v) {
    for (int i = 0; i < 64 && type_code(v) == TAVUN_T_REFERENCE && v.payload; i++)
        v = reinterpret_cast<const RefCell*>(v.payload)->value;
    return v;
}

// php_compare of two values that are not both arrays or both objects.
static Cmp compare_flat(Pval a, Pval b);

namespace {

// 2^63, one more than INT64_MAX and exact as a double; it is the negation of INT64_MIN, which no
// int64_t can hold.
constexpr double TWO_63 = 9223372036854775808.0;

inline bool is_num_type(uint32_t t) { return t == TAVUN_T_INT || t == TAVUN_T_FLOAT; }
// Relies on the order of the type codes: every code up to TAVUN_T_NULL, TAVUN_T_ABSENT among them,
// behaves as null in comparisons.
inline bool is_nullish_type(uint32_t t) { return t <= TAVUN_T_NULL; }

inline Cmp sign_of(int c) { return c < 0 ? Cmp::LESS : (c > 0 ? Cmp::GREATER : Cmp::EQUAL); }

// Turns the answer for (b, a) into the one for (a, b). EQUAL and UNCOMPARABLE read the same from
// both sides and pass through.
inline Cmp negate(Cmp c) {
    switch (c) {
        case Cmp::LESS: return Cmp::GREATER;
        case Cmp::GREATER: return Cmp::LESS;
        default: return c;
    }
}

// Two integers are compared exactly; a mixed pair goes through double, where integers beyond 2^53
// can lose their last bits. For example 9007199254740993 has no double of its own, so it can't be
// told apart reliably from a neighbouring float.
Cmp compare_numbers(const Number& x, const Number& y) {
    if (x.kind == Number::INT && y.kind == Number::INT) return x.i < y.i ? Cmp::LESS : (x.i > y.i ? Cmp::GREATER : Cmp::EQUAL);
    double a = x.as_double(), b = y.as_double();
    // NaN has to be caught here, since both tests on the next line are false for it and would
    // report EQUAL.
    if (std::isnan(a) || std::isnan(b)) return Cmp::UNCOMPARABLE;
    return a < b ? Cmp::LESS : (a > b ? Cmp::GREATER : Cmp::EQUAL);
}

Cmp compare_bytes(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    // Skips memcmp for a zero length, because an empty view may carry a null pointer.
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return sign_of(c);
    // With a common prefix the shorter string is the lesser: "abc" against "abcd" matches over 3
    // bytes, then 3 < 4 gives LESS.
    return a.size() < b.size() ? Cmp::LESS : (a.size() > b.size() ? Cmp::GREATER : Cmp::EQUAL);
}

// The caller must have checked that v is an int or a float; whatever is not TAVUN_T_INT is read as
// a float.
Number number_of_numeric(Pval v) {
    return type_code(v) == TAVUN_T_INT ? Number::of_int(value::int_of(v)) : Number::of_float(value::float_of(v));
}

Number number_of_prefix(const value::NumericPrefix& p) {
    return p.is_float ? Number::of_float(p.d) : Number::of_int(p.i);
}

Pval number_value(const Number& n) {
    return n.kind == Number::FLOAT ? value::floating(n.d) : value::integer(n.i);
}

// A number (int or float) on the left, a string on the right.
Cmp compare_number_string(Pval num, Pval str) {
    // NaN compares with nothing, text included.
    if (type_code(num) == TAVUN_T_FLOAT && std::isnan(value::float_of(num))) return Cmp::UNCOMPARABLE;
    std::string_view s = value::string_bytes(str);
    value::NumericPrefix p = value::parse_numeric_prefix(s);
    // Only a wholly numeric string is compared as a number, so 10 equals "10.0". Against "10
    // apples" the number becomes text instead, and "10" is LESS as the shorter prefix.
    if (p.kind == value::NUMERIC_WHOLE) return compare_numbers(number_of_numeric(num), number_of_prefix(p));
    return compare_bytes(value::to_string_lossy(num), s);
}

// Builds the lookup key for TavunArray::find from a key as an entry stores it: an integer, or else
// the bytes of a string.
ArrayKey stored_key(const Pval& k) {
    if (type_code(k) == TAVUN_T_INT) return ArrayKey::of_int(value::int_of(k));
    return ArrayKey::of_bytes(value::string_bytes(k));
}

// The objects whose slots this thread is comparing right now (left side).
// Meeting one again means the objects contain themselves: the comparison
// could never end, and it ends the script as PHP does. Kept per thread, not
// per walk, since a cast hook called by a comparison may compare again.
thread_local std::vector<uint64_t> t_comparing;

// Does not return or throw: after the message, _Exit ends the process with status 255 without
// running destructors or atexit handlers.
[[noreturn]] void nesting_too_deep() {
    diag::emit_default(diag::Diag{"Nesting level too deep - recursive dependency?", "", 256, 0}, false);
    std::_Exit(255);
}

// Puts t_comparing back to its length at construction, however the walk
// ends (a result found deep inside, or a hook's exception).
struct ComparingRestore {
    // Taken before the walk pushes anything. A walk started from a hook inside another walk
    // therefore cuts the list back only to its own start and leaves the outer walk's objects in
    // place.
    size_t depth = t_comparing.size();
    ~ComparingRestore() { t_comparing.resize(depth); }
};

inline bool is_nested_pair(Pval a, Pval b) {
    const uint32_t ta = type_code(a), tb = type_code(b);
    return (ta == TAVUN_T_ARRAY && tb == TAVUN_T_ARRAY) || (ta == TAVUN_T_OBJECT && tb == TAVUN_T_OBJECT);
}

// One open pair of arrays or objects whose entries are being compared.
struct CmpFrame {
    // The next member is the index of the pair to compare next, and count is where the frame ends:
    // the common entry count for arrays, the smaller slot count for objects.
    Pval a, b;
    bool object;
    uint64_t next, count;
};

// The walk of php_compare over nested arrays and objects, on a heap stack:
// the native stack stays flat whatever the depth. The arrays on the current
// path (left side) are remembered: one met again contains itself through a
// reference, and that ends the script as for objects.
class CompareWalk {
public:
    Cmp run(Pval a, Pval b) {
        Cmp c = open(a, b);
        // The first answer other than EQUAL decides the whole comparison. Frames may then still be
        // open; restore_ takes their objects off t_comparing and arrays_ goes away with the walk.
        while (c == Cmp::EQUAL && !stack_.empty()) {
            CmpFrame& f = stack_.back();
            if (f.next == f.count) {
                // Must come before pop_back, since f refers to the element that pop_back destroys.
                close(f);
                stack_.pop_back();
                continue;
            }
            Pval x, y;
            if (f.object) {
                const ObjectModel& m = object_model();
                x = m.slots(f.a)[f.next];
                y = m.slots(f.b)[f.next];
            } else {
                const Entry& e = value::array_block(f.a)->entries[f.next];
                const TavunArray* B = value::array_block(f.b);
                // The right side is looked up by key, not by position, so ['a' => 1, 'b' => 2]
                // equals ['b' => 2, 'a' => 1].
                TavunArray::Found found = B->find(stored_key(e.key));
                // The counts are equal, yet a key of the left array may be absent on the right;
                // then neither array is the greater.
                if (!found.found) return Cmp::UNCOMPARABLE;
                x = e.value;
                y = B->entries[found.position].value;
            }
            f.next++;  // f is not used below: open may grow the stack
            // Elements and slots can be reference cells. Without this step a reference to an array
            // would miss the nested-pair test and go to compare_flat.
            x = deref(x);
            y = deref(y);
            c = is_nested_pair(x, y) ? open(x, y) : compare_flat(x, y);
        }
        return c;
    }

private:
    // Starts comparing two arrays or two objects: the result when it is known
    // at once, else EQUAL with a frame for their entries.
    Cmp open(Pval a, Pval b) {
        if (type_code(a) == TAVUN_T_ARRAY) {
            const TavunArray* A = value::array_block(a);
            const TavunArray* B = value::array_block(b);
            // The same block is equal without a look at its entries, so even a NaN inside doesn't
            // matter. Two null blocks also end here.
            if (A == B) return Cmp::EQUAL;
            // A null block counts as an empty array, so it can be compared with an allocated block
            // that has no entries.
            uint64_t na = A ? A->count() : 0, nb = B ? B->count() : 0;
            // Size decides before any key or value: [9] is LESS than [1, 1].
            if (na != nb) return na < nb ? Cmp::LESS : Cmp::GREATER;
            if (na == 0) return Cmp::EQUAL;
            // A failed insert means this left array is already open further up the path. Only
            // non-empty arrays get this far, so an empty one is never recorded.
            if (!arrays_.insert(A).second) nesting_too_deep();
            stack_.push_back(CmpFrame{a, b, false, 0, na});
            return Cmp::EQUAL;
        }
        // The same object equals itself, and this must come before the search of t_comparing: an
        // object that is on the path and meets itself on both sides is equal, not an endless
        // nesting.
        if (a.payload == b.payload && aux(a) == aux(b)) return Cmp::EQUAL;
        if (!value::is_object_instance(a) || !value::is_object_instance(b)) return Cmp::UNCOMPARABLE;
        // Checks the left object against every walk open on this thread, including walks that
        // called a hook which led here.
        for (uint64_t o : t_comparing)
            if (o == a.payload) nesting_too_deep();
        const ObjectModel& m = object_model();
        // Both the id and the name must agree; objects of different classes have no order.
        if (m.class_id(a) != m.class_id(b) || value::object_class_name(a) != value::object_class_name(b))
            return Cmp::UNCOMPARABLE;
        uint32_t na = m.slot_count(a), nb = m.slot_count(b);
        uint32_t n = na < nb ? na : nb;
        if (!m.slots(a) || !m.slots(b) || n == 0) return Cmp::EQUAL;
        // Pushed together with the frame, so that close can take the object off again with a plain
        // pop_back.
        t_comparing.push_back(a.payload);
        stack_.push_back(CmpFrame{a, b, true, 0, n});
        return Cmp::EQUAL;
    }

    // Frames close in reverse order of opening, so the last object recorded is the one that
    // belongs to f. Taking the entry off lets the same array or object turn up again as a sibling:
    // in [$x, $x] the second $x is not a recursion.
    void close(const CmpFrame& f) {
        if (f.object)
            t_comparing.pop_back();
        else
            arrays_.erase(value::array_block(f.a));
    }

    std::vector<CmpFrame> stack_;
    std::unordered_set<const TavunArray*> arrays_;
    ComparingRestore restore_;
};

// One side an object (`object_left` says which), the other not an object,
// array, null or bool.
Cmp compare_object_other(Pval a, Pval b, bool object_left) {
    Pval obj = object_left ? a : b;
    Pval other = object_left ? b : a;
    // The object ranks above the other value, expressed from a's side: GREATER when the object is
    // a, LESS when it is b.
    const Cmp object_greater = object_left ? Cmp::GREATER : Cmp::LESS;
    if (!value::is_object_instance(obj)) return object_greater;
    uint32_t t = type_code(other);
    if (is_num_type(t)) {
        // The class may supply a number for the comparison. If the hook answers 5 and the other
        // side is 7, the result is LESS with the object on the left and GREATER with it on the
        // right.
        std::optional<Pval> answer = object_model().cast_hook(obj, "number");
        if (answer) {
            Number n = value::to_number(*answer);
            // An answer with no numeric reading counts as 0, so the comparison still has two
            // numbers to work on.
            if (n.is_none()) n = Number::of_int(0);
            Pval num = number_value(n);
            // Goes back through php_compare with the operands in their original order, so the
            // result needs no negate and a NaN stays UNCOMPARABLE.
            return object_left ? php_compare(num, other) : php_compare(other, num);
        }
        return object_greater;
    }
    if (t == TAVUN_T_STRING) {
        std::optional<Pval> text = object_model().to_string_method(obj);
        // The text then follows the rules for two strings: an object that prints as "10" equals
        // "10.0", because both are wholly numeric.
        if (text) return object_left ? php_compare(*text, other) : php_compare(other, *text);
        return object_greater;
    }
    return object_greater;
}

bool keys_identical(const Pval& x, const Pval& y) {
    // Keys of different types never match, so integer 1 and a stored string "1" are distinct here.
    if (type_code(x) != type_code(y)) return false;
    if (type_code(x) == TAVUN_T_INT) return x.payload == y.payload;
    return value::string_bytes(x) == value::string_bytes(y);
}

// Raises the TypeError with both type names around the operator. It never returns, and
// numeric_operands relies on that to go on with usable numbers.
[[noreturn]] void unsupported(Pval a, const char* symbol, Pval b) {
    std::string msg = "Unsupported operand types: ";
    msg += operand_type_name(type_code(a));
    msg += ' ';
    msg += symbol;
    msg += ' ';
    msg += operand_type_name(type_code(b));
    errors::throw_error("TypeError", msg);
}

void warn_if_leading_numeric(Pval v) {
    // Warns only for a string that starts with a number and goes on with something else, such as
    // "5 apples"; a wholly numeric string stays silent.
    if (type_code(v) != TAVUN_T_STRING) return;
    if (value::parse_numeric_prefix(value::string_bytes(v)).kind == value::NUMERIC_LEADING)
        diag::warning("A non-numeric value encountered");
}

Pval array_union(Pval a, Pval b) {
    const TavunArray* A = value::array_block(a);
    const TavunArray* B = value::array_block(b);
    // Works on a copy, so the left operand keeps its contents. The copy starts as an unshared
    // block with its position at the beginning.
    TavunArray r = A ? A->clone() : TavunArray::with_capacity(0);
    r.shared = 0;
    r.position = 0;
    if (B) {
        for (const Entry& e : B->entries) {
            // The left side wins on equal keys: [1, 2] + [5, 6, 7] skips keys 0 and 1, appends
            // only key 2 and gives [1, 2, 7].
            if (r.find(stored_key(e.key)).found) continue;
            r.append_entry(e.key, e.value);
            // Keeps next_free above every integer key appended. An appended key 7 with next_free
            // at 2 moves it to 8; at INT64_MAX it stays there, since adding 1 would overflow.
            if (type_code(e.key) == TAVUN_T_INT && value::int_of(e.key) >= r.next_free)
                r.next_free = value::int_of(e.key) == INT64_MAX ? INT64_MAX : value::int_of(e.key) + 1;
        }
    }
    // The values are now held twice: nested arrays separate on their next
    // write.
    for (Entry& e : r.entries)
        if (type_code(e.value) == TAVUN_T_ARRAY && value::array_block(e.value)) value::array_block(e.value)->shared = 1;
    return value::from_array(r);
}

inline Pval int_or_float_sum(int64_t x, int64_t y) {
    int64_t r;
    // The builtin reports overflow instead of running into undefined signed arithmetic. The sum is
    // then redone in double: INT64_MAX + 1 gives the float 9223372036854775808.0.
    if (__builtin_add_overflow(x, y, &r)) return value::floating(static_cast<double>(x) + static_cast<double>(y));
    return value::integer(r);
}
inline Pval int_or_float_difference(int64_t x, int64_t y) {
    int64_t r;
    if (__builtin_sub_overflow(x, y, &r)) return value::floating(static_cast<double>(x) - static_cast<double>(y));
    return value::integer(r);
}
inline Pval int_or_float_product(int64_t x, int64_t y) {
    int64_t r;
    // Each factor is converted before multiplying, as the integer product is already lost:
    // 4294967296 * 2147483648 is 2^63 and comes back as a float.
    if (__builtin_mul_overflow(x, y, &r)) return value::floating(static_cast<double>(x) * static_cast<double>(y));
    return value::integer(r);
}

// True for -0.0 as well as 0.0, and false for NaN.
inline bool is_zero(const Number& n) { return n.kind == Number::INT ? n.i == 0 : n.d == 0.0; }

}  // namespace

// Two strings that are both wholly numeric, as PHP 8 compares them: as
// numbers, except where a float would lose what tells them apart. Two
// integers overflowing 64 bits on the same side with equal float values, or
// two floats that are the same infinity, compare as strings; an integer that
// overflowed is beyond every integer that did not.
Cmp compare_numeric_strings(const value::NumericPrefix& a, std::string_view sa, const value::NumericPrefix& b,
                            std::string_view sb) {
    // "9223372036854775808" and "9223372036854775809" both round to 2^63, so their difference is 0
    // and the bytes decide: LESS. Two equal infinities give NaN here, fail this test and are
    // picked up by the last branch below.
    if (a.overflow != 0 && a.overflow == b.overflow && a.d - b.d == 0.0) return compare_bytes(sa, sb);
    // Two integers that fit are compared without a detour through double, which keeps large
    // neighbours apart.
    if (!a.is_float && !b.is_float) return a.i < b.i ? Cmp::LESS : (a.i > b.i ? Cmp::GREATER : Cmp::EQUAL);
    double x, y;
    if (!a.is_float) {
        // The sign of overflow tells which side b lies on. For "9223372036854775807" against
        // "9223372036854775808" the cast below would round a up to 2^63 and call them equal; this
        // line answers LESS.
        if (b.overflow) return b.overflow > 0 ? Cmp::LESS : Cmp::GREATER;
        x = static_cast<double>(a.i);
        y = b.d;
    } else if (!b.is_float) {
        if (a.overflow) return a.overflow > 0 ? Cmp::GREATER : Cmp::LESS;
        x = a.d;
        y = static_cast<double>(b.i);
    } else {
        // Equal infinities say nothing about the digits behind them, so the text decides.
        if (a.d == b.d && !std::isfinite(a.d)) return compare_bytes(sa, sb);
        x = a.d;
        y = b.d;
    }
    return x < y ? Cmp::LESS : (x > y ? Cmp::GREATER : Cmp::EQUAL);
}

// ---- comparison ---------------------------------------------------------

// The value a reference cell holds (an array element made a reference by
// `&`); comparisons look through the cell, as PHP does.

Cmp php_compare(Pval a, Pval b) {
    // References are resolved before the pair test, so a reference to an array takes the
    // CompareWalk route like the array itself.
    a = deref(a);
    b = deref(b);
    if (is_nested_pair(a, b)) return CompareWalk().run(a, b);
    return compare_flat(a, b);
}

// Dereferenced values; two arrays or two objects go to CompareWalk instead.
static Cmp compare_flat(Pval a, Pval b) {
    const uint32_t ta = type_code(a), tb = type_code(b);
    if (is_num_type(ta) && is_num_type(tb)) return compare_numbers(number_of_numeric(a), number_of_numeric(b));
    if (ta == TAVUN_T_STRING && tb == TAVUN_T_STRING) {
        std::string_view sa = value::string_bytes(a), sb = value::string_bytes(b);
        value::NumericPrefix pa = value::parse_numeric_prefix(sa);
        // The right string is parsed only when the left one is wholly numeric; if either is not,
        // the bytes are compared, as for "abc" and "10".
        if (pa.kind == value::NUMERIC_WHOLE) {
            value::NumericPrefix pb = value::parse_numeric_prefix(sb);
            if (pb.kind == value::NUMERIC_WHOLE) return compare_numeric_strings(pa, sa, pb, sb);
        }
        return compare_bytes(sa, sb);
    }
    // Null against a string acts as the empty string and must be handled before the truth test
    // below: null is LESS than "0", though both are false as booleans.
    if (is_nullish_type(ta) && tb == TAVUN_T_STRING) return value::string_length(b) == 0 ? Cmp::EQUAL : Cmp::LESS;
    if (ta == TAVUN_T_STRING && is_nullish_type(tb)) return value::string_length(a) != 0 ? Cmp::GREATER : Cmp::EQUAL;
    // With a bool or null on either side only the truth values count, so true equals 5, and null
    // equals an empty array.
    if (is_nullish_type(tb) || ta == TAVUN_T_BOOL || tb == TAVUN_T_BOOL || is_nullish_type(ta)) {
        bool x = value::is_truthy(a), y = value::is_truthy(b);
        return x == y ? Cmp::EQUAL : (x ? Cmp::GREATER : Cmp::LESS);
    }
    if (is_num_type(ta) && tb == TAVUN_T_STRING) return compare_number_string(a, b);
    // The helper wants the number on the left, so the operands are swapped and the answer is
    // turned round; UNCOMPARABLE survives this.
    if (ta == TAVUN_T_STRING && is_num_type(tb)) return negate(compare_number_string(b, a));
    // Two arrays never reach this point, so an array on one side is greater than what remains on
    // the other, objects included.
    if (ta == TAVUN_T_ARRAY) return Cmp::GREATER;
    if (tb == TAVUN_T_ARRAY) return Cmp::LESS;
    if (ta == TAVUN_T_OBJECT) return compare_object_other(a, b, true);
    if (tb == TAVUN_T_OBJECT) return compare_object_other(a, b, false);
    return a.payload < b.payload ? Cmp::LESS : (a.payload > b.payload ? Cmp::GREATER : Cmp::EQUAL);
}

// Shortcuts for the common pairs; their results agree with php_compare. References match neither
// shortcut and are resolved there.
bool php_loose_eq(Pval a, Pval b) {
    const uint32_t ta = type_code(a), tb = type_code(b);
    if (ta == TAVUN_T_INT && tb == TAVUN_T_INT) return a.payload == b.payload;
    if (ta == TAVUN_T_STRING && tb == TAVUN_T_STRING) {
        std::string_view sa = value::string_bytes(a), sb = value::string_bytes(b);
        // Equal bytes are equal whatever they mean, which saves both parses.
        if (sa == sb) return true;
        value::NumericPrefix pa = value::parse_numeric_prefix(sa);
        // The bytes are known to differ, so one string that isn't wholly numeric settles it. "1e1"
        // and "10" both pass and are equal as numbers.
        if (pa.kind != value::NUMERIC_WHOLE) return false;
        value::NumericPrefix pb = value::parse_numeric_prefix(sb);
        if (pb.kind != value::NUMERIC_WHOLE) return false;
        return compare_numeric_strings(pa, sa, pb, sb) == Cmp::EQUAL;
    }
    return php_compare(a, b) == Cmp::EQUAL;
}

namespace {

// === of two dereferenced values that are not both arrays.
bool identical_flat(Pval a, Pval b) {
    const uint32_t ta = type_code(a), tb = type_code(b);
    // Absent and null have different type codes but are identical to each other, so this must come
    // before the type test.
    if (is_nullish_type(ta) && is_nullish_type(tb)) return true;
    if (ta != tb) return false;
    switch (ta) {
        // Compared as numbers, not as payload bits: NaN is not identical to itself, while 0.0 and
        // -0.0 are identical.
        case TAVUN_T_FLOAT: return value::float_of(a) == value::float_of(b);
        case TAVUN_T_STRING: return value::string_bytes(a) == value::string_bytes(b);
        // For the remaining types the payload is the value or the identity, so two separate
        // objects with equal contents are not identical.
        default: return a.payload == b.payload;
    }
}

// === of two arrays: the same entries in the same order, keys and values
// identical, walked on a heap stack. The same block is identical to itself;
// an array met again on the current path contains itself through a
// reference and ends the script, as in PHP.
bool identical_arrays(Pval a, Pval b) {
    struct Frame {
        const TavunArray *A, *B;
        uint64_t next;
    };
    std::vector<Frame> stack;
    std::unordered_set<const TavunArray*> path;
    // Answers false when the pair is known to differ. True means either that it is settled as
    // identical or that a frame now waits on the stack, so the caller simply carries on.
    auto open = [&](Pval x, Pval y) {
        const TavunArray* A = value::array_block(x);
        const TavunArray* B = value::array_block(y);
        if (A == B) return true;
        uint64_t na = A ? A->count() : 0, nb = B ? B->count() : 0;
        if (na != nb) return false;
        if (na == 0) return true;
        if (!path.insert(A).second) nesting_too_deep();
        stack.push_back(Frame{A, B, 0});
        return true;
    };
    if (!open(a, b)) return false;
    while (!stack.empty()) {
        Frame& f = stack.back();
        // Both arrays had the same count when the frame was opened, so this one test ends the walk
        // of both.
        if (f.next == f.A->count()) {
            path.erase(f.A);
            stack.pop_back();
            continue;
        }
        // Entries are paired by position, unlike in CompareWalk: ['a' => 1, 'b' => 2] is equal to
        // ['b' => 2, 'a' => 1] but not identical to it.
        const Entry& x = f.A->entries[f.next];
        const Entry& y = f.B->entries[f.next];
        f.next++;  // f is not used below: open may grow the stack
        if (!keys_identical(x.key, y.key)) return false;
        const Pval vx = deref(x.value), vy = deref(y.value);
        const bool same = type_code(vx) == TAVUN_T_ARRAY && type_code(vy) == TAVUN_T_ARRAY ? open(vx, vy)
                                                                                          : identical_flat(vx, vy);
        if (!same) return false;
    }
    return true;
}

}  // namespace

bool php_identical(Pval a, Pval b) {
    a = deref(a);
    b = deref(b);
    if (type_code(a) == TAVUN_T_ARRAY && type_code(b) == TAVUN_T_ARRAY) return identical_arrays(a, b);
    return identical_flat(a, b);
}

// The four order tests share this shape: integers are compared directly, the rest through
// php_compare.
bool lt(Pval a, Pval b) {
    if (type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_INT) return value::int_of(a) < value::int_of(b);
    return php_compare(a, b) == Cmp::LESS;
}
bool lte(Pval a, Pval b) {
    if (type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_INT) return value::int_of(a) <= value::int_of(b);
    Cmp c = php_compare(a, b);
    // UNCOMPARABLE makes all four order tests false, so lte can't be written as the opposite of
    // gt: with NaN both are false.
    return c == Cmp::LESS || c == Cmp::EQUAL;
}
bool gt(Pval a, Pval b) {
    if (type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_INT) return value::int_of(a) > value::int_of(b);
    return php_compare(a, b) == Cmp::GREATER;
}
bool gte(Pval a, Pval b) {
    if (type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_INT) return value::int_of(a) >= value::int_of(b);
    Cmp c = php_compare(a, b);
    return c == Cmp::GREATER || c == Cmp::EQUAL;
}
int64_t spaceship(Pval a, Pval b) {
    Cmp c = php_compare(a, b);
    // The operator has to return a number, so an uncomparable pair answers 1, as if the left side
    // were greater.
    return c == Cmp::UNCOMPARABLE ? 1 : static_cast<int64_t>(c);
}

// ---- arithmetic ---------------------------------------------------------

OperandPair numeric_operands(Pval a, Pval b, const char* symbol) {
    // Both operands are converted before any leading-numeric warning of this function is given, so
    // a pair that ends in the TypeError doesn't also produce those warnings. The message uses the
    // types of the original values.
    Number x = value::to_number(a);
    if (x.is_none()) unsupported(a, symbol, b);
    Number y = value::to_number(b);
    if (y.is_none()) unsupported(a, symbol, b);
    warn_if_leading_numeric(a);
    warn_if_leading_numeric(b);
    return {x, y};
}

Pval add(Pval a, Pval b) {
    const uint32_t ta = type_code(a), tb = type_code(b);
    if (ta == TAVUN_T_INT && tb == TAVUN_T_INT) return int_or_float_sum(value::int_of(a), value::int_of(b));
    // Two arrays form a union; an array with any other type goes on to numeric_operands.
    if (ta == TAVUN_T_ARRAY && tb == TAVUN_T_ARRAY) return array_union(a, b);
    OperandPair p = numeric_operands(a, b, "+");
    // Operands that were not integers may still convert to them, as the strings "5" and "6" do,
    // and the sum then stays an integer unless it overflows.
    if (p.a.kind == Number::INT && p.b.kind == Number::INT) return int_or_float_sum(p.a.i, p.b.i);
    return value::floating(p.a.as_double() + p.b.as_double());
}

Pval sub(Pval a, Pval b) {
    if (type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_INT)
        return int_or_float_difference(value::int_of(a), value::int_of(b));
    OperandPair p = numeric_operands(a, b, "-");
    if (p.a.kind == Number::INT && p.b.kind == Number::INT) return int_or_float_difference(p.a.i, p.b.i);
    return value::floating(p.a.as_double() - p.b.as_double());
}

Pval mul(Pval a, Pval b) {
    if (type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_INT)
        return int_or_float_product(value::int_of(a), value::int_of(b));
    OperandPair p = numeric_operands(a, b, "*");
    if (p.a.kind == Number::INT && p.b.kind == Number::INT) return int_or_float_product(p.a.i, p.b.i);
    return value::floating(p.a.as_double() * p.b.as_double());
}

Pval div(Pval a, Pval b) {
    OperandPair p = numeric_operands(a, b, "/");
    // Tested before either division below, for integers and floats alike; -0.0 counts as zero too.
    if (is_zero(p.b)) errors::throw_error("DivisionByZeroError", "Division by zero");
    if (p.a.kind == Number::INT && p.b.kind == Number::INT) {
        int64_t x = p.a.i, y = p.b.i;
        // INT64_MIN / -1 doesn't fit and its remainder is undefined in C++, so the pair is ruled
        // out before % is evaluated and becomes the float 2^63. Otherwise an exact quotient stays
        // an integer: 6 / 3 gives 2, 7 / 2 gives 3.5.
        if (!(x == INT64_MIN && y == -1) && x % y == 0) return value::integer(x / y);
        return value::floating(static_cast<double>(x) / static_cast<double>(y));
    }
    return value::floating(p.a.as_double() / p.b.as_double());
}

Pval mod(Pval a, Pval b) {
    OperandPair p = numeric_operands(a, b, "%");
    // An infinite or NaN divisor has no integer value and is reported as zero before the
    // conversion.
    if (p.b.kind == Number::FLOAT && !std::isfinite(p.b.d)) errors::throw_error("DivisionByZeroError", "Modulo by zero");
    int64_t x = p.a.kind == Number::INT ? p.a.i : value::float_to_int_wrapping(p.a.d);
    int64_t y = p.b.kind == Number::INT ? p.b.i : value::float_to_int_wrapping(p.b.d);
    // Tested after the conversion, so a float divisor that turns into 0 raises as well.
    if (y == 0) errors::throw_error("DivisionByZeroError", "Modulo by zero");
    // Every integer leaves 0 when divided by -1, and INT64_MIN % -1 would be undefined in C++.
    if (y == -1) return value::integer(0);
    // The result takes the sign of the dividend: -7 % 3 is -1.
    return value::integer(x % y);
}

Pval neg(Pval a) {
    if (type_code(a) == TAVUN_T_INT) {
        int64_t x = value::int_of(a);
        if (x == INT64_MIN) return value::floating(TWO_63);
        return value::integer(-x);
    }
    // Other types are negated as a multiplication by -1, so a TypeError names the "*" operator and
    // an int as the right operand.
    OperandPair p = numeric_operands(a, value::integer(-1), "*");
    // A numeric string can hold INT64_MIN, so this product needs the overflow check too.
    if (p.a.kind == Number::INT) return int_or_float_product(p.a.i, -1);
    return value::floating(p.a.d * -1.0);
}

// ---- bitwise and shifts -------------------------------------------------

Pval bit_and(Pval a, Pval b) {
    // The left operand is converted in a statement of its own: C++ leaves the order of the two
    // sides of & open, and conversions can have effects a script sees.
    int64_t x = value::to_int(a);
    return value::integer(x & value::to_int(b));
}
Pval bit_or(Pval a, Pval b) {
    int64_t x = value::to_int(a);
    return value::integer(x | value::to_int(b));
}
Pval bit_xor(Pval a, Pval b) {
    int64_t x = value::to_int(a);
    return value::integer(x ^ value::to_int(b));
}
Pval bit_not(Pval a) { return value::integer(~value::to_int(a)); }

Pval shl(Pval a, Pval b) {
    int64_t n = value::to_int(b);
    if (n < 0) errors::throw_error("ArithmeticError", "Bit shift by negative number");
    // C++ doesn't define shifts of 64 or more on this type; all bits have left the value, so the
    // answer is 0 and a is not converted.
    if (n >= 64) return value::integer(0);
    // Shifts as unsigned so that bits may move into the sign: 1 << 63 gives INT64_MIN.
    return value::integer(static_cast<int64_t>(static_cast<uint64_t>(value::to_int(a)) << n));
}

Pval shr(Pval a, Pval b) {
    int64_t n = value::to_int(b);
    if (n < 0) errors::throw_error("ArithmeticError", "Bit shift by negative number");
    int64_t x = value::to_int(a);
    // The sign bit fills the whole value, as repeated shifting would: -8 >> 1 is -4, and from 64
    // on a negative number stays at -1.
    if (n >= 64) return value::integer(x < 0 ? -1 : 0);
    return value::integer(x >> n);
}

// ---- concatenation ------------------------------------------------------

Pval concat(Pval a, Pval b) {
    // The right operand is converted first.
    if (type_code(b) == TAVUN_T_STRING) {
        // A string on the right needs no conversion and its bytes are used in place.
        std::string_view right = value::string_bytes(b);
        if (type_code(a) == TAVUN_T_STRING) return value::concat_values(a, right);
        return value::concat_bytes(value::to_string_lossy(a), right);
    }
    // Held in a local so that the bytes stay alive while the left operand is converted and the
    // result is built.
    std::string right = value::to_string_lossy(b);
    if (type_code(a) == TAVUN_T_STRING) return value::concat_values(a, right);
    return value::concat_bytes(value::to_string_lossy(a), right);
}

// ---- increment and decrement --------------------------------------------

Pval increment_string(std::string_view bytes) {
    std::string s(bytes);
    size_t i = s.size();
    bool carry = true;
    // Steps the last character and carries to the left: "a9" turns '9' into '0', carries, turns
    // 'a' into 'b' and gives "b0".
    while (carry && i > 0) {
        char& c = s[--i];
        if (c == '9') {
            c = '0';
        } else if (c == 'Z') {
            c = 'A';
        } else if (c == 'z') {
            c = 'a';
        } else if ((c >= '0' && c < '9') || (c >= 'A' && c < 'Z') || (c >= 'a' && c < 'z')) {
            c++;
            carry = false;
        } else {
            // A character outside 0-9, A-Z and a-z stays as it is and swallows the carry, so "a-9"
            // becomes "a-0".
            carry = false;
        }
    }
    // The carry ran past the first character, so the string grows by one of the same kind: "Zz"
    // becomes "Aa" and then "AAa". This reads the untouched input, since s has already wrapped,
    // and needs a non-empty string, which incdec ensures.
    if (carry) {
        char first = bytes[0];
        char lead = (first >= '0' && first <= '9') ? '1' : (first >= 'A' && first <= 'Z') ? 'A' : 'a';
        s.insert(s.begin(), lead);
    }
    return value::from_string(std::move(s));
}

Pval incdec(Pval v, int32_t delta) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        // Null steps up to 1, but stepping down leaves it null.
        case TAVUN_T_NULL: return delta > 0 ? value::integer(1) : value::null();
        case TAVUN_T_INT: return int_or_float_sum(value::int_of(v), delta);
        case TAVUN_T_FLOAT: return value::floating(value::float_of(v) + delta);
        case TAVUN_T_STRING: {
            std::string_view s = value::string_bytes(v);
            // The empty string gives the string "1" going up and the integer -1 going down.
            if (s.empty()) return delta > 0 ? value::from_str("1") : value::integer(-1);
            // A numeric string steps as its number, by the one numeric-string
            // rule of the conversions.
            value::NumericPrefix p = value::parse_numeric_prefix(s);
            // "5" steps to the integer 6 and "1.5" to the float 2.5; the result is no longer a
            // string.
            if (p.kind == value::NUMERIC_WHOLE) {
                if (!p.is_float) return int_or_float_sum(p.i, delta);
                return value::floating(p.d + delta);
            }
            // Text that isn't wholly numeric can only go up, by one step whatever the size of
            // delta; going down returns it unchanged.
            if (delta > 0) return increment_string(s);
            return v;
        }
        default: return v;
    }
}

// ---- string offsets -----------------------------------------------------

StringOffset string_offset(Pval s, Pval offset, int flag) {
    // Resolves an offset to a byte position, or {false, 0}. With flag 0 a miss gives no message of
    // its own; other values warn or throw, and the warning about trailing text is given for flag 1
    // only.
    const uint64_t L = value::string_length(s);
    int64_t o = 0;
    switch (type_code(offset)) {
        case TAVUN_T_BOOL:
        case TAVUN_T_INT: o = value::int_of(offset); break;
        case TAVUN_T_FLOAT: o = value::float_to_int_saturating(value::float_of(offset)); break;
        case TAVUN_T_STRING: {
            std::string text = value::to_string_lossy(offset);
            size_t p = 0;
            while (p < text.size() && value::is_numeric_space(static_cast<unsigned char>(text[p]))) p++;
            // The number starts after the leading whitespace and includes its sign; digits_begin
            // lets the check below refuse a lone sign.
            size_t start = p;
            if (p < text.size() && (text[p] == '+' || text[p] == '-')) p++;
            size_t digits_begin = p;
            while (p < text.size() && text[p] >= '0' && text[p] <= '9') p++;
            // Overflow fails the parse; a leading "+" is accepted.
            bool ok = p > digits_begin && value::parse_int64(std::string_view(text).substr(start, p - start), o);
            if (!ok) {
                if (flag) errors::throw_error("TypeError", "Cannot access offset of type string on string");
                return {false, 0};
            }
            size_t end = text.size();
            while (end > start && value::is_numeric_space(static_cast<unsigned char>(text[end - 1]))) end--;
            // What is left after the digits, apart from trailing whitespace, is reported, but the
            // offset is still used: "1x" warns and reads position 1, while "1 " is silent.
            if (flag == 1 && end > p) {
                std::string msg = "Illegal string offset \"";
                msg += text;
                msg += '"';
                diag::warning(msg);
            }
            break;
        }
        default: return {false, 0};
    }
    int64_t i = o;
    // Negative offsets count from the end: in a string of 3 bytes, -1 becomes 2, while -4 becomes
    // -1 and fails the range test.
    if (o < 0) i = o + static_cast<int64_t>(L);
    if (i >= 0 && static_cast<uint64_t>(i) < L) return {true, static_cast<uint64_t>(i)};
    // Names the offset as it was given, not the one counted from the end.
    if (flag) diag::warning("Uninitialized string offset " + std::to_string(o));
    return {false, 0};
}

}  // namespace tavun::ops
