// Compiled classes as the compiler registers them, their objects made and
// used through the exported interface, and script exceptions thrown by
// compiled methods that the runtime called. Throws are longjmps to try frames
// of the program binding, so the protected regions below keep only trivially
// destructible locals and mark what they change volatile.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "objects/object.h"
#include "program.h"
#include "support/rooted.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;

namespace {

// Class ids in registration order, as the compiler numbers them.
constexpr uint32_t USER = 1, ADMIN = 2, NOT_FOUND = 3, FLAKY = 4;

Pval S(const char* s) { return tavun_pval_string(s, std::strlen(s)); }
std::string T(Pval v) { return std::string(value::string_bytes(v)); }

// ---- the "compiled" program ----

Pval user_init(Pval self) {
    tavun_object_set_prop(self.payload, self.tag, 0, S("anonymous"));
    tavun_object_set_prop(self.payload, self.tag, 1, S("none@example.com"));
    return tavun_pval_null();
}
Pval user_construct(Pval self, Pval name) {
    if (TAVUN_TYPE_CODE(name) != TAVUN_T_ABSENT) tavun_object_set_prop(self.payload, self.tag, 0, name);
    return tavun_pval_null();
}
Pval user_get_name(Pval self) { return tavun_object_get_prop(self.payload, self.tag, 0); }
// static function find($id) with the called class first: throws NotFound.
Pval user_find(Pval called_class, Pval id) {
    (void)called_class;
    const char* msg = "no such user";
    Pval e = tavun_new_object(static_cast<int32_t>(NOT_FOUND), 5, "App\\NotFound", 12);
    tavun_object_set_prop(e.payload, e.tag, 0, tavun_pval_string(msg, std::strlen(msg)));
    tavun_object_set_prop(e.payload, e.tag, 1, id);
    throw_to_try_frame(e);  // compiled code throws through its own routine
}
int g_flaky_gets = 0;
// __get that throws every time it runs.
Pval flaky_get(Pval self, Pval name) {
    (void)name;
    g_flaky_gets++;
    Pval e = tavun_new_object(static_cast<int32_t>(NOT_FOUND), 5, "App\\NotFound", 12);
    tavun_object_set_prop(e.payload, e.tag, 0, S("flaky"));
    tavun_object_set_prop(e.payload, e.tag, 4, self);
    throw_to_try_frame(e);  // compiled code throws through its own routine
}

void register_compiled_classes() {
    static bool done = false;
    if (done) return;
    done = true;
    const char* user_props = "+name\n#email\n-password";
    tavun_register_class(USER, "App\\Model\\User", 14, 0, user_props, std::strlen(user_props), "JsonSerializable", 16, 0);
    tavun_register_class_initializer(USER, reinterpret_cast<const void*>(&user_init));
    // A subclass lists the inherited properties first and registers the
    // inherited methods again under its own id.
    const char* admin_props = "+name\tApp\\Model\\User\n#email\tApp\\Model\\User\n-password\tApp\\Model\\User\n+level";
    tavun_register_class(ADMIN, "App\\Model\\Admin", 15, static_cast<int32_t>(USER), admin_props,
                         std::strlen(admin_props), "", 0, 0);
    tavun_register_class_initializer(ADMIN, reinterpret_cast<const void*>(&user_init));
    for (uint32_t id : {USER, ADMIN}) {
        tavun_register_method_gc(id, "__construct", 11, reinterpret_cast<const void*>(&user_construct), 2, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(id, "getName", 7, reinterpret_cast<const void*>(&user_get_name), 1, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(id, "find", 4, reinterpret_cast<const void*>(&user_find), 2,
                                 objects::METHOD_STATIC | objects::METHOD_CALLED_CLASS, TAVUN_FUNCTION_GC_ABI);
    }
    const char* ex_props =
        "#message\tRuntimeException\n#code\tRuntimeException\n#file\tRuntimeException\n#line\tRuntimeException\n"
        "-trace\tRuntimeException";
    tavun_register_class(NOT_FOUND, "App\\NotFound", 12, 0, ex_props, std::strlen(ex_props),
                         "extends:RuntimeException", 24, 0);
    tavun_register_class(FLAKY, "Flaky", 5, 0, "", 0, "", 0, 0);
    tavun_register_method_gc(FLAKY, "__get", 5, reinterpret_cast<const void*>(&flaky_get), 2, 0, TAVUN_FUNCTION_GC_ABI);
}

class CompiledClasses : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0);  // gives the thread its mutator
        tavun_gc_roots_restore(0);
        register_compiled_classes();
    }
    // new App\Model\User(...) as compiled code does it.
    static Pval new_user(uint32_t id, const char* name) {
        Rooted u = id == USER ? tavun_new_object(USER, 3, "App\\Model\\User", 14)
                              : tavun_new_object(ADMIN, 4, "App\\Model\\Admin", 15);
        tavun_initialize_object(u);
        if (name) {
            Rooted arg = S(name);
            tavun_call_method_dynamic(u, "__construct", 11, arg.slot(), 1);
        }
        return u;
    }
};

