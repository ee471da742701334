// Compiled calls whose steps are written inline into the thread's call state
// (compiled.h): the frame records and lines are the ones the exported entry
// points keep (the same backtraces and exception positions, either way and
// mixed), the collector sees the slots of a root frame entered inline, a
// thread's first call and a thread whose mutator went take the entry points,
// and a deep recursion grows both arrays.
//
//   function inner($k) {            // line 19 of /app/a.php
//       $t = debug_backtrace();     // line 20
//       if ($k) throw new Exception("boom");   // line 21
//       return $t;
//   }
//   function outer($k) {            // line 9
//       $t = inner($k);             // line 10
//       return $t;                  // line 11
//   }
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bound_heap.h"
#include "callframes/callframes.h"
#include "compiled.h"
#include "gc/binding.h"
#include "gc/native_roots.h"
#include "gc/roots.h"
#include "gc/schedule.h"
#include "gc/shared_heap.h"
#include "gc/world.h"

using namespace tavun::compiled;
namespace gc = tavun::gc;

namespace {

constexpr std::string_view FILE_A = "/app/a.php";

// The static descriptor of a function (one per name and file, as a compiler
// emits one per function).
const TavunFunctionInfo& fn(std::string_view name, std::string_view file = FILE_A) {
    static std::mutex mu;
    static std::deque<TavunFunctionInfo> made;  // addresses stay
    std::lock_guard<std::mutex> lock(mu);
    for (const TavunFunctionInfo& f : made)
        if (std::string_view(f.name, f.name_len) == name && std::string_view(f.file, f.file_len) == file) return f;
    made.push_back(function_info(name, file));
    return made.back();
}

std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}

// A backtrace as "function@line" items, innermost first.
std::string frames_of(Pval trace) {
    std::string out;
    for (uint64_t i = 0; i < tavun_array_iter_len(trace); i++) {
        Pval e = tavun_array_iter_val(trace, i);
        if (!out.empty()) out += ' ';
        out += text(tavun_array_get(e, str("function"))) + "@" +
               std::to_string(static_cast<int64_t>(tavun_array_get(e, str("line")).payload));
    }
    return out;
}

// How a function writes its call steps: inline, through the entry points, or
// the frame pushed inline and popped through the entry point (and the other
// way round for the line), as code of two builds calling each other does.
enum class Way { Inline, Exported, Mixed };

void push(Way w, std::string_view name, uint32_t line) {
    if (w == Way::Exported)
        tavun_push_call_frame(name.data(), name.size(), FILE_A.data(), FILE_A.size(), line);
    else
        push_call_frame(fn(name), line);
}
void pop(Way w) {
    if (w == Way::Inline)
        pop_call_frame();
    else
        tavun_pop_call_frame();
}
void line(Way w, uint32_t n) {
    if (w == Way::Inline)
        update_current_line(n);
    else
        tavun_update_current_line(n);
}

Pval inner(Way w, bool raise) {
    push(w, "inner", 19);
    Frame<1> f;
    f.enter();
    line(w, 20);
    f[0] = tavun_debug_backtrace();
    if (raise) {
        line(w, 21);
        throw_value(tavun_new_exception(str("boom"), integer(0)));
    }
    pop(w);
    return f.leave(f[0]);
}

Pval outer(Way w, bool raise) {
    push(w, "outer", 9);
    Frame<1> f;
    f.enter();
    line(w, 10);
    f[0] = inner(w, raise);
    line(w, 11);
    pop(w);
    return f.leave(f[0]);
}

struct Caught {
    bool threw;
    Pval value;
};
Caught attempt_outer(Way w, bool raise) {
    Try t;
    TAVUN_TRY(t) {
        Pval v = outer(w, raise);
        t.close();
        return Caught{false, v};
    } else {
        return Caught{true, t.caught()};
    }
}

