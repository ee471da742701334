// Failures of the sorts: argument type errors, and a comparator that throws
// in the middle of a large usort. The throw must reach the caller's try frame
// (here a setjmp standing in for compiled code) only after the sort's own
// frames are gone: nothing leaks (checked by the sanitizer build) and the
// argument array is unchanged.
#include <gtest/gtest.h>

#include <algorithm>

#include "array_support/values.h"
#include "builtins/array/builtins.h"
#include "builtins/array/sort.h"
#include "errors/errors.h"
#include "gc/roots.h"
#include "objects/object.h"
#include "support/allocated.h"
#include "tavun.h"
#include "support/rooted.h"

using namespace testing_arrays;
using testsupport::Rooted;

namespace {

std::string raised_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Raise& r) {
        return r.class_name() + ": " + r.message();
    }
    return "(nothing raised)";
}

}  // namespace

TEST(SortErrors, NonArrayArgumentNamesTheBuiltin) {
    using builtins::Order;
    using builtins::Side;
    struct Case {
        Pval arg;
        const char* name;
        const char* expected;
    } cases[] = {
        {value::null(), "sort", "TypeError: sort(): Argument #1 ($array) must be of type array, null given"},
        {value::integer(5), "usort", "TypeError: usort(): Argument #1 ($array) must be of type array, int given"},
        {value::from_str("abc"), "ksort", "TypeError: ksort(): Argument #1 ($array) must be of type array, string given"},
        {value::floating(1.5), "arsort", "TypeError: arsort(): Argument #1 ($array) must be of type array, float given"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(raised_message([&] { builtins::sort_array(c.arg, value::integer(0), {c.name, Side::Value, Order::Ascending, true}); }),
                  c.expected);
    EXPECT_EQ(raised_message([] { builtins::nat_sort_array(value::boolean(true), true, "natcasesort"); }),
              "TypeError: natcasesort(): Argument #1 ($array) must be of type array, bool given");
    EXPECT_EQ(raised_message([] { builtins::shuffle(value::from_str("abc")); }),
              "TypeError: shuffle(): Argument #1 ($array) must be of type array, string given");
}

// array_multisort's flags as php-cli 8.2 reads them: only ints, an order
// (3 or 4, the case bit aside) and a sort type each once per array, never
// before the first array; the texts are php-cli's.
TEST(SortErrors, MultisortFlagsAreIntsEachKindOncePerArray) {
    const Pval one = parse("[i0;=>i1;,]");
    const Pval two = parse("[i0;=>i1;,i1;=>i2;,]");
    const std::string not_again = " must be an array or a sort flag that has not already been specified";
    struct Case {
        std::vector<Pval> args;
        std::string expected;
    } cases[] = {
        {{value::integer(1)}, "TypeError: array_multisort(): Argument #1 ($array)" + not_again},
        {{value::integer(99)}, "ValueError: array_multisort(): Argument #1 ($array) must be a valid sort flag"},
        {{value::null()}, "TypeError: array_multisort(): Argument #1 ($array) must be an array or a sort flag"},
        {{value::from_str("x")}, "TypeError: array_multisort(): Argument #1 ($array) must be an array or a sort flag"},
        {{one, value::integer(3), value::integer(3)}, "TypeError: array_multisort(): Argument #3" + not_again},
        {{one, value::integer(3), value::integer(11)}, "TypeError: array_multisort(): Argument #3" + not_again},
        {{one, value::integer(0), value::integer(2)}, "TypeError: array_multisort(): Argument #3" + not_again},
        {{one, value::integer(99)}, "ValueError: array_multisort(): Argument #2 must be a valid sort flag"},
        {{one, value::from_str("x")}, "TypeError: array_multisort(): Argument #2 must be an array or a sort flag"},
        {{one, value::boolean(true)}, "TypeError: array_multisort(): Argument #2 must be an array or a sort flag"},
        {{one, value::floating(1.5)}, "TypeError: array_multisort(): Argument #2 must be an array or a sort flag"},
        {{one, two}, "ValueError: Array sizes are inconsistent"},
        {{one, value::integer(3), value::integer(2), one, value::integer(4), value::integer(1 | 8)}, "(nothing raised)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(raised_message([&] { builtins::array_multisort(c.args.data(), static_cast<uint32_t>(c.args.size())); }),
                  c.expected)
            << c.expected;
}

TEST(SortErrors, ComparatorThrowingMidSortReachesTheCallerWithTheArrayUnchanged) {
    const int64_t n = 100000;
    TavunArray a = TavunArray::with_capacity(n);
    for (int64_t i = 0; i < n; i++) a.push(value::integer((i * 7919) % n));
    Rooted array = cow::share(cow::new_array(a));
    const std::string before = dump(array);

    int calls = 0;
    Rooted boom = value::from_str("comparator exception");
    Rooted cb = native_callable([&](const Pval* args, uint32_t, bool& threw) {
        if (++calls == 50000) {
            threw = true;
            return boom.get();
        }
        return value::integer(value::int_of(args[0]) < value::int_of(args[1]) ? -1 : 1);
    });
    Rooted caught;
    // Two rounds: the first warms up whatever the runtime allocates once; the
    // second must give back every byte it took (the 3 MB copy, the merge
    // buffer) before the exception lands.
    size_t before_round = 0;
    for (int round = 0; round < 2; round++) {
        calls = 0;
        before_round = allocated_bytes();
        ASSERT_TRUE(throws_to_caller([&] { tavun_fn_usort(array, cb); }, *caught.slot()))
            << "the exception must reach the caller";
    }
    EXPECT_EQ(allocated_bytes(), before_round) << "the sort's storage is released before the throw";
    EXPECT_EQ(calls, 50000) << "no comparison after the throw";
    EXPECT_EQ(caught.get().payload, boom.get().payload);
    EXPECT_EQ(caught.get().tag, boom.get().tag);
    EXPECT_EQ(dump(array), before);

    // The same comparator without the throw sorts the same array.
    calls = -1000000000;
    // The reading loop passes a safepoint every 500 elements, as a loop
    // of compiled code does at its back-edge (under collector stress each
    // collects with both large arrays live).
    Rooted sorted = tavun_fn_usort(array, cb);
    for (int64_t i = 0; i < n; i++) {
        ASSERT_EQ(value::int_of(tavun_array_iter_val(sorted, i)), i);
        if (i % 500 == 0) tavun_gc_safepoint();
    }
}

TEST(SortErrors, CallbackThrowInArrayBuiltinsPropagates) {
    Rooted boom = value::from_str("callback exception");
    Rooted cb = native_callable([&](const Pval* args, uint32_t, bool& threw) {
        if (value::int_of(args[0]) == 3) {
            threw = true;
            return boom.get();
        }
        return args[0];
    });
    TavunArray a = TavunArray::with_capacity(0);
    for (int i = 1; i <= 5; i++) a.push(value::integer(i));
    Rooted array = cow::new_array(a);
    for (int which = 0; which < 3; which++) {
        Rooted caught = value::null();
        bool landed = throws_to_caller(
            [&] {
                if (which == 0) tavun_fn_array_map(cb, array);
                if (which == 1) tavun_fn_array_filter(array, cb, value::absent());
                if (which == 2) tavun_fn_uasort(array, cb);
            },
            *caught.slot());
        EXPECT_TRUE(landed) << which;
        EXPECT_EQ(caught.get().payload, boom.get().payload) << which;
    }
    EXPECT_EQ(dump(array), "[i0;=>i1;,i1;=>i2;,i2;=>i3;,i3;=>i4;,i4;=>i5;,]");
}

TEST(Shuffle, PermutesValuesAndRenumbers) {
    TavunArray a = TavunArray::with_capacity(0);
    a.set(value::from_str("x"), value::integer(1));
    a.set(value::from_str("y"), value::integer(2));
    Rooted small = cow::new_array(a);
    bool seen[2] = {false, false};
    for (int i = 0; i < 64; i++) {
        Rooted r = tavun_fn_shuffle(small);
        std::string d = dump(r);
        ASSERT_TRUE(d == "[i0;=>i1;,i1;=>i2;,]" || d == "[i0;=>i2;,i1;=>i1;,]") << d;
        seen[d == "[i0;=>i2;,i1;=>i1;,]"] = true;
        EXPECT_EQ(dump(tavun_array_push_cow(r, value::null())).substr(d.size() - 1), "i2;=>N,]");
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "both orders appear in 64 shuffles";

    TavunArray big = TavunArray::with_capacity(1000);
    for (int i = 0; i < 1000; i++) big.push(value::integer(i));
    Rooted r = tavun_fn_shuffle(cow::new_array(big));
    std::vector<bool> hit(1000, false);
    int fixed = 0;
    for (int i = 0; i < 1000; i++) {
        int64_t v = value::int_of(tavun_array_iter_val(r, i));
        ASSERT_FALSE(hit[v]);
        hit[v] = true;
        fixed += v == i;
        tavun_gc_safepoint();  // the loop's back-edge
    }
    EXPECT_LT(fixed, 20);
}

// Callbacks named by string go through the callable module: a builtin found
// by name, and one that raises in the middle of the sort (array_map called
// with two ints), whose TypeError reaches the caller.
TEST(SortCallables, BuiltinCallbacksByName) {
    TavunArray a = TavunArray::with_capacity(0);
    for (const char* s : {"img12", "img10", "IMG2", "img2"}) a.push(value::from_str(s));
    Rooted array = cow::new_array(a);
    bind_program();
    EXPECT_EQ(dump(tavun_fn_usort(array, value::from_str("strnatcasecmp"))),
              "[i0;=>s4:IMG2,i1;=>s4:img2,i2;=>s5:img10,i3;=>s5:img12,]");

    TavunArray big = TavunArray::with_capacity(0);
    for (int i = 0; i < 5000; i++) big.push(value::integer((i * 31) % 5000));
    Rooted numbers = cow::new_array(big);
    const std::string before = dump(numbers);
    Rooted caught = value::null();
    ASSERT_TRUE(throws_to_caller([&] { tavun_fn_usort(numbers, value::from_str("array_map")); }, *caught.slot()));
    // The exception object (its message while exceptions are still raised as
    // their message alone).
    Rooted message = caught.get();
    if (objects::is_object(caught)) {
        EXPECT_EQ(objects::class_name_of(caught), "TypeError");
        message = objects::object_block(caught)->slots[0];
    }
    // PHP's text: array_map(3, 1) refuses its first argument first.
    EXPECT_EQ(dump(message), "s95:array_map(): Argument #1 ($callback) must be a valid callback or null, no array or string given");
    EXPECT_EQ(dump(numbers), before);
}

// array_map keeps the callback results it has collected so far on the shadow
// stack while it calls the callback again (a collection may run inside the
// callback), and drops them when it returns or unwinds.
TEST(ArrayMapRoots, EarlierResultsArePinnedDuringLaterCalls) {
    std::vector<uint64_t> made;
    bool all_pinned = true;
    Pval cb = native_callable([&](const Pval* args, uint32_t, bool& threw) {
        std::vector<uint64_t> roots = gc::shadow_stack::addresses();
        for (uint64_t block : made)
            if (std::find(roots.begin(), roots.end(), block) == roots.end()) all_pinned = false;
        if (value::int_of(args[0]) == 99) {
            threw = true;
            return value::from_str("stop");
        }
        TavunArray fresh = TavunArray::with_capacity(1);
        fresh.push(args[0]);
        Pval r = cow::new_array(fresh);
        made.push_back(r.payload);
        return r;
    });
    TavunArray a = TavunArray::with_capacity(0);
    for (int i = 0; i < 20; i++) a.push(value::integer(i));
    uint64_t depth = gc::shadow_stack::depth();
    Pval r = tavun_fn_array_map(cb, cow::new_array(a));
    EXPECT_EQ(tavun_array_count(r), 20u);
    EXPECT_TRUE(all_pinned);
    EXPECT_EQ(gc::shadow_stack::depth(), depth);

    TavunArray b = TavunArray::with_capacity(0);
    for (int i = 95; i < 100; i++) b.push(value::integer(i));
    Pval with_throw = cow::new_array(b);
    made.clear();
    Pval caught{};
    EXPECT_TRUE(throws_to_caller([&] { tavun_fn_array_map(cb, with_throw); }, caught));
    EXPECT_EQ(gc::shadow_stack::depth(), depth) << "the pin frame is dropped when the callback throws";
}
