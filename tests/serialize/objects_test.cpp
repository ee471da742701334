// Objects in serialize, unserialize, json_encode and json_decode: registered
// classes with their hooks, stdClass, enums and values that contain
// themselves.
#include <cstring>
#include <functional>

#include "callable/callable.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "builtins/json/json.h"
#include "objects/class_table.h"
#include "objects/object.h"
#include "objects/serialize/serialize.h"
#include "support/php_oracle.h"
#include "support/test_guards.h"
#include "support/rooted.h"

using namespace oracle;
using testsupport::Rooted;
using namespace tavun;

namespace {

// Builds objects through the runtime's C interface, runs them through the serializer and the JSON
// encoder, and checks the text or value that comes out. The fixture registers its classes once
// under fixed ids, with small native functions as their hooks, and the tests then make instances
// slot by slot. Most expectations are literal strings; where php_oracle() is true, the same
// expressions also run in PHP and both results are compared. Values that must live across later
// allocations are held in Rooted. The last suite uses none of the registered classes and puts
// whole JSON documents through decode, encode, serialize and unserialize.
constexpr uint32_t PT = 401;      // +x +y #p -s
constexpr uint32_t SLEEPY = 402;  // +a +b +c, __sleep: ["c", "a", "zz"]
constexpr uint32_t SER = 403;     // +data, __serialize / __unserialize
constexpr uint32_t WAKE = 404;    // +a +woke, __wakeup sets woke
constexpr uint32_t JS = 405;      // JsonSerializable
constexpr uint32_t SUIT = 406;    // backed enum
constexpr uint32_t PURE = 407;    // pure enum
constexpr uint32_t SELFJS = 408;  // jsonSerialize returns $this
constexpr uint32_t THROWS = 409;  // __sleep, __wakeup and jsonSerialize throw

// PHP twins of the registered classes that are compared with php-cli. Defaults here must equal
// what pt() and sleepy() store, and names, order and visibility must equal the registered layouts,
// or the two texts differ for reasons unrelated to the writer. Js, Suit and the other classes are
// checked against literals only, so they have no twin.
const char* PHP_CLASSES = R"PHP(
class Pt { public $x = 1; public $y = 2; protected $p = 3; private $s = 4; }
class Sleepy { public $a = 'A'; public $b = 'B'; public $c = 'C'; function __sleep() { return ['c', 'a', 'zz']; } }
class Ser { public $data = null; function __serialize(): array { return ['k' => 1, 5 => 'v']; }
            function __unserialize(array $d): void { $this->data = $d; } }
class Wake { public $a = null; public $woke = false; function __wakeup() { $this->woke = true; } }
)PHP";

// The slot count must match the properties declared for the id, for example 4 for Pt and 3 for
// Sleepy, because the tests then address properties by slot index.
Pval obj(uint32_t id, uint32_t slots, const char* name) {
    Pval o = tavun_new_object(static_cast<int32_t>(id), slots, name, std::strlen(name));
    return o;
}

// Names c before a, against the declaration order, leaves b out, and adds zz, which the class does
// not declare. One return value thus covers ordering, omission and an unknown name.
Pval sleepy_sleep(Pval) { return L({S("c"), S("a"), S("zz")}); }
// Ignores self and mixes a string key with an integer key, so a round trip shows that both kinds
// of key reach __unserialize.
Pval ser_serialize(Pval) { return M({{S("k"), I(1)}, {I(5), S("v")}}); }
Pval ser_unserialize(Pval self, Pval data) {
    // Slot 0 is data. Storing the whole array there is what lets shape() tell later that the hook
    // ran.
    objects::set_prop(self, 0, data);
    return N();
}
Pval wake_wakeup(Pval self) {
    objects::set_prop(self, 1, B(true));
    return N();
}
// Shares nothing with the declared property hidden, so any trace of that name in the JSON would
// mean the hook's result was not used.
Pval js_serialize(Pval) { return M({{S("j"), I(1)}, {S("list"), L({I(1), I(2)})}}); }
// The encoder gets back the very object it asked, so it has to write the properties then instead
// of calling the hook again; JsonObjects expects {"v":3}.
Pval selfjs_serialize(Pval self) { return self; }
// Has no return statement because throw_script leaves by a C++ exception, which the last test of
// this fixture catches as ScriptThrow.
Pval throw_hook(Pval) { tavun::callable::throw_script(S("boom")); }

