// Method lookup, argument binding, __call and __callStatic, static calls.
#include "support.h"
#include "support/rooted.h"

using namespace tavun;
using testsupport::Rooted;
using namespace testsupport;

namespace {

// Native entries note the arguments they receive, and the tests compare that record with what each
// kind of call should bind. A call finds the method in the class's own table, lays out the
// receiver or class id, the arguments and any collected rest to fit the arity, and then runs the
// entry. When the name is missing, __call or __callStatic takes over, or an error is raised.
// Registrations stay in place between tests, so a test that needs other methods registers a class
// id of its own.
constexpr uint32_t SVC = 301;      // instance, static, called-class and variadic methods
constexpr uint32_t MAGICS = 302;   // __call and __callStatic only
constexpr uint32_t CHILD = 303;    // inherits SVC's methods (registered again)

std::vector<std::string> g_seen;  // what the last entry received, as debug forms
// The arguments are turned into text at once, so the record stays readable after the call and
// holds no values of the heap. Each call replaces the record of the one before.
void record(std::initializer_list<Pval> args) {
    g_seen.clear();
    for (Pval a : args) g_seen.push_back(form(a));
}

// Serves both doThing and spread; only the registered flags decide whether the last slot holds a
// plain argument or the collected rest.
Pval m_arity3(Pval a, Pval b, Pval c) {
    record({a, b, c});
    return value::integer(3);
}
Pval m_arity1(Pval a) {
    record({a});
    return value::integer(1);
}
Pval m_static2(Pval a, Pval b) {
    record({a, b});
    return value::integer(2);
}
// Static form: no receiver, so the method name comes first and the argument list second.
Pval m_magic_static(Pval name, Pval args) {
    record({name, args});
    return str("static:" + text(name));
}
// Instance form: the receiver is in a, the method name in b and the argument list in c.
Pval m_magic(Pval a, Pval b, Pval c) {
    record({a, b, c});
    return str("magic:" + text(b));
}

class Methods : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        install_test_native_guard();
        // The cast drops the function's type, so the arity passed here must equal its real
        // parameter count. The helper accepts three-parameter functions only, which is why the
        // others are registered directly.
        auto reg = [](uint32_t id, const char* name, Pval (*fn)(Pval, Pval, Pval), uint32_t arity, uint32_t flags) {
            tavun_register_method_gc(id, name, strlen(name), reinterpret_cast<const void*>(fn), arity, flags, TAVUN_FUNCTION_GC_ABI);
        };
        tavun_register_class(SVC, "Svc", 3, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_class(CHILD, "Child", 5, static_cast<int32_t>(SVC), nullptr, 0, nullptr, 0, 0);
        // Lookup does not climb to the parent, so Child needs its own entry for each inherited
        // method although Svc is registered as its parent.
        for (uint32_t id : {SVC, CHILD}) {
            reg(id, "doThing", &m_arity3, 3, 0);                      // ($this, a, b)
            reg(id, "spread", &m_arity3, 3, objects::METHOD_VARIADIC);  // ($this, a, ...rest)
            tavun_register_method_gc(id, "create", 6, reinterpret_cast<const void*>(&m_static2), 2,
                                     objects::METHOD_STATIC, TAVUN_FUNCTION_GC_ABI);  // static (a, b)
            tavun_register_method_gc(id, "make", 4, reinterpret_cast<const void*>(&m_static2), 2,
                                     objects::METHOD_STATIC | objects::METHOD_CALLED_CLASS, TAVUN_FUNCTION_GC_ABI);  // (class, a)
            // Without the static flag this is still called on an object, but its single slot
            // receives the called class's id in place of the receiver.
            tavun_register_method_gc(id, "whoami", 6, reinterpret_cast<const void*>(&m_arity1), 1,
                                     objects::METHOD_CALLED_CLASS, TAVUN_FUNCTION_GC_ABI);
        }
        tavun_register_class(MAGICS, "Magics", 6, 0, nullptr, 0, nullptr, 0, 0);
        reg(MAGICS, "__call", &m_magic, 3, 0);
        tavun_register_method_gc(MAGICS, "__callStatic", 12, reinterpret_cast<const void*>(&m_magic_static), 2,
                                 objects::METHOD_STATIC, TAVUN_FUNCTION_GC_ABI);
    }
    static Pval make(uint32_t id, const char* name) {
        return tavun_new_object(static_cast<int32_t>(id), 0, name, strlen(name));
    }
};

