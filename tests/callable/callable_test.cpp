// Callable forms, their errors, binding, closures, dynamic calls, the call
// builtins and the throw protocol of guarded calls.
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "callable/callable.h"
#include "gcheap/child.h"
#include "objects/support.h"
#include "support/ascii.h"
#include "support/php_cli.h"
#include "support/rooted.h"

using namespace tavun;
using namespace testsupport;

namespace {

constexpr uint32_t SVC = 601;     // create (static), doThing (instance), __invoke
constexpr uint32_t CALLER = 602;  // __call only
constexpr uint32_t THROWER = 603; // __get that throws

std::vector<std::string> g_seen;
Pval rec0() {
    g_seen.clear();
    return str("f0");
}
Pval rec2(Pval a, Pval b) {
    g_seen = {form(a), form(b)};
    return str("f2");
}
Pval rec3(Pval a, Pval b, Pval c) {
    g_seen = {form(a), form(b), form(c)};
    return str("f3");
}
// Library functions of their own entries (an entry's registration is by address).
Pval lib_upto2(Pval a, Pval b) { return rec2(a, b); }
Pval lib_exactly2(Pval a, Pval b) { return rec2(a, b); }
Pval lib_none() { return rec0(); }
Pval lib_rest(Pval a, Pval b, Pval c) { return rec3(a, b, c); }
int g_forged_calls = 0;
Pval forged(Pval) {
    g_forged_calls++;
    return value::null();
}
Pval throwing_get(Pval, Pval name) {
    g_seen.push_back("get:" + text(name));
    errors::raise(str("thrown from __get"));
}

class Callables : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        install_test_guards();
        tavun_register_function_gc("App\\Util", 8, reinterpret_cast<const void*>(&rec2), 2, TAVUN_FUNCTION_GC_ABI);
        tavun_register_function_gc("vfn", 3, reinterpret_cast<const void*>(&rec3), 0x80000003u, TAVUN_FUNCTION_GC_ABI);
        tavun_register_function_gc("body3", 5, reinterpret_cast<const void*>(&rec3), 3, TAVUN_FUNCTION_GC_ABI);
        tavun_register_function("plain0", 6, reinterpret_cast<const void*>(&rec0), 0);
        tavun_register_class(SVC, "Svc", 3, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_method_gc(SVC, "create", 6, reinterpret_cast<const void*>(&rec2), 2, objects::METHOD_STATIC, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(SVC, "doThing", 7, reinterpret_cast<const void*>(&rec2), 2, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(SVC, "__invoke", 8, reinterpret_cast<const void*>(&rec3), 3, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_class(CALLER, "Caller", 6, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_method_gc(CALLER, "__call", 6, reinterpret_cast<const void*>(&rec3), 3, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_class(THROWER, "Thrower", 7, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_method_gc(THROWER, "__get", 5, reinterpret_cast<const void*>(&throwing_get), 2, 0, TAVUN_FUNCTION_GC_ABI);
    }
    static Pval obj(uint32_t id, const char* name) { return tavun_new_object(static_cast<int32_t>(id), 0, name, strlen(name)); }
    static Pval pair(Pval a, Pval b) { return value::list_from_values({a, b}); }
    static Pval call(Pval c, std::vector<Pval> args) { return callable::invoke(c, args.data(), args.size()); }
};

TEST_F(Callables, EveryForm) {
    Pval a = str("a"), b = str("b");
    struct Case {
        const char* what;
        Pval callable;
        std::string result;
        std::vector<std::string> seen;
    };
    Pval svc = obj(SVC, "Svc");
    std::vector<Case> cases = {
        {"function name", str("\\APP\\util"), "f2", {"a", "b"}},
        {"Class::method", str("svc::CREATE"), "f2", {"a", "b"}},
        {"[object, method]", pair(svc, str("dothing")), "f2", {"obj:Svc", "a"}},
        {"[class, method]", pair(str("\\Svc"), str("create")), "f2", {"a", "b"}},
        {"closure", tavun_closure_new("body3", 5, nullptr, 0), "f3", {"a", "b", "absent"}},
        {"invokable object", svc, "f3", {"obj:Svc", "a", "b"}},
        {"compiled entry", value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&rec2))), "f2", {"a", "b"}},
        {"__call", pair(obj(CALLER, "Caller"), str("Anything")), "f3", {"obj:Caller", "Anything", "[a,b,]"}},
        {"closure over a callable", tavun_closure_new("Svc::create", 11, nullptr, 0), "f2", {"a", "b"}},
    };
    for (auto& c : cases) {
        g_seen.clear();
        Pval r = call(c.callable, {a, b});
        EXPECT_EQ(text(r), c.result) << c.what;
        EXPECT_EQ(g_seen, c.seen) << c.what;
        EXPECT_TRUE(callable::is_callable(c.callable)) << c.what;
    }
}

// A name answers from the thread's cache of earlier answers until a
// registration changes the names: a later definition of a name asked for
// before (found or not) is what the next call reaches, under every spelling.
TEST_F(Callables, CallByNameSeesLaterRegistrations) {
    Pval a = str("a"), b = str("b");
    EXPECT_FALSE(callable::lookup_function(str("lateFn")).has_value());
    EXPECT_FALSE(callable::lookup_function(str("lateFn")).has_value());  // a cached miss
    tavun_register_function_gc("latefn", 6, reinterpret_cast<const void*>(&rec2), 2, TAVUN_FUNCTION_GC_ABI);
    for (const char* spelling : {"lateFn", "LATEFN", "\\latefn"}) {
        g_seen.clear();
        EXPECT_EQ(text(call(str(spelling), {a, b})), "f2") << spelling;
        EXPECT_EQ(g_seen, (std::vector<std::string>{"a", "b"})) << spelling;
    }
    tavun_register_function_gc("LateFn", 6, reinterpret_cast<const void*>(&rec3), 3, TAVUN_FUNCTION_GC_ABI);
    g_seen.clear();
    EXPECT_EQ(text(call(str("lateFn"), {a, b})), "f3");
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a", "b", "absent"}));
    // Names too long to be cached resolve the same way.
    const std::string long_name(60, 'q');
    EXPECT_FALSE(callable::lookup_function(str(long_name.c_str())).has_value());
    tavun_register_function_gc(long_name.data(), long_name.size(), reinterpret_cast<const void*>(&rec2), 2,
                               TAVUN_FUNCTION_GC_ABI);
    EXPECT_TRUE(callable::lookup_function(str(long_name.c_str())).has_value());
}

TEST_F(Callables, ErrorsAndForgedEntries) {
    struct Case {
        const char* what;
        Pval callable;
        const char* message;
    };
    Pval forged_entry = value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&forged)));
    std::vector<Case> cases = {
        {"unregistered int", forged_entry, "Value not callable"},
        {"arbitrary int", value::integer(0x1234), "Value not callable"},
        {"int 0", value::integer(0), "Value not callable"},
        {"null", value::null(), "Value not callable"},
        {"float", value::floating(1.5), "Value not callable"},
        {"stdClass", tavun_new_stdclass(), "Value not callable"},
        {"unknown name", str("no_such_function"), "Call to undefined function no_such_function()"},
        {"three entries", value::list_from_values({str("Svc"), str("create"), str("x")}),
         "Array callback must have exactly two elements"},
        {"[stdClass, m]", pair(tavun_new_stdclass(), str("m")), "Array callback must have exactly two elements"},
        {"[int, m]", pair(value::integer(1), str("m")), "Array callback must have exactly two elements"},
        {"unknown class", str("Nope::f"), "Class \"Nope\" not found"},
        {"missing method", pair(obj(SVC, "Svc"), str("missing")), "Call to undefined method Svc::missing()"},
    };
    g_forged_calls = 0;
    for (auto& c : cases) {
        std::string cls;
        EXPECT_EQ(raised([&] { call(c.callable, {}); }, &cls), c.message) << c.what;
        EXPECT_EQ(cls, "Error") << c.what;
    }
    EXPECT_EQ(g_forged_calls, 0);  // never jumped to
    // Through the exported entry point the error is raised as a PHP throw.
    EXPECT_EQ(raised([&] { tavun_call_callable(forged_entry, nullptr, 0); }), "Value not callable");
    EXPECT_EQ(g_forged_calls, 0);
}

