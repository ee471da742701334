// Objects of registered classes in conversions, comparisons and casts, with
// the hooks as compiled methods (the default object seam: the objects module).
#include <cstring>
#include <functional>

#include "oracle.h"
#include "objects/object.h"
#include "ops/arguments.h"
#include "ops/types.h"
#include "support/child.h"
#include "support/test_guards.h"

using namespace tavun;
using namespace opstest;

namespace {

constexpr uint32_t MONEY = 301;  // +cents, __tavun_cast
constexpr uint32_t LABEL = 302;  // +text, __toString
constexpr uint32_t SHAPE = 303;  // +a #b -c, registered string conversion
constexpr uint32_t BOOM = 309;   // a string conversion and a __tavun_cast that throw

// __tavun_cast($type)
Pval money_cast(Pval self, Pval type) {
    std::string t(value::string_bytes(type));
    Pval cents = objects::get_prop(self, 0);
    if (t == "bool") return value::boolean(value::int_of(cents) != 0);
    if (t == "int") return value::integer(value::int_of(cents) / 100);
    if (t == "float") return value::floating(value::int_of(cents) / 100.0);
    return value::floating(value::int_of(cents) / 100.0);  // "number"
}
Pval label_to_string(Pval self) { return objects::get_prop(self, 0); }
Pval shape_text(Pval) { return value::from_str("a shape"); }
[[noreturn]] Pval boom_text(Pval) { testsupport::test_throw_routine(value::from_str("boom")); }
[[noreturn]] Pval boom_cast(Pval, Pval) { testsupport::test_throw_routine(value::from_str("boom")); }

class RegisteredObjects : public testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::install_test_native_guard();
        tavun_register_class(MONEY, "Money", 5, 0, "+cents", 6, nullptr, 0, 0);
        tavun_register_method_gc(MONEY, "__tavun_cast", 12, reinterpret_cast<const void*>(&money_cast), 2, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_class(LABEL, "Label", 5, 0, "+text", 5, nullptr, 0, 0);
        tavun_register_method_gc(LABEL, "__toString", 10, reinterpret_cast<const void*>(&label_to_string), 1, 0, TAVUN_FUNCTION_GC_ABI);
        const char* props = "+a\tShape\n#b\tShape\n-c\tShape";
        tavun_register_class(SHAPE, "Shape", 5, 0, props, std::strlen(props), nullptr, 0, 0);
        tavun_register_tostring(SHAPE, &shape_text);
        tavun_register_class(BOOM, "Boom", 4, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_tostring(BOOM, &boom_text);
        tavun_register_method_gc(BOOM, "__tavun_cast", 12, reinterpret_cast<const void*>(&boom_cast), 2, 0, TAVUN_FUNCTION_GC_ABI);
    }
    static Pval money(int64_t cents) {
        Pval m = tavun_new_object(MONEY, 1, "Money", 5);
        objects::set_prop(m, 0, value::integer(cents));
        return m;
    }
    static Pval label(const char* text) {
        Pval l = tavun_new_object(LABEL, 1, "Label", 5);
        objects::set_prop(l, 0, value::from_str(text));
        return l;
    }
};

}  // namespace

TEST_F(RegisteredObjects, CastHookDrivesNumbersAndTruth) {
    Pval m = money(250);
    EXPECT_TRUE(value::is_truthy(m));
    EXPECT_FALSE(value::is_truthy(money(0)));
    EXPECT_EQ(value::to_int(m), 2);
    EXPECT_EQ(value::to_float(m), 2.5);
    EXPECT_EQ(show(ops::add(m, value::integer(1))), "float(3.5)");
    EXPECT_EQ(show(ops::mul(m, m)), "float(6.25)");
    EXPECT_TRUE(ops::lt(money(100), value::integer(2)));
    EXPECT_TRUE(ops::php_loose_eq(m, value::floating(2.5)));
    EXPECT_EQ(show(tavun_intval(m)), "int(2)");
    EXPECT_EQ(show(tavun_not(money(0))), "bool(true)");
    // Two objects of one class compare by their slots.
    EXPECT_EQ(ops::spaceship(money(1), money(2)), -1);
    EXPECT_TRUE(ops::php_loose_eq(money(5), money(5)));
    EXPECT_FALSE(ops::php_identical(money(5), money(5)));
    // Without a number hook an object is not a number.
    EXPECT_EQ(run([] { return ops::add(label("x"), value::integer(1)); }),
              "EXC TypeError: Unsupported operand types: object + int");
}

