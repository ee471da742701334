// The pure units of the server: response serialization, route patterns,
// percent-decoding, the query's array and the $_SERVER key of a header.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "http/http.h"
#include "http/idle.h"
#include "http/parse.h"
#include "http/runner.h"
#include "program.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun::http;

namespace {

TEST(HttpResponseWriting, Serialization) {
    HttpResponse ok;
    ok.body = "OK";
    EXPECT_EQ(serialize_response(ok, true, false),
              "HTTP/1.1 200 OK\r\nServer: Tavun-Native/0.1\r\nContent-Length: 2\r\n"
              "Content-Type: text/html; charset=UTF-8\r\nConnection: keep-alive\r\n\r\nOK");

    HttpResponse r;
    r.status = 202;
    r.body = "body";
    r.headers = {{"content-type", "text/x"},   {"Content-Length", "99"},   {"CONNECTION", "upgrade"},
                 {"Set-Cookie", "a=1"},        {"Set-Cookie", "b=2"},      {"X-Split", "a\r\nInjected: 1"},
                 {"Bad\r\nInjected", "1"},     {"X-Colon:Evil", "1"},      {"", "empty name"},
                 {"X-Lf\nName", "1"}};
    EXPECT_EQ(serialize_response(r, false, true),
              "HTTP/1.1 202 Unknown\r\nServer: Tavun-Native/0.1\r\nContent-Length: 4\r\n"
              "content-type: text/x\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Split: aInjected: 1\r\n"
              "Connection: close\r\n\r\n");

    HttpResponse nf = status_response(404);
    EXPECT_EQ(nf.body, "404 Not Found\n");
    EXPECT_EQ(status_response(426).body, "426 Unknown\n");
    EXPECT_EQ(std::string(reason_phrase(431)), "Request Header Fields Too Large");
    EXPECT_EQ(std::string(reason_phrase(0)), "Unknown");
    EXPECT_FALSE(valid_response_header_name("A:B"));
    EXPECT_TRUE(valid_response_header_name("X-Ok_1"));
}

TEST(HttpRoutes, Patterns) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
        const char* captures;  // name=value;...
    } cases[] = {
        {"/users/{id}", "/users/42", true, "id=42;"},
        {"/users/{id}", "/users/42/", true, "id=42;"},
        {"/users/{id}", "/users", false, ""},
        {"/users/{id}", "/users/42/edit", false, ""},
        {"/a/{x}/b", "/a//b", true, "x=;"},
        {"/Users", "/users", false, ""},
        {"/", "", true, ""},
        {"/{}", "/{}", true, ""},
        // Decoded as a query value: the escape and the "+" both become
        // spaces, and a "+" wanted as itself comes as %2B.
        {"/files/{name}", "/files/a%20b+c", true, "name=a b c;"},
        {"/files/{name}", "/files/a%2Bb", true, "name=a+b;"},
        {"/files/{name}", "/files/%zz", true, "name=%zz;"},
        // A capture takes its segment whatever it decodes to, a slash or
        // the parent directory included: the handler judges its value.
        {"/files/{name}", "/files/a%2Fb", true, "name=a/b;"},
        {"/files/{name}", "/files/..", true, "name=..;"},
        {"/files/{name}", "/files/%2e%2e", true, "name=..;"},
        {"/files/{name}", "/files/%ff", true, "name=\xEF\xBF\xBD;"},
        {"/files/{name}", "/files/a..b", true, "name=a..b;"},
        {"/files/{name}", "/files/v1..2.tar", true, "name=v1..2.tar;"},
        {"/files/{name}", "/files/.hidden", true, "name=.hidden;"},
        {"/{a}/{b}", "/x/y", true, "a=x;b=y;"},
    };
    for (const Case& c : cases) {
        auto m = match_route(c.pattern, c.path);
        EXPECT_EQ(m.has_value(), c.match) << c.pattern << " " << c.path;
        if (!m) continue;
        std::string got;
        for (const Capture& cap : *m) got += cap.name + "=" + cap.value + ";";
        EXPECT_EQ(got, c.captures) << c.pattern << " " << c.path;
    }
}

TEST(HttpRoutes, SelectionAnswers404And405WithoutRunningScripts) {
    register_program();
    RouteTable routes = {{"GET", "/a", tavun_pval_null()}, {"POST", "/a", tavun_pval_null()},
                         {"GET", "/b", tavun_pval_null()}};
    HttpRequest r{};
    r.method = std::string("PUT");
    r.path = std::string("/a");
    HttpResponse put = handle_route_request(r, routes, 0);
    EXPECT_EQ(put.status, 405);
    ASSERT_EQ(put.headers.size(), 2u);
    EXPECT_EQ(put.headers[1].first, "Allow");
    EXPECT_EQ(put.headers[1].second, "GET, POST");
    r.path = "/none";
    EXPECT_EQ(handle_route_request(r, routes, 0).status, 404);
    EXPECT_EQ(handle_route_request(r, {}, 0).status, 404);
    r.method = "get";
    r.path = "/b";
    EXPECT_EQ(handle_route_request(r, routes, 0).status, 405) << "methods compare case-sensitively";
}