TEST_F(Callables, IsCallable) {
    struct Case {
        const char* what;
        Pval v;
        bool want;
    };
    std::vector<Case> cases = {
        {"registered entry", value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&rec3))), true},
        {"forged int (departure: never trusted)", value::integer(5), false},
        {"int 0", value::integer(0), false},
        {"name", str("vfn"), true},
        {"missing name", str("no_such_function"), false},
        {"[missing class, m]", pair(str("NoClass"), str("m")), false},
        {"[object with __call, anything]", pair(obj(CALLER, "Caller"), str("zz")), true},
        {"[object, missing]", pair(obj(SVC, "Svc"), str("zz")), false},
        {"Class::static", str("Svc::create"), true},
        {"Class::missing (no __callStatic lookup)", str("Caller::zz"), false},
        {"stdClass", tavun_new_stdclass(), false},
        {"closure with unregistered target and bound values",
         tavun_closure_new("nobody", 6, std::vector<Pval>{value::integer(1)}.data(), 1), false},
        {"closure over a name", tavun_closure_new("vfn", 3, nullptr, 0), true},
    };
    for (auto& c : cases) EXPECT_EQ(callable::is_callable(c.v), c.want) << c.what;
    EXPECT_EQ(tavun_fn_is_callable(str("\\VFN")).payload, 1u);
}

TEST_F(Callables, Binding) {
    Pval a[5] = {str("a0"), str("a1"), str("a2"), str("a3"), str("a4")};
    callable::invoke(str("vfn"), a, 5);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "a1", "[a2,a3,a4,]"}));
    callable::invoke(str("vfn"), a, 1);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "absent", "[]"}));
    callable::invoke(str("app\\util"), a, 4);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "a1"}));
    callable::invoke(str("app\\util"), a, 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"absent", "absent"}));
    // The variadic array has keys 0, 1, 2.
    auto v = callable::bind_arguments(a, 5, 3, true);
    EXPECT_EQ(pairs_of(v[2]), (std::vector<std::string>{"0=a2", "1=a3", "2=a4"}));
    // Bound values of a closure follow the call's own arguments.
    Pval bound2[2] = {str("b1"), str("b2")};
    Pval c2 = tavun_closure_new("body3", 5, bound2, 2);
    callable::invoke(c2, a, 3);  // extra call arguments dropped
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "b1", "b2"}));
    Pval c1 = tavun_closure_new("body3", 5, bound2, 1);
    callable::invoke(c1, a, 1);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "absent", "b1"}));
}

// A library function stands for a PHP built-in: called with more arguments
// than it takes it raises PHP's ArgumentCountError through every way a
// callable is called, naming itself by its bare name, while a user
// function takes extra arguments silently and drops them.
TEST_F(Callables, LibraryFunctionsRefuseExtraArguments) {
    tavun_register_library_function_gc("Lib\\upto2", 9, reinterpret_cast<const void*>(&lib_upto2), 2, 1,
                                       TAVUN_FUNCTION_GC_ABI);
    tavun_register_library_function_gc("exactly2", 8, reinterpret_cast<const void*>(&lib_exactly2), 2, 2,
                                       TAVUN_FUNCTION_GC_ABI);
    tavun_register_library_function_gc("none0", 5, reinterpret_cast<const void*>(&lib_none), 0, 0,
                                       TAVUN_FUNCTION_GC_ABI);
    tavun_register_library_function_gc("rest", 4, reinterpret_cast<const void*>(&lib_rest), 0x80000003u, 1,
                                       TAVUN_FUNCTION_GC_ABI);
    Pval a[4] = {str("a0"), str("a1"), str("a2"), str("a3")};
    const Pval upto2_entry = value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&lib_upto2)));
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"by name", [&] { callable::invoke(str("lib\\UPTO2"), a, 3); },
         "upto2() expects at most 2 arguments, 3 given"},
        {"least equals most", [&] { callable::invoke(str("exactly2"), a, 4); },
         "exactly2() expects exactly 2 arguments, 4 given"},
        {"no parameters", [&] { callable::invoke(str("none0"), a, 1); }, "none0() expects exactly 0 arguments, 1 given"},
        {"closure over the name", [&] { callable::invoke(tavun_closure_new("Lib\\upto2", 9, nullptr, 0), a, 3); },
         "upto2() expects at most 2 arguments, 3 given"},
        {"its entry as an int", [&] { callable::invoke(upto2_entry, a, 3); },
         "upto2() expects at most 2 arguments, 3 given"},
        {"prepared callback", [&] { callable::Prepared(str("exactly2")).call(a, 3); },
         "exactly2() expects exactly 2 arguments, 3 given"},
        {"resolved for a native call", [&] { callable::resolve_compiled(str("Lib\\upto2"), a, 4); },
         "upto2() expects at most 2 arguments, 4 given"},
        {"through the exported call", [&] { tavun_call_callable(str("exactly2"), a, 3); },
         "exactly2() expects exactly 2 arguments, 3 given"},
    };
    for (const Case& c : cases) {
        std::string cls;
        EXPECT_EQ(raised(c.call, &cls), c.message) << c.what;
        EXPECT_EQ(cls, "ArgumentCountError") << c.what;
    }
    // Up to its count a library function is called as any compiled function;
    // a variadic one takes any number.
    callable::invoke(str("Lib\\upto2"), a, 2);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "a1"}));
    callable::invoke(str("Lib\\upto2"), a, 1);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "absent"}));
    callable::invoke(str("rest"), a, 4);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "a1", "[a2,a3,]"}));
    // A user function of the same shape keeps PHP's silent acceptance.
    EXPECT_EQ(form(callable::invoke(str("app\\util"), a, 4)), "f2");
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "a1"}));
    EXPECT_EQ(form(callable::Prepared(str("body3")).call(a, 4)), "f3");
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a0", "a1", "a2"}));
    ASSERT_TRUE(callable::resolve_compiled(str("body3"), a, 4));
}

TEST_F(Callables, ResolveCompiled) {
    Pval a = str("x");
    auto r = callable::resolve_compiled(tavun_closure_new("body3", 5, &a, 1), nullptr, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->arity, 3u);
    EXPECT_EQ(form(r->args[2]), "x");
    EXPECT_FALSE(callable::resolve_compiled(str("plain0"), nullptr, 0));  // abi 0
    EXPECT_FALSE(callable::resolve_compiled(value::integer(0x1234), nullptr, 0));
    EXPECT_TRUE(callable::resolve_compiled(pair(obj(SVC, "Svc"), str("doThing")), &a, 1));
    EXPECT_FALSE(callable::resolve_compiled(str("is_callable"), &a, 1));  // builtins are not compiled entries
}