TEST_F(RegisteredObjects, TextForms) {
    // __toString takes part in comparison with strings.
    EXPECT_TRUE(ops::php_loose_eq(label("abc"), value::from_str("abc")));
    EXPECT_TRUE(ops::lt(label("abc"), value::from_str("abd")));
    // The string form uses the registered conversion, else the class name.
    Pval s = tavun_new_object(SHAPE, 3, "Shape", 5);
    EXPECT_EQ(value::to_string_lossy(s), "a shape");
    EXPECT_EQ(bytes_of(tavun_concat(value::from_str("it is "), s)), "it is a shape");
    EXPECT_EQ(value::to_string_lossy(money(1)), "object(Money)");
    EXPECT_EQ(value::to_string_lossy(objects::new_stdclass()), "object(stdClass)");
    EXPECT_EQ(value::object_class_name(money(1)), "Money");
}

TEST_F(RegisteredObjects, ArrayCastManglesNames) {
    Pval s = tavun_new_object(SHAPE, 3, "Shape", 5);
    objects::set_prop(s, 0, value::integer(1));
    objects::set_prop(s, 1, value::integer(2));
    objects::set_prop(s, 2, value::integer(3));
    {
        WarningCapture quiet;  // the dynamic-property deprecation
        objects::set_named(s, "7", value::integer(4));  // a property named by an integer string
    }
    EXPECT_EQ(show(ops::to_array(s)), "array{s61=>int(1),s002a0062=>int(2),s00536861706500" "63=>int(3),i7=>int(4)}");
    // A closure stays whole.
    Pval c = tavun_new_object(0, 1, "Closure", 7);
    EXPECT_EQ(value::array_block(ops::to_array(c))->entries[0].value.payload, c.payload);
    // (object) of an array and back.
    Pval o = ops::to_object(list({value::integer(1), value::integer(2)}));
    EXPECT_EQ(value::object_class_name(o), "stdClass");
    EXPECT_EQ(value::int_of(objects::get_named(o, "1")), 2);
    EXPECT_EQ(bytes_of(objects::get_named(ops::to_object(value::from_str("x")), "scalar")), "x");
    EXPECT_EQ(show(ops::settype(money(1), value::from_str("array"))), "array{i0=>array{s63656e7473=>int(1)},i1=>bool(true)}");
}

