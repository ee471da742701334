// Type tests, gettype, intval with a base, settype, the casts, and objects
// in conversions and comparisons (through a small object model of the test's
// own installed behind the object seam).
#include <cmath>
#include <map>
#include <thread>

#include "arena/arena.h"
#include "gc/alloc.h"
#include "oracle.h"
#include "ops/object_link.h"

using namespace tavun;
using namespace opstest;

namespace {

// ---- a small object model ----

struct FakeObject {
    // Arguments run from the most used to the rarest, so a test that needs a late one fills the
    // earlier ones with empty braces: {"Conv", 2, {}, {}, {}, false, std::nullopt, I(12)} sets
    // only the registered conversion. `calls` is not a parameter and is assigned afterwards.
    FakeObject(std::string name, uint32_t id, std::vector<Pval> s = {},
               std::vector<std::pair<std::string, Pval>> p = {}, std::map<std::string, Pval> c = {},
               bool hook = false, std::optional<Pval> ts = std::nullopt, std::optional<Pval> reg = std::nullopt)
        : class_name(std::move(name)), class_id(id), slots(std::move(s)), props(std::move(p)), cast(std::move(c)),
          has_cast(hook), to_string(ts), registered(reg) {}
    std::string class_name;
    // Comparisons gives its A objects id 1 and its B object id 2; with equal slots, the A pair
    // compares equal while A against B is uncomparable.
    uint32_t class_id;
    // Handed out as a raw pointer by fake_slots, so the vector must not grow or shrink while an
    // operator is reading it.
    std::vector<Pval> slots;
    std::vector<std::pair<std::string, Pval>> props;  // already mangled keys
    std::map<std::string, Pval> cast;                 // __tavun_cast answers by type
    // While this is false, `cast` is ignored and fake_cast reports that there is no hook at all.
    bool has_cast = false;
    std::optional<Pval> to_string;    // __toString result
    std::optional<Pval> registered;   // registered string conversion result
    // Borrowed from the test, null when no record is wanted; the vector must outlive each
    // conversion of the object.
    std::vector<std::string>* calls = nullptr;
};

// The payload is taken as an address with no look at the tag, so this works only on values made by
// object_of. A key-value handle such as payload 3 would be read as address 3.
FakeObject* fake(Pval v) { return reinterpret_cast<FakeObject*>(v.payload); }

// The value borrows `o` and does not keep it alive, so the FakeObject must stay in scope and
// unmoved while the value is used. Calling this twice on one object gives the same payload, which
// is what identity checks rely on.
Pval object_of(FakeObject& o) { return Pval{reinterpret_cast<uint64_t>(&o), TAVUN_T_OBJECT}; }

// Three outcomes must stay apart: nullopt means the class has no hook, a null value means the hook
// ran but had no answer for this type, and anything else is the answer. Operators treat the first
// two differently: adding 1 to an object without a hook is a TypeError.
std::optional<Pval> fake_cast(Pval v, std::string_view type) {
    FakeObject* o = fake(v);
    // Recorded before the has_cast test, so the log also shows requests made of objects that have
    // no hook.
    if (o->calls) o->calls->push_back("__tavun_cast(" + std::string(type) + ")");
    if (!o->has_cast) return std::nullopt;
    auto it = o->cast.find(std::string(type));
    if (it == o->cast.end()) return value::null();
    // The string "throw" is a marker among the answers: it makes the hook raise instead of
    // returning, so that a test can follow an error out of a conversion.
    if (type_code(it->second) == TAVUN_T_STRING && value::string_bytes(it->second) == "throw")
        errors::throw_error("Exception", "cast failed");
    return it->second;
}
std::optional<Pval> fake_to_string(Pval v) { return fake(v)->to_string; }
std::optional<Pval> fake_registered(Pval v) { return fake(v)->registered; }
// The returned value views the object's own string, so it is valid only as long as the object is.
std::string_view fake_name(Pval v) { return fake(v)->class_name; }
uint32_t fake_id(Pval v) { return fake(v)->class_id; }
uint32_t fake_slot_count(Pval v) { return static_cast<uint32_t>(fake(v)->slots.size()); }
// For an object without slots this pointer may be null; the count from fake_slot_count says how
// much may be read.
const Pval* fake_slots(Pval v) { return fake(v)->slots.data(); }
// Properties are appended in the order the test listed them. The keys are passed as whole
// std::string values, so the NUL bytes of mangled names survive, and a key such as "12" ends up as
// the integer key 12.
void fake_props(Pval v, TavunArray& out) {
    for (auto& [k, val] : fake(v)->props) out.set(value::from_str(k), val);
}
// A global because the hook is a plain function with no context argument. A test that sets it must
// clear it again, or later tests would see stream 7 as open.
bool g_stream_open = false;
// Id 7 is the one stream that can be open; id 8 stays closed even while the flag is set.
bool fake_stream_open(uint64_t id) { return g_stream_open && id == 7; }

// Puts the fake hooks in place for one test at a time. Tests that need the runtime's real stdClass
// use plain TEST instead, since these hooks would read a real object's block as a FakeObject.
class ObjectModelTest : public testing::Test {
protected:
    void SetUp() override {
        // Starting from the default model keeps a valid entry for whatever is not replaced below.
        ops::ObjectModel m = ops::default_object_model();
        m.cast_hook = fake_cast;
        m.to_string_method = fake_to_string;
        m.registered_to_string = fake_registered;
        m.class_name = fake_name;
        m.class_id = fake_id;
        m.slot_count = fake_slot_count;
        m.slots = fake_slots;
        m.append_props = fake_props;
        m.stream_is_open = fake_stream_open;
        previous_ = ops::set_object_model(m);
    }
    // Without this, later tests outside the fixture would hand real objects to the fake hooks.
    void TearDown() override { ops::set_object_model(previous_); }
    ops::ObjectModel previous_{};
};

}  // namespace

