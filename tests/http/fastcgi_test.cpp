// FastCGI on the HTTP listener: record padding, the name-value stream, the
// request the parameters describe (the front server's client address, HTTPS
// and port), the answer records, the peer and enable checks, and round
// trips through a real nginx with fastcgi_pass and kept connections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "http/fastcgi.h"
#include "http/http_support.h"
#include "support/nginx.h"

using namespace tavun::http;

namespace {

std::string pair(std::string_view n, std::string_view v) {
    std::string out;
    for (size_t len : {n.size(), v.size()}) {
        if (len < 128) out.push_back(static_cast<char>(len));
        else out += {static_cast<char>(0x80 | (len >> 24)), static_cast<char>((len >> 16) & 0xFF),
                     static_cast<char>((len >> 8) & 0xFF), static_cast<char>(len & 0xFF)};
    }
    return out + std::string(n) + std::string(v);
}

TEST(FastCgiRecords, PaddingParseAndAnswerSplit) {
    std::string r = fcgi_record(6, 1, std::string(37, 'x'));
    EXPECT_EQ(r.size(), 8u + 37 + 3);
    EXPECT_EQ(r.substr(0, 8), std::string("\x01\x06\x00\x01\x00\x25\x03\x00", 8));
    FcgiRecord rec;
    size_t used = 0;
    EXPECT_EQ(fcgi_parse_record(r.substr(0, 44), rec, used), FcgiParse::NeedMore);  // padding still missing
    EXPECT_EQ(fcgi_parse_record(r + "next", rec, used), FcgiParse::Record);
    EXPECT_EQ(used, r.size());
    EXPECT_EQ(rec.content, std::string(37, 'x'));
    EXPECT_EQ(fcgi_parse_record(std::string("\x02\x06\x00\x01\x00\x00\x00\x00", 8), rec, used), FcgiParse::Invalid);

    HttpResponse big;
    big.body = std::string(40001 - 81, 'b');  // the answer text is 40,001 bytes
    std::string a = fcgi_answer(big, false, 3);
    std::vector<std::pair<size_t, int>> records;  // content length, type
    for (size_t at = 0; at < a.size(); at += used) {
        ASSERT_EQ(fcgi_parse_record(std::string_view(a).substr(at), rec, used), FcgiParse::Record);
        EXPECT_EQ(rec.request_id, 3);
        records.emplace_back(rec.content.size(), rec.type);
        EXPECT_EQ(used % 8, 0u);
    }
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], (std::pair<size_t, int>{32768, 6}));
    EXPECT_EQ(records[1], (std::pair<size_t, int>{7233, 6}));
    EXPECT_EQ(records[2], (std::pair<size_t, int>{0, 6}));
    EXPECT_EQ(records[3], (std::pair<size_t, int>{8, 3}));
}

