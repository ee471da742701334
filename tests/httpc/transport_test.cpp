// The applet transport line format: request and response messages both ways,
// what the decoders make of odd lines, and the URL-safe Base64 pair.
#include <gtest/gtest.h>

#include <cstdlib>

#include "httpc/transport.h"

using namespace tavun::httpc;

TEST(HttpcTransport, RequestLineBothWays) {
    // A message is one line of JSON followed by the raw body. The line holds the request's other
    // fields, and the body needs no escaping.
    Request r = Request::make("POST", "http://h/p?q=1");
    r.headers = {{"A", "1"}, {"B", "x\"y"}};
    // The line carries whole milliseconds: 1 s and 500999999 ns are cut, not rounded, to 1500.
    r.timeout = Duration{1, 500999999};
    r.follow = true;
    r.max_redirects = 3;
    r.user_agent = "ua/é";
    // Line feeds inside the body are harmless, since the first one in the message ends the JSON
    // line and the rest is taken as it stands.
    r.body = "line one\nline two\n";
    std::string m = encode_request(r);
    // The exact text pins the order of the fields. Unset optional fields are written as null
    // rather than left out, and characters beyond ASCII stay unescaped.
    EXPECT_EQ(m, "{\"method\":\"POST\",\"url\":\"http://h/p?q=1\",\"headers\":[[\"A\",\"1\"],[\"B\",\"x\\\"y\"]],"
                 "\"timeout_ms\":1500,\"connect_timeout_ms\":null,\"follow\":true,\"max_redirects\":3,"
                 "\"verify\":true,\"nobody\":false,\"accept_encoding\":null,\"user_agent\":\"ua/é\","
                 "\"userpwd\":null}\nline one\nline two\n");
    auto back = decode_request(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->method, "POST");
    EXPECT_EQ(back->url, r.url);
    EXPECT_EQ(back->headers, r.headers);
    ASSERT_TRUE(back->timeout);
    EXPECT_EQ(back->timeout->seconds, 1u);
    // The 999999 ns below a millisecond are lost on the way, so this is not the value that was put
    // in.
    EXPECT_EQ(back->timeout->nanos, 500000000u);
    EXPECT_FALSE(back->connect_timeout);
    EXPECT_TRUE(back->follow);
    EXPECT_EQ(back->max_redirects, 3u);
    EXPECT_EQ(back->user_agent, r.user_agent);
    // null reads back as unset.
    EXPECT_FALSE(back->accept_encoding);
    EXPECT_EQ(back->body, r.body);
}

TEST(HttpcTransport, RequestDecodingTable) {
    struct Case {
        const char* name;
        std::string message;
        bool decodes;
    };
    // A request needs an object with a method and a URL, both strings, in valid UTF-8 and ended by
    // a line feed. After the object, blanks, a tab or a CR may stand before that line feed, but no
    // other text.
    const Case cases[] = {
        {"no url", "{\"method\":\"GET\"}\n", false},
        {"method not a string", "{\"method\":1,\"url\":\"http://h/\"}\n", false},
        {"empty object", "{}\n", false},
        {"array", "[\"GET\",\"http://h/\"]\n", false},
        {"no line feed", "{\"method\":\"GET\",\"url\":\"http://h/\"}", false},
        {"trailing junk", "{\"method\":\"GET\",\"url\":\"http://h/\"} x\n", false},
        {"trailing space", "{\"method\":\"GET\",\"url\":\"http://h/\"} \t\r\n", true},
        {"bad utf-8", "{\"method\":\"GET\",\"url\":\"http://h/\xff\"}\n", false},
        {"minimal", "{\"method\":\"GET\",\"url\":\"http://h/\"}\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_request(c.message).has_value(), c.decodes) << c.name;

    // Once method and url are good, odd optional fields do not refuse the message. Entries that
    // are not a pair of strings are skipped (["B"], 7 and ["D",4]), a negative time-out becomes 0,
    // 2.9 ms is cut to 2, and a value of the wrong type leaves the default.
    auto r = decode_request("{\"url\":\"http://h/\",\"method\":\"GET\",\"method\":\"PUT\","
                            "\"headers\":[[\"A\",\"1\"],[\"B\"],[\"C\",\"3\"],7,[\"D\",4]],\"timeout_ms\":-5,"
                            "\"connect_timeout_ms\":2.9,\"max_redirects\":1e20,\"verify\":0,\"follow\":\"yes\"}\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");  // the first entry of a name counts
    EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"C", "3"}}));
    ASSERT_TRUE(r->timeout);
    EXPECT_EQ(r->timeout->millis(), 0u);
    ASSERT_TRUE(r->connect_timeout);
    EXPECT_EQ(r->connect_timeout->millis(), 2u);
    // 1e20 is held at the largest 32-bit count instead of wrapping.
    EXPECT_EQ(r->max_redirects, 4294967295u);
    EXPECT_TRUE(r->verify);  // not a bool: the default
    EXPECT_FALSE(r->follow);
    // A null time-out equals an absent one, and 20 is the redirect limit when the line names none.
    auto d = decode_request("{\"method\":\"GET\",\"url\":\"u\",\"timeout_ms\":null}\n");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->timeout);
    EXPECT_EQ(d->max_redirects, 20u);
}

