#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "dump/dump.h"
#include "gc/roots.h"
#include "objects/object.h"
#include "output/output.h"
#include "support/php_cli.h"
#include "tavun.h"
#include "value/array.h"
#include "dump/export.h"

using namespace tavun;
using tavun_test::php_available;
using tavun_test::php_oracle;
using tavun_test::php_run;

namespace {

// ---- building values ---------------------------------------------------------

Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
Pval F(double d) { return value::floating(d); }
Pval B(bool b) { return value::boolean(b); }
Pval N() { return value::null(); }

// An array of (key, value) pairs in order.
Pval A(std::initializer_list<std::pair<Pval, Pval>> entries) {
    TavunArray a = TavunArray::with_capacity(0);
    for (const auto& [k, v] : entries) a.set(k, v);
    return value::from_array(a);
}
// A list.
Pval L(std::initializer_list<Pval> values) {
    TavunArray a = TavunArray::with_capacity(0);
    for (Pval v : values) a.push(v);
    return value::from_array(a);
}

// ---- objects without the class table: a small fake ---------------------------

struct FakeObject {
    std::string class_name;
    uint64_t handle;
    std::vector<dump::Property> props;
    std::optional<dump::EnumCase> enum_case;
};

const FakeObject* fake(Pval v) { return reinterpret_cast<const FakeObject*>(v.payload); }
std::string fake_class(Pval v) { return v.payload ? fake(v)->class_name : "stdClass"; }
std::optional<dump::EnumCase> fake_enum(Pval v) { return v.payload ? fake(v)->enum_case : std::nullopt; }
uint64_t fake_handle(Pval v) { return v.payload ? fake(v)->handle : 0; }
std::vector<dump::Property> fake_props(Pval v) {
    return v.payload ? fake(v)->props : std::vector<dump::Property>{};
}
const dump::ObjectAccess FAKE_ACCESS = {fake_class, fake_enum, fake_handle, fake_props, fake_props};

Pval object_of(FakeObject* o) { return Pval{reinterpret_cast<uint64_t>(o), TAVUN_T_OBJECT}; }

dump::Property prop(std::string name, Pval v, dump::Visibility vis = dump::Visibility::Public,
                    std::string cls = "") {
    return dump::Property{std::move(name), vis, std::move(cls), v};
}

class Dumps : public ::testing::Test {
protected:
    void SetUp() override {
        dump::set_object_access(&FAKE_ACCESS);
        diag::set_test_sink(
            [](int level, std::string_view message, void* ctx) {
                static_cast<Dumps*>(ctx)->diagnostics.push_back(std::to_string(level) + ": " + std::string(message));
            },
            this);
    }
    void TearDown() override {
        dump::set_object_access(nullptr);
        diag::set_test_sink(nullptr, nullptr);
    }
    std::vector<std::string> diagnostics;
};

std::string var_dump(Pval v) {
    std::string out;
    dump::var_dump_into(out, v);
    return out;
}
std::string print_r(Pval v) {
    Pval text = tavun_print_r(v, B(true));
    return std::string(value::string_bytes(text));
}
std::string var_export(Pval v) {
    Pval text = tavun_fn_var_export(v, B(true));
    return std::string(value::string_bytes(text));
}

// All three dumps of a value, in one text, the way the PHP side prints them.
std::string all_three(Pval v) { return var_dump(v) + "|" + print_r(v) + "|" + var_export(v) + "\n"; }
const char* PHP_ALL_THREE =
    "function all3($v) { var_dump($v); echo '|', print_r($v, true), '|', var_export($v, true), \"\\n\"; }\n";

// ---- cases that follow php-cli byte for byte ---------------------------------

struct PhpCase {
    const char* name;
    Pval value;
    std::string php;  // a PHP expression (or statements ending in `$v`) making the same value
};

TEST_F(Dumps, MatchPhpByteForByte) {
    Pval nested = L({I(1), L({I(2), A({{I(3), S("x")}, {S("k"), N()}})}), A({{S("a"), B(true)}, {S("b"), B(false)}})});
    Pval strings = L({S(std::string_view("a\0b", 3)), S("it's"), S("back\\slash"), S(""), S(std::string_view("\0", 1)),
                      S("caf\xc3\xa9 \xff")});
    Pval keyed = A({{S("a"), I(1)}, {I(0), F(1.5)}, {I(-7), I(std::numeric_limits<int64_t>::min())}, {S(std::string_view("n\0k", 3)), S("v")}});
    Pval empty = L({});

    const std::vector<PhpCase> cases = {
        {"nested", nested, "[1, [2, [3 => 'x', 'k' => null]], ['a' => true, 'b' => false]]"},
        {"strings", strings, "[\"a\\0b\", \"it's\", 'back\\\\slash', '', \"\\0\", \"caf\\xc3\\xa9 \\xff\"]"},
        {"keyed", keyed, "['a' => 1, 0 => 1.5, -7 => PHP_INT_MIN + 1 - 1, \"n\\0k\" => 'v']"},
        {"empty", empty, "[]"},
        {"scalars", L({I(0), I(-1), B(true), N(), S("0")}), "[0, -1, true, null, '0']"},
        {"int_min", A({{I(std::numeric_limits<int64_t>::min()), I(std::numeric_limits<int64_t>::min())}}),
         "[PHP_INT_MIN => PHP_INT_MIN]"},
    };
    std::string php = PHP_ALL_THREE, ours;
    for (const PhpCase& c : cases) {
        php += "echo \"== " + std::string(c.name) + "\\n\"; all3(" + c.php + ");\n";
        ours += "== " + std::string(c.name) + "\n" + all_three(c.value);
    }
    // Floats: var_dump and var_export follow PHP; print_r's form departs (below).
    php += "foreach ([-0.0, 1e100, 0.1, 1.0, 0.5, -2.5, 1e15, 123456789012345680.0, INF, -INF, NAN, 0.1 + 0.2, 1e-7] as $f)"
           " { var_dump($f); echo var_export($f, true), \"\\n\"; }\n";
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    for (double d : {-0.0, 1e100, 0.1, 1.0, 0.5, -2.5, 1e15, 123456789012345680.0, inf, -inf, nan, 0.1 + 0.2, 1e-7})
        ours += var_dump(F(d)) + var_export(F(d)) + "\n";
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(ours, php_run(php));
}

TEST_F(Dumps, FixedLayouts) {
    // print_r of [1, [2]]: the nested array is followed by an empty line.
    EXPECT_EQ(print_r(L({I(1), L({I(2)})})),
              "Array\n(\n    [0] => 1\n    [1] => Array\n        (\n            [0] => 2\n        )\n\n)\n");
    EXPECT_EQ(var_dump(A({{S("a"), I(1)}, {I(0), F(1.5)}})), "array(2) {\n  [\"a\"]=>\n  int(1)\n  [0]=>\n  float(1.5)\n}\n");
    EXPECT_EQ(var_export(L({I(1), L({I(2)})})), "array (\n  0 => 1,\n  1 => \n  array (\n    0 => 2,\n  ),\n)");
    EXPECT_EQ(var_export(S("it's")), "'it\\'s'");
    EXPECT_EQ(var_export(F(1.0)), "1.0");
    EXPECT_EQ(var_export(F(-0.0)), "-0.0");
    EXPECT_EQ(var_dump(F(-0.0)), "float(-0)\n");
    EXPECT_EQ(print_r(B(true)), "1");
    EXPECT_EQ(print_r(B(false)), "");
    EXPECT_EQ(print_r(N()), "");
    EXPECT_EQ(print_r(L({})), "Array\n(\n)\n");
    EXPECT_EQ(var_dump(value::absent()), "NULL\n");
    // Resources: streams by number, other handles by their debug form.
    // An open stream is of type stream; once closed, of type Unknown.
    Pval stream = tavun_fn_fopen(S("/dev/null"), S("r"));
    ASSERT_EQ(type_code(stream), TAVUN_T_STREAM);
    const std::string id = std::to_string(stream.payload);
    EXPECT_EQ(var_dump(stream), "resource(" + id + ") of type (stream)\n");
    tavun_fn_fclose(stream);
    EXPECT_EQ(var_dump(stream), "resource(" + id + ") of type (Unknown)\n");
    EXPECT_EQ(print_r(stream), "Resource id #" + id);
    if (php_oracle()) {
        // The same texts from php-cli, its own resource number put in.
        EXPECT_EQ(php_run("$f = fopen('/dev/null', 'r'); $n = (int)$f; var_dump($f); fclose($f); var_dump($f);"
                          " echo str_replace((string)$n, 'N', print_r($f, true));"),
                  php_run("$n = (int)fopen('/dev/null', 'r');"
                          " echo \"resource($n) of type (stream)\\nresource($n) of type (Unknown)\\n\";") +
                      "Resource id #N");
    }
    EXPECT_EQ(var_dump(Pval{42, TAVUN_T_SOCKET}), "Pval(type=10, payload=42)\n");
    // print_r shows a stream as php-cli shows a resource.
    EXPECT_EQ(print_r(Pval{7, TAVUN_T_STREAM}), "Resource id #7");
    EXPECT_EQ(print_r(L({Pval{7, TAVUN_T_STREAM}})), "Array\n(\n    [0] => Resource id #7\n)\n");
}

TEST_F(Dumps, PrintRFloatFormIsTheStringForm) {
    // print_r writes a float as its string form, as php-cli does: 14
    // significant digits, an exponent outside them, NAN and INF in capitals.
    struct {
        double d;
        const char* text;
    } cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {1e-7, "1.0E-7"},
        {1e15, "1.0E+15"},
        {123456789012345.6, "1.2345678901235E+14"},
        {1e25, "1.0E+25"},
        {1e100, "1.0E+100"},
        {INFINITY, "INF"},
        {-INFINITY, "-INF"},
        {NAN, "NAN"},
    };
    std::string want;
    for (const auto& c : cases) {
        EXPECT_EQ(print_r(F(c.d)), c.text) << c.text;
        EXPECT_EQ(print_r(L({F(c.d)})), "Array\n(\n    [0] => " + std::string(c.text) + "\n)\n") << c.text;
        want += std::string(c.text) + "\n";
    }
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(php_run("foreach ([1.0, 0.5, -0.0, 0.1, 0.1 + 0.2, 1e-7, 1e15, 123456789012345.6, 1e25, 1e100, INF, -INF,"
                      " NAN] as $f) echo print_r($f, true), \"\\n\";"),
              want);
}

