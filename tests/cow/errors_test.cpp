// Errors and diagnostics of the entry points and builtins, raised inside the
// runtime as errors::Raise (the exported boundary turns them into PHP throws).
#include <gtest/gtest.h>

#include <functional>

#include "array_support/values.h"
#include "builtins/array/builtins.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "support/test_guards.h"

using namespace testing_arrays;

namespace {

// Turns the outcome of a call into one comparable string: class name, a colon and the message. A
// call that raises nothing yields a fixed marker, so a missing error fails the comparison and
// shows up in the test output. An exception of another type is not caught here and reaches gtest.
std::string raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Raise& r) {
        return r.class_name() + ": " + r.message();
    }
    return "(nothing raised)";
}

Pval I(int64_t i) { return value::integer(i); }
Pval S(const char* s) { return value::from_str(s); }

}  // namespace

TEST(ArrayErrors, MessagesOfFailingWrites) {
    // Each row pairs a call with the exact text raised() must give. The calls go to the cow and
    // builtins functions directly, because the catch in raised() needs the C++ exception itself.
    struct Case {
        std::function<void()> f;
        const char* expected;
    } cases[] = {
        {[] { cow::set_cow(I(5), I(0), I(1)); }, "Error: Cannot use a scalar value as an array"},
        {[] { cow::set_cow(value::boolean(true), I(0), I(1)); }, "Error: Cannot use a scalar value as an array"},
        {[] { cow::push_cow(value::floating(1.5), I(1)); }, "Error: Cannot use a scalar value as an array"},
        {[] { cow::set_cow(value::empty_string(), I(0), S("x")); }, "Error: Cannot use a scalar value as an array"},
        {[] { cow::set_cow(S("abc"), S("1.0"), S("x")); }, "TypeError: Cannot access offset of type string on string"},
        {[] { cow::set_cow(S("abc"), I(0), value::empty_string()); }, "Error: Cannot assign an empty string to a string offset"},
        {[] { cow::get(S("abc"), S("x")); }, "TypeError: Cannot access offset of type string on string"},
        {[] {
             // In a real block: the throw below skips any cleanup of a local.
             TavunArray& l = *value::array_block(value::from_array(TavunArray::with_capacity(0)));
             // The first list element is a valid array and the second is an int. Arguments are
             // numbered from 1 in the message, so the element at index 1 is reported as #2.
             l.push(cow::empty_array());
             l.push(I(3));
             cow::merge_list(&l);
         },
         "TypeError: array_merge(): Argument #2 must be of type array, int given"},
        {[] { cow::move_pointer(S("x"), cow::Move::Next); },
         "TypeError: next(): Argument #1 ($array) must be of type array, string given"},
        {[] { cow::move_pointer(I(1), cow::Move::End); }, "TypeError: end(): Argument #1 ($array) must be of type array, int given"},
        {[] { cow::pointer(cow::Pointer::key, value::null()); },
         "TypeError: key(): Argument #1 ($array) must be of type array, null given"},
        {[] { builtins::array_filter(S("x"), value::null(), value::absent()); },
         "TypeError: array_filter(): Argument #1 ($array) must be of type array, string given"},
        {[] { builtins::array_map(value::null(), I(1)); }, "TypeError: array_map(): Argument #2 ($array) must be of type array, int given"},
        {[] {
             // The null callback is itself argument #1 and the empty array is a valid #2, so v[2]
             // is the one reported, as #3.
             Pval v[3] = {value::null(), cow::empty_array(), S("q")};
             builtins::array_map_v(v, 3);
         },
         "TypeError: array_map(): Argument #3 must be of type array, string given"},
        {[] { builtins::array_map_v(nullptr, 1); }, "ArgumentCountError: array_map() expects at least 2 arguments, 1 given"},
        {[] { builtins::array_search(I(1), value::null(), value::absent(), true, "array_search"); },
         "TypeError: array_search(): Argument #2 ($haystack) must be of type array, null given"},
        {[] { builtins::array_splice(I(1), I(0), value::absent(), value::absent()); },
         "TypeError: array_splice(): Argument #1 ($array) must be of type array, int given"},
        {[] {
             // A string is neither an array to sort nor an integer flag, hence the wording that
             // differs from the usual type message.
             Pval v[1] = {S("x")};
             builtins::array_multisort(v, 1);
         },
         "TypeError: array_multisort(): Argument #1 ($array) must be an array or a sort flag"},
        {[] {
             // Two columns of lengths 2 and 1: both are valid arrays, so the failure comes from
             // comparing their sizes.
             TavunArray a = TavunArray::with_capacity(0), b = TavunArray::with_capacity(0);
             a.push(I(1));
             a.push(I(2));
             b.push(I(1));
             Pval v[2] = {cow::new_array(a), cow::new_array(b)};
             builtins::array_multisort(v, 2);
         },
         "ValueError: Array sizes are inconsistent"},
        {[] { builtins::extract_count(I(1)); }, "TypeError: extract(): Argument #1 ($array) must be of type array, int given"},
        {[] { builtins::defined_vars(I(1)); }, "TypeError: get_defined_vars(): Argument #1 must be of type array, int given"},
    };
    for (const Case& c : cases) EXPECT_EQ(raised(c.f), c.expected);
}