// Registration happens once for the whole suite, so tests must not change the classes; each test
// makes its own instances.
class ObjectSerialization : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::install_test_native_guard();
        // One property per line, in slot order. The first character gives the visibility: +
        // public, # protected, - private.
        const char* pt = "+x\n+y\n#p\n-s";
        tavun_register_class(PT, "Pt", 2, 0, pt, std::strlen(pt), nullptr, 0, 0);
        tavun_register_class(SLEEPY, "Sleepy", 6, 0, "+a\n+b\n+c", 8, nullptr, 0, 0);
        // The 7 is the byte length of the name and the 1 counts the hook's parameters, self
        // included. A class is registered before its methods.
        tavun_register_method_gc(SLEEPY, "__sleep", 7, reinterpret_cast<const void*>(&sleepy_sleep), 1, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_class(SER, "Ser", 3, 0, "+data", 5, nullptr, 0, 0);
        tavun_register_method_gc(SER, "__serialize", 11, reinterpret_cast<const void*>(&ser_serialize), 1, 0, TAVUN_FUNCTION_GC_ABI);
        // Two parameters here: self and the array read from the text.
        tavun_register_method_gc(SER, "__unserialize", 13, reinterpret_cast<const void*>(&ser_unserialize), 2, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_class(WAKE, "Wake", 4, 0, "+a\n+woke", 8, nullptr, 0, 0);
        tavun_register_method_gc(WAKE, "__wakeup", 8, reinterpret_cast<const void*>(&wake_wakeup), 1, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_class(JS, "Js", 2, 0, "+hidden", 7, "JsonSerializable", 16, 0);
        tavun_register_method_gc(JS, "jsonSerialize", 13, reinterpret_cast<const void*>(&js_serialize), 1, 0, TAVUN_FUNCTION_GC_ABI);
        // Literal lengths must be kept in step with the strings: "+name\n+value" is 5 + 1 + 6 = 12
        // bytes, and the interface list is 8 + 1 + 10 = 19, the newline counting as one.
        tavun_register_class(SUIT, "Suit", 4, 0, "+name\n+value", 12, "UnitEnum\nBackedEnum", 19, 0);
        // Lists UnitEnum without BackedEnum and has no value slot, which is what makes json_encode
        // fail on it with error 11.
        tavun_register_class(PURE, "Pure", 4, 0, "+name", 5, "UnitEnum", 8, 0);
        tavun_register_class(SELFJS, "SelfJs", 6, 0, "+v", 2, "JsonSerializable", 16, 0);
        tavun_register_class(THROWS, "Throws", 6, 0, "+v", 2, "JsonSerializable", 16, 0);
        // One throwing function serves all three hooks, since each takes only self.
        for (const char* m : {"__sleep", "__wakeup", "jsonSerialize"})
            tavun_register_method_gc(THROWS, m, std::strlen(m), reinterpret_cast<const void*>(&throw_hook), 1, 0, TAVUN_FUNCTION_GC_ABI);
        tavun_register_method_gc(SELFJS, "jsonSerialize", 13, reinterpret_cast<const void*>(&selfjs_serialize), 1, 0,
                                 TAVUN_FUNCTION_GC_ABI);
    }
    static Pval pt() {
        Pval o = obj(PT, 4, "Pt");
        // Slots 0 to 3 get 1 to 4, the defaults of the PHP class Pt: x=1, y=2, p=3, s=4.
        for (uint32_t i = 0; i < 4; i++) objects::set_prop(o, i, I(i + 1));
        return o;
    }
    static Pval sleepy() {
        Pval o = obj(SLEEPY, 3, "Sleepy");
        objects::set_prop(o, 0, S("A"));
        objects::set_prop(o, 1, S("B"));
        objects::set_prop(o, 2, S("C"));
        return o;
    }
};

TEST_F(ObjectSerialization, WriterMatchesPhp) {
    // The false argument asks for objects instead of arrays, so the nested {"c":[true]} becomes a
    // stdClass inside a stdClass.
    Rooted std_obj = builtins::json_decode_full(S("{\"a\":1,\"b\":{\"c\":[true]}}"), B(false), value::absent(),
                                              value::absent());
    Rooted ser = obj(SER, 1, "Ser");
    Pval values[] = {pt(), sleepy(), ser, std_obj, L({pt(), pt()})};
    // Paired with values by index; a new case needs an entry in both, at the same position.
    std::vector<std::string> exprs = {"serialize(new Pt)", "serialize(new Sleepy)", "serialize(new Ser)",
                                      "serialize(json_decode('{\"a\":1,\"b\":{\"c\":[true]}}'))",
                                      "serialize([new Pt, new Pt])"};
    std::vector<std::string> php;
    // Without the oracle this vector stays empty, the comparisons in the loop are skipped, and the
    // literal checks after it still run.
    if (php_oracle()) php = php_eval(exprs, PHP_CLASSES);
    for (size_t i = 0; i < exprs.size(); i++) {
        std::string got = str(objects::serialize(values[i]));
        if (i == 1) {
            // Departure: the properties __sleep keeps are written in their
            // declaration order; PHP follows the order __sleep lists them.
            if (!php.empty()) {
                // Asserts the difference on purpose: should the writer begin to follow the order
                // of __sleep, this fails and the note above has to change with it.
                EXPECT_NE(got, php[i]);
            }
            continue;
        }
        if (!php.empty()) {
            EXPECT_EQ(got, php[i]) << exprs[i];
        }
    }
    // The protected key: NUL * NUL p; private: NUL Pt NUL s.
    std::string t = str(objects::serialize(pt()));
    // The explicit length is needed because the key holds NUL bytes, which would end a plain C
    // string. The s:4 counts them too: NUL, *, NUL, p. Fourteen bytes reach as far as the 3.
    EXPECT_NE(t.find(std::string("s:4:\"\0*\0p\";i:3;", 14)), std::string::npos);
    EXPECT_NE(t.find(std::string("s:5:\"\0Pt\0s\";i:4;", 15)), std::string::npos);
    // The member count is 2, not 3: zz matches no property and is left out, and b is missing
    // because __sleep did not name it.
    EXPECT_EQ(str(objects::serialize(sleepy())), "O:6:\"Sleepy\":2:{s:1:\"a\";s:1:\"A\";s:1:\"c\";s:1:\"C\";}");
}

// for ($i = 0; $i < 400; $i++) { $p = new Pt; $p->x = "x$i"; $p->y = [$i];
//     $all[] = unserialize(serialize($p)); }
// as compiled code runs it, each kept result rooted with a safepoint after
// its call: under collector stress the objects the reader builds survive a
// collection at every step through the array alone, and serializing the
// array gives every object's text again in order.
TEST_F(ObjectSerialization, ObjectsRoundTripInALoop) {
    constexpr int N = 400;
    Rooted all = L({});
    std::string texts;
    for (int i = 0; i < N; i++) {
        Rooted p = pt();
        // Only x and y vary; p and s keep 3 and 4, so every text also carries a protected and a
        // private key through the reader.
        objects::set_prop(p, 0, S("x" + std::to_string(i)));
        objects::set_prop(p, 1, L({I(i)}));
        Rooted text = objects::serialize(p);
        Rooted back = objects::unserialize(text);
        ASSERT_EQ(objects::class_name_of(back), "Pt");
        // The push returns the array to use from now on, so the result must go back into the root;
        // the old handle may not hold the new element.
        all = tavun_array_push_cow(all, back);
        // Builds the expected body by hand, key then object text, so for i = 0 it adds "i:0;"
        // followed by the text of that object.
        texts += "i:" + std::to_string(i) + ";" + str(text);
    }
    EXPECT_EQ(str(objects::serialize(all)), "a:" + std::to_string(N) + ":{" + texts + "}");
}

TEST_F(ObjectSerialization, ReaderBuildsRegisteredClassesWithHooks) {
    // Round trips through the hooks.
    Rooted back = objects::unserialize(objects::serialize(obj(SER, 1, "Ser")));
    ASSERT_TRUE(objects::is_object(back));
    EXPECT_EQ(objects::class_name_of(back), "Ser");
    // String bytes are dumped in hex: s6b is "k" and s76 is "v". The array therefore reads k => 1,
    // 5 => "v", exactly what the __serialize hook returned.
    EXPECT_EQ(typed_dump(objects::get_prop(back, 0)), "a{s6b=i1,i5=s76,}");

    Rooted w = objects::unserialize(S("O:4:\"Wake\":1:{s:1:\"a\";i:7;}"));
    EXPECT_EQ(typed_dump(objects::get_prop(w, 0)), "i7");
    // The text names only a, so a true value in slot 1 can come only from __wakeup.
    EXPECT_EQ(typed_dump(objects::get_prop(w, 1)), "b1");

    // A private key of another class goes into the declared public slot.
    std::string key("\0Other\0x", 8);
    Rooted p = objects::unserialize(S("O:2:\"Pt\":1:{s:8:\"" + key + "\";i:99;}"));
    ASSERT_TRUE(objects::is_object(p));
    EXPECT_EQ(typed_dump(objects::get_prop(p, 0)), "i99");
    // A declared property that the text does not mention reads as null here.
    EXPECT_EQ(typed_dump(objects::get_prop(p, 1)), "N");
    EXPECT_TRUE(objects::public_props(p).size() == 2);  // no dynamic property was made
}

TEST_F(ObjectSerialization, UnknownClassIsIncomplete) {
    Rooted o = objects::unserialize(S("O:7:\"Missing\":1:{s:1:\"k\";i:1;}"));
    ASSERT_TRUE(objects::is_object(o));
    EXPECT_EQ(objects::class_name_of(o), "__PHP_Incomplete_Class");
    auto props = objects::public_props(o);
    // The original class name is kept as an extra first property, ahead of those read from the
    // text, so one member becomes two. shape() relies on this order.
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props[0].first, "__PHP_Incomplete_Class_Name");
    EXPECT_EQ(str(props[0].second), "Missing");
    EXPECT_EQ(props[1].first, "k");
}

