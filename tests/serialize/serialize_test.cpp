// serialize and unserialize against php-cli, byte for byte.
#include <cmath>
#include <functional>

#include "diag/diag.h"
#include "objects/serialize/serialize.h"
#include "support/php_oracle.h"
#include "support/read_keys.h"
#include "support/rooted.h"

using namespace oracle;
using testsupport::Rooted;
using namespace tavun;

namespace {

struct Diagnostics {
    std::vector<std::pair<int, std::string>> seen;
    Diagnostics() {
        diag::set_test_sink(
            [](int level, std::string_view m, void* self) {
                static_cast<Diagnostics*>(self)->seen.emplace_back(level, std::string(m));
            },
            this);
    }
    ~Diagnostics() { diag::set_test_sink(nullptr, nullptr); }
};

struct SerializeCase {
    const char* name;
    std::function<Pval()> value;
    std::string php;
    const char* departure = nullptr;
};

// $v = 1; for ($i = 0; $i < $n; $i++) $v = [$v]; with the loop's safepoint
// at every 2000th back-edge (each store into the rooted slot passes one;
// under collector stress a collection at every step of a deep chain would
// take time quadratic in its depth).
Pval nested(int n) {
    Rooted v = I(1);
    Pval inner = v;
    for (int i = 0; i < n; i++) {
        inner = L({inner});
        if (i % 2000 == 1999) v = inner;
    }
    v = inner;
    return v;
}

TEST(Serialize, MatchesPhp) {
    std::vector<SerializeCase> table = {
        {"null", [] { return N(); }, "null"},
        {"bools", [] { return L({B(true), B(false)}); }, "[true,false]"},
        {"ints", [] { return L({I(0), I(-5), I(INT64_MAX), I(INT64_MIN)}); }, "[0,-5,PHP_INT_MAX,PHP_INT_MIN]"},
        {"floats",
         [] { return L({F(1.0), F(0.1), F(1e25), F(-1.5), F(1e-7), F(0.1 + 0.2), F(1e15), F(NAN), F(INFINITY), F(-INFINITY)}); },
         "[1.0,0.1,1e25,-1.5,1e-7,0.1+0.2,1e15,NAN,INF,-INF]"},
        {"negative zero", [] { return F(-0.0); }, "-0.0"},
        {"strings", [] { return L({S(""), S("h\xc3\xa9llo"), S(std::string_view("a\"b;c\0d", 7)), S("\xff\xfe")}); },
         "[''," + php_literal("h\xc3\xa9llo") + "," + php_literal(std::string_view("a\"b;c\0d", 7)) + "," +
             php_literal("\xff\xfe") + "]"},
        {"keys", [] { return M({{I(5), S("a")}, {S("k"), B(true)}, {S("05"), I(1)}, {I(-3), N()}}); },
         "[5=>'a','k'=>true,'05'=>1,-3=>null]"},
        {"empty and nested", [] { return L({L({}), M({{S("x"), L({I(1), L({})})}})}); }, "[[],['x'=>[1,[]]]]"},
        {"deep", [] { return nested(100); }, "array_reduce(range(1,100), fn($c)=>[$c], 1)"},
    };
    std::vector<std::string> exprs;
    for (auto& c : table) exprs.push_back("serialize(" + c.php + ")");
    std::vector<std::string> php;
    if (php_oracle()) php = php_eval(exprs);
    for (size_t i = 0; i < table.size(); i++) {
        std::string got = str(objects::serialize(table[i].value()));
        if (table[i].departure) {
            EXPECT_EQ(got, table[i].departure) << table[i].name << " (departure)";
            if (!php.empty()) {
                EXPECT_NE(got, php[i]) << table[i].name << ": no longer a departure";
            }
        } else if (!php.empty()) {
            EXPECT_EQ(got, php[i]) << table[i].name;
        }
    }
    EXPECT_EQ(str(objects::serialize(M({{I(5), S("a")}, {S("k"), B(true)}}))), "a:2:{i:5;s:1:\"a\";s:1:\"k\";b:1;}");
    EXPECT_EQ(str(objects::serialize(S("h\xc3\xa9llo"))), "s:6:\"h\xc3\xa9llo\";");
    EXPECT_EQ(str(objects::serialize(F(1e25))), "d:1.0E+25;");
}

struct UnserializeCase {
    std::string text;
    // Departures: our dump and notice where PHP differs ("" for none).
    const char* dump = nullptr;
    const char* notice = nullptr;
};

TEST(Unserialize, MatchesPhp) {
    std::vector<UnserializeCase> table = {
        {"N;"},
        {"b:1;"},
        {"b:0;"},
        {"i:-42;"},
        {"i:+5;"},
        {"i:-0;"},
        {"d:0.1;"},
        {"d:1.0E+25;"},
        {"d:1e3;"},
        {"d:-1.5;"},
        {"d:NAN;"},
        {"d:INF;"},
        {"d:-INF;"},
        {"s:0:\"\";"},
        {"s:5:\"a\"b;c\";"},
        {"a:0:{}"},
        {"a:2:{i:0;s:1:\"x\";s:1:\"k\";a:1:{i:0;N;}}"},
        {"a:2:{s:1:\"5\";i:1;s:2:\"05\";i:2;}"},
        {"a:2:{i:0;i:1;i:0;i:2;}"},
        {"a:1:{i:0;i:1;}trailing"},
        {"i:9223372036854775807;"},
        // malformed
        {"i:9223372036854775808;", "b0", "unserialize(): Error at offset 22 of 22 bytes"},  // PHP clamps
        {"i:1.5;"},
        {"i: 1;"},
        {"i:1"},
        {"s:10:\"abc\";"},
        {"s:3:\"abc\""},
        {"s:3:\"abc;"},
        {"s:-1:\"\";"},
        {"a:1:{i:0;i:1;"},
        {"a:1:{i:0;}"},
        {"a:x:{}"},
        {"q:1;"},
        {"C:3:\"Foo\":0:{}", "b0", "unserialize(): Error at offset 2 of 14 bytes"},  // no custom payloads
        {"r:1;"},
        {"N"},
        {"Nx"},
        // departures listed by the format's own rules
        {"x", "b0", "unserialize(): Error at offset 1 of 1 bytes"},
        {"", "b0", "unserialize(): Error at offset 0 of 0 bytes"},
        {"b:7;", "b1", ""},
        {"d:inf;", "d7ff0000000000000", ""},
        {"d:Infinity;", "d7ff0000000000000", ""},
        {"a:-1:{}", "a{}", ""},
    };
    std::vector<std::string> exprs;
    for (auto& c : table) {
        std::string lit = php_literal(c.text);
        exprs.push_back("tdump(@unserialize(" + lit + "))");
        exprs.push_back("(@unserialize(" + lit + ")) === false ? (error_get_last()['message'] ?? '') : ''");
    }
    std::vector<std::string> php;
    if (php_oracle()) php = php_eval(exprs, "error_reporting(E_ALL); ini_set('display_errors', '0');");
    for (size_t i = 0; i < table.size(); i++) {
        auto& c = table[i];
        Diagnostics d;
        std::string dump = typed_dump(objects::unserialize(S(c.text)));
        std::string notice;
        for (auto& [level, m] : d.seen) {
            EXPECT_EQ(level, diag::E_NOTICE);
            notice = m;
        }
        if (c.dump) {
            EXPECT_EQ(dump, c.dump) << "departure: " << c.text;
            EXPECT_EQ(notice, c.notice) << "departure: " << c.text;
            if (!php.empty()) {
                EXPECT_TRUE(dump != php[2 * i] || notice != php[2 * i + 1]) << c.text << ": no longer a departure";
            }
        } else if (!php.empty()) {
            EXPECT_EQ(dump, php[2 * i]) << "text: " << c.text;
            // PHP reports the offset where the failing record began; this
            // reader reports where reading stopped, so only the frame of the
            // message is compared here (exact offsets: ErrorOffsets).
            auto frame = [](const std::string& m) {
                size_t of = m.rfind(" of ");
                return of == std::string::npos ? m : m.substr(0, 31) + "*" + m.substr(of);
            };
            EXPECT_EQ(frame(notice), frame(php[2 * i + 1])) << "text: " << c.text;
        }
    }
}

TEST(Unserialize, ErrorOffsets) {
    struct {
        const char* text;
        size_t offset;
    } cases[] = {
        {"x", 1}, {"q:1;", 2}, {"i:1.5;", 6}, {"i:1", 2}, {"s:10:\"abc\";", 6}, {"s:3:\"abc;", 8},
        {"a:1:{i:0;}", 10}, {"Nx", 1}, {"N", 1}, {"b", 1},
    };
    for (auto& c : cases) {
        Diagnostics d;
        EXPECT_EQ(typed_dump(objects::unserialize(S(c.text))), "b0");
        ASSERT_EQ(d.seen.size(), 1u) << c.text;
        EXPECT_EQ(d.seen[0].second, "unserialize(): Error at offset " + std::to_string(c.offset) + " of " +
                                        std::to_string(std::strlen(c.text)) + " bytes")
            << c.text;
    }
}

TEST(Unserialize, NestingLimit) {
    auto text = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += "a:1:{i:0;";
        s += "i:1;";
        s += std::string(n, '}');
        return s;
    };
    {
        Diagnostics d;
        EXPECT_EQ(type_code(objects::unserialize(S(text(4096)))), TAVUN_T_ARRAY);
        EXPECT_TRUE(d.seen.empty());
    }
    for (size_t n : {size_t{4097}, size_t{1000000}}) {
        Diagnostics d;
        EXPECT_EQ(typed_dump(objects::unserialize(S(text(n)))), "b0");
        ASSERT_EQ(d.seen.size(), 2u);
        EXPECT_EQ(d.seen[0].first, diag::E_WARNING);
        EXPECT_EQ(d.seen[0].second.substr(0, 46), "unserialize(): Maximum depth of 4096 exceeded.");
        EXPECT_EQ(d.seen[1].second, "unserialize(): Error at offset 36869 of " + std::to_string(text(n).size()) + " bytes");
    }
    if (php_oracle()) {
        auto php = php_eval({"(@unserialize(" + php_literal(text(4097)) + ")) === false ? error_get_last()['message'] : ''"},
                            "error_reporting(E_ALL);");
        EXPECT_EQ(php[0], "unserialize(): Error at offset 36869 of 40974 bytes");
    }
}