TEST_F(Dumps, ReferencesAndRecursionMatchPhp) {
    // $a = [1, 2]; $r = &$a[0];
    Pval cell = tavun_pval_reference(tavun_ref_new(I(1)));
    Pval with_ref = L({cell, I(2)});
    // $c = []; $c[] = &$c;
    RefCell* self_cell = value::ref_new(N());
    Pval self = L({value::reference(self_cell)});
    self_cell->value = self;
    // $d = [1, [2]]; $d[1][] = &$d;
    RefCell* d_cell = value::ref_new(N());
    Pval inner = L({I(2), value::reference(d_cell)});
    Pval d = L({I(1), inner});
    d_cell->value = d;

    std::string ours = all_three(with_ref) + all_three(self) + all_three(d);
    // The recursion reaches var_export as NULL with PHP's warning, once per
    // array that holds itself.
    EXPECT_EQ(diagnostics, (std::vector<std::string>{"2: var_export does not handle circular references",
                                                     "2: var_export does not handle circular references"}));
    EXPECT_NE(ours.find("  *RECURSION*\n"), std::string::npos);
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(ours, php_run(std::string(PHP_ALL_THREE) +
                            "$a = [1, 2]; $r = &$a[0]; all3($a);"
                            "$c = []; $c[] = &$c; all3($c);"
                            "$d = [1, [2]]; $d[1][] = &$d; all3($d);"));
}

