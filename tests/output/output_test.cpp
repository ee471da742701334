/*
 * Exercises output buffering from the first echo to process exit: text goes to the innermost open
 * level, or to standard output or a response sink when no level is open, and a closing level
 * passes its bytes through its handler. The Output fixture names handlers by their index in a
 * vector and installs `invoke`, which looks them up and records each phase; diagnostics are
 * collected through a test sink. Standard output is observed by pointing descriptor 1 at a
 * temporary file, and pending bytes must be flushed before they can be read there. Tests of the
 * exit path run in a child process, because they end the process. The callable tests leave the
 * fixture out and name their handlers by string.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/roots.h"
#include "output/output.h"
#include "support/child.h"
#include "support/test_guards.h"
#include "tavun.h"
#include "value/array.h"

using namespace tavun;

namespace {

// Handlers are script callables; here they are native functions named by an
// int value, called through the invoker the program's call guard would be.
struct Handler {
    // Its return value is the handler's result, except that a value tagged as a fiber means the
    // handler threw.
    std::function<Pval(std::string bytes, int phase)> fn;
    // Filled by `invoke` before the function runs, so a call that throws is recorded too.
    std::vector<int> phases;
};
// The invoker is a plain function without a context argument, so it finds the current test's
// handlers through this pointer. SetUp assigns it, and it is valid only while a test of the Output
// fixture runs.
std::vector<Handler>* g_handlers;

// Follows the invoker's contract: args[0] holds the buffered bytes and args[1] the phase. On a
// throw, *threw is set and the returned value is the thrown one, not a result.
Pval invoke(Pval callable, const Pval* args, size_t count, bool* threw) {
    EXPECT_EQ(count, 2u);
    // This reference points into the vector, so a handler must not register another handler while
    // it runs, as growth could move the entry.
    Handler& h = (*g_handlers)[static_cast<size_t>(value::int_of(callable))];
    h.phases.push_back(static_cast<int>(value::int_of(args[1])));
    Pval bytes_value = args[0];
    Pval r = h.fn(std::string(value::string_bytes(bytes_value)), static_cast<int>(value::int_of(args[1])));
    if (type_code(r) == TAVUN_T_FIBER) {  // the tests' stand-in for a thrown exception
        *threw = true;
        // An arbitrary value that ThrowingHandlerHasAlreadyLostItsLevel looks for in the
        // ScriptThrow it catches.
        return value::integer(99);
    }
    return r;
}

std::string text(Pval v) { return std::string(value::string_bytes(v)); }

// Standard output redirected to a temporary file for the test's duration.
class StdoutCapture {
public:
    // Flushing first sends bytes left over from earlier tests to the real standard output and not
    // into the file.
    StdoutCapture() {
        output::flush_stdout();
        char path[] = "/tmp/tavun_out_XXXXXX";
        fd_ = mkstemp(path);
        // The name is removed at once; the file lives on through the open descriptor and leaves
        // nothing behind in /tmp.
        unlink(path);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~StdoutCapture() { restore(); }
    // Shows only what has reached the descriptor. An unfinished line still held by the runtime is
    // missing until flush_stdout is called.
    std::string written() {
        std::string all;
        // Descriptor 1 is a duplicate of fd_ and shares its file position. Reading to the end puts
        // that position back at the end, so later output is appended and `written` can be called
        // repeatedly.
        lseek(fd_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        return all;
    }
    void restore() {
        // Clearing saved_ makes a second call do nothing, so the destructor may follow an explicit
        // restore.
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    int fd_ = -1, saved_ = -1;
};

class Output : public ::testing::Test {
protected:
    void SetUp() override {
        g_handlers = &handlers;
        output::set_handler_invoker(invoke);
        // The sink is a lambda without captures, so the fixture travels as the context pointer.
        // Messages are stored as "level: text", the form NoLevel compares against.
        diag::set_test_sink(
            [](int level, std::string_view message, void* ctx) {
                static_cast<Output*>(ctx)->diagnostics.push_back(std::to_string(level) + ": " + std::string(message));
            },
            this);
    }
    void TearDown() override {
        // Levels that a failed test left open are dropped here, so the next test starts at level
        // 0.
        output::ob_reset();
        output::set_handler_invoker(nullptr);
        diag::set_test_sink(nullptr, nullptr);
    }
    // Returns the index as an int value, 0 for the first handler. An index stays valid when the
    // vector grows, which a pointer would not.
    Pval handler(std::function<Pval(std::string, int)> fn) {
        handlers.push_back(Handler{std::move(fn), {}});
        return value::integer(static_cast<int64_t>(handlers.size() - 1));
    }
    std::vector<Handler> handlers;
    std::vector<std::string> diagnostics;
};

TEST_F(Output, NoLevel) {
    EXPECT_EQ(type_code(tavun_fn_ob_get_contents()), TAVUN_T_BOOL);
    EXPECT_EQ(tavun_fn_ob_get_contents().payload, 0u);
    EXPECT_EQ(value::int_of(tavun_fn_ob_get_level()), 0);
    EXPECT_EQ(tavun_fn_ob_end_clean().payload, 0u);
    EXPECT_EQ(tavun_fn_ob_end_flush().payload, 0u);
    EXPECT_EQ(tavun_fn_ob_flush().payload, 0u);
    EXPECT_EQ(tavun_fn_ob_clean().payload, 0u);
    EXPECT_EQ(tavun_fn_ob_get_clean().payload, 0u);
    // The exact list also shows which calls stay silent: ob_get_contents, ob_get_level and
    // ob_get_clean report nothing.
    EXPECT_EQ(diagnostics,
              (std::vector<std::string>{
                  "8: ob_end_clean(): Failed to delete buffer. No buffer to delete",
                  "8: ob_end_flush(): Failed to delete and flush buffer. No buffer to delete and flush",
                  "8: ob_flush(): Failed to flush buffer. No buffer to flush",
                  "8: ob_clean(): Failed to delete buffer. No buffer to delete",
              }));
}

TEST_F(Output, BufferedOutputStaysOutOfStdout) {
    StdoutCapture cap;
    tavun_echo(value::from_str("a"));
    tavun_fn_ob_start(value::absent());
    tavun_echo(value::from_str("b"));
    EXPECT_EQ(value::int_of(tavun_fn_print(value::integer(42))), 1);
    tavun_echo(value::floating(1.5));
    // False echoes as an empty string, so the level holds "b", "42" and "1.5" with nothing after
    // them.
    tavun_echo(value::boolean(false));
    Pval contents = tavun_fn_ob_get_contents();
    EXPECT_EQ(text(contents), "b421.5");
    // Flushing standard output does not touch open levels: only the "a" echoed before ob_start
    // gets out.
    output::flush_stdout();
    EXPECT_EQ(cap.written(), "a");
    tavun_fn_ob_end_flush();
    output::flush_stdout();
    EXPECT_EQ(cap.written(), "ab421.5");
}

TEST_F(Output, StdoutIsLineBuffered) {
    StdoutCapture cap;
    tavun_echo(value::from_str("one"));
    EXPECT_EQ(cap.written(), "");
    tavun_echo(value::from_str(" two\nthree"));
    // A newline releases everything up to and including it, the earlier "one" too, while "three"
    // waits for the flush.
    EXPECT_EQ(cap.written(), "one two\n");
    tavun_fn_flush();
    EXPECT_EQ(cap.written(), "one two\nthree");
}

TEST_F(Output, HandlerPhasesAndResults) {
    std::vector<std::string> seen;
    Pval h = handler([&](std::string b, int) {
        seen.push_back(b);
        return value::from_str("[" + b + "]");
    });
    StdoutCapture cap;
    tavun_fn_ob_start(h);
    tavun_echo(value::from_str("x"));
    EXPECT_EQ(tavun_fn_ob_flush().payload, 1u);  // phase 4, reopened with the same handler
    EXPECT_EQ(value::int_of(tavun_fn_ob_get_level()), 1);
    tavun_echo(value::from_str("y"));
    EXPECT_EQ(tavun_fn_ob_clean().payload, 1u);  // no handler call
    tavun_echo(value::from_str("z"));
    EXPECT_EQ(tavun_fn_ob_end_flush().payload, 1u);  // phase 8
    tavun_fn_ob_start(h);
    tavun_echo(value::from_str("gone"));
    EXPECT_EQ(tavun_fn_ob_end_clean().payload, 1u);  // phase 10, result dropped
    tavun_fn_ob_start(h);
    tavun_echo(value::from_str("kept"));
    Pval got = tavun_fn_ob_get_clean();
    // The caller gets the raw bytes, not "[kept]": the handler does run, in phase 10, but its
    // result is dropped.
    EXPECT_EQ(text(got), "kept");
    tavun_fn_ob_start(h);
    tavun_echo(value::from_str("end"));
    std::string final_out = output::ob_end_all();  // phase 8 at shutdown
    // ob_end_all returns the final bytes and does not write them, which is why "[end]" is missing
    // from the captured output below.
    EXPECT_EQ(final_out, "[end]");
    output::flush_stdout();
    EXPECT_EQ(cap.written(), "[x][z]");
    // In order: the flush of x, the end-flush of z, the two discards, and shutdown. The clean that
    // dropped "y" left no entry.
    EXPECT_EQ(handlers[0].phases, (std::vector<int>{4, 8, 10, 10, 8}));
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "z", "gone", "kept", "end"}));
}

TEST_F(Output, HandlerResultConversions) {
    Pval keep = handler([](std::string, int) { return value::boolean(false); });
    Pval null = handler([](std::string, int) { return value::null(); });
    Pval yes = handler([](std::string, int) { return value::boolean(true); });
    Pval num = handler([](std::string, int) { return value::integer(7); });
    std::string results;
    for (Pval h : {keep, null, yes, num}) {
        output::ob_start(h);
        output::echo_bytes("bytes");
        results += output::ob_take_and_run(output::PHASE_FINAL) + "|";
    }
    // False keeps the original bytes, null gives nothing, and true and 7 are converted to the
    // strings "1" and "7".
    EXPECT_EQ(results, "bytes||1|7|");
}

TEST_F(Output, NestedLevelsAtShutdownAndHandlersThatPrint) {
    Pval outer = handler([](std::string b, int) { return value::from_str("<" + b + ">"); });
    Pval inner = handler([](std::string b, int) {
        output::echo_bytes("(printed by inner)");  // lands in the level below
        return value::from_str("{" + b + "}");
    });
    tavun_fn_ob_start(outer);
    tavun_echo(value::from_str("o"));
    tavun_fn_ob_start(value::null());
    tavun_fn_ob_start(inner);
    tavun_echo(value::from_str("i"));
    Pval list = tavun_fn_ob_list_handlers();
    const TavunArray* names = value::array_block(list);
    // Fatal on failure, because the next lines index three entries. They are listed from the
    // outermost level to the innermost.
    ASSERT_EQ(names->count(), 3u);
    EXPECT_EQ(text(names->entries[0].value), "Closure::__invoke");
    EXPECT_EQ(text(names->entries[1].value), "default output handler");
    EXPECT_EQ(text(names->entries[2].value), "Closure::__invoke");
    // The inner level's result passes the middle level and then the outer
    // handler before it is written.
    EXPECT_EQ(output::ob_end_all(), "<o(printed by inner){i}>");
    EXPECT_EQ(output::ob_level(), 0u);
}

TEST_F(Output, ThrowingHandlerHasAlreadyLostItsLevel) {
    Pval bad = handler([](std::string, int) { return Pval{0, TAVUN_T_FIBER}; });
    output::ob_start(value::null());
    output::ob_start(bad);
    try {
        output::ob_take_and_run(output::PHASE_FINAL);
        ADD_FAILURE() << "no throw";
    } catch (const callable::ScriptThrow& t) {
        EXPECT_EQ(value::int_of(t.value), 99);
    }
    // The level was removed before its handler ran, so the throw leaves only the plain level
    // beneath it.
    EXPECT_EQ(output::ob_level(), 1u);
}

TEST_F(Output, ResponseBodyTakesUnbufferedOutput) {
    std::string body;
    output::set_response_sink([](void* ctx, std::string_view b) { static_cast<std::string*>(ctx)->append(b); }, &body);
    StdoutCapture cap;
    tavun_echo(value::from_str("to the response\n"));
    tavun_fn_ob_start(value::null());
    tavun_echo(value::from_str("buffered"));
    tavun_fn_ob_end_flush();
    // The sink points at a local string, so it must be removed before that string goes out of
    // scope.
    output::set_response_sink(nullptr, nullptr);
    output::flush_stdout();
    EXPECT_EQ(body, "to the response\nbuffered");
    EXPECT_EQ(cap.written(), "");
}

TEST_F(Output, HandlersAreReportedAsRoots) {
    Pval h = handler([](std::string b, int) { return value::from_str(b); });
    output::ob_start(h);
    output::ob_start(value::null());
    std::vector<Pval> roots;
    output::visit_handlers([](Pval v, void* ctx) { static_cast<std::vector<Pval>*>(ctx)->push_back(v); }, &roots);
    // Two levels are open but only one has a handler; a level without one contributes no root.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(value::int_of(roots[0]), value::int_of(h));
}

TEST_F(Output, EchoBytesOfEachThreadStayContiguous) {
    // Threads without levels share standard output; each echo's bytes are
    // contiguous in it.
    StdoutCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            std::string line(200, static_cast<char>('a' + t));
            line += '\n';
            for (int i = 0; i < 50; i++) output::echo_bytes(line);
        });
    // All threads must finish before the flush and the read, or the size check would miss lines.
    for (auto& th : threads) th.join();
    output::flush_stdout();
    std::string all = cap.written();
    // Four threads write 50 lines of 200 letters and a newline, 40200 bytes in all.
    EXPECT_EQ(all.size(), 4u * 50u * 201u);
    // Steps one line at a time. An echo split by another thread would put two letters, or a
    // newline, inside a block; the order of the lines is left open.
    for (size_t i = 0; i + 201 <= all.size(); i += 201)
        EXPECT_EQ(all.substr(i, 200), std::string(200, all[i])) << i;
}

}  // namespace

namespace {

// The end of the process: what is still buffered is written out (the levels
// by the shutdown's ob_end_all, the unfinished line by the exit flush).
TEST(OutputAtExit, BufferedBytesReachStdout) {
    // The child starts with a copy of the parent's pending output, which it would otherwise write
    // out as its own.
    output::flush_stdout();
    tavun_test::ChildEnd end = tavun_test::run_in_child(
        [] {
            output::echo_bytes("line\nunfinished ");
            output::ob_start(value::null());
            output::echo_bytes("buffered");
            output::write_stdout(output::ob_end_all());
            // std::exit runs the exit hooks, and the flush of the unfinished line depends on them.
            std::exit(0);
        },
        1);
    EXPECT_TRUE(end.exited);
    // Standard output was the stream captured, yet its text is delivered in `err`.
    EXPECT_EQ(end.err, "line\nunfinished buffered");
}

}  // namespace

namespace {

// A handler named by a builtin's name goes through the callable layer, which
// passes (buffer, phase) as PHP does: a builtin that takes one parameter
// (urlencode) would raise ArgumentCountError there, so json_encode serves.
TEST(OutputCallables, BuiltinNameAsHandler) {
    testsupport::install_test_native_guard();
    tavun_fn_ob_start(value::from_str("json_encode"));
    tavun_echo(value::from_str("a b&c"));
    std::string out = output::ob_end_all();
    // The handler sees the whole buffer in one call, so the result is a single quoted JSON string.
    EXPECT_EQ(out, "\"a b&c\"");
}

}  // namespace

namespace {

// tavun_shutdown ends every level through its handler and writes the rest,
// the unfinished line included, before the process ends without exit hooks.
TEST(OutputAtExit, ShutdownEndsLevelsThroughTheirHandlers) {
    testsupport::install_test_native_guard();
    output::flush_stdout();
    tavun_test::ChildEnd end = tavun_test::run_in_child(
        [] {
            tavun_echo(value::from_str("before "));
            tavun_fn_ob_start(value::from_str("json_encode"));
            tavun_echo(value::from_str("outer level "));
            tavun_fn_ob_start(value::null());
            tavun_echo(value::from_str("inner&level"));
            tavun_shutdown();
            // _Exit skips the exit hooks, so whatever the parent sees was written by
            // tavun_shutdown. Status 3 reports that a level was still open.
            std::_Exit(output::ob_level() == 0 ? 0 : 3);
        },
        1);
    EXPECT_TRUE(end.exited && end.status == 0);
    // The inner level's bytes pass through the outer level's handler.
    EXPECT_EQ(end.err, "before \"outer level inner&level\"");
}

}  // namespace

namespace {

// A handler the callable layer refuses: the level is gone, the error reaches
// the caller, and the shadow stack is back where it was.
TEST(OutputCallables, RefusedHandlerLeavesNoRootFrame) {
    // The depth is compared with this starting value and not with zero, since frames may already
    // be present.
    uint64_t depth = gc::shadow_stack::depth();
    output::ob_start(value::from_str("no_such_function_anywhere"));
    output::echo_bytes("x");
    std::string what;
    try {
        output::ob_take_and_run(output::PHASE_FINAL);
    } catch (const errors::Raise& r) {
        what = r.class_name() + ": " + r.message();
    }
    // If nothing was raised, `what` would still be empty and this check would fail.
    EXPECT_EQ(what, "Error: Call to undefined function no_such_function_anywhere()");
    EXPECT_EQ(output::ob_level(), 0u);
    EXPECT_EQ(gc::shadow_stack::depth(), depth);
}

}  // namespace