// The shape of what unserialize made: each object's class, whether Wake's
// __wakeup and Ser's __unserialize ran, the name an incomplete object keeps.
std::string shape(Pval v) {
    if (type_code(v) == TAVUN_T_ARRAY) {
        std::string out = "[";
        const TavunArray* a = value::array_block(v);
        // The check on a lets a null block print as "[]". Entries are read by position and keys
        // are not shown.
        for (uint64_t i = 0; a && i < a->count(); i++) out += (i ? "," : "") + shape(a->entries[i].value);
        return out + "]";
    }
    if (!objects::is_object(v)) return typed_dump(v);
    const std::string cls = objects::class_name_of(v);
    if (cls == "__PHP_Incomplete_Class") return "incomplete<" + str(objects::public_props(v)[0].second) + ">";
    if (cls == "Wake") return std::string("Wake(") + (objects::get_prop(v, 1).payload ? "woke" : "asleep") + ")";
    // The text used below gives Ser a key k, not data, so slot 0 can hold an array only if
    // __unserialize put it there.
    if (cls == "Ser") return std::string("Ser(") + (type_code(objects::get_prop(v, 0)) == TAVUN_T_ARRAY ? "hooked" : "plain") + ")";
    return cls;
}

// allowed_classes: a class that is not allowed becomes __PHP_Incomplete_Class
// and none of its hooks run; names match without regard to case and as
// written (no leading backslash is dropped); stdClass needs allowing too.
// Options of the wrong type raise PHP's TypeError. Compared with php-cli.
TEST_F(ObjectSerialization, AllowedClassesOption) {
    const std::string text =
        "a:3:{i:0;O:4:\"Wake\":1:{s:1:\"a\";i:1;}i:1;O:3:\"Ser\":1:{s:1:\"k\";i:1;}i:2;O:8:\"stdClass\":0:{}}";
    struct Case {
        const char* php;  // the options argument in PHP ("" for none)
        // A function instead of a value: the options array is built just before its use, so no
        // unrooted array waits in the table while earlier cases allocate.
        std::function<Pval()> options;
        const char* expected;
    };
    // Missing options, an empty options array and an unrelated key all leave every class allowed,
    // while an empty allowed_classes list allows none, just like false. In the backslash case both
    // columns mean \Wake, since the PHP literal needs its own escape on top of the C++ one.
    const std::vector<Case> cases = {
        {"", [] { return value::absent(); }, "[Wake(woke),Ser(hooked),stdClass]"},
        {"[]", [] { return M({}); }, "[Wake(woke),Ser(hooked),stdClass]"},
        {"['max' => 1]", [] { return M({{S("max"), I(1)}}); }, "[Wake(woke),Ser(hooked),stdClass]"},
        {"['allowed_classes' => true]", [] { return M({{S("allowed_classes"), B(true)}}); },
         "[Wake(woke),Ser(hooked),stdClass]"},
        {"['allowed_classes' => false]", [] { return M({{S("allowed_classes"), B(false)}}); },
         "[incomplete<Wake>,incomplete<Ser>,incomplete<stdClass>]"},
        {"['allowed_classes' => []]", [] { return M({{S("allowed_classes"), L({})}}); },
         "[incomplete<Wake>,incomplete<Ser>,incomplete<stdClass>]"},
        {"['allowed_classes' => ['wake']]", [] { return M({{S("allowed_classes"), L({S("wake")})}}); },
         "[Wake(woke),incomplete<Ser>,incomplete<stdClass>]"},
        {"['allowed_classes' => ['Ser', 'STDCLASS']]",
         [] { return M({{S("allowed_classes"), L({S("Ser"), S("STDCLASS")})}}); },
         "[incomplete<Wake>,Ser(hooked),stdClass]"},
        {"['allowed_classes' => ['\\\\Wake']]", [] { return M({{S("allowed_classes"), L({S("\\Wake")})}}); },
         "[incomplete<Wake>,incomplete<Ser>,incomplete<stdClass>]"},
        {"5", [] { return I(5); }, "TypeError: unserialize(): Argument #2 ($options) must be of type array, int given"},
        {"['allowed_classes' => 'Wake']", [] { return M({{S("allowed_classes"), S("Wake")}}); },
         "TypeError: unserialize(): Option \"allowed_classes\" must be of type array|bool, string given"},
        {"['allowed_classes' => null]", [] { return M({{S("allowed_classes"), N()}}); },
         "TypeError: unserialize(): Option \"allowed_classes\" must be of type array|bool, null given"},
    };
    std::vector<std::string> exprs;
    // Each expression is a closure that turns a TypeError into a string, so one failing case does
    // not end the PHP run. An empty php field yields a call with a single argument, which differs
    // from passing an empty array.
    for (const Case& c : cases)
        exprs.push_back("(function () { try { return shape(unserialize(" + php_literal(text) +
                        (*c.php ? std::string(", ") + c.php : std::string()) +
                        ")); } catch (TypeError $e) { return 'TypeError: ' . $e->getMessage(); } })()");
    std::vector<std::string> php;
    if (php_oracle())
        php = php_eval(exprs, std::string(PHP_CLASSES) + R"PHP(
function shape($v) {
  if (is_array($v)) return '[' . implode(',', array_map('shape', $v)) . ']';
  if ($v instanceof __PHP_Incomplete_Class) { $a = (array)$v; return 'incomplete<' . $a['__PHP_Incomplete_Class_Name'] . '>'; }
  if ($v instanceof Wake) return 'Wake(' . ($v->woke ? 'woke' : 'asleep') . ')';
  if ($v instanceof Ser) return 'Ser(' . (is_array($v->data) ? 'hooked' : 'plain') . ')';
  return get_class($v);
}
)PHP");
    for (size_t i = 0; i < cases.size(); i++) {
        std::string got;
        try {
            got = shape(objects::unserialize(S(text), cases[i].options()));
        } catch (const errors::Raise& e) {
            // Same "class: message" form as the PHP closure returns, so errors and shapes go
            // through one string comparison.
            got = e.class_name() + ": " + e.message();
        }
        EXPECT_EQ(got, cases[i].expected) << cases[i].php;
        if (!php.empty()) {
            EXPECT_EQ(got, php[i]) << cases[i].php;
        }
    }
    // A class that is not allowed never runs __wakeup even where it throws.
    EXPECT_EQ(shape(objects::unserialize(S("O:6:\"Throws\":0:{}"), M({{S("allowed_classes"), B(false)}}))),
              "incomplete<Throws>");
}