TEST_F(Callables, CallBuiltins) {
    std::string cls;
    EXPECT_EQ(raised([] { tavun_fn_call_user_func(nullptr, 0); }, &cls),
              "call_user_func() expects at least 1 argument, 0 given");
    Pval args[3] = {str("App\\Util"), str("x"), str("y")};
    EXPECT_EQ(text(tavun_fn_call_user_func(args, 3)), "f2");
    EXPECT_EQ(g_seen, (std::vector<std::string>{"x", "y"}));
    TavunArray named = TavunArray::with_capacity(0);
    named.set(str("a"), value::integer(1));
    named.set(str("b"), value::integer(2));
    tavun_fn_call_user_func_array(str("app\\util"), value::from_array(named));
    // Departure from PHP 8, which passes string keys as named arguments:
    // here every value is positional.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"1", "2"}));
    tavun_fn_call_user_func_array(str("app\\util"), str("not an array"));
    EXPECT_EQ(g_seen, (std::vector<std::string>{"absent", "absent"}));
    EXPECT_EQ(tavun_fn_function_exists(str("\\App\\UTIL")).payload, 1u);
    EXPECT_EQ(tavun_fn_function_exists(value::integer(1)).payload, 0u);
    EXPECT_EQ(tavun_fn_function_exists(str("\\\\App\\Util")).payload, 0u);  // one backslash only
    Pval decl = value::list_from_values({str("p"), value::absent(), str("q")});
    Pval rest = value::list_from_values({str("r")});
    EXPECT_EQ(values_of(tavun_func_get_args(decl, rest)), (std::vector<std::string>{"p", "r"}));
}

TEST_F(Callables, RuntimeBuiltinsByName) {
    // The runtime's own builtins are callable by name and by entry.
    EXPECT_EQ(text(call(str("call_user_func"), {str("app\\util"), str("x")})), "f2");
    EXPECT_EQ(call(str("IS_CALLABLE"), {str("vfn")}).payload, 1u);
    EXPECT_EQ(call(str("class_exists"), {str("svc")}).payload, 1u);
    Pval entry = value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&tavun_fn_is_object)));
    EXPECT_TRUE(callable::is_callable(entry));
    EXPECT_EQ(call(entry, {tavun_new_stdclass()}).payload, 1u);
    EXPECT_EQ(tavun_fn_function_exists(str("get_class")).payload, 1u);
    static const module::Builtin extra[] = {
        {"test_list_builtin", reinterpret_cast<const void*>(&tavun_fn_call_user_func), 1, module::UNBOUNDED,
         module::Form::List, "callable $callback, mixed ...$args"},
    };
    callable::register_builtins(extra);
    EXPECT_EQ(text(call(str("test_list_builtin"), {str("app\\util"), str("1"), str("2")})), "f2");
    EXPECT_EQ(g_seen, (std::vector<std::string>{"1", "2"}));
    // A compiled function of the same name shadows the builtin.
    tavun_register_function_gc("is_object", 9, reinterpret_cast<const void*>(&rec2), 2, TAVUN_FUNCTION_GC_ABI);
    EXPECT_EQ(text(call(str("is_object"), {str("q")})), "f2");
}

// Every way of reaching a builtin through the registry - its name, its entry
// as an int, a Closure over its name with bound values - gets PHP's checks
// and PHP's return value.
TEST_F(Callables, BuiltinsThroughEveryCallableForm) {
    Pval is_object_entry = value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&tavun_fn_is_object)));
    Pval keys_closure = tavun_closure_new("array_keys", 10, nullptr, 0);
    Pval bound[1] = {value::integer(1)};
    Pval keys_of_one = tavun_closure_new("array_keys", 10, bound, 1);
    struct Case {
        const char* what;
        Pval callable;
        std::vector<Pval> args;
        const char* cls;  // nullptr: returns
        const char* message;
    };
    std::vector<Case> cases = {
        {"entry, no argument", is_object_entry, {}, "ArgumentCountError", "is_object() expects exactly 1 argument, 0 given"},
        {"closure, too many", keys_closure, {value::list_from_values({}), value::null(), value::boolean(true), value::null()},
         "ArgumentCountError", "array_keys() expects at most 3 arguments, 4 given"},
        {"closure, wrong type", keys_closure, {value::integer(3)}, "TypeError",
         "array_keys(): Argument #1 ($array) must be of type array, int given"},
        // The bound value follows the call's arguments, so alone it is $array.
        {"bound value alone", keys_of_one, {}, "TypeError",
         "array_keys(): Argument #1 ($array) must be of type array, int given"},
        {"variadic position has no name", str("array_merge"), {value::list_from_values({}), str("x")}, "TypeError",
         "array_merge(): Argument #2 must be of type array, string given"},
    };
    for (auto& c : cases) {
        std::string cls;
        EXPECT_EQ(raised([&] { call(c.callable, c.args); }, &cls), c.message) << c.what;
        EXPECT_EQ(cls, c.cls) << c.what;
    }
    // The bound value is the filter: keys of the entries equal to 1.
    Pval list = value::list_from_values({value::integer(1), value::integer(2), value::integer(1)});
    EXPECT_EQ(values_of(call(keys_of_one, {list})), (std::vector<std::string>{"0", "2"}));
    // A sort by name returns true, as PHP's; its argument is left as it was.
    Pval unsorted = value::list_from_values({value::integer(2), value::integer(1)});
    Pval r = call(str("sort"), {unsorted});
    EXPECT_EQ(type_code(r), static_cast<uint32_t>(TAVUN_T_BOOL));
    EXPECT_EQ(r.payload, 1u);
    EXPECT_EQ(values_of(unsorted), (std::vector<std::string>{"2", "1"}));
}

TEST_F(Callables, ClosureFromCallable) {
    Pval c = tavun_closure_new("body3", 5, nullptr, 0);
    EXPECT_EQ(tavun_closure_from_callable(c).payload, c.payload);
    Pval made = tavun_closure_from_callable(str("Svc::create"));
    ASSERT_TRUE(callable::is_closure(made));
    EXPECT_EQ(text(objects::get_prop(made, 0)), "Svc::create");
    std::string cls;
    EXPECT_EQ(raised([] { tavun_closure_from_callable(str("nope")); }, &cls),
              "Failed to create closure from callable: function \"nope\" not found or invalid function name");
}