TEST_F(Dumps, ObjectsMatchPhp) {
    FakeObject c{"C", 1, {}, {}};
    c.props = {prop("a", I(1)), prop("b", L({I(2)}), dump::Visibility::Protected),
               prop("c", S("x"), dump::Visibility::Private, "C")};
    FakeObject o{"stdClass", 2, {}, {}};
    o.props = {prop("a", I(1)), prop("c", object_of(&c))};
    FakeObject looped{"stdClass", 3, {}, {}};
    looped.props = {prop("a", I(1)), prop("self", object_of(&looped))};
    FakeObject empty{"stdClass", 4, {}, {}};
    FakeObject suit{"Suit", 5, {prop("name", S("H")), prop("value", S("h"))}, dump::EnumCase{"Suit", "H", dump::EnumCase::String}};
    FakeObject pure{"P", 6, {prop("name", S("X"))}, dump::EnumCase{"P", "X", dump::EnumCase::None}};

    std::string ours = all_three(object_of(&c)) + all_three(object_of(&o)) + all_three(object_of(&looped)) +
                       all_three(object_of(&empty)) + all_three(object_of(&suit)) + all_three(object_of(&pure)) +
                       all_three(L({object_of(&suit)}));
    EXPECT_EQ(diagnostics, std::vector<std::string>{"2: var_export does not handle circular references"});
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(ours, php_run(std::string(PHP_ALL_THREE) +
                            "class C { public $a = 1; protected $b = [2]; private $c = 'x'; }\n"
                            "enum Suit: string { case H = 'h'; }\n enum P { case X; }\n"
                            "$c = new C; all3($c);\n"
                            "$o = new stdClass; $o->a = 1; $o->c = $c; all3($o);\n"
                            "$l = new stdClass; $l->a = 1; $l->self = $l; all3($l);\n"
                            "$e = new stdClass; all3($e);\n"
                            "all3(Suit::H); all3(P::X); all3([Suit::H]);\n"));
}

