// Objects: slots, call-site tables, named access with dynamic properties and
// the magic methods, the deprecation, clone, handles and the markers.
#include <cmath>
#include <thread>

#include "support.h"
#include "value/convert.h"
#include "support/rooted.h"

using namespace tavun;
using testsupport::Rooted;
using namespace testsupport;

namespace {

constexpr uint32_t POINT = 201;    // +x +y -secret #prot
constexpr uint32_t MAGIC = 202;    // __get/__set/__isset/__unset that touch $this by the same name
constexpr uint32_t PLAIN = 203;    // no magic, one slot
constexpr uint32_t CLONED = 204;   // +items, __clone counts
constexpr uint32_t DEBUGGED = 205; // __debugInfo gives slot 0 back; __tavun_cast; ArrayAccess

int g_get_calls = 0;
int g_clone_calls = 0;

// __get($name): reads the same property of $this, which must not recurse.
Pval magic_get(Pval self, Pval name) {
    g_get_calls++;
    return objects::get_named(self, value::string_bytes(name));
}
// __set($name, $v): writes the same property, which must create it.
Pval magic_set(Pval self, Pval name, Pval v) {
    objects::set_named(self, value::string_bytes(name), v);
    return value::null();
}
Pval magic_isset(Pval, Pval name) { return value::boolean(value::string_bytes(name) == "virtual"); }
Pval on_clone(Pval) {
    g_clone_calls++;
    return value::null();
}
Pval debug_info(Pval self) { return objects::get_prop(self, 0); }
Pval tavun_cast(Pval, Pval type) {
    std::string_view t = value::string_bytes(type);
    if (t == "bool") return value::boolean(false);
    if (t == "int") return value::integer(7);
    return value::null();
}
Pval offset_get(Pval, Pval) { return value::null(); }
Pval init_point(Pval self) {
    objects::set_prop(self, 0, value::integer(10));
    objects::set_prop(self, 1, value::integer(20));
    return value::null();
}

class Objects : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        install_test_native_guard();
        const char* p = "+x\n+y\n-secret\n#prot";
        tavun_register_class(POINT, "Point", 5, 0, p, strlen(p), nullptr, 0, 0);
        tavun_register_class_initializer(POINT, reinterpret_cast<const void*>(&init_point));
        tavun_register_class(MAGIC, "Magic", 5, 0, "+declared", 9, nullptr, 0, 0);
        tavun_register_method_gc(MAGIC, "__get", 5, reinterpret_cast<const void*>(&magic_get), 2, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(MAGIC, "__set", 5, reinterpret_cast<const void*>(&magic_set), 3, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(MAGIC, "__isset", 7, reinterpret_cast<const void*>(&magic_isset), 2, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_class(PLAIN, "Plain", 5, 0, "+a", 2, nullptr, 0, 0);
        tavun_register_class(CLONED, "Cloned", 6, 0, "+items", 6, nullptr, 0, 0);
        tavun_register_method_gc(CLONED, "__clone", 7, reinterpret_cast<const void*>(&on_clone), 1, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_class(DEBUGGED, "Debugged", 8, 0, "+info", 5, "ArrayAccess", 11, 0);
        tavun_register_method_gc(DEBUGGED, "__debugInfo", 11, reinterpret_cast<const void*>(&debug_info), 1, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(DEBUGGED, "__tavun_cast", 12, reinterpret_cast<const void*>(&tavun_cast), 2, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(DEBUGGED, "offsetGet", 9, reinterpret_cast<const void*>(&offset_get), 2, 0, TAVUN_FUNCTION_GC_ABI);
    }
    static Pval make(uint32_t id, uint32_t slots, const char* name) {
        return tavun_new_object(static_cast<int32_t>(id), slots, name, strlen(name));
    }
};

TEST_F(Objects, NewObjectAndInitializer) {
    Rooted p = make(POINT, 4, "Point");
    EXPECT_EQ(type_code(objects::get_prop(p, 0)), TAVUN_T_NULL);
    tavun_initialize_object(p);
    EXPECT_EQ(value::int_of(objects::get_prop(p, 0)), 10);
    EXPECT_EQ(value::int_of(objects::get_named(p, "y")), 20);
    auto q = objects::instantiate_without_ctor("\\POINT");
    ASSERT_TRUE(q);
    EXPECT_EQ(objects::class_name_of(*q), "Point");
    EXPECT_EQ(objects::object_block(*q)->slot_count, 4u);
    EXPECT_EQ(value::int_of(objects::get_prop(*q, 1)), 20);
    EXPECT_FALSE(objects::instantiate_without_ctor("NoSuchClass"));
    Rooted s = tavun_new_stdclass();
    EXPECT_EQ(objects::class_name_of(s), "stdClass");
    EXPECT_EQ(objects::object_block(s)->class_id, 0u);
}

TEST_F(Objects, SlotIndexBounds) {
    Rooted p = make(POINT, 4, "Point");
    tavun_object_set_prop(p.get().payload, p.get().tag, 4, value::integer(1));  // == slot count: ignored
    EXPECT_EQ(type_code(tavun_object_get_prop(p.get().payload, p.get().tag, 4)), TAVUN_T_NULL);
    tavun_object_set_prop(p.get().payload, TAVUN_T_OBJECT, 3, value::integer(7));  // a bare type code works too
    EXPECT_EQ(value::int_of(tavun_object_get_prop(p.get().payload, TAVUN_T_OBJECT, 3)), 7);
}

// The key-value handle shares type code 7; no object path may read its
// payload as an object block (the payload here is a plain number that would
// fault if dereferenced). A ZipArchive value is an object block, read only
// as an instance of its class (objects::instance_block; tests/zip).
TEST_F(Objects, MarkedValuesAreNeverObjectBlocks) {
    for (uint32_t marker : {TAVUN_AUX_KV_HANDLE}) {
        Pval v{0x10, make_tag(TAVUN_T_OBJECT, marker)};
        DiagCapture diags;
        EXPECT_EQ(type_code(tavun_object_get_prop(v.payload, v.tag, 0)), TAVUN_T_NULL);
        tavun_object_set_prop(v.payload, v.tag, 0, value::integer(1));
        uint32_t table[1] = {0};
        EXPECT_EQ(type_code(objects::get_prop_slot(v, table, 1, "x")), TAVUN_T_NULL);
        EXPECT_FALSE(objects::isset_prop_slot(v, table, 1, "x"));
        EXPECT_FALSE(objects::isset_named(v, "x"));
        objects::unset_named(v, "x");
        EXPECT_EQ(objects::class_name_of(v), "");
        EXPECT_EQ(objects::object_handle(v), 0u);
        EXPECT_TRUE(objects::object_props(v).empty());
        EXPECT_FALSE(objects::call_method(v, "foo", nullptr, 0));
        EXPECT_FALSE(objects::is_a(v, "stdClass"));
        EXPECT_EQ(raised([&] { objects::set_named(v, "x", value::null()); }),
                  "Attempt to assign property \"x\" on value");
        EXPECT_EQ(raised([&] { objects::clone_object(v); }), "__clone method called on non-object");
        EXPECT_EQ(diags.messages(), (std::vector<std::string>{"Attempt to read property \"x\" on value"}));
    }
}

TEST_F(Objects, CallSiteTables) {
    Rooted p = make(POINT, 4, "Point");
    objects::set_prop(p, 1, value::integer(5));
    std::vector<uint32_t> table(POINT + 1, 0xFFFFFFFFu);
    table[POINT] = 1;  // "y" is slot 1 of Point
    EXPECT_EQ(value::int_of(objects::get_prop_slot(p, table.data(), table.size(), "y")), 5);
    objects::set_prop_slot(p, table.data(), table.size(), "y", value::integer(6));
    EXPECT_EQ(value::int_of(objects::get_prop(p, 1)), 6);
    // A miss in the table, or a table too short for the class id, goes by name.
    std::vector<uint32_t> misses(POINT + 1, 0xFFFFFFFFu);
    EXPECT_EQ(value::int_of(objects::get_prop_slot(p, misses.data(), misses.size(), "y")), 6);
    std::vector<uint32_t> shorter(3, 1);
    objects::set_prop_slot(p, shorter.data(), shorter.size(), "x", value::integer(9));
    EXPECT_EQ(value::int_of(objects::get_prop(p, 0)), 9);
    // An entry beyond the object's slot count also goes by name.
    table[POINT] = 40;
    EXPECT_TRUE(objects::isset_prop_slot(p, table.data(), table.size(), "x"));
}

TEST_F(Objects, NamedAccessWarningsAndErrors) {
    DiagCapture diags;
    Rooted p = make(PLAIN, 1, "Plain");
    EXPECT_EQ(type_code(objects::get_named(p, "nope")), TAVUN_T_NULL);
    EXPECT_EQ(type_code(objects::get_named(value::null(), "a")), TAVUN_T_NULL);
    EXPECT_EQ(type_code(objects::get_named(value::integer(3), "a")), TAVUN_T_NULL);
    EXPECT_EQ(type_code(objects::get_named(Pval{0, TAVUN_T_OBJECT}, "a")), TAVUN_T_NULL);
    std::vector<std::string> want = {"Undefined property: Plain::$nope", "Attempt to read property \"a\" on null",
                                     "Attempt to read property \"a\" on int", "Attempt to read property \"a\" on value"};
    EXPECT_EQ(diags.messages(), want);
    for (auto& d : diags.items) EXPECT_EQ(d.level, 2);
    std::string cls;
    EXPECT_EQ(raised([&] { objects::set_named(str("s"), "a", value::null()); }, &cls),
              "Attempt to assign property \"a\" on string");
    EXPECT_EQ(cls, "Error");
}

TEST_F(Objects, MessagesMatchPhp) {
    auto out = php_run(
        "class Plain { public $a; }\n$p = new Plain; $p->nope; $n = null; $n->a; $i = 3; $i->a;\n"
        "$p->fresh = 1; $p->fresh = 2; $o = new stdClass; $o->q = 1;\n"
        "try { $s = 's'; $s->a = 1; } catch (Error $e) { echo 'Error: ', $e->getMessage(), \"\\n\"; }\n");
    TAVUN_REQUIRE_PHP();
    ASSERT_TRUE(out);
    DiagCapture diags;
    Rooted p = make(PLAIN, 1, "Plain");
    objects::get_named(p, "nope");
    objects::get_named(value::null(), "a");
    objects::get_named(value::integer(3), "a");
    objects::set_named(p, "fresh", value::integer(1));
    objects::set_named(p, "fresh", value::integer(2));
    objects::set_named(tavun_new_stdclass(), "q", value::integer(1));
    EXPECT_EQ(diags.messages(), php_diag_messages(*out));
    EXPECT_NE(out->find("Error: " + raised([&] { objects::set_named(str("s"), "a", value::null()); })),
              std::string::npos);
}

TEST_F(Objects, DynamicPropertyDeprecationOncePerProperty) {
    DiagCapture diags;
    Rooted p = make(PLAIN, 1, "Plain");
    objects::set_named(p, "a", value::integer(1));       // declared: nothing
    objects::set_named(p, "extra", value::integer(1));   // created: deprecation
    objects::set_named(p, "extra", value::integer(2));   // exists: nothing
    objects::set_named(p, "other", value::integer(3));   // another one: deprecation
    objects::unset_named(p, "extra");
    objects::set_named(p, "extra", value::integer(4));   // created again: deprecation again
    Rooted s = tavun_new_stdclass();
    objects::set_named(s, "anything", value::integer(1));  // stdClass: silent
    ASSERT_EQ(diags.items.size(), 3u);
    EXPECT_EQ(diags.items[0].level, 8192);
    EXPECT_EQ(diags.items[0].message, "Creation of dynamic property Plain::$extra is deprecated");
    EXPECT_EQ(diags.items[1].message, "Creation of dynamic property Plain::$other is deprecated");
    EXPECT_EQ(diags.items[2].message, "Creation of dynamic property Plain::$extra is deprecated");
    EXPECT_EQ(value::int_of(objects::get_named(p, "extra")), 4);
}

TEST_F(Objects, IssetUnsetAndNumericNames) {
    DiagCapture diags;
    Rooted p = make(PLAIN, 1, "Plain");
    EXPECT_FALSE(objects::isset_named(p, "a"));  // declared, null
    objects::set_named(p, "a", value::boolean(false));
    EXPECT_TRUE(objects::isset_named(p, "a"));
    objects::unset_named(p, "a");  // declared slots stay, as null
    EXPECT_FALSE(objects::isset_named(p, "a"));
    EXPECT_EQ(type_code(objects::get_named(p, "a")), TAVUN_T_NULL);
    EXPECT_EQ(objects::object_block(p)->slot_count, 1u);
    Rooted s = tavun_new_stdclass();
    objects::set_named(s, "12", value::boolean(false));
    EXPECT_TRUE(objects::isset_named(s, "12"));  // false is set
    EXPECT_EQ(type_code(tavun_prop_get_dyn(s, value::integer(12))), TAVUN_T_BOOL);
    // The name "12" is the int key 12 in the dynamic-property array.
    EXPECT_EQ(type_code(objects::object_block(s)->dynamic_props->entries[0].key), TAVUN_T_INT);
    EXPECT_TRUE(diags.items.empty());
}

TEST_F(Objects, MagicMethodsDoNotRecurseIntoThemselves) {
    DiagCapture diags;
    Rooted m = make(MAGIC, 1, "Magic");
    g_get_calls = 0;
    // __get("missing") reads $this->missing: the inner read skips __get,
    // warns and gives null.
    EXPECT_EQ(type_code(objects::get_named(m, "missing")), TAVUN_T_NULL);
    EXPECT_EQ(g_get_calls, 1);
    EXPECT_EQ(diags.messages(), std::vector<std::string>{"Undefined property: Magic::$missing"});
    // __set("made", 5) writes $this->made: the inner write creates it (a
    // deprecation: the class is registered).
    objects::set_named(m, "made", value::integer(5));
    EXPECT_EQ(value::int_of(objects::get_named(m, "made")), 5);
    EXPECT_EQ(g_get_calls, 1);  // found directly now
    EXPECT_TRUE(objects::isset_named(m, "virtual"));
    EXPECT_FALSE(objects::isset_named(m, "other"));
    // Declared slots never reach the magic methods.
    objects::set_named(m, "declared", value::integer(1));
    EXPECT_EQ(value::int_of(objects::get_named(m, "declared")), 1);
    EXPECT_EQ(g_get_calls, 1);
    // A guard is per (object, property, method): a second object recurses
    // into its own __get once, independently.
    Rooted m2 = make(MAGIC, 1, "Magic");
    objects::get_named(m2, "missing");
    EXPECT_EQ(g_get_calls, 2);
}

TEST_F(Objects, CloneIsIndependentOfItsOriginal) {
    Rooted c = make(CLONED, 1, "Cloned");
    TavunArray items = TavunArray::with_capacity(0);
    items.push(value::integer(1));
    Rooted arr = value::from_array(items);
    objects::set_named(c, "items", arr);
    DiagCapture quiet;
    objects::set_named(c, "dyn", str("d"));  // a dynamic property (deprecation captured)
    g_clone_calls = 0;
    Rooted copy = tavun_object_clone(c);
    EXPECT_EQ(g_clone_calls, 1);
    EXPECT_NE(copy.get().payload, c.get().payload);
    EXPECT_EQ(objects::class_name_of(copy), "Cloned");
    EXPECT_EQ(objects::object_handle(copy) != objects::object_handle(c), true);
    // The array is shared copy-on-write: the next write to either holder
    // separates it.
    EXPECT_EQ(value::array_block(arr)->shared, 1);
    EXPECT_EQ(objects::get_named(copy, "items").payload, arr.get().payload);
    // The dynamic properties are a new array of their own.
    objects::set_named(copy, "dyn", str("changed"));
    EXPECT_EQ(text(objects::get_named(c, "dyn")), "d");
    // $copy->items[] = 2 as compiled code writes it: the copy-on-write push
    // separates the clone's array; the original keeps its one element.
    Rooted grown = tavun_array_push_cow(objects::get_named(copy, "items"), value::integer(2));
    objects::set_named(copy, "items", grown);
    EXPECT_EQ(tavun_array_count(objects::get_named(copy, "items")), 2u);
    EXPECT_EQ(tavun_array_count(objects::get_named(c, "items")), 1u);
    EXPECT_EQ(objects::get_named(c, "items").payload, arr.get().payload);
}

TEST_F(Objects, HandlesArePerThreadInOrderOfFirstRequest) {
    std::vector<uint64_t> got;
    std::thread t([&] {
        Rooted a = tavun_new_stdclass(), b = tavun_new_stdclass();
        got.push_back(objects::object_handle(b));
        got.push_back(objects::object_handle(a));
        got.push_back(objects::object_handle(b));
        got.push_back(value::int_of(tavun_fn_spl_object_id(str("not an object"))));
    });
    t.join();
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 1, 0}));
}

TEST_F(Objects, PropertyListingsAndMangledKeys) {
    Rooted p = make(POINT, 4, "Point");
    tavun_initialize_object(p);
    DiagCapture quiet;
    objects::set_named(p, "z", value::integer(3));
    auto props = objects::object_props(p);
    std::vector<std::string> names;
    for (auto& e : props) names.push_back(e.name + "/" + std::to_string(e.visibility));
    EXPECT_EQ(names, (std::vector<std::string>{"x/0", "y/0", "secret/2", "prot/1", "z/0"}));
    // Access by name does not check visibility (compiled code enforces it
    // where it applies): a private slot reads and writes by name.
    objects::set_named(p, "secret", str("s"));
    EXPECT_EQ(text(objects::get_named(p, "secret")), "s");
    EXPECT_TRUE(objects::isset_named(p, "secret"));
    auto pub = objects::public_props(p);
    ASSERT_EQ(pub.size(), 3u);
    EXPECT_EQ(pub[2].first, "z");
    EXPECT_EQ(text(objects::mangled_prop_key("p", 1, "")), std::string("\0*\0p", 4));
    EXPECT_EQ(text(objects::mangled_prop_key("s", 2, "Point")), std::string("\0Point\0s", 8));
    EXPECT_EQ(text(objects::mangled_prop_key("pub", 0, "Point")), "pub");
}

TEST_F(Objects, DebugListingDecodesMangledKeys) {
    Rooted d = make(DEBUGGED, 1, "Debugged");
    TavunArray info = TavunArray::with_capacity(0);
    info.set(str(std::string("\0*\0x", 4)), value::integer(1));
    info.set(str(std::string("\0Foo\0y", 6)), value::integer(2));
    info.set(str(std::string("\0nul", 4)), value::integer(3));
    info.set(str("plain"), value::integer(4));
    objects::set_prop(d, 0, value::from_array(info));
    auto props = objects::debug_props(d);
    ASSERT_EQ(props.size(), 4u);
    EXPECT_EQ(props[0].name, "x");
    EXPECT_EQ(props[0].visibility, objects::VIS_PROTECTED);
    EXPECT_EQ(props[1].name, "y");
    EXPECT_EQ(props[1].visibility, objects::VIS_PRIVATE);
    EXPECT_EQ(props[1].declaring_class, "Foo");
    EXPECT_EQ(props[2].name, std::string("\0nul", 4));  // no second NUL: public, NUL kept
    EXPECT_EQ(props[2].visibility, objects::VIS_PUBLIC);
    objects::set_prop(d, 0, value::null());  // null: the plain listing
    ASSERT_EQ(objects::debug_props(d).size(), 1u);
    EXPECT_EQ(objects::debug_props(d)[0].name, "info");
    objects::set_prop(d, 0, value::integer(5));
    EXPECT_EQ(raised([&] { objects::debug_props(d); }), "__debuginfo() must return an array");
}

TEST_F(Objects, CastHookTruthAndArrayAccess) {
    Rooted d = make(DEBUGGED, 1, "Debugged");
    EXPECT_EQ(value::int_of(*objects::cast_hook(d, "int")), 7);
    EXPECT_FALSE(value::is_truthy(d));  // through __tavun_cast("bool")
    EXPECT_TRUE(value::is_truthy(make(PLAIN, 1, "Plain")));  // no hook: true
    EXPECT_FALSE(objects::cast_hook(make(PLAIN, 1, "Plain"), "int"));
    EXPECT_FALSE(value::is_truthy(value::floating(-0.0)));
    EXPECT_TRUE(value::is_truthy(value::floating(std::nan(""))));
    EXPECT_FALSE(value::is_truthy(str("0")));
    EXPECT_TRUE(value::is_truthy(str("0.0")));
    EXPECT_TRUE(objects::is_array_access(d));
    EXPECT_FALSE(objects::is_array_access(make(PLAIN, 1, "Plain")));
}

TEST_F(Objects, DebugForm) {
    Rooted p = make(POINT, 4, "Point");
    EXPECT_EQ(value::debug_form(p), "object(Point)#c9 (4)");  // class id 201 in hex
    EXPECT_EQ(value::debug_form(tavun_new_stdclass()), "object(stdClass)#0 (0)");
}

}  // namespace
