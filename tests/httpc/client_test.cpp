// The HTTP client against a scripted loopback server that records the
// request bytes, and its URL splitting and reference resolution.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "httpc/client.h"
#include "deflate/deflate.h"
#include "support/scripted_http.h"

using namespace tavun::httpc;

namespace {

// The loopback server that records each request and plays its reply in
// pieces (tests/support/scripted_http.h).
using Scripted = testsupport::ScriptedHttp;

// Unwraps a transfer that should have succeeded. ADD_FAILURE marks the test failed without ending
// it, so the caller goes on with an empty Response and its later expectations still run; value()
// is not touched on an error.
Response ok(const Result& r) {
    if (!r) ADD_FAILURE() << r.error().code << " " << r.error().message;
    return r.ok() ? r.value() : Response{};
}
// The mirror of ok(): an unexpected success is recorded, and a default HttpError goes back in
// place of reading error() from a result that has none.
HttpError err(const Result& r) {
    if (r.ok()) ADD_FAILURE() << "expected an error";
    return r.ok() ? HttpError{} : r.error();
}

}  // namespace

TEST(HttpcUrl, ParsesTable) {
    // path holds the path and the query together, as they go into the request line. The fragment
    // is dropped, and a query straight after the host gets a "/" in front: "?q=1#f" becomes
    // "/?q=1".
    struct Case { const char* text; const char* scheme; const char* host; uint16_t port; const char* path; };
    const Case cases[] = {
        {"127.0.0.1/x", "http", "127.0.0.1", 80, "/x"},
        {"127.0.0.1:8080", "http", "127.0.0.1", 8080, "/"},
        {"HTTPS://127.0.0.1", "https", "127.0.0.1", 443, "/"},
        {"http://127.0.0.1?q=1#f", "http", "127.0.0.1", 80, "/?q=1"},
        {"http://127.0.0.1#f", "http", "127.0.0.1", 80, "/"},
        {"http://127.0.0.1:+81/", "http", "127.0.0.1", 81, "/"},
        {"http://127.0.0.1:/", "http", "127.0.0.1", 80, "/"},
        {"http://[::1]:x/", "http", "::1", 80, "/"},
        {"http://[::1]:8080/a", "http", "::1", 8080, "/a"},
        // "://" inside a path or query is no scheme.
        {"h/login?next=https://x/", "http", "h", 80, "/login?next=https://x/"},
        {"h?u=ftp://x", "http", "h", 80, "/?u=ftp://x"},
    };
    for (const auto& c : cases) {
        auto r = parse_url(c.text);
        // Fatal on purpose: value() below needs a parsed URL.
        ASSERT_TRUE(r.ok()) << c.text;
        const Url& u = r.value();
        EXPECT_EQ(u.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
    }
    // The user information is kept raw: %40 is not decoded and the second colon stays. The host
    // starts after the "@", so the escaped one inside the name does not end it early.
    auto ui = parse_url("http://a%40b:p:w@h:81/").value();
    EXPECT_EQ(*ui.userinfo, "a%40b:p:w");
    EXPECT_EQ(ui.host, "h");
    EXPECT_EQ(ui.port, 81);
}

TEST(HttpcUrl, ErrorsTable) {
    struct Case { const char* text; uint32_t code; const char* message; };
    // Code 1 is an unsupported scheme, named in lower case however it was typed; code 3 is a URL
    // that cannot be read. 65536 is one past the largest 16-bit port, and it gets the same text as
    // a port with letters in it.
    const Case cases[] = {
        {"ftp://127.0.0.1/", 1, "Protocol \"ftp\" not supported"},
        {"FTP://127.0.0.1/", 1, "Protocol \"ftp\" not supported"},
        {"http://127.0.0.1:65536/", 3, "Port number was not a decimal number"},
        {"http://127.0.0.1:8x/", 3, "Port number was not a decimal number"},
        {"http://[::1/", 3, "URL using bad/illegal format or missing URL"},
        {"http://:8080/", 3, "URL using bad/illegal format or missing URL"},
        {"http:///x", 3, "URL using bad/illegal format or missing URL"},
        // Bytes that would split the request line.
        {"http://h/a\r\nX-Evil: 1", 3, "URL using bad/illegal format or missing URL"},
        {"http://h/a b", 3, "URL using bad/illegal format or missing URL"},
    };
    for (const auto& c : cases) {
        auto r = parse_url(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().code, c.code) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(HttpcUrl, ResolveTable) {
    struct Case { const char* base; const char* ref; const char* want; };
    const Case cases[] = {
        {"http://127.0.0.1/a/b", "../c", "http://127.0.0.1/a/../c"},
        // RFC 3986: a query-only reference keeps the path; an empty one is the base.
        {"http://127.0.0.1/a/b?x", "?y", "http://127.0.0.1/a/b?y"},
        {"http://127.0.0.1/a/b?x", "", "http://127.0.0.1/a/b?x"},
        {"https://127.0.0.1/a", "//127.0.0.2/p", "https://127.0.0.2/p"},
        {"http://127.0.0.1:8080/a", "/p", "http://127.0.0.1:8080/p"},
        {"127.0.0.1:x", "/p", "/p"},
        {"http://127.0.0.1/a/b?x=1", "next", "http://127.0.0.1/a/next"},
        {"http://h/", "/login?next=https://x/", "http://h/login?next=https://x/"},
        {"http://h/a", "HTTPS://o/p", "HTTPS://o/p"},
        {"http://[::1]:81/a", "b", "http://[::1]:81/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(HttpcTransfer, RequestBytes) {
    // The outer list has one reply per connection, and both requests below ask for the connection
    // to be closed, so two replies serve two performs. The second reply has no length; its body
    // ends when the server closes.
    Scripted s({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
                {"HTTP/1.1 200\r\n\r\n"}});
    auto r = ok(perform(Request::make("GET", s.url("/a?b=1#frag"))));
    std::string host = "127.0.0.1:" + std::to_string(s.port());
    // The whole head is compared, so the order of the header lines is pinned as well as their
    // text. "#frag" stays on the client's side.
    std::string want = "GET /a?b=1 HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.requests()[0], want);
    // request_size counts the bytes sent, which for this GET are the head alone.
    EXPECT_EQ(r.request_size, want.size());
    EXPECT_EQ(r.body, "hi");
    EXPECT_EQ(r.primary_ip, "127.0.0.1");

    Request post = Request::make("POST", s.url("/f"));
    post.body = "x=1";
    post.user_agent = "t/1";
    // Setting this field at all is what adds the Accept-Encoding line; the GET above left it unset
    // and sent none.
    post.accept_encoding = "";
    post.userpwd = "a%20b:c+d";
    auto r2 = ok(perform(post));
    EXPECT_EQ(r2.status, 200);
    // The request has no header list of its own, so the Content-Length (3, for "x=1") and the form
    // Content-Type come from the client.
    ASSERT_EQ(s.requests().size(), 2u);
    // The credentials are sent as given: no percent-decoding.
    EXPECT_EQ(s.requests()[1], "POST /f HTTP/1.1\r\nHost: " + host +
                                 "\r\nAuthorization: Basic YSUyMGI6Yytk\r\nUser-Agent: t/1\r\nAccept: */*\r\n"
                                 "Accept-Encoding: deflate, gzip\r\nContent-Length: 3\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\nx=1");
}

// Code 43 rather than 7, the code ConnectFailures expects for this same port, shows that the check
// comes before any connection is tried.
TEST(HttpcTransfer, RefusesControlBytes) {
    struct Case { const char* method; const char* name; const char* value; };
    // A space is refused in a method or a header name, where it would end the token. The values
    // are refused for CR LF, for a bare LF and for another control byte.
    const Case cases[] = {
        {"GET\r\nX", "A", "1"}, {"GE T", "A", "1"}, {"GET", "A\r\nB", "1"}, {"GET", "A B", "1"},
        {"GET", "A", "1\r\nX-Evil: 2"}, {"GET", "A", "1\nX"}, {"GET", "A", "1\x01"},
    };
    for (const auto& c : cases) {
        Request r = Request::make(c.method, "http://127.0.0.1:9/");
        r.headers.emplace_back(c.name, c.value);
        EXPECT_EQ(err(perform(r)).code, 43u) << c.method << "|" << c.name << "|" << c.value;
    }
    // The user agent has a field of its own and does not pass through the header list, so it needs
    // its own check.
    Request ua = Request::make("GET", "http://127.0.0.1:9/");
    ua.user_agent = "x\r\nCookie: y";
    EXPECT_EQ(err(perform(ua)).code, 43u);
}

TEST(HttpcTransfer, ResponseShapes) {
    std::string gz;
    {
        // gzip of "hello" (fixed bytes, checked by round trip below).
        static const unsigned char raw[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48,
                                            0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
        gz.assign(reinterpret_cast<const char*>(raw), sizeof raw);
        // The fixture is proved first, so that a failing gzip row below points at the client and
        // not at the bytes.
        auto d = tavun::deflate::gunzip(gz);
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d.value(), "hello");
    }
    // body_or_message is the expected body when code is 0 and the expected error message
    // otherwise; status is compared for successes alone.
    struct Case {
        const char* name;
        // The pieces are sent apart, so that a body can arrive over several reads.
        std::vector<std::string> pieces;
        bool accept;
        uint32_t code;  // 0: success
        std::string body_or_message;
        uint16_t status;
    };
    // Without a usable length the body runs to the close, which is also how "Content-Length: five"
    // is treated. A valid length cuts extra bytes off, and a short body reports the rest: 5
    // announced less 3 received leaves 2. A 100 head is skipped in favour of the next one, but 101
    // is taken as the final answer. A 204 has no body whatever its length says.
    const std::vector<Case> cases = {
        {"no reason", {"HTTP/1.1 200\r\n\r\nabc"}, false, 0, "abc", 200},
        {"bad status", {"HTTP/1.1 abc OK\r\n\r\n"}, false, 8, "Weird server reply", 0},
        {"empty", {""}, false, 52, "Empty reply from server", 0},
        {"half head", {"HTTP/1.1 200 OK\r\n"}, false, 52, "Empty reply from server", 0},
        {"interim", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 C\r\nContent-Length: 1\r\n\r\nz"}, false, 0, "z", 201},
        {"chunked ext", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;n=v\r\nabc\r\n", "2\r\nde\r\n0\r\n"}, false, 0, "abcde", 200},
        {"chunk bad", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n"}, false, 56, "invalid chunk size", 0},
        {"chunk short", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, false, 18, "transfer closed with outstanding read data remaining", 0},
        {"length extra", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678"}, false, 0, "12345", 200},
        {"length short", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n123"}, false, 18, "transfer closed with 2 bytes remaining to read", 0},
        {"length words", {"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\n123", "45"}, false, 0, "12345", 200},
        {"close", {"HTTP/1.1 101 S\r\n\r\nab", "cd"}, false, 0, "abcd", 101},
        {"204", {"HTTP/1.1 204 N\r\nContent-Length: 3\r\n\r\nabc"}, false, 0, "", 204},
        {"gzip kept", {"HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\n\r\n" + gz}, false, 0, gz, 200},
        {"gzip", {"HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\n\r\n" + gz}, true, 0, "hello", 200},
        {"gzip bad", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot gzip"}, true, 61, "", 0},
    };
    for (const auto& c : cases) {
        Scripted s({c.pieces}, 5);
        Request r = Request::make("GET", s.url());
        // Decoding depends on the request, not on the reply alone: the two rows with the same gzip
        // reply differ in this field, and without it the compressed bytes are returned as they
        // came.
        if (c.accept) r.accept_encoding = "";
        Result res = perform(r);
        if (c.code == 0) {
            Response resp = ok(res);
            EXPECT_EQ(resp.body, c.body_or_message) << c.name;
            EXPECT_EQ(resp.status, c.status) << c.name;
        } else {
            HttpError e = err(res);
            EXPECT_EQ(e.code, c.code) << c.name;
            // A row without a message checks the code alone.
            if (!c.body_or_message.empty()) {
                EXPECT_EQ(e.message, c.body_or_message) << c.name;
            }
        }
    }
}

TEST(HttpcTransfer, BoundsAndTimeouts) {
    {
        Scripted s({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')}});
        Request r = Request::make("GET", s.url());
        // Half of the 100 bytes the server announces and sends.
        r.max_body = 50;
        EXPECT_EQ(err(perform(r)).code, 63u);
    }
    {
        // A single header line of over 5000 bytes, against a limit of 1000 for the whole head.
        Scripted s({{"HTTP/1.1 200 OK\r\n" + std::string(5000, 'a') + ": b\r\n\r\n"}});
        Request r = Request::make("GET", s.url());
        r.max_head = 1000;
        EXPECT_EQ(err(perform(r)).code, 100u);
    }
    {
        // A peer that keeps trickling is still ended by the total time-out.
        std::vector<std::string> trickle = {"HTTP/1.1 200 OK\r\n\r\n"};
        // There is no Content-Length, so each byte is progress and the body stays open until the
        // server closes. Progress must not restart the clock.
        for (int i = 0; i < 40; i++) trickle.push_back("x");
        Scripted s({trickle}, 25);
        Request r = Request::make("GET", s.url());
        // Seconds, then nanoseconds: 200000000 ns are the 200 milliseconds of the message below.
        r.timeout = Duration{0, 200000000};
        HttpError e = err(perform(r));
        EXPECT_EQ(e.code, 28u);
        EXPECT_EQ(e.message, "Operation timed out after 200 milliseconds");
    }
}

TEST(HttpcTransfer, Redirects) {
    // Declared before the redirecting server, whose second reply needs this one's URL.
    Scripted target({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    std::string loc = target.url("/t");
    // The chain is POST /a, then 307 to /b on the same server, then 303 to /t on the other one.
    // The 307 keeps the method and the body; the 303 turns the request into a GET.
    Scripted s({{"HTTP/1.1 307 T\r\nLocation: /b\r\n\r\n"},
                {"HTTP/1.1 303 S\r\nLocation: " + loc + "\r\n\r\n"}});
    Request r = Request::make("POST", s.url("/a"));
    r.body = "q";
    r.follow = true;
    r.userpwd = "u:p";
    r.headers = {{"Cookie", "c=1"}, {"X", "y"}};
    auto resp = ok(perform(r));
    EXPECT_EQ(resp.body, "ok");
    EXPECT_EQ(resp.redirects, 2u);
    // The URL of the last hop, not the one asked for.
    EXPECT_EQ(resp.effective_url, loc);
    ASSERT_EQ(s.requests().size(), 2u);
    EXPECT_EQ(s.requests()[1].substr(0, 13), "POST /b HTTP/");
    // The body follows the blank line again on the second hop.
    EXPECT_NE(s.requests()[1].find("\r\n\r\nq"), std::string::npos);
    ASSERT_EQ(target.requests().size(), 1u);
    // Another port: credentials and cookies stay behind.
    EXPECT_EQ(target.requests()[0].find("Authorization"), std::string::npos);
    EXPECT_EQ(target.requests()[0].find("Cookie"), std::string::npos);
    // An ordinary header still goes along to the other origin.
    EXPECT_NE(target.requests()[0].find("X: y"), std::string::npos);
    EXPECT_EQ(target.requests()[0].substr(0, 6), "GET /t");

    // One scripted reply is enough: with a limit of 0 the first redirect already exceeds it, so /x
    // is not requested.
    Scripted limit({{"HTTP/1.1 302 F\r\nLocation: /x\r\n\r\n"}});
    Request l = Request::make("GET", limit.url());
    l.follow = true;
    l.max_redirects = 0;
    HttpError e = err(perform(l));
    EXPECT_EQ(e.code, 47u);
    EXPECT_EQ(e.message, "Maximum (0) redirects followed");
}

TEST(HttpcTransfer, ConnectFailures) {
    HttpError refused = err(perform(Request::make("GET", "http://127.0.0.1:9/")));
    EXPECT_EQ(refused.code, 7u);
    // rfind at position 0 is a prefix test; the system's own reason follows and may differ between
    // platforms.
    EXPECT_EQ(refused.message.rfind("Failed to connect to 127.0.0.1 port 9: ", 0), 0u) << refused.message;
    // The top-level name "invalid" is reserved, so this host cannot exist.
    HttpError unknown = err(perform(Request::make("GET", "http://no-such-host.invalid/")));
    EXPECT_EQ(unknown.code, 6u);
    EXPECT_EQ(unknown.message, "Could not resolve host: no-such-host.invalid");
}

TEST(HttpcTransfer, CredentialsOnlyToTheFirstOrigin) {
    // The request head of a later hop: the caller's Authorization, Cookie
    // and user credentials go only where the scheme, host and port are those
    // of the first URL (https to http on the same host is another origin).
    Request r = Request::make("GET", "https://h/a");
    // "dTpw" in the loop below is the Base64 of "u:p". To the first origin both Authorization
    // lines are sent, this one and the caller's own.
    r.userpwd = "u:p";
    // The lower-case "cookie" shows that the name is recognised in any case and still sent as the
    // caller spelled it.
    r.headers = {{"Authorization", "Bearer t"}, {"cookie", "c=1"}, {"X", "y"}};
    struct Case {
        const char* next;
        bool same;
    };
    const Case cases[] = {
        {"https://h/b", true}, {"https://H:443/b", true}, {"http://h/b", false}, {"https://h:8443/b", false},
        {"https://other/b", false},
    };
    const Url first = parse_url(r.url).value();
    for (const auto& c : cases) {
        Url next = parse_url(c.next).value();
        // The head is built directly, so hops over https can be checked without a server.
        std::string head = request_head(r, next, first, "GET", "");
        for (const char* h : {"Authorization: Basic dTpw\r\n", "Authorization: Bearer t\r\n", "cookie: c=1\r\n"})
            EXPECT_EQ(head.find(h) != std::string::npos, c.same) << c.next << " " << h;
        EXPECT_NE(head.find("X: y\r\n"), std::string::npos) << c.next;
    }
}
