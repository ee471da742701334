// usort and array_map with compiled callbacks, through the program's call
// guard and throw routine, as the compiler would emit:
//
//   class CmpError {}
//   function by_value($a, $b) {
//       if (++$GLOBALS['calls'] == $GLOBALS['throw_at']) throw new CmpError();
//       return $a <=> $b;
//   }
//   function sort_guarded($list) {
//       try { $sorted = usort_result($list, 'by_value'); return $sorted; }
//       catch (CmpError $e) { return 'caught'; }
//   }
//
// The comparator throws in the middle of a usort over 10^5 values: the
// exception reaches sort_guarded's catch, the sort's storage is released
// before the throw lands, and the argument array is unchanged.
#include <gtest/gtest.h>

#include <string>

#include "compiled.h"
#include "support/allocated.h"
#include "support/rooted.h"

using namespace tavun::compiled;
using testsupport::Rooted;

namespace {

constexpr uint32_t CMP_ERROR = 11;
int64_t calls = 0;
int64_t throw_at = -1;

Pval by_value(Pval a, Pval b) {
    Frame<2> f;
    f.enter_with({a, b});
    if (++calls == throw_at) throw_value(tavun_new_object(CMP_ERROR, 0, "CmpError", 8));
    int64_t x = static_cast<int64_t>(f[0].payload), y = static_cast<int64_t>(f[1].payload);
    return f.leave(integer(x < y ? -1 : (x > y ? 1 : 0)));
}

Pval doubled(Pval v) {
    Frame<1> f;
    f.enter_with({v});
    if (++calls == throw_at) throw_value(tavun_new_object(CMP_ERROR, 0, "CmpError", 8));
    return f.leave(integer(static_cast<int64_t>(f[0].payload) * 2));
}

// try { return <builtin>($list, ...); } catch (CmpError $e) { return 'caught'; }
Pval guarded(Pval list, bool map) {
    Frame<2> f;  // $list, $result
    f.enter_with({list});
    Try t;
    TAVUN_TRY(t) {
        f[1] = map ? tavun_fn_array_map(str("doubled"), f[0]) : tavun_fn_usort(f[0], str("by_value"));
        t.close();
    } else {
        Pval e = t.caught();
        if (!is_a(e, "CmpError")) rethrow(e);
        f[1] = str("caught");
    }
    return f.leave(f[1]);
}

Pval shuffled(int64_t n) {
    Pval a = tavun_array_separate(null());
    for (int64_t i = 0; i < n; i++) a = tavun_array_push_cow(a, integer((i * 7919) % n));
    return tavun_share(a);
}

bool same_list(Pval a, Pval b) {
    uint64_t n = tavun_array_count(a);
    if (n != tavun_array_count(b)) return false;
    for (uint64_t i = 0; i < n; i++)
        if (!same(tavun_array_iter_val(a, i), tavun_array_iter_val(b, i))) return false;
    return true;
}

class CompiledCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        tavun_register_class(CMP_ERROR, "CmpError", 8, 0, nullptr, 0, nullptr, 0, 0);
        register_function("by_value", by_value, 2);
        register_function("doubled", doubled, 1);
        calls = 0;
        throw_at = -1;
    }
};

TEST_F(CompiledCallbacks, UsortWithACompiledComparator) {
    const int64_t n = 2000;
    Rooted list = shuffled(n);
    Rooted r = guarded(list, false);
    ASSERT_EQ(type_of(r), TAVUN_T_ARRAY);
    // A safepoint at each back-edge of the reading loop, as compiled code
    // passes one: under collector stress each collects.
    for (int64_t i = 0; i < n; i++) {
        ASSERT_EQ(static_cast<int64_t>(tavun_array_iter_val(r, i).payload), i);
        tavun_gc_safepoint();
    }
    EXPECT_EQ(static_cast<int64_t>(tavun_array_iter_val(list, 0).payload), 0) << "list[0] is 0 as built";
    EXPECT_EQ(static_cast<int64_t>(tavun_array_iter_val(list, 1).payload), 7919 % n);
}