// Three notions are kept apart in the table: gettype says "resource" for fibers, threads, sockets
// and references, yet is_resource is false for them and true for the database, Redis and image
// handles. Absent and null give the same answers throughout. A stream's answer depends on whether
// it is open, and here the default object model is asked.
TEST(TypeTests, ByTypeCode) {
    struct Row {
        Pval v;
        const char* gettype;
        bool null, isset, scalar, resource;
    } rows[] = {
        {value::absent(), "NULL", true, false, false, false},
        {value::null(), "NULL", true, false, false, false},
        {value::boolean(false), "boolean", false, true, true, false},
        {I(1), "integer", false, true, true, false},
        {Pval{5, make_tag(TAVUN_T_INT, TAVUN_AUX_WIDGET_HANDLE)}, "integer", false, true, true, false},
        {F(1.5), "double", false, true, true, false},
        {S("x"), "string", false, true, true, false},
        {list({}), "array", false, true, false, false},
        {Pval{0, TAVUN_T_OBJECT}, "object", false, true, false, false},
        {Pval{3, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}, "object", false, true, false, false},
        {Pval{1, make_tag(TAVUN_T_FIBER, TAVUN_AUX_FIBER)}, "resource", false, true, false, false},
        {Pval{1, TAVUN_T_THREAD}, "resource", false, true, false, false},
        {Pval{1, TAVUN_T_SOCKET}, "resource", false, true, false, false},
        {Pval{1, TAVUN_T_PDO_CONNECTION}, "resource", false, true, false, true},
        {Pval{1, TAVUN_T_PDO_STATEMENT}, "resource", false, true, false, true},
        {Pval{1, TAVUN_T_REDIS}, "resource", false, true, false, true},
        {Pval{1, TAVUN_T_GD_IMAGE}, "resource", false, true, false, true},
        {Pval{1, TAVUN_T_HTTP_SERVER}, "resource", false, true, false, false},
        {Pval{1, TAVUN_T_REFERENCE}, "resource", false, true, false, false},
        {Pval{1, TAVUN_T_SQLITE3_DB}, "resource", false, true, false, true},
        {Pval{1, TAVUN_T_SQLITE3_RESULT}, "resource", false, true, false, true},
        {Pval{1, TAVUN_T_SQLITE3_STMT}, "resource", false, true, false, true},
        {Pval{7, TAVUN_T_STREAM}, "resource", false, true, false, false},  // not open
    };
    for (const Row& r : rows) {
        // Several rows show as plain "resource", so the type code is added to tell a failing row
        // from its neighbours.
        std::string what = show(r.v) + " code " + std::to_string(type_code(r.v));
        EXPECT_EQ(bytes_of(tavun_fn_gettype(r.v)), r.gettype) << what;
        // Payloads are compared with a C++ bool, which becomes 0 or 1, so a true result must have
        // payload exactly 1 and not merely something nonzero.
        EXPECT_EQ(tavun_is_null(r.v).payload, r.null) << what;
        EXPECT_EQ(tavun_isset(r.v).payload, r.isset) << what;
        EXPECT_EQ(tavun_fn_is_scalar(r.v).payload, r.scalar) << what;
        EXPECT_EQ(tavun_fn_is_resource(r.v).payload, r.resource) << what;
        EXPECT_EQ(tavun_is_bool(r.v).payload, type_code(r.v) == TAVUN_T_BOOL) << what;
        EXPECT_EQ(tavun_is_int(r.v).payload, type_code(r.v) == TAVUN_T_INT) << what;
        EXPECT_EQ(tavun_is_float(r.v).payload, type_code(r.v) == TAVUN_T_FLOAT) << what;
        EXPECT_EQ(tavun_is_string(r.v).payload, type_code(r.v) == TAVUN_T_STRING) << what;
        EXPECT_EQ(tavun_is_array(r.v).payload, type_code(r.v) == TAVUN_T_ARRAY) << what;
        // The checks above look at payloads alone; this one makes sure the result is tagged as a
        // bool too.
        EXPECT_EQ(type_code(tavun_is_array(r.v)), TAVUN_T_BOOL);
    }
}