TEST(InlineCalls, BacktracesAndExceptionPositionsMatchTheEntryPoints) {
    register_program();
    const Way ways[] = {Way::Exported, Way::Inline, Way::Mixed};
    const char* names[] = {"exported", "inline", "mixed"};
    std::string want_trace, want_text;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i]);
        tavun_push_call_frame("{main}", 6, FILE_A.data(), FILE_A.size(), 1);
        tavun_update_current_line(5);
        const uint64_t calls = tavun_get_call_stack_depth(), roots = tavun_gc_roots_depth();

        Caught r = attempt_outer(ways[i], false);
        ASSERT_FALSE(r.threw);
        EXPECT_EQ(frames_of(r.value), "inner@20 outer@10 {main}@5");
        EXPECT_EQ(tavun_get_call_stack_depth(), calls);
        EXPECT_EQ(tavun_gc_roots_depth(), roots);
        EXPECT_EQ(tavun::callframes::current_line(), 5u) << "the caller's line is back after the return";

        tavun_update_current_line(6);
        r = attempt_outer(ways[i], true);
        ASSERT_TRUE(r.threw);
        EXPECT_EQ(text(tavun_exception_get_file(r.value)), FILE_A);
        EXPECT_EQ(tavun_exception_get_line(r.value).payload, 21u);
        std::string trace = text(tavun_exception_get_trace_as_string(r.value));
        EXPECT_EQ(tavun_get_call_stack_depth(), calls) << "the try frame cut the frames of the throw";
        EXPECT_EQ(tavun_gc_roots_depth(), roots);
        if (i == 0) {
            want_text = trace;
            EXPECT_NE(trace.find("/app/a.php(10): outer()"), std::string::npos) << trace;
        } else {
            EXPECT_EQ(trace, want_text);
        }
        // The frames pushed after a throw land where the restore left them.
        r = attempt_outer(ways[i], false);
        EXPECT_EQ(frames_of(r.value), "inner@20 outer@10 {main}@6");
        tavun_pop_call_frame();
    }
}

// The current file with frames pushed and popped inline, through the entry
// points, and each half one way: the innermost frame's file, a file changed
// in the top frame of a recursion (the other frames of the same function keep
// theirs), the file left after the last frame goes (by pop or by a cut), and
// the file an exported push without one inherits. Each way runs on a fresh
// thread and all must see what the entry points alone give.
enum class Half { Inline, Exported };
struct FileWay {
    const char* name;
    Half push, pop;
};

std::string files_of(Pval trace) {
    std::string out;
    for (uint64_t i = 0; i < tavun_array_iter_len(trace); i++) {
        if (!out.empty()) out += ' ';
        out += text(tavun_array_get(tavun_array_iter_val(trace, i), str("file")));
    }
    return out;
}

std::vector<std::string> file_story(FileWay w) {
    constexpr std::string_view M = "/app/m.php", B = "/app/b.php", C = "/app/c.php";
    auto push_in = [&](std::string_view name, std::string_view file, uint32_t line) {
        if (w.push == Half::Inline)
            push_call_frame(fn(name, file), line);
        else
            tavun_push_call_frame(name.data(), name.size(), file.data(), file.size(), line);
    };
    auto pop_out = [&] {
        if (w.pop == Half::Inline)
            pop_call_frame();
        else
            tavun_pop_call_frame();
    };
    std::vector<std::string> seen;
    auto current = [&] { seen.push_back(tavun::callframes::current_file()); };
    push_in("{main}", M, 1);
    push_in("f", FILE_A, 10);
    current();
    push_in("f", FILE_A, 10);  // the same function again
    tavun_update_current_file(B.data(), B.size());
    current();
    seen.push_back(files_of(tavun_debug_backtrace()));
    pop_out();
    current();
    push_in("f", FILE_A, 10);
    seen.push_back(files_of(tavun_debug_backtrace()));
    pop_out();
    pop_out();
    current();
    tavun_update_current_file(C.data(), C.size());
    pop_out();  // the last frame
    current();
    tavun_push_call_frame("g", 1, nullptr, 0, 5);  // inherits the current file
    seen.push_back(files_of(tavun_debug_backtrace()));
    tavun_pop_call_frame();
    push_in("h", FILE_A, 7);
    push_in("k", B, 8);
    tavun_restore_call_stack_depth(0);  // a cut of every frame
    current();
    push_in("h", FILE_A, 7);
    pop_out();
    current();
    return seen;
}