TEST_F(Dumps, PrintRMarksOnlyRealRecursion) {
    // 70 nested lists are not recursive: every level is printed, as php-cli
    // prints them (recursion is told by identity, never by depth).
    Pval v = L({I(7)});
    for (int i = 0; i < 69; i++) v = L({v});
    std::string text = print_r(v);
    EXPECT_EQ(text.find("*RECURSION*"), std::string::npos);
    EXPECT_NE(text.find("[0] => 7"), std::string::npos);
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(text, php_run("$v = [7]; for ($i = 0; $i < 69; $i++) $v = [$v]; echo print_r($v, true);"));
}

void* deep_dump_thread(void* arg) {
    auto* out = static_cast<std::string*>(arg);
    Pval v = I(1);
    for (int i = 0; i < 3000; i++) v = L({v});
    std::string text;
    dump::var_dump_into(text, v);
    std::string exported;
    dump::var_export_value(exported, v);
    *out = text.substr(text.size() - 2) + std::to_string(text.size()) + "/" + std::to_string(exported.size());
    return nullptr;
}

TEST_F(Dumps, DeepNestingNeedsNoNativeStack) {
    // 3000 levels on a 128 KiB stack: a recursive writer would overflow it.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t t;
    std::string result;
    dump::set_object_access(&FAKE_ACCESS);
    ASSERT_EQ(pthread_create(&t, &attr, deep_dump_thread, &result), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result.substr(0, 2), "}\n");
}

// A deep value is written as it goes: the text handed to the flush at any
// time is at most the flush size and two lines (an entry's key line and its
// value's first line; the closing lines of many containers in a row are
// flushed one by one), and what is flushed is the whole dump.
TEST_F(Dumps, DeepValuesStreamWithABoundedBuffer) {
    using Writer = void (*)(std::string&, Pval, const dump::Flush*);
    const struct {
        const char* what;
        Writer write;
        size_t line_per_level;  // indentation bytes per level
    } writers[] = {
        {"var_dump", [](std::string& o, Pval v, const dump::Flush* f) { dump::var_dump_into(o, v, 0, f); }, 2},
        {"var_export", [](std::string& o, Pval v, const dump::Flush* f) { dump::var_export_value(o, v, 0, f); }, 2},
        {"print_r", [](std::string& o, Pval v, const dump::Flush* f) { dump::print_r_into(o, v, 0, f); }, 8},
    };
    for (const auto& w : writers) {
        for (int depth : {300, 20000}) {
            Pval v = I(1);
            for (int i = 0; i < depth; i++) v = L({v});
            // The whole text is kept only for the shallow value: at depth
            // 20,000 it is gigabytes (every line carries its indentation;
            // print_r's dump is 3.2 GB), which the flush bound is about.
            std::string streamed, rest;
            size_t largest = 0;
            const dump::Flush flush = [&](std::string_view t) {
                largest = std::max(largest, t.size());
                if (depth <= 300) streamed.append(t);
            };
            w.write(rest, v, &flush);
            largest = std::max(largest, rest.size());
            if (depth <= 300) streamed += rest;
            const size_t line = w.line_per_level * static_cast<size_t>(depth) + 64;
            EXPECT_LE(largest, 64 * 1024 + 2 * line) << w.what << " at depth " << depth;
            if (depth <= 300) {
                std::string whole;
                w.write(whole, v, nullptr);
                EXPECT_EQ(streamed, whole) << w.what;
            }
        }
    }
}

