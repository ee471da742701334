// The server over TLS with outside clients: curl, openssl s_client and
// Python's http.client, against a throwaway self-signed certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

#include "http/event_loop.h"
#include "http/http.h"
#include "http_support.h"
#include "net/tcp.h"
#include "support/child.h"
#include "support/eventually.h"
#include "tls/tls.h"

using namespace tavun::http;
using namespace http_test;

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0; }

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"openssl", "curl", "python3"}) {
            if (have(tool)) continue;
            if (std::getenv("CI")) FAIL() << tool << " is required in CI";
            GTEST_SKIP() << tool << " not installed";
        }
        char tmpl[] = "/tmp/tavun_http_tls_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir_ +
                          "/key.pem -out " + dir_ + "/cert.pem > /dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
        ASSERT_TRUE(tls) << tls.error().message;
        auto config = Server::make_config();
        config->tls = *tls;
        server_ = std::make_unique<Server>(
            [](const HttpRequest& r) {
                HttpResponse out;
                if (r.path == "/big") out.body.assign(4 << 20, 'x');
                else out.body = std::string(r.tls ? "https " : "http ") + r.method + " " + r.target + " [" + r.body + "]";
                return out;
            },
            config);
    }
    void TearDown() override {
        server_.reset();
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }
    std::string dir_;
    std::unique_ptr<Server> server_;
};

TEST_F(Tls, Curl) {
    EXPECT_EQ(run("curl -sk --max-time 10 " + url("/a?b=1")), "https GET /a?b=1 []");
    EXPECT_EQ(run("curl -sk --max-time 10 --data hello " + url("/p")), "https POST /p [hello]");
    // Two requests over one connection.
    EXPECT_EQ(run("curl -sk --max-time 10 " + url("/1") + " " + url("/2")), "https GET /1 []https GET /2 []");
}

TEST_F(Tls, OpensslClient) {
    std::string out = run("printf 'GET /s HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet "
                          "-connect 127.0.0.1:" + std::to_string(server_->port()) + " 2>/dev/null");
    EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK") << out;
    EXPECT_EQ(body_of(out), "https GET /s []");
    EXPECT_TRUE(has_header(out, "Connection: close"));
}

TEST_F(Tls, PythonHttpClientKeepsTheConnection) {
    std::string script =
        "import http.client, ssl\n"
        "c = http.client.HTTPSConnection('127.0.0.1', " + std::to_string(server_->port()) +
        ", context=ssl._create_unverified_context(), timeout=10)\n"
        "for p in ['/x', '/y']:\n"
        "    c.request('GET', p)\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.getheader('Connection'), r.read().decode())\n"
        "c.request('POST', '/z', body=b'chunk', headers={'Transfer-Encoding': 'chunked'}, encode_chunked=True)\n"
        "print(c.getresponse().read().decode())\n";
    std::ofstream(dir_ + "/client.py") << script;
    EXPECT_EQ(run("timeout 20 python3 " + dir_ + "/client.py"),
              "200 keep-alive https GET /x []\n200 keep-alive https GET /y []\nhttps POST /z [chunk]\n");
}

// Clients that hang up in the middle of a large TLS answer: the server
// neither dies of SIGPIPE nor stops serving.
TEST_F(Tls, HangUpsDuringAnswers) {
    std::string script =
        "import socket, ssl\n"
        "ctx = ssl._create_unverified_context()\n"
        "for i in range(4):\n"
        "    s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', " + std::to_string(server_->port()) + ")))\n"
        "    s.sendall(b'GET /big HTTP/1.1\\r\\n\\r\\n')\n"
        "    s.recv(100)\n"
        "    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00')\n"
        "    s.close()\n"
        "print('done')\n";
    std::ofstream(dir_ + "/hangup.py") << script;
    EXPECT_EQ(run("timeout 20 python3 " + dir_ + "/hangup.py"), "done\n");
    EXPECT_EQ(run("curl -sk --max-time 10 " + url("/after")), "https GET /after []");
}

// The start of a ClientHello (a handshake record header announcing 200
// bytes, then the message's type and length), padded to what the tests
// trickle.
const std::string HELLO = std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(40, '\x01');

