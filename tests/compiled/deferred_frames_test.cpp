// Compiled functions whose frames are deferred (compiled.h, Deferred): the
// call frame and the root frame are opened only when the function leaves its
// inline code, and every backtrace, exception position, depth, current line
// and root publication is the one the function gives with its frames opened
// at its entry; values it holds survive collections at each point where its
// frames open, with the heap's verification on (collector stress), and a
// throw from inside such a function unwinds like any other.
//
//   function plus($x) { return $x + 1; }           // line 3 of /app/a.php
//   function cmp($x, $y) { return $x <=> $y; }     // line 5
//   function caller($x) { return plus($x); }       // line 10, the call at 11
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bound_heap.h"
#include "callframes/callframes.h"
#include "compiled.h"
#include "gc/roots.h"
#include "gc/schedule.h"

using namespace tavun::compiled;
namespace gc = tavun::gc;

namespace {

constexpr std::string_view FILE_A = "/app/a.php";
constexpr TavunFunctionInfo PLUS = function_info("plus", FILE_A);
constexpr TavunFunctionInfo CMP = function_info("cmp", FILE_A);
constexpr TavunFunctionInfo CALLER = function_info("caller", FILE_A);

std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}

// The two forms of plus: deferred (as the workload suite writes a leaf),
// and with its frames entered at its entry (the reference).
Pval plus_deferred(Pval x) {
    Deferred<1> f;
    f.enter_leaf(PLUS, 3, x);
    Pval r = add(x, integer(1), [&] { f.open(PLUS, 3, x); });
    return f.leave(r);
}
// (The root frame first: the prologue's safepoint may collect, and the
// argument may be a temporary that only this function holds.)
Pval plus_eager(Pval x) {
    Frame<1> f;
    f.enter_with({x});
    enter_function(PLUS, 3);
    Pval r = add(f[0], integer(1));
    leave_function();
    return f.leave(r);
}
// plus emitted as its inline path alone, with a tail call of its full form
// (plus_eager) whenever leaf_runs_inline() or the operand says no.
Pval plus_inline(Pval x) {
    int64_t r;
    if (leaf_runs_inline() && type_of(x) == TAVUN_T_INT &&
        !__builtin_add_overflow(static_cast<int64_t>(x.payload), int64_t{1}, &r))
        return integer(r);
    return plus_eager(x);
}
Pval cmp_deferred(Pval x, Pval y) {
    Deferred<2> f;
    f.enter_leaf(CMP, 5, x, y);
    Pval r = spaceship(x, y, [&] { f.open(CMP, 5, x, y); });
    return f.leave(r);
}

enum class Form { Eager, Deferred, Inline };
Pval caller(Form form, Pval x) {
    Frame<1> f;
    f.enter_with({x});
    enter_function(CALLER, 10);
    update_current_line(11);
    Pval r = form == Form::Deferred ? plus_deferred(f[0]) : form == Form::Inline ? plus_inline(f[0]) : plus_eager(f[0]);
    leave_function();
    return f.leave(r);
}

struct Outcome {
    bool threw;
    Pval value;
    std::string trace;  // of the thrown exception
    uint64_t calls, roots;  // the depths after the call
    uint32_t line;          // the current line after the call
};
Outcome attempt(Form form, Pval x) {
    Outcome o{};
    Try t;
    TAVUN_TRY(t) {
        o.value = caller(form, x);
        t.close();
    } else {
        o.threw = true;
        o.value = t.caught();
        o.trace = text(tavun_exception_get_trace_as_string(o.value)) + " @" +
                  text(tavun_exception_get_file(o.value)) + ":" +
                  std::to_string(static_cast<int64_t>(tavun_exception_get_line(o.value).payload)) + " " +
                  text(tavun_exception_get_message(o.value));
    }
    o.calls = tavun_get_call_stack_depth();
    o.roots = tavun_gc_roots_depth();
    o.line = tavun::callframes::current_line();
    return o;
}