TEST_F(ObjectModelTest, OpenStreamIsAResource) {
    g_stream_open = true;
    EXPECT_EQ(tavun_fn_is_resource(Pval{7, TAVUN_T_STREAM}).payload, 1u);
    // Asked while the flag is set, so a check that ignored the id and looked only at the type
    // would fail here.
    EXPECT_EQ(tavun_fn_is_resource(Pval{8, TAVUN_T_STREAM}).payload, 0u);
    g_stream_open = false;
    // The same value as the first check now gives false: openness is looked up at each call and
    // not stored in the value.
    EXPECT_EQ(tavun_fn_is_resource(Pval{7, TAVUN_T_STREAM}).payload, 0u);
}

// is_numeric says yes exactly to the strings arithmetic takes as whole
// numbers: no "inf" or "nan", and nothing arithmetic then refuses or warns
// about.
TEST(IsNumeric, AgreesWithArithmetic) {
    // Range does not matter, only form: 9223372036854775808 is one past the largest int and 1e999
    // is past the largest float, and both are numeric, while the word INF is not. The no-break
    // space row is split into two literals because "\xa05" would be read as one hex escape that is
    // too large for a char.
    const std::pair<const char*, bool> table[] = {
        {"1e5", true}, {".5", true}, {"5.", true}, {"+5", true}, {"  5  ", true}, {"\t5\n", true},
        {"-0", true}, {"9223372036854775808", true}, {"1e999", true}, {"0x1A", false}, {"", false},
        {".", false}, {" ", false}, {"inf", false}, {"INF", false}, {"-infinity", false}, {"nan", false},
        {"1e", false}, {"5 apples", false}, {"--5", false}, {"\xc2\xa0" "5", false}, {"1_000", false},
    };
    for (auto [s, numeric] : table) {
        EXPECT_EQ(ops::is_numeric(S(s)), numeric) << '"' << s << '"';
        EXPECT_EQ(tavun_is_numeric(S(s)).payload, numeric) << '"' << s << '"';
        // The property itself: yes means + 0 gives a number with no warning.
        std::string r = run([&, s = s] { return ops::add(S(s), I(0)); });
        // `run` marks a raised error with EXC and a warning with W:, so a string that still yields
        // a sum but warns on the way counts as not clean.
        bool clean = r.find("EXC") == std::string::npos && r.find("W:") == std::string::npos;
        EXPECT_EQ(clean, numeric) << '"' << s << "\": " << r;
    }
    // For values other than strings the type alone decides: NAN is a float and so numeric, while
    // true and null are not, even though arithmetic accepts them.
    EXPECT_TRUE(ops::is_numeric(I(1)));
    EXPECT_TRUE(ops::is_numeric(F(NAN)));
    EXPECT_FALSE(ops::is_numeric(value::boolean(true)));
    EXPECT_FALSE(ops::is_numeric(value::null()));
}