// The line's floats are the shortest decimal that reads back exactly, in
// positional form (no exponent), integral ones without a fraction.
TEST(HttpcTransport, FloatsArePositionalShortestDecimals) {
    const std::pair<double, const char*> cases[] = {
        {5e-5, "0.00005"}, {0.25, "0.25"}, {2.0, "2"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
        {1.5e-7, "0.00000015"}, {0.0, "0"},
    };
    for (const auto& [d, text] : cases) {
        Response r;
        r.total_time = d;
        std::string m = encode_response(r);
        // The text is searched rather than parsed, because the printed form of the number is what
        // is being tested.
        size_t at = m.find("\"total_time\":");
        ASSERT_NE(at, std::string::npos) << m;
        // 13 is the length of "total_time" with its two quotes and the colon.
        at += 13;
        // The number ends at the next comma, so this relies on another field following total_time
        // in the line.
        EXPECT_EQ(m.substr(at, m.find(',', at) - at), text) << d;
        // Checks the table itself: the expected text must read back as the same double.
        EXPECT_EQ(std::strtod(text, nullptr), d) << text;
        Result back = decode_response(m);
        ASSERT_TRUE(back.ok()) << m;
        EXPECT_EQ(back.value().total_time, d) << m;
    }
}

TEST(HttpcTransport, ResponsesBothWays) {
    Response r;
    r.status = 200;
    r.headers = {{"Content-Type", "text/plain"}};
    // The byte 0xff cannot occur in UTF-8, so it cannot pass through the JSON line unchanged.
    r.header_block = "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n";
    r.last_header_block = r.header_block;
    r.effective_url = "http://h/";
    r.redirects = 1;
    r.total_time = 0.25;
    r.primary_ip = "127.0.0.1";
    r.primary_port = 8080;
    r.request_size = 77;
    r.body = "a\nb";
    std::string m = encode_response(r);
    // A prefix test: the line must begin with these fields in this order.
    EXPECT_EQ(m.rfind("{\"status\":200,\"headers\":[[\"Content-Type\",\"text/plain\"]],\"header_block\":\"HTTP/1.1 200 OK", 0), 0u) << m;
    Result back = decode_response(m);
    ASSERT_TRUE(back.ok());
    const Response& b = back.value();
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.headers, r.headers);
    // Invalid UTF-8 in a head is carried as U+FFFD.
    EXPECT_EQ(b.header_block, "HTTP/1.1 200 OK\r\nX: \xef\xbf\xbd\r\n\r\n");
    EXPECT_EQ(b.effective_url, r.effective_url);
    EXPECT_EQ(b.redirects, 1u);
    EXPECT_EQ(b.total_time, 0.25);
    EXPECT_EQ(b.primary_port, 8080);
    EXPECT_EQ(b.request_size, 77u);
    // The body travels after the line, so its own line feed survives.
    EXPECT_EQ(b.body, "a\nb");

    // An error is a line with two fields and no body after it. HttpError takes its message first
    // and the code second.
    std::string e = encode_response(HttpError{"Operation timed out after 0 milliseconds", 28});
    EXPECT_EQ(e, "{\"error\":28,\"message\":\"Operation timed out after 0 milliseconds\"}\n");
    Result eb = decode_response(e);
    ASSERT_FALSE(eb.ok());
    EXPECT_EQ(eb.error().code, 28u);
    EXPECT_EQ(eb.error().message, "Operation timed out after 0 milliseconds");
}

