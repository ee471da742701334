// The reply parser on byte strings: each reply type, the failures, and the
// caps on line length, bulk length, array size and nesting.
#include <gtest/gtest.h>

#include <cstring>

#include "redis/redis.h"

using namespace tavun::redis;

namespace {

// Serves as many bytes as asked for until the string runs out, then returns 0, which is the end of
// input behind the "connection closed" rows. Since at never passes bytes.size(), the subtraction
// in read cannot wrap.
struct StringSource : ByteSource {
    std::string bytes;
    size_t at = 0;
    explicit StringSource(std::string b) : bytes(std::move(b)) {}
    long read(char* buffer, size_t length) override {
        size_t n = std::min(length, bytes.size() - at);
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return static_cast<long>(n);
    }
};

// Puts a comma after every element, the last one too, so an array of bulk a and integer 1 shows as
// [$a,:1,]. An empty bulk string is "$" and stays distinct from "null".
std::string show(const RespValue& v) {
    switch (v.type) {
        case RespValue::Type::SimpleString: return "+" + v.text;
        case RespValue::Type::Error: return "-" + v.text;
        case RespValue::Type::Integer: return ":" + std::to_string(v.integer);
        case RespValue::Type::Bulk: return "$" + v.text;
        case RespValue::Type::Null: return "null";
        case RespValue::Type::Array: {
            std::string out = "[";
            for (const RespValue& i : v.items) out += show(i) + ",";
            return out + "]";
        }
    }
    return "?";
}

// n arrays of one element around the integer 1.
std::string nested(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "*1\r\n";
    // For n = 2 this gives *1\r\n*1\r\n:1\r\n.
    return s + ":1\r\n";
}

// Reads a single reply and does not check for bytes left after it. An error reply from the server
// is a parsed value and shows with "-"; only a reply that could not be read gives "fail:".
std::string parse(const std::string& bytes) {
    StringSource src(bytes);
    Reader r(src);
    ReplyResult res = read_reply(r);
    return res.value ? show(*res.value) : "fail:" + res.error;
}

TEST(Resp, EncodesArraysOfBulkStrings) {
    // The explicit lengths keep the NUL inside a\0b, where a plain literal would end. The 29 bytes
    // are 4 for the array header, 9 for SET, 7 for k and 9 for a\0b.
    EXPECT_EQ(encode_resp_command({"SET", "k", std::string("a\0b", 3)}), std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na\0b\r\n", 29));
    EXPECT_EQ(encode_resp_command({}), "*0\r\n");
}

// The oversized bulk row has no body, yet expects the length error, so the length must be refused
// before any body is read. In the nested(30) row the innermost array shows as [:1,] and each of
// the 29 around it adds a comma after its element, hence 29 "]," and a final "]".
TEST(Resp, RepliesAndFailures) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"+OK\r\n", "+OK"},
        {"+OK\n", "+OK"},
        {"-ERR wrong\r\n", "-ERR wrong"},
        {":42\r\n", ":42"},
        {":-9223372036854775808\r\n", ":-9223372036854775808"},
        {":x\r\n", "fail:RESP integer does not parse"},
        {":99999999999999999999\r\n", "fail:RESP integer does not parse"},
        {"$3\r\nabc\r\n", "$abc"},
        {std::string("$3\r\n\xff\0\n\r\n", 9), std::string("$\xff\0\n", 4)},
        {"$0\r\n\r\n", "$"},
        {"$-1\r\n", "null"},
        {"$3\r\nabcXY", "fail:RESP bulk string not terminated"},
        {"$5\r\nab", "fail:connection closed"},
        {"$x\r\n", "fail:RESP bulk length does not parse"},
        {"$536870913\r\n", "fail:RESP bulk length too large"},
        {"*2\r\n$1\r\na\r\n:1\r\n", "[$a,:1,]"},
        {"*-1\r\n", "null"},
        {"*0\r\n", "[]"},
        {"*2\r\n:1\r\n", "fail:connection closed"},
        // Any count is taken, and nothing is reserved for it: the reply
        // holds what arrived.
        {"*1048577\r\n", "fail:connection closed"},
        {"*4611686018427387904\r\n:1\r\n", "fail:connection closed"},
        {"!3\r\n", "fail:Invalid RESP type prefix: 33"},
        {"", "fail:connection closed"},
        {"+no line end", "fail:RESP line missing or too long"},
        {"+" + std::string(70000, 'a') + "\r\n", "fail:RESP line missing or too long"},
        {nested(40), "fail:RESP reply nested too deeply"},
        {nested(30), std::string(30, '[') + ":1," + [] { std::string t; for (int i = 0; i < 29; ++i) t += "],"; return t + "]"; }()},
    };
    // The input is cut to 40 bytes in the message because one row is 70000 bytes long.
    for (const Case& c : cases) EXPECT_EQ(parse(c.in), c.out) << c.in.substr(0, 40);
}

}  // namespace