TEST(HttpQuery, DecodingAndServerKeys) {
    EXPECT_EQ(url_decode_bytes("a+b%41%4"), "a bA%4");
    EXPECT_EQ(url_decode_bytes("%zz%e4%bd%a0"), "%zz\xe4\xbd\xa0");
    EXPECT_EQ(url_decode_bytes("a+b", false), "a+b");
    EXPECT_EQ(url_decode_bytes(""), "");
    EXPECT_EQ(server_header_key("content-Type"), "CONTENT_TYPE");
    EXPECT_EQ(server_header_key("Content-Length"), "CONTENT_LENGTH");
    EXPECT_EQ(server_header_key("x-forwarded_for"), "HTTP_X_FORWARDED_FOR");
    EXPECT_EQ(server_header_key("\xc3\xa9-a"), "HTTP_\xc3\xa9_A");
}

// REMOTE_ADDR and REMOTE_PORT of a peer text. A bracketed address without
// a port ("[::1]", what a FastCGI peer is once its port is cut) is all
// host: cut at its last ":" it would give the address ":", which names no
// peer.
TEST(HttpQuery, PeerAddressParts) {
    struct Case {
        const char* peer;
        const char* host;
        const char* port;
    } cases[] = {
        {"[::1]:52000", "::1", "52000"}, {"192.168.1.2:80", "192.168.1.2", "80"}, {"pipe", "pipe", ""},
        {"127.0.0.1", "127.0.0.1", ""},  {"[::1]", "::1", ""},                   {"[[x]]:1", "x", "1"},
    };
    for (const Case& c : cases) {
        PeerParts p = split_peer(c.peer);
        EXPECT_EQ(p.host, c.host) << c.peer;
        EXPECT_EQ(p.port, c.port) << c.peer;
    }
}

}  // namespace