TEST(Serialize, DeepValuesRoundTrip) {
    // Writer and reader keep their containers off the native stack.
    Rooted deep = nested(200000);
    std::string text = str(objects::serialize(deep));
    EXPECT_EQ(text.substr(0, 18), "a:1:{i:0;a:1:{i:0;");
    Diagnostics d;
    EXPECT_EQ(typed_dump(objects::unserialize(S(text))), "b0");  // beyond the nesting limit
    // PHP's text for 3000 nested lists: serialize([[1]]) is
    // a:1:{i:0;a:1:{i:0;i:1;}} in php-cli, one "a:1:{i:0;" and "}" per level.
    std::string expected;
    for (int i = 0; i < 3000; i++) expected += "a:1:{i:0;";
    expected += "i:1;" + std::string(3000, '}');
    Rooted ok = nested(3000);
    std::string t2 = str(objects::serialize(ok));
    EXPECT_EQ(t2, expected);
    EXPECT_EQ(str(objects::serialize(objects::unserialize(S(t2)))), expected);
    if (php_oracle()) {
        EXPECT_EQ(php_eval({"serialize([[1]])"}), std::vector<std::string>{"a:1:{i:0;a:1:{i:0;i:1;}}"});
    }
}

TEST(Serialize, ReferencesAndSelfContainingArrays) {
    // [&$x] with $x = 5 is written as the value; $a[1] = &$a repeats $a
    // inside itself, which is written as N; with a warning.
    RefCell* x = value::ref_new(I(5));
    EXPECT_EQ(str(objects::serialize(L({value::reference(x)}))), "a:1:{i:0;i:5;}");
    RefCell* cell = value::ref_new(N());
    TavunArray a = TavunArray::with_capacity(2);
    a.push(I(1));
    a.push(value::reference(cell));
    Rooted arr = value::from_array(a);
    cell->value = arr;
    Diagnostics d;
    EXPECT_EQ(str(objects::serialize(arr)), "a:2:{i:0;i:1;i:1;N;}");
    ASSERT_EQ(d.seen.size(), 1u);
    EXPECT_EQ(d.seen[0].first, diag::E_WARNING);
    EXPECT_EQ(d.seen[0].second, "serialize(): Recursion detected");
    RefCell* loop = value::ref_new(N());
    loop->value = value::reference(loop);
    EXPECT_EQ(str(objects::serialize(value::reference(loop))), "N;");
    if (php_oracle()) {
        auto php = php_eval({"serialize((function() { $x = 5; return [&$x]; })())"});
        EXPECT_EQ(php[0], "a:1:{i:0;i:5;}");
    }
}