TEST_F(Callables, DynamicCalls) {
    Pval args[3] = {value::integer(1), value::absent(), value::absent()};
    Pval svc = obj(SVC, "Svc");
    tavun_call_magic_method(svc, "doThing", 7, args, 3);  // trailing absent values dropped
    EXPECT_EQ(g_seen, (std::vector<std::string>{"obj:Svc", "1"}));
    EXPECT_EQ(raised([] { tavun_call_magic_method(value::null(), "go", 2, nullptr, 0); }),
              "Call to a member function go() on null");
    EXPECT_EQ(raised([] { tavun_call_magic_method(value::integer(3), "go", 2, nullptr, 0); }),
              "Call to a member function go() on int");
    EXPECT_EQ(raised([] { tavun_call_magic_method(tavun_new_stdclass(), "go", 2, nullptr, 0); }),
              "Call to undefined method stdClass::go()");
    EXPECT_EQ(raised([] { tavun_call_method_dynamic(value::absent(), "go", 2, nullptr, 0); }),
              "Call to a member function go() on null");
    EXPECT_EQ(raised([] { tavun_call_method_dynamic(value::integer(1), "go", 2, nullptr, 0); }),
              "Call to undefined method value::go()");
    EXPECT_EQ(text(tavun_method_call_dyn(svc, str("DOTHING"), args, 1)), "f2");
    // Names held in the value (up to 7 bytes) and in a block, ASCII or not:
    // an invalid byte reads as U+FFFD in the error, as for a longer name.
    struct NameCase {
        std::string name;
        std::string want;
    };
    const NameCase names[] = {
        {"doThing", "f2"},
        {"doThin\xC3", "Call to undefined method Svc::doThin\xEF\xBF\xBD()"},
        {"do\xFF", "Call to undefined method Svc::do\xEF\xBF\xBD()"},
        {"d\xC3\xA9", "Call to undefined method Svc::d\xC3\xA9()"},
        {"doThings", "Call to undefined method Svc::doThings()"},
        {"doThings\xFF", "Call to undefined method Svc::doThings\xEF\xBF\xBD()"},
        {"", "Call to undefined method Svc::()"},
    };
    for (const NameCase& c : names) {
        std::string got;
        std::string err = raised([&] { got = text(tavun_method_call_dyn(svc, str(c.name), args, 1)); });
        EXPECT_EQ(err.empty() ? got : err, c.want) << c.name;
    }
    // Error ids of framework failures.
    Pval rt6 = objects::new_object(0, 6, "RuntimeException", 16);
    objects::set_prop(rt6, 5, str("device.failed"));
    EXPECT_EQ(text(tavun_call_method_dynamic(rt6, "getErrorId", 10, nullptr, 0)), "device.failed");
    Pval rt5 = objects::new_object(0, 5, "RuntimeException", 16);
    EXPECT_EQ(type_code(tavun_call_method_dynamic(rt5, "GETERRORID", 10, nullptr, 0)), TAVUN_T_NULL);
    // Static calls on classes named at run time.
    EXPECT_EQ(raised([] { tavun_call_static_dynamic("\\Foo\\Bar", 8, "go", 2, nullptr, 0); }),
              "Class \"Foo\\Bar\" not found");
    EXPECT_EQ(raised([] { tavun_call_static_dynamic("Bar", 3, "Go", 2, nullptr, 0); }),
              "Call to undefined method Bar::Go()");
    EXPECT_EQ(text(tavun_call_static_magic("svc", 3, "create", 6, args, 1)), "f2");
    EXPECT_EQ(text(tavun_static_call_dyn(str("Svc"), str("create"), args, 1)), "f2");
    // A class id, as a called-class method receives it; an id beyond 32 bits
    // names no class (not the one its low bits would).
    EXPECT_EQ(text(tavun_static_call_dyn(value::integer(SVC), str("create"), args, 1)), "f2");
    EXPECT_EQ(raised([&] { tavun_static_call_dyn(value::integer((int64_t(1) << 32) + SVC), str("create"), args, 1); }),
              "Class id " + std::to_string((int64_t(1) << 32) + SVC) + " not found");
    EXPECT_EQ(raised([&] { tavun_static_call_dyn(value::integer(-1), str("create"), args, 1); }), "Class id -1 not found");
    tavun_static_call_dyn(svc, str("doThing"), args, 1);  // an object's class, receiver passed
    EXPECT_EQ(g_seen, (std::vector<std::string>{"obj:Svc", "1"}));
}

