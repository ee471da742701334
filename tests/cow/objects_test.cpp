// The entry points on objects: an ArrayAccess and Countable class routes
// reads, writes, isset, unset and count to its methods; other objects are
// neither indexed nor written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "array_support/values.h"
#include "gc/roots.h"
#include "objects/object.h"
#include "ops/arguments.h"
#include "tavun.h"
#include "support/rooted.h"

using namespace testing_arrays;
using testsupport::Rooted;

namespace {

constexpr uint32_t BAG = 801;    // ArrayAccess + Countable over the array in slot 0, log in slot 1
constexpr uint32_t PLAIN = 802;  // no interfaces
constexpr uint32_t RAISER = 803; // ArrayAccess whose methods all throw their own name

Pval S(const char* s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }

// Appends one entry, ended by a semicolon, to the text in slot 1. The tests compare the whole
// text, so it checks the order and number of method calls as well as their arguments.
void log_call(Pval self, const std::string& what) {
    objects::set_prop(self, 1, value::from_str(cow::seam::text(objects::get_prop(self, 1)) + what + ";"));
}

Pval bag_get(Pval self, Pval k) {
    log_call(self, "get " + cow::seam::text(k));
    return tavun_array_get(objects::get_prop(self, 0), k);
}
// A null key stands for an append ($o[] = $v): it is logged as "null" and pushed, where another
// key is set.
Pval bag_set(Pval self, Pval k, Pval v) {
    log_call(self, "set " + (type_code(k) == TAVUN_T_NULL ? std::string("null") : cow::seam::text(k)) + "=" +
                       cow::seam::text(v));
    Pval a = objects::get_prop(self, 0);
    a = type_code(k) == TAVUN_T_NULL ? tavun_array_push_cow(a, v) : tavun_array_set_cow(a, k, v);
    // The write may have produced a new block, so the result has to go back into the slot;
    // bag_unset does the same.
    objects::set_prop(self, 0, a);
    return value::null();
}
Pval bag_exists(Pval self, Pval k) {
    log_call(self, "exists " + cow::seam::text(k));
    return I(tavun_array_key_exists(k, objects::get_prop(self, 0)) ? 1 : 0);  // an int: truthiness decides
}
Pval bag_unset(Pval self, Pval k) {
    log_call(self, "unset " + cow::seam::text(k));
    objects::set_prop(self, 0, tavun_array_unset_cow(objects::get_prop(self, 0), k));
    return value::null();
}
Pval bag_count(Pval) { return S("42"); }  // converted with the int conversion

// The raisers throw their own method name as a plain string, so a test can tell from the thrown
// value which method was reached. They keep the Pval return type and the parameters of the real
// methods because they are called through the same registration.
[[noreturn]] Pval raise_get(Pval, Pval) { errors::raise(value::from_str("offsetGet")); }
[[noreturn]] Pval raise_set(Pval, Pval, Pval) { errors::raise(value::from_str("offsetSet")); }
[[noreturn]] Pval raise_exists(Pval, Pval) { errors::raise(value::from_str("offsetExists")); }
[[noreturn]] Pval raise_unset(Pval, Pval) { errors::raise(value::from_str("offsetUnset")); }

class ObjectContainers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once for the suite, before its first test. The guard has to be in place before an
        // entry point calls one of the registered methods.
        callable::set_native_call_guard(test_native_call_guard);
        // The numbers after the strings are their byte lengths, newline included: 6 + 1 + 4 = 11
        // for the properties and 11 + 1 + 9 = 21 for the interfaces. The order of the properties
        // matches the slots the bag functions use: items in 0, log in 1.
        tavun_register_class(BAG, "Bag", 3, 0, "-items\n-log", 11, "ArrayAccess\nCountable", 21, 0);
        auto method = [](const char* name, const void* fn, uint32_t arity) {
            tavun_register_method_gc(BAG, name, strlen(name), fn, arity, 0, TAVUN_FUNCTION_GC_ABI);
        };
        // The arity counts the object itself, so offsetGet with one PHP argument is registered
        // with 2 and count with 1.
        method("offsetGet", reinterpret_cast<const void*>(&bag_get), 2);
        method("offsetSet", reinterpret_cast<const void*>(&bag_set), 3);
        method("offsetExists", reinterpret_cast<const void*>(&bag_exists), 2);
        method("offsetUnset", reinterpret_cast<const void*>(&bag_unset), 2);
        method("count", reinterpret_cast<const void*>(&bag_count), 1);
        tavun_register_class(PLAIN, "Plain", 5, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_class(RAISER, "Raiser", 6, 0, nullptr, 0, "ArrayAccess", 11, 0);
        auto raiser = [](const char* name, const void* fn, uint32_t arity) {
            tavun_register_method_gc(RAISER, name, strlen(name), fn, arity, 0, TAVUN_FUNCTION_GC_ABI);
        };
        raiser("offsetGet", reinterpret_cast<const void*>(&raise_get), 2);
        raiser("offsetSet", reinterpret_cast<const void*>(&raise_set), 3);
        raiser("offsetExists", reinterpret_cast<const void*>(&raise_exists), 2);
        raiser("offsetUnset", reinterpret_cast<const void*>(&raise_unset), 2);
    }
    // Fills both slots before use: the methods read an array from slot 0, and log_call appends to
    // the text in slot 1.
    static Pval bag() {
        Pval o = tavun_new_object(static_cast<int32_t>(BAG), 2, "Bag", 3);
        objects::set_prop(o, 0, cow::empty_array());
        objects::set_prop(o, 1, value::empty_string());
        return o;
    }
    static std::string log(Pval o) { return cow::seam::text(objects::get_prop(o, 1)); }
};

}  // namespace