// Base 0 takes the base from the prefix: 0x1f is 31, 012 is octal 10 and 0b11 is 3. A prefix that
// matches the given base is skipped. Bases outside 2 to 36, such as 1, 37 and -2, give 0. Digits
// are read up to the first one that does not fit, so "12x" in base 16 is 18 and "8" in base 8 is
// 0. Values too large for an int stop at INT64_MAX or INT64_MIN. Base 10 is the ordinary int
// conversion, so "1e3" is 1000 there but 0x1e3, or 483, in base 16.
TEST(Intval, Bases) {
    struct Case {
        const char* s;
        int64_t base;
        int64_t expected;
    } cases[] = {
        {"0x1A", 16, 26}, {"-0x1A", 16, -26}, {"1A", 16, 26}, {"012", 0, 10}, {"0b11", 0, 3}, {"0o17", 0, 15},
        {"0x1f", 0, 31}, {"42", 0, 42}, {"0", 0, 0}, {"z", 36, 35}, {"Z", 36, 35}, {"12", 1, 0}, {"12", 37, 0},
        {"12", -2, 0}, {"ffffffffffffffffffff", 16, INT64_MAX}, {"-ffffffffffffffffffff", 16, INT64_MIN},
        {"  +11", 2, 3}, {"0b101", 2, 5}, {"0o777", 8, 511}, {"777", 8, 511}, {"8", 8, 0}, {"12x", 16, 18},
        {"-9223372036854775808", 16, -0x7fffffffffffffff - 1}, {"7fffffffffffffff", 16, INT64_MAX},
        {"8000000000000000", 16, INT64_MAX}, {"-8000000000000000", 16, INT64_MIN}, {"", 16, 0}, {"-", 16, 0},
        {"12", 10, 12}, {"1e3", 10, 1000}, {"1e3", 16, 0x1e3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ops::intval_base(S(c.s), I(c.base)), c.expected) << c.s << " base " << c.base;
    // Not a string: the int conversion, whatever the base.
    EXPECT_EQ(ops::intval_base(F(42.9), I(16)), 42);
    // A null base is 0.
    EXPECT_EQ(ops::intval_base(S("0x10"), value::null()), 16);
    // An absent base is 10, unlike a null one: reading stops at the x and leaves 0, where the null
    // base above read the prefix and gave 16.
    EXPECT_EQ(value::int_of(tavun_fn_intval(S("0x10"), value::absent())), 0);
    EXPECT_EQ(value::int_of(tavun_fn_intval(S("0x10"), I(16))), 16);
    EXPECT_EQ(value::int_of(tavun_intval_base(S("10"), I(2))), 2);
    EXPECT_EQ(value::float_of(tavun_floatval(S("1.5e3"))), 1500.0);
    EXPECT_EQ(tavun_boolval(S("0")).payload, 0u);
    // The string conversion rounds to fewer digits than the repr form that `show` uses, so the
    // sum's trailing error does not appear.
    EXPECT_EQ(bytes_of(tavun_strval(F(0.1 + 0.2))), "0.3");
    Pval long_string = S("a string of more than seven bytes");
    Pval copy = tavun_strval(long_string);
    EXPECT_EQ(bytes_of(copy), "a string of more than seven bytes");
    // Equal bytes at a different payload: the string conversion of a string makes a copy and does
    // not hand back its argument.
    EXPECT_NE(copy.payload, long_string.payload);  // a new block
    // A byte that is not valid UTF-8 passes through unchanged.
    EXPECT_EQ(bytes_of(tavun_fn_strval(S("\xff"))), "\xff");
}

// ops::settype does not change its argument. It returns a two-element array, the converted value
// at 0 and the success flag at 1. Type names are matched without regard to case, and an unknown or
// empty name raises ValueError instead of returning false.
TEST(Settype, NamesAndResults) {
    struct Case {
        Pval v;
        const char* type;
        const char* expected;
    } cases[] = {
        {S("12abc"), "int", "array{i0=>int(12),i1=>bool(true)}"},
        {S("12abc"), "INTEGER", "array{i0=>int(12),i1=>bool(true)}"},
        {S("0"), "bool", "array{i0=>bool(false),i1=>bool(true)}"},
        {I(1), "Boolean", "array{i0=>bool(true),i1=>bool(true)}"},
        {S("1.5"), "float", "array{i0=>float(1.5),i1=>bool(true)}"},
        {I(2), "double", "array{i0=>float(2),i1=>bool(true)}"},
        {F(1.5), "string", "array{i0=>string(312e35),i1=>bool(true)}"},
        {S("\xff"), "string", "array{i0=>string(ff),i1=>bool(true)}"},
        {I(5), "array", "array{i0=>array{i0=>int(5)},i1=>bool(true)}"},
        {I(5), "null", "array{i0=>NULL,i1=>bool(true)}"},
        {I(5), "resource", "EXC ValueError: settype(): Argument #2 ($type) must be a valid type"},
        {I(5), "", "EXC ValueError: settype(): Argument #2 ($type) must be a valid type"},
    };
    // `run` appends warnings to its text, so an exact match also shows that the conversion was
    // silent: "12abc" becomes 12 without a warning.
    for (const Case& c : cases) EXPECT_EQ(run([&] { return ops::settype(c.v, S(c.type)); }), c.expected) << c.type;
    // This test runs without the fake object model, so the class shown is the runtime's own
    // stdClass.
    EXPECT_EQ(run([] { return ops::settype(I(5), S("object")); }), "array{i0=>object(stdClass),i1=>bool(true)}");
}

// Casting to array wraps a scalar as element 0, turns null into an empty array and returns an
// array as it is. Casting to object and back covers the other direction, with the runtime's
// default object model in place.
TEST(Casts, ArrayAndObject) {
    EXPECT_EQ(show(ops::to_array(I(5))), "array{i0=>int(5)}");
    EXPECT_EQ(show(ops::to_array(value::null())), "array{}");
    EXPECT_EQ(show(ops::to_array(S("x"))), "array{i0=>string(78)}");
    Pval a = list({I(1)});
    EXPECT_EQ(ops::to_array(a).payload, a.payload);  // the same block
    // Tagged as an object, but the payload is a handle number and not an address. The cast must
    // therefore wrap it as one element, keeping payload 3, and not look for properties behind it.
    Pval kv{3, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)};
    Pval as_list = ops::to_array(kv);
    EXPECT_EQ(value::array_block(as_list)->count(), 1u);
    EXPECT_EQ(value::array_block(as_list)->entries[0].value.payload, 3u);
    // (object) through the runtime's stdClass, read back through (array).
    Pval o = ops::to_object(list({I(1), I(2)}));
    EXPECT_EQ(value::object_class_name(o), "stdClass");
    EXPECT_EQ(show(ops::to_array(o)), "array{i0=>int(1),i1=>int(2)}");
    // A scalar cast to object is stored in a property named "scalar", as in PHP; `show` prints
    // that key in hex.
    EXPECT_EQ(show(ops::to_array(ops::to_object(S("x")))), "array{s7363616c6172=>string(78)}");
    EXPECT_EQ(show(ops::to_array(ops::to_object(value::null()))), "array{}");
    // The key "12" comes back as the integer key 12 (i12) and not as a string key.
    EXPECT_EQ(show(ops::to_array(ops::to_object(assoc({{"k", I(1)}, {"12", I(2)}})))),
              "array{s6b=>int(1),i12=>int(2)}");
    // An object cast to object is returned unchanged, with the same payload.
    EXPECT_EQ(ops::to_object(o).payload, o.payload);
    // Nested arrays are shared with the object now.
    Pval inner = list({I(1)});
    ops::to_object(list({inner}));
    // The object made above is thrown away; what counts is the mark left on the nested block,
    // which is now reachable through two owners.
    EXPECT_EQ(value::array_block(inner)->shared, 1);
    // The exported entry points are checked for their result type only, as the conversions
    // themselves are covered above.
    EXPECT_EQ(type_code(tavun_to_object(I(1))), TAVUN_T_OBJECT);
    EXPECT_EQ(type_code(tavun_to_array(I(1))), TAVUN_T_ARRAY);
    EXPECT_EQ(type_code(tavun_fn_memory_reset_peak_usage()), TAVUN_T_NULL);
}

