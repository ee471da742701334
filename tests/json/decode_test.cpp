// json_decode (full and short forms), the scanner and json_validate.
#include <string>

#include "errors/errors.h"
#include "builtins/json/json.h"
#include "support/php_oracle.h"
#include "support/read_keys.h"
#include "support/rooted.h"

using namespace oracle;
using testsupport::Rooted;
using namespace tavun;
using namespace tavun::builtins;

namespace {

// One row of the table. A departure is matched as a prefix of "dump:error", so a long expected
// dump may be cut short; a row without one is checked only where php-cli runs.
struct DecodeCase {
    std::string text;
    int64_t depth = 512;
    int64_t flags = 0;
    const char* departure = nullptr;  // our result where we differ from PHP
};

// Joins the typed dump and the error number, so one comparison covers both: "[1]" at depth 1 gives
// "a{i0=i1,}:0", and a text nested too deeply gives "N:1".
std::string ours_full(const std::string& text, int64_t depth, int64_t flags) {
    Rooted r = json_decode_full(S(text), B(true), I(depth), I(flags));
    return typed_dump(r) + ":" + std::to_string(json_last_error());
}

// Repeats open n times, then inner, then close n times: nest(2, "[", "]") is "[[1]]". With an
// empty inner the innermost container is empty, but there are still n levels. Loops build the
// text, so a huge n costs no stack here.
std::string nest(int n, const char* open, const char* close, const char* inner = "1") {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    s += inner;
    for (int i = 0; i < n; i++) s += close;
    return s;
}

TEST(JsonDecode, FullFormMatchesPhp) {
    // The depth rows sit on either side of the limit: as many containers as the depth are accepted
    // ("[1]" at 1, "[[1]]" at 2, 512 lists at 512), and one more is refused.
    std::vector<DecodeCase> table = {
        {"[1,2,3]"},
        {"{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}"},
        {" \t\n\r[ 1 , 2 ] \n"},
        {"\"h\\u00e9llo \\ud83d\\ude00 \\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t\""},
        {"\"\\ud83d\"", 512, 0, "s:0"},  // PHP: error 10
        {"\"\\ude00x\"", 512, 0, "s78:0"},
        {"\"\\u0000\""},
        {"{\"1\":true,\"01\":2,\"-0\":3,\"a\":4,\"a\":5}"},
        {"{}"},
        {"[]"},
        {"[[],{}]"},
        {"9223372036854775807"},
        {"-9223372036854775808"},
        {"9223372036854775808"},
        {"-9223372036854775809"},
        {"123456789012345678901234567890"},
        {"1e400"},
        {"-1e400"},
        {"1e-400"},
        {"1.0"},
        {"-0"},
        {"-0.0"},
        {"0.1"},
        {"1E2"},
        {"2.5e-3"},
        {""},
        {"   "},
        {"[1,]"},
        {"{\"a\":1,}"},
        {"{\"a\" 1}"},
        {"{1:1}"},
        {"01"},
        {"1."},
        {".5"},
        {"+1"},
        {"-"},
        {"1 x"},
        {" 1 "},
        {"\xc2\xa0" "1"},
        {"\"abc"},
        {"\"a\tb\""},
        {"\"\\x\""},
        {"\"\\u12g4\""},
        {"tru"},
        {"True"},
        {"nul"},
        {"[1] [2]"},
        {"\xff"},
        {"[\"\xff\"]"},
        {"[\"\xc3\xa9\"]"},
        {"[[1]]", 1},
        {"[1]", 1, 0, "a{i0=i1,}:0"},
        {"[1]", 2},
        {"[[1]]", 2, 0, "a{i0=a{i0=i1,},}:0"},
        {"1", 1},
        {nest(511, "[", "]")},
        {nest(512, "[", "]"), 512, 0, "a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{i0=a{"},
        {nest(513, "[", "]")},
        {nest(300, "{\"k\":", "}")},
    };
    std::vector<std::string> exprs;
    // The PHP expression builds the same "dump:error" text as ours_full, so the two results
    // compare as plain strings. Exactly one expression per row keeps php[i] in step with table[i].
    for (auto& c : table)
        exprs.push_back("tdump(json_decode(" + php_literal(c.text) + ", true, " + std::to_string(c.depth) + ", " +
                        std::to_string(c.flags) + ")) . ':' . json_last_error()");
    std::vector<std::string> php;
    // Without php-cli the vector stays empty, and only the departure rows are asserted.
    if (php_oracle()) php = php_eval(exprs);
    for (size_t i = 0; i < table.size(); i++) {
        auto& c = table[i];
        std::string got = ours_full(c.text, c.depth, c.flags);
        if (c.departure) {
            EXPECT_EQ(got.substr(0, std::string(c.departure).size()), c.departure) << "departure: " << c.text;
            if (!php.empty()) {
                // Fails once both sides agree, so that a departure which no longer holds gets
                // removed from the table.
                EXPECT_NE(got, php[i]) << c.text << ": no longer a departure";
            }
        } else if (!php.empty()) {
            EXPECT_EQ(got, php[i]) << "text: " << c.text;
        }
    }
}

TEST(JsonDecode, DepthZeroAndOne) {
    // PHP refuses a depth below 1 with a ValueError; here depth 0 admits
    // scalars only.
    EXPECT_EQ(ours_full("1", 0, 0), "i1:0");
    // An empty list counts as a level too, so depth 0 refuses it with error 1.
    EXPECT_EQ(ours_full("[]", 0, 0), "N:1");
    EXPECT_EQ(ours_full("[1]", 1, 0), "a{i0=i1,}:0");
    EXPECT_EQ(ours_full("[[1]]", 1, 0), "N:1");
    Rooted r = json_decode_full(S("[[1]]"), B(true), N(), I(0));  // null depth is 0
    EXPECT_EQ(typed_dump(r), "N");
    EXPECT_EQ(json_last_error(), 1);
}

TEST(JsonDecode, HugeNestingNeverOverflowsTheStack) {
    // 300000 levels would exhaust the native stack if each one took a recursive call.
    std::string deep = nest(300000, "[", "]");
    EXPECT_EQ(ours_full(deep, 512, 0), "N:1");
    // Even with a depth limit above the nesting the decoder keeps its
    // containers off the native stack.
    Rooted r = json_decode_full(S(deep), B(true), I(INT64_MAX), I(0));
    EXPECT_EQ(json_last_error(), 0);
    EXPECT_EQ(type_code(r), TAVUN_T_ARRAY);
    // Written again with a depth allowing it: the encoder walks its own
    // stack too, and the text comes back unchanged.
    Rooted again = json_encode_flags(r, 0, INT64_MAX);
    EXPECT_EQ(json_last_error(), 0);
    ASSERT_EQ(type_code(again), TAVUN_T_STRING);
    Pval text = again;
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 600001 bytes each.
    EXPECT_TRUE(std::string(value::string_bytes(text)) == deep);
    // The innermost object is {"a":1,}, so the syntax error appears only when all 300000 objects
    // are open, and the decoder must give them all up without recursing.
    std::string bad = nest(300000, "{\"a\":", "}", "1,");
    EXPECT_EQ(ours_full(bad, INT64_MAX, 0), "N:4");
    // The scanner returns its error number directly: 1 for nesting beyond the given depth, 0 for a
    // valid text.
    EXPECT_EQ(json_validate(deep, 512), 1);
    EXPECT_EQ(json_validate(deep, INT64_MAX), 0);
    // The short decoder gives null beyond its limit of 512.
    EXPECT_EQ(typed_dump(json_decode_short(S(deep), B(true))), "N");
    // 511 lists are within the short decoder's limit; the first eight characters of the dump are
    // enough to tell an array from null.
    EXPECT_EQ(typed_dump(json_decode_short(S(nest(511, "[", "]")), B(true))).substr(0, 8), "a{i0=a{i");
}

TEST(JsonDecode, LastErrorIsResetAndThrowLeavesZero) {
    json_decode_full(S("[1,"), B(true), value::absent(), value::absent());
    EXPECT_EQ(json_last_error(), 4);
    // An absent depth differs from a null one: null counts as 0 and would refuse this list with
    // error 1.
    json_decode_full(S("[1]"), B(true), value::absent(), value::absent());
    EXPECT_EQ(json_last_error(), 0);
    try {
        json_decode_full(S("\xff"), B(true), value::absent(), I(JSON_THROW_ON_ERROR));
        FAIL() << "no exception";
    } catch (const errors::Raise& e) {
        EXPECT_EQ(e.class_name(), "JsonException");
        EXPECT_EQ(e.message(), "Malformed UTF-8 characters, possibly incorrectly encoded");
    }
    // The number was already 0 from the decode of "[1]"; it stays so because the error travels in
    // the exception and is not recorded.
    EXPECT_EQ(json_last_error(), 0);
    EXPECT_EQ(typed_dump(tavun_fn_json_last_error()), "i0");
}

TEST(JsonDecode, AssocFromFlagsAndTruth) {
    // An absent assoc takes JSON_OBJECT_AS_ARRAY from the flags.
    Rooted r = json_decode_full(S("{\"a\":1}"), value::absent(), value::absent(), I(JSON_OBJECT_AS_ARRAY));
    // Strings are dumped as the hex of their bytes, so s61 is the key "a".
    EXPECT_EQ(typed_dump(r), "a{s61=i1,}");
    r = json_decode_full(S("{\"a\":1}"), S("yes"), value::absent(), value::absent());
    EXPECT_EQ(typed_dump(r), "a{s61=i1,}");
    // A non-string text is decoded from its string form.
    r = json_decode_full(I(42), B(true), value::absent(), value::absent());
    EXPECT_EQ(typed_dump(r), "i42");
}

TEST(JsonDecode, ShortForm) {
    // The short form takes what it can: a missing bracket or colon and trailing text are passed
    // over, and a bad byte becomes U+FFFD (efbfbd). An integer too large for int64 becomes a
    // float, dumped as the bits of the double: 99999999999999999999 rounds to 1e20,
    // 4415af1d78b58c40.
    struct {
        const char* text;
        const char* dump;
    } cases[] = {
        {"[1,2", "a{i0=i1,i1=i2,}"},
        {"", "N"},
        {"{\"a\" 1, \"b\":2}", "a{s61=i1,s62=i2,}"},
        {"tru", "b0"},
        {"true", "b1"},
        {"abc", "N"},
        {"[1,2] trailing", "a{i0=i1,i1=i2,}"},
        {"\"a\\qb\"", "s617162"},
        {"\"\\uzzzzok\"", "s6f6b"},
        {"\"open", "s6f70656e"},
        {"\xc2\xa0 5", "i5"},
        {"99999999999999999999", "d4415af1d78b58c40"},
        {"+5", "N"},
        {"1-2", "i0"},
        {"[1,\"\xff\"]", "a{i0=i1,i1=sefbfbd,}"},
        {"{\"k\":[1,{\"x\":null}]}", "a{s6b=a{i0=i1,i1=a{s78=N,},},}"},
    };
    for (auto& c : cases) EXPECT_EQ(typed_dump(json_decode_short(S(c.text), B(true))), c.dump) << c.text;
    // A number is planted first, because a successful full decode would reset it to 0.
    set_json_last_error(4);
    json_decode_short(S("[1]"), B(true));
    EXPECT_EQ(json_last_error(), 4);  // never touched
}

// Decoding then encoding gives PHP's text (recorded from php-cli, and
// compared with php-cli live where it runs), and decoding that text again
// gives the same value as PHP's decoder.
TEST(JsonDecode, RoundTrips) {
    struct Doc {
        const char* text;
        const char* encoded;  // json_encode(json_decode(text, true)) in php-cli
    };
    // In the last document the empty object comes back as [], since an associative decode turns
    // both {} and [] into an empty array. The outer value stays an object because of its key "k".
    const Doc docs[] = {
        {"{\"id\":17,\"name\":\"h\\u00e9\",\"tags\":[\"a\",\"b\"],\"ratio\":0.25,\"ok\":true,\"none\":null}",
         "{\"id\":17,\"name\":\"h\\u00e9\",\"tags\":[\"a\",\"b\"],\"ratio\":0.25,\"ok\":true,\"none\":null}"},
        {"[1.5,-2,1.0e+25,\"\\/\",{\"x\":[[]]}]", "[1.5,-2,1.0e+25,\"\\/\",{\"x\":[[]]}]"},
        {"{\"0\":\"zero\",\"k\":{}}", "{\"0\":\"zero\",\"k\":[]}"},
    };
    std::vector<std::string> exprs;
    // Two expressions per document: the encoded text lands at php[2 * i] and the dump at php[2 * i
    // + 1].
    for (const Doc& d : docs) {
        exprs.push_back("json_encode(json_decode(" + php_literal(d.text) + ", true))");
        exprs.push_back("tdump(json_decode(" + php_literal(d.text) + ", true))");
    }
    std::vector<std::string> php;
    if (php_oracle()) php = php_eval(exprs);
    for (size_t i = 0; i < std::size(docs); i++) {
        const Doc& d = docs[i];
        Rooted v = json_decode_full(S(d.text), B(true), value::absent(), value::absent());
        std::string again = str(json_encode_flags(v, 0));
        EXPECT_EQ(again, d.encoded) << d.text;
        Rooted w = json_decode_full(S(again), B(true), value::absent(), value::absent());
        EXPECT_EQ(typed_dump(v), typed_dump(w)) << d.text;
        // Encoding the second value must give the same text again, so the text is stable after one
        // pass.
        EXPECT_EQ(again, str(json_encode_flags(w, 0)));
        if (!php.empty()) {
            ASSERT_EQ(php.size(), 2 * std::size(docs));
            EXPECT_EQ(php[2 * i], d.encoded) << "php-cli: " << d.text;
            EXPECT_EQ(typed_dump(v), php[2 * i + 1]) << d.text;
        }
    }
}

TEST(JsonValidate, Scanner) {
    EXPECT_TRUE(json_is_valid("{\"a\":[1,2.5e3,\"x\",true,null]}"));
    EXPECT_TRUE(json_is_valid(nest(512, "[", "]", "")));
    EXPECT_FALSE(json_is_valid(nest(513, "[", "]", "")));
    // json_is_valid gives only yes or no; json_validate shows that the refusal is for depth (1)
    // and not for syntax (4).
    EXPECT_EQ(json_validate(nest(513, "[", "]", ""), 512), 1);
    for (const char* bad : {"01", "1.", ".5", "\"a\tb\"", "[1] x", "", "[", "{\"a\"}", "nul", "[1,]", "-", "1e"})
        EXPECT_FALSE(json_is_valid(bad)) << bad;
    EXPECT_EQ(json_validate("\"a\tb\"", 512), 3);
    // An unterminated string reports 3, like a raw control character, while an unknown escape
    // reports 4.
    EXPECT_EQ(json_validate("\"ab", 512), 3);
    EXPECT_EQ(json_validate("\"\\x\"", 512), 4);
    EXPECT_TRUE(json_is_valid("\"\xff\""));  // the scanner does not check UTF-8
}

// Object keys of a decoded document are found by new strings of every form
// (inline, one block, made by appending), at a small size and past 10^5.
TEST(JsonDecode, DecodedKeysAreFoundByTheirBytes) {
    using namespace testsupport;
    std::string text = "{";
    for (const TextKey& k : read_keys()) {
        // Writes this key twice in a row, first with 10 and then with its own value, so the
        // document holds a duplicate name. Keys are pasted in unescaped, so none may contain a
        // quote, a backslash or a control character.
        if (k.bytes == REPEATED_KEY) text += "\"" + k.bytes + "\":10,";
        text += "\"" + k.bytes + "\":" + std::to_string(k.value) + ",";
    }
    // Turns the comma after the last member into the closing brace.
    text.back() = '}';
    Rooted v = json_decode_full(S(text), B(true), value::absent(), value::absent());
    ASSERT_EQ(type_code(v), TAVUN_T_ARRAY) << text;
    expect_read_keys(*value::array_block(v));

    constexpr int N = 120000;
    std::string big = "{";
    for (int i = 0; i < N; i++) big += "\"field-" + std::to_string(i) + "\":" + std::to_string(i) + (i + 1 < N ? "," : "}");
    Rooted w = json_decode_full(S(big), B(true), value::absent(), value::absent());
    ASSERT_EQ(type_code(w), TAVUN_T_ARRAY);
    expect_fields(*value::array_block(w), N);
}

}  // namespace