// Every kind of operand: the inline path (ints), the entry point with a
// result (a numeric string, an int at the overflow), and the entry point
// throwing (an array, a non-numeric string): both forms give the same
// result, the same exception with the same trace and position, and leave
// the same depths and line behind.
TEST(DeferredFrames, ResultsTracesAndDepthsMatchFramesEnteredAtEntry) {
    register_program();
    struct Case {
        const char* name;
        Pval (*make)();
        bool throws;
    };
    const Case cases[] = {
        {"int", [] { return integer(41); }, false},
        {"int at the overflow", [] { return integer(INT64_MAX); }, false},
        {"numeric string", [] { return str("41.5"); }, false},
        {"array", [] { return tavun_new_array(); }, true},
        {"non-numeric string", [] { return str("abc"); }, true},
    };
    tavun_push_call_frame("{main}", 6, FILE_A.data(), FILE_A.size(), 1);
    tavun_update_current_line(20);
    const uint64_t calls = tavun_get_call_stack_depth(), roots = tavun_gc_roots_depth();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome eager = attempt(Form::Eager, c.make());
        const Outcome deferred = attempt(Form::Deferred, c.make());
        const Outcome in_line = attempt(Form::Inline, c.make());
        EXPECT_EQ(eager.threw, c.throws);
        EXPECT_EQ(deferred.threw, c.throws);
        EXPECT_EQ(in_line.threw, c.throws);
        if (c.throws) {
            EXPECT_NE(eager.trace.find("#0 /app/a.php(3): plus()\n#1 /app/a.php(11): caller()\n#2 {main}"), std::string::npos)
                << eager.trace;
            EXPECT_NE(eager.trace.find("@/app/a.php:3 Unsupported operand types"), std::string::npos) << eager.trace;
            EXPECT_EQ(deferred.trace, eager.trace);
            EXPECT_EQ(in_line.trace, eager.trace);
        } else {
            EXPECT_EQ(tavun_identical(deferred.value, eager.value).payload, 1u);
            EXPECT_EQ(tavun_identical(in_line.value, eager.value).payload, 1u);
        }
        for (const Outcome* o : {&eager, &deferred, &in_line}) {
            EXPECT_EQ(o->calls, calls);
            EXPECT_EQ(o->roots, roots);
            EXPECT_EQ(o->line, 20u) << "the caller's line is back";
        }
        // The frames pushed after either way land where the last one left.
        EXPECT_EQ(attempt(Form::Deferred, tavun_new_array()).trace, attempt(Form::Eager, tavun_new_array()).trace);
        EXPECT_EQ(attempt(Form::Inline, tavun_new_array()).trace, attempt(Form::Eager, tavun_new_array()).trace);
    }
    tavun_pop_call_frame();
}

TEST(DeferredFrames, SpaceshipInlineAndThroughTheEntryPoint) {
    register_program();
    const Pval big = integer(INT64_MAX), small = integer(INT64_MIN);
    struct Case {
        Pval a, b;
    };
    const Case cases[] = {{integer(1), integer(2)}, {integer(2), integer(2)}, {integer(3), integer(2)},
                          {big, small},             {small, big},             {str("10"), integer(9)},
                          {floating(1.5), integer(2)}};
    for (const Case& c : cases) {
        EXPECT_EQ(tavun_identical(cmp_deferred(c.a, c.b), tavun_spaceship(c.a, c.b)).payload, 1u);
        EXPECT_EQ(tavun_identical(spaceship(c.a, c.b), tavun_spaceship(c.a, c.b)).payload, 1u);
    }
    EXPECT_EQ(tavun_get_call_stack_depth(), 0u);
}