TEST_F(ObjectSerialization, StdClassRoundTrip) {
    // The lower-case class name must still resolve to the built-in class, and serializing writes
    // it back as stdClass.
    Rooted o = objects::unserialize(S("O:8:\"stdclass\":2:{s:1:\"a\";i:1;s:1:\"b\";a:0:{}}"));
    ASSERT_TRUE(objects::is_object(o));
    EXPECT_EQ(objects::class_name_of(o), "stdClass");
    EXPECT_EQ(str(objects::serialize(o)), "O:8:\"stdClass\":2:{s:1:\"a\";i:1;s:1:\"b\";a:0:{}}");
}

TEST_F(ObjectSerialization, ObjectContainingItself) {
    Rooted o = objects::new_stdclass();
    objects::set_named(o, "name", S("n"));
    objects::set_named(o, "self", o);
    std::vector<std::pair<int, std::string>> seen;
    // The sink is a plain function with a state pointer, so the lambda captures nothing and
    // reaches the vector through that argument. Messages are copied into strings because the sink
    // receives only views.
    diag::set_test_sink(
        [](int level, std::string_view m, void* s) {
            static_cast<std::vector<std::pair<int, std::string>>*>(s)->emplace_back(level, std::string(m));
        },
        &seen);
    std::string t = str(objects::serialize(L({o, o})));
    // Must be reset before seen goes out of scope, or later diagnostics would write through a
    // dangling pointer.
    diag::set_test_sink(nullptr, nullptr);
    // The second element is the same object again, not inside itself: written twice.
    EXPECT_EQ(t,
              "a:2:{i:0;O:8:\"stdClass\":2:{s:4:\"name\";s:1:\"n\";s:4:\"self\";N;}"
              "i:1;O:8:\"stdClass\":2:{s:4:\"name\";s:1:\"n\";s:4:\"self\";N;}}");
    // One warning for each time o is written: both elements meet self inside o and write N in its
    // place.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, diag::E_WARNING);
    EXPECT_EQ(seen[0].second, "serialize(): Recursion detected");

    Rooted r = builtins::json_encode_flags(o, 0);
    // A cycle makes the whole encode return false with error 6, PHP's recursion error. With the
    // partial output flag the inner reference becomes null and the rest is kept.
    EXPECT_EQ(typed_dump(r), "b0");
    EXPECT_EQ(builtins::json_last_error(), 6);
    r = builtins::json_encode_flags(o, builtins::JSON_PARTIAL_OUTPUT_ON_ERROR);
    EXPECT_EQ(str(r), "{\"name\":\"n\",\"self\":null}");
}