TEST(ArrayErrors, StringOffsetWarningsAndQuietReads) {
    // Collects the warnings in the order they are emitted. The sink's lambda captures nothing and
    // reaches this vector through the context pointer.
    std::vector<std::string> seen;
    diag::set_test_sink([](int, std::string_view m, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(m); },
                        &seen);
    // "abc" has length 3, so -3 is the lowest offset inside it and -4 falls one before the start.
    // The write warns and gives back the string unchanged instead of raising.
    EXPECT_EQ(dump(cow::set_cow(S("abc"), I(-4), S("x"))), "s3:abc");
    EXPECT_EQ(dump(cow::get(S("abc"), I(10))), "s0:");
    // The quiet read of the same offset gives null where the plain read gives an empty string, and
    // it adds no warning. That is why four calls leave three messages.
    EXPECT_EQ(dump(cow::get_quiet(S("abc"), I(10))), "N");
    EXPECT_EQ(dump(cow::get(S("abc"), I(-4))), "s0:");
    // The sink holds a pointer to the local vector, so it is removed before the assertion below,
    // which can leave the test early.
    diag::set_test_sink(nullptr, nullptr);
    // An ASSERT rather than an EXPECT, since the lines below index the vector and need all three
    // elements.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "Illegal string offset -4");
    EXPECT_EQ(seen[1], "Uninitialized string offset 10");
    EXPECT_EQ(seen[2], "Uninitialized string offset -4");
}

TEST(ArrayErrors, CountsAndNonArrays) {
    // The two counts differ on a non-array: cow::count gives 1 for a string or an int and 0 for
    // null, while tavun_array_count gives 0 for the same string.
    EXPECT_EQ(cow::count(S("abc")), 1);
    EXPECT_EQ(cow::count(value::null()), 0);
    EXPECT_EQ(cow::count(I(0)), 1);
    EXPECT_EQ(tavun_array_count(S("abc")), 0u);
    // From here on the entry points answer a non-array quietly: null for a key or an element, an
    // empty array for keys and slice, and the operand itself for unset.
    EXPECT_EQ(dump(tavun_array_iter_key(S("abc"), 0)), "N");
    EXPECT_EQ(dump(tavun_array_keys(I(1))), "[]");
    EXPECT_EQ(dump(tavun_array_slice(I(1), I(0), value::absent(), value::absent())), "[]");
    EXPECT_EQ(dump(tavun_array_get(I(1), I(0))), "N");
    EXPECT_EQ(dump(tavun_array_unset_cow(I(1), I(0))), "i1;");
}

// The entries compiled code calls for in_array, array_search,
// array_key_exists and sizeof raise the built-ins' TypeError for a container
// that is not an array, as a call by name does; the container test
// tavun_array_key_exists only answers false.
TEST(ArrayErrors, SearchBuiltinsRefuseANonArray) {
    // Must come before the first use of thrown() below, which catches the TestThrown that this
    // routine delivers in place of a throw into compiled code.
    testsupport::install_test_throw_routine();
    // Builds the same "Class: message" form as raised(), but from the thrown PHP object: the class
    // name comes from the object and the message from its exception slot 0.
    auto thrown = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const testsupport::TestThrown& t) {
            return objects::class_name_of(t.value) + ": " + value::to_string_lossy(errors::exception_slot(t.value, 0));
        }
        return "(nothing thrown)";
    };
    EXPECT_EQ(thrown([] { tavun_in_array(I(0), S("abc"), value::absent()); }),
              "TypeError: in_array(): Argument #2 ($haystack) must be of type array, string given");
    EXPECT_EQ(thrown([] { tavun_in_array(I(0), value::null(), value::boolean(true)); }),
              "TypeError: in_array(): Argument #2 ($haystack) must be of type array, null given");
    EXPECT_EQ(thrown([] { tavun_fn_array_search(I(0), I(5), value::absent()); }),
              "TypeError: array_search(): Argument #2 ($haystack) must be of type array, int given");
    // The message names array_key_exists although the entry point is called key_exists; sizeof
    // below reports under its own name.
    EXPECT_EQ(thrown([] { tavun_fn_key_exists(I(0), S("abc")); }),
              "TypeError: array_key_exists(): Argument #2 ($array) must be of type array, string given");
    EXPECT_EQ(thrown([] { tavun_fn_sizeof(I(1), value::absent()); }),
              "TypeError: sizeof(): Argument #1 ($value) must be of type Countable|array, int given");
    EXPECT_FALSE(tavun_array_key_exists(I(0), S("abc")));
    // One element, value 7 at key 0: in_array finds it by the value 7, key_exists by the key 0.
    Pval list = value::list_from_values({I(7)});
    EXPECT_EQ(dump(tavun_in_array(I(7), list, value::absent())), "b1");
    EXPECT_EQ(dump(tavun_fn_key_exists(I(0), list)), "b1");
    // The empty array without a block is an array too.
    EXPECT_EQ(dump(tavun_fn_key_exists(I(0), Pval{0, TAVUN_T_ARRAY})), "b0");
    EXPECT_EQ(dump(tavun_in_array(I(0), Pval{0, TAVUN_T_ARRAY}, value::absent())), "b0");
}