TEST_F(Methods, LookupIsCaseInsensitiveAndOwnClassOnly) {
    EXPECT_TRUE(objects::find_method(SVC, "DOTHING"));
    EXPECT_TRUE(objects::find_method(SVC, "dothing"));
    // Only case is ignored; an underscore still makes a different name.
    EXPECT_FALSE(objects::find_method(SVC, "do_thing"));
    EXPECT_FALSE(objects::find_method(0, "doThing"));
    EXPECT_FALSE(objects::find_method(MAGICS, "doThing"));  // no walk to other classes
}

// Repeated lookups are answered from a per-thread cache; a method added or
// replaced later, a class registered later, and a different class or case of
// the same name must each still be seen as the table holds it now.
TEST_F(Methods, RepeatedLookupsFollowLaterRegistrations) {
    // This id is unknown to the table until partway through the test, so that lookups can miss
    // first.
    constexpr uint32_t LATE = 304;
    auto entry_of = [](uint32_t id, const char* name) -> const void* {
        auto m = objects::find_method(id, name);
        return m ? m->entry : nullptr;
    };
    // Asking more than once gives the cache a chance to answer with a remembered miss, which the
    // registrations below must make invalid.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(entry_of(LATE, "later"), nullptr);
        EXPECT_EQ(entry_of(SVC, "later"), nullptr);
    }
    tavun_register_class(LATE, "Late", 4, 0, nullptr, 0, nullptr, 0, 0);
    // Registering the class alone adds no method, so the answer is still a miss.
    EXPECT_EQ(entry_of(LATE, "later"), nullptr);
    tavun_register_method_gc(LATE, "later", 5, reinterpret_cast<const void*>(&m_arity1), 1, 0, TAVUN_FUNCTION_GC_ABI);
    EXPECT_EQ(entry_of(LATE, "later"), reinterpret_cast<const void*>(&m_arity1));
    EXPECT_EQ(entry_of(LATE, "LATER"), reinterpret_cast<const void*>(&m_arity1));
    EXPECT_EQ(entry_of(SVC, "later"), nullptr);  // same name, other class
    // The same name in another case replaces the first entry instead of adding a second; each
    // spelling must then give the new entry, arity 3 and the name as last registered.
    tavun_register_method_gc(LATE, "Later", 5, reinterpret_cast<const void*>(&m_arity3), 3, 0, TAVUN_FUNCTION_GC_ABI);
    for (const char* name : {"later", "LATER", "Later"}) {
        auto m = objects::find_method(LATE, name);
        ASSERT_TRUE(m) << name;
        EXPECT_EQ(m->entry, reinterpret_cast<const void*>(&m_arity3)) << name;
        EXPECT_EQ(m->arity, 3u) << name;
        EXPECT_EQ(m->name, "Later") << name;
    }
    // A name longer than any cached one is looked up all the same.
    const std::string long_name(100, 'q');
    // The miss comes first here too, so that the registration that follows has to change the
    // answer.
    EXPECT_FALSE(objects::find_method(LATE, long_name));
    tavun_register_method_gc(LATE, long_name.data(), long_name.size(), reinterpret_cast<const void*>(&m_arity1), 1, 0,
                             TAVUN_FUNCTION_GC_ABI);
    EXPECT_TRUE(objects::find_method(LATE, long_name));
}