// The cast takes its entries from append_props and leaves the slots alone: Point has a single slot
// but four entries come out.
TEST_F(ObjectModelTest, ArrayCastOfObjects) {
    // The mangled keys need explicit lengths. Built from a plain C string, each would end at its
    // leading NUL and become an empty key. The two forms are PHP's protected (\0*\0p, 4 bytes) and
    // private (\0Point\0q, 8 bytes) names.
    FakeObject p{"Point", 3, {I(1)}, {{"x", I(1)}, {std::string("\0*\0p", 4), I(2)}, {std::string("\0Point\0q", 8), I(3)}, {"12", I(4)}}};
    EXPECT_EQ(show(ops::to_array(object_of(p))),
              "array{s78=>int(1),s002a0070=>int(2),s00506f696e740071=>int(3),i12=>int(4)}");
    FakeObject closure{"Closure", 9, {S("fn")}, {}};
    // A closure is wrapped whole as element 0. Comparing payloads shows that the element is the
    // closure itself and not the value in its slot.
    EXPECT_EQ(value::array_block(ops::to_array(object_of(closure)))->entries[0].value.payload,
              object_of(closure).payload);
}

// Each conversion asks the hook for its own type name. An answer need not have that type and is
// converted in turn.
TEST_F(ObjectModelTest, ConversionsThroughTheCastHook) {
    std::vector<std::string> calls;
    FakeObject money{"Money", 4, {}, {}, {{"bool", value::boolean(false)}, {"int", S("42")}, {"float", S("2.5")}, {"number", F(7.5)}}, true};
    money.calls = &calls;
    Pval m = object_of(money);
    EXPECT_FALSE(value::is_truthy(m));
    // The hook answers with the string "42", which is then converted to the int 42; the float
    // below goes the same way from "2.5".
    EXPECT_EQ(value::to_int(m), 42);
    EXPECT_EQ(value::to_float(m), 2.5);
    EXPECT_EQ(value::to_number(m).d, 7.5);
    // The exact list shows one request per conversion, in call order, with no probing of other
    // types. It is checked before the operators below add more entries.
    EXPECT_EQ(calls, (std::vector<std::string>{"__tavun_cast(bool)", "__tavun_cast(int)", "__tavun_cast(float)",
                                               "__tavun_cast(number)"}));
    // Arithmetic asks for "number", so the sum is 7.5 + 1.
    EXPECT_EQ(show(ops::add(m, I(1))), "float(8.5)");
    // Increment does not consult the "number" answer, unlike addition: 7.5 is available, yet the
    // object comes back.
    EXPECT_EQ(show(ops::incdec(m, 1)), "object(Money)");  // unchanged
    EXPECT_EQ(show(ops::settype(m, S("bool"))), "array{i0=>bool(false),i1=>bool(true)}");
    // An answer that is not a number counts as 0; a null answer to "float" is 0.0.
    FakeObject odd{"Odd", 5, {}, {}, {{"number", S("abc")}, {"float", value::null()}}, true};
    // "abc" is not numeric, so it counts as 0 and the sum is 0 + 1, still an int.
    EXPECT_EQ(show(ops::add(object_of(odd), I(1))), "int(1)");
    EXPECT_EQ(value::to_float(object_of(odd)), 0.0);
    // Without the hook: true, 1, 1.0, and no number at all.
    FakeObject plain{"Plain", 6, {}, {}};
    Pval pl = object_of(plain);
    EXPECT_TRUE(value::is_truthy(pl));
    EXPECT_EQ(value::to_int(pl), 1);
    EXPECT_EQ(value::to_float(pl), 1.0);
    // The left operand is named "object" and not by its class in this message.
    EXPECT_EQ(run([&] { return ops::add(pl, I(1)); }), "EXC TypeError: Unsupported operand types: object + int");
    EXPECT_EQ(show(ops::neg(object_of(money))), "float(-7.5)");
    // A hook that throws propagates out of the conversion.
    FakeObject bad{"Bad", 7, {}, {}, {{"int", S("throw")}}, true};
    EXPECT_EQ(run([&] { return I(value::to_int(object_of(bad))); }), "EXC Exception: cast failed");
}