TEST(InlineCalls, CurrentFileAndFilesOfTheSameFunctionMatchTheEntryPoints) {
    const FileWay ways[] = {{"exported", Half::Exported, Half::Exported},
                            {"inline", Half::Inline, Half::Inline},
                            {"inline push, exported pop", Half::Inline, Half::Exported},
                            {"exported push, inline pop", Half::Exported, Half::Inline}};
    std::vector<std::string> want;
    for (const FileWay& w : ways) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> seen;
        std::thread t([&] {
            seen = file_story(w);  // the thread's first frames grow its array
            seen = file_story(w);  // then the inline steps run
        });
        t.join();
        if (want.empty()) {
            want = seen;
            const std::vector<std::string> expected = {
                "/app/a.php", "/app/b.php", "/app/b.php /app/a.php /app/m.php", "/app/a.php",
                "/app/a.php /app/a.php /app/m.php", "/app/m.php", "/app/c.php", "/app/c.php", "/app/b.php",
                "/app/a.php"};
            EXPECT_EQ(seen, expected);
        } else {
            EXPECT_EQ(seen, want);
        }
    }
}

// A thread bound to a collector heap (bound_heap.h).
using InlineRoots = compiled_test::BoundHeap;

const TavunCallState& state() { return *tavun_call_state(TAVUN_CALL_STATE_ABI); }

// Fresh heap values of 48 bytes, the size the churn below allocates too, so
// that a block freed by mistake is soon written over.
Pval fresh(const char* tag) { return tavun_concat(str(std::string(40, '.')), str(tag)); }

// function leaf() { $x = fresh("leaf----"); <safepoint>; return strlen($x); }
int64_t leaf() {
    enter_function(fn("leaf"), 50);
    Frame<1> f;
    f.enter();
    f[0] = fresh("leaf----");
    safepoint();
    for (int i = 0; i < 8; i++) (void)fresh("garbage!");
    int64_t n = text(f[0]) == std::string(40, '.') + "leaf----" ? 1 : 0;
    leave_function();
    f.leave();
    return n;
}

TEST_F(InlineRoots, CollectorSeesTheSlotsOfAnInlineFrame) {
    EXPECT_EQ(state().roots->ready, 0u) << "a new mutator must be checked again";
    gc::allocation::set_collect_at_every_safepoint(true);
    const uint64_t before = collections();
    enter_function(fn("holder"), 30);
    Frame<3> f;  // the first frame since the mutator changed: the entry point
    f.enter();
    EXPECT_EQ(state().roots->ready, state().roots->frame_capacity);
    int64_t leaves = 0;
    for (int round = 0; round < 20; round++) {
        Frame<2> g;  // inline
        g.enter();
        f[0] = fresh("held-one");
        g[1] = tavun_array_push_cow(tavun_new_array(), fresh("held-two"));
        // Published as slots of the thread's stack while the frame is open.
        std::vector<uint64_t> published = gc::shadow_stack::addresses(), want;
        gc::value_edge(f[0], want);
        gc::value_edge(g[1], want);
        for (uint64_t a : want)
            EXPECT_TRUE(std::find(published.begin(), published.end(), a) != published.end())
                << "a block held by the frame is not published, round " << round;
        leaves += leaf();  // collects in its prologue and in its body
        for (int i = 0; i < 8; i++) (void)fresh("garbage!");
        safepoint();
        EXPECT_EQ(text(f[0]), std::string(40, '.') + "held-one");
        EXPECT_EQ(text(tavun_array_get(g[1], integer(0))), std::string(40, '.') + "held-two");
        g.leave();
    }
    EXPECT_EQ(leaves, 20);
    EXPECT_GE(collections() - before, 40u);
    leave_function();
    f.leave();
}