TEST_F(Methods, ArgumentBinding) {
    Rooted o = make(SVC, "Svc");
    Pval a[5] = {str("a0"), str("a1"), str("a2"), str("a3"), str("a4")};
    struct Case {
        const char* method;
        size_t count;
        std::vector<std::string> want;
    };
    // Arity 3 includes the receiver, so doThing has room for two arguments. spread has one named
    // parameter: of five arguments a0 fills it and a1 to a4 go into the list. The list is passed
    // even when nothing is left for it, as an empty array and not as absent.
    std::vector<Case> cases = {
        {"doThing", 0, {"obj:Svc", "absent", "absent"}},  // missing: absent, the method applies defaults
        {"doThing", 1, {"obj:Svc", "a0", "absent"}},
        {"doThing", 5, {"obj:Svc", "a0", "a1"}},         // surplus dropped
        {"spread", 5, {"obj:Svc", "a0", "[a1,a2,a3,a4,]"}},
        {"spread", 1, {"obj:Svc", "a0", "[]"}},
        {"spread", 0, {"obj:Svc", "absent", "[]"}},
    };
    for (const auto& c : cases) {
        auto r = objects::call_method(o, c.method, a, c.count);
        ASSERT_TRUE(r) << c.method;
        EXPECT_EQ(g_seen, c.want) << c.method << " with " << c.count;
    }
    // The vector itself, variadic with arity 3 and five arguments.
    auto v = objects::build_method_args(3, objects::METHOD_VARIADIC, SVC, o, a, 5);
    ASSERT_EQ(v.size(), 3u);
    // Five arguments less the one bound to the named parameter leaves four.
    EXPECT_EQ(value::array_block(v[2])->count(), 4u);
}

TEST_F(Methods, CalledClassIsPassedAsIdWithoutReceiver) {
    Rooted child = make(CHILD, "Child");
    objects::call_method(child, "whoami", nullptr, 0);
    // The object is a Child, so the id is 303 and not that of Svc, although the entry is the same
    // function.
    EXPECT_EQ(g_seen, std::vector<std::string>{std::to_string(CHILD)});
    Rooted arg = str("x");
    // Class and method names match without regard to case, and the leading backslash is dropped.
    // make has arity 2: the class id takes the first slot and x the second.
    objects::call_static("\\child", "MAKE", arg.slot(), 1);
    EXPECT_EQ(g_seen, (std::vector<std::string>{std::to_string(CHILD), "x"}));
    // One argument for two parameters, so the second arrives as absent.
    objects::call_static("Svc", "create", arg.slot(), 1);  // plain static: no leading value
    EXPECT_EQ(g_seen, (std::vector<std::string>{"x", "absent"}));
}

TEST_F(Methods, CallFallbacksAndMisses) {
    Rooted m = make(MAGICS, "Magics");
    Pval args[2] = {value::integer(1), value::integer(2)};
    auto r = objects::call_method(m, "DoSomething", args, 2);
    ASSERT_TRUE(r);
    // Magics has no such method, so __call receives the name exactly as the caller wrote it, with
    // both arguments gathered in one array.
    EXPECT_EQ(text(*r), "magic:DoSomething");  // the name keeps its case
    EXPECT_EQ(g_seen, (std::vector<std::string>{"obj:Magics", "DoSomething", "[1,2,]"}));
    // Only the first of the two values is passed, since the count is 1.
    Rooted s = objects::call_static("Magics", "build", args, 1);
    EXPECT_EQ(text(s), "static:build");
    EXPECT_EQ(g_seen, (std::vector<std::string>{"build", "[1,]"}));

    Rooted svc = make(SVC, "Svc");
    EXPECT_FALSE(objects::call_method(svc, "__INVOKE", nullptr, 0));  // no error: the caller decides
    // An object without a registered class and a value that is no object also give an empty
    // result, whereas a method missing from a registered class raises an error below.
    EXPECT_FALSE(objects::call_method(tavun_new_stdclass(), "anything", nullptr, 0));
    EXPECT_FALSE(objects::call_method(value::integer(4), "x", nullptr, 0));
    EXPECT_EQ(raised([&] { objects::call_method(svc, "nope", nullptr, 0); }), "Call to undefined method Svc::nope()");
    // The message shows the class name without its leading backslash. For a class that exists, the
    // registered spelling is used: svc is reported as Svc.
    EXPECT_EQ(raised([&] { objects::call_static("\\No\\Such", "f", nullptr, 0); }), "Class \"No\\Such\" not found");
    EXPECT_EQ(raised([&] { objects::call_static("svc", "doThing", nullptr, 0); }),
              "Non-static method Svc::doThing() cannot be called statically");
    EXPECT_EQ(raised([&] { objects::call_static("svc", "Missing", nullptr, 0); }),
              "Call to undefined method Svc::Missing()");
}