namespace {

// Two objects that contain themselves (directly, or through each other) can
// never finish comparing: as in php-cli the script ends with a fatal error
// and status 255 instead of running out of stack.
TEST(ObjectComparison, SelfContainingObjectsEndTheScriptWithAFatalError) {
    struct Case {
        const char* name;
        void (*link)(Pval a, Pval b);
    };
    const Case cases[] = {
        {"each contains itself",
         [](Pval a, Pval b) {
             objects::set_prop(a, 0, a);
             objects::set_prop(b, 0, b);
         }},
        {"each contains the other",
         [](Pval a, Pval b) {
             objects::set_prop(a, 0, b);
             objects::set_prop(b, 0, a);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavun_test::ChildEnd end = tavun_test::run_in_child([&] {
            Pval a = tavun_new_object(0, 1, "stdClass", 8);
            Pval b = tavun_new_object(0, 1, "stdClass", 8);
            c.link(a, b);
            ops::php_loose_eq(a, b);
            _exit(0);
        });
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 255);
        EXPECT_EQ(end.err, "Fatal error: Nesting level too deep - recursive dependency?\n");
    }
    // Objects that only share a part compare as usual.
    Pval shared = tavun_new_object(0, 1, "stdClass", 8);
    Pval a = tavun_new_object(0, 1, "stdClass", 8);
    Pval b = tavun_new_object(0, 1, "stdClass", 8);
    objects::set_prop(a, 0, shared);
    objects::set_prop(b, 0, shared);
    EXPECT_TRUE(ops::php_loose_eq(a, b));
}

}  // namespace

// Parameters read objects through the cast hook (__tavun_cast) or, for a
// string, the registered conversion and __toString; an object without them
// is refused with its class name.
TEST_F(RegisteredObjects, ArgumentReadersUseTheHooks) {
    const ops::Param p{"f", 1, "x"};
    struct Case {
        std::function<Pval()> read;
        std::string expected;
    };
    const Case cases[] = {
        {[&] { return value::integer(ops::int_param(money(250), p)); }, "int(2)"},
        {[&] { return value::floating(ops::float_param(money(250), p)); }, "float(2.5)"},
        {[&] { return value::boolean(ops::bool_param(money(0), p)); }, "bool(false)"},
        {[&] { return value::from_str(ops::string_param(label("tag"), p)); }, "string(" + hex("tag") + ")"},
        {[&] { return value::from_str(ops::string_param(tavun_new_object(SHAPE, 3, "Shape", 5), p)); },
         "string(" + hex("a shape") + ")"},
        {[&] { return value::from_str(ops::string_param(money(1), p)); },
         "EXC TypeError: f(): Argument #1 ($x) must be of type string, Money given"},
        {[&] { return value::integer(ops::int_param(label("7"), p)); },
         "EXC TypeError: f(): Argument #1 ($x) must be of type int, Label given"},
        {[&] { return value::boolean(ops::bool_param(label("7"), p)); },
         "EXC TypeError: f(): Argument #1 ($x) must be of type bool, Label given"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.read), c.expected);
}

namespace {

constexpr uint32_t SELFISH = 304;  // __tavun_cast answers the object itself

Pval selfish_cast(Pval self, Pval) { return self; }

Pval selfish() {
    static const bool registered = [] {
        tavun_register_class(SELFISH, "Selfish", 7, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_method_gc(SELFISH, "__tavun_cast", 12, reinterpret_cast<const void*>(&selfish_cast), 2, 0, TAVUN_FUNCTION_GC_ABI);
        return true;
    }();
    (void)registered;
    return tavun_new_object(SELFISH, 0, "Selfish", 7);
}

}  // namespace

// One truth rule for every caller: a hook whose answer is an object again
// counts as true (the answer is not asked in turn, which would never end for
// $this), and a hook's false answer is false for the conditions of compiled
// code, `!`, boolval and assert alike.
TEST_F(RegisteredObjects, OneTruthRuleForHookAnswers) {
    const Pval self_answer = selfish();
    const Pval broke = money(0);
    EXPECT_TRUE(value::is_truthy(self_answer));
    EXPECT_TRUE(tavun_is_truthy(self_answer));
    EXPECT_FALSE(value::is_truthy(tavun_not(self_answer)));
    EXPECT_TRUE(value::is_truthy(tavun_assert(self_answer, value::null())));
    EXPECT_FALSE(tavun_is_truthy(broke));
    EXPECT_TRUE(value::is_truthy(tavun_not(broke)));
    EXPECT_FALSE(value::is_truthy(tavun_boolval(broke)));
    tavun_test::ChildEnd end = tavun_test::run_in_child([&] { tavun_assert(broke, value::null()); });
    EXPECT_TRUE(end.exited && end.status == 1);
    EXPECT_EQ(end.err, "AssertionError: Assertion failed\n");
}

// The numeric conversions do the same with a hook that answers an object:
// the int and float forms are those of an object without the hook, and the
// number is int 0 (an answer that is no number).
TEST_F(RegisteredObjects, HookAnsweringAnObjectIsNotAskedAgain) {
    const Pval self_answer = selfish();
    EXPECT_EQ(value::to_int(self_answer), 1);
    EXPECT_EQ(value::to_float(self_answer), 1.0);
    const value::Number n = value::to_number(self_answer);
    EXPECT_TRUE(n.kind == value::Number::INT && n.i == 0);
    EXPECT_EQ(value::cast_result_to_float(self_answer), 1.0);
    EXPECT_TRUE(value::cast_result_to_bool(self_answer));
    EXPECT_EQ(show(ops::add(self_answer, I(1))), "int(1)");
}

// An object's string form or int form is script code that may throw; every
// entry point that takes one hands the throw to the script as its exception
// (the program's throw routine), never as a C++ exception leaving the entry.
TEST_F(RegisteredObjects, ConversionThrowsReachTheScriptFromEveryEntryPoint) {
    const errors::ThrowRoutine before = errors::throw_routine();
    testsupport::install_test_throw_routine();
    Pval b = tavun_new_object(BOOM, 0, "Boom", 4);
    const struct {
        const char* entry;
        std::function<void()> call;
    } cases[] = {
        {"echo", [&] { tavun_echo(b); }},
        {"print", [&] { tavun_fn_print(b); }},
        {"urlencode", [&] { tavun_fn_urlencode(b); }},
        {"rawurlencode", [&] { tavun_fn_rawurlencode(b); }},
        {"urldecode", [&] { tavun_fn_urldecode(b); }},
        {"rawurldecode", [&] { tavun_fn_rawurldecode(b); }},
        {"trigger_error message", [&] { tavun_fn_trigger_error(b, value::integer(1024)); }},
        {"trigger_error level", [&] { tavun_fn_trigger_error(value::from_str("x"), b); }},
        {"__tavun_warning", [&] { tavun_fn___tavun_warning(b, value::absent()); }},
        {"error_reporting", [&] { tavun_fn_error_reporting(b); }},
        {"set_error_handler", [&] { tavun_fn_set_error_handler(value::null(), b); }},
        {"thread_sleep", [&] { tavun_thread_sleep(b); }},
        {"instanceof_pval", [&] { tavun_instanceof_pval(b, b); }},
        {"class_name_matches", [&] { tavun_class_name_matches(b, "Boom", 4); }},
        {"builtin_class_is_a", [&] { tavun_builtin_class_is_a("Exception", 9, b); }},
        {"strnatcmp", [&] { tavun_fn_strnatcmp(value::from_str("a"), b); }},
        {"strnatcasecmp", [&] { tavun_fn_strnatcasecmp(b, value::from_str("a")); }},
        {"array_key_exists", [&] { tavun_array_key_exists(b, value::list_from_values({value::integer(1)})); }},
        {"key_exists", [&] { tavun_fn_key_exists(b, value::list_from_values({value::integer(1)})); }},
        {"array_set", [&] { tavun_array_set(value::list_from_values({}), b, value::integer(1)); }},
        {"array_unset", [&] { tavun_array_unset(value::list_from_values({value::integer(1)}), b); }},
        {"array_get", [&] { tavun_array_get(value::list_from_values({value::integer(1)}), b); }},
        {"array_get_quiet", [&] { tavun_array_get_quiet(value::list_from_values({value::integer(1)}), b); }},
        {"array_set_cow", [&] { tavun_array_set_cow(value::list_from_values({}), b, value::integer(1)); }},
        {"extract_get", [&] { tavun_fn___tavun_extract_get(value::list_from_values({}), value::from_str("x"), value::null(), b); }},
        {"error_exception_init", [&] {
             tavun_error_exception_init(tavun_new_object(0, 6, "ErrorException", 14), value::from_str("m"),
                                        value::integer(0), b, value::absent(), value::absent());
         }},
        {"new_error_exception", [&] {
             tavun_new_error_exception(value::from_str("m"), value::integer(0), value::integer(1), b, value::absent());
         }},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            c.call();
            got = "returned";
        } catch (const testsupport::TestThrown& t) {
            got = value::to_string_lossy(t.value);
        } catch (...) {
            got = "left as a C++ exception";
        }
        EXPECT_EQ(got, "boom") << c.entry;
    }
    errors::set_throw_routine(before);
}