// function keep($a, $b) { $c; <safepoint>; return [$a, $b, $c]; } with a
// collection at the safepoint: the arguments are in their slots (the third
// null) and survive it, whether the frame was entered inline (the slots
// written after their entries) or through the entry point (a thread not
// ready: written before), and the slots of a frame entered without
// arguments start null either way.
struct KeptArgs {
    std::string a, b;
    uint32_t c, fresh;
};
KeptArgs keep(Pval a, Pval b) {
    Frame<3> f;
    f.enter_with({a, b});
    Frame<2> g;
    g.enter();
    const uint32_t fresh_types = type_of(g[0]) | type_of(g[1]);
    safepoint();
    for (int i = 0; i < 8; i++) (void)fresh("garbage!");
    KeptArgs k{text(f[0]), text(f[1]), type_of(f[2]), fresh_types};
    g.leave();
    f.leave();
    return k;
}

TEST_F(InlineRoots, ArgumentsInTheSlotsEitherWay) {
    gc::allocation::set_collect_at_every_safepoint(true);
    const uint64_t before = collections();
    const std::string A = std::string(40, '.') + "arg-one-", B = std::string(40, '.') + "arg-two-";
    for (bool ready : {false, true, true}) {
        SCOPED_TRACE(ready ? "inline" : "entry point");
        if (!ready) gc::shadow_stack::mark_unready();
        ASSERT_EQ(state().roots->ready != 0, ready);
        const KeptArgs k = keep(fresh("arg-one-"), fresh("arg-two-"));
        EXPECT_EQ(k.a, A);
        EXPECT_EQ(k.b, B);
        EXPECT_EQ(k.c, TAVUN_T_NULL);
        EXPECT_EQ(k.fresh, TAVUN_T_NULL);
    }
    EXPECT_GE(collections() - before, 3u);
    gc::allocation::set_collect_at_every_safepoint(false);
}

// function down($n) { $s = "level" . $n; if ($n == 0) return debug_backtrace(); return down($n - 1); }
// with a collection at the bottom; every level checks its $s on the way up.
// Some levels push their frame through the entry point (as code of another
// build does), some change their file (to FILE_D), so that both arrays grow
// with records of the runtime's own descriptors among inline ones.
constexpr std::string_view FILE_D = "/app/d.php";
bool down_exported(int64_t n) { return n % 7 == 3; }
bool down_moved(int64_t n) { return n % 11 == 5; }
Pval down(int64_t n, int64_t& intact) {
    static constexpr TavunFunctionInfo DOWN = function_info("down", FILE_A);
    if (down_exported(n)) {
        tavun_push_call_frame("down", 4, FILE_A.data(), FILE_A.size(), 40);
        safepoint();
    } else {
        enter_function(DOWN, 40);
    }
    if (down_moved(n)) tavun_update_current_file(FILE_D.data(), FILE_D.size());
    Frame<2> f;
    f.enter();
    update_current_line(41);
    f[0] = tavun_concat(str("level"), integer(n));
    update_current_line(42);
    if (n == 0) {
        gc::allocation::set_collect_at_every_safepoint(true);
        safepoint();
        gc::allocation::set_collect_at_every_safepoint(false);
        f[1] = tavun_debug_backtrace();
    } else {
        update_current_line(43);
        f[1] = down(n - 1, intact);
    }
    if (text(f[0]) == "level" + std::to_string(n)) intact++;
    leave_function();
    return f.leave(f[1]);
}