// Without a heap, memory_get_usage's argument picks the arena's used or
// reserved bytes by its truth, an object's answered by its cast hook.
TEST_F(ObjectModelTest, MemoryUsageTakesAnObjectArgumentByItsCastHook) {
    // The request scope is opened and closed on this one thread, which does nothing else.
    std::thread t([] {
        // With the arena switched off there is nothing to measure, and the test passes without
        // checking anything.
        if (!arena::arena_enabled()) return;
        arena::begin_request_scope();
        gc::alloc_bytes(8, 300);
        FakeObject no{"No", 8, {}, {}, {{"bool", value::boolean(false)}}, true};
        FakeObject yes{"Yes", 9, {}, {}, {{"bool", I(1)}}, true};
        // Read after the fake objects exist. The equalities below hold only if nothing is taken
        // from the arena between the readings.
        const uint64_t used = tavun_memory_get_usage(value::boolean(false)).payload;
        const uint64_t reserved = tavun_memory_get_usage(value::boolean(true)).payload;
        // The two figures must differ, or the object checks below would pass whichever one was
        // picked.
        EXPECT_LT(used, reserved);
        EXPECT_EQ(tavun_memory_get_usage(object_of(no)).payload, used);
        EXPECT_EQ(tavun_memory_get_usage(object_of(yes)).payload, reserved);
        EXPECT_EQ(tavun_memory_get_peak_usage(object_of(no)).payload,
                  tavun_memory_get_peak_usage(value::null()).payload);
        arena::end_request_scope();
    });
    // The thread uses the fixture's hooks, so it must finish before TearDown puts the previous
    // model back.
    t.join();
}