TEST_F(ObjectContainers, ArrayAccessRoutesEveryOperation) {
    Rooted o = bag();
    // Writes on an object go through its methods and hand back the same object, so the payload is
    // unchanged and no copy is made. The same holds for push and unset below.
    EXPECT_EQ(tavun_array_set_cow(o, S("a"), I(1)).payload, o.get().payload);
    EXPECT_EQ(tavun_array_push_cow(o, I(2)).payload, o.get().payload);
    EXPECT_EQ(dump(tavun_array_get(o, S("a"))), "i1;");
    EXPECT_TRUE(tavun_array_isset(o, S("a")));
    EXPECT_FALSE(tavun_array_isset(o, S("zz")));
    EXPECT_EQ(dump(tavun_array_get_quiet(o, S("zz"))), "N");  // isset first: no offsetGet
    // The append above found only the string key "a", so its value 2 landed at index 0.
    EXPECT_EQ(dump(tavun_array_get_for_write(o, I(0))), "i2;");
    EXPECT_EQ(tavun_array_unset_cow(o, S("a")).payload, o.get().payload);
    EXPECT_EQ(dump(tavun_count(o)), "i42;");
    EXPECT_FALSE(tavun_array_key_exists(S("a"), o)) << "key_exists never looks into objects";
    // "exists zz" appears twice, once for isset and once for the quiet read, which stops there.
    // Count leaves no entry because bag_count does not log, and key_exists leaves none because it
    // calls no method.
    EXPECT_EQ(log(o), "set a=1;set null=2;get a;exists a;exists zz;exists zz;get 0;unset a;");
    EXPECT_EQ(dump(objects::get_prop(o, 0)), "[i0;=>i2;,]");
}

TEST_F(ObjectContainers, PlainObjectsAreNotIndexed) {
    Rooted o = tavun_new_object(static_cast<int32_t>(PLAIN), 0, "Plain", 5);
    // Without ArrayAccess a read gives null, and writes and unset return the object untouched.
    // Count gives 1, as for a scalar.
    EXPECT_EQ(dump(tavun_array_get(o, I(0))), "N");
    EXPECT_FALSE(tavun_array_isset(o, I(0)));
    EXPECT_EQ(tavun_array_set_cow(o, I(0), I(1)).payload, o.get().payload);
    EXPECT_EQ(tavun_array_push_cow(o, I(1)).payload, o.get().payload);
    EXPECT_EQ(tavun_array_unset_cow(o, I(0)).payload, o.get().payload);
    EXPECT_EQ(dump(tavun_count(o)), "i1;");
    EXPECT_EQ(ops::value_type_name(o), "Plain");
}

// Each ArrayAccess method runs under the native call guard: its throw lands in
// the guard's frame, the runtime's frames unwind, and the entry point raises
// the same value to the caller's try frame, with nothing left behind.
TEST_F(ObjectContainers, ArrayAccessThrowsComeBackThroughTheGuard) {
    Rooted o = tavun_new_object(static_cast<int32_t>(RAISER), 0, "Raiser", 6);
    struct Case {
        const char* method;
        std::function<void()> op;
    };
    // Pairs each operation with the method whose throw must come out. The quiet read names
    // offsetExists, since it asks that first, and push names offsetSet, since an append is a set
    // with a null key.
    const std::vector<Case> cases = {
        {"offsetGet", [&] { tavun_array_get(o, I(1)); }},
        {"offsetGet", [&] { tavun_array_get_for_write(o, I(1)); }},
        {"offsetExists", [&] { tavun_array_isset(o, I(1)); }},
        {"offsetExists", [&] { tavun_array_get_quiet(o, I(1)); }},
        {"offsetSet", [&] { tavun_array_set_cow(o, I(1), I(2)); }},
        {"offsetSet", [&] { tavun_array_push_cow(o, I(2)); }},
        {"offsetUnset", [&] { tavun_array_unset_cow(o, I(1)); }},
    };
    for (const Case& c : cases) {
        Rooted thrown = value::null();
        // Taken right before the call, after the slot for the thrown value exists, so that the
        // comparison below covers just the roots the operation itself added.
        const uint64_t roots = gc::shadow_stack::depth();
        // Stops the test if nothing was thrown, since the checks below would then look at the
        // initial null.
        ASSERT_TRUE(throws_to_caller(c.op, *thrown.slot())) << c.method;
        EXPECT_EQ(cow::seam::text(thrown), c.method);
        // The operation must leave no try frame open and no extra root, even though the throw
        // skipped the normal returns. Something left over would also carry into the next case.
        EXPECT_TRUE(try_frames().empty()) << c.method;
        EXPECT_EQ(gc::shadow_stack::depth(), roots) << c.method;
    }
}