// A thread whose call state is not loaded yet: the deferred prologue's
// check meets the unloaded word, so the frames open and the safepoint's
// entry point runs, as every first step of a thread takes its entry point.
TEST(DeferredFrames, ThreadsFirstCallOpensItsFrames) {
    register_program();
    const Form forms[] = {Form::Eager, Form::Deferred, Form::Inline};
    Outcome seen[3];
    bool inline_first[3] = {};
    for (int i = 0; i < 3; i++) {
        std::thread t([&] {
            // The first step of the thread is the deferred prologue's check,
            // the inline form's test or the eager frame's push, on the
            // unloaded state.
            inline_first[i] = leaf_runs_inline();
            const Pval r = forms[i] == Form::Deferred ? plus_deferred(integer(7))
                           : forms[i] == Form::Inline ? plus_inline(integer(7))
                                                      : plus_eager(integer(7));
            seen[i] = attempt(forms[i], tavun_new_array());
            seen[i].value = r;
        });
        t.join();
    }
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(inline_first[i]) << "a thread's first test meets the unloaded word";
        EXPECT_TRUE(seen[i].threw);
        EXPECT_NE(seen[i].trace.find("plus()"), std::string::npos) << seen[i].trace;
        EXPECT_EQ(seen[i].trace, seen[0].trace);
        EXPECT_EQ(seen[i].calls, 0u);
        EXPECT_EQ(seen[i].roots, 0u);
        EXPECT_EQ(tavun_identical(seen[i].value, integer(8)).payload, 1u);
    }
}

// The safepoint of a deferred leaf only reads the poll word; the other
// prologue counts it down as any safepoint does.
TEST(DeferredFrames, OnlyTheLeafsCheckLeavesTheCountdownAlone) {
    register_program();
    (void)plus_deferred(integer(0));  // the thread's state loaded
    const int64_t* word = tavun_call_state(TAVUN_CALL_STATE_ABI)->poll;
    gc::allocation::set_collect_at_every_safepoint(false);
    safepoint();
    const int64_t w = *word;
    ASSERT_GT(w, 2);
    (void)plus_deferred(integer(0));
    EXPECT_EQ(*word, w);
    EXPECT_TRUE(leaf_runs_inline());
    (void)plus_inline(integer(0));
    EXPECT_EQ(*word, w);
    Deferred<1> f;
    f.enter(PLUS, 3, integer(0));
    EXPECT_EQ(*word, w - 1);
    EXPECT_FALSE(f.opened);
    (void)f.leave(null());
}

// Collections while a deferred function runs: its frames open at the due
// safepoint of its prologue, or at its operator's entry point, and a
// collection after the opening keeps what it holds (its argument is a
// temporary nothing else holds); the root stack publishes its slots.
// `Stressed` runs the same with the heap's stress mode (a collection at
// every safepoint and every edge verified after it).
using DeferredRoots = compiled_test::BoundHeap;

Pval fresh(const char* tag) { return tavun_concat(str(std::string(40, '.')), str(tag)); }

// function hold($x) { $y = $x + 1; <safepoint>; return [$x, $y]; }: the
// frames open at the prologue (a due safepoint) or at the `+` (the
// argument a numeric string: the entry point); the slots are published,
// garbage is made and a collection runs, then both values are read.
struct Held {
    bool opened_at_entry, published;
    std::string x;
    Pval y;
};
Held hold(Pval x) {
    static constexpr TavunFunctionInfo HOLD = function_info("hold", FILE_A);
    Deferred<2> f;
    f.enter_leaf(HOLD, 30, x);
    Held h{f.opened, false, {}, null()};
    Pval y = add(x, integer(1), [&] { f.open(HOLD, 31, x); });
    f[1] = y;  // a variable written after the opening: its slot too
    std::vector<uint64_t> published = gc::shadow_stack::addresses(), want;
    gc::value_edge(x, want);
    h.published = !want.empty();
    for (uint64_t a : want)
        if (std::find(published.begin(), published.end(), a) == published.end()) h.published = false;
    for (int i = 0; i < 8; i++) (void)fresh("garbage!");
    safepoint();
    for (int i = 0; i < 8; i++) (void)fresh("garbage!");
    h.x = text(x);
    h.y = y;
    f.leave(null());
    return h;
}

