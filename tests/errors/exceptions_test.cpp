/*
 * Drives the runtime's exception code the way compiled code does and compares what comes back with
 * fixed texts and, where php-cli is installed, with PHP's own answers. Objects are either built
 * directly and read through the getters, or raised inside a try frame from binding.h and handed
 * back by caught_from. The fixture puts one known call frame on the thread's call stack, and the
 * file, line and trace expectations rest on it. Cases that end the process or switch on release
 * diagnostics run in a forked child, so the other tests keep their process and its state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "binding.h"
#include "callframes/callframes.h"
#include "child.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Reads a value as text for comparison and drops its type, so tests that care whether a slot holds
// a string or null check type_code as well.
std::string text(Pval v) { return value::to_string_lossy(v); }
std::string class_of(Pval v) { return objects::class_name_of(v); }
// Reads the count from the object's own block, so the value must be an object.
uint32_t slots_of(Pval v) { return objects::object_block(v)->slot_count; }

class Exceptions : public ::testing::Test {
protected:
    void SetUp() override {
        testbind::install();
        // Clears whatever frames are on the stack before the known one is pushed; a leftover frame
        // would add an entry to the traces and break the counts below.
        tavun_restore_call_stack_depth(0);
        // A null name of length 0 makes this the top-level script's frame, which ends a trace text
        // as {main}. The 13 is the byte length of the path and must change with it.
        tavun_push_call_frame(nullptr, 0, "/app/main.php", 13, 1);
        tavun_update_current_line(12);
    }
    // Also drops the frame a test pushed on top, such as load(), which the tests do not pop
    // themselves.
    void TearDown() override { tavun_restore_call_stack_depth(0); }
};

TEST_F(Exceptions, RuntimeExceptionsCarryPositionAndTrace) {
    tavun_push_call_frame("load", 4, "/app/lib.php", 12, 40);
    tavun_update_current_line(44);
    Pval e = errors::new_exception_of_class("TypeError", value::from_str("bad"), value::integer(0));
    ASSERT_TRUE(objects::is_object(e));
    // Exceptions made by the runtime have class id 0 and are told apart by name, which is why the
    // class is checked through class_name_of.
    EXPECT_EQ(objects::object_block(e)->class_id, 0u);
    EXPECT_EQ(class_of(e), "TypeError");
    EXPECT_EQ(slots_of(e), 5u);
    EXPECT_EQ(text(tavun_exception_get_message(e)), "bad");
    EXPECT_EQ(value::int_of(tavun_exception_get_code(e)), 0);
    EXPECT_EQ(text(tavun_exception_get_file(e)), "/app/lib.php");
    EXPECT_EQ(value::int_of(tavun_exception_get_line(e)), 44);
    Pval trace = tavun_exception_get_trace(e);
    ASSERT_EQ(type_code(trace), TAVUN_T_ARRAY);
    // One entry for load() and one for the main script, matching the lines #0 and #1 of the text
    // form.
    EXPECT_EQ(value::array_block(trace)->count(), 2u);
    EXPECT_EQ(text(tavun_exception_get_trace_as_string(e)), "#0 /app/lib.php(44): load()\n#1 {main}\n");

    // Six slots exactly for these two names (case-sensitive).
    EXPECT_EQ(slots_of(errors::new_exception_of_class("RuntimeException", value::null(), value::null())), 6u);
    EXPECT_EQ(slots_of(errors::new_exception_of_class("PDOException", value::null(), value::null())), 6u);
    EXPECT_EQ(slots_of(errors::new_exception_of_class("runtimeexception", value::null(), value::null())), 5u);
}

// Calls the initialiser directly on bare objects. A null message becomes an empty string and an
// absent code becomes 0, while other types go in unconverted. The same object comes back, and
// initialising it a second time overwrites the first message and code.
TEST_F(Exceptions, InitNormalisesMessageAndCodeAndSkipsMissingSlots) {
    Pval obj = objects::new_object_named(0, 5, "MyException");
    Pval r = tavun_exception_init(obj, value::null(), value::absent());
    EXPECT_EQ(r.payload, obj.payload);
    EXPECT_EQ(text(tavun_exception_get_message(obj)), "");
    // The text comparison above does not by itself tell an empty string from null, so the type is
    // checked too.
    EXPECT_EQ(type_code(tavun_exception_get_message(obj)), TAVUN_T_STRING);
    EXPECT_EQ(value::int_of(tavun_exception_get_code(obj)), 0);
    EXPECT_EQ(text(tavun_exception_get_file(obj)), "/app/main.php");
    EXPECT_EQ(value::int_of(tavun_exception_get_line(obj)), 12);

    // Message and code of any type are kept as given.
    tavun_exception_init(obj, value::integer(5), value::from_str("E1"));
    EXPECT_EQ(value::int_of(tavun_exception_get_message(obj)), 5);
    EXPECT_EQ(text(tavun_exception_get_code(obj)), "E1");

    // Fewer slots: the missing ones are skipped, the getters give null.
    Pval small = objects::new_object_named(0, 2, "Tiny");
    tavun_exception_init(small, value::from_str("m"), value::integer(3));
    EXPECT_EQ(text(tavun_exception_get_message(small)), "m");
    EXPECT_EQ(type_code(tavun_exception_get_file(small)), TAVUN_T_NULL);
    EXPECT_EQ(type_code(tavun_exception_get_trace(small)), TAVUN_T_NULL);
    EXPECT_EQ(text(tavun_exception_get_trace_as_string(small)), "");

    // A non-object comes back unchanged.
    Pval s = value::from_str("not an object");
    Pval back = tavun_exception_init(s, value::null(), value::null());
    EXPECT_EQ(back.payload, s.payload);
    EXPECT_EQ(back.tag, s.tag);
}

// Getters accept values that are not exceptions: a plain string is its own message, an integer has
// none, and severity falls back to 1 for non-objects and for exceptions without a severity.
TEST_F(Exceptions, Getters) {
    EXPECT_EQ(text(tavun_exception_get_message(value::from_str("oops"))), "oops");
    EXPECT_EQ(type_code(tavun_exception_get_message(value::integer(3))), TAVUN_T_NULL);
    EXPECT_EQ(type_code(tavun_exception_get_code(value::from_str("x"))), TAVUN_T_NULL);
    EXPECT_EQ(value::int_of(tavun_exception_get_severity(value::integer(3))), 1);
    Pval plain = tavun_new_exception(value::from_str("m"), value::integer(9));
    EXPECT_EQ(value::int_of(tavun_exception_get_severity(plain)), 1);
}

// Null arguments take defaults: severity 1 and the file of the current frame. Strings given for
// severity and line are read as integers from their leading digits, so "4 apples" gives 4 and "77"
// gives 77.
TEST_F(Exceptions, ErrorExceptions) {
    Pval e = tavun_new_error_exception(value::from_str("m"), value::integer(1), value::null(), value::null(),
                                       value::null());
    EXPECT_EQ(class_of(e), "ErrorException");
    EXPECT_EQ(slots_of(e), 6u);
    EXPECT_EQ(value::int_of(tavun_exception_get_severity(e)), 1);  // null severity
    EXPECT_EQ(text(tavun_exception_get_file(e)), "/app/main.php");

    e = tavun_new_error_exception(value::from_str("m"), value::integer(1), value::from_str("4 apples"),
                                  value::from_str("/x.php"), value::from_str("77"));
    EXPECT_EQ(value::int_of(tavun_exception_get_severity(e)), 4);
    EXPECT_EQ(text(tavun_exception_get_file(e)), "/x.php");
    EXPECT_EQ(value::int_of(tavun_exception_get_line(e)), 77);

    // A six-slot object of another class is no ErrorException.
    Pval other = objects::new_object_named(0, 6, "RuntimeException");
    // Severity 2 is passed, yet the getter still answers 1: six slots are not enough, the class
    // name must be ErrorException as well.
    tavun_error_exception_init(other, value::null(), value::null(), value::integer(2), value::null(), value::null());
    EXPECT_EQ(value::int_of(tavun_exception_get_severity(other)), 1);
}

// The two constructors differ on a null code: the one with a location keeps null, the one for
// named classes turns it into 0. A negative line is stored unchanged, and a null path falls back
// to the current frame's file.
TEST_F(Exceptions, ExplicitLocationAndNamedBuiltinClasses) {
    Pval e = tavun_new_exception_with_loc(value::from_str("m"), value::null(), "/f.php", 6, -3);
    EXPECT_EQ(class_of(e), "Exception");
    EXPECT_EQ(text(tavun_exception_get_file(e)), "/f.php");
    EXPECT_EQ(value::int_of(tavun_exception_get_line(e)), -3);
    EXPECT_EQ(type_code(tavun_exception_get_code(e)), TAVUN_T_NULL);  // as given
    e = tavun_new_exception_with_loc(value::from_str("m"), value::integer(0), nullptr, 0, 5);
    EXPECT_EQ(text(tavun_exception_get_file(e)), "/app/main.php");

    e = tavun_new_builtin_exception("InvalidArgumentException", 24, value::null(), value::null());
    EXPECT_EQ(class_of(e), "InvalidArgumentException");
    EXPECT_EQ(slots_of(e), 5u);
    EXPECT_EQ(text(tavun_exception_get_message(e)), "");
    EXPECT_EQ(value::int_of(tavun_exception_get_code(e)), 0);
}

// Lookups ignore case and any number of leading backslashes, and answer with the canonical
// spelling. A name that is empty once the backslashes are gone, an unknown class and Throwable,
// the root, have no parent.
TEST(Hierarchy, ParentsAndIsA) {
    EXPECT_EQ(errors::builtin_parent("\\\\outofboundsexception").value_or("-"), "RuntimeException");
    EXPECT_EQ(errors::builtin_parent("DIVISIONBYZEROERROR").value_or("-"), "ArithmeticError");
    EXPECT_EQ(errors::builtin_parent("BadMethodCallException").value_or("-"), "BadFunctionCallException");
    EXPECT_FALSE(errors::builtin_parent("Throwable"));
    EXPECT_FALSE(errors::builtin_parent("MyException"));
    EXPECT_FALSE(errors::builtin_parent("\\"));

    struct {
        const char* cls;
        const char* ancestor;
        bool is_a;
    } cases[] = {
        {"\\OutOfBoundsException", "exception", true},
        {"LogicException", "RuntimeException", false},
        {"Throwable", "Throwable", true},
        {"DivisionByZeroError", "ArithmeticError", true},
        {"DivisionByZeroError", "Error", true},
        {"DivisionByZeroError", "\\throwable", true},
        {"Exception", "Error", false},
        {"ArgumentCountError", "TypeError", true},
        {"PDOException", "RuntimeException", true},
        {"JsonException", "Error", false},
        {"MyException", "Exception", false},
    };
    // The test walks up the parents: DivisionByZeroError, ArithmeticError, Error, Throwable. A
    // class counts as its own ancestor, and an unknown name such as MyException matches no
    // builtin, not even Exception.
    for (auto& c : cases) EXPECT_EQ(errors::builtin_class_is_a(c.cls, c.ancestor), c.is_a) << c.cls << " " << c.ancestor;
}

TEST(Hierarchy, MatchesPhp) {
    TAVUN_REQUIRE_PHP();
    const char* names[] = {"ErrorException", "TypeError", "ValueError", "ArithmeticError", "DivisionByZeroError",
                           "ArgumentCountError", "AssertionError", "UnhandledMatchError", "FiberError",
                           "JsonException", "LogicException", "BadFunctionCallException", "BadMethodCallException",
                           "DomainException", "InvalidArgumentException", "LengthException", "OutOfRangeException",
                           "RuntimeException", "OutOfBoundsException", "OverflowException", "RangeException",
                           "UnderflowException", "UnexpectedValueException", "PDOException", "Exception", "Error"};
    std::string script = "foreach ([";
    for (const char* n : names) script += std::string("'") + n + "',";
    // Exception and Error have no parent class in PHP, only the interface, so the script prints
    // Throwable for them to match builtin_parent.
    script += "] as $c) { if (!class_exists($c)) continue; $p = get_parent_class($c); "
              "echo $c, '=', $p === false ? 'Throwable' : $p, \"\\n\"; }";
    std::string out = php_output(script);
    for (const char* n : names) {
        // The closing newline makes the parent match to its end, so a longer name starting the
        // same way does not pass. A class without a known parent yields "?", which fails the
        // search.
        std::string want = std::string(n) + "=" + std::string(errors::builtin_parent(n).value_or("?")) + "\n";
        // PDOException exists only when PHP has the PDO extension, so its absence is accepted; any
        // other class missing from the output fails the test.
        if (std::string(n) == "PDOException" && out.find("PDOException=") == std::string::npos) continue;
        EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
    }
}

// Both words must match: the same payload under tag 0 is rejected. The type code is 0, so code
// that looks at the type alone cannot recognise the marker.
TEST(FiberCancel, MarkerWords) {
    Pval m = errors::fiber_cancel_marker();
    EXPECT_EQ(m.payload, 0x0000554E57494E44ull);
    EXPECT_EQ(m.tag, 0x5156464300000000ull);
    EXPECT_EQ(type_code(m), 0u);
    EXPECT_TRUE(errors::is_fiber_cancel_marker(m));
    EXPECT_FALSE(errors::is_fiber_cancel_marker(Pval{m.payload, 0}));
    EXPECT_FALSE(errors::is_fiber_cancel_marker(value::absent()));
}

// What a raise from runtime code delivers to compiled code's try frame.
Pval caught_from(void (*raiser)()) {
    // The setjmp sits in this function's frame, which stays live while raiser runs, so the jump
    // has somewhere to land. raiser is a plain function pointer, so callers pass lambdas without
    // captures and hand values over in static variables.
    TAVUN_TRY(f) {
        raiser();
        ADD_FAILURE() << "nothing was thrown";
        return value::null();
    }
    // throw_value has already taken the frame off the chain before it jumps here, so nothing has
    // to be removed on this path.
    TAVUN_CATCH(f, v) { return v; }
    // Not reached, since both branches above return; the catch macro is an else-if, so the
    // compiler still sees a path that falls through.
    return value::null();
}

TEST_F(Exceptions, ThrowAsAnExpression) {
    static Pval thrown_obj;
    thrown_obj = tavun_new_exception(value::from_str("mine"), value::integer(0));
    Pval v = caught_from([] { tavun_fn___tavun_throw_expr(thrown_obj); });
    // Equal payloads show that the very object thrown arrives, not a new exception around it.
    EXPECT_EQ(v.payload, thrown_obj.payload);
    v = caught_from([] { tavun_fn___tavun_throw_expr(value::from_str("str")); });
    EXPECT_EQ(class_of(v), "Error");
    EXPECT_EQ(text(tavun_exception_get_message(v)), "Can only throw objects");
}

std::string match_message(Pval subject) {
    static Pval s;
    // Assigned apart from the declaration because a static's initialiser runs once, while each
    // call needs its own subject.
    s = subject;
    Pval v = caught_from([] { tavun_unhandled_match(s); });
    EXPECT_EQ(class_of(v), "UnhandledMatchError");
    return text(tavun_exception_get_message(v));
}

// Strings are shown up to 15 bytes: 15 letters appear whole, 16 are cut and followed by dots. The
// limit counts bytes before escaping, so the 11-byte control string is not cut although it prints
// as 23 characters. Backslashes are doubled, single quotes are left alone, and bytes outside
// printable ASCII are escaped one by one, even within a UTF-8 character.
TEST_F(Exceptions, UnhandledMatchMessagesMatchPhp) {
    struct {
        Pval v;
        const char* php;  // the PHP expression of the same value
        const char* expected;
    } cases[] = {
        {value::integer(-42), "-42", "Unhandled match case -42"},
        {value::floating(1.5), "1.5", "Unhandled match case 1.5"},
        {value::floating(2.0), "2.0", "Unhandled match case 2.0"},
        {value::floating(0.1 + 0.2), "0.1 + 0.2", "Unhandled match case 0.3"},
        {value::floating(1e25), "1e25", "Unhandled match case 1.0E+25"},
        {value::floating(-0.0), "-0.0", "Unhandled match case -0.0"},
        {value::floating(-INFINITY), "-INF", "Unhandled match case -INF"},
        {value::floating(NAN), "NAN", "Unhandled match case NAN"},
        {value::from_str("abcdefghijklmno"), "'abcdefghijklmno'", "Unhandled match case 'abcdefghijklmno'"},
        {value::from_str("abcdefghijklmnop"), "'abcdefghijklmnop'", "Unhandled match case 'abcdefghijklmno...'"},
        {value::from_str("it's a\\b"), "'it\\'s a\\\\b'", "Unhandled match case 'it's a\\\\b'"},
        {value::from_str(std::string("a\nb\x7f\x1b\t\r\v\f", 9) + std::string(1, '\0') + "z"),
         "\"a\\nb\\x7f\\x1b\\t\\r\\v\\f\\x00z\"", "Unhandled match case 'a\\nb\\x7F\\e\\t\\r\\v\\f\\x00z'"},
        {value::from_str("\xc3\xa9\xff"), "\"\\xc3\\xa9\\xff\"", "Unhandled match case '\\xC3\\xA9\\xFF'"},
        {value::from_str(""), "''", "Unhandled match case ''"},
        {value::null(), "null", "Unhandled match case NULL"},
        {value::boolean(true), "true", "Unhandled match case true"},
        {value::boolean(false), "false", "Unhandled match case false"},
        {value::from_array(TavunArray::with_capacity(0)), "[]", "Unhandled match case of type array"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(match_message(c.v), c.expected) << c.php;
        // The expected texts are checked with or without php-cli; when it is there, it must give
        // the same text for the same expression.
        if (php_oracle()) {
            // PHP's own default for the shown string length is 15 bytes.
            std::string out = php_output(std::string("try { match(") + c.php +
                                             ") {}; } catch (\\UnhandledMatchError $e) { echo $e->getMessage(); }",
                                         "-d zend.exception_string_param_max_len=15");
            EXPECT_EQ(out, c.expected) << "php for " << c.php;
        }
    }
    Pval obj = objects::new_object_named(0, 1, "Shape");
    EXPECT_EQ(match_message(obj), "Unhandled match case of type Shape");
}

TEST_F(Exceptions, RaisedRuntimeErrorsInNormalAndReleaseMode) {
    // throw_error throws a C++ exception, which a setjmp frame cannot catch. The boundary turns it
    // into a throw through the installed handler, and that reaches caught_from.
    Pval v = caught_from([] {
        errors::boundary([] { errors::throw_error("TypeError", "count(): Argument #1 ($value) must be of type Countable|array, int given"); });
    });
    EXPECT_EQ(class_of(v), "TypeError");
    EXPECT_EQ(text(tavun_exception_get_message(v)), "count(): Argument #1 ($value) must be of type Countable|array, int given");

    v = caught_from([] { errors::boundary([] { errors::FrameworkFailure{"camera busy", "device.failed", "设备不可用"}.raise(); }); });
    EXPECT_EQ(class_of(v), "RuntimeException");
    EXPECT_EQ(text(tavun_exception_get_message(v)), "camera busy");
    // The error id travels in the sixth slot, index 5, and getErrorId must return the same text;
    // the 10 in the call is the method name's length.
    EXPECT_EQ(text(errors::exception_slot(v, 5)), "device.failed");
    EXPECT_EQ(text(tavun_call_method_dynamic(v, "getErrorId", 10, nullptr, 0)), "device.failed");

    // Release diagnostics are switched on in the child, so the parent's later tests still see full
    // messages. The child reports through stdout, which run_child flushes before it exits.
    ChildResult r = run_child([] {
        testbind::install();
        tavun_enable_release_diagnostics();
        Pval e = caught_from([] { errors::boundary([] { errors::throw_error("TypeError", "internal"); }); });
        std::printf("%s|%s\n", class_of(e).c_str(), text(tavun_exception_get_message(e)).c_str());
        e = caught_from([] { errors::boundary([] { errors::FrameworkFailure{"camera busy", "device.failed", "设备不可用"}.raise(); }); });
        std::printf("%s|%s|%s\n", class_of(e).c_str(), text(tavun_exception_get_message(e)).c_str(),
                    text(tavun_call_method_dynamic(e, "getErrorId", 10, nullptr, 0)).c_str());
    });
    EXPECT_EQ(r.exit_status, 0);
    // In release mode the class and the error id survive, but the detailed texts "internal" and
    // "camera busy" show up in neither stream. A plain error gets a general message, and a
    // framework failure shows its third text.
    EXPECT_EQ(r.err, "Tavun: runtime.error (TypeError)\nTavun: device.failed\n");
    EXPECT_EQ(r.out, "TypeError|应用操作未完成，请重试。\nRuntimeException|设备不可用|device.failed\n");
}

TEST(Assert, TruthTableAndFailure) {
    struct {
        Pval v;
        bool holds;
    } cases[] = {
        {value::floating(0.0), false},     {value::floating(-0.0), false}, {value::from_str("0"), false},
        {value::from_array(TavunArray::with_capacity(0)), false},         {value::null(), false},
        {value::absent(), false},          {value::from_str("0.0"), true},  {value::integer(-1), true},
        {value::floating(NAN), true},      {objects::new_object_named(0, 1, "stdClass"), true},
        {value::from_str(""), false},      {value::boolean(false), false},  {Pval{7, TAVUN_T_STREAM}, true},
    };
    for (auto& c : cases) {
        if (!c.holds) continue;
        Pval r = tavun_assert(c.v, value::null());
        EXPECT_EQ(type_code(r), TAVUN_T_BOOL);
        EXPECT_EQ(r.payload, 1u);
    }
    for (auto& c : cases) {
        if (c.holds) continue;
        static Pval subject;
        subject = c.v;
        // Should the assertion return instead of exiting, the child would end with status 0 and
        // the check below would fail.
        ChildResult r = run_child([] { tavun_assert(subject, value::null()); });
        EXPECT_EQ(r.exit_status, 1) << value::debug_form(c.v);
        EXPECT_EQ(r.err, "AssertionError: Assertion failed\n");
    }
    ChildResult r = run_child([] { tavun_assert(value::integer(0), value::from_str("stock must be positive")); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "AssertionError: stock must be positive\n");
}

}  // namespace

// The class test compiled code's catch runs, on runtime exceptions (class id
// 0): its own name in any case or with a leading backslash, a parent, an
// interface and an unrelated class; the text names are those the runtime
// keeps as static text and one it copies.
TEST(RuntimeExceptionClassTest, CatchByNameParentAndUnrelated) {
    struct Case {
        const char* class_name;
        const char* wanted;
        bool expected;
    };
    const Case cases[] = {
        {"TypeError", "TypeError", true},        {"TypeError", "typeerror", true},
        {"TypeError", "\\TypeError", true},      {"TypeError", "Error", true},
        {"TypeError", "Throwable", true},        {"TypeError", "Exception", false},
        {"TypeError", "TypeErrorX", false},      {"DivisionByZeroError", "ArithmeticError", true},
        {"JsonException", "Exception", true},    {"Random\\RandomException", "Random\\RandomException", true},
        {"Random\\RandomException", "Error", false},
    };
    for (const Case& c : cases) {
        Pval e = tavun::errors::new_exception_of_class(c.class_name, tavun::value::from_str("m"),
                                                       tavun::value::integer(0));
        std::string_view wanted(c.wanted);
        // The name goes over as pointer and length. TypeErrorX makes sure that a wanted name which
        // merely begins with the object's class is not taken for a match.
        EXPECT_EQ(tavun_object_is_a(e, wanted.data(), wanted.size()), c.expected)
            << c.class_name << " is a " << c.wanted;
    }
}