TEST(FastCgiRequest, ParamsAndFrontServerValues) {
    std::string stream = pair("REQUEST_METHOD", "head") + pair("QUERY_STRING", "early") +
                         pair("REQUEST_URI", "/a/b?x=1") + pair("QUERY_STRING", "late") +
                         pair("HTTP_USER_AGENT", "t/1") + pair("HTTP_", "") + pair("CONTENT_TYPE", "text/plain") +
                         pair("REMOTE_ADDR", "2001:db8::7") + pair("REMOTE_PORT", "40000") + pair("HTTPS", "on") +
                         pair("SERVER_PORT", "443") + pair("LONG", std::string(300, 'v'));
    std::optional<HeaderList> params = fcgi_decode_params(stream);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->back().second.size(), 300u);
    EXPECT_FALSE(fcgi_decode_params(stream.substr(0, stream.size() - 1)));
    EXPECT_FALSE(fcgi_decode_params(std::string("\x85", 1)));

    HttpRequest r = fcgi_request(*params, "body", "127.0.0.1:5000", false);
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.target, "/a/b?x=1");
    EXPECT_EQ(r.path, "/a/b");
    EXPECT_EQ(r.query, "x=1");
    EXPECT_EQ(r.remote_addr, "[2001:db8::7]:40000");
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.server_port, 443);
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"USER-AGENT", "t/1"}));
    EXPECT_EQ(r.headers[1].first, "");

    // Without the front server's values the connection's peer, cut before
    // its last ":"; $_SERVER's REMOTE_ADDR is its address. (The bracketed
    // address without a port is all host: cut again at its last ":" as a
    // peer with a port is, it would give REMOTE_ADDR ":".)
    HttpRequest bare = fcgi_request({}, "", "[::1]:5000", false);
    EXPECT_EQ(bare.remote_addr, "[::1]");
    EXPECT_EQ(split_peer(bare.remote_addr).host, "::1");
    EXPECT_EQ(split_peer(bare.remote_addr).port, "");
    EXPECT_EQ(fcgi_request({}, "", "127.0.0.1:5000", false).remote_addr, "127.0.0.1");
    EXPECT_EQ(fcgi_request({}, "", "pipe", false).remote_addr, "pipe");
    EXPECT_EQ(bare.path, "/");
    EXPECT_EQ(bare.server_port, 0);

    HttpResponse head;
    head.body = "hidden";
    std::string a = fcgi_answer(head, true, 1);
    EXPECT_NE(a.find("Content-Length: 6\r\n\r\n"), std::string::npos);
    EXPECT_EQ(a.find("hidden"), std::string::npos);

    // One length, the body's; a name that would write a line of its own is
    // left out, as on an HTTP connection.
    HttpResponse framed;
    framed.body = "abc";
    framed.headers = {{"Content-Length", "999"}, {"X-A\r\nX-Injected", "1"}, {"X-Ok", "v\r\nw"}};
    a = fcgi_answer(framed, false, 1);
    FcgiRecord out;
    size_t used = 0;
    ASSERT_EQ(fcgi_parse_record(a, out, used), FcgiParse::Record);
    EXPECT_EQ(out.content,
              "Status: 200 OK\r\nX-Ok: vw\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 3\r\n\r\nabc");
}

TEST(FastCgiPeers, AllowedAddresses) {
    std::vector<std::string> allowed = {"127.0.0.1", "::1"};
    EXPECT_TRUE(fcgi_peer_allowed("127.0.0.1:5000", allowed));
    EXPECT_TRUE(fcgi_peer_allowed("[::1]:5000", allowed));
    EXPECT_FALSE(fcgi_peer_allowed("10.0.0.2:5000", allowed));
    EXPECT_FALSE(fcgi_peer_allowed("127.0.0.10:5000", allowed));
}

std::string begin_request(uint16_t id, bool keep) {
    return fcgi_record(1, id, std::string("\x00\x01", 2) + std::string(1, keep ? 1 : 0) + std::string(5, '\0'));
}

HttpResponse echo(const HttpRequest& r) {
    HttpResponse out;
    const std::string* ua = r.header("user-agent");
    out.body = r.method + " " + r.path + " " + r.query + " " + r.remote_addr.substr(0, r.remote_addr.rfind(':')) + " " +
               std::to_string(r.server_port) + " " + (ua ? *ua : "-") + " [" + r.body + "]";
    out.headers.emplace_back("X-Seen", "1");
    return out;
}