// Under the heap's stress mode every safepoint is due, so the frames always
// open at the prologue there.
void holds_across_collections(uint64_t collections_before, uint64_t (*collections)()) {
    const bool stressed = gc::allocation::active_heap_core()->core().stress();
    const std::string digits = std::string(40, '1');  // a numeric string with a head of its own
    for (bool due : {true, false, true}) {
        SCOPED_TRACE(due ? "opened at the prologue's safepoint" : "opened at the + entry point");
        gc::allocation::set_collect_at_every_safepoint(due);
        if (!due) safepoint();  // the countdown well above its end
        const uint64_t roots = tavun_gc_roots_depth();
        const Held h = hold(tavun_concat(str(digits.substr(0, 20)), str(digits.substr(20))));
        gc::allocation::set_collect_at_every_safepoint(false);
        EXPECT_EQ(h.opened_at_entry, due || stressed);
        EXPECT_TRUE(h.published) << "the argument's block is in the root stack once the frames are open";
        EXPECT_EQ(h.x, digits);
        EXPECT_EQ(tavun_identical(h.y, floating(std::stod(digits) + 1.0)).payload, 1u);
        EXPECT_EQ(tavun_gc_roots_depth(), roots);
        EXPECT_EQ(tavun_get_call_stack_depth(), 0u);
    }
    EXPECT_GE(collections() - collections_before, 2u);
    // The inline form with a collection due takes its full form, whose root
    // frame holds the temporary argument across the safepoint's collection.
    gc::allocation::set_collect_at_every_safepoint(true);
    const uint64_t c0 = collections();
    const Pval r = plus_inline(tavun_concat(str(digits.substr(0, 20)), str(digits.substr(20))));
    gc::allocation::set_collect_at_every_safepoint(false);
    EXPECT_GE(collections() - c0, 1u);
    EXPECT_EQ(tavun_identical(r, floating(std::stod(digits) + 1.0)).payload, 1u);
}

TEST_F(DeferredRoots, ValuesHeldSurviveCollectionsAfterTheOpening) {
    gc::allocation::set_collect_at_every_safepoint(true);
    safepoint();
    holds_across_collections(collections(), &collections);
}

class DeferredRootsStressed : public compiled_test::BoundHeap {
protected:
    void SetUp() override {
        const char* was = std::getenv("TAVUN_GC_STRESS");
        had_ = was ? was : "";
        setenv("TAVUN_GC_STRESS", "1", 1);  // read when the heap is made
        BoundHeap::SetUp();
    }
    void TearDown() override {
        BoundHeap::TearDown();
        if (had_.empty())
            unsetenv("TAVUN_GC_STRESS");
        else
            setenv("TAVUN_GC_STRESS", had_.c_str(), 1);
    }
    std::string had_;
};

TEST_F(DeferredRootsStressed, ValuesHeldSurviveVerifiedCollections) {
    ASSERT_TRUE(gc::allocation::active_heap_core()->core().stress());
    safepoint();
    holds_across_collections(collections(), &collections);
    // A loop of deferred calls on the inline path and through the entry
    // point, every one of its safepoints collecting and verifying.
    Frame<2> f;
    f.enter();
    f[0] = integer(0);
    f[1] = fresh("loop-val");
    for (int i = 0; i < 50; i++) {
        f[0] = plus_deferred(f[0]);
        f[0] = i % 5 ? f[0] : plus_deferred(tavun_concat(str(""), f[0]));  // a numeric string: the entry point
        f[0] = plus_inline(f[0]);  // every safepoint due: the full form
        f[0] = i % 5 ? f[0] : plus_inline(tavun_concat(str(""), f[0]));
        safepoint();
    }
    EXPECT_EQ(tavun_identical(f[0], integer(120)).payload, 1u);
    EXPECT_EQ(text(f[1]), std::string(40, '.') + "loop-val");
    f.leave();
}

// A throw from the entry point of a deferred function, with collections
// at every safepoint: the landing try frame restores both depths, the
// function's frames are gone from the trace of the next throw, and what the
// frames below hold survives.
TEST_F(DeferredRoots, ThrowsUnwindThroughDeferredFrames) {
    Frame<1> below;
    below.enter();
    below[0] = fresh("below---");
    const uint64_t calls = tavun_get_call_stack_depth(), roots = tavun_gc_roots_depth();
    gc::allocation::set_collect_at_every_safepoint(true);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        auto operand = [&] { return round == 1 ? str("abc") : tavun_new_array(); };
        const Outcome o = attempt(Form::Deferred, operand());
        ASSERT_TRUE(o.threw);
        EXPECT_NE(o.trace.find("plus()"), std::string::npos) << o.trace;
        EXPECT_EQ(o.trace, attempt(Form::Eager, operand()).trace);
        const Outcome p = attempt(Form::Inline, operand());
        EXPECT_EQ(p.trace, o.trace);
        EXPECT_EQ(p.calls, calls);
        EXPECT_EQ(p.roots, roots);
        EXPECT_EQ(o.calls, calls);
        EXPECT_EQ(o.roots, roots);
        for (int i = 0; i < 8; i++) (void)fresh("garbage!");
        safepoint();
        EXPECT_EQ(text(below[0]), std::string(40, '.') + "below---");
    }
    gc::allocation::set_collect_at_every_safepoint(false);
    below.leave();
}

}  // namespace