TEST_F(InlineRoots, DeepRecursionGrowsTheFrameAndRootArrays) {
    constexpr int64_t DEPTH = 3000;  // past several doublings of both arrays
    const uint64_t calls = tavun_get_call_stack_depth(), roots = tavun_gc_roots_depth();
    const uint64_t before = collections();
    int64_t intact = 0;
    Pval trace = down(DEPTH, intact);
    EXPECT_EQ(intact, DEPTH + 1);
    EXPECT_GE(collections() - before, 1u);
    ASSERT_EQ(tavun_array_iter_len(trace), calls + DEPTH + 1);
    std::string frames = frames_of(trace);
    std::string want = "down@42";
    for (int64_t i = 0; i < DEPTH; i++) want += " down@43";
    EXPECT_EQ(frames.substr(0, want.size()), want);
    std::string files, want_files;
    for (int64_t i = 0; i <= DEPTH; i++) {
        if (i) files += ' ', want_files += ' ';
        files += text(tavun_array_get(tavun_array_iter_val(trace, static_cast<uint64_t>(i)), str("file")));
        want_files += down_moved(i) ? FILE_D : FILE_A;
    }
    EXPECT_EQ(files, want_files);
    EXPECT_GE(state().frames->open, calls + DEPTH + 1);
    EXPECT_GE(state().roots->frame_capacity, roots + DEPTH + 1);
    EXPECT_EQ(tavun_get_call_stack_depth(), calls);
    EXPECT_EQ(tavun_gc_roots_depth(), roots);
}

// A frame left after its own entry point, after frames entered the other
// way inside it, and after a throw caught inside it gives the stack back its
// entry count and depth exactly (the count the leave writes is the Frame's
// own, not read back from the stack's record).
Pval throws_inside() {
    Frame<2> d;
    d.enter();
    d[0] = fresh("thrown-1");
    throw_value(tavun_new_exception(str("inner"), integer(0)));
}

TEST_F(InlineRoots, LeavingGivesBackTheEntryCountEveryWay) {
    TavunRootStack& st = *state().roots;
    const uint64_t depth0 = st.depth;
    // Two entries below, as a caller of older compiled code left them.
    Pval below[2] = {null(), null()};
    const TavunRootDescriptor two[2] = {{reinterpret_cast<uint64_t>(&below[0]), TAVUN_ROOT_VALUE_SLOT, 0},
                                        {reinterpret_cast<uint64_t>(&below[1]), TAVUN_ROOT_VALUE_SLOT, 0}};
    (void)tavun_gc_roots_enter(TAVUN_ROOT_ABI, two, 2);
    const uint64_t size0 = st.size;
    ASSERT_GE(size0, 2u);
    gc::shadow_stack::mark_unready();  // as when the mutator goes
    Frame<2> a;  // the entry point
    a.enter();
    ASSERT_EQ(st.ready, st.frame_capacity);
    EXPECT_EQ(st.size, size0 + 2);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Frame<3> b;  // inline
        b.enter();
        EXPECT_EQ(st.size, size0 + 5);
        Pval held = null();
        const TavunRootDescriptor one{reinterpret_cast<uint64_t>(&held), TAVUN_ROOT_VALUE_SLOT, 0};
        (void)tavun_gc_roots_enter(TAVUN_ROOT_ABI, &one, 1);  // as older compiled code enters
        EXPECT_EQ(st.size, size0 + 6);
        Frame<1> c;
        c.enter();
        c.leave();
        EXPECT_EQ(st.size, size0 + 6);
        EXPECT_EQ(st.depth, depth0 + 4);
        b.leave();  // cuts the older code's frame too
        EXPECT_EQ(st.size, size0 + 2);
        EXPECT_EQ(st.depth, depth0 + 2);

        // A throw caught inside the frame: the try frame restores the depth
        // it was opened at, and the leave after it still gives back all.
        Frame<1> e;
        e.enter();
        Try t;
        bool caught = false;
        TAVUN_TRY(t) {
            throws_inside();
        } else {
            caught = text(tavun_exception_get_message(t.caught())) == "inner";
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(st.size, size0 + 3);
        EXPECT_EQ(st.depth, depth0 + 3);
        e.leave();
        EXPECT_EQ(st.size, size0 + 2);
        e.leave();  // a second leave at a depth already left changes nothing
        EXPECT_EQ(st.size, size0 + 2);
        EXPECT_EQ(st.depth, depth0 + 2);
    }
    a.leave();
    EXPECT_EQ(st.size, size0);
    EXPECT_EQ(st.depth, depth0 + 1);
    tavun_gc_roots_restore(depth0);
}

