// The device JSON codec and base64: the writer's forms, the reader's values
// and its error texts, and base64 both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device/json.h"

using namespace tavun::device;

namespace {

// Decodes and encodes again, so a table row can compare plain text; a decode failure comes back as
// its message behind "error: ". The round trip hides whether a number was read as an integer or a
// float.
std::string dec(std::string_view text) {
    auto r = json::decode(text);
    if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    return json::encode(std::get<DVal>(r));
}

TEST(DeviceJson, WriterForms) {
    DVal m = DVal::map({{"a", DVal(1)}, {"b", DVal(DList{DVal(true), DVal()})}});
    EXPECT_EQ(json::encode(m), "{\"a\":1,\"b\":[true,null]}");
    EXPECT_EQ(json::encode(m).size(), 23u);
    const std::vector<std::pair<DVal, std::string>> table = {
        {DVal(std::string("\xc3\xa9\t")), "\"\\u00e9\\t\""},
        {DVal(std::string("\xf0\x9f\x98\x80")), "\"\\ud83d\\ude00\""},
        {DVal(std::string("\xff")), "\"\\ufffd\""},
        {DVal(std::string("\b\f/\"\\\r\n\x7f")), "\"\\u0008\\u000c/\\\"\\\\\\r\\n\x7f\""},
        {DVal(2.5), "2.5"},
        {DVal(3.0), "3"},
        {DVal(0.1), "0.1"},
        {DVal(-0.0), "-0"},
        {DVal(1e21), "1000000000000000000000"},
        {DVal(std::nan("")), "null"},
        {DVal(std::numeric_limits<double>::infinity()), "null"},
        {DVal(int64_t{-42}), "-42"},
        {DVal(ObjectId{1099511627777}), "1099511627777"},
        {DVal(std::make_shared<const Image>()), "null"},
        {DVal::map({{"k", DVal(1)}, {"k", DVal(2)}}), "{\"k\":1,\"k\":2}"},
    };
    for (const auto& [v, text] : table) EXPECT_EQ(json::encode(v), text);
}

TEST(DeviceJson, ReaderValuesAndErrors) {
    // The reader accepts more than the JSON grammar: ".5", "5.", an unknown escape such as \q, and
    // text after the first complete value. The number in "bad JSON value at" is the offset where
    // that value starts, so "[1,]" reports 3, the closing bracket.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"12", "12"},
        {"12.0", "12"},  // a float (it encodes without a fraction)
        {"-0", "0"},
        {"1e2", "100"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "9223372036854776000"},  // a float: its shortest digits
        {"-9223372036854775808", "-9223372036854775808"},
        {".5", "0.5"},
        {"5.", "5"},
        {"1E+3", "1000"},
        {"1 2", "1"},
        {"[]x", "[]"},
        {" [ 1 , {\"a\" : null} ] ", "[1,{\"a\":null}]"},
        {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
        {"\"\\ud83d\"", "\"\\ufffd\""},
        {"\"\\u00e9\"", "\"\\u00e9\""},
        {"\"\\q\\/\"", "\"q/\""},
        {"\"a\\u0041b\"", "\"aAb\""},
        {"{\"k\":1,\"k\":2}", "{\"k\":1,\"k\":2}"},
        {"[1,]", "error: bad JSON value at 3"},
        {"tru", "error: bad JSON value at 0"},
        {"[1 2]", "error: expected ',' or ']'"},
        {"{\"a\" 1}", "error: expected ':'"},
        {"{\"a\":1,}", "error: expected a string"},
        {"{\"ab", "error: unterminated string"},
        {"{\"a\\", "error: bad escape"},
        {"{\"\\u12\":1}", "error: bad \\u"},
        {"{\"a\":1 \"b\"}", "error: expected ',' or '}'"},
        {"\"abc", "error: unterminated string"},
        {"\"abc\\", "error: bad escape"},
        {"\"\\u12\"", "error: bad \\u"},
        {"\"\\uzzzz\"", "error: bad \\u"},
        {"", "error: unexpected end of JSON"},
        {"  ", "error: unexpected end of JSON"},
        {"[", "error: unexpected end of JSON"},
        {"{", "error: expected a string"},
        {"1e", "error: bad JSON value at 0"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(dec(in), out) << in;
    // Both "12" and "12.0" encode as 12, so only the kind shows that the fraction made a float.
    auto twelve = json::decode("12.0");
    EXPECT_EQ(std::get<DVal>(twelve).kind(), DVal::FLOAT);
    EXPECT_EQ(std::get<DVal>(json::decode("9223372036854775808")).kind(), DVal::FLOAT);
    EXPECT_EQ(*std::get<DVal>(json::decode("\"\\u00e9\"")).as<std::string>(), "\xc3\xa9");
}

TEST(DeviceJson, DeepNestingFailsInsteadOfExhaustingTheStack) {
    // Exactly MAX_DEPTH nested arrays must still decode, so the limit is inclusive.
    std::string ok(json::MAX_DEPTH, '['), deep(200000, '[');
    ok += std::string(json::MAX_DEPTH, ']');
    EXPECT_EQ(dec(ok).substr(0, 2), "[[");
    EXPECT_EQ(dec(deep), "error: JSON nested too deeply");
    // An object needs a key first, so the second brace fails before any nesting builds up.
    EXPECT_EQ(dec(std::string(200000, '{')), "error: expected a string");
}

TEST(DeviceJson, Base64BothWays) {
    EXPECT_EQ(json::b64("Man"), "TWFu");
    EXPECT_EQ(json::b64("Ma"), "TWE=");
    EXPECT_EQ(json::b64("M"), "TQ==");
    EXPECT_EQ(json::b64(""), "");
    // The bits 111110 111111 111100 are 62, 63 and 60, which covers both "+" and "/".
    EXPECT_EQ(json::b64(std::string("\xfb\xff", 2)), "+/8=");
    EXPECT_EQ(json::unb64("TW E=\n"), "Ma");
    // One character carries only six bits, too few for a byte.
    EXPECT_EQ(json::unb64("T"), "");
    // The URL-safe characters are skipped, not decoded as 62 and 63.
    EXPECT_EQ(json::unb64("-_TWFu=="), "Man");
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths 256 down to 251 meet each remainder modulo 3 twice, so every padding form is
    // covered.
    for (size_t n = 0; n < 6; ++n) EXPECT_EQ(json::unb64(json::b64(all.substr(n))), all.substr(n));
}

}  // namespace