TEST(FastCgiServing, OnlyWhenEnabledAndFromAllowedPeers) {
    std::string request = begin_request(1, false) + fcgi_record(4, 1, pair("REQUEST_URI", "/p")) + fcgi_record(4, 1, "") +
                          fcgi_record(5, 1, "");
    {
        http_test::Server off(echo);  // FastCGI off: the bytes are not a request
        EXPECT_EQ(http_test::ask(off.port(), request).find("X-Seen"), std::string::npos);
    }
    auto config = http_test::Server::make_config();
    config->fastcgi = true;
    config->fastcgi_peers = {"10.9.9.9"};
    {
        http_test::Server strange(echo, config);
        EXPECT_EQ(http_test::ask(strange.port(), request), "");
    }
    config = http_test::Server::make_config();
    config->fastcgi = true;
    http_test::Server on(echo, config);
    std::string a = http_test::ask(on.port(), request);
    EXPECT_NE(a.find("Status: 200 OK\r\nX-Seen: 1\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("GET /p  127.0.0.1 0 - []"), std::string::npos);
    // The path's bytes follow the HTTP rule: a NUL, raw or encoded, or a raw
    // line break is refused; another encoded control byte is the handler's.
    auto ask_path = [&](const std::string& uri) {
        return http_test::ask(on.port(), begin_request(1, false) + fcgi_record(4, 1, pair("REQUEST_URI", uri)) +
                                             fcgi_record(4, 1, "") + fcgi_record(5, 1, ""));
    };
    EXPECT_NE(ask_path("/a%0Ab%1b?q=%00").find("GET /a%0Ab%1b q=%00 "), std::string::npos);
    for (const std::string& uri : std::vector<std::string>{"/a%00", std::string("/a\0b", 4), "/a\nb", "/a\rb"}) {
        const std::string refused = ask_path(uri);
        EXPECT_NE(refused.find("Status: 400 Bad Request\r\n"), std::string::npos) << uri;
        EXPECT_EQ(refused.find("X-Seen"), std::string::npos) << uri;
    }
    // Plain HTTP still works on the same listener.
    EXPECT_NE(http_test::ask(on.port(), "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("X-Seen: 1"),
              std::string::npos);
    // A parameter stream above the body limit gets the STDERR text only.
    config->max_body_size = 16;
    std::string over = begin_request(2, false) + fcgi_record(4, 2, pair("REQUEST_URI", "/long/path")) + fcgi_record(4, 2, "");
    std::string err = http_test::ask(on.port(), over);
    EXPECT_NE(err.find("FastCGI params exceed the body limit\n"), std::string::npos);
    EXPECT_EQ(err.find(std::string("\x01\x03", 2)), std::string::npos);
}

// The event loop's judgement of a FastCGI request still arriving: more until
// the input stream's empty record is whole, at every cut of the bytes, and
// the worker's refusals at once.
TEST(FastCgiScanning, WholeRequestsAndRefusals) {
    const std::string params = fcgi_record(4, 7, pair("REQUEST_URI", "/p")) + fcgi_record(4, 7, "");
    const std::string whole = begin_request(7, false) + params + fcgi_record(5, 7, "abc") + fcgi_record(5, 7, "");
    for (size_t cut = 0; cut < whole.size(); cut++) {
        FcgiScanner scan(1000);
        for (size_t at = 0; at <= cut; at++) ASSERT_EQ(scan.feed(std::string_view(whole).substr(0, at)), FcgiScanner::State::MORE) << cut;
        EXPECT_EQ(scan.head_done(), cut >= begin_request(7, false).size() + params.size()) << cut;
    }
    FcgiScanner scan(1000);
    EXPECT_EQ(scan.feed(whole), FcgiScanner::State::COMPLETE);
    EXPECT_EQ(scan.body_bytes(), 3u);
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t limit;
    } refused[] = {
        {"not a version 1 record", std::string("\x02", 1) + whole.substr(1), 1000},
        {"no BEGIN_REQUEST first", params, 1000},
        {"request id 0", begin_request(0, false), 1000},
        {"another request's parameters", begin_request(7, false) + fcgi_record(4, 8, "x"), 1000},
        {"input before the parameters end", begin_request(7, false) + fcgi_record(5, 7, "x"), 1000},
        {"parameters past the limit", begin_request(7, false) + fcgi_record(4, 7, std::string(40, 'p')), 32},
        {"input past the limit", begin_request(7, false) + fcgi_record(4, 7, "") + fcgi_record(5, 7, std::string(20, 'i')) +
                                     fcgi_record(5, 7, std::string(20, 'i')), 32},
    };
    for (const Case& k : refused) {
        FcgiScanner s(k.limit);
        EXPECT_EQ(s.feed(k.bytes), FcgiScanner::State::PARSER) << k.name;
    }
}

// Front server connections that stall part way through a request wait in
// the event loop, not on a worker: with one more of them than workers, a
// normal FastCGI request is still answered at once; with short limits a
// stalled one is closed without an answer.
TEST(FastCgiServing, StalledPeersHoldNoWorker) {
    auto config = http_test::Server::make_config();
    config->fastcgi = true;
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    config->body_deadline_ms = 20000;
    http_test::Server s(echo, config);
    const std::string begin = begin_request(1, false);
    const std::string params = fcgi_record(4, 1, pair("REQUEST_URI", "/p"));
    const std::string whole = begin + params + fcgi_record(4, 1, "") + fcgi_record(5, 1, "");
    struct Case {
        const char* name;
        std::string sent;
    } cases[] = {
        {"one byte", std::string("\x01", 1)},
        {"BEGIN_REQUEST only", begin},
        {"a parameter record cut short", begin + params.substr(0, params.size() - 3)},
        {"parameters without their end", begin + params},
        {"input without its end", begin + params + fcgi_record(4, 1, "") + fcgi_record(5, 1, "abc")},
    };
    for (const Case& k : cases) {
        std::vector<std::unique_ptr<http_test::Client>> stalled;
        for (size_t i = 0; i < config->workers + 1; i++) {
            stalled.push_back(std::make_unique<http_test::Client>(s.port()));
            ASSERT_TRUE(stalled.back()->ok());
            stalled.back()->send(k.sent);
        }
        // Generous against a loaded machine; a held worker would keep the
        // answer for the 20 s deadline.
        http_test::Client normal(s.port(), 5000);
        normal.send(whole);
        std::string a = normal.read_all();
        EXPECT_NE(a.find("GET /p  127.0.0.1 0 - []"), std::string::npos) << k.name;
    }
    auto quick = http_test::Server::make_config();
    quick->fastcgi = true;
    http_test::Server q(echo, quick);
    for (const Case& k : cases) {
        http_test::Client c(q.port(), 10000);
        c.send(k.sent);
        EXPECT_TRUE(c.closed_silently()) << k.name;
    }
}

// The records of one answer read from `c` up to its END_REQUEST: the
// STDOUT contents joined, or what came before the connection ended.
std::string read_stdout(http_test::Client& c, bool& ended) {
    std::string in, out;
    ended = false;
    char buf[65536];
    for (;;) {
        FcgiRecord rec;
        size_t used = 0;
        while (fcgi_parse_record(in, rec, used) == FcgiParse::Record) {
            in.erase(0, used);
            if (rec.type == 3) {
                ended = true;
                return out;
            }
            if (rec.type == 6) out += rec.content;
        }
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) return out;
        in.append(buf, static_cast<size_t>(n));
    }
}

// A front server that reads its answers slowly, or keeps its connections
// idle between requests, holds no worker: the rest of an answer the socket
// does not take goes out from the event loop as it reads, and a kept
// connection waits there for its next request. With one more such
// connection than workers, another request is still answered at once; the
// answers of 16 MiB arrive whole, and the kept connections serve again.
TEST(FastCgiServing, SlowReadersAndKeptConnectionsHoldNoWorker) {
    const std::string big(16u << 20, 'z');
    auto config = http_test::Server::make_config();
    config->fastcgi = true;
    config->workers = 2;
    config->read_timeout_ms = 20000;
    http_test::Server s(
        [&](const HttpRequest& r) {
            HttpResponse out;
            out.body = r.path == "/big" ? big : "small " + r.path;
            return out;
        },
        config);
    auto request = [](uint16_t id, const std::string& path, bool keep) {
        return begin_request(id, keep) + fcgi_record(4, id, pair("REQUEST_URI", path)) + fcgi_record(4, id, "") +
               fcgi_record(5, id, "");
    };
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept connections" : "connections that close");
        std::vector<std::unique_ptr<http_test::Client>> slow;
        for (size_t i = 0; i < config->workers + 1; i++) {
            slow.push_back(std::make_unique<http_test::Client>(s.port(), 10000));
            ASSERT_TRUE(slow.back()->ok());
            slow.back()->send(request(1, "/big", keep));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        size_t blocked = 0;
        for (int i = 0; i < 4; i++) {
            http_test::Client probe(s.port(), http_test::PROBE_WAIT_MS);
            probe.send(request(1, "/hello", false));
            bool ended = false;
            if (read_stdout(probe, ended).find("small /hello") == std::string::npos || !ended) blocked++;
        }
        EXPECT_EQ(blocked, 0u);
        for (auto& c : slow) {
            bool ended = false;
            std::string text = read_stdout(*c, ended);
            EXPECT_TRUE(ended);
            EXPECT_TRUE(text.size() > big.size() && text.compare(text.size() - big.size(), big.size(), big) == 0)
                << text.size();
        }
        if (!keep) continue;
        // Kept, idle in the loop: more than the workers, and another request
        // still gets its answer; then each serves its next request.
        http_test::Client probe(s.port(), http_test::PROBE_WAIT_MS);
        probe.send(request(1, "/other", false));
        bool ended = false;
        EXPECT_NE(read_stdout(probe, ended).find("small /other"), std::string::npos);
        for (auto& c : slow) {
            c->send(request(2, "/next", true));
            EXPECT_NE(read_stdout(*c, ended).find("small /next"), std::string::npos);
            EXPECT_TRUE(ended);
        }
    }
}

TEST(FastCgiServing, NginxFastcgiPassKeptConnections) {
    if (std::system("command -v nginx > /dev/null 2>&1") != 0 && std::system("test -x /usr/sbin/nginx") != 0) {
        if (std::getenv("CI")) FAIL() << "nginx is required";
        GTEST_SKIP() << "nginx missing";
    }
    auto config = http_test::Server::make_config();
    config->fastcgi = true;
    http_test::Server backend(echo, config);
    std::string port = std::to_string(backend.port());
    testsupport::Nginx::Options o;
    o.http_conf = "  upstream tavun { server 127.0.0.1:" + port + "; keepalive 4; }\n";
    o.server_conf =
        "    location / {\n      fastcgi_pass tavun;\n      fastcgi_keep_conn on;\n"
        "      fastcgi_param REQUEST_METHOD $request_method;\n      fastcgi_param REQUEST_URI $request_uri;\n"
        "      fastcgi_param QUERY_STRING $query_string;\n      fastcgi_param CONTENT_TYPE $content_type;\n"
        "      fastcgi_param CONTENT_LENGTH $content_length;\n      fastcgi_param SERVER_PROTOCOL $server_protocol;\n"
        "      fastcgi_param REMOTE_ADDR $remote_addr;\n      fastcgi_param REMOTE_PORT $remote_port;\n"
        "      fastcgi_param SERVER_PORT $server_port;\n      fastcgi_param HTTPS $https if_not_empty;\n    }\n";
    testsupport::Nginx nginx(o);
    ASSERT_TRUE(nginx.ready());
    http_test::Client c(nginx.port());
    ASSERT_TRUE(c.ok());
    std::string body(1001, 'q');  // padded records on the way in
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send("POST /form?i=" + std::to_string(i) +
                           " HTTP/1.1\r\nHost: x\r\nUser-Agent: ua/1\r\nContent-Length: 1001\r\n\r\n" + body));
        std::string resp = c.read_response();
        EXPECT_EQ(http_test::status_line(resp), "HTTP/1.1 200 OK") << resp;
        EXPECT_EQ(http_test::body_of(resp),
                  "POST /form i=" + std::to_string(i) + " 127.0.0.1 " + std::to_string(nginx.port()) + " ua/1 [" + body + "]");
    }
    ASSERT_TRUE(c.send("HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string head = c.read_all();
    EXPECT_EQ(http_test::status_line(head), "HTTP/1.1 200 OK");
    EXPECT_TRUE(http_test::has_header(head, "X-Seen: 1"));
}

}  // namespace
