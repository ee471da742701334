// HTTP/2 with prior knowledge on the HTTP listener: curl (nghttp2) as the
// client for requests on one connection, parallel streams, uploads and
// answers beyond the default windows, HEAD and the body limit; a raw client
// for a small peer window, oversized frames and a broken preface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/h2.h"
#include "http/parse.h"
#include "http2/http2.h"
#include "http_support.h"
#include "support/work_count.h"

using namespace tavun::http;
namespace h2 = tavun::http2;

namespace {

HttpResponse answer(const HttpRequest& r) {
    HttpResponse out;
    if (r.path == "/big") {
        out.body = std::string(300000, 'b');
        return out;
    }
    const std::string* host = r.header("host");
    const std::string* cookie = r.header("cookie");
    out.body = r.method + " " + r.path + " " + r.query + " " + r.version + " " + (host ? *host : "-") + " " +
               (cookie ? *cookie : "-") + " " + std::to_string(r.body.size());
    out.headers.emplace_back("X-Seen", "yes");
    out.headers.emplace_back("Connection", "keep-alive");  // never sent in HTTP/2
    return out;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

bool have_clients() {
    if (run("curl -V 2>/dev/null").find("HTTP2") != std::string::npos &&
        std::system("command -v nghttp > /dev/null 2>&1") == 0)
        return true;
    if (std::getenv("CI")) ADD_FAILURE() << "curl with HTTP/2 and nghttp are required";
    return false;
}

// curl for single requests (its reuse of a prior-knowledge connection for a
// second URL fails against any server in this version), nghttp for streams
// multiplexed on one connection.
TEST(Http2, CurlAndNghttpPriorKnowledge) {
    if (!have_clients()) GTEST_SKIP() << "curl with HTTP/2 or nghttp missing";
    auto config = http_test::Server::make_config();
    config->max_body_size = 500000;
    http_test::Server s(answer, config);
    std::string base = "http://127.0.0.1:" + std::to_string(s.port());
    std::string curl = "curl -s --http2-prior-knowledge ";

    std::string port = std::to_string(s.port());
    EXPECT_EQ(run(curl + "-w ' %{http_version}' '" + base + "/a?x=1'"), "GET /a x=1 HTTP/2.0 127.0.0.1:" + port + " - 0 2");
    // An upload and an answer larger than the default windows.
    EXPECT_EQ(run("head -c 200000 /dev/zero | " + curl + "--data-binary @- '" + base + "/up'"),
              "POST /up  HTTP/2.0 127.0.0.1:" + port + " - 200000");
    EXPECT_EQ(run(curl + "-o /dev/null -w '%{size_download} %{http_code}' '" + base + "/big'"), "300000 200");
    // Streams multiplexed on one connection (nghttp also opens idle
    // priority streams), cookie fields joined again.
    EXPECT_EQ(run("nghttp -H 'cookie: a=1' -H 'cookie: b=2' '" + base + "/a?x=1' '" + base + "/b'"),
              "GET /a x=1 HTTP/2.0 127.0.0.1:" + port + " a=1; b=2 0" + "GET /b  HTTP/2.0 127.0.0.1:" + port +
                  " a=1; b=2 0");
    std::string stats = run("nghttp -ns '" + base + "/big?1' '" + base + "/big?2' '" + base + "/big?3' '" + base + "/x'");
    size_t answered = 0;
    for (size_t at = stats.find(" 200 "); at != std::string::npos; at = stats.find(" 200 ", at + 1)) ++answered;
    EXPECT_EQ(answered, 4u) << stats;
    EXPECT_NE(stats.find("292K /big?3"), std::string::npos) << stats;
    // HEAD: the length, no body; headers lower-cased, hop-by-hop ones dropped.
    std::string head = run(curl + "-I '" + base + "/h'");
    EXPECT_EQ(head.rfind("HTTP/2 200 \r\n", 0), 0u) << head;
    EXPECT_NE(head.find("x-seen: yes\r\n"), std::string::npos);
    EXPECT_NE(head.find("server: Tavun-Native/0.1\r\n"), std::string::npos);
    EXPECT_NE(head.find("content-length: "), std::string::npos);
    EXPECT_EQ(head.find("connection"), std::string::npos);
    // Above the body limit: 413.
    EXPECT_EQ(run("head -c 600000 /dev/zero | " + curl + "-o /dev/null -w '%{http_code}' --data-binary @- '" + base +
                  "/up'"),
              "413");
    // HTTP/1.1 goes on working on the same listener.
    EXPECT_EQ(run("curl -s '" + base + "/one'"), "GET /one  HTTP/1.1 127.0.0.1:" + port + " - 0");
}

// ---- a raw client ----

std::string frame(uint8_t type, uint8_t flags, uint32_t id, std::string payload) {
    h2::Frame f;
    f.type = type;
    f.flags = flags;
    f.stream_id = id;
    f.payload = std::move(payload);
    return h2::serialize_frame(f);
}
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Reads frames until `stop` says so or the connection ends; bytes past
// the last frame wait in `buf`.
template <class Stop>
std::vector<h2::Frame> read_frames(http_test::Client& c, Stop stop, std::string& buf) {
    std::vector<h2::Frame> out;
    for (;;) {
        while (std::optional<h2::Parsed> p = h2::parse_frame(buf)) {
            buf.erase(0, p->consumed);
            out.push_back(p->frame);
            if (stop(out.back())) return out;
        }
        char more[65536];
        ssize_t n = ::recv(c.fd(), more, sizeof more, 0);
        if (n <= 0) return out;
        buf.append(more, static_cast<size_t>(n));
    }
}

TEST(Http2, RawClientWindowsAndFaults) {
    http_test::Server s(answer);
    const std::string preface(h2::PREFACE);
    h2::HpackContext enc;
    std::string get_big = enc.encode({{":method", "GET"}, {":scheme", "http"}, {":path", "/big"}, {":authority", "x"}});
    {
        // A peer window of 100 octets: the answer waits for WINDOW_UPDATE.
        http_test::Client c(s.port());
        c.send(preface + frame(4, 0, 0, std::string("\x00\x04", 2) + be32(100)) + frame(1, 5, 1, get_big));
        size_t data = 0;
        std::string buf;
        read_frames(
            c,
            [&](const h2::Frame& f) {
                if (f.type == 0) data += f.payload.size();
                return f.type == 0;
            },
            buf);
        EXPECT_EQ(data, 100u);
        c.send(frame(8, 0, 0, be32(400000)) + frame(8, 0, 1, be32(400000)));
        bool ended = false;
        read_frames(
            c,
            [&](const h2::Frame& f) {
                if (f.type == 0) data += f.payload.size();
                EXPECT_LE(f.payload.size(), 16384u);
                ended = f.type == 0 && (f.flags & 1);
                return ended;
            },
            buf);
        EXPECT_TRUE(ended);
        EXPECT_EQ(data, 300000u);
    }
    struct Fault {
        std::string bytes;
        uint32_t code;
    } faults[] = {
        {frame(0, 0, 0, std::string(16385, 'x')), 6},  // above our frame size
        {frame(1, 5, 2, get_big), 1},                   // even stream id
        {frame(9, 4, 1, ""), 1},                        // CONTINUATION of nothing
        {frame(6, 0, 0, "short"), 6},                   // PING of 5 octets
        {frame(1, 5, 1, "\xff\xff\xff\xff"), 9},        // undecodable header block
    };
    for (const Fault& f : faults) {
        http_test::Client c(s.port());
        c.send(preface + frame(4, 0, 0, "") + f.bytes);
        std::string buf;
        std::vector<h2::Frame> got = read_frames(c, [](const h2::Frame& f) { return f.type == 7; }, buf);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().type, 7);
        ASSERT_EQ(got.back().payload.size(), 8u);
        EXPECT_EQ(static_cast<unsigned char>(got.back().payload[7]), f.code);
    }
    // A connection that opens with HTTP/1.x and "PRI" otherwise is HTTP/1.x.
    EXPECT_EQ(http_test::status_line(http_test::ask(s.port(), "PRI * HTTP/1.1\r\nConnection: close\r\n\r\n")).substr(0, 9),
              "HTTP/1.1 ");
    EXPECT_EQ(h2_preface_state("PRI * HTTP/2.0\r\n"), 1);
    EXPECT_EQ(h2_preface_state("PRI * HTTP/1.1\r\n"), 0);
    EXPECT_EQ(h2_preface_state(preface + "x"), 2);
}

// While an answer waits for the peer's window, the connection keeps
// reading frames: trailers for a stream that has ended and resets of a
// stream are each handled in constant work, whatever the queue of streams
// to answer holds. Connections of two sizes served in memory, with the
// queue entries visited counted by the connection.
TEST(Http2, FramesOfEndedStreamsCostConstantWork) {
    namespace work = tavun::support::work;
    uint64_t spent[2] = {};
    for (int k = 0; k < 2; k++) {
        const size_t n = k == 0 ? 1000 : 8000;
        // A peer window of 0: the answer to stream 1 waits. Streams 3 and 5
        // end; then trailers for 3 and resets of 5, n of each.
        std::string input = std::string(h2::PREFACE) + frame(4, 0, 0, std::string("\x00\x04", 2) + be32(0));
        h2::HpackContext enc;
        for (uint32_t id : {1, 3, 5})
            input += frame(1, 5, id, enc.encode({{":method", "GET"}, {":scheme", "http"},
                                                 {":path", "/" + std::to_string(id)}, {":authority", "x"}}));
        for (size_t i = 0; i < n; i++) input += frame(1, 5, 3, "") + frame(3, 0, 5, be32(8));
        size_t pos = 0;
        Reader reader;
        reader.fill = [&](char* into, size_t length) -> long {
            const size_t got = std::min(length, input.size() - pos);
            std::memcpy(into, input.data() + pos, got);
            pos += got;
            return static_cast<long>(got);
        };
        reader.len = static_cast<size_t>(reader.fill(reader.buffer.data(), reader.buffer.size()));
        std::string out;
        std::vector<std::string> asked;
        spent[k] = work::of(work::HTTP2_QUEUE, [&] {
            h2_serve(
                reader, [&](std::string_view bytes) { return out.append(bytes), true; },
                [&](const HttpRequest& r) -> std::optional<HttpResponse> {
                    asked.push_back(r.path);
                    HttpResponse a;
                    a.body = "answer";
                    return a;
                },
                4096, "127.0.0.1:1", false, [] { return false; });
        });
        EXPECT_EQ(pos, input.size()) << "every frame read";
        EXPECT_EQ(asked, (std::vector<std::string>{"/1"})) << "the others wait behind it";
        // No GOAWAY: trailers and resets of ended streams are no fault.
        std::string_view rest = out;
        while (auto f = h2::parse_frame(rest)) {
            EXPECT_NE(f->frame.type, 7);
            rest.remove_prefix(f->consumed);
        }
        EXPECT_LE(spent[k], 4 * n) << n << " frames of each";
    }
    EXPECT_LE(spent[1], 10 * spent[0] + 16);
}

}  // namespace