// The lossy form uses a conversion when the class has one, and otherwise falls back to
// object(Name), with stdClass standing in for an empty name.
TEST_F(ObjectModelTest, StringForms) {
    FakeObject named{"Name", 26, {}, {}};
    EXPECT_EQ(value::to_string_lossy(object_of(named)), "object(Name)");
    FakeObject anon{"", 0, {}, {}};
    EXPECT_EQ(value::to_string_lossy(object_of(anon)), "object(stdClass)");
    FakeObject bad_name{"N\xff", 1, {}, {}};
    // The invalid byte FF becomes the three bytes EF BF BD, the UTF-8 replacement character, so
    // class names always come out as valid UTF-8.
    EXPECT_EQ(value::object_class_name(object_of(bad_name)), "N\xEF\xBF\xBD");
    FakeObject conv{"Conv", 2, {}, {}, {}, false, std::nullopt, I(12)};
    // The registered conversion answered with an int, which is made into text afterwards.
    EXPECT_EQ(value::to_string_lossy(object_of(conv)), "12");
    EXPECT_EQ(bytes_of(ops::concat(S("n="), object_of(conv))), "n=12");
    EXPECT_EQ(bytes_of(ops::concat(object_of(conv), S("!"))), "12!");
    // strval as PHP has it: __toString or the registered conversion, else
    // Error; the exported conversion of native callers keeps "object(Name)".
    EXPECT_EQ(bytes_of(tavun_strval(object_of(named))), "object(Name)");
    EXPECT_EQ(bytes_of(ops::strval(object_of(conv))), "12");
    FakeObject stringable{"Str", 3, {}, {}, {}, false, S("text")};
    EXPECT_EQ(bytes_of(ops::strval(object_of(stringable))), "text");
    try {
        ops::strval(object_of(named));
        // Reached only if nothing was raised; without it, a missing error would pass unnoticed.
        ADD_FAILURE() << "no Error";
    } catch (const errors::Raise& r) {
        EXPECT_EQ(r.class_name() + ": " + r.message(), "Error: Object of class Name could not be converted to string");
    }
}