namespace {

// A loop that keeps its variables in registers and writes their slots only
// before a step calls the runtime (safepoint(before), share(v, before),
// add(a, b, before)): with a collection at every back-edge, the value made
// in the step (held by nothing else) is in the root stack when the
// collector runs and survives it, and the slots hold the last values when
// the loop ends.
TEST_F(DeferredRoots, SlotsWrittenBeforeTheRuntimeIsCalled) {
    Frame<3> f;  // the source, $v, $n
    f.enter();
    f[0] = tavun_new_array();
    for (int i = 0; i < 20; i++) f[0] = tavun_array_push_cow(f[0], fresh(("item" + std::to_string(i % 10) + "---").c_str()));
    const Pval src = share(f[0]);
    Pval v = null(), n = integer(0);
    auto spill = [&] {
        f[1] = v;
        f[2] = n;
    };
    const ForeachSource each(src);
    gc::allocation::set_collect_at_every_safepoint(true);
    const uint64_t before = collections();
    int published = 0, intact = 0;
    for (uint64_t i = 0; i < each.count; i++) {
        v = tavun_concat(share(each.val(i), spill), str("!"));  // only v holds it
        n = add(n, integer(1), spill);
        safepoint(spill);
        std::vector<uint64_t> roots = gc::shadow_stack::addresses(), want;
        gc::value_edge(v, want);
        if (!want.empty() && std::find(roots.begin(), roots.end(), want[0]) != roots.end()) published++;
        for (int j = 0; j < 16; j++) (void)fresh("garbage!");
        if (text(v) == text(each.val(i)) + "!") intact++;
    }
    spill();
    gc::allocation::set_collect_at_every_safepoint(false);
    EXPECT_EQ(published, 20);
    EXPECT_EQ(intact, 20);
    EXPECT_GE(collections() - before, 20u);
    EXPECT_EQ(text(f[1]), std::string(40, '.') + "item9---!");
    EXPECT_EQ(tavun_identical(f[2], integer(20)).payload, 1u);
    f.leave();
}

// ForeachSource reads what the foreach entry points answer, on a list, on
// a hashed array with a removed entry, on an empty array and on values
// that are not arrays.
TEST(DeferredFrames, ForeachSourceMatchesTheEntryPoints) {
    register_program();
    Pval list = tavun_new_array();
    for (int i = 0; i < 5; i++) list = tavun_array_push_cow(list, integer(i * 10));
    Pval hashed = tavun_new_array();
    for (const char* k : {"a", "bb", "a-longer-key", "d"}) hashed = tavun_array_set_cow(hashed, str(k), str(k));
    hashed = tavun_array_set_cow(hashed, integer(7), floating(2.5));
    hashed = tavun_array_unset_cow(hashed, str("bb"));
    const Pval values[] = {list, hashed, tavun_new_array(), integer(3), str("text"), null()};
    for (Pval v : values) {
        const Pval src = share(v);
        const ForeachSource each(src);
        ASSERT_EQ(each.count, tavun_array_iter_len(src));
        uint64_t i = 0;
        for (const TavunArrayEntry& e : each) {  // by pointer, as a loop with no index walks it
            ASSERT_LT(i, each.count);
            EXPECT_TRUE(same(e.key, tavun_array_iter_key(src, i))) << i;
            EXPECT_TRUE(same(e.value, tavun_array_iter_val(src, i))) << i;
            EXPECT_TRUE(same(each.key(i), e.key) && same(each.val(i), e.value)) << i;
            i++;
        }
        EXPECT_EQ(i, each.count);
    }
}

}  // namespace