namespace {

TEST(HttpIdleCollector, Settings) {
    struct Case {
        const char* idle;
        const char* ms;
        const char* log;
        bool on;
        long long want_ms;
        bool want_log;
    } cases[] = {
        {nullptr, nullptr, nullptr, true, 5000, false}, {"0", "250", "1", false, 250, true},
        {"00", "+250", "0", true, 250, false},          {"false", "abc", "yes", true, 5000, false},
        {"no", "0", "1", true, 0, true},                {"1", "-5", nullptr, true, 5000, false},
        {nullptr, "", nullptr, true, 5000, false},      {nullptr, "99999999999999999999", nullptr, true, 5000, false},
        {nullptr, "10ms", nullptr, true, 5000, false},
    };
    auto set = [](const char* name, const char* v) {
        if (v) ::setenv(name, v, 1);
        else ::unsetenv(name);
    };
    for (const Case& c : cases) {
        set("TAVUN_GC_IDLE", c.idle);
        set("TAVUN_GC_IDLE_MS", c.ms);
        set("TAVUN_GC_IDLE_LOG", c.log);
        idle::Settings s = idle::settings_from_environment();
        std::string label = std::string(c.idle ? c.idle : "-") + "/" + (c.ms ? c.ms : "-");
        EXPECT_EQ(s.on, c.on) << label;
        EXPECT_EQ(s.idle.count(), c.want_ms) << label;
        EXPECT_EQ(s.log, c.want_log) << label;
    }
    set("TAVUN_GC_IDLE", nullptr);
    set("TAVUN_GC_IDLE_MS", nullptr);
    set("TAVUN_GC_IDLE_LOG", nullptr);
}

// The event loop's scanner, fed a request a byte at a time, waits until its
// last byte and then calls it complete at exactly its length (what follows
// is the next request's); a request the reader refuses at once is the
// reader's as soon as the refusal can be told; 100 Continue is due only
// between the head and the first body byte.
TEST(RequestScanner, AgreesWithTheReaderByteByByte) {
    using State = RequestScanner::State;
    struct Case {
        const char* name;
        std::string request;
        State end;       // the state once the whole text is fed
        size_t length;   // COMPLETE: the request's length
    } cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next", State::COMPLETE, 27},
        {"bare line feeds", "GET / HTTP/1.1\nA: b\n\n", State::COMPLETE, 21},
        {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::COMPLETE, 22},
        {"length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET", State::COMPLETE, 41},
        {"chunked with trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x\r\nabc\r\n0\r\nT: 1\r\n\r\n",
         State::COMPLETE, 68},
        {"header without colon", "GET / HTTP/1.1\r\nnocolon\r\n", State::PARSER, 0},
        {"length above the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", State::PARSER, 0},
        {"both framings", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         State::PARSER, 0},
        {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::PARSER, 0},
        {"chunk without CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY", State::PARSER, 0},
        {"control byte in the request line", "GET /a\rb HTTP/1.1\r\n", State::PARSER, 0},
        {"bare CR in a header line", "GET / HTTP/1.1\r\nA: b\rC: d\r\n", State::PARSER, 0},
        {"bare CR in a chunk extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;a\rb\r\n",
         State::PARSER, 0},
        {"NUL in a trailer", std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: \0\r\n", 56),
         State::PARSER, 0},
        {"length with a sign", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", State::PARSER, 0},
        {"head still arriving", "GET / HTTP/1.1\r\nX: y", State::MORE, 0},
        {"body still arriving", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", State::MORE, 0},
    };
    for (const Case& c : cases) {
        RequestScanner scan(100);
        RequestScanner::Extent e{State::MORE, 0, false};
        size_t fed = 0;
        while (fed < c.request.size()) {
            e = scan.feed(std::string_view(c.request).substr(0, ++fed));
            if (e.state != State::MORE) break;
        }
        EXPECT_EQ(e.state, c.end) << c.name;
        if (c.end == State::COMPLETE) {
            EXPECT_EQ(e.length, c.length) << c.name;
            EXPECT_EQ(fed, c.length) << c.name << ": complete at its last byte, not before";
            // The reader takes exactly as many bytes for that request.
            size_t pos = 0;
            Reader reader;
            reader.fill = [&](char* into, size_t length) -> long {
                size_t n = std::min(length, c.request.size() - pos);
                std::memcpy(into, c.request.data() + pos, n);
                pos += n;
                return static_cast<long>(n);
            };
            HttpRequest request;
            EXPECT_FALSE(read_request(reader, request, 100).has_value()) << c.name;
            EXPECT_EQ(reader.request_bytes, c.length) << c.name;
        }
    }
    RequestScanner scan(100);
    const std::string head = "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    EXPECT_FALSE(scan.feed(std::string_view(head).substr(0, head.size() - 1)).interim);
    EXPECT_TRUE(scan.feed(head).interim);
    EXPECT_FALSE(scan.feed(head + "a").interim);
    EXPECT_EQ(scan.feed(head + "ab").state, State::COMPLETE);
}

}  // namespace

namespace {

// A connected pair: a loopback TCP one, or a Unix-domain one (as a pipe's).
std::pair<int, int> connected_pair(bool tcp) {
    int sv[2] = {-1, -1};
    if (!tcp) {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        return {sv[0], sv[1]};
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {server, client};
}

// Whether a read on `fd` ends at once (its read side was shut down) rather
// than waiting for bytes.
bool reading_shut(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// A stop shuts down the reading side of idle TCP connections at once and
// of a busy one when its request ends, TLS ones too (a TLS stream runs over
// TCP, and its reader then sees the stream end); a pipe connection is never
// shut down so, idle or busy.
TEST(HttpLifecycle, StopShutsDownTcpReading) {
    struct Case {
        const char* name;
        bool tcp, tls, busy;
        bool shut;
    } cases[] = {
        {"idle plain TCP", true, false, false, true},
        {"busy plain TCP", true, false, true, true},
        {"idle TLS", true, true, false, true},
        {"busy TLS", true, true, true, true},
        {"idle pipe", false, false, false, false},
        {"busy pipe", false, false, true, false},
    };
    auto control = lifecycle::Control::create();
    std::unique_ptr<lifecycle::Run> run = control->begin();
    ASSERT_TRUE(run);
    struct Held {
        int server, client;
        std::unique_ptr<lifecycle::Registration> reg;
        std::optional<lifecycle::Activity> activity;
    };
    std::vector<Held> held;
    held.reserve(std::size(cases));
    for (const Case& c : cases) {
        auto [server, client] = connected_pair(c.tcp);
        ASSERT_GE(server, 0) << c.name;
        Held& h = held.emplace_back(Held{server, client, control->register_connection(::dup(server), c.tls), {}});
        ASSERT_TRUE(h.reg) << c.name;
        if (c.busy) {
            std::optional<lifecycle::Activity> a = lifecycle::Activity::begin(h.reg->connection());
            ASSERT_TRUE(a) << c.name;
            h.activity.emplace(std::move(*a));
        }
    }
    EXPECT_TRUE(control->request_stop());
    for (size_t i = 0; i < held.size(); i++) {
        EXPECT_EQ(reading_shut(held[i].server), cases[i].shut && !cases[i].busy) << cases[i].name << ", at the stop";
        held[i].activity.reset();
        EXPECT_EQ(reading_shut(held[i].server), cases[i].shut) << cases[i].name << ", after its request";
    }
    for (Held& h : held) {
        h.reg.reset();
        ::close(h.server);
        ::close(h.client);
    }
    run.reset();
}

}  // namespace