TEST_F(ObjectModelTest, Comparisons) {
    // Cast to int so that results compare with plain -1, 0 and 1 and print readably on failure.
    auto cmp = [](Pval a, Pval b) { return static_cast<int>(ops::php_compare(a, b)); };
    const int U = static_cast<int>(ops::Cmp::UNCOMPARABLE);
    FakeObject a1{"A", 1, {I(1), I(2)}, {}}, a2{"A", 1, {I(1), I(3)}, {}}, a3{"A", 1, {I(1), I(2)}, {}};
    FakeObject b1{"B", 2, {I(1), I(2)}, {}};
    EXPECT_EQ(cmp(object_of(a1), object_of(a1)), 0);
    // Slots are compared in order: 1 and 1 tie, then 2 against 3 decides.
    EXPECT_EQ(cmp(object_of(a1), object_of(a2)), -1);
    EXPECT_EQ(cmp(object_of(a1), object_of(a3)), 0);
    EXPECT_TRUE(ops::php_loose_eq(object_of(a1), object_of(a3)));
    // Identity looks at which object it is, so two objects with equal slots are loosely equal but
    // not identical.
    EXPECT_FALSE(ops::php_identical(object_of(a1), object_of(a3)));
    EXPECT_EQ(cmp(object_of(a1), object_of(b1)), U);
    // The spaceship operator has to return an int, so an uncomparable pair comes out as 1.
    EXPECT_EQ(ops::spaceship(object_of(a1), object_of(b1)), 1);
    // These have no object behind them, so they must compare equal without the payload being
    // followed.
    EXPECT_EQ(cmp(Pval{0, TAVUN_T_OBJECT}, Pval{0, TAVUN_T_OBJECT}), 0);
    // Against numbers: the "number" cast, keeping the sides.
    FakeObject n{"N", 3, {}, {}, {{"number", I(5)}}, true};
    EXPECT_EQ(cmp(object_of(n), I(4)), 1);
    // Swapping the operands must flip the sign: 5 against 4 is 1, and 4 against 5 is -1.
    EXPECT_EQ(cmp(I(4), object_of(n)), -1);
    EXPECT_TRUE(ops::php_loose_eq(object_of(n), F(5.0)));
    // No hook: the object is greater.
    EXPECT_EQ(cmp(object_of(a1), I(100)), 1);
    EXPECT_EQ(cmp(I(100), object_of(a1)), -1);
    // Against strings: __toString, keeping the sides.
    FakeObject s{"S", 4, {}, {}, {}, false, S("abc")};
    EXPECT_TRUE(ops::php_loose_eq(object_of(s), S("abc")));
    EXPECT_EQ(cmp(S("abd"), object_of(s)), 1);
    // Without a string conversion the contents of the string do not matter, and the object is
    // greater on either side.
    EXPECT_EQ(cmp(object_of(a1), S("zzz")), 1);
    EXPECT_EQ(cmp(S("zzz"), object_of(a1)), -1);
    // Against null and bools: truthiness; against arrays: the array is greater.
    EXPECT_TRUE(ops::php_loose_eq(object_of(a1), value::boolean(true)));
    EXPECT_EQ(cmp(object_of(a1), value::null()), 1);
    EXPECT_EQ(cmp(object_of(a1), list({})), -1);
    EXPECT_EQ(cmp(list({}), object_of(a1)), 1);
    // Against resources: the object is greater.
    EXPECT_EQ(cmp(object_of(a1), Pval{1, TAVUN_T_STREAM}), 1);
    // Key-value handles are not blocks: equal by number, else uncomparable.
    Pval kv3{3, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}, kv4{4, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)};
    EXPECT_EQ(cmp(kv3, kv3), 0);
    EXPECT_EQ(cmp(kv3, kv4), U);
    // One side is a handle number and the other an address, so the pair must be told apart by tag
    // before slots or class are read.
    EXPECT_EQ(cmp(kv3, object_of(a1)), U);
    EXPECT_EQ(cmp(kv3, I(1)), 1);
}
