// Call frames written inline inside a fiber: the backtrace taken before a
// suspend, the position and trace of an exception thrown after the resume
// that crosses the fiber's frames, and the caller's frames after it are the
// same whether the fiber's functions push and pop their frames inline,
// through the entry points, or each half one way; with a collection at
// every safepoint, the frames' rooted values stay intact.
//
//   function inner() {                              // line 3 of /app/fib.php
//       $t = debug_backtrace();                     // line 4
//       $r = Fiber::suspend($t);                    // line 5
//       throw new Exception("after " . $r);         // line 6
//   }
//   function body($x) {                             // line 8
//       inner();                                    // line 9
//   }
#include "fixture.h"

#include "callframes/callframes.h"
#include "gc/schedule.h"

using namespace fiber_test;

namespace {

constexpr std::string_view FILE_F = "/app/fib.php";
constexpr TavunFunctionInfo INNER = function_info("inner", FILE_F);
constexpr TavunFunctionInfo BODY = function_info("body", FILE_F);

enum class Way { Inline, Exported, Mixed };
Way g_way = Way::Inline;  // set before each fiber starts; read on its thread after the hand-off

void push(const TavunFunctionInfo& fn, uint32_t line) {
    if (g_way == Way::Exported)
        tavun_push_call_frame(fn.name, fn.name_len, fn.file, fn.file_len, line);
    else
        push_call_frame(fn, line);
}
void pop() {
    if (g_way == Way::Inline)
        pop_call_frame();
    else
        tavun_pop_call_frame();
}
void line(uint32_t n) {
    if (g_way == Way::Mixed)
        tavun_update_current_line(n);
    else
        update_current_line(n);
}

std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}

// A backtrace as "function@file:line" items, innermost first.
std::string frames_of(Pval trace) {
    std::string s;
    for (uint64_t i = 0; i < tavun_array_iter_len(trace); i++) {
        Pval e = tavun_array_iter_val(trace, i);
        if (!s.empty()) s += ' ';
        s += text(tavun_array_get(e, str("function"))) + "@" + text(tavun_array_get(e, str("file"))) + ":" +
             std::to_string(static_cast<int64_t>(tavun_array_get(e, str("line")).payload));
    }
    return s;
}

Pval inner() {
    push(INNER, 3);
    safepoint();
    Frame<2> f;
    f.enter();
    line(4);
    f[0] = tavun_debug_backtrace();
    for (int i = 0; i < 4; i++) (void)tavun_concat(str(std::string(40, '.')), integer(i));
    safepoint();
    line(5);
    f[1] = tavun_fiber_suspend(f[0]);
    safepoint();
    line(6);
    throw_value(tavun_new_exception(tavun_concat(str("after "), f[1]), integer(0)));
}

Pval body(Pval x) {
    push(BODY, 8);
    Frame<2> f;
    f.enter_with({x});
    line(9);
    f[1] = inner();
    pop();
    return f.leave(f[1]);
}

class InlineFramesInFiber : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("body", body, 1);
    }
};

TEST_F(InlineFramesInFiber, TracesAndPositionsAreTheSameEveryWay) {
    const Way ways[] = {Way::Exported, Way::Inline, Way::Mixed};
    const char* names[] = {"exported", "inline", "mixed"};
    std::string want_suspended, want_trace;
    uint32_t want_line = 0;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i]);
        g_way = ways[i];
        tavun_push_call_frame("{main}", 6, FILE_F.data(), FILE_F.size(), 20);
        const uint64_t calls = tavun_get_call_stack_depth(), roots = tavun_gc_roots_depth();
        tavun::gc::allocation::set_collect_at_every_safepoint(true);
        Frame<3> f;
        f.enter();
        f[0] = tavun_fiber_create(str("body"));
        f[1] = tavun_fiber_start(f[0], str("x"));
        std::string suspended = frames_of(f[1]);
        tavun_update_current_line(21);
        Attempt r = attempt([&] { return tavun_fiber_resume(f[0], str("resume")); });
        tavun::gc::allocation::set_collect_at_every_safepoint(false);
        ASSERT_TRUE(r.threw);
        f[2] = r.value;
        EXPECT_EQ(describe(f[2]), "Exception: after resume");
        EXPECT_EQ(text(tavun_exception_get_file(f[2])), FILE_F);
        EXPECT_EQ(tavun_exception_get_line(f[2]).payload, 6u);
        std::string trace = text(tavun_exception_get_trace_as_string(f[2]));
        EXPECT_NE(suspended.find("inner@/app/fib.php:4 body@/app/fib.php:9"), std::string::npos) << suspended;
        EXPECT_NE(trace.find("#0 /app/fib.php(6): inner()\n#1 /app/fib.php(9): body()\n"), std::string::npos) << trace;
        if (i == 0) {
            want_suspended = suspended;
            want_trace = trace;
        } else {
            EXPECT_EQ(suspended, want_suspended);
            EXPECT_EQ(trace, want_trace);
        }
        EXPECT_EQ(tavun_get_call_stack_depth(), calls);
        // The try frame's cut reloads the position from the caller's record.
        const uint32_t after = tavun::callframes::current_line();
        if (i == 0)
            want_line = after;
        else
            EXPECT_EQ(after, want_line);
        f.leave();
        EXPECT_EQ(tavun_gc_roots_depth(), roots);
        tavun_pop_call_frame();
    }
}

}  // namespace