TEST_F(CompiledClasses, ObjectsOfCompiledClasses) {
    Rooted anon = new_user(USER, nullptr);
    Rooted ada = new_user(ADMIN, "ada");
    EXPECT_EQ(T(tavun_call_method_dynamic(anon, "getName", 7, nullptr, 0)), "anonymous");
    EXPECT_EQ(T(tavun_call_method_dynamic(ada, "GETNAME", 7, nullptr, 0)), "ada");
    // One call site reading ->name on objects of either class.
    static const uint32_t name_site[] = {0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(T(tavun_object_get_prop_slot(ada, name_site, 5, "name", 4)), "ada");
    static const uint32_t level_site[] = {0xFFFFFFFFu, 0xFFFFFFFFu, 3};
    tavun_object_set_prop_slot(ada, level_site, 3, "level", 5, tavun_pval_int(9));
    EXPECT_EQ(tavun_object_get_named(ada, "level", 5).payload, 9u);
    // Introspection over compiled and built-in ancestry.
    EXPECT_EQ(T(tavun_fn_get_class(ada)), "App\\Model\\Admin");
    EXPECT_TRUE(tavun_object_is_a(ada, "\\app\\model\\user", 15));
    EXPECT_FALSE(tavun_object_is_a(anon, "App\\Model\\Admin", 15));
    const TavunArray* parents = value::array_block(tavun_fn_class_parents(ada));
    ASSERT_EQ(parents->count(), 1u);
    EXPECT_EQ(T(parents->entries[0].value), "App\\Model\\User");
    Rooted nf = tavun_new_object(NOT_FOUND, 5, "App\\NotFound", 12);
    const TavunArray* nf_parents = value::array_block(tavun_fn_class_parents(nf));
    ASSERT_EQ(nf_parents->count(), 2u);
    EXPECT_EQ(T(nf_parents->entries[1].value), "Exception");
    EXPECT_TRUE(tavun_object_is_a(nf, "Throwable", 9));
    EXPECT_EQ(T(value::array_block(tavun_fn_get_object_vars(ada, tavun_pval_bool(true)))->entries[1].value),
              "none@example.com");
    // A clone is a new object whose slots start as the original's.
    Rooted copy = tavun_object_clone(ada);
    Rooted bob = S("bob");
    tavun_call_method_dynamic(copy, "__construct", 11, bob.slot(), 1);
    EXPECT_EQ(T(tavun_call_method_dynamic(ada, "getName", 7, nullptr, 0)), "ada");
    EXPECT_EQ(T(tavun_call_method_dynamic(copy, "getName", 7, nullptr, 0)), "bob");
}

// $users = []; for ($i = 0; $i < N; $i++) $users[] = new Admin("u$i");
// then every name read back, with a safepoint at each call and back-edge:
// under collector stress the objects, their property slots and the strings
// in them survive every collection through the array alone.
TEST_F(CompiledClasses, ObjectsKeptInAnArraySurviveCollections) {
    constexpr int N = 400;
    Rooted users = tavun_array_separate(tavun_pval_null());
    for (int i = 0; i < N; i++) {
        Rooted u = new_user(i % 2 ? ADMIN : USER, ("u" + std::to_string(i)).c_str());
        static const uint32_t level_site[] = {0xFFFFFFFFu, 0xFFFFFFFFu, 3};
        if (i % 6 == 3) tavun_object_set_prop_slot(u, level_site, 3, "level", 5, S(("L" + std::to_string(i)).c_str()));
        users = tavun_array_push_cow(users, u);
    }
    for (int i = 0; i < N; i++) {
        Rooted u = tavun_array_iter_val(users, static_cast<uint64_t>(i));
        Rooted name = tavun_call_method_dynamic(u, "getName", 7, nullptr, 0);
        ASSERT_EQ(T(name), "u" + std::to_string(i));
        EXPECT_EQ(T(tavun_fn_get_class(u)), i % 2 ? "App\\Model\\Admin" : "App\\Model\\User");
        if (i % 6 == 3) {
            EXPECT_EQ(T(tavun_object_get_named(u, "level", 5)), "L" + std::to_string(i));
        }
    }
}

// A compiled static method with the called class throws a compiled exception:
// the runtime called it (a dynamic static call), so the throw comes back
// through the native call guard, the runtime's frames unwind, and the same
// exception object lands in the caller's try frame.
TEST_F(CompiledClasses, CompiledExceptionThroughARuntimeCall) {
    uint64_t native_before = tavun_gc_native_depth();
    volatile uint64_t caught_payload = 0;
    volatile bool landed = false;
    {
        TryFrame f;
        try_frame_open(&f);
        if (setjmp(f.jump) == 0) {
            Pval id = tavun_pval_int(42);
            tavun_call_static_magic("App\\Model\\Admin", 15, "find", 4, &id, 1);
            try_frame_close(&f);
        } else {
            landed = true;
            caught_payload = tavun_get_thrown_val().payload;
        }
    }
    ASSERT_TRUE(landed);
    Pval thrown{caught_payload, TAVUN_T_OBJECT};
    EXPECT_EQ(objects::class_name_of(thrown), "App\\NotFound");
    EXPECT_EQ(objects::object_block(thrown)->class_id, NOT_FOUND);  // the compiled class, not a rebuilt copy
    EXPECT_EQ(tavun_object_get_prop(thrown.payload, thrown.tag, 1).payload, 42u);
    EXPECT_EQ(tavun_gc_native_depth(), native_before);
}

// __get throws each time; the runtime's magic-call guard must not keep the
// entry of the call the exception left, or the second read would skip __get.
TEST_F(CompiledClasses, ThrowingMagicGetterIsCalledAgain) {
    Pval flaky = tavun_new_object(FLAKY, 0, "Flaky", 5);
    g_flaky_gets = 0;
    for (int round = 0; round < 2; round++) {
        volatile bool landed = false;
        TryFrame f;
        try_frame_open(&f);
        if (setjmp(f.jump) == 0) {
            tavun_object_get_named(flaky, "missing", 7);
            try_frame_close(&f);
        } else {
            landed = true;
        }
        EXPECT_TRUE(landed);
    }
    EXPECT_EQ(g_flaky_gets, 2);
}

// Errors the runtime raises land in the caller's try frame too.
struct ErrorCase {
    const char* what;
    Pval (*call)();
    const char* message;
};

// The message of what `call` threw into a try frame, or "(no throw)".
std::string thrown_message(Pval (*call)()) {
    volatile bool landed = false;
    Pval thrown = tavun_pval_null();
    TryFrame f;
    try_frame_open(&f);
    if (setjmp(f.jump) == 0) {
        call();
        try_frame_close(&f);
    } else {
        landed = true;
        thrown = tavun_get_thrown_val();
    }
    if (!landed) return "(no throw)";
    if (TAVUN_TYPE_CODE(thrown) == TAVUN_T_STRING) return T(thrown);
    if (objects::is_object(thrown)) return T(tavun_object_get_prop(thrown.payload, thrown.tag, 0));
    return "(not an exception)";
}

TEST_F(CompiledClasses, RuntimeErrorsLandInTryFrames) {
    static const ErrorCase cases[] = {
        {"undefined method", [] { return tavun_call_method_dynamic(new_user(USER, nullptr), "nope", 4, nullptr, 0); },
         "Call to undefined method App\\Model\\User::nope()"},
        {"forged entry", [] { return tavun_call_callable(tavun_pval_int(0x4000), nullptr, 0); }, "Value not callable"},
        {"non-static", [] { return tavun_call_static_magic("App\\Model\\User", 14, "getName", 7, nullptr, 0); },
         "Non-static method App\\Model\\User::getName() cannot be called statically"},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(thrown_message(c.call), c.message) << c.what;
}

}  // namespace
