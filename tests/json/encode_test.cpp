// The JSON writer against php-cli: exact texts and error numbers.
#include <cmath>
#include <functional>

#include "builtins/json/json.h"
#include "support/php_oracle.h"
#include "support/rooted.h"

using namespace oracle;
using testsupport::Rooted;
using namespace tavun;
using namespace tavun::builtins;

namespace {

struct EncodeCase {
    const char* name;
    std::function<Pval()> value;
    std::string php;  // the same value in PHP
    int64_t flags;
    // Set for a deliberate departure from PHP: our expected output instead.
    const char* departure = nullptr;
};

std::string ours(Pval v, int64_t flags) {
    Rooted r = json_encode_flags(v, flags);
    std::string text = type_code(r) == TAVUN_T_BOOL ? "false" : str(r);
    return text + ":" + std::to_string(json_last_error());
}

// $v = []; for ($i = 0; $i < $n; $i++) $v = [$v]; with the loop's
// safepoint at every 500th back-edge (each store into the rooted slot passes
// one; under collector stress a collection at every step of a deep chain
// would take time quadratic in its depth).
Pval nested_lists(int n) {
    Rooted v = L({});
    Pval inner = v;
    for (int i = 0; i < n; i++) {
        inner = L({inner});
        if (i % 500 == 499) v = inner;
    }
    v = inner;
    return v;
}

std::vector<EncodeCase> cases() {
    const double nan = std::nan("");
    return {
        {"list", [] { return L({I(1), I(2)}); }, "[1,2]", 0},
        {"non-zero key makes an object", [] { return M({{I(1), I(1)}}); }, "[1=>1]", 0},
        {"gap in keys", [] { return M({{I(0), S("a")}, {I(2), S("b")}}); }, "[0=>'a',2=>'b']", 0},
        {"keys out of order", [] { return M({{I(1), S("a")}, {I(0), S("b")}}); }, "[1=>'a',0=>'b']", 0},
        {"string keys", [] { return M({{S("a"), I(1)}, {S("b"), L({I(1), I(2)})}}); }, "['a'=>1,'b'=>[1,2]]", 0},
        {"int-like string key is a list", [] { return M({{S("0"), S("x")}}); }, "['0'=>'x']", 0},
        {"empty array", [] { return L({}); }, "[]", 0},
        {"force object", [] { return L({}); }, "[]", JSON_FORCE_OBJECT},
        {"force object nested", [] { return L({L({I(1)})}); }, "[[1]]", JSON_FORCE_OBJECT},
        {"scalars", [] { return L({B(true), B(false), N(), I(-7)}); }, "[true,false,null,-7]", 0},
        {"int extremes", [] { return L({I(INT64_MAX), I(INT64_MIN)}); }, "[PHP_INT_MAX,PHP_INT_MIN]", 0},
        {"float 1.0", [] { return F(1.0); }, "1.0", 0},
        {"float 1.0 zero fraction", [] { return F(1.0); }, "1.0", JSON_PRESERVE_ZERO_FRACTION},
        {"float 1e25", [] { return F(1e25); }, "1e25", 0},
        {"float 1e25 zero fraction", [] { return F(1e25); }, "1e25", JSON_PRESERVE_ZERO_FRACTION},
        {"float small", [] { return L({F(0.1), F(-1.5), F(1e-7), F(0.1 + 0.2), F(1e15), F(1e17), F(123456789.125)}); },
         "[0.1,-1.5,1e-7,0.1+0.2,1e15,1e17,123456789.125]", 0},
        {"float 1e-5 zero fraction", [] { return F(1e-5); }, "1e-5", JSON_PRESERVE_ZERO_FRACTION},
        {"float -0.0", [] { return F(-0.0); }, "-0.0", 0},
        {"nan", [nan] { return F(nan); }, "NAN", 0},
        {"nan partial", [nan] { return L({F(nan), I(1)}); }, "[NAN,1]", JSON_PARTIAL_OUTPUT_ON_ERROR},
        {"inf", [] { return F(INFINITY); }, "INF", 0},
        {"slash", [] { return S("a/b"); }, "'a/b'", 0},
        {"slash unescaped", [] { return S("a/b"); }, "'a/b'", JSON_UNESCAPED_SLASHES},
        {"escapes", [] { return S("\"\\\b\f\n\r\t\x01\x1f\x7f"); }, "\"\\\"\\\\\\x08\\f\\n\\r\\t\\x01\\x1f\\x7f\"", 0},
        {"hex flags off", [] { return S("<a href='x'>&\"</a>"); }, "\"<a href='x'>&\\\"</a>\"", 0},
        {"hex flags on", [] { return S("<a href='x'>&\"</a>"); }, "\"<a href='x'>&\\\"</a>\"",
         JSON_HEX_TAG | JSON_HEX_AMP | JSON_HEX_APOS | JSON_HEX_QUOT},
        {"unicode escaped", [] { return S("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"); },
         "\"h\\u{e9}llo \\u{20ac} \\u{1f600}\"", 0},
        {"unicode unescaped", [] { return S("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"); },
         "\"h\\u{e9}llo \\u{20ac} \\u{1f600}\"", JSON_UNESCAPED_UNICODE},
        {"line separator escaped under unescaped unicode", [] { return S("\xe2\x80\xa8\xe2\x80\xa9"); },
         "\"\\u{2028}\\u{2029}\"", JSON_UNESCAPED_UNICODE},
        {"line separator unescaped on request", [] { return S("\xe2\x80\xa8"); }, "\"\\u{2028}\"",
         JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_LINE_TERMINATORS},
        {"invalid utf-8", [] { return S("a\xff" "b"); }, "\"a\\xffb\"", 0},
        {"invalid utf-8 substitute", [] { return S("a\xff" "b\xe2\x82"); }, "\"a\\xffb\\xe2\\x82\"",
         JSON_INVALID_UTF8_SUBSTITUTE},
        {"invalid utf-8 ignore", [] { return S("a\xff" "b"); }, "\"a\\xffb\"", JSON_INVALID_UTF8_IGNORE},
        {"invalid utf-8 ignore keeps a U+FFFD of the input", [] { return S("a\xff" "b\xef\xbf\xbd"); },
         "\"a\\xffb\\xef\\xbf\\xbd\"", JSON_INVALID_UTF8_IGNORE},
        {"invalid utf-8 partial", [] { return L({S("a\xff" "b")}); }, "[\"a\\xffb\"]", JSON_PARTIAL_OUTPUT_ON_ERROR},
        {"invalid utf-8 key partial", [] { return M({{S("k\xff"), I(1)}, {S("b"), S("ok")}}); },
         "[\"k\\xff\"=>1,\"b\"=>\"ok\"]", JSON_PARTIAL_OUTPUT_ON_ERROR},
        {"numeric check", [] { return L({S("12"), S(" 1.5"), S("1e999"), S("x"), S("")}); },
         "[\"12\",\" 1.5\",\"1e999\",\"x\",\"\"]", JSON_NUMERIC_CHECK},
        {"overlong and surrogate bytes", [] { return S("\xc0\xaf\xed\xa0\x80"); }, "\"\\xc0\\xaf\\xed\\xa0\\x80\"",
         JSON_INVALID_UTF8_SUBSTITUTE},
        {"pretty", [] { return L({I(1), L({I(2)}), L({}), M({{S("k"), M({{S("x"), N()}})}})}); },
         "[1,[2],[],['k'=>['x'=>null]]]", JSON_PRETTY_PRINT},
        {"pretty force object", [] { return L({I(1), L({})}); }, "[1,[]]", JSON_PRETTY_PRINT | JSON_FORCE_OBJECT},
        {"key escapes", [] { return M({{S("a/\"\xc3\xa9"), I(1)}, {I(-5), I(2)}}); }, "[\"a/\\\"\\u{e9}\"=>1,-5=>2]",
         0},
        {"depth 512 accepted", [] { return nested_lists(511); }, "array_reduce(range(1,511), fn($c)=>[$c], [])", 0},
        {"depth 513 refused", [] { return nested_lists(512); }, "array_reduce(range(1,512), fn($c)=>[$c], [])", 0},
    };
}

TEST(JsonEncode, MatchesPhp) {
    auto table = cases();
    std::vector<std::string> exprs;
    for (auto& c : table)
        exprs.push_back("(($r = json_encode(" + c.php + ", " + std::to_string(c.flags) +
                        ")) === false ? 'false' : $r) . ':' . json_last_error()");
    std::vector<std::string> php;
    if (php_oracle()) php = php_eval(exprs);
    for (size_t i = 0; i < table.size(); i++) {
        auto& c = table[i];
        std::string got = ours(c.value(), c.flags);
        if (c.departure) {
            EXPECT_EQ(got, c.departure) << c.name << " (departure from PHP)";
            if (!php.empty()) {
                EXPECT_NE(got, php[i]) << c.name << ": no longer a departure";
            }
        } else if (!php.empty()) {
            ASSERT_LT(i, php.size());
            EXPECT_EQ(got, php[i]) << c.name;
        }
    }
}

// for ($i = 0; $i < 500; $i++) {
//     $text = json_encode(['id' => $i, 'name' => "n$i", 'tags' => [$i % 3, "t$i"]]);
//     $all[] = json_decode($text, true);
// }
// echo json_encode($all);
// as compiled code runs it, each result kept in a rooted slot with a
// safepoint after its call: under collector stress the decoded records
// survive a collection at every step through the array that holds them.
TEST(JsonEncode, RecordsEncodedAndDecodedInALoop) {
    constexpr int RECORDS = 500;
    Rooted all = L({});
    std::string expect;
    for (int i = 0; i < RECORDS; i++) {
        const std::string n = std::to_string(i);
        Rooted text = json_encode_flags(
            M({{S("id"), I(i)}, {S("name"), S("n" + n)}, {S("tags"), L({I(i % 3), S("t" + n)})}}), 0);
        const std::string want = "{\"id\":" + n + ",\"name\":\"n" + n + "\",\"tags\":[" +
                                 std::to_string(i % 3) + ",\"t" + n + "\"]}";
        ASSERT_EQ(str(text), want);
        Rooted back = json_decode_full(text, B(true), value::absent(), value::absent());
        all = tavun_array_push_cow(all, back);
        expect += (i ? "," : "") + want;
    }
    EXPECT_EQ(ours(all, 0), "[" + expect + "]:0");
}

TEST(JsonEncode, EdgeTexts) {
    EXPECT_EQ(ours(L({I(1), L({I(2)})}), JSON_PRETTY_PRINT), "[\n    1,\n    [\n        2\n    ]\n]:0");
    EXPECT_EQ(ours(F(1e25), 0), "1.0e+25:0");
    EXPECT_EQ(ours(S("\xf0\x9f\x98\x80"), 0), "\"\\ud83d\\ude00\":0");
    EXPECT_EQ(ours(F(NAN), JSON_PARTIAL_OUTPUT_ON_ERROR), "0:7");
    // Invalid sequences as php-cli steps over them: one U+FFFD for a cut
    // lead byte with what follows up to the next lead byte, one for a whole
    // overlong or surrogate form; valid U+FFFD in the input stays.
    EXPECT_EQ(ours(S("\xe2\xc0" "A|\xe2\x80\xc0|\xed\xa0\x80|\xc2"), JSON_INVALID_UTF8_SUBSTITUTE),
              "\"\\ufffdA|\\ufffd|\\ufffd|\\ufffd\":0");
    EXPECT_EQ(ours(S("a\xef\xbf\xbd\xff" "b"), JSON_INVALID_UTF8_IGNORE), "\"a\\ufffdb\":0");
    // An object-coded value without a block is a handle, not an object.
    EXPECT_EQ(ours(L({Pval{0, make_tag(TAVUN_T_OBJECT, 0)}, I(1)}), 0), "[null,1]:0");
}

TEST(JsonEncode, ShortEntryKeepsTextAndLastError) {
    set_json_last_error(3);
    Rooted r = tavun_json_encode(F(INFINITY));
    EXPECT_EQ(str(r), "0");
    EXPECT_EQ(json_last_error(), 3);  // first error wins, never reset here
    set_json_last_error(0);
    tavun_json_encode(L({F(NAN)}));
    EXPECT_EQ(json_last_error(), 7);
    EXPECT_EQ(str(tavun_json_encode(S("\xc3\xa9/"))), "\"\\u00e9\\/\"");
}

TEST(JsonEncode, SelfContainingArrayIsRecursionError) {
    // $a = [1]; $a[1] = &$a;
    RefCell* cell = value::ref_new(N());
    TavunArray a = TavunArray::with_capacity(2);
    a.push(I(1));
    a.push(value::reference(cell));
    Rooted arr = value::from_array(a);
    cell->value = arr;
    EXPECT_EQ(ours(arr, 0), "false:6");
    EXPECT_EQ(ours(arr, JSON_PARTIAL_OUTPUT_ON_ERROR), "[1,null]:6");
}

TEST(JsonEncode, RecursionIsFoundAtEveryDepthAndRepeatsAreNot) {
    // $t = [[...[&$t]...]] with the reference k levels down, itself `above`
    // levels inside other lists: error 6 and, with partial output, null in
    // place of the repeat, whether its block is near the top of the path or
    // deep below it.
    for (int above : {0, 40})
        for (int k : {0, 30, 31, 32, 33, 100}) {
            SCOPED_TRACE(testing::Message() << above << " " << k);
            Rooted root = list_repeating_itself(above, k);
            const int levels = above + k + 1;
            const std::string want = std::string(levels, '[') + "null" + std::string(levels, ']');
            EXPECT_EQ(ours(root, 0), "false:6");
            EXPECT_EQ(ours(root, JSON_PARTIAL_OUTPUT_ON_ERROR), want + ":6");
        }
    if (php_oracle()) {
        // The same shape in PHP: 41 nested lists, the innermost holding a
        // reference to the outermost.
        auto php = php_eval({"(function() { $a = []; $p = &$a; for ($i = 0; $i < 40; $i++) { $p[0] = []; "
                             "$p = &$p[0]; } $p[0] = &$a; return json_encode($a, JSON_PARTIAL_OUTPUT_ON_ERROR) "
                             ". ':' . json_last_error(); })()"});
        EXPECT_EQ(php[0], std::string(41, '[') + "null" + std::string(41, ']') + ":6");
    }
    // The same list twice side by side under 35 levels: no error.
    Rooted deep = nested_lists(40);
    Pval pair = L({deep, deep});
    for (int i = 0; i < 35; i++) pair = L({pair});
    Rooted top = pair;
    const std::string one = std::string(41, '[') + std::string(41, ']');
    EXPECT_EQ(ours(top, 0), std::string(36, '[') + one + "," + one + std::string(36, ']') + ":0");
}

TEST(JsonEncode, DeepValueStopsAtDepthLimit) {
    Rooted deep = nested_lists(100000);
    EXPECT_EQ(ours(deep, 0), "false:1");
    Rooted r = json_encode_flags(deep, JSON_PARTIAL_OUTPUT_ON_ERROR);
    EXPECT_EQ(json_last_error(), 1);
    EXPECT_EQ(str(r).substr(0, 3), "[[[");
}

TEST(JsonErrors, Messages) {
    EXPECT_STREQ(json_error_message(0), "No error");
    EXPECT_STREQ(json_error_message(4), "Syntax error");
    EXPECT_STREQ(json_error_message(9), "Unknown error");
    EXPECT_STREQ(json_error_message(11), "Non-backed enums have no default serialization");
    EXPECT_STREQ(json_error_message(12), "Unknown error");
    if (!php_oracle()) return;
    std::vector<std::string> exprs;
    std::vector<std::string> inputs = {"'[1'", "\"\\\"a\\x01\\\"\"", "\"\\xff\""};
    for (auto& in : inputs) exprs.push_back("json_decode(" + in + ", true, 8) . json_last_error_msg()");
    auto php = php_eval(exprs);
    EXPECT_EQ(php[0], json_error_message(4));
    EXPECT_EQ(php[1], json_error_message(3));
    EXPECT_EQ(php[2], json_error_message(5));
    php = php_eval({"json_decode('[[1]]', true, 1) . json_last_error_msg()",
                    "json_encode(NAN) . json_last_error_msg()", "json_encode([[1]], 0, 1) . json_last_error_msg()"});
    EXPECT_EQ(php[0], json_error_message(1));
    EXPECT_EQ(php[1], json_error_message(7));
    EXPECT_EQ(php[2], json_error_message(1));
}

}  // namespace

#include "callable/callable.h"
#include "support/test_guards.h"

namespace {

TEST(JsonBuiltins, CallableByName) {
    testsupport::install_test_native_guard();
    auto enc = tavun::callable::lookup_function_name("JSON_ENCODE");
    ASSERT_TRUE(enc);
    Pval args[] = {L({S("a/b")}), I(JSON_UNESCAPED_SLASHES)};
    EXPECT_EQ(str(tavun::callable::call_function(*enc, args, 2)), "[\"a/b\"]");
    EXPECT_EQ(str(tavun::callable::call_function(*enc, args, 1)), "[\"a\\/b\"]");
    auto trim = tavun::callable::lookup_function_name("trim");
    ASSERT_TRUE(trim);
    Pval t[] = {S("  x ")};
    EXPECT_EQ(str(tavun::callable::call_function(*trim, t, 1)), "x");
    for (const char* name : {"json_decode", "json_last_error", "serialize", "unserialize", "ltrim", "rtrim", "chop",
                             "str_replace"})
        EXPECT_TRUE(tavun::callable::lookup_function_name(name)) << name;
}

}  // namespace