// Code built for the first version of the call state (records of five
// fields, a busy flag) still runs: its frame steps, written as that code
// wrote them, take the entry points on the block it gets, so its frames mix
// with inline and exported ones; its root frames share the thread's stack,
// whose `ready` it read as a flag beside depth < frame_capacity.
struct FirstVersionRecord {
    const char* name;
    size_t name_len;
    const char* file;
    size_t file_len;
    uint32_t line;
};
struct FirstVersionFrames {
    FirstVersionRecord* items;
    size_t count;
    size_t capacity;
    const char* file;
    size_t file_len;
    uint32_t line;
    bool busy;
};
// Returns whether the step was written inline.
bool push_v1(const TavunCallState& v1, std::string_view name, uint32_t line) {
    auto* s = reinterpret_cast<FirstVersionFrames*>(v1.frames);
    const size_t n = s->count;
    if (!s->busy && n < s->capacity) {
        if (n) s->items[n - 1].line = s->line;
        s->items[n] = FirstVersionRecord{name.data(), name.size(), FILE_A.data(), FILE_A.size(), line};
        s->count = n + 1;
        s->line = line;
        return true;
    }
    tavun_push_call_frame(name.data(), name.size(), FILE_A.data(), FILE_A.size(), line);
    return false;
}
bool pop_v1(const TavunCallState& v1) {
    auto* s = reinterpret_cast<FirstVersionFrames*>(v1.frames);
    if (s->busy || s->count == 0) {
        tavun_pop_call_frame();
        return false;
    }
    size_t n = --s->count;
    if (n)
        s->line = s->items[n - 1].line;
    else
        s->file = s->items[0].file, s->file_len = s->items[0].file_len;
    return true;
}
bool line_v1(const TavunCallState& v1, uint32_t line) {
    auto* s = reinterpret_cast<FirstVersionFrames*>(v1.frames);
    if (s->busy) {
        tavun_update_current_line(line);
        return false;
    }
    s->line = line;
    return true;
}

// A root frame entered inline takes id 0: only frames the runtime enters get
// a numbered id. A lease on a frame that an unwind dropped must leave alone
// the inline frame that now sits at its index, and a lease on a frame above
// inline ones still gives the stack back to its own depth.
TEST_F(InlineRoots, LeasesAndInlineFramesAtTheSameIndex) {
    TavunRootStack& st = *state().roots;
    const uint64_t base = st.depth;
    Frame<1> warm;  // makes the thread ready
    warm.enter();
    warm.leave();
    ASSERT_EQ(st.ready, st.frame_capacity);
    auto lease = gc::http::enter_request_roots(nullptr, 0);
    ASSERT_TRUE(lease);
    EXPECT_NE(lease->frame_id(), 0u);
    tavun_gc_roots_restore(base);  // as a throw past the frame does
    ASSERT_EQ(st.depth, base);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        const uint64_t ids = st.last_id;
        Frame<2> f;  // inline, at the leased frame's index
        f.enter();
        ASSERT_EQ(f.depth, base);
        EXPECT_EQ(gc::shadow_stack::frame_id(base), 0u);
        EXPECT_EQ(st.last_id, ids) << "an inline entry takes no numbered id";
        if (round == 0) lease.reset();  // stale: the inline frame stays
        EXPECT_EQ(st.depth, base + 1);
        EXPECT_EQ(gc::shadow_stack::frame_entry_count(base), 2u);
        auto inner = gc::http::enter_request_roots(nullptr, 0);
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->checkpoint(), base + 1);
        Frame<1> g;  // inline, above the leased frame
        g.enter();
        EXPECT_EQ(st.depth, base + 3);
        EXPECT_EQ(st.last_id, ids + 1);
        EXPECT_EQ(gc::shadow_stack::frame_id(base + 2), 0u);
        inner.reset();  // gives back the leased frame and the one above
        EXPECT_EQ(st.depth, base + 1);
        f.leave();
        EXPECT_EQ(st.depth, base);
    }
}