TEST_F(CompiledCallbacks, ComparatorThrowingMidSortIsCaughtByTheCaller) {
    const int64_t n = 100000;
    Rooted list = shuffled(n);
    Rooted copy = tavun_array_merge(list, null());
    uint64_t roots = tavun_gc_roots_depth();
    TryFrame* head = try_chain_head_get();

    size_t before = 0;
    for (int round = 0; round < 2; round++) {  // the first round warms up one-time allocations
        calls = 0;
        throw_at = 60000;
        before = allocated_bytes();
        Rooted r = guarded(list, false);
        ASSERT_EQ(type_of(r), TAVUN_T_STRING);
        EXPECT_EQ(r.get().payload, str("caught").payload);
        EXPECT_EQ(calls, 60000) << "the sort stops at the throw";
    }
    EXPECT_EQ(allocated_bytes(), before) << "the sort's copy and buffers are gone before the catch runs";
    EXPECT_TRUE(same_list(list, copy)) << "the argument is unchanged";
    EXPECT_EQ(tavun_gc_roots_depth(), roots);
    EXPECT_EQ(try_chain_head_get(), head);
}

// The comparator in each of the forms a script passes it: resolved once per
// sort either to the compiled entry (called straight through the native
// guard) or, for the rest, called as any callable; every form sorts alike,
// and after a throw the borrow, root and call-frame depths are as before.
// try { usort($list, $comparator); } catch (CmpError $e) {} with the
// comparator throwing at its 100th call.
void usort_throwing_at_100(const char* what, Pval list, Pval comparator) {
    throw_at = 100;
    calls = 0;
    Frame<2> f;
    f.enter_with({list, comparator});
    Try t;
    TAVUN_TRY(t) {
        (void)tavun_fn_usort(f[0], f[1]);
        t.close();
        ADD_FAILURE() << what << ": no throw";
    } else {
        EXPECT_TRUE(is_a(t.caught(), "CmpError")) << what;
    }
    f.leave();
    EXPECT_EQ(calls, 100) << what;
}

TEST_F(CompiledCallbacks, ComparatorFormsSortAlikeAndLeaveNoDepthBehind) {
    const int64_t n = 500;
    struct Case {
        const char* what;
        Pval comparator;
        bool compiled;  // by_value itself: numeric order, and it can be made to throw
    };
    const Case cases[] = {
        {"name", str("by_value"), true},
        {"name in another case", str("BY_VALUE"), true},
        {"name with a leading backslash", str("\\by_value"), true},
        {"Closure of the name", tavun_closure_new("by_value", 8, nullptr, 0), true},
        {"built-in by name (text order)", str("strcmp"), false},
    };
    // The comparators (the Closure is an object) stay rooted across the
    // safepoints of the cases.
    Rooted held = testsupport::array_of({cases[0].comparator, cases[1].comparator, cases[2].comparator,
                                         cases[3].comparator, cases[4].comparator});
    Rooted list = shuffled(n);
    for (const Case& c : cases) {
        const uint64_t native = tavun_gc_native_depth(), calls_depth = tavun_get_call_stack_depth();
        calls = 0;
        throw_at = -1;
        Rooted r = tavun_fn_usort(list, c.comparator);
        ASSERT_EQ(type_of(r), TAVUN_T_ARRAY) << c.what;
        bool ordered = true;
        for (int64_t i = 1; i < n && ordered; i++) {
            Pval a = tavun_array_iter_val(r, static_cast<uint64_t>(i - 1)), b = tavun_array_iter_val(r, static_cast<uint64_t>(i));
            ordered = c.compiled ? a.payload <= b.payload
                                 : std::to_string(static_cast<int64_t>(a.payload)) <= std::to_string(static_cast<int64_t>(b.payload));
            tavun_gc_safepoint();  // the loop's back-edge
        }
        EXPECT_TRUE(ordered) << c.what;
        EXPECT_EQ(tavun_array_count(r), static_cast<uint64_t>(n)) << c.what;
        if (c.compiled) usort_throwing_at_100(c.what, list, c.comparator);
        EXPECT_EQ(tavun_gc_native_depth(), native) << c.what;
        EXPECT_EQ(tavun_get_call_stack_depth(), calls_depth) << c.what;
    }
}

TEST_F(CompiledCallbacks, ArrayMapCallbackThrowing) {
    Rooted list = shuffled(1000);
    throw_at = 500;
    Rooted r = guarded(list, true);
    EXPECT_EQ(r.get().payload, str("caught").payload);
    calls = 0;
    throw_at = -1;
    r = guarded(list, true);
    ASSERT_EQ(tavun_array_count(r), 1000u);
    EXPECT_EQ(static_cast<int64_t>(tavun_array_iter_val(r, 1).payload), 2 * (7919 % 1000));
}

}  // namespace