TEST_F(ObjectSerialization, JsonObjects) {
    struct {
        Pval v;
        int64_t flags;
        const char* text;
        int64_t error;
    } cases[] = {
        {pt(), 0, "{\"x\":1,\"y\":2}", 0},
        {obj(JS, 1, "Js"), 0, "{\"j\":1,\"list\":[1,2]}", 0},
        {L({obj(JS, 1, "Js")}), builtins::JSON_PRETTY_PRINT,
         "[\n    {\n        \"j\": 1,\n        \"list\": [\n            1,\n            2\n        ]\n    }\n]", 0},
        {objects::new_stdclass(), 0, "{}", 0},
        {objects::new_stdclass(), builtins::JSON_PRETTY_PRINT, "{}", 0},
    };
    // The case values stay rooted across the safepoints of the cases.
    Rooted held = testsupport::array_of({cases[0].v, cases[1].v, cases[2].v, cases[3].v, cases[4].v});
    for (auto& c : cases) {
        Rooted r = builtins::json_encode_flags(c.v, c.flags);
        EXPECT_EQ(str(r), c.text);
        EXPECT_EQ(builtins::json_last_error(), c.error);
    }
    Rooted suit = obj(SUIT, 2, "Suit");
    objects::set_prop(suit, 0, S("Hearts"));
    objects::set_prop(suit, 1, S("H"));
    // Slot 1 holds the backing value, and a backed case is encoded as that value alone, not as an
    // object with name and value.
    EXPECT_EQ(str(builtins::json_encode_flags(L({suit}), 0)), "[\"H\"]");
    Rooted pure = obj(PURE, 1, "Pure");
    objects::set_prop(pure, 0, S("One"));
    EXPECT_EQ(typed_dump(builtins::json_encode_flags(pure, 0)), "b0");
    EXPECT_EQ(builtins::json_last_error(), 11);
    // With partial output a pure case is written as 0, where the recursion above gave null.
    EXPECT_EQ(str(builtins::json_encode_flags(pure, builtins::JSON_PARTIAL_OUTPUT_ON_ERROR)), "0");
    Rooted selfjs = obj(SELFJS, 1, "SelfJs");
    objects::set_prop(selfjs, 0, I(3));
    EXPECT_EQ(str(builtins::json_encode_flags(selfjs, 0)), "{\"v\":3}");
}

