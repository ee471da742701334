// Copy-on-write isolation through the exported entry points, the way compiled
// code uses them: every second holder passes tavun_share, every write to a
// held array goes through a separating entry point and stores the result back.
#include <gtest/gtest.h>

#include "array_support/values.h"
#include "gc/alloc.h"
#include "tavun.h"
#include "support/rooted.h"

using namespace testing_arrays;
using testsupport::Rooted;

namespace {

Pval S(const char* s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
Pval list(std::initializer_list<Pval> vs) {
    TavunArray a = TavunArray::with_capacity(0);
    for (Pval v : vs) a.push(v);
    return cow::new_array(a);
}

// $var[$k1][$k2] = $v as compiled code writes it: read the inner value for
// writing, share it (a second holder while it is being written), separate it
// with the write, store it back into the outer array.
void nested_set(Rooted& var, Pval k1, Pval k2, Pval v) {
    Rooted operands = testsupport::array_of({k1, k2, v});
    var = tavun_array_separate(var);
    Rooted inner = tavun_array_get_for_write(var, k1);
    inner = tavun_array_set_cow(inner, k2, v);
    var = tavun_array_set_cow(var, k1, inner);
}

}  // namespace

TEST(CopyOnWrite, AssignmentThenWritesToEitherSide) {
    for (int writer = 0; writer < 2; writer++) {
        Rooted a = list({I(1), I(2)});
        Rooted b = tavun_share(a);  // $b = $a
        Rooted& w = writer == 0 ? a : b;
        w = tavun_array_push_cow(w, I(3));
        w = tavun_array_set_cow(w, I(0), S("x"));
        Rooted& other = writer == 0 ? b : a;
        EXPECT_EQ(dump(other), "[i0;=>i1;,i1;=>i2;,]");
        EXPECT_EQ(dump(w), "[i0;=>s1:x,i1;=>i2;,i2;=>i3;,]");
        EXPECT_NE(a.get().payload, b.get().payload);
        // The writer's copy is private now: a second write is in place.
        uint64_t block = w.get().payload;
        w = tavun_array_set_cow(w, I(5), I(5));
        EXPECT_EQ(w.get().payload, block);
    }
}

TEST(CopyOnWrite, UnsetPopShiftAndPointerMovesSeparate) {
    Rooted a = list({S("p"), S("q"), S("r")});
    Rooted b = tavun_share(a);
    b = tavun_array_unset_cow(b, I(7));  // missing key: still a private copy
    EXPECT_NE(a.get().payload, b.get().payload);
    Rooted c = tavun_share(a);
    EXPECT_EQ(dump(tavun_array_pop_ref(c.slot())), "s1:r");
    Rooted d = tavun_share(a);
    EXPECT_EQ(dump(tavun_array_shift_ref(d.slot())), "s1:p");
    Rooted e = tavun_share(a);
    Pval args[2] = {S("a"), S("b")};
    EXPECT_EQ(dump(tavun_array_unshift_ref(e.slot(), args, 2)), "i5;");
    EXPECT_EQ(dump(e), "[i0;=>s1:a,i1;=>s1:b,i2;=>s1:p,i3;=>s1:q,i4;=>s1:r,]");
    Rooted f = tavun_share(a);
    Rooted moved = tavun_fn_next(f);
    f = tavun_array_iter_val(moved, 0);
    EXPECT_EQ(dump(tavun_fn_current(f)), "s1:q");
    EXPECT_EQ(dump(tavun_fn_current(a)), "s1:p") << "the shared original keeps its pointer";
    EXPECT_EQ(dump(a), "[i0;=>s1:p,i1;=>s1:q,i2;=>s1:r,]");
    EXPECT_EQ(dump(c), "[i0;=>s1:p,i1;=>s1:q,]");
    EXPECT_EQ(dump(d), "[i0;=>s1:q,i1;=>s1:r,]");
}

TEST(CopyOnWrite, NestedArraysStayIsolated) {
    Rooted a = list({list({I(1), I(2)}), I(9)});
    Rooted b = tavun_share(a);
    nested_set(b, I(0), I(1), S("changed"));
    EXPECT_EQ(dump(a), "[i0;=>[i0;=>i1;,i1;=>i2;,],i1;=>i9;,]");
    EXPECT_EQ(dump(b), "[i0;=>[i0;=>i1;,i1;=>s7:changed,],i1;=>i9;,]");
    // And the other way round: writing the original's nested element after
    // the copy was made.
    nested_set(a, I(0), I(0), S("orig"));
    EXPECT_EQ(dump(a), "[i0;=>[i0;=>s4:orig,i1;=>i2;,],i1;=>i9;,]");
    EXPECT_EQ(dump(b), "[i0;=>[i0;=>i1;,i1;=>s7:changed,],i1;=>i9;,]");
}

// A loop of compiled code that keeps a copy of an array at each step and
// then writes a nested element of it ($copies[] = $a; $a[$i % 5][$i / 5] =
// $i;): every copy keeps the contents it had when it was taken. Each step
// passes safepoints, so under collector stress the shared blocks are
// collected around while only the copies reach them.
TEST(CopyOnWrite, CopiesTakenInALoopKeepTheirContents) {
    constexpr int STEPS = 400;
    Rooted a = list({});
    Rooted copies = list({});
    for (int i = 0; i < STEPS; i++) {
        copies = tavun_array_push_cow(copies, tavun_share(a));
        nested_set(a, I(i % 5), I(i / 5), I(i));
    }
    for (int taken = 0; taken < STEPS; taken++) {
        std::string expect = "[";
        for (int g = 0; g < 5 && g < taken; g++) {
            expect += "i" + std::to_string(g) + ";=>[";
            for (int j = g; j < taken; j += 5)
                expect += "i" + std::to_string(j / 5) + ";=>i" + std::to_string(j) + ";,";
            expect += "],";
        }
        ASSERT_EQ(dump(tavun_array_get(copies, I(taken))), expect + "]") << "copy " << taken;
    }
}

// Results of builtins that place element arrays into a new block: writing a
// nested element of the result never reaches the source.
TEST(CopyOnWrite, BuiltinResultsShareElementArraysSafely) {
    struct Case {
        const char* name;
        Pval (*make)(Pval src);
        Pval key;  // where the nested array lands in the result
    };
    const Case cases[] = {
        {"array_merge", [](Pval s) { return tavun_array_merge(s, value::null()); }, I(0)},
        {"array_values", [](Pval s) { return tavun_array_values(s); }, I(0)},
        {"array_slice", [](Pval s) { return tavun_array_slice(s, I(0), value::null(), value::absent()); }, I(0)},
        {"sort", [](Pval s) { return tavun_fn_sort(s, value::absent()); }, I(1)},
        {"asort", [](Pval s) { return tavun_fn_asort(s, value::absent()); }, I(0)},
        {"natsort", [](Pval s) { return tavun_fn_natsort(s); }, I(0)},
        {"shuffle", [](Pval s) { return tavun_fn_shuffle(list({tavun_array_iter_val(s, 0)})); }, I(0)},
        {"array_filter", [](Pval s) { return tavun_fn_array_filter(s, value::absent(), value::absent()); }, I(0)},
        {"array_map null", [](Pval s) { return tavun_fn_array_map(value::null(), s); }, I(0)},
        {"array_splice removed",
         [](Pval s) { return tavun_array_iter_val(tavun_fn_array_splice(s, I(0), I(1), value::absent()), 1); }, I(0)},
        {"reset", [](Pval s) { return tavun_array_iter_val(tavun_fn_reset(tavun_share(s)), 0); }, I(0)},
    };
    for (const Case& c : cases) {
        Rooted src = list({list({I(1), I(2)}), I(0)});
        Rooted result = c.make(src);
        nested_set(result, c.key, I(0), S("w"));
        EXPECT_EQ(dump(src), "[i0;=>[i0;=>i1;,i1;=>i2;,],i1;=>i0;,]") << c.name;
        EXPECT_EQ(dump(tavun_array_get(tavun_array_get(result, c.key), I(0))), "s1:w") << c.name;
    }
    // array_merge_list and array_multisort take their arguments as a list.
    Rooted src = list({list({I(1)})});
    TavunArray args = TavunArray::with_capacity(0);
    args.push(src);
    Rooted arglist = cow::new_array(args);
    Rooted merged = tavun_array_merge_list(reinterpret_cast<const TavunArrayBlock*>(cow::block_of(arglist)));
    nested_set(merged, I(0), I(0), S("w"));
    Pval ms_args[1] = {src};
    Rooted ms = tavun_array_iter_val(tavun_fn___tavun_array_multisort(ms_args, 1), 1);
    nested_set(ms, I(0), I(0), S("w"));
    EXPECT_EQ(dump(src), "[i0;=>[i0;=>i1;,],]");
}

// Object property slots and closure-bound values are value slots like any
// other: storing an array there makes a second holder.
TEST(CopyOnWrite, ArraysInObjectSlotsAndClosureCaptures) {
    Pval* slots = gc::alloc_value_slots(2);  // an object's two property slots
    Pval a = list({I(1)});
    slots[0] = tavun_share(a);  // $this->p = $a
    // $this->p[] = 2 writes through the slot.
    EXPECT_EQ(dump(tavun_array_push_ref(&slots[0], nullptr, 0)), "i1;");
    Pval two = I(2);
    tavun_array_push_ref(&slots[0], &two, 1);
    EXPECT_EQ(dump(a), "[i0;=>i1;,]");
    EXPECT_EQ(dump(slots[0]), "[i0;=>i1;,i1;=>i2;,]");
    // $a[] = 3 afterwards leaves the property alone.
    a = tavun_array_push_cow(a, I(3));
    EXPECT_EQ(dump(slots[0]), "[i0;=>i1;,i1;=>i2;,]");

    // function() use ($a) { $a[] = 'in'; return $a; }: the bound value is a
    // holder of its own; writes inside the closure and outside are separate.
    slots[1] = tavun_share(a);  // captured at closure creation
    Pval inside = tavun_share(slots[1]);  // the closure's local copy on a call
    inside = tavun_array_push_cow(inside, S("in"));
    a = tavun_array_set_cow(a, I(0), S("out"));
    EXPECT_EQ(dump(slots[1]), "[i0;=>i1;,i1;=>i3;,]");
    EXPECT_EQ(dump(inside), "[i0;=>i1;,i1;=>i3;,i2;=>s2:in,]");
    EXPECT_EQ(dump(a), "[i0;=>s3:out,i1;=>i3;,]");
}

TEST(CopyOnWrite, InPlaceEntryPointsWriteTheGivenBlock) {
    Rooted a = list({});
    a = tavun_array_set(a, S("k"), I(1));
    a = tavun_array_push(a, I(2));
    EXPECT_EQ(dump(tavun_array_unshift(a, I(0))), "i3;");
    EXPECT_EQ(dump(tavun_array_shift(a)), "i0;");
    EXPECT_EQ(dump(tavun_array_pop(a)), "i2;");
    tavun_array_unset(a, S("k"));
    EXPECT_EQ(dump(a), "[]");
    EXPECT_EQ(dump(tavun_array_pop(a)), "N");
    EXPECT_EQ(dump(tavun_array_shift(I(4))), "N");
    EXPECT_EQ(dump(tavun_array_unshift(I(4), I(1))), "i0;");
    EXPECT_EQ(dump(tavun_array_set(I(4), I(0), I(1))), "i4;");
}

TEST(CopyOnWrite, SeparateAndNullContainers) {
    EXPECT_EQ(dump(tavun_array_set_cow(value::null(), S("k"), I(1))), "[s1:k=>i1;,]");
    EXPECT_EQ(dump(tavun_array_push_cow(value::absent(), I(1))), "[i0;=>i1;,]");
    EXPECT_EQ(dump(tavun_array_separate(value::null())), "[]");
    EXPECT_EQ(dump(tavun_array_separate(I(3))), "i3;");
    Rooted a = list({I(1)});
    EXPECT_EQ(tavun_array_separate(a).payload, a.get().payload);
    tavun_share(a);
    Rooted b = tavun_array_separate(a);
    EXPECT_NE(b.get().payload, a.get().payload);
    EXPECT_EQ(cow::block_of(b)->shared, 0);
    EXPECT_EQ(cow::block_of(a)->shared, 1);
    Rooted slot = I(5);
    EXPECT_EQ(dump(tavun_array_push_ref(slot.slot(), nullptr, 0)), "N");
    EXPECT_EQ(dump(tavun_array_pop_ref(nullptr)), "N");
    EXPECT_EQ(dump(slot), "i5;");
}

// f($a); $a[] = $x; as compiled code passes a by-value argument: the caller
// lends its array (tavun_share_arg), the callee (here each case's `body`,
// working on its parameter slot as the callee's compiled code would) runs,
// and after a normal return the caller ends the lend with the call's result
// (tavun_share_arg_end). The caller's write afterwards copies exactly when a
// holder of the array may still exist; separation_copies counts the copies.
TEST(CopyOnWrite, WriteAfterByValuePassCopiesOnlyWhileAnotherHolderLives) {
    struct Case {
        const char* what;
        // The callee's work on its parameter; `kept` is where a holder that
        // outlives the call goes, the result is the call's result.
        Pval (*body)(Rooted& param, Rooted& kept);
        bool returns_normally;
        uint64_t caller_copies;  // copies made by the caller's write
    };
    static const Case cases[] = {
        {"reads only", [](Rooted& p, Rooted&) { return tavun_array_get(p, I(0)); }, true, 0},
        {"writes its parameter", [](Rooted& p, Rooted&) {
             p = tavun_array_push_cow(p, S("callee"));
             return I(0);
         }, true, 0},
        {"stores it ($this->p = $x)", [](Rooted& p, Rooted& kept) {
             kept = tavun_share(p);
             return I(0);
         }, true, 1},
        {"returns it", [](Rooted& p, Rooted&) { return p.get(); }, true, 1},
        {"makes a reference of it ($r = &$x)", [](Rooted& p, Rooted& kept) {
             Pval* cell = tavun_ref_new(p);
             kept = tavun_pval_reference(cell);
             p = kept.get();
             return I(0);
         }, true, 1},
        {"binds it in a closure (use ($x))", [](Rooted& p, Rooted& kept) {
             Pval bound = p.get();
             kept = tavun_closure_new("g", 1, &bound, 1);
             return I(0);
         }, true, 1},
        {"passes it on to a call that reads it", [](Rooted& p, Rooted&) {
             Rooted inner = tavun_share_arg(p);
             Pval r = tavun_array_get(inner, I(0));
             return tavun_share_arg_end(p, r);
         }, true, 0},
        {"passes it on to a call that returns it, then drops the result", [](Rooted& p, Rooted&) {
             Rooted inner = tavun_share_arg(p);
             Pval r = inner.get();
             (void)tavun_share_arg_end(p, r);
             return I(0);
         }, true, 1},
        {"throws (the lend never ends)", [](Rooted& p, Rooted&) { return tavun_array_get(p, I(0)); }, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rooted a = list({I(1), I(2)});
        Rooted kept;
        Rooted result;
        {
            Rooted param = tavun_share_arg(a);  // the callee's root slot
            result = c.body(param, kept);
            // A write by the callee never reaches the caller's array.
            EXPECT_EQ(dump(a), "[i0;=>i1;,i1;=>i2;,]");
        }
        if (c.returns_normally) result = tavun_share_arg_end(a, result);
        uint64_t block = a.get().payload, before = cow::separation_copies();
        a = tavun_array_push_cow(a, I(3));
        EXPECT_EQ(cow::separation_copies() - before, c.caller_copies);
        EXPECT_EQ(a.get().payload == block, c.caller_copies == 0);
        EXPECT_EQ(dump(a), "[i0;=>i1;,i1;=>i2;,i2;=>i3;,]");
        // Whatever the callee kept or returned still holds the array as it
        // was passed.
        if (type_code(kept) == TAVUN_T_ARRAY) {
            EXPECT_EQ(dump(kept), "[i0;=>i1;,i1;=>i2;,]");
        }
        if (type_code(kept) == TAVUN_T_REFERENCE) {
            EXPECT_EQ(dump(*reinterpret_cast<Pval*>(kept.get().payload)), "[i0;=>i1;,i1;=>i2;,]");
        }
        if (type_code(result) == TAVUN_T_ARRAY) {
            EXPECT_EQ(dump(result), "[i0;=>i1;,i1;=>i2;,]");
        }
    }
}

// The loop the lend exists for: f($a); $a[] = $i; repeated copies nothing,
// and f($a, $a) with the callee writing one parameter copies once (inside
// the callee), leaving the caller's array held once after both lends end.
TEST(CopyOnWrite, PassThenWriteLoopAndArgumentPassedTwice) {
    Rooted a = list({});
    uint64_t before = cow::separation_copies();
    for (int64_t i = 0; i < 100; i++) {
        Rooted param = tavun_share_arg(a);
        Pval r = tavun_array_count(param) == static_cast<uint64_t>(i) ? I(1) : I(0);
        EXPECT_EQ(dump(tavun_share_arg_end(a, r)), "i1;");
        a = tavun_array_push_cow(a, I(i));
    }
    EXPECT_EQ(cow::separation_copies() - before, 0u);
    EXPECT_EQ(tavun_array_count(a), 100u);

    Rooted b = list({I(7)});
    before = cow::separation_copies();
    {
        Rooted x = tavun_share_arg(b), y = tavun_share_arg(b);
        x = tavun_array_set_cow(x, I(0), I(8));  // the callee's $x[0] = 8
        EXPECT_EQ(dump(y), "[i0;=>i7;,]");
        EXPECT_EQ(cow::block_of(b)->shared, 3);  // two lends
    }
    tavun_share_arg_end(b, value::null());
    EXPECT_NE(cow::block_of(b)->shared, 0);  // one lend still open
    tavun_share_arg_end(b, value::null());
    EXPECT_EQ(cow::block_of(b)->shared, 0);
    b = tavun_array_set_cow(b, I(0), I(9));
    EXPECT_EQ(cow::separation_copies() - before, 1u);
    EXPECT_EQ(dump(b), "[i0;=>i9;,]");

    // A block shared for good stays so through a lend and its end.
    Rooted c = list({I(1)});
    Rooted d = tavun_share(c);
    tavun_share_arg_end(c, tavun_share_arg(c));
    tavun_share_arg_end(c, value::null());
    EXPECT_EQ(cow::block_of(c)->shared, 1);
}
