/*
 * Drives a per-thread stack of call frames through its C entry points and checks it through the
 * C++ readers: an owned snapshot, a backtrace value and trace text. The current file and line are
 * kept beside the frames. A push stores the caller's line in the frame below and takes a new
 * position; a pop or a depth restore loads the position back from the frame that becomes
 * innermost. Later cases cover path resolution, lossy UTF-8 decoding and two process-wide settings
 * that are fixed once, which therefore run in child processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "callframes/callframes.h"
#include "value/utf8.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Each case starts from an empty stack at main.php:1.
class CallFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // The cut comes first: with frames still on the stack, the file update below would reach
        // the innermost frame too.
        tavun_restore_call_stack_depth(0);
        tavun_update_current_file("main.php", 8);
        tavun_update_current_line(1);
    }
    void TearDown() override { tavun_restore_call_stack_depth(0); }
};

std::string str(Pval v) { return std::string(value::string_bytes(v)); }

Pval entry(Pval list, int64_t i) { return value::array_block(list)->get(value::integer(i)); }
Pval field(Pval arr, const char* key) { return value::array_block(arr)->get(value::from_str(key)); }

TEST_F(CallFrames, PushWithExplicitlyEmptyFileZeroesThePosition) {
    tavun_push_call_frame(nullptr, 0, "app.php", 7, 3);
    tavun_update_current_line(12);
    // A non-null pointer with length 0 is a file that was given and is empty, so file and line
    // become "" and 0. A null pointer means that no file was given, and keeps the position.
    tavun_push_call_frame("f", 1, "", 0, 0);
    auto frames = callframes::call_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].name, "{main}");
    EXPECT_EQ(frames[0].file, "app.php");
    EXPECT_EQ(frames[0].line, 12u);  // the caller's frame records the call line
    EXPECT_EQ(frames[1].name, "f");
    EXPECT_EQ(frames[1].file, "");
    EXPECT_EQ(frames[1].line, 0u);
    EXPECT_EQ(callframes::current_line(), 0u);
    EXPECT_EQ(callframes::current_file(), "");
}

TEST_F(CallFrames, PushWithNullFileKeepsTheCurrentPosition) {
    tavun_update_current_file("lib.php", 7);
    tavun_update_current_line(40);
    tavun_push_call_frame("g", 1, nullptr, 0, 0);
    auto frames = callframes::call_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].file, "lib.php");
    EXPECT_EQ(frames[0].line, 40u);
    EXPECT_EQ(callframes::current_file(), "lib.php");
    EXPECT_EQ(callframes::current_line(), 40u);

    // A given line is taken by the frame and becomes the current line.
    tavun_push_call_frame("h", 1, "x.php", 5, 77);
    EXPECT_EQ(callframes::current_line(), 77u);
    EXPECT_EQ(callframes::call_frames()[0].line, 40u);
}

TEST_F(CallFrames, PopReturnsToTheCallersPositionButNotPastTheLastFrame) {
    tavun_push_call_frame("", 0, "a.php", 5, 1);
    tavun_update_current_line(9);
    tavun_push_call_frame("f", 1, "b.php", 5, 20);
    tavun_update_current_line(25);
    tavun_pop_call_frame();
    EXPECT_EQ(callframes::current_file(), "a.php");
    EXPECT_EQ(callframes::current_line(), 9u);
    tavun_update_current_line(11);
    tavun_pop_call_frame();  // the last frame: the position stays
    EXPECT_EQ(callframes::current_file(), "a.php");
    EXPECT_EQ(callframes::current_line(), 11u);
    tavun_pop_call_frame();  // empty stack: nothing happens
    EXPECT_EQ(tavun_get_call_stack_depth(), 0u);
}

TEST_F(CallFrames, RestoreDepthCutsAndReloadsThePosition) {
    tavun_push_call_frame(nullptr, 0, "a.php", 5, 1);
    tavun_update_current_line(4);
    uint64_t d = tavun_get_call_stack_depth();
    tavun_push_call_frame("f", 1, "b.php", 5, 10);
    tavun_push_call_frame("g", 1, "c.php", 5, 20);
    EXPECT_EQ(tavun_get_call_stack_depth(), 3u);
    tavun_restore_call_stack_depth(d);
    EXPECT_EQ(tavun_get_call_stack_depth(), 1u);
    EXPECT_EQ(callframes::current_file(), "a.php");
    EXPECT_EQ(callframes::current_line(), 4u);
    // A depth at or above the size changes no frame but reloads the position.
    tavun_update_current_line(99);
    // A line update changes only the current position. The frame still holds 4, stored when f was
    // pushed, so the reload brings back 4 and loses 99.
    tavun_restore_call_stack_depth(5);
    EXPECT_EQ(tavun_get_call_stack_depth(), 1u);
    EXPECT_EQ(callframes::current_line(), 4u);
}

TEST_F(CallFrames, UpdateFileSetsTheInnermostFrameAndIgnoresEmpty) {
    tavun_push_call_frame("f", 1, "a.php", 5, 1);
    // Unlike a push, an update cannot clear the file: length 0 is ignored, and so is a null
    // pointer, even with a length of 3.
    tavun_update_current_file("", 0);
    tavun_update_current_file(nullptr, 3);
    EXPECT_EQ(callframes::current_file(), "a.php");
    tavun_update_current_file("inc.php", 7);
    EXPECT_EQ(callframes::current_file(), "inc.php");
    EXPECT_EQ(callframes::call_frames()[0].file, "inc.php");
}

TEST_F(CallFrames, BacktraceListsInnermostFirstWithMainLast) {
    tavun_push_call_frame(nullptr, 0, "/srv/index.php", 14, 1);
    tavun_update_current_line(12);
    tavun_push_call_frame("Cart::total", 11, "/srv/cart.php", 13, 30);
    tavun_update_current_line(33);
    Pval bt = tavun_debug_backtrace();
    ASSERT_EQ(type_code(bt), TAVUN_T_ARRAY);
    ASSERT_EQ(value::array_block(bt)->count(), 2u);
    Pval inner = entry(bt, 0), outer = entry(bt, 1);
    // Key order is file, line, function.
    const TavunArray* a = value::array_block(inner);
    EXPECT_EQ(str(a->entries[0].key), "file");
    EXPECT_EQ(str(a->entries[1].key), "line");
    EXPECT_EQ(str(a->entries[2].key), "function");
    EXPECT_EQ(str(field(inner, "file")), "/srv/cart.php");
    EXPECT_EQ(value::int_of(field(inner, "line")), 33);
    EXPECT_EQ(str(field(inner, "function")), "Cart::total");
    EXPECT_EQ(str(field(outer, "file")), "/srv/index.php");
    EXPECT_EQ(value::int_of(field(outer, "line")), 12);
    EXPECT_EQ(str(field(outer, "function")), "{main}");

    // The {main} entry prints neither file nor line, although its array holds both. Text built
    // from the list and text built from the live stack must agree.
    EXPECT_EQ(callframes::trace_text(*value::array_block(bt)),
              "#0 /srv/cart.php(33): Cart::total()\n#1 {main}\n");
    EXPECT_EQ(callframes::live_trace_text(), "#0 /srv/cart.php(33): Cart::total()\n#1 {main}\n");
}

// The position main.php:1 set before the case is not a frame, so it yields no entry and not even a
// {main} line.
TEST_F(CallFrames, BacktraceOfAnEmptyStackIsEmpty) {
    Pval bt = tavun_debug_backtrace();
    EXPECT_EQ(value::array_block(bt)->count(), 0u);
    EXPECT_EQ(callframes::live_trace_text(), "");
}

TEST_F(CallFrames, InvalidUtf8InNamesAndFilesIsReplaced) {
    static const char name[] = "f\xff";
    // The byte C3 opens a two-byte sequence, but a full stop follows instead of a continuation
    // byte. Only C3 is replaced, and the .php after it survives.
    static const char file[] = "d\xc3.php";
    tavun_push_call_frame(name, 2, file, 6, 3);
    auto frames = callframes::call_frames();
    EXPECT_EQ(frames[0].name, "f\xEF\xBF\xBD");
    EXPECT_EQ(frames[0].file, "d\xEF\xBF\xBD.php");
}

TEST(TraceText, ElementsAndTheirFields) {
    struct Case {
        const char* what;
        std::vector<std::tuple<bool, Pval, Pval, Pval>> items;  // is array, file, line, function
        std::string expected;
    };
    Pval none = value::absent();
    std::vector<Case> cases = {
        {"non-array takes a number", {{false, none, none, none}, {true, value::from_str("a"), value::from_str("7x"), value::from_str("f")}},
         "#1 a(7): f()\n"},
        {"missing fields", {{true, none, none, none}}, "#0 (0): ()\n"},
        {"main", {{true, value::from_str("x"), value::integer(3), value::from_str("{main}")}}, "#0 {main}\n"},
        {"float line truncates", {{true, value::from_str("b"), value::floating(9.9), value::from_str("g")}}, "#0 b(9): g()\n"},
        {"empty", {}, ""},
    };
    for (const Case& c : cases) {
        TavunArray list = TavunArray::with_capacity(0);
        for (auto& [is_array, file, line, fn] : c.items) {
            // The integer 5 is an element that is no array. It prints nothing but still uses up
            // index 0, which is why the next element is #1.
            if (!is_array) {
                list.push(value::integer(5));
                continue;
            }
            TavunArray e = TavunArray::with_capacity(0);
            if (type_code(file) != TAVUN_T_ABSENT) e.set(value::from_str("file"), file);
            if (type_code(line) != TAVUN_T_ABSENT) e.set(value::from_str("line"), line);
            if (type_code(fn) != TAVUN_T_ABSENT) e.set(value::from_str("function"), fn);
            list.push(value::from_array(e));
        }
        Pval v = value::from_array(list);
        EXPECT_EQ(callframes::trace_text(*value::array_block(v)), c.expected) << c.what;
    }
}

// Both kinds of slash separate parts, and empty parts and single dots vanish. A ".." removes the
// part before it, but is kept when nothing is left to remove: from /base/dir, "../../.." drops
// dir, then base, and leaves "/..".
TEST(MagicPath, Resolution) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/base", "a/./b/../c", "/base/a/c"},
        {"/", "../x", "/../x"},
        {"/base", "a\\b\\c.php", "/base/a/b/c.php"},
        {"/base", "/abs/p", "/abs/p"},
        {"/base", "", "/base"},
        {"/base/dir", "../../..", "/.."},
        {"/base", "a//b", "/base/a/b"},
    };
    for (const Case& c : cases) EXPECT_EQ(callframes::resolve_magic_path(c.base, c.path), c.expected) << c.path;
}

// E4 BD is a correct start of a sequence and shares one replacement, while A0 may not follow ED,
// so those three bytes get one each. The literal with \x80 is split because the b after it is a
// hex digit and would join the escape.
TEST(Utf8, LossyDecoding) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xe4\xbd\xa0", "\xe4\xbd\xa0"},
        {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"\xe4\xbd", "\xEF\xBF\xBD"},                     // truncated: one replacement
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
    };
    for (const Case& c : cases) EXPECT_EQ(value::utf8::lossy(c.in), c.out);
}

// A stack far deeper than the first allocation keeps every frame's name and
// call line through growth, snapshots, a cut and the pops back down.
TEST_F(CallFrames, ADeepStackKeepsEveryFrame) {
    constexpr uint32_t DEPTH = 1000;
    std::vector<std::string> names;
    // All names exist before the first push, so the vector does not grow later and move the bytes
    // whose pointers the stack is given.
    for (uint32_t i = 0; i < DEPTH; i++) names.push_back("f" + std::to_string(i));
    for (uint32_t i = 0; i < DEPTH; i++) {
        tavun_push_call_frame(names[i].data(), names[i].size(), "deep.php", 8, i + 1);
        // Frame i is pushed at line i + 1 and then moves on to i + 2. The next push stores that
        // line, so frame 0 reads 2, not 1. The last frame has no push after it, and its line comes
        // from the current position.
        tavun_update_current_line(i + 2);
    }
    ASSERT_EQ(tavun_get_call_stack_depth(), DEPTH);
    std::vector<callframes::OwnedFrame> frames = callframes::call_frames();
    ASSERT_EQ(frames.size(), DEPTH);
    for (uint32_t i = 0; i < DEPTH; i++) {
        EXPECT_EQ(frames[i].name, names[i]);
        EXPECT_EQ(frames[i].line, i + 2) << "frame " << i;
    }
    Pval trace = tavun_debug_backtrace();
    ASSERT_EQ(value::array_block(trace)->count(), DEPTH);
    EXPECT_EQ(str(field(entry(trace, 0), "function")), names[DEPTH - 1]);
    EXPECT_EQ(str(field(entry(trace, DEPTH - 1), "function")), names[0]);
    tavun_restore_call_stack_depth(10);
    EXPECT_EQ(callframes::current_line(), 11u);
    for (uint32_t i = 10; i-- > 0;) {
        tavun_pop_call_frame();
        EXPECT_EQ(tavun_get_call_stack_depth(), i);
        // With i frames left, the innermost is frame i - 1, whose line is (i - 1) + 2 = i + 1. The
        // pop to zero reloads nothing, so no line is expected for it.
        if (i > 0) {
            EXPECT_EQ(callframes::current_line(), i + 1);
        }
    }
}

TEST(CallFramesThreads, EachThreadHasItsOwnStack) {
    tavun_restore_call_stack_depth(0);
    tavun_push_call_frame("main_thread", 11, "m.php", 5, 1);
    std::thread t([] {
        EXPECT_EQ(tavun_get_call_stack_depth(), 0u);
        EXPECT_EQ(callframes::current_file(), "main.php");
        EXPECT_EQ(callframes::current_line(), 1u);
    });
    t.join();
    EXPECT_EQ(tavun_get_call_stack_depth(), 1u);
    tavun_restore_call_stack_depth(0);
}

}  // namespace

namespace {

// The magic base directory is computed once per process: each case runs in a
// child of its own.
#include "../errors/child.h"

TEST(SourceRoot, FirstValidCallWins) {
    // The source root is process-wide and set once: in a child.
    ChildResult r = run_child([] {
        // The ignored call does not use up the single setting, as /first is still accepted after
        // it.
        tavun::callframes::set_source_root("\xff\xfe");  // not UTF-8: ignored
        std::printf("[%s]", tavun::callframes::source_root().c_str());
        tavun_set_source_root("/first", 6);
        tavun_set_source_root("/second", 7);
        std::printf("[%s]", tavun::callframes::source_root().c_str());
    });
    EXPECT_EQ(r.out, "[][/first]");
}

// The base comes from the environment variable if that is not empty, else from the source root if
// that is a directory, else from the directory of the executable. Each choice needs a fresh child,
// since the first call to magic_dir fixes the answer.
TEST(MagicDir, ChoiceOfTheBaseDirectory) {
    ChildResult r = run_child([] {
        setenv("TAVUN_MAGIC_DIR", "/opt/app", 1);
        std::printf("%s", tavun::callframes::magic_dir().c_str());
    });
    EXPECT_EQ(r.out, "/opt/app");

    r = run_child([] {
        setenv("TAVUN_MAGIC_DIR", "", 1);  // empty: ignored
        tavun_set_source_root("/tmp", 4);
        std::printf("%s", tavun::callframes::magic_dir().c_str());
    });
    EXPECT_EQ(r.out, "/tmp");

    r = run_child([] {
        unsetenv("TAVUN_MAGIC_DIR");
        tavun_set_source_root("/no/such/dir", 12);  // not a directory: skipped
        std::printf("%s", tavun::callframes::magic_dir().c_str());
        setenv("TAVUN_MAGIC_DIR", "/later", 1);  // fixed once computed
        std::printf("|%s", tavun::callframes::magic_dir().c_str());
    });
    std::string exe = TAVUN_TEST_BINARY;
    std::string exe_dir = exe.substr(0, exe.find_last_of('/'));
    EXPECT_EQ(r.out, exe_dir + "|" + exe_dir);
}

}  // namespace

namespace {

// The debug_backtrace list against the owned snapshot, frame by frame: key
// order, decoded file and function texts, lines, innermost first.
void expect_backtrace_matches_snapshot() {
    auto frames = callframes::call_frames();
    Pval list = callframes::debug_backtrace();
    const TavunArray& a = *value::array_block(list);
    ASSERT_EQ(a.count(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        // The snapshot runs from the outermost frame inwards and the list the other way: with 4
        // frames, entry 0 is compared with frame 3.
        const auto& want = frames[frames.size() - 1 - i];
        Pval e = entry(list, static_cast<int64_t>(i));
        const TavunArray& item = *value::array_block(e);
        ASSERT_EQ(item.count(), 3u);
        EXPECT_EQ(str(item.entries[0].key), "file");
        EXPECT_EQ(str(item.entries[1].key), "line");
        EXPECT_EQ(str(item.entries[2].key), "function");
        EXPECT_EQ(str(field(e, "file")), want.file) << "frame " << i;
        EXPECT_EQ(value::int_of(field(e, "line")), want.line) << "frame " << i;
        EXPECT_EQ(str(field(e, "function")), want.name) << "frame " << i;
    }
}

}  // namespace

TEST_F(CallFrames, BacktraceAgreesWithTheSnapshot) {
    // The literal is split because the letters of "bad" are all hex digits and would join the \xfe
    // escape.
    static const char bad_file[] = "/srv/\xff\xfe" "bad.php";
    static const char bad_name[] = "f\xc3(";
    struct Case {
        const char* label;
        int depth;
        bool invalid_bytes;
    };
    const Case cases[] = {
        {"top level only", 0, false},
        {"a few frames", 3, false},
        {"invalid UTF-8 in file and name", 3, true},
        {"deeper than the inline snapshot", 70, false},
        {"deep with invalid bytes", 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The fixture clears the stack once per test, not once per case, so the frames of the
        // previous case must go here.
        tavun_restore_call_stack_depth(0);
        tavun_push_call_frame(nullptr, 0, "/srv/index.php", 14, 2);
        for (int d = 0; d < c.depth; d++) {
            bool odd = d % 2 == 1;
            if (c.invalid_bytes && odd)
                tavun_push_call_frame(bad_name, sizeof bad_name - 1, bad_file, sizeof bad_file - 1,
                                      static_cast<uint32_t>(d + 5));
            else
                tavun_push_call_frame(odd ? "g" : "helper", odd ? 1 : 6, odd ? "/srv/lib/b.php" : "/srv/lib/a.php",
                                      14, static_cast<uint32_t>(d + 5));
            tavun_update_current_line(static_cast<uint32_t>(100 + d));
        }
        expect_backtrace_matches_snapshot();
        // With depth 40 the last d is 39, an odd one, so the innermost file is the one with
        // invalid bytes. With depth 3 it is 2, and the innermost file is valid.
        EXPECT_EQ(str(callframes::current_file_value()), callframes::current_file());
    }
}