// A built-in class reached through a class name held in a value answers as
// the static call written out: tavun_static_call_dyn, the "C::m" and [C, m]
// callables (call_user_func among their callers) and `new $c` against the
// entries compiled code uses for the written-out forms, over every built-in
// class with static methods (a method none of them has, and the queries a
// test can make without a device), with the class's own spellings.
TEST_F(Callables, BuiltinClassesByValueAnswerAsWrittenOut) {
    auto outcome = [](const std::function<Pval()>& f) {
        std::string got, cls;
        std::string err = raised([&] { got = form(f()); }, &cls);
        return err.empty() && cls.empty() ? "= " + got : cls + ": " + err;
    };
    struct Call {
        std::string cls, method;
        std::string want;  // the written-out answer, when the test knows it
    };
    std::vector<Call> calls = {
        {"PDO", "getAvailableDrivers", "= [mysql,sqlite,]"},
        {"\\PDO", "GETAVAILABLEDRIVERS", "= [mysql,sqlite,]"},
        {"PDO", "nope", "Error: Call to undefined method PDO::nope()"},
        {"SQLite3", "escapeString", ""},
        {"SQLite3", "version", ""},
        {"Device", "platform", ""},
        {"SecureStorage", "noSuchStaticMethod", ""},
        {"Icons", "all", ""},
        {"WebView", "isAvailable", ""},
        {"Vendor\\Toast", "nope", "Error: Class \"Vendor\\Toast\" not found"},
        {"Tavun\\Toast", "nope", "Error: Call to undefined method Tavun\\Toast::nope()"},
    };
    const std::vector<std::string> names = callable::static_class_names();
    ASSERT_FALSE(names.empty());
    for (const std::string& n : names) calls.push_back({n, "noSuchStaticMethod", ""});
    for (const char* n : {"PDO", "SQLite3", "Speech", "Printer", "UI", "SecureStorage", "Clipboard"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    for (const Call& c : calls) {
        const std::string written = outcome([&] {
            return tavun_call_static_dynamic(c.cls.data(), c.cls.size(), c.method.data(), c.method.size(), nullptr, 0);
        });
        if (!c.want.empty()) {
            EXPECT_EQ(written, c.want) << c.cls << "::" << c.method;
        }
        EXPECT_EQ(outcome([&] { return tavun_static_call_dyn(str(c.cls), str(c.method), nullptr, 0); }), written)
            << "$c::m() " << c.cls << "::" << c.method;
        EXPECT_EQ(outcome([&] { return call(str(c.cls + "::" + c.method), {}); }), written)
            << "\"C::m\" " << c.cls << "::" << c.method;
        EXPECT_EQ(outcome([&] { return call(pair(str(c.cls), str(c.method)), {}); }), written)
            << "[C, m] " << c.cls << "::" << c.method;
        Pval by_name[1] = {str(c.cls + "::" + c.method)};
        EXPECT_EQ(outcome([&] { return tavun_fn_call_user_func(by_name, 1); }), written)
            << "call_user_func " << c.cls << "::" << c.method;
    }
    // `new $c` builds what `new` written out builds.
    for (const char* cls : {"SQLite3", "\\sqlite3", "stdClass"}) {
        Pval args[1] = {str(":memory:")};
        const std::string written = outcome([&] { return tavun_new_builtin_object(cls, strlen(cls), args, 1); });
        EXPECT_EQ(outcome([&] { return tavun_new_dyn(str(cls), args, 1); }), written) << cls;
    }
}

// is_callable on a built-in class's static method answers from the class's
// own method table: every method it lists is callable, in the string and
// the array form, in any letter case and with a leading backslash; a method
// it does not have is not, nor is a class that does not exist. PDO and
// SQLite3 answer as php-cli does, instance methods named statically included.
TEST_F(Callables, BuiltinClassesAreCallableForTheMethodsTheyHave) {
    auto upper = [](std::string t) {
        for (char& c : t) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return t;
    };
    auto callable_as = [&](const std::string& cls, const std::string& method) {
        const bool by_string = callable::is_callable(str(cls + "::" + method));
        EXPECT_EQ(callable::is_callable(pair(str(cls), str(method))), by_string) << cls << "::" << method;
        return by_string;
    };
    const std::vector<std::string> names = callable::static_class_names();
    ASSERT_FALSE(names.empty());
    for (const std::string& n : names) {
        const module::StaticClass* c = callable::find_static_class(n);
        ASSERT_NE(c, nullptr) << n;
        const std::vector<std::string> methods = callable::builtin_static_methods(*c);
        EXPECT_FALSE(methods.empty()) << n;
        EXPECT_EQ(std::set<std::string>(methods.begin(), methods.end()).size(), methods.size()) << n;
        for (const std::string& m : methods) {
            EXPECT_EQ(m, support::ascii_lower(m)) << n;
            EXPECT_TRUE(callable_as(n, m)) << n << "::" << m;
            EXPECT_TRUE(callable_as(n, upper(m))) << n << "::" << upper(m);
            EXPECT_TRUE(callable_as("\\" + n, m)) << "\\" << n << "::" << m;
        }
        for (const char* made_up : {"noSuchStaticMethod", "x", "__construct", ""})
            EXPECT_FALSE(callable_as(n, made_up)) << n << "::" << made_up;
    }
    EXPECT_FALSE(callable_as("NoSuchClass", "getAvailableDrivers"));

    // The answers php-cli gives for the database classes.
    const std::vector<std::pair<std::string, std::string>> asked = {
        {"PDO", "getAvailableDrivers"}, {"PDO", "GETAVAILABLEDRIVERS"}, {"PDO", "nosuch"},
        {"PDO", "query"},               {"PDO", "prepare"},             {"SQLite3", "version"},
        {"SQLite3", "escapeString"},    {"SQLite3", "ESCAPESTRING"},    {"SQLite3", "x"},
        {"SQLite3", "open"},            {"SQLite3", "exec"},            {"\\PDO", "getAvailableDrivers"},
    };
    std::string ours, script = "<?php\necho class_exists('PDO') && class_exists('SQLite3') ? 'classes' : 'no classes', \"\\n\";\n";
    for (const auto& [cls, m] : asked) {
        const bool yes = callable_as(cls, m);
        ours += cls + "::" + m + (yes ? " yes\n" : " no\n");
        script += "echo '" + cls + "::" + m + "', is_callable('" + cls + "::" + m + "') ? ' yes' : ' no', \"\\n\";\n";
    }
    if (!tavun_test::php_oracle()) return;
    std::string php = tavun_test::php_file_output(script, "-d display_errors=stderr").value_or("");
    ASSERT_TRUE(php.starts_with("classes\n")) << php;
    EXPECT_EQ(php.substr(8), ours);
}

// A call site's cache (tavun_method_call_site) answers every call exactly as
// the uncached entry does, hit or miss, whatever classes and names pass
// through one site.
constexpr uint32_t SITE_A = 611;  // name, nameLongerThan8, withArgs, make (static), aMethodNameOfTwentyB
constexpr uint32_t SITE_B = 612;  // name, __call
Pval site_a_name(Pval) { return str("A"); }
Pval site_a_long(Pval) { return str("A-long"); }
Pval site_b_name(Pval) { return str("B"); }
Pval first_answer(Pval);
Pval second_answer(Pval);

struct SiteCall {
    const char* what;
    Pval receiver;
    std::string name;
    std::vector<Pval> args;
    std::string want;               // the result's text, or the error's
    std::vector<std::string> seen;  // what the entry received (rec2/rec3), when checked
};

// The same call through tavun_call_method_dynamic_site (the name as bytes),
// or tavun_call_method_dynamic without a site.
std::string site_bytes_result(TavunMethodSite* site, const SiteCall& c) {
    std::string got;
    std::string err = raised([&] {
        const Pval* a = c.args.empty() ? nullptr : c.args.data();
        const uint32_t n = static_cast<uint32_t>(c.args.size());
        Pval r = site ? tavun_call_method_dynamic_site(site, c.receiver, c.name.data(), c.name.size(), a, n)
                      : tavun_call_method_dynamic(c.receiver, c.name.data(), c.name.size(), a, n);
        got = text(r);
    });
    return err.empty() ? got : err;
}

std::string site_result(TavunMethodSite* site, const SiteCall& c) {
    std::string got;
    std::string err = raised([&] {
        const Pval* a = c.args.empty() ? nullptr : c.args.data();
        Pval name = str(c.name);
        Pval r = site ? tavun_method_call_site(site, c.receiver, name, a, static_cast<uint32_t>(c.args.size()))
                      : tavun_method_call_dyn(c.receiver, name, a, static_cast<uint32_t>(c.args.size()));
        got = text(r);
    });
    return err.empty() ? got : err;
}

void register_site_classes() {
    tavun_register_class(SITE_A, "SiteA", 5, 0, nullptr, 0, nullptr, 0, 0);
    tavun_register_class(SITE_B, "SiteB", 5, 0, nullptr, 0, nullptr, 0, 0);
    auto method = [](uint32_t id, const char* name, const void* fn, uint32_t arity, uint32_t flags) {
        tavun_register_method_gc(id, name, strlen(name), fn, arity, flags, TAVUN_FUNCTION_GC_ABI);
    };
    using Fn = const void*;
    method(SITE_A, "name", reinterpret_cast<Fn>(&site_a_name), 1, 0);
    method(SITE_A, "nameLongerThan8", reinterpret_cast<Fn>(&site_a_long), 1, 0);
    method(SITE_A, "aMethodNameOfTwentyB", reinterpret_cast<Fn>(&site_a_long), 1, 0);
    method(SITE_A, "withArgs", reinterpret_cast<Fn>(&rec3), 3, 0);
    method(SITE_A, "make", reinterpret_cast<Fn>(&rec2), 2, objects::METHOD_STATIC);
    method(SITE_B, "name", reinterpret_cast<Fn>(&site_b_name), 1, 0);
    method(SITE_B, "__call", reinterpret_cast<Fn>(&rec3), 3, 0);
}

TEST_F(Callables, CallSiteCacheAnswersAsTheUncachedCall) {
    register_site_classes();
    Pval a = obj(SITE_A, "SiteA");
    Pval b = obj(SITE_B, "SiteB");
    Pval one = value::integer(1), two = value::integer(2), three = value::integer(3);
    Pval rt = objects::new_object(0, 6, "RuntimeException", 16);
    objects::set_prop(rt, 5, str("device.failed"));
    const SiteCall calls[] = {
        {"a method", a, "name", {}, "A", {}},
        {"another spelling", a, "NAME", {}, "A", {}},
        {"the same name on another class", b, "name", {}, "B", {}},
        {"back to the first class", a, "name", {}, "A", {}},
        {"__call for a name the class lacks", b, "other", {one}, "f3", {"obj:SiteB", "other", "[1,]"}},
        {"a name the class lacks", a, "other", {}, "Call to undefined method SiteA::other()", {}},
        {"arguments as given", a, "withArgs", {one, two}, "f3", {"obj:SiteA", "1", "2"}},
        {"a missing argument absent", a, "withArgs", {one}, "f3", {"obj:SiteA", "1", "absent"}},
        {"an extra argument dropped", a, "withArgs", {one, two, three}, "f3", {"obj:SiteA", "1", "2"}},
        {"a static method on an instance", a, "make", {one, two}, "f2", {"1", "2"}},
        {"a name of 15 bytes", a, "nameLongerThan8", {}, "A-long", {}},
        {"a 15-byte name differing in one byte", a, "nameLongerThan9", {},
         "Call to undefined method SiteA::nameLongerThan9()", {}},
        {"a name too long for the site", a, "aMethodNameOfTwentyB", {}, "A-long", {}},
        {"a name that is not UTF-8", a, "nam\xFF", {}, "Call to undefined method SiteA::nam\xEF\xBF\xBD()", {}},
        {"the error id of a framework failure", rt, "getErrorId", {}, "device.failed", {}},
        {"null", value::null(), "name", {}, "Call to a member function name() on null", {}},
        {"an int", value::integer(3), "name", {}, "Call to undefined method value::name()", {}},
        {"a stdClass", tavun_new_stdclass(), "name", {}, "Call to undefined method stdClass::name()", {}},
    };
    // One site for all of them, twice over (misses, then hits where the site
    // keeps the answer); each call also through a site of its own, twice.
    static TavunMethodSite shared;
    for (int round = 0; round < 2; round++)
        for (const SiteCall& c : calls) {
            g_seen.clear();
            EXPECT_EQ(site_result(&shared, c), c.want) << c.what << ", round " << round;
            if (!c.seen.empty()) {
                EXPECT_EQ(g_seen, c.seen) << c.what;
            }
            EXPECT_EQ(site_result(nullptr, c), c.want) << c.what << ", uncached";
        }
    for (const SiteCall& c : calls) {
        TavunMethodSite own{};
        for (int round = 0; round < 2; round++) {
            g_seen.clear();
            EXPECT_EQ(site_result(&own, c), c.want) << c.what << ", own site, round " << round;
            if (!c.seen.empty()) {
                EXPECT_EQ(g_seen, c.seen) << c.what;
            }
        }
    }
    // The name given as bytes: one site for all, twice over, and the
    // uncached entry beside it.
    static TavunMethodSite shared_bytes;
    for (int round = 0; round < 2; round++)
        for (const SiteCall& c : calls) {
            g_seen.clear();
            EXPECT_EQ(site_bytes_result(&shared_bytes, c), c.want) << c.what << ", bytes, round " << round;
            if (!c.seen.empty()) {
                EXPECT_EQ(g_seen, c.seen) << c.what << ", bytes";
            }
            EXPECT_EQ(site_bytes_result(nullptr, c), c.want) << c.what << ", bytes, uncached";
        }
    // The direct path: once a site of its own is filled, the entry it
    // answers, called with the receiver and the arguments as given, gives
    // what the runtime's call gives; it answers only a plain instance method
    // taking exactly those (no __call, no static method, nothing dropped or
    // filled in, nothing the site does not keep).
    const std::set<std::string> direct = {"a method",           "another spelling", "the same name on another class",
                                          "back to the first class", "arguments as given", "a name of 15 bytes"};
    for (const SiteCall& c : calls) {
        TavunMethodSite own{};
        const uint32_t n = static_cast<uint32_t>(c.args.size());
        EXPECT_EQ(tavun_method_site_entry(&own, c.receiver, str(c.name), n), nullptr) << c.what << ", site empty";
        site_result(&own, c);
        const void* e = tavun_method_site_entry(&own, c.receiver, str(c.name), n);
        // A handle hook that takes every receiver (one an earlier test of
        // this process may have registered; hooks are never removed) keeps
        // any answer out of the site.
        const bool hooked = callable::handle_method_for(c.receiver) != nullptr;
        EXPECT_EQ(e != nullptr, direct.count(c.what) == 1 && !hooked) << c.what;
        // The name as bytes finds the same answer at the site, and a site
        // filled through the bytes entry answers the value entry too.
        EXPECT_EQ(tavun_method_site_entry_named(&own, c.receiver, c.name.data(), c.name.size(), n), e) << c.what;
        {
            TavunMethodSite by_bytes{};
            site_bytes_result(&by_bytes, c);
            EXPECT_EQ(tavun_method_site_entry(&by_bytes, c.receiver, str(c.name), n), e) << c.what << ", bytes";
        }
        if (!e) continue;
        EXPECT_EQ(tavun_method_site_entry(&own, c.receiver, str(c.name), n + 1), nullptr) << c.what << ", one more";
        g_seen.clear();
        std::vector<Pval> slots{c.receiver};
        slots.insert(slots.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(text(callable::call_with_arity(e, n + 1, slots.data(), slots.size())), c.want) << c.what;
        if (!c.seen.empty()) {
            EXPECT_EQ(g_seen, c.seen) << c.what;
        }
        // Another class or another name through the filled site: no answer.
        Pval other = c.receiver.payload == a.payload ? b : a;
        EXPECT_EQ(tavun_method_site_entry(&own, other, str(c.name), n), nullptr) << c.what << ", other class";
        EXPECT_EQ(tavun_method_site_entry(&own, c.receiver, str(c.name + "x"), n), nullptr) << c.what;
    }
    // Without a native call guard the runtime's call fails, so there is no
    // direct answer either.
    {
        TavunMethodSite own{};
        site_result(&own, calls[0]);
        if (!callable::handle_method_for(a)) {
            ASSERT_NE(tavun_method_site_entry(&own, a, str("name"), 0), nullptr);
        }
        callable::NativeCallGuard guard = callable::native_call_guard();
        callable::set_native_call_guard(nullptr);
        EXPECT_EQ(tavun_method_site_entry(&own, a, str("name"), 0), nullptr);
        callable::set_native_call_guard(guard);
    }
    // A name held in a block, not in the value, is the same name.
    TavunMethodSite site{};
    Pval long_name = value::from_str("nameLongerThan8");
    Pval built = tavun_concat(str("na"), str("me"));
    for (Pval name : {long_name, built, long_name, built}) {
        std::string want = value::string_bytes(name).size() > 7 ? "A-long" : "A";
        EXPECT_EQ(text(tavun_method_call_site(&site, a, name, nullptr, 0)), want);
    }
    // A name that is not a string is read as its text.
    EXPECT_EQ(raised([&] { tavun_method_call_site(&site, a, value::integer(12), nullptr, 0); }),
              "Call to undefined method SiteA::12()");
}

// A site's answer is retired by any later change of the class table: a
// method added, replaced, a __call added, another class registered.
TEST_F(Callables, CallSiteCacheSeesLaterRegistrations) {
    constexpr uint32_t LATE_SITE = 613;
    constexpr uint32_t LATER_CLASS = 614;
    tavun_register_class(LATE_SITE, "LateSite", 8, 0, nullptr, 0, nullptr, 0, 0);
    Pval late = obj(LATE_SITE, "LateSite");
    static TavunMethodSite site;
    auto call = [&](Pval receiver, const char* name) {
        std::string got;
        std::string err = raised([&] { got = text(tavun_method_call_site(&site, receiver, str(name), nullptr, 0)); });
        return err.empty() ? got : err;
    };
    EXPECT_EQ(call(late, "answer"), "Call to undefined method LateSite::answer()");
    tavun_register_method_gc(LATE_SITE, "answer", 6, reinterpret_cast<const void*>(&first_answer), 1, 0,
                             TAVUN_FUNCTION_GC_ABI);
    for (int i = 0; i < 2; i++) EXPECT_EQ(call(late, "answer"), "first");
    tavun_register_method_gc(LATE_SITE, "answer", 6, reinterpret_cast<const void*>(&second_answer), 1, 0,
                             TAVUN_FUNCTION_GC_ABI);
    for (int i = 0; i < 2; i++) EXPECT_EQ(call(late, "answer"), "second");
    EXPECT_EQ(call(late, "other"), "Call to undefined method LateSite::other()");
    tavun_register_method_gc(LATE_SITE, "__call", 6, reinterpret_cast<const void*>(&rec3), 3, 0,
                             TAVUN_FUNCTION_GC_ABI);
    EXPECT_EQ(call(late, "other"), "f3");
    EXPECT_EQ(g_seen[1], "other");
    EXPECT_EQ(call(late, "answer"), "second");
    // A class registered after the site was filled, with the same method name.
    tavun_register_class(LATER_CLASS, "LaterClass", 10, 0, nullptr, 0, nullptr, 0, 0);
    tavun_register_method_gc(LATER_CLASS, "answer", 6, reinterpret_cast<const void*>(&first_answer), 1, 0,
                             TAVUN_FUNCTION_GC_ABI);
    Pval later = obj(LATER_CLASS, "LaterClass");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(call(later, "answer"), "first");
        EXPECT_EQ(call(late, "answer"), "second");
    }
}

// One site through a class and its subclass, with both entries (the name as
// a value and as bytes): the subclass's inherited method (registered under
// it again, as compiled code does), then its own override added later; the
// name in any ASCII case; the classes alternating; a name the subclass
// lacks, then its __call. Each answer is the uncached call's.
Pval parent_hello(Pval) { return str("parent"); }
Pval child_hello(Pval) { return str("child"); }
TEST_F(Callables, CallSiteCacheFollowsSubclassesCaseAndFallbacks) {
    using Call = std::string (*)(TavunMethodSite*, const SiteCall&);
    const Call entries[] = {site_result, site_bytes_result};
    uint32_t next_id = 620;
    for (Call call : entries) {
        const uint32_t parent = next_id++, child = next_id++;
        const std::string pname = "SiteParent" + std::to_string(parent), cname = "SiteChild" + std::to_string(child);
        tavun_register_class(parent, pname.data(), pname.size(), 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_class(child, cname.data(), cname.size(), static_cast<int32_t>(parent), nullptr, 0, nullptr, 0,
                             0);
        for (uint32_t id : {parent, child})
            tavun_register_method_gc(id, "hello", 5, reinterpret_cast<const void*>(&parent_hello), 1, 0,
                                     TAVUN_FUNCTION_GC_ABI);
        Pval p = obj(parent, pname.c_str());
        Pval c = obj(child, cname.c_str());
        TavunMethodSite site{};
        auto both = [&](Pval receiver, const std::string& name, const std::string& want, const char* what) {
            const SiteCall sc{what, receiver, name, {}, want, {}};
            for (int round = 0; round < 2; round++) {
                EXPECT_EQ(call(&site, sc), want) << what << ", round " << round;
                EXPECT_EQ(call(nullptr, sc), want) << what << ", uncached";
            }
        };
        both(c, "hello", "parent", "the inherited method");
        both(p, "hello", "parent", "the parent's own");
        tavun_register_method_gc(child, "hello", 5, reinterpret_cast<const void*>(&child_hello), 1, 0,
                                 TAVUN_FUNCTION_GC_ABI);
        both(c, "hello", "child", "the override added later");
        both(p, "hello", "parent", "the parent after the override");
        for (const char* spelling : {"HELLO", "Hello", "hElLo", "hello"}) {
            both(c, spelling, "child", "another spelling on the subclass");
            both(p, spelling, "parent", "another spelling on the parent");
        }
        both(c, "missing", "Call to undefined method " + cname + "::missing()", "a name the subclass lacks");
        tavun_register_method_gc(child, "__call", 6, reinterpret_cast<const void*>(&rec3), 3, 0,
                                 TAVUN_FUNCTION_GC_ABI);
        g_seen.clear();
        both(c, "missing", "f3", "__call for the name");
        EXPECT_EQ(g_seen[1], "missing");
        both(c, "hello", "child", "a method beside __call");
        both(p, "missing", "Call to undefined method " + pname + "::missing()", "the parent has no __call");
    }
}

// Threads sharing one site, each alternating two classes through it: every
// call gets its own class's method, whichever thread filled the site last.
TEST_F(Callables, CallSiteCacheSharedByThreads) {
    register_site_classes();
    static TavunMethodSite site;
    std::atomic<int> wrong{0};
    auto run = [&] {
        testsupport::Rooted a = obj(SITE_A, "SiteA"), b = obj(SITE_B, "SiteB");
        testsupport::Rooted name = str("name");
        for (int i = 0; i < 2000; i++) {
            bool on_a = (i % 3) != 0;
            try {
                Pval r = tavun_method_call_site(&site, on_a ? a.get() : b.get(), name.get(), nullptr, 0);
                if (text(r) != (on_a ? "A" : "B")) wrong++;
            } catch (...) {  // an error raised by the call: the wrong answer too
                wrong++;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) threads.emplace_back(run);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Handle-method hooks: one that names its receivers (ints, or values whose
// aux word carries bit 1) and one registered later without a filter.
// Atomic: the hooks stay registered for the process, and a later test's
// threads may call through them.
std::atomic<int> g_int_hook_calls{0};
bool int_hook(Pval receiver, std::string_view method, const Pval*, size_t, Pval* result) {
    g_int_hook_calls++;
    if (receiver.payload != 77 || method != "go") return false;
    *result = str("int hook");
    return true;
}
std::atomic<int> g_any_hook_calls{0};
std::atomic<bool> g_any_hook_takes{false};
bool any_hook(Pval receiver, std::string_view method, const Pval*, size_t, Pval* result) {
    g_any_hook_calls++;
    if (!g_any_hook_takes || !objects::is_object(receiver) || method != "doThing") return false;
    *result = str("any hook");
    return true;
}

TEST_F(Callables, HandleMethodHooksAreAskedOnlyForTheReceiversTheyName) {
    // The hooks stay registered for the rest of the process (a module adds
    // its hook once), and they change what every later dynamic call asks:
    // the case runs in a new process of this binary.
    if (!childproc::in_child()) {
        childproc::Result r = childproc::run("Callables.HandleMethodHooksAreAskedOnlyForTheReceiversTheyName");
        EXPECT_TRUE(r.exited_ok()) << r.err << "(the case's failures: run it alone with TAVUN_CHILD_CASE=1)";
        return;
    }
    Pval args[1] = {value::integer(1)};
    Pval svc = obj(SVC, "Svc");
    callable::set_handle_method(&int_hook, 1u << TAVUN_T_INT, 0x2u);
    struct Case {
        const char* what;
        Pval receiver;
        const char* name;
        std::string want;  // the result's text, or the error's
        int hook_calls;    // how often the int hook was asked
    };
    const Case cases[] = {
        {"a plain object", svc, "doThing", "f2", 0},
        {"an object's missing method", svc, "nope", "Call to undefined method Svc::nope()", 0},
        {"an int the hook takes", value::integer(77), "go", "int hook", 1},
        {"an int the hook declines", value::integer(5), "go", "Call to undefined method value::go()", 1},
        {"a bool marked by its aux word", Pval{77, tavun::make_tag(TAVUN_T_BOOL, 0x2u)}, "go", "int hook", 1},
        {"a bool without the mark", Pval{77, tavun::make_tag(TAVUN_T_BOOL, 0)}, "go",
         "Call to undefined method value::go()", 0},
        {"null", value::null(), "go", "Call to a member function go() on null", 0},
    };
    auto run = [&](const Case& c) {
        std::string got;
        std::string err = raised([&] { got = text(tavun_method_call_dyn(c.receiver, str(c.name), args, 1)); });
        return err.empty() ? got : err;
    };
    for (const Case& c : cases) {
        g_int_hook_calls = 0;
        EXPECT_EQ(run(c), c.want) << c.what;
        EXPECT_EQ(g_int_hook_calls, c.hook_calls) << c.what;
    }
    // A call site's cache filled before the next hook exists.
    static TavunMethodSite site;
    for (int i = 0; i < 2; i++) EXPECT_EQ(text(tavun_method_call_site(&site, svc, str("doThing"), args, 1)), "f2");
    // A hook registered later without a filter is asked for objects too, and
    // its answer replaces the method's, through the filled site as well; the
    // int hook still is not asked.
    callable::set_handle_method(&any_hook);
    g_any_hook_takes = true;
    g_int_hook_calls = g_any_hook_calls = 0;
    EXPECT_EQ(text(tavun_method_call_dyn(svc, str("doThing"), args, 1)), "any hook");
    EXPECT_EQ(g_any_hook_calls, 1);
    EXPECT_EQ(text(tavun_method_call_site(&site, svc, str("doThing"), args, 1)), "any hook");
    EXPECT_EQ(g_any_hook_calls, 2);
    EXPECT_EQ(g_int_hook_calls, 0);
    // Declining, it lets the object's own method answer again.
    g_any_hook_takes = false;
    EXPECT_EQ(text(tavun_method_call_dyn(svc, str("doThing"), args, 1)), "f2");
    EXPECT_EQ(g_any_hook_calls, 3);
    EXPECT_EQ(text(tavun_method_call_site(&site, svc, str("doThing"), args, 1)), "f2");
    EXPECT_EQ(g_any_hook_calls, 4);
    EXPECT_EQ(run(cases[2]), "int hook");
}

// The dynamic call's method lookup is cached per thread: a method added or
// replaced after a call is the one the next call finds.
Pval first_answer(Pval) { return str("first"); }
Pval second_answer(Pval) { return str("second"); }

TEST_F(Callables, DynamicMethodLookupSeesLaterRegistrations) {
    constexpr uint32_t LATE = 604;
    tavun_register_class(LATE, "Late", 4, 0, nullptr, 0, nullptr, 0, 0);
    Pval late = obj(LATE, "Late");
    EXPECT_EQ(raised([&] { tavun_method_call_dyn(late, str("answer"), nullptr, 0); }),
              "Call to undefined method Late::answer()");
    tavun_register_method_gc(LATE, "answer", 6, reinterpret_cast<const void*>(&first_answer), 1, 0,
                             TAVUN_FUNCTION_GC_ABI);
    for (const char* name : {"answer", "ANSWER", "Answer"})
        EXPECT_EQ(text(tavun_method_call_dyn(late, str(name), nullptr, 0)), "first") << name;
    tavun_register_method_gc(LATE, "answer", 6, reinterpret_cast<const void*>(&second_answer), 1, 0,
                             TAVUN_FUNCTION_GC_ABI);
    EXPECT_EQ(text(tavun_method_call_dyn(late, str("answer"), nullptr, 0)), "second");
    // A __call added later takes the names the class lacks.
    EXPECT_EQ(raised([&] { tavun_method_call_dyn(late, str("other"), nullptr, 0); }),
              "Call to undefined method Late::other()");
    tavun_register_method_gc(LATE, "__call", 6, reinterpret_cast<const void*>(&rec3), 3, 0, TAVUN_FUNCTION_GC_ABI);
    tavun_method_call_dyn(late, str("other"), nullptr, 0);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[1], "other");
}

TEST_F(Callables, ArgumentPacks) {
    TavunArray assoc = TavunArray::with_capacity(0);
    assoc.set(str("a"), value::integer(1));
    assoc.set(str("b"), value::integer(2));
    Pval pack = tavun_args_new();
    tavun_args_spread(pack, value::from_array(assoc));
    EXPECT_EQ(pairs_of(pack), (std::vector<std::string>{"0=1", "1=2"}));
    tavun_args_spread(pack, pack);  // into itself: doubled once
    EXPECT_EQ(values_of(pack), (std::vector<std::string>{"1", "2", "1", "2"}));
    EXPECT_EQ(tavun_args_len(value::array_block(pack)), 4u);
    EXPECT_EQ(type_code(tavun_args_at(pack, 9)), TAVUN_T_ABSENT);
    EXPECT_EQ(values_of(tavun_args_rest(pack, 3)), std::vector<std::string>{"2"});
    EXPECT_TRUE(values_of(tavun_args_rest(pack, 4)).empty());
    // An object spreads its public properties.
    tavun_register_class(604, "Pt", 2, 0, "+x\n+y\n-z", 8, nullptr, 0, 0);
    Pval pt = tavun_new_object(604, 3, "Pt", 2);
    objects::set_prop(pt, 0, value::integer(1));
    objects::set_prop(pt, 1, value::integer(2));
    objects::set_prop(pt, 2, value::integer(3));
    EXPECT_EQ(values_of(tavun_args_spread(tavun_args_new(), pt)), (std::vector<std::string>{"1", "2"}));
    // A spread array is shared: a write through the pack copies it first.
    Pval inner = value::list_from_values({value::integer(5)});
    Pval p2 = tavun_args_pack(&inner, 1);
    EXPECT_EQ(value::array_block(inner)->shared, 1);
    EXPECT_EQ(tavun_args_at(p2, 0).payload, inner.payload);
    Pval* flat = tavun_args_ptr(value::array_block(pack));
    EXPECT_EQ(value::int_of(flat[3]), 2);
    EXPECT_EQ(raised([] { tavun_args_spread(tavun_args_new(), value::integer(1)); }),
              "Only arrays and Traversables can be unpacked");
}

// With the program's native guard, a script exception thrown by a compiled
// method comes back to the runtime as a value, unwinds the runtime's frames
// (the magic guard entry is gone) and is raised again unchanged.
TEST_F(Callables, ThrowThroughGuardedCallUnwindsRuntimeFrames) {
    Pval t = obj(THROWER, "Thrower");
    g_seen.clear();
    for (int round = 0; round < 2; round++) {
        std::string msg;
        try {
            tavun_object_get_named(t, "p", 1);
        } catch (const TestThrown& e) {
            msg = text(e.value);
        }
        EXPECT_EQ(msg, "thrown from __get");
    }
    // Both reads reached __get: the first one's guard entry did not linger.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"get:p", "get:p"}));
}

using CallablesDeathTest = Callables;
// The runtime has no unguarded way into compiled code: without the program's
// native call guard a call is a protocol failure, whatever reaches it.
TEST_F(CallablesDeathTest, CompiledCallWithoutTheNativeGuardEndsTheProcess) {
    for (auto call : std::vector<std::function<void()>>{
             [] { callable::invoke(str("body3"), nullptr, 0); },
             [] { tavun_object_get_named(obj(THROWER, "Thrower"), "p", 1); },
         }) {
        EXPECT_DEATH(
            {
                callable::set_native_call_guard(nullptr);
                call();
            },
            "root protocol error: compiled call without a native call guard");
    }
}
TEST_F(CallablesDeathTest, FunctionAbiMismatchEndsTheProcess) {
    EXPECT_DEATH(tavun_register_function_gc("f", 1, reinterpret_cast<const void*>(&rec0), 0, 1),
                 "root protocol error: compiled function root ABI mismatch");
}

}  // namespace