TEST_F(Dumps, PrintAndReturnFlags) {
    output::ob_start(N());
    EXPECT_EQ(tavun_print_r(L({I(1)}), value::absent()).payload, 1u);  // true
    EXPECT_EQ(type_code(tavun_fn_var_export(I(5), B(false))), TAVUN_T_NULL);
    tavun_var_dump(S("xy"));
    std::string printed;
    output::ob_contents(printed);
    output::ob_reset();
    EXPECT_EQ(printed, "Array\n(\n    [0] => 1\n)\n5string(2) \"xy\"\n");
    // Truth of the return flag: "0" and "" are false, "a" and 2 are true.
    EXPECT_EQ(type_code(tavun_print_r(I(3), S("a"))), TAVUN_T_STRING);
    EXPECT_EQ(type_code(tavun_fn_var_export(I(3), I(2))), TAVUN_T_STRING);
    output::ob_start(N());
    EXPECT_EQ(type_code(tavun_print_r(I(3), S("0"))), TAVUN_T_BOOL);
    // A by-reference flag counts by what its cell holds.
    EXPECT_EQ(type_code(tavun_print_r(I(3), tavun_pval_reference(tavun_ref_new(B(false))))), TAVUN_T_BOOL);
    EXPECT_EQ(type_code(tavun_fn_var_export(I(3), tavun_pval_reference(tavun_ref_new(B(false))))), TAVUN_T_NULL);
    output::ob_reset();
    EXPECT_EQ(type_code(tavun_print_r(I(3), tavun_pval_reference(tavun_ref_new(B(true))))), TAVUN_T_STRING);
}

TEST_F(Dumps, VarDumpHandlesAndDebugInfoKeys) {
    FakeObject o{"Thing", 9, {prop("p", I(1), dump::Visibility::Private, "Base")}, {}};
    Pval v = object_of(&o);
    // The same handle each time.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(var_dump(v), "object(Thing)#9 (1) {\n  [\"p\":\"Base\":private]=>\n  int(1)\n}\n") << i;
    EXPECT_EQ(print_r(v), "Thing Object\n(\n    [p:Base:private] => 1\n)\n");
    // The key-value store handle shows 0.
    Pval kv{reinterpret_cast<uint64_t>(&o), make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)};
    EXPECT_EQ(var_dump(kv).substr(0, 17), "object(Thing)#0 (");
}

}  // namespace

namespace {

// Objects of the class table: registered classes with declared slots of each
// visibility, dynamic properties, handles from the thread's counter.
TEST(DumpClassTable, RegisteredClassMatchesPhp) {
    const char props[] = "+a\tKlass\n#b\tKlass\n-c\tKlass\n";
    tavun_register_class(7001, "Klass", 5, 0, props, sizeof props - 1, nullptr, 0, 0);
    Pval o = tavun_new_object(7001, 3, "Klass", 5);
    tavun_object_set_prop(o.payload, o.tag, 0, value::integer(1));
    tavun_object_set_prop(o.payload, o.tag, 1, L({I(2)}));
    tavun_object_set_prop(o.payload, o.tag, 2, S("x"));
    Pval std_obj = tavun_new_object(0, 0, "stdClass", 8);
    tavun_object_set_named(std_obj, "dyn", 3, F(0.5));
    tavun_object_set_named(std_obj, "inner", 5, o);
    // Handles are numbered on first use here and at creation in PHP; the
    // numbers are compared apart from the layout.
    auto no_handles = [](std::string t) {
        for (size_t i = t.find(")#"); i != std::string::npos; i = t.find(")#", i + 2)) {
            size_t j = i + 2;
            while (j < t.size() && t[j] >= '0' && t[j] <= '9') j++;
            t.replace(i + 2, j - i - 2, "N");
        }
        return t;
    };
    uint64_t depth = gc::shadow_stack::depth();
    std::string ours = all_three(o) + all_three(std_obj) + all_three(std_obj);
    EXPECT_EQ(gc::shadow_stack::depth(), depth);  // the dumps' pin frames are gone
    EXPECT_EQ(objects::object_handle(o), objects::object_handle(o));
    EXPECT_NE(objects::object_handle(o), objects::object_handle(std_obj));
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(no_handles(ours), no_handles(php_run(std::string(PHP_ALL_THREE) +
                            "class Klass { public $a = 1; protected $b = [2]; private $c = 'x'; }\n"
                            "$o = new Klass; $s = new stdClass; $s->dyn = 0.5; $s->inner = $o;\n"
                            "all3($o); all3($s); all3($s);\n")));
}

}  // namespace