// A TLS client of the test's own (no certificate check): the socket waits at
// most `timeout_ms` for each read and write.
std::optional<tavun::tls::TlsStream> tls_client(uint16_t port, int timeout_ms) {
    auto fd = tavun::net::tcp_connect("127.0.0.1", port, timeout_ms);
    if (!fd) return std::nullopt;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto t = tavun::tls::TlsStream::connect(*fd, "localhost", false);
    if (!t) return std::nullopt;
    return t.take();
}

// Everything a TLS connection answers until the server closes it (or a
// read fails, its time-out included).
std::string tls_read_all(tavun::tls::TlsStream& t) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = t.read(buf, sizeof buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// One whole answer (head and Content-Length body) on a kept connection.
std::string tls_read_response(tavun::tls::TlsStream& t) {
    std::string out;
    char buf[4096];
    for (;;) {
        size_t end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t cl = out.find("Content-Length: ");
            size_t length = cl != std::string::npos && cl < end ? std::stoul(out.substr(cl + 16)) : 0;
            if (out.size() >= end + 4 + length) return out;
        }
        auto n = t.read(buf, sizeof buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// TLS clients that trickle or withhold their handshake, or sit idle or
// stalled after one, wait in the event loop, not on a worker: with twice as
// many of each kind as workers, every probe of a normal TLS client is
// answered (each within a generous time-out; a held worker would keep it
// for the 20 s limits), the tricklers sending a byte of their ClientHello
// before each probe.
TEST_F(Tls, SlowHandshakesAndIdleSessionsHoldNoWorker) {
    auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(tls);
    auto config = Server::make_config();
    config->tls = *tls;
    config->workers = 2;
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    config->body_deadline_ms = 20000;
    Server s([](const HttpRequest& r) {
        HttpResponse out;
        out.body = "https " + r.path;
        return out;
    }, config);
    struct Case {
        const char* name;
        bool trickle;          // a ClientHello on a plain socket, a byte per probe
        bool handshake;        // a whole handshake, then `request`
        std::string request;
        bool answered_first;
    } cases[] = {
        {"silent connections", false, false, "", false},
        {"ClientHellos trickled", true, false, "", false},
        {"idle keep-alive sessions", false, true, "GET /first HTTP/1.1\r\n\r\n", true},
        {"a request head cut short", false, true, "GET /slow HTTP/1.1\r\nX-Slow: a", false},
        {"a body cut short", false, true, "POST /slow HTTP/1.1\r\nContent-Length: 100\r\n\r\nab", false},
    };
    const size_t stalled = 2 * config->workers;
    for (const Case& k : cases) {
        std::vector<std::unique_ptr<Client>> plain;
        std::vector<tavun::tls::TlsStream> sessions;
        for (size_t i = 0; i < stalled; i++) {
            if (!k.handshake) {
                plain.push_back(std::make_unique<Client>(s.port()));
                ASSERT_TRUE(plain.back()->ok());
                continue;
            }
            std::optional<tavun::tls::TlsStream> t = tls_client(s.port(), 10000);
            ASSERT_TRUE(t) << k.name;
            ASSERT_TRUE(t->write(k.request.data(), k.request.size())) << k.name;
            if (k.answered_first) {
                EXPECT_EQ(status_line(tls_read_response(*t)), "HTTP/1.1 200 OK") << k.name;
            }
            sessions.push_back(std::move(*t));
        }
        size_t answered = 0;
        const size_t probes = 4;
        for (size_t i = 0; i < probes; i++) {
            if (k.trickle) {
                for (auto& c : plain) ASSERT_TRUE(c->send(HELLO.substr(i, 1))) << k.name;
            }
            std::optional<tavun::tls::TlsStream> t = tls_client(s.port(), 5000);
            if (!t) continue;
            const std::string get = "GET /probe HTTP/1.1\r\nConnection: close\r\n\r\n";
            if (!t->write(get.data(), get.size())) continue;
            if (body_of(tls_read_all(*t)) == "https /probe") answered++;
        }
        EXPECT_EQ(answered, probes) << k.name;
    }
}

// Exactly one answer with a body of `body_bytes` (the head looked for only
// until it is in, so that a large body costs one pass); what came, short of
// it when the session ended first.
std::string tls_read_answer(tavun::tls::TlsStream& t, size_t body_bytes) {
    std::string out;
    size_t want = 0;
    char buf[65536];
    while (!want || out.size() < want) {
        if (!want) {
            const size_t head = out.find("\r\n\r\n");
            if (head != std::string::npos) {
                want = head + 4 + body_bytes;
                continue;
            }
        }
        const size_t room = want ? std::min(sizeof buf, want - out.size()) : 1024;
        auto n = t.read(buf, room);
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// A route's answer or a file that a TLS session does not take at once is
// finished by the event loop as the client reads (a file in pieces), as on
// a plain connection: with more TLS clients than workers asking for 16 MiB
// and reading none of it, other clients are still answered at once, and
// every answer arrives whole, the kept sessions serving again after it.
TEST_F(Tls, SlowReadersOfRouteAnswersHoldNoWorker) {
    auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(tls);
    const std::string big = [] {
        std::string b(16u << 20, '\0');
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>(i * 31 + i / 4093);
        return b;
    }();
    const std::string file = dir_ + "/big";
    std::ofstream(file, std::ios::binary) << big;
    // Under a budget below one answer, the answer goes out from a file of
    // its own, not from the worker, which held on to the reader for the
    // write time-out.
    for (bool small_budget : {false, true}) {
        auto config = Server::make_config();
        config->tls = *tls;
        config->workers = 2;
        config->read_timeout_ms = 20000;
        if (small_budget) {
            config->request_buffer_budget = 1u << 20;
            config->max_body_size = 4096;  // (the budget holds one whole request at least)
        }
        Server s([&](const HttpRequest& r) {
            HttpResponse out;
            if (r.path == "/file") out.file = std::make_shared<FileBody>(::open(file.c_str(), O_RDONLY | O_CLOEXEC), 0, big.size());
            else out.body = r.path == "/big" ? big : "https " + r.path;
            return out;
        }, config);
        for (const char* path : {"/big", "/file"}) {
            SCOPED_TRACE(std::string(path) + (small_budget ? ", budget below one answer" : ""));
            std::vector<tavun::tls::TlsStream> slow;
            for (size_t i = 0; i < config->workers + 1; i++) {
                std::optional<tavun::tls::TlsStream> t = tls_client(s.port(), 10000);
                ASSERT_TRUE(t);
                const std::string get = std::string("GET ") + path + " HTTP/1.1\r\n\r\n";
                ASSERT_TRUE(t->write(get.data(), get.size()));
                slow.push_back(std::move(*t));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            size_t blocked = 0;
            for (int i = 0; i < 4; i++) {
                std::optional<tavun::tls::TlsStream> t = tls_client(s.port(), http_test::PROBE_WAIT_MS);
                const std::string get = "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n";
                if (!t || !t->write(get.data(), get.size()) || body_of(tls_read_all(*t)) != "https /hello") blocked++;
            }
            EXPECT_EQ(blocked, 0u);
            // The answers are read side by side: read one after another, the
            // last would take nothing for as long as the others take to read
            // (half a minute under the sanitizers) and be ended by the
            // server's write time-out.
            std::vector<std::string> answers(slow.size());
            {
                std::vector<std::thread> readers;
                for (size_t i = 0; i < slow.size(); i++)
                    readers.emplace_back([&, i] { answers[i] = tls_read_answer(slow[i], big.size()); });
                for (std::thread& r : readers) r.join();
            }
            for (size_t i = 0; i < slow.size(); i++) {
                EXPECT_TRUE(body_of(answers[i]) == big) << answers[i].size();
                const std::string again = "GET /again HTTP/1.1\r\n\r\n";
                ASSERT_TRUE(slow[i].write(again.data(), again.size()));
                EXPECT_EQ(body_of(tls_read_response(slow[i])), "https /again");
            }
        }
    }
}

// The threads of the process named as the other event loops of a run.
size_t loop_threads() {
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tavun-http-loop") n++;
    }
    return n;
}

// A TLS listener has as many event loops as workers, as a plain one has,
// and new TLS clients are spread over them: the handshakes and TLS reads of
// a run are not one thread's.
TEST_F(Tls, HandshakesAreSpreadOverTheLoops) {
    auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(tls);
    auto config = Server::make_config();
    config->tls = *tls;
    config->workers = 4;
    config->read_timeout_ms = 20000;
    auto stats = config->buffer_stats;
    // The fixture's server goes first: its loops name themselves once they
    // run, so a count taken beside it could see some of them and not others.
    server_.reset();
    const size_t before = loop_threads();
    Server s([](const HttpRequest& r) {
        HttpResponse out;
        out.body = "https " + r.path;
        return out;
    }, config);
    // (They start once the workers have.)
    for (int i = 0; i < 500 && loop_threads() < before + 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(loop_threads(), before + 3);
    std::vector<tavun::tls::TlsStream> sessions;
    for (int i = 0; i < 16; i++) {
        std::optional<tavun::tls::TlsStream> t = tls_client(s.port(), 5000);
        ASSERT_TRUE(t);
        const std::string get = "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
        ASSERT_TRUE(t->write(get.data(), get.size()));
        EXPECT_EQ(body_of(tls_read_response(*t)), "https /" + std::to_string(i));
        sessions.push_back(std::move(*t));
    }
    EXPECT_GT(stats->passed.load(), 0u) << "every handshake stayed on the loop that accepted it";
}

// The first flight of a TLS client of the test's own: its ClientHello
// record, caught on a socket pair.
std::string client_hello() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
    std::thread client([fd = pair[0]] { (void)tavun::tls::TlsStream::connect(fd, "localhost", false); });
    std::string hello;
    char buf[4096];
    auto whole = [&] {
        return hello.size() >= 5 &&
               hello.size() >= 5 + (size_t{static_cast<unsigned char>(hello[3])} << 8 | static_cast<unsigned char>(hello[4]));
    };
    while (!whole()) {
        pollfd p{pair[1], POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(pair[1], buf, sizeof buf, 0);
        if (n <= 0) break;
        hello.append(buf, static_cast<size_t>(n));
    }
    ::close(pair[1]);
    client.join();
    return hello;
}

// A flood of new TLS clients does not hold up an established one: with one
// loop, 400 ClientHellos and then a request on a kept session, the request
// is answered after a few of the handshakes, not after all of them (each a
// private-key operation; the loop stepped every handshake of its round
// first). Counted: the flood's connections that had their server's first
// flight when the answer came.
TEST_F(Tls, HandshakeFloodsDoNotHoldUpEstablishedSessions) {
    auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(tls);
    auto config = Server::make_config();
    config->tls = *tls;
    config->workers = 1;
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    Server s([](const HttpRequest& r) {
        HttpResponse out;
        out.body = "https " + r.path;
        return out;
    }, config);
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 5u);
    std::optional<tavun::tls::TlsStream> kept = tls_client(s.port(), 10000);
    ASSERT_TRUE(kept);
    const std::string first = "GET /first HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(kept->write(first.data(), first.size()));
    ASSERT_EQ(body_of(tls_read_response(*kept)), "https /first");
    // Two floods: the second, and then the request, arrive while the loop
    // steps the first's handshakes, so that they wait in its next round.
    constexpr size_t flood = 200;
    std::vector<std::unique_ptr<Client>> fresh;
    for (size_t i = 0; i < 2 * flood; i++) {
        fresh.push_back(std::make_unique<Client>(s.port(), 10000));
        ASSERT_TRUE(fresh.back()->ok());
    }
    // Accepted, their handshakes waiting for the ClientHello.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < flood; i++) ASSERT_TRUE(fresh[i]->send(hello));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (size_t i = flood; i < 2 * flood; i++) ASSERT_TRUE(fresh[i]->send(hello));
    const std::string get = "GET /kept HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(kept->write(get.data(), get.size()));
    EXPECT_EQ(body_of(tls_read_response(*kept)), "https /kept");
    size_t answered = 0;
    for (auto& c : fresh) {
        pollfd p{c->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) answered++;
    }
    EXPECT_LT(answered, flood / 2);
    // Every one of them is answered in the end.
    size_t later = 0;
    for (auto& c : fresh) {
        pollfd p{c->fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) > 0) later++;
    }
    EXPECT_EQ(later, 2 * flood);
}

// TLS handshakes under way count in the buffer budget and give way with
// the rest, the longest stalled first, whichever loop steps them: eight
// silent connections (each a handshake waiting for its ClientHello, spread
// over four loops) under a budget that holds three, and the five accepted
// first are closed; a TLS client after them is still served. (Uncounted,
// 7,000 half handshakes held 461 MiB beside a 256 MiB budget.)
TEST_F(Tls, HandshakesUnderWayStayWithinTheBufferBudget) {
    using tavun::http::event_loop::HANDSHAKE_HELD;
    auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(tls);
    auto config = Server::make_config();
    config->tls = *tls;
    config->workers = 4;
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    config->max_body_size = 1000;  // (the budget holds one whole request at least)
    config->request_buffer_budget = 3 * HANDSHAKE_HELD + HANDSHAKE_HELD / 2;
    auto stats = config->buffer_stats;
    Server s([](const HttpRequest& r) {
        HttpResponse out;
        out.body = "https " + r.path;
        return out;
    }, config);
    std::vector<std::unique_ptr<Client>> silent;
    for (size_t i = 0; i < 8; i++) {
        const uint64_t before = stats->held.load(), shed = stats->shed.load();
        silent.push_back(std::make_unique<Client>(s.port(), 5000));
        ASSERT_TRUE(silent.back()->ok());
        // Accepted (and so begun after the ones before) before the next.
        ASSERT_TRUE(tavun_test::eventually(
            [&] { return stats->held.load() >= before + HANDSHAKE_HELD || stats->shed.load() > shed; }))
            << "a handshake under way is not counted";
    }
    ASSERT_TRUE(tavun_test::eventually([&] { return stats->held.load() <= config->request_buffer_budget; }));
    for (size_t i = 0; i < 5; i++) EXPECT_TRUE(silent[i]->closed_silently()) << "handshake " << i;
    for (size_t i = 5; i < silent.size(); i++) {
        pollfd p{silent[i]->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "handshake " << i << " was closed";
    }
    std::optional<tavun::tls::TlsStream> t = tls_client(s.port(), 10000);
    ASSERT_TRUE(t);
    const std::string get = "GET /after HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(t->write(get.data(), get.size()));
    EXPECT_EQ(body_of(tls_read_all(*t)), "https /after");
}

// Half handshakes do not fill the connection cap for good: with every
// place taken by a TLS connection that never sends its ClientHello, a new
// TLS client closes the oldest of them and is served.
TEST_F(Tls, OldestHalfHandshakeMakesRoomAtTheCap) {
    using tavun::http::event_loop::HANDSHAKE_HELD;
    auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(tls);
    auto config = Server::make_config();
    config->tls = *tls;
    config->workers = 2;
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    config->max_connections = 8;
    auto stats = config->buffer_stats;
    Server s([](const HttpRequest& r) {
        HttpResponse out;
        out.body = "https " + r.path;
        return out;
    }, config);
    std::vector<std::unique_ptr<Client>> silent;
    for (size_t i = 0; i < 8; i++) {
        silent.push_back(std::make_unique<Client>(s.port(), 5000));
        ASSERT_TRUE(silent.back()->ok());
        // Accepted before the next: they began in this order.
        ASSERT_TRUE(tavun_test::eventually([&] { return stats->held.load() >= (i + 1) * HANDSHAKE_HELD; }));
    }
    std::optional<tavun::tls::TlsStream> t = tls_client(s.port(), http_test::PROBE_WAIT_MS);
    ASSERT_TRUE(t);
    const std::string get = "GET /new HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(t->write(get.data(), get.size()));
    EXPECT_EQ(body_of(tls_read_all(*t)), "https /new");
    EXPECT_TRUE(silent[0]->closed_silently()) << "the oldest half handshake";
    pollfd p{silent[1]->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the next one was closed too";
}

// Peers that reconnect at once to hold heads open (60 of them, at a cap of
// 40 over 8 loops) leave room for honest requests on TLS as on a plain
// socket: a TLS connection whose request has not come is a head begun at
// its accept, through its handshake until its first bytes (it was taken for
// an idle connection once its handshake was done, which goes first at the
// cap, and its age restarted at its first bytes, so that a holder that had
// just reconnected looked younger than an honest client), and a head whose
// bytes began and stopped goes before a handshake under way, which goes
// before a finished one waiting for its request. The honest clients send
// their request at once and 50 ms after their handshake.
TEST_F(Tls, HonestRequestsFindRoomBesideReconnectingHeads) {
    // Under the race detector the server's handshakes are many times
    // slower than its peers', so at any moment most places are handshakes
    // under way and the share answered measures the detector's speed, not
    // the order in which the cap closes connections.
    if (tavun_test::race_detector_build()) GTEST_SKIP() << "handshakes at the race detector's speed";
    const std::string script = R"PY(
import asyncio, socket, ssl, sys, time
port, gap, tls, role = int(sys.argv[1]), float(sys.argv[2]) / 1000, sys.argv[3] == "tls", sys.argv[4]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
count = {"answered": 0, "all": 0}
async def holder(end):
    while time.monotonic() < end:
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=ctx if tls else None), 10)
            w.write(b"GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: aaaa"); await w.drain()
            await asyncio.wait_for(r.read(100), max(0.1, end - time.monotonic()))
            w.close()
        except asyncio.TimeoutError: pass
        except Exception: await asyncio.sleep(0.05)
async def honest(i, end):
    n = 0
    while time.monotonic() < end:
        n += 1; tag = b"T%d-%d" % (i, n); count["all"] += 1
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=ctx if tls else None), 10)
        except Exception:
            await asyncio.sleep(0.1); continue
        try:
            await asyncio.sleep(gap)
            w.write(b"GET /echo?msg=" + tag + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); await w.drain()
            d = await asyncio.wait_for(r.read(), 10)
            if d.endswith(tag): count["answered"] += 1
        except Exception: pass
        finally:
            try: w.close()
            except Exception: pass
        await asyncio.sleep(0.05)
async def main():
    if role == "hold":
        end = time.monotonic() + 2.2
        await asyncio.gather(*[holder(end) for i in range(60)], return_exceptions=True)
    else:
        end = time.monotonic() + 1.5
        await asyncio.gather(*[honest(i, end) for i in range(8)], return_exceptions=True)
        print(count["answered"], count["all"])
asyncio.run(main())
)PY";
    std::ofstream(dir_ + "/gap.py") << script;
    auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(tls) << tls.error().message;
    for (int gap : {0, 50}) {
        SCOPED_TRACE("gap " + std::to_string(gap) + " ms");
        double share[2] = {0, 0};
        for (bool on_tls : {false, true}) {
            auto config = Server::make_config();
            config->workers = 8;
            config->max_connections = 40;
            config->read_timeout_ms = 20000;
            config->head_deadline_ms = 20000;
            if (on_tls) config->tls = *tls;
            Server s(
                [](const HttpRequest& r) {
                    HttpResponse out;
                    out.body = r.query.rfind("msg=", 0) == 0 ? r.query.substr(4) : "hello";
                    return out;
                },
                config);
            // (The holders run in a process of their own, which their
            // handshakes keep busy, so that the honest clients' own
            // handshakes are not held up behind theirs.)
            const std::string args =
                dir_ + "/gap.py " + std::to_string(s.port()) + " " + std::to_string(gap) + (on_tls ? " tls" : " plain");
            const std::string out = run("timeout 60 python3 " + args + " hold & sleep 0.5; timeout 60 python3 " + args +
                                        " honest; wait");
            unsigned long answered = 0, all = 0;
            ASSERT_EQ(std::sscanf(out.c_str(), "%lu %lu", &answered, &all), 2) << out;
            ASSERT_GT(all, 0u);
            share[on_tls] = static_cast<double>(answered) / static_cast<double>(all);
        }
        // (Every one of them, most runs; a run whose places are all taken
        // by handshakes at some moment closes the oldest of them, which
        // may be an honest client's, and on a loaded machine handshakes
        // are slow enough for that to happen often. Before, a few in a
        // hundred were answered.)
        EXPECT_GE(share[1], share[0] / 3) << share[0];
    }
}

// A handshake has the head's limits: the read time-out between bytes (a
// silent client) and the head deadline in all (a client trickling its
// ClientHello faster than the read time-out). The fixture's server has 1 s
// and 2 s; the client gives up after 12 s.
TEST_F(Tls, StalledHandshakesAreClosed) {
    for (bool trickle : {false, true}) {
        Client c(server_->port(), 300);
        ASSERT_TRUE(c.ok());
        bool closed = false;
        for (size_t i = 0; i < 40 && !closed; i++) {
            if (trickle && !c.send(HELLO.substr(i, 1))) closed = true;
            pollfd p{c.fd(), POLLIN, 0};
            if (!closed && ::poll(&p, 1, 300) > 0) {
                char byte;
                closed = ::recv(c.fd(), &byte, 1, 0) <= 0;
                EXPECT_TRUE(closed) << "nothing is answered before the handshake";
            }
        }
        EXPECT_TRUE(closed) << (trickle ? "trickled" : "silent");
    }
}

}  // namespace