TEST(HttpcTransport, ResponseDecodingTable) {
    struct Case {
        const char* name;
        std::string message;
        int64_t error;  // -1: a response
        // A row with error -1 expects a response and compares its status; the other rows compare
        // this text with the error's message.
        const char* text;
        uint16_t status;
    };
    // A line that cannot be read becomes error 8. A numeric "error" makes the result an error:
    // fractions are cut towards zero (-2.7 gives -2) and 1e12 stops at INT32_MAX. An "error" that
    // is no number is ignored, leaving a response, and a status is held between 0 and 65535.
    const Case cases[] = {
        {"no line feed", "{\"status\":200}", 8, "Weird server reply (applet transport)", 0},
        {"not json", "{status}\n", 8, "Weird server reply (applet transport)", 0},
        {"error without message", "{\"error\":7}\n", 7, "request failed", 0},
        {"error fraction", "{\"error\":-2.7,\"message\":\"m\"}\n", -2, "m", 0},
        {"error huge", "{\"error\":1e12,\"message\":\"m\"}\n", INT32_MAX, "m", 0},
        {"error not a number", "{\"error\":\"x\"}\n", -1, "", 0},
        {"array", "[]\n", -1, "", 0},
        {"status clamped", "{\"status\":70000}\n", -1, "", 65535},
        {"status negative", "{\"status\":-1}\n", -1, "", 0},
    };
    for (const auto& c : cases) {
        Result r = decode_response(c.message);
        if (c.error >= -1 && c.error != -1) {
            ASSERT_FALSE(r.ok()) << c.name;
        }
        if (c.error == -1) {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(r.value().status, c.status) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            // The code is stored unsigned, so -2 is compared as its 32-bit two's complement,
            // 4294967294.
            EXPECT_EQ(r.error().code, static_cast<uint32_t>(static_cast<int32_t>(c.error))) << c.name;
            EXPECT_EQ(r.error().message, c.text) << c.name;
        }
    }
    // last_header_block falls back to header_block.
    Result r = decode_response("{\"header_block\":\"H\"}\nbody");
    EXPECT_EQ(r.value().last_header_block, "H");
    EXPECT_EQ(r.value().body, "body");
}

TEST(HttpcTransport, Base64Url) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    // The text uses "-" and "_" for the values 62 and 63 and has no "=" padding. The bytes fb ff
    // split into the six-bit groups 62, 63 and 60, hence "-_8".
    const Case cases[] = {{"\xfb\xff", "-_8"}, {"", ""}, {"a", "YQ"}, {"ab", "YWI"}, {"abc", "YWJj"}, {"\xff\xfe\xfd", "__79"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64url(c.bytes), c.text);
        EXPECT_EQ(unbase64url(c.text), c.bytes) << c.text;
    }
    // One character holds 6 bits, too few for a byte; "!" is outside the alphabet; and a trailing
    // line feed is refused, not skipped.
    for (const char* bad : {"Y", "Y!Q", "YQ\n"}) EXPECT_FALSE(unbase64url(bad)) << bad;
}

// A negative error code comes back as the same code after its own encoding
// (the fuzz target found -8 turning into 2147483647).
TEST(HttpcTransport, NegativeErrorCodeSurvivesItsEncoding) {
    // -8 is held as the unsigned 4294967288. Encoding has to write it signed again: the decoder
    // caps a number that large at 2147483647, which would change the code.
    tavun::httpc::Result r = tavun::httpc::decode_response("{\"error\":-8,\"message\":\"x\"}\n");
    ASSERT_FALSE(r.ok());
    tavun::httpc::Result back = tavun::httpc::decode_response(tavun::httpc::encode_response(r));
    ASSERT_FALSE(back.ok());
    // Comparing the two decoded codes covers the whole path of decoding, encoding and decoding
    // again.
    EXPECT_EQ(back.error().code, r.error().code);
}