TEST(Serialize, RecursionIsFoundAtEveryDepthAndRepeatsAreNot) {
    // $t = [[...[&$t]...]] with the reference k levels down, itself `above`
    // levels inside other lists: written as N; with one warning where the
    // repeat is, whether its block is near the top of the path or deep below
    // it (the writer checks the path by a scan near the top, a set below).
    for (int above : {0, 40})
        for (int k : {0, 30, 31, 32, 33, 100}) {
            SCOPED_TRACE(testing::Message() << above << " " << k);
            Rooted root = list_repeating_itself(above, k);
            Diagnostics d;
            std::string want;
            for (int i = 0; i <= above + k; i++) want += "a:1:{i:0;";
            want += "N;" + std::string(above + k + 1, '}');
            EXPECT_EQ(str(objects::serialize(root)), want);
            ASSERT_EQ(d.seen.size(), 1u);
            EXPECT_EQ(d.seen[0].second, "serialize(): Recursion detected");
        }
    // The same deep list twice side by side, under a deep parent: the first
    // copy leaves the path before the second is written.
    for (int depth : {5, 40}) {
        SCOPED_TRACE(depth);
        Rooted deep = nested(depth);
        Pval pair = L({deep, deep});
        for (int i = 0; i < 35; i++) pair = L({pair});
        Rooted top = pair;
        Diagnostics d;
        const std::string one = str(objects::serialize(deep));
        std::string want;
        for (int i = 0; i < 35; i++) want += "a:1:{i:0;";
        want += "a:2:{i:0;" + one + "i:1;" + one + "}" + std::string(35, '}');
        EXPECT_EQ(str(objects::serialize(top)), want);
        EXPECT_TRUE(d.seen.empty());
    }
}