TEST(ArrayErrors, RecursiveCountOfAVeryDeepValue) {
    // 400,000 arrays each holding the next and one int: a walk on the native
    // stack would overflow it long before the end.
    constexpr int DEPTH = 400000;
    // The innermost array stays empty and so adds nothing to the count.
    Pval inner = cow::new_array(TavunArray::with_capacity(0));
    // Builds from the inside out, so making the value needs no recursion. Each array has one
    // holder, the next array around it, and therefore is not shared.
    for (int i = 0; i < DEPTH; i++) {
        TavunArray a = TavunArray::with_capacity(2);
        a.set(I(0), inner);
        a.set(I(1), I(i));
        inner = cow::new_array(a);
    }
    // Each of the 400,000 wrappers contributes two entries, the nested array and the int, which
    // gives 800,000.
    EXPECT_EQ(cow::count_recursive(*cow::block_of(inner)), int64_t{2} * DEPTH);
}

TEST(ExtractAndDefinedVars, VariableTables) {
    TavunArray a = TavunArray::with_capacity(0);
    a.set(S("a"), I(1));
    a.set(S("1x"), I(2));
    a.set(S("this"), I(3));
    a.set(S("_b"), value::null());
    a.set(I(5), I(4));
    a.set(S("\xc3\xa9t\xc3\xa9"), I(6));
    Pval arr = cow::new_array(a);
    // Three of the six entries count: a, _b and the name made of UTF-8 bytes. The others are a
    // name starting with a digit, the reserved name this and an integer key.
    EXPECT_EQ(dump(tavun_fn___tavun_extract_count(arr)), "i3;");
    // The third argument is the variable's current value and the fourth tells whether a current
    // value wins. With 1 the existing 9 stays, with 0 the array's 1 replaces it, and a null
    // current value gives way even with 1.
    EXPECT_EQ(dump(tavun_fn___tavun_extract_get(arr, S("a"), I(9), I(1))), "i9;");
    EXPECT_EQ(dump(tavun_fn___tavun_extract_get(arr, S("a"), I(9), I(0))), "i1;");
    EXPECT_EQ(dump(tavun_fn___tavun_extract_get(arr, S("a"), value::null(), I(1))), "i1;");
    // The array holds null under _b, and the current 9 is kept although the last argument is 0. A
    // container that is not an array likewise gives back the current value.
    EXPECT_EQ(dump(tavun_fn___tavun_extract_get(arr, S("_b"), I(9), I(0))), "i9;");
    EXPECT_EQ(dump(tavun_fn___tavun_extract_get(I(0), S("a"), I(9), I(0))), "i9;");

    TavunArray t = TavunArray::with_capacity(0);
    t.set(S("x"), I(1));
    // An absent value marks a variable that is not set, so its entry is dropped from the result,
    // while the null entry after it is kept.
    t.set(S("unset"), value::absent());
    t.set(S("n"), value::null());
    EXPECT_EQ(dump(tavun_fn___tavun_defined_vars(cow::new_array(t))), "[s1:x=>i1;,s1:n=>N,]");
}

TEST(NaturalOrder, Comparisons) {
    struct Case {
        const char *a, *b;
        // Expected results of the case-sensitive and the case-insensitive comparison. Digit runs
        // compare as numbers, so img12 follows img10 but img2 precedes it, and leading zeros do
        // not count: a01 equals a1. A1 against a1 is the row where the two results differ. Byte
        // 0x80 sorts after z, so bytes compare as unsigned.
        int cmp, casecmp;
    } cases[] = {
        {"img12", "img10", 1, 1}, {"img2", "img10", -1, -1}, {"a01", "a1", 0, 0},  {"0", "00", 0, 0},
        {"a01b", "a1c", -1, -1},  {"", "a", -1, -1},         {"a", "", 1, 1},      {"abc", "ab", 1, 1},
        {"A1", "a1", -1, 0},      {"x 2", "x2", -1, -1},     {"\x80", "z", 1, 1},  {"", "", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value::int_of(tavun_fn_strnatcmp(S(c.a), S(c.b))), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(value::int_of(tavun_fn_strnatcasecmp(S(c.a), S(c.b))), c.casecmp) << c.a << " " << c.b;
    }
}