TEST_F(ObjectSerialization, JsonDecodeToStdClass) {
    // With the second argument absent, objects are the default result. The key "1" must remain a
    // property name and come back quoted in the JSON.
    Rooted o = builtins::json_decode_full(S("{\"a\":{\"b\":[{\"c\":1}]},\"1\":2}"), value::absent(), value::absent(),
                                        value::absent());
    ASSERT_TRUE(objects::is_object(o));
    EXPECT_EQ(objects::class_name_of(o), "stdClass");
    Rooted a = objects::get_named(o, "a");
    ASSERT_TRUE(objects::is_object(a));
    Rooted list = objects::get_named(a, "b");
    ASSERT_EQ(type_code(list), TAVUN_T_ARRAY);
    EXPECT_TRUE(objects::is_object(value::array_block(list)->entries[0].value));
    EXPECT_EQ(str(builtins::json_encode_flags(o, 0)), "{\"a\":{\"b\":[{\"c\":1}]},\"1\":2}");
    // An empty object must not turn into an empty array, which would encode as [].
    Rooted e = builtins::json_decode_full(S("{}"), B(false), value::absent(), value::absent());
    EXPECT_EQ(str(builtins::json_encode_flags(e, 0)), "{}");
    if (php_oracle()) {
        auto php = php_eval({"serialize(json_decode('{\"a\":{\"b\":[{\"c\":1}]},\"1\":2}'))"});
        EXPECT_EQ(str(objects::serialize(o)), php[0]);
    }
}