TEST_F(Methods, ErrorTextsMatchPhp) {
    auto out = php_run(
        "class Svc { function doThing() {} }\n"
        "class MagicsDo { static function __callStatic($n, $a) {} function doThing() {} }\n"
        "foreach ([fn() => (new Svc)->nope(), fn() => \\No\\Such::f(), fn() => Svc::doThing(),\n"
        "          fn() => Svc::Missing(), fn() => MagicsDo::doThing()] as $f) {\n"
        "  try { $f(); } catch (Error $e) { echo $e->getMessage(), \"\\n\"; } }\n");
    TAVUN_REQUIRE_PHP();
    ASSERT_TRUE(out);
    // A class of its own, so that Magics keeps only its magic methods for
    // the other tests of the process.
    constexpr uint32_t MAGICS_DO = 305;
    tavun_register_class(MAGICS_DO, "MagicsDo", 8, 0, nullptr, 0, nullptr, 0, 0);
    tavun_register_method_gc(MAGICS_DO, "__callStatic", 12, reinterpret_cast<const void*>(&m_magic_static), 2,
                             objects::METHOD_STATIC, TAVUN_FUNCTION_GC_ABI);
    tavun_register_method_gc(MAGICS_DO, "doThing", 7, reinterpret_cast<const void*>(&m_arity3), 3, 0, TAVUN_FUNCTION_GC_ABI);
    Rooted svc = make(SVC, "Svc");
    // The calls follow the order of the functions in the PHP script, each text ending in a newline
    // as its echo does, so the two outputs can be compared whole.
    std::string ours;
    ours += raised([&] { objects::call_method(svc, "nope", nullptr, 0); }) + "\n";
    ours += raised([&] { objects::call_static("\\No\\Such", "f", nullptr, 0); }) + "\n";
    ours += raised([&] { objects::call_static("Svc", "doThing", nullptr, 0); }) + "\n";
    ours += raised([&] { objects::call_static("Svc", "Missing", nullptr, 0); }) + "\n";
    // The non-static error wins over __callStatic.
    ours += raised([&] { objects::call_static("MagicsDo", "doThing", nullptr, 0); }) + "\n";
    EXPECT_EQ(ours, *out);
}

TEST_F(Methods, ResolveMethodCallable) {
    Rooted o = make(SVC, "Svc");
    Rooted a = str("p");
    // The last argument selects the form: false expects an object as receiver, true a class name.
    auto r = objects::resolve_method_callable(o, "doThing", a.slot(), 1, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->arity, 3u);
    // The bound vector is already filled up to the arity: the receiver, p and one absent value for
    // the parameter not given.
    EXPECT_EQ(r->args.size(), 3u);
    EXPECT_FALSE(objects::resolve_method_callable(str("Svc"), "doThing", a.slot(), 1, true));  // instance, no receiver
    EXPECT_TRUE(objects::resolve_method_callable(str("Svc"), "create", a.slot(), 1, true));
    EXPECT_FALSE(objects::resolve_method_callable(str("Svc"), "create", a.slot(), 1, false));  // strings only in static form
    auto magic = objects::resolve_method_callable(str("Magics"), "zap", a.slot(), 1, true);
    // zap is not registered, so the callable resolves to the __callStatic entry instead of
    // failing.
    ASSERT_TRUE(magic);
    EXPECT_EQ(magic->entry, reinterpret_cast<const void*>(&m_magic_static));
    // The object tag alone is not enough: this value has the KV handle mark beside it, so it must
    // yield no method callable.
    Pval kv{7, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)};
    EXPECT_FALSE(objects::resolve_method_callable(kv, "get", a.slot(), 1, false));
}

}  // namespace