TEST_F(InlineRoots, CodeOfTheFirstVersionMixesWithTheCurrent) {
    const TavunCallState& v1 = *tavun_call_state(1);
    const TavunCallState& v2 = state();
    EXPECT_NE(v1.frames, v2.frames);
    EXPECT_EQ(v1.roots, v2.roots);
    EXPECT_EQ(v1.poll, v2.poll);
    EXPECT_EQ(v1.runs_fiber, v2.runs_fiber);
    EXPECT_EQ(tavun_call_state(1), &v1) << "one block per thread and version";
    const uint64_t calls = tavun_get_call_stack_depth();
    push_call_frame(fn("{main}"), 1);
    EXPECT_FALSE(push_v1(v1, "old", 5));
    EXPECT_FALSE(line_v1(v1, 6));
    push(Way::Exported, "mid", 7);
    push_call_frame(fn("new"), 8);
    update_current_line(9);
    Pval trace = tavun_debug_backtrace();
    EXPECT_EQ(frames_of(trace).substr(0, 26), "new@9 mid@7 old@6 {main}@1");
    EXPECT_GT(v2.frames->open, v2.frames->count) << "a reader gives the inline bound back when it ends";
    pop_call_frame();
    EXPECT_EQ(frames_of(tavun_debug_backtrace()).substr(0, 17), "mid@7 old@6 {main");
    pop(Way::Exported);
    EXPECT_FALSE(pop_v1(v1));
    EXPECT_EQ(frames_of(tavun_debug_backtrace()).substr(0, 8), "{main}@1");
    pop_call_frame();
    EXPECT_EQ(tavun_get_call_stack_depth(), calls);
    // Root frames: the first version's condition and the current one hold
    // or fail together on every state the runtime leaves.
    const TavunRootStack& r = *v2.roots;
    auto agree = [&] { return (r.ready != 0 && r.depth < r.frame_capacity) == (r.depth < r.ready); };
    Frame<1> a;
    a.enter();
    EXPECT_TRUE(agree());
    gc::shadow_stack::mark_unready();
    EXPECT_TRUE(agree());
    Frame<1> b;  // the entry point
    b.enter();
    EXPECT_EQ(r.ready, r.frame_capacity);
    EXPECT_TRUE(agree());
    b.leave();
    a.leave();
}

TEST(InlineCalls, ThreadsFirstCallAndAMutatorThatWent) {
    register_program();
    std::string trace1, trace2, trace3;
    bool had_mutator = true, ready_after = false, unready_after_reset = false, mutator_again = false;
    std::thread t([&] {
        // Nothing of the thread's call state exists yet: every step of the
        // first call takes its entry point (growth, the mutator's check).
        had_mutator = gc::current_mutator() != nullptr;
        EXPECT_EQ(state().frames->open, 0u);
        trace1 = frames_of(outer(Way::Inline, false));
        ready_after = state().roots->ready != 0;
        trace2 = frames_of(outer(Way::Inline, false));
        gc::COMPILER_MUTATOR.reset();
        unready_after_reset = state().roots->ready == 0;
        trace3 = frames_of(outer(Way::Inline, false));
        mutator_again = gc::current_mutator() != nullptr;
    });
    t.join();
    EXPECT_FALSE(had_mutator);
    EXPECT_EQ(trace1, "inner@20 outer@10");
    EXPECT_EQ(trace2, trace1);
    EXPECT_EQ(trace3, trace1);
    EXPECT_TRUE(ready_after);
    EXPECT_TRUE(unready_after_reset);
    EXPECT_TRUE(mutator_again) << "the root frame after the reset registers the thread again";
}

}  // namespace