TEST_F(ObjectSerialization, HookExceptionsLeaveTheWriterAndReader) {
    // Returns the text of the thrown script value, or "none" if the call finished, so a swallowed
    // exception shows up as a plain mismatch.
    auto thrown = [](auto&& f) {
        try {
            f();
        } catch (const tavun::callable::ScriptThrow& t) {
            return str(t.value);
        }
        return std::string("none");
    };
    Pval t = obj(THROWS, 1, "Throws");
    // The object sits two arrays deep, after an element already written, so the throw from __sleep
    // has to leave nested writes that are under way.
    EXPECT_EQ(thrown([&] { objects::serialize(L({I(1), L({t})})); }), "boom");
    EXPECT_EQ(thrown([&] { builtins::json_encode_flags(L({t}), 0); }), "boom");
    // The reader has completed the inner array at key 0 when __wakeup throws for the object at key
    // 1, so it leaves with a partly built outer array.
    EXPECT_EQ(thrown([&] { objects::unserialize(S("a:2:{i:0;a:1:{i:0;i:1;}i:1;O:6:\"Throws\":0:{}}")); }), "boom");
}

}  // namespace

namespace {

// Documents through json_decode (objects as stdClass), then json_encode and
// serialize, against php-cli doing the same.
TEST(JsonObjectRoundTrips, MatchPhp) {
    // Chosen for edge cases: digit-only and empty keys, empty arrays beside empty objects, escaped
    // non-ASCII text, a surrogate pair that forms one character, and 12345678901234567890, which
    // is above the 64-bit signed maximum of 9223372036854775807 and so cannot stay an integer.
    const char* docs[] = {
        "{\"a\":1,\"b\":[1,2,{\"c\":null}],\"d\":{}}",
        "[{\"id\":1,\"tags\":[]},{\"id\":2,\"tags\":[\"x\"],\"meta\":{\"k\":\"v\\u00e9\"}}]",
        "{\"0\":\"zero\",\"1\":\"one\"}",
        "{\"list\":[[],[[]],{\"\":\"empty key\"}],\"f\":1.5e3,\"g\":-0.25,\"big\":12345678901234567890}",
        "[]",
        "{}",
        "\"str/\\ud83d\\ude00\"",
    };
    const int64_t flag_sets[] = {0, tavun::builtins::JSON_PRETTY_PRINT,
                                 tavun::builtins::JSON_UNESCAPED_SLASHES | tavun::builtins::JSON_UNESCAPED_UNICODE,
                                 tavun::builtins::JSON_PRESERVE_ZERO_FRACTION | tavun::builtins::JSON_FORCE_OBJECT};
    std::vector<std::string> exprs;
    std::vector<std::string> ours;
    for (const char* d : docs) {
        Rooted v = tavun::builtins::json_decode_full(S(d), B(false), tavun::value::absent(), tavun::value::absent());
        for (int64_t f : flag_sets) {
            // The flags go into the PHP source as a number, so the constants must have the same
            // values as PHP's own.
            exprs.push_back("json_encode(json_decode(" + php_literal(d) + "), " + std::to_string(f) + ")");
            ours.push_back(str(tavun::builtins::json_encode_flags(v, f)));
        }
        exprs.push_back("serialize(json_decode(" + php_literal(d) + "))");
        std::string ser = str(tavun::objects::serialize(v));
        ours.push_back(ser);
        // And back: unserialize then serialize gives the same text, and the
        // text php-cli gives for the same round trip.
        std::string back = str(tavun::objects::serialize(tavun::objects::unserialize(S(ser))));
        EXPECT_EQ(back, ser) << d;
        exprs.push_back("serialize(unserialize(serialize(json_decode(" + php_literal(d) + "))))");
        ours.push_back(back);
    }
    if (!php_oracle()) return;
    auto php = php_eval(exprs);
    // Guards the indexing below. Each document adds six entries to both vectors: four encodes, one
    // per flag set, and two serialize texts.
    ASSERT_EQ(php.size(), ours.size());
    for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(ours[i], php[i]) << exprs[i];
}

}  // namespace