TEST(Unserialize, Prefix) {
    auto p = objects::unserialize_prefix("s:3:\"abc\";rest|i:1;");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.consumed, 10u);
    EXPECT_EQ(str(p.value), "abc");
    EXPECT_FALSE(objects::unserialize_prefix("s:3:\"ab").ok);
}

// Keys of an unserialized array are found by new strings of every form, at a
// small size and past 10^5.
TEST(Unserialize, KeysAreFoundByTheirBytes) {
    using namespace testsupport;
    auto entry = [](const std::string& k, int64_t v) {
        return "s:" + std::to_string(k.size()) + ":\"" + k + "\";i:" + std::to_string(v) + ";";
    };
    std::string text = "a:" + std::to_string(read_keys().size() + 1) + ":{";
    for (const TextKey& k : read_keys()) {
        if (k.bytes == REPEATED_KEY) text += entry(k.bytes, 10);
        text += entry(k.bytes, k.value);
    }
    text += "}";
    Rooted v = objects::unserialize(value::from_str(text));
    ASSERT_EQ(type_code(v), TAVUN_T_ARRAY) << text;
    expect_read_keys(*value::array_block(v));

    constexpr int N = 120000;
    std::string big = "a:" + std::to_string(N) + ":{";
    for (int i = 0; i < N; i++) big += entry("field-" + std::to_string(i), i);
    big += "}";
    Rooted w = objects::unserialize(value::from_str(big));
    ASSERT_EQ(type_code(w), TAVUN_T_ARRAY);
    expect_fields(*value::array_block(w), N);
}

}  // namespace
