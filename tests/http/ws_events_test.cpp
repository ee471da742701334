// WebSocket sessions of a server handle with a served script: the open,
// message and closed events, send, close and broadcast through the hub
// functions from events and from routes,
// against python3-websockets clients; the hub's channel rules and ids on
// socket pairs; and sessions that end while a script subscribes them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <future>
#include <thread>

#include "gcheap/heap_fixture.h"
#include "support/child.h"
#include "http/server.h"
#include "http/websocket.h"
#include "http/ws_session.h"
#include "http_support.h"
#include "support/allocated.h"
#include "support/mapped_bytes.h"
#include "support/env.h"
#include "support/rooted.h"
#include "value/convert.h"
#undef TAVUN_TRY
#include "compiled.h"
#include "program.h"

using namespace tavun::compiled;
namespace h = tavun::http;

#if defined(TAVUN_TEST_BUILT_WITH_ASAN) || defined(__SANITIZE_THREAD__)
#define WS_EVENTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define WS_EVENTS_SANITIZED 1
#endif
#endif

namespace {

constexpr Pval ABSENT{0, TAVUN_T_ABSENT};
std::string text(Pval v) { return tavun::value::to_string_lossy(v); }
std::atomic<int> g_closed{0};
// The threads each session's events ran on, by session id.
std::mutex g_threads_lock;
std::map<std::string, std::set<std::thread::id>> g_threads;
void note_thread(Pval id) {
    std::lock_guard<std::mutex> g(g_threads_lock);
    g_threads[tavun::value::to_string_lossy(id)].insert(std::this_thread::get_id());
}

Pval prop(Pval o, const char* name) { return tavun_prop_get_dyn(o, str(name)); }

// function __tavun_ws_open($id, $handler) {
//     if ($handler === 'refuse') return null;
//     $s = new stdClass; $s->id = $id; $s->n = 0;
//     __tavun_ws_subscribe('room', $id);
//     __tavun_ws_send($id, 'welcome ' . __tavun_ws_count('room'));
//     return $s;
// }
Pval ws_open(Pval id, Pval handler) {
    if (text(handler) == "refuse") return null();
    note_thread(id);
    Pval s = tavun_new_stdclass();
    tavun_prop_set_dyn(s, str("id"), id);
    tavun_prop_set_dyn(s, str("n"), integer(0));
    tavun_fn___tavun_ws_subscribe(str("room"), id);
    tavun_fn___tavun_ws_send(id, tavun_concat(str("welcome "), tavun_fn___tavun_ws_count(str("room"))));
    return s;
}

// function __tavun_ws_message($s, $m) { $s->n++; ... } answering by the
// message: "broadcast:X", "close", "throw", "binary", "n", "get", "count",
// anything else echoed.
Pval ws_message(Pval s, Pval m) {
    Pval id = prop(s, "id");
    note_thread(id);
    tavun_prop_set_dyn(s, str("n"), integer(tavun::value::to_int(prop(s, "n")) + 1));
    std::string msg = text(m);
    if (msg.rfind("broadcast:", 0) == 0) {
        Pval n = tavun_fn___tavun_ws_broadcast(str("room"), str(msg.substr(10)));
        tavun_fn___tavun_ws_send(id, tavun_concat(str("sent "), n));
    } else if (msg == "close") {
        tavun_fn___tavun_ws_close(id, integer(4001), str(std::string(200, 'r')));
    } else if (msg == "throw") {
        throw_value(tavun_new_exception_with_loc(str("bad message"), integer(0), "/srv/chat.php", 13, 7));
    } else if (msg == "binary") {
        tavun_fn___tavun_ws_send(id, str(std::string("\xff\x00", 2)));
    } else if (msg == "n") {
        tavun_fn___tavun_ws_send(id, tavun_concat(str("n="), prop(s, "n")));
    } else if (msg == "get") {
        tavun_fn___tavun_ws_send(id, tavun_json_encode(tavun_get_global_get()));
    } else if (msg == "count") {
        tavun_fn___tavun_ws_send(id, tavun_concat(str("count="), tavun_fn___tavun_ws_count(str("room"))));
    } else {
        tavun_fn___tavun_ws_send(id, tavun_concat(str("echo:"), m));
    }
    return null();
}

Pval ws_closed(Pval s) {
    note_thread(prop(s, "id"));
    g_closed++;
    return null();
}

// $server->get('/probe', fn() => 'ok')
Pval probe_route(Pval) { return str("ok"); }

// $server->post('/say/{room}', fn() => __tavun_ws_broadcast('room', body))
Pval post_route(Pval) { return tavun_concat(str(""), tavun_fn___tavun_ws_broadcast(str("room"), tavun_http_req_get_body())); }

constexpr const char* PYTHON = "/usr/bin/python3";

bool have_websockets() { return std::system((std::string(PYTHON) + " -c 'import websockets' 2>/dev/null").c_str()) == 0; }

std::string run_python(const std::string& script) {
    char dir[] = "/tmp/ws_eventsXXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string path = std::string(dir) + "/s.py";
    std::ofstream(path) << script;
    std::string out;
    if (FILE* p = popen((std::string(PYTHON) + " " + path + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove(path.c_str());
    rmdir(dir);
    return out;
}

class WsEvents : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        register_function("__tavun_ws_open", ws_open, 2);
        register_function("__tavun_ws_message", ws_message, 2);
        register_function("__tavun_ws_closed", ws_closed, 1);
        register_function("post_route", post_route, 1);
        register_function("probe_route", probe_route, 1);
    }
};

// A handle served on a thread of the test until the object goes.
class Running {
public:
    explicit Running(Pval server, int read_timeout_ms = 0, size_t max_connections = 0, int ping_ms = 0,
                     int idle_ms = 0, size_t workers = 8, std::shared_ptr<h::BufferStats> stats = nullptr)
        : server_(server) {
        std::promise<uint16_t> bound;
        std::future<uint16_t> port = bound.get_future();
        done_ = std::async(std::launch::async, [=, this, b = std::move(bound)]() mutable {
            h::StartOptions o;
            o.workers = workers;
            o.read_timeout_ms = read_timeout_ms;
            o.max_connections = max_connections;
            o.ws_ping_after_ms = ping_ms;
            o.ws_idle_timeout_ms = idle_ms;
            o.buffer_stats = stats;
            // Only the banner is held back: what the test reports while the
            // server runs (its failures) reaches the output.
            bool capturing = true;
            o.started = [&b, &capturing](uint16_t p) {
                std::fflush(stdout);
                testing::internal::GetCapturedStdout();
                capturing = false;
                b.set_value(p);
            };
            testing::internal::CaptureStdout();
            bool ok = tavun::value::is_truthy(h::server_start(server_, o));
            if (capturing) testing::internal::GetCapturedStdout();
            return ok;
        });
        if (port.wait_for(std::chrono::seconds(5)) == std::future_status::ready) port_ = port.get();
    }
    ~Running() {
        h::server_stop(server_);
        done_.wait();
    }
    uint16_t port() const { return port_; }

private:
    Pval server_;
    uint16_t port_ = 0;
    std::future<bool> done_;
};

TEST_F(WsEvents, ScriptEventsSendAndBroadcastToPythonClients) {
    if (!have_websockets()) {
        if (std::getenv("CI")) FAIL() << "python3-websockets is not installed";
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    g_closed = 0;
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    tavun_http_server_add_websocket(s, str("/refuse"), str("refuse"));
    Pval origins = tavun_array_set_cow(tavun_new_array(), str("origins"), str("http://app.example"));
    h::server_add_websocket_with(s, str("/open"), str("chat"), origins);
    tavun_http_server_add_route(s, str("post"), str("/say/{room}"), str("post_route"));
    tavun_http_server_add_route(s, str("post"), str("/other"), str("post_route"));
    Running r(s);
    ASSERT_NE(r.port(), 0);
    std::string port = std::to_string(r.port());
    std::string script = R"(import asyncio, websockets, urllib.request
BASE = '127.0.0.1:)" + port + R"('
def post(path, body):
    req = urllib.request.Request('http://' + BASE + path, data=body, method='POST')
    return urllib.request.urlopen(req).read().decode()
async def main():
    url = 'ws://' + BASE + '/chat/lobby'
    a = await websockets.connect(url); print(await a.recv())
    b = await websockets.connect(url); print(await b.recv())
    c = await websockets.connect(url); print(await c.recv())
    await a.send('broadcast:hi')
    print('a', await a.recv(), await a.recv()); print('b', await b.recv()); print('c', await c.recv())
    print('post', await asyncio.to_thread(post, '/say/lobby', b'news'), await a.recv(), await b.recv(), await c.recv())
    print('other route', await asyncio.to_thread(post, '/other', b'x'), await a.recv(), await b.recv(), await c.recv())
    await b.send('binary'); m = await b.recv(); print(type(m).__name__, m.hex())
    await b.send('throw'); await b.send('n'); print(await b.recv())
    await b.send('get'); print(await b.recv())
    await c.send('close')
    try: await c.recv()
    except websockets.ConnectionClosed as e: print('closed', e.rcvd.code, len(e.rcvd.reason))
    await c.wait_closed()
    await a.send('count'); print(await a.recv())
    await a.send('plain'); print(await a.recv())
    await a.close(); await b.close()
    async with websockets.connect('ws://' + BASE + '/refuse') as r:
        try: await r.recv()
        except websockets.ConnectionClosed as e: print('refused', e.rcvd.code)
    try: await websockets.connect('ws://' + BASE + '/chat/x', origin='http://evil.example')
    except websockets.InvalidStatusCode as e: print('evil origin', e.status_code)
    async with websockets.connect('ws://' + BASE + '/open', origin='http://app.example') as o:
        print('listed origin', await o.recv())
asyncio.run(main())
)";
    testing::internal::CaptureStderr();
    std::string out = run_python(script);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "welcome 1\nwelcome 2\nwelcome 3\n"
              "a hi sent 3\nb hi\nc hi\n"
              "post 3 news news news\n"
              "other route 3 x x x\n"
              "bytes ff00\n"
              "n=3\n"
              "{\"room\":\"lobby\"}\n"
              "closed 4001 123\n"
              "count=2\n"
              "echo:plain\n"
              "refused 1000\n"
              "evil origin 403\n"
              "listed origin welcome 1\n");
    EXPECT_NE(err.find("PHP Fatal error:  Uncaught Exception: bad message in /srv/chat.php:7\n"), std::string::npos)
        << err;
    // a, b, c and the listed-origin session had their closed event; the
    // refused one had none.
    for (int i = 0; i < 200 && g_closed.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_closed.load(), 4);
    EXPECT_EQ(h::ws_hub().size(), 0u);
    EXPECT_EQ(h::ws_hub().channel_count(), 0u);
}

// A raw loopback client of one session: the upgrade, masked text frames
// out, server frames in.
class RawSession {
public:
    // `receive_buffer`: the socket's receive buffer (0: the system's).
    // `with_upgrade`: bytes sent in the same write as the upgrade request
    // (frames the server finds behind it); `wait_s`: how long a read waits.
    RawSession(uint16_t port, const std::string& path, int receive_buffer = 0, const std::string& with_upgrade = {},
               int wait_s = 5) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{wait_s, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        send_raw("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" + with_upgrade);
        while (in_.find("\r\n\r\n") == std::string::npos && fill()) {
        }
        size_t end = in_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        upgraded_ = in_.rfind("HTTP/1.1 101 ", 0) == 0;
        in_.erase(0, end + 4);
    }
    ~RawSession() { ::close(fd_); }
    bool upgraded() const { return upgraded_; }
    void send_text(const std::string& m) {
        std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | m.size()), 1, 2, 3, 4};
        for (size_t i = 0; i < m.size(); ++i) f.push_back(static_cast<char>(m[i] ^ (1 + (i & 3))));
        send_raw(f);
    }
    void send_pong() { send_raw(std::string("\x8a\x80\x01\x02\x03\x04", 6)); }
    // Any frame: `b0` (FIN, opcode) and a masked payload of any length.
    bool send_frame(uint8_t b0, const std::string& m) { return send_raw(masked(b0, m)); }
    static std::string masked(uint8_t b0, const std::string& m) {
        std::string f(1, static_cast<char>(b0));
        if (m.size() < 126) {
            f.push_back(static_cast<char>(0x80 | m.size()));
        } else if (m.size() <= 0xFFFF) {
            f.push_back(static_cast<char>(0x80 | 126));
            f.push_back(static_cast<char>(m.size() >> 8));
            f.push_back(static_cast<char>(m.size() & 0xFF));
        } else {
            f.push_back(static_cast<char>(0x80 | 127));
            for (int sh = 56; sh >= 0; sh -= 8) f.push_back(static_cast<char>((uint64_t{m.size()} >> sh) & 0xFF));
        }
        f += std::string("\x01\x02\x03\x04", 4);
        for (size_t i = 0; i < m.size(); ++i) f.push_back(static_cast<char>(m[i] ^ (1 + (i & 3))));
        return f;
    }
    // A ping answered: every frame sent before it has been read.
    bool pinged() {
        send_raw(std::string("\x89\x80\x01\x02\x03\x04", 6));
        return frame().first == 10;
    }
    // The next frame as its opcode and payload (short frames only); opcode
    // -1 when the connection ended or nothing came within 5 s.
    std::pair<int, std::string> frame() {
        while (in_.size() < 2 || in_.size() < 2 + static_cast<size_t>(in_[1] & 0x7F))
            if (!fill()) return {-1, ""};
        int op = in_[0] & 0x0F;
        size_t n = in_[1] & 0x7F;
        std::string payload = in_.substr(2, n);
        in_.erase(0, 2 + n);
        return {op, payload};
    }
    // Reads and drops at least one byte and at most `most`; the count, 0
    // when the connection ended or nothing came within 5 s.
    size_t skip(size_t most) {
        if (in_.empty() && !fill()) return 0;
        const size_t n = std::min(most, in_.size());
        in_.erase(0, n);
        return n;
    }
    // How long a send may wait for room (0: as long as it takes).
    void send_wait(int seconds) {
        timeval tv{seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // After the server's Close: the end of the stream.
    bool ends() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

    // Bytes as they are (a frame made once with masked()). False when the
    // connection ended (or took nothing within the send time-out) before
    // all of them went.
    bool send_raw(const std::string& b) {
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

private:
    bool fill() {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool upgraded_ = false;
    std::string in_;
};

// A plain GET on its own connection; the answer's status line and body.
std::string probe(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t end = in.find("\r\n\r\n");
    return end == std::string::npos ? in : in.substr(0, in.find("\r\n")) + " " + in.substr(end + 4);
}

// Past the connection cap the session heard from the longest ago makes
// room: it gets Close 1001 and its closed event, while the newer sessions
// stay and plain requests are still answered. Sessions wait without a
// thread each, so the cap, not the thread count, is the limit.
TEST_F(WsEvents, SessionsPastTheCapEvictTheOldestIdle) {
    constexpr size_t CAP = 12;
    g_closed = 0;
    {
        std::lock_guard<std::mutex> g(g_threads_lock);
        g_threads.clear();
    }
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    tavun_http_server_add_route(s, str("get"), str("/probe"), str("probe_route"));
    Running r(s, 0, CAP);
    ASSERT_NE(r.port(), 0);
    std::vector<std::unique_ptr<RawSession>> first;
    for (size_t i = 0; i < CAP; ++i) {
        first.push_back(std::make_unique<RawSession>(r.port(), "/chat/lobby"));
        ASSERT_TRUE(first.back()->upgraded()) << i;
        ASSERT_EQ(first.back()->frame().second, "welcome " + std::to_string(i + 1));
        // Heard from now: the sessions' last bytes come in the order they opened.
        first.back()->send_text("o");
        ASSERT_EQ(first.back()->frame().second, "echo:o");
    }
    // The first one speaks, so the second is now the oldest idle.
    first[0]->send_text("hi");
    ASSERT_EQ(first[0]->frame().second, "echo:hi");

    // Six more sessions: each evicts one, in the order they were last heard.
    std::vector<std::unique_ptr<RawSession>> later;
    for (int i = 0; i < 6; ++i) {
        later.push_back(std::make_unique<RawSession>(r.port(), "/chat/lobby"));
        ASSERT_TRUE(later.back()->upgraded()) << i;
        ASSERT_EQ(later.back()->frame().second.rfind("welcome ", 0), 0u);
        auto [op, payload] = first[static_cast<size_t>(i) + 1]->frame();
        EXPECT_EQ(op, 8) << i;
        EXPECT_EQ(payload, std::string("\x03\xe9", 2)) << i;
        EXPECT_TRUE(first[static_cast<size_t>(i) + 1]->ends()) << i;
    }
    // Plain requests are answered; the first makes room by one more session
    // (the next probes may find the cap freed by the one before).
    for (int i = 0; i < 3; ++i) EXPECT_EQ(probe(r.port()), "HTTP/1.1 200 OK ok") << i;
    EXPECT_EQ(first[7]->frame(), std::make_pair(8, std::string("\x03\xe9", 2)));
    int evicted = 7;
    for (size_t i = 8; i < 10; ++i) {
        first[i]->send_text("still");
        auto [op, payload] = first[i]->frame();
        if (op == 8) evicted++;
        else EXPECT_EQ(payload, "echo:still") << i;
    }
    // The newest and the one that spoke are untouched.
    for (RawSession* alive : {first[0].get(), first[10].get(), first[11].get(), later[0].get(), later[5].get()}) {
        alive->send_text("x");
        EXPECT_EQ(alive->frame(), std::make_pair(1, std::string("echo:x")));
    }
    for (int i = 0; i < 500 && g_closed.load() < evicted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_closed.load(), evicted);
    // Each session's events, open to closed, ran on one thread, as on the
    // worker that accepted it (and saw that thread's globals).
    std::lock_guard<std::mutex> g(g_threads_lock);
    EXPECT_EQ(g_threads.size(), CAP + 6);
    for (const auto& [id, threads] : g_threads) EXPECT_EQ(threads.size(), 1u) << id;
}

long threads_now() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// Sessions wait without a thread each; a silent one is pinged, one that
// answers the ping stays, and one that stays silent is closed (1001
// "idle") with its closed event.
TEST_F(WsEvents, QuietSessionsHoldNoThreadAndArePingedThenClosed) {
    g_closed = 0;
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    Running r(s, 0, 0, 1000, 1500);
    ASSERT_NE(r.port(), 0);
    auto warm = std::make_unique<RawSession>(r.port(), "/chat/lobby");  // the run's threads are up
    ASSERT_EQ(warm->frame().second, "welcome 1");
    const long before = threads_now();
    std::vector<std::unique_ptr<RawSession>> quiet;
    for (int i = 0; i < 16; ++i) {
        quiet.push_back(std::make_unique<RawSession>(r.port(), "/chat/lobby"));
        ASSERT_EQ(quiet.back()->frame().second.rfind("welcome ", 0), 0u) << i;
    }
    EXPECT_LT(threads_now() - before, 4) << "a thread per session";
    // The first answers its ping with a pong and is pinged again later.
    RawSession& lively = *quiet[0];
    EXPECT_EQ(lively.frame(), std::make_pair(9, std::string()));
    lively.send_pong();
    for (size_t i = 1; i < quiet.size(); ++i) {
        EXPECT_EQ(quiet[i]->frame(), std::make_pair(9, std::string())) << i;
        EXPECT_EQ(quiet[i]->frame(), std::make_pair(8, std::string("\x03\xe9idle", 6))) << i;
        EXPECT_TRUE(quiet[i]->ends()) << i;
    }
    lively.send_text("x");
    std::pair<int, std::string> answer = lively.frame();
    while (answer.first == 9) answer = lively.frame();  // pinged again meanwhile
    EXPECT_EQ(answer, std::make_pair(1, std::string("echo:x")));
    for (int i = 0; i < 500 && g_closed.load() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_closed.load(), 16);  // the 15 quiet ones and the warm-up one
}

// A stop ends a waiting session with 1001 after its closed event, and the
// handle's start returns.
TEST_F(WsEvents, StopClosesSessionsWithGoingAway) {
    if (!have_websockets()) {
        if (std::getenv("CI")) FAIL() << "python3-websockets is not installed";
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    g_closed = 0;
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    auto r = std::make_unique<Running>(s);
    ASSERT_NE(r->port(), 0);
    std::string script = R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect('ws://127.0.0.1:)" + std::to_string(r->port()) + R"(/chat/a') as ws:
        print(await ws.recv()); sys.stdout.flush()
        try: await ws.recv()
        except websockets.ConnectionClosed as e: print('closed', e.rcvd.code)
asyncio.run(main())
)";
    char dir[] = "/tmp/ws_stopXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/s.py";
    std::ofstream(path) << script;
    FILE* p = popen((std::string(PYTHON) + " " + path + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    char line[256] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    EXPECT_STREQ(line, "welcome 1\n");
    r.reset();  // stops the server and waits for start to return
    std::string rest;
    while (std::fgets(line, sizeof line, p)) rest += line;
    pclose(p);
    std::remove(path.c_str());
    rmdir(dir);
    EXPECT_EQ(rest, "closed 1001\n");
    EXPECT_EQ(g_closed.load(), 1);
    EXPECT_EQ(h::ws_hub().size(), 0u);
}

// Sessions over TLS: the connection's per-read time-out (300 ms here) does
// not end a quiet session, the wait for a record is a poll, frames that
// other sessions send go out between the session's own reads, and 8 MB of
// echoes to a peer that reads none until it has sent all its messages wait
// and arrive whole.
TEST_F(WsEvents, SessionsOverTls) {
    if (!have_websockets() || std::system("command -v openssl > /dev/null 2>&1") != 0) {
        if (std::getenv("CI")) FAIL() << "python3-websockets and openssl are required";
        GTEST_SKIP() << "python3-websockets or openssl is not installed";
    }
    char dir[] = "/tmp/ws_tlsXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string d = dir;
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + d +
                           "/key.pem -out " + d + "/cert.pem > /dev/null 2>&1")
                              .c_str()),
              0);
    g_closed = 0;
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    Pval files = tavun_array_set_cow(tavun_new_array(), str("cert"), str(d + "/cert.pem"));
    files = tavun_array_set_cow(files, str("key"), str(d + "/key.pem"));
    tavun_http_server_enable_tls(s, files);
    {
        Running r(s, 300);
        ASSERT_NE(r.port(), 0);
        std::string script = R"(import asyncio, socket, ssl, websockets
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
PORT = )" + std::to_string(r.port()) + R"(
URL = 'wss://127.0.0.1:%d/chat/lobby' % PORT
async def main():
    a = await websockets.connect(URL, ssl=ctx, max_size=None); print(await a.recv())
    b = await websockets.connect(URL, ssl=ctx, max_size=None); print(await b.recv())
    await asyncio.sleep(1.5)
    await a.send('broadcast:' + 'z' * 200000)
    print(len(await a.recv()), await a.recv(), len(await b.recv()))
    await b.send('n'); print(await b.recv())
    await asyncio.sleep(0.5)
    await b.send('n'); print(await b.recv())
    # A peer with a small receive buffer that reads nothing until it has
    # sent every message.
    raw = socket.socket(); raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    raw.connect(('127.0.0.1', PORT))
    c = await websockets.connect(URL, ssl=ctx, max_size=None, max_queue=1, sock=raw, server_hostname='localhost')
    await c.recv()
    msgs = ['%d:' % i + 'w' * 200000 for i in range(40)]
    for m in msgs: await c.send(m)
    got = [await c.recv() for m in msgs]
    print('behind', sum(g == 'echo:' + m for g, m in zip(got, msgs)))
    await a.close(); await b.close(); await c.close(); print('close', a.close_code, b.close_code)
asyncio.run(main())
)";
        EXPECT_EQ(run_python(script),
                  "welcome 1\nwelcome 2\n200000 sent 2 200000\nn=1\nn=2\nbehind 40\nclose 1000 1000\n");
        for (int i = 0; i < 200 && g_closed.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(g_closed.load(), 3);
    }
    std::system(("rm -rf " + d).c_str());
}

// ---- the hub on socket pairs ----

// A session whose frames the test reads from the other end of a socket
// pair.
struct Peer {
    uint64_t id = h::next_ws_id();
    int far = -1;
    std::shared_ptr<h::WsWriter> writer;
    Peer() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        far = sv[1];
        writer = std::make_shared<h::WsWriter>(std::make_shared<h::WsTransport>(sv[0]), 2000);
        h::ws_hub().add(id, writer);
    }
    ~Peer() {
        h::ws_hub().remove(id);
        ::close(far);
    }
    // Everything written so far.
    std::string frames() {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(far, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
    Pval pid() const { return integer(static_cast<int64_t>(id)); }
};

bool truthy(Pval v) { return tavun::value::is_truthy(v); }
int64_t count(const char* channel) { return tavun::value::to_int(h::ws_count(str(channel))); }

// The hub functions reach every live session by its id, from any script
// code; ids count up and are never used again.
TEST_F(WsEvents, HubChannels) {
    Peer a, b, c;
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(c.id, b.id + 1);

    // Never issued: false, and no channel appears. An id given as its text
    // is the same id.
    EXPECT_FALSE(truthy(h::ws_subscribe(str("room"), integer(static_cast<int64_t>(c.id + 1000)))));
    EXPECT_FALSE(truthy(h::ws_subscribe(str("room"), integer(-1))));
    EXPECT_EQ(count("room"), 0);
    EXPECT_EQ(h::ws_hub().channel_count(), 0u);
    EXPECT_FALSE(truthy(h::ws_send(integer(static_cast<int64_t>(c.id + 1000)), str("x"))));
    EXPECT_TRUE(truthy(h::ws_send(str(std::to_string(a.id)), str("t"))));
    EXPECT_EQ(a.frames(), std::string("\x81\x01t", 3));

    EXPECT_TRUE(truthy(h::ws_subscribe(str("room"), a.pid())));
    EXPECT_TRUE(truthy(h::ws_subscribe(str("room"), a.pid())));
    EXPECT_EQ(count("room"), 1);
    EXPECT_TRUE(truthy(h::ws_subscribe(str("room"), b.pid())));
    EXPECT_TRUE(truthy(h::ws_subscribe(str("room"), c.pid())));
    EXPECT_EQ(count("Room"), 0) << "names are case-sensitive";

    // Two live members and one closed: 2.
    EXPECT_TRUE(truthy(h::ws_close(c.pid(), ABSENT, ABSENT)));
    EXPECT_EQ(c.frames(), std::string("\x88\x02\x03\xe8", 4));
    EXPECT_FALSE(truthy(h::ws_close(c.pid(), ABSENT, ABSENT)));
    EXPECT_FALSE(truthy(h::ws_send(c.pid(), str("late"))));
    EXPECT_EQ(tavun::value::to_int(h::ws_broadcast(str("room"), str("hi"))), 2);
    EXPECT_EQ(a.frames(), std::string("\x81\x02hi", 4));
    EXPECT_EQ(c.frames(), "");

    // Message types: invalid UTF-8 binary, an int as its digits in a text frame.
    EXPECT_TRUE(truthy(h::ws_send(b.pid(), str("\xff"))));
    EXPECT_TRUE(truthy(h::ws_send(b.pid(), integer(5))));
    EXPECT_EQ(b.frames(), std::string("\x81\x02hi\x82\x01\xff\x81\x01" "5", 10));

    // Close codes: 4001 with a 200-byte reason sends 2 + 123 bytes; a code
    // the protocol forbids on the wire is refused, also when it is the low
    // 16 bits of a larger int; 70000 sends its low 16 bits, 4464.
    EXPECT_FALSE(truthy(h::ws_close(a.pid(), integer(1005), ABSENT)));
    EXPECT_FALSE(truthy(h::ws_close(a.pid(), integer(0x10000 + 1005), ABSENT)));
    EXPECT_FALSE(truthy(h::ws_close(a.pid(), integer(-1), ABSENT)));
    EXPECT_TRUE(truthy(h::ws_close(a.pid(), integer(4001), str(std::string(200, 'r')))));
    std::string closing = a.frames();
    ASSERT_EQ(closing.size(), 2u + 125);
    EXPECT_EQ(closing.substr(0, 4), std::string("\x88\x7d\x0f\xa1", 4));
    EXPECT_TRUE(truthy(h::ws_close(b.pid(), integer(70000), ABSENT)));
    EXPECT_EQ(b.frames(), std::string("\x88\x02\x11\x70", 4));

    // Unsubscribing the last member removes the channel.
    EXPECT_TRUE(truthy(h::ws_subscribe(str("solo"), b.pid())));
    EXPECT_FALSE(truthy(h::ws_unsubscribe(str("solo"), a.pid())));
    EXPECT_TRUE(truthy(h::ws_unsubscribe(str("solo"), b.pid())));
    EXPECT_FALSE(truthy(h::ws_unsubscribe(str("solo"), b.pid())));
    EXPECT_EQ(count("solo"), 0);
    EXPECT_EQ(tavun::value::to_int(h::ws_broadcast(str("solo"), str("x"))), 0);

    // Clear: a name removes that channel, an int the channel of its digits,
    // no name every channel.
    EXPECT_TRUE(truthy(h::ws_subscribe(str("x"), b.pid())));
    EXPECT_TRUE(truthy(h::ws_subscribe(str("y"), b.pid())));
    EXPECT_TRUE(truthy(h::ws_subscribe(integer(42), b.pid())));
    h::ws_clear(str("x"));
    EXPECT_EQ(count("x"), 0);
    EXPECT_EQ(count("y"), 1);
    EXPECT_EQ(count("room"), 3);
    EXPECT_EQ(count("42"), 1);
    h::ws_clear(integer(42));
    EXPECT_EQ(count("42"), 0);
    EXPECT_EQ(count("y"), 1);
    EXPECT_EQ(count("room"), 3);
    h::ws_clear(null());
    EXPECT_EQ(count("room"), 0);
    EXPECT_EQ(count("y"), 0);
    EXPECT_EQ(h::ws_hub().channel_count(), 0u);
    EXPECT_TRUE(truthy(h::ws_subscribe(str("z"), a.pid())));
    h::ws_clear(ABSENT);
    EXPECT_EQ(count("room"), 0);
    EXPECT_EQ(count("y"), 0);
    EXPECT_EQ(h::ws_hub().channel_count(), 0u);
}

// A session that ends while other threads subscribe it leaves no dead id in
// any channel, and a session ended before subscribing is refused.
TEST_F(WsEvents, EndingSessionsLeaveNoDeadIds) {
    auto transport = std::make_shared<h::WsTransport>(::socket(AF_UNIX, SOCK_STREAM, 0));
    for (int round = 0; round < 200; ++round) {
        const uint64_t id = h::next_ws_id();
        h::ws_hub().add(id, std::make_shared<h::WsWriter>(transport, 100));
        std::atomic<bool> go{false};
        std::vector<std::thread> subscribers;
        for (int t = 0; t < 3; ++t)
            subscribers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 50; ++i) h::ws_hub().subscribe(id, "ch" + std::to_string((t + i) % 4));
            });
        go = true;
        h::ws_hub().remove(id);
        for (auto& s : subscribers) s.join();
        for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(h::ws_hub().count("ch" + std::to_string(ch)), 0u) << round;
    }
    EXPECT_EQ(h::ws_hub().channel_count(), 0u);
}

// Two threads broadcasting 1 MiB messages to the same session: the peer
// receives whole frames one after the other.
TEST_F(WsEvents, ConcurrentBroadcastsArriveWhole) {
    Peer p;
    h::ws_hub().subscribe(p.id, "all");
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(p.far, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (got.size() >= 2 * (10 + (1u << 20))) break;
        }
    });
    auto send = [&](char fill) { EXPECT_EQ(h::ws_hub().broadcast("all", 2, std::string(1u << 20, fill)), 1u); };
    std::thread x(send, 'x'), y(send, 'y');
    x.join();
    y.join();
    reader.join();
    ASSERT_EQ(got.size(), 2 * (10 + (1u << 20)));
    for (size_t at : {size_t{0}, 10 + (size_t{1} << 20)}) {
        EXPECT_EQ(got.substr(at, 10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10));
        std::string_view body(got.data() + at + 10, 1u << 20);
        EXPECT_EQ(body.find_first_not_of(body[0]), std::string_view::npos) << "frames interleaved";
    }
    EXPECT_NE(got[10], got[10 + 10 + (1u << 20)]);
}

}  // namespace

// A session whose message events do nothing: each event still makes its
// request state ($_SERVER, $_ENV, $_GET...), which is garbage once it ends.
Pval bare_open(Pval id, Pval) {
    Pval s = tavun_new_stdclass();
    tavun_prop_set_dyn(s, str("id"), id);
    return s;
}
Pval bare_message(Pval s, Pval m) {
    if (text(m) == "sync") tavun_fn___tavun_ws_send(prop(s, "id"), str("synced"));
    return null();
}
Pval bare_closed(Pval) { return null(); }

// A handle served on a thread bound to a collector heap of its own (its
// schedule on, the idle collector off), as a served program's run is; with
// `stress` the heap collects at every safepoint. After stop(): the
// collections it ran, the bytes live at the end and whether it ran so.
class ServedOnHeap {
public:
    // `make` fills a rooted slot with the server handle.
    ServedOnHeap(const std::function<void(Pval&)>& make, size_t workers, bool stress)
        : idle_(tavun::support::env_get("TAVUN_GC_IDLE")), stress_(tavun::support::env_get("TAVUN_GC_STRESS")) {
        ::setenv("TAVUN_GC_IDLE", "0", 1);
        if (stress) ::setenv("TAVUN_GC_STRESS", "1", 1);
        std::promise<uint16_t> bound;
        std::future<uint16_t> port = bound.get_future();
        std::promise<Pval> handle;
        std::future<Pval> server = handle.get_future();
        serving_ = std::thread([&, b = std::move(bound)]() mutable {
            heapfix::Bound heap(true);
            heapfix::Rooted slots(1);
            make(slots[0]);
            Pval s = slots[0];
            handle.set_value(s);
            h::StartOptions o;
            o.workers = workers;
            bool started = false;
            o.started = [&](uint16_t p) {
                started = true;
                b.set_value(p);
            };
            h::server_start(s, o);
            if (!started) b.set_value(0);
            uint64_t c[3] = {};
            tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, c, 3);
            collections_ = c[0];
            live_ = heap.snapshot()[1];
            stressed_ = heap.heap->core().stress();
        });
        server_ = server.get();
        port_ = port.get();
    }
    ~ServedOnHeap() { stop(); }
    void stop() {
        if (!serving_.joinable()) return;
        h::server_stop(server_);
        serving_.join();
        restore("TAVUN_GC_IDLE", idle_);
        restore("TAVUN_GC_STRESS", stress_);
    }
    uint16_t port() const { return port_; }
    uint64_t collections() const { return collections_; }
    uint64_t live() const { return live_; }
    bool stressed() const { return stressed_; }

private:
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::optional<std::string> idle_, stress_;
    std::thread serving_;
    Pval server_{0, TAVUN_T_NULL};
    uint16_t port_ = 0;
    uint64_t collections_ = 0, live_ = 0;
    bool stressed_ = false;
};

// Six thousand events of one session on a server bound to a collector
// heap: what each event leaves is collected while the session runs, as a
// route request's garbage is, so the heap holds a few MiB at the end, not
// the sum of every event's state.
TEST_F(WsEvents, EventGarbageIsCollectedWhileTheSessionRuns) {
    register_function("__tavun_ws_open", bare_open, 2);
    register_function("__tavun_ws_message", bare_message, 2);
    register_function("__tavun_ws_closed", bare_closed, 1);
    ServedOnHeap served(
        [](Pval& s) {
            s = tavun_http_server_create(str("127.0.0.1"), integer(0));
            tavun_http_server_add_websocket(s, str("/ws"), str("bare"));
        },
        2, false);
    ASSERT_NE(served.port(), 0);
    {
        RawSession w(served.port(), "/ws");
        EXPECT_TRUE(w.upgraded());
        for (int i = 0; i < 6000; i++) w.send_text("x");
        w.send_text("sync");
        // (A slow build takes a while for them.)
        std::pair<int, std::string> f;
        for (int i = 0; i < 12 && f.first != 1; i++) f = w.frame();
        EXPECT_EQ(f.second, "synced");
    }
    served.stop();
    EXPECT_GE(served.collections(), 5u) << "collected while the events ran";
    EXPECT_LT(served.live(), 24ull * 1024 * 1024) << "of about 55 MiB the events made";
}

// $server->get('/big', fn() => str_repeat('b', 512 * 1024)): garbage for
// the collector.
Pval big_route(Pval) { return str(std::string(512u << 10, 'b')); }

// The chat session's open and message events, their values held as compiled
// code holds its locals (a heap that collects at every safepoint frees
// anything else):
// function __tavun_ws_open($id, $h) { $s = new stdClass; $s->id = $id; return $s; }
// function __tavun_ws_message($s, $m) { __tavun_ws_send($s->id, 'echo:' . $m); }
Pval rooted_open(Pval id, Pval) {
    testsupport::Rooted s = tavun_new_stdclass();
    testsupport::Rooted name = str("id");
    tavun_prop_set_dyn(s, name, id);
    return s;
}
Pval rooted_message(Pval s, Pval m) {
    testsupport::Rooted id = prop(s, "id");
    testsupport::Rooted reply = tavun_concat(str("echo:"), m);
    tavun_fn___tavun_ws_send(id, reply);
    return null();
}

// Sessions opened one after another, each with its first message sent with
// the upgrade, while other requests make garbage, on a heap that collects
// at every safepoint: the session object is a collector root from the open
// event's return on, so no collection another thread runs before the
// session waits for its next frame frees it (one freed there had its
// memory reused by a string, and the message event read that as the
// object, or crashed).
TEST_F(WsEvents, SessionObjectsSurviveCollectionsFromTheirOpenOn) {
    register_function("big_route", big_route, 1);
    register_function("__tavun_ws_open", rooted_open, 2);
    register_function("__tavun_ws_message", rooted_message, 2);
    register_function("__tavun_ws_closed", bare_closed, 1);
    ServedOnHeap served(
        [](Pval& s) {
            s = tavun_http_server_create(str("127.0.0.1"), integer(0));
            tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
            tavun_http_server_add_route(s, str("get"), str("/big"), str("big_route"));
        },
        4, true);
    const uint16_t port = served.port();
    ASSERT_NE(port, 0);
    constexpr int PEERS = 16, ROUNDS = 20;
    std::atomic<int> echoed{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> peers, garbage;
    for (int p = 0; p < PEERS; ++p)
        peers.emplace_back([&, p] {
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string m = "m" + std::to_string(p) + "." + std::to_string(i);
                // (A heap that collects at every safepoint, under a
                // sanitizer on a loaded machine, may take long for each.)
                RawSession w(port, "/chat/storm", 0, RawSession::masked(0x81, m), 60);
                if (!w.upgraded()) continue;
                if (w.frame() == std::make_pair(1, "echo:" + m)) echoed++;
            }
        });
    for (int g = 0; g < 4; ++g)
        garbage.emplace_back([&] {
            while (!done) http_test::ask(port, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        });
    for (std::thread& t : peers) t.join();
    done = true;
    for (std::thread& t : garbage) t.join();
    served.stop();
    EXPECT_TRUE(served.stressed()) << "the heap collected at every safepoint";
    EXPECT_EQ(echoed.load(), PEERS * ROUNDS);
}

// function __tavun_ws_message($s, $m) { __tavun_ws_send($s->id, 'len=' . strlen($m)); }
Pval length_message(Pval s, Pval m) {
    tavun_fn___tavun_ws_send(prop(s, "id"), str("len=" + std::to_string(tavun::value::string_bytes(m).size())));
    return null();
}

// For its scope: sessions on /ws answering each message with its length,
// on a server whose body limit is `max_body` and whose run's budget of
// buffered bytes is `budget`.
class LengthServer {
public:
    LengthServer(uint64_t budget, int64_t max_body) : saved_(tavun::support::env_get("TAVUN_REQUEST_BUFFER_BYTES")) {
        register_function("__tavun_ws_open", bare_open, 2);
        register_function("__tavun_ws_message", length_message, 2);
        register_function("__tavun_ws_closed", bare_closed, 1);
        ::setenv("TAVUN_REQUEST_BUFFER_BYTES", std::to_string(budget).c_str(), 1);
        handle = tavun_http_server_create(str("127.0.0.1"), integer(0));
        h::server_set_max_body_size(handle, integer(max_body));
        tavun_http_server_add_websocket(handle, str("/ws"), str("bare"));
    }
    ~LengthServer() {
        if (saved_) ::setenv("TAVUN_REQUEST_BUFFER_BYTES", saved_->c_str(), 1);
        else ::unsetenv("TAVUN_REQUEST_BUFFER_BYTES");
    }
    Pval handle;

private:
    std::optional<std::string> saved_;
};

// Messages still arriving share the server's budget of buffered bytes: six
// sessions each hold the first 2 MiB fragment of a message under an 8 MiB
// budget, and the ones whose message stalled the longest are closed (1013,
// try again later) until what is held fits, however often their peers
// ping; the newest finish their messages.
TEST_F(WsEvents, UnfinishedMessagesStayWithinTheBufferBudget) {
    LengthServer server(8u << 20, 4 << 20);
    Pval s = server.handle;
    {
        Running r(s);
        ASSERT_NE(r.port(), 0);
        const std::string part(2u << 20, 'p');
        std::vector<std::unique_ptr<RawSession>> peers;
        for (int i = 0; i < 6; ++i) {
            peers.push_back(std::make_unique<RawSession>(r.port(), "/ws"));
            ASSERT_TRUE(peers.back()->upgraded());
            peers.back()->send_frame(0x01, part);  // text, no FIN
            ASSERT_TRUE(peers.back()->pinged()) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The three oldest give way (a ping does not make a message new).
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(peers[i]->frame(), std::make_pair(8, std::string("\x03\xf5", 2))) << i;
            EXPECT_TRUE(peers[i]->ends()) << i;
        }
        for (int i = 3; i < 6; ++i) {
            peers[i]->send_frame(0x80, "end");  // the continuation with FIN
            EXPECT_EQ(peers[i]->frame(), std::make_pair(1, "len=" + std::to_string(part.size() + 3))) << i;
        }
    }
}

// A script's string of 96 MiB, as a route makes one.
Pval made_string_route(Pval) {
    const uint64_t bytes = 96u << 20;
    char* into = nullptr;
    Pval made = tavun::value::string_of_length(bytes, &into);
    std::memset(into, 'm', bytes);
    return str("made " + std::to_string(tavun::value::string_bytes(made).size() >> 20));
}

// Out of memory, messages still arriving give way before a script's own
// allocation: with sessions holding unfinished messages of most of what
// the address space allows, a route whose script makes a string larger
// than what is left is answered, the sessions stalled the longest closed
// (1013) to make the room, and the server goes on serving (the failed
// allocation ended the process before). (In a child with its address
// space limited: not under the sanitizers.)
TEST_F(WsEvents, OutOfMemoryUnfinishedMessagesGiveWayFirst) {
#if defined(WS_EVENTS_SANITIZED)
    GTEST_SKIP() << "an address-space limit";
#else
    register_function("made_string_route", made_string_route, 1);
    tavun_test::ChildEnd end = tavun_test::run_in_child([] {
        LengthServer server(192u << 20, 16 << 20);
        tavun_http_server_add_route(server.handle, str("get"), str("/made"), str("made_string_route"));
        tavun_http_server_add_route(server.handle, str("get"), str("/probe"), str("probe_route"));
        auto stats = std::make_shared<h::BufferStats>();
        Running r(server.handle, 60000, 0, 0, 0, 4, stats);
        if (r.port() == 0) _exit(2);
        const std::string part(14u << 20, 'p');
        std::vector<std::unique_ptr<RawSession>> peers;
        for (int i = 0; i < 10; ++i) {
            peers.push_back(std::make_unique<RawSession>(r.port(), "/ws"));
            if (!peers.back()->upgraded()) _exit(3);
            peers.back()->send_frame(0x01, part);  // text, no FIN
            if (!peers.back()->pinged()) _exit(4);
        }
        if (stats->held.load() < (130u << 20)) _exit(5);
        tavun_test::limit_address_space(size_t{64} << 20);
        for (const char* path : {"/made", "/probe"}) {
            http_test::Client c(r.port(), 20000);
            c.send(std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
            std::fprintf(stderr, "%s: %s\n", path, http_test::body_of(c.read_response()).c_str());
        }
        size_t closed = 0;
        for (auto& p : peers)
            if (p->frame() == std::make_pair(8, std::string("\x03\xf5", 2))) closed++;
        std::fprintf(stderr, "closed %zu\n", closed);
        std::fflush(stderr);
        _exit(0);
    });
    EXPECT_TRUE(end.exited) << end.signal << "\n" << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err.find("memory allocation failed"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("/made: made 96\n/probe: ok\n"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("closed "), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find("closed 0\n"), std::string::npos) << end.err;
#endif
}

// Uploads and messages share one budget, and the one stalled the longest
// gives way first, whichever it is: an upload that stopped before three
// sessions' unfinished messages is answered 503, and the messages finish.
TEST_F(WsEvents, TheLongestStalledOfUploadsAndMessagesGivesWay) {
    LengthServer server(8u << 20, 4 << 20);
    Pval s = server.handle;
    {
        auto stats = std::make_shared<h::BufferStats>();
        Running r(s, 20000, 0, 0, 0, 8, stats);
        ASSERT_NE(r.port(), 0);
        http_test::Client upload(r.port(), 10000);
        upload.send("POST /up HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n" + std::string(3u << 20, 'u'));
        // The server has read all the upload has sent before the first
        // message begins: the upload stalled first, however slow the run.
        for (int i = 0; i < 4000 && stats->held.load() < (3u << 20); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(stats->held.load(), 3u << 20);
        const std::string part(2u << 20, 'p');
        std::vector<std::unique_ptr<RawSession>> peers;
        for (int i = 0; i < 3; ++i) {
            peers.push_back(std::make_unique<RawSession>(r.port(), "/ws"));
            ASSERT_TRUE(peers.back()->upgraded());
            peers.back()->send_frame(0x01, part);
            ASSERT_TRUE(peers.back()->pinged()) << i;
        }
        EXPECT_EQ(http_test::status_line(upload.read_all()), "HTTP/1.1 503 Service Unavailable");
        for (int i = 0; i < 3; ++i) {
            peers[i]->send_frame(0x80, "end");
            EXPECT_EQ(peers[i]->frame(), std::make_pair(1, "len=" + std::to_string(part.size() + 3))) << i;
        }
    }
}

// Small unfinished messages are given up too once together they fill the
// budget: 150 sessions each hold a 20,000-byte first fragment (under the
// 64 KiB of a message's worth; 3 MB together) under a 2 MiB budget. The longest stalled are closed (1013) until what is held fits,
// an upload that comes after them is answered, not refused, and the newest
// finish their messages.
TEST_F(WsEvents, SmallUnfinishedMessagesGiveWayWhenTheyFillTheBudget) {
    LengthServer server(2u << 20, 1 << 20);
    Pval s = server.handle;
    {
        Running r(s, 20000);
        ASSERT_NE(r.port(), 0);
        constexpr int SESSIONS = 150;
        const std::string part(20000, 'p');
        std::vector<std::unique_ptr<RawSession>> peers;
        for (int i = 0; i < SESSIONS; ++i) {
            peers.push_back(std::make_unique<RawSession>(r.port(), "/ws"));
            ASSERT_TRUE(peers.back()->upgraded()) << i;
            peers.back()->send_frame(0x01, part);  // text, no FIN
            // Read by the server: the messages stalled in this order.
            ASSERT_TRUE(peers.back()->pinged()) << i;
        }
        http_test::Client upload(r.port(), 10000);
        upload.send("POST /up HTTP/1.1\r\nConnection: close\r\nContent-Length: 600000\r\n\r\n" +
                    std::string(600000, 'u'));
        EXPECT_EQ(http_test::status_line(upload.read_all()), "HTTP/1.1 404 Not Found");
        // The ones closed are the oldest: a run from the first.
        int closed = 0;
        for (int i = 0; i < SESSIONS; ++i) {
            peers[i]->send_frame(0x80, "end");
            std::pair<int, std::string> f = peers[i]->frame();
            if (f == std::make_pair(8, std::string("\x03\xf5", 2))) {
                EXPECT_EQ(closed, i) << "closed after a newer one finished";
                closed = i + 1;
            } else {
                EXPECT_EQ(f, std::make_pair(1, "len=" + std::to_string(part.size() + 3))) << i;
            }
        }
        // 3 MB held, and the upload's 0.6 MB, of a 2 MiB budget: a third at
        // least gave way, and the newest fifth finished.
        EXPECT_GE(closed, SESSIONS / 3);
        EXPECT_LE(closed, SESSIONS * 4 / 5);
    }
}

// A message under way that stops moving on is closed at the idle time-out
// even while its peer keeps pinging, as a silent peer is; a peer between
// messages that pings stays.
TEST_F(WsEvents, PingsDoNotKeepAStalledMessageOpen) {
    g_closed = 0;
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    Running r(s, 0, 0, 1000, 1500);
    ASSERT_NE(r.port(), 0);
    // One after the other: the server numbers its sessions in the order it
    // opens them.
    RawSession stalled(r.port(), "/chat/a");
    ASSERT_EQ(stalled.frame().second, "welcome 1");
    RawSession between(r.port(), "/chat/a");
    ASSERT_EQ(between.frame().second, "welcome 2");
    stalled.send_frame(0x01, "the first half");  // no FIN
    std::pair<int, std::string> last;
    // Pings every 100 ms for up to 10 s (the idle time-out is 1.5 s).
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(between.pinged()) << i;
        stalled.send_frame(0x89, "");
        last = stalled.frame();
        if (last.first != 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(last, std::make_pair(8, std::string("\x03\xe9idle", 6)));
    between.send_text("x");
    EXPECT_EQ(between.frame(), std::make_pair(1, std::string("echo:x")));
}

// A peer that reads its echoes but stays 12 MiB behind (with a small
// receive buffer, so that most of that waits in the server), through 128 MiB
// of them: the server holds about what the peer has not taken, not all it
// has sent (a queue that kept what it sent held all 128), and the session
// goes on. The process's count also holds the echo strings that wait for a
// collection and, under AddressSanitizer, its padding: about 17 MiB on a
// quiet machine, up to 40 under heavy load.
TEST_F(WsEvents, APeerThatStaysBehindHoldsOnlyWhatItHasNotRead) {
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    Running r(s);
    ASSERT_NE(r.port(), 0);
    RawSession peer(r.port(), "/chat/a", 65536);
    ASSERT_EQ(peer.frame().second, "welcome 1");
    constexpr size_t LAG = 12u << 20;
    const std::string message(1u << 20, 'm');
    const size_t echo = h::ws_frame(1, "echo:" + message).size();
    const size_t before = allocated_bytes();
    size_t expected = 0, received = 0, most = 0;
    for (int i = 0; i < 128; i++) {
        peer.send_frame(0x82, message);
        expected += echo;
        while (received + LAG < expected) {
            const size_t n = peer.skip(expected - LAG - received);
            ASSERT_GT(n, 0u) << "the connection ended at " << received;
            received += n;
        }
        // Read once: the server's threads allocate between two reads.
        const size_t now = allocated_bytes();
        most = std::max(most, now - std::min(before, now));
    }
    EXPECT_LT(most, size_t{72} << 20) << "bytes the server held for a peer 12 MiB behind";
    while (received < expected) {
        const size_t n = peer.skip(expected - received);
        ASSERT_GT(n, 0u) << received;
        received += n;
    }
    peer.send_text("after");
    EXPECT_EQ(peer.frame(), std::make_pair(1, std::string("echo:after")));
}

// A peer that never reads holds up no other session: with one pool thread
// for all sessions, the answers to a peer that only sends wait in the
// driver, not on the thread, so another session's messages are all
// answered meanwhile; and once more waits for the reader than its bound
// (one whole message and a frame) its connection is shut and its closed
// event runs.
TEST_F(WsEvents, APeerThatDoesNotReadHoldsUpNoOtherSession) {
    g_closed = 0;
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    h::server_set_max_body_size(s, integer(100000));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    Running r(s, 0, 0, 0, 0, 1);
    ASSERT_NE(r.port(), 0);
    // One after the other: the server numbers its sessions in the order it
    // opens them.
    RawSession other(r.port(), "/chat/a");
    ASSERT_EQ(other.frame().second, "welcome 1");
    RawSession deaf(r.port(), "/chat/b");
    ASSERT_TRUE(deaf.upgraded());
    // Echoes of 18 MB the deaf peer never reads.
    const std::string big(60000, 'm');
    for (int i = 0; i < 300; ++i) deaf.send_frame(0x82, big);
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        other.send_text("p" + std::to_string(i));
        if (other.frame() == std::make_pair(1, "echo:p" + std::to_string(i))) answered++;
    }
    EXPECT_EQ(answered, 20) << "answers that waited behind the deaf peer";
    for (int i = 0; i < 500 && g_closed.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_closed.load(), 1) << "the deaf peer was closed";
    other.send_text("after");
    EXPECT_EQ(other.frame(), std::make_pair(1, std::string("echo:after")));
}

// A TLS peer that sends a record all but its last byte holds no thread:
// with one pool thread for every session, another TLS session is still
// answered while the record waits, and the record's message is handled
// once its last byte comes.
TEST_F(WsEvents, ATrickledTlsRecordHoldsUpNoOtherSession) {
    if (std::system("command -v openssl > /dev/null 2>&1") != 0) {
        if (std::getenv("CI")) FAIL() << "openssl is required";
        GTEST_SKIP() << "openssl is not installed";
    }
    // A directory of its own, so that runs side by side do not share it.
    std::string d = ::testing::TempDir() + "ws_trickleXXXXXX";
    ASSERT_TRUE(mkdtemp(d.data()));
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + d +
                           "/key.pem -out " + d + "/cert.pem > /dev/null 2>&1")
                              .c_str()),
              0);
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(s, str("/chat/{room}"), str("chat"));
    Pval files = tavun_array_set_cow(tavun_new_array(), str("cert"), str(d + "/cert.pem"));
    files = tavun_array_set_cow(files, str("key"), str(d + "/key.pem"));
    tavun_http_server_enable_tls(s, files);
    {
        Running r(s, 0, 0, 0, 0, 1);
        ASSERT_NE(r.port(), 0);
        std::string script = R"(import os, socket, ssl
PORT = )" + std::to_string(r.port()) + R"(
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
class Peer:
    def __init__(self):
        self.s = socket.create_connection(('127.0.0.1', PORT)); self.s.settimeout(5)
        self.i, self.o = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.t = ctx.wrap_bio(self.i, self.o, server_hostname='localhost')
        while True:
            try: self.t.do_handshake(); break
            except ssl.SSLWantReadError: self.flush(); self.fill()
        self.flush()
        self.t.write(b'GET /chat/x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                     b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n')
        self.flush(); self.got = b''
        while b'\r\n\r\n' not in self.got: self.read()
        self.got = self.got[self.got.index(b'\r\n\r\n') + 4:]
    def flush(self):
        data = self.o.read()
        if data: self.s.sendall(data)
    def fill(self):
        data = self.s.recv(65536)
        if not data: raise EOFError
        self.i.write(data)
    def read(self):
        while True:
            try: self.got += self.t.read(65536); return
            except ssl.SSLWantReadError: self.fill()
    def frame(self):
        try:
            while len(self.got) < 2 or len(self.got) < 2 + (self.got[1] & 0x7f): self.read()
        except (socket.timeout, EOFError): return 'nothing'
        n = self.got[1] & 0x7f; text = self.got[2:2 + n].decode(); self.got = self.got[2 + n:]; return text
    def record(self, text):
        m = text.encode(); key = os.urandom(4)
        self.t.write(bytes([0x81, 0x80 | len(m)]) + key + bytes(b ^ key[k % 4] for k, b in enumerate(m)))
        return self.o.read()
a = Peer(); print(a.frame())
b = Peer(); print(b.frame())
held = a.record('slow'); a.s.sendall(held[:-1])
b.s.sendall(b.record('fast')); print(b.frame())
a.s.sendall(held[-1:]); print(a.frame())
)";
        EXPECT_EQ(run_python(script), "welcome 1\nwelcome 2\necho:fast\necho:slow\n");
    }
    std::system(("rm -rf " + d).c_str());
}

// What malloc took from the system (its arenas, the free memory it keeps in
// them included, and its own mappings) and the buffers mapped on their own:
// what the process holds resident.
size_t memory_taken() {
    const struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd + tavun::support::mapped_bytes();
}

// Fifty peers that never read flood 1 MB messages, which the server echoes,
// under a 32 MiB budget. The memory the process takes meanwhile stays near
// the budget: the frames queued for the peers and the messages arriving are
// mapped on their own, so what a shed peer held leaves the process at once
// instead of staying free in malloc's arenas; a large echo is queued from
// its payload without a whole frame copied first; and a message its event
// is handling counts in the budget, so shedding sees it. The old code took
// 99 to 105 MiB beside the budget's 32 (malloc's in-use bytes alone about
// 64 MiB, most of the rest free memory kept in its arenas); now about 60,
// up to 73 on a loaded machine after other tests. The margin takes what the
// running events hold outside the budget (the script's strings of a message
// and its echo, a frame still arriving, for up to eight pool threads) and
// the arenas' own slack, with room to spare for a machine busier still; the
// old code's 99 MiB stays well past it.
TEST_F(WsEvents, AFloodOfPeersThatNeverReadStaysNearTheBudget) {
    constexpr uint64_t BUDGET = 32u << 20, MARGIN = 56u << 20;
    const std::optional<std::string> saved = tavun::support::env_get("TAVUN_REQUEST_BUFFER_BYTES");
    ::setenv("TAVUN_REQUEST_BUFFER_BYTES", std::to_string(BUDGET).c_str(), 1);
    auto stats = std::make_shared<h::BufferStats>();
    Pval server = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_websocket(server, str("/ws"), str("chat"));
    std::optional<Running> served;
    served.emplace(server, 0, 0, 0, 0, 4, stats);
    if (saved) ::setenv("TAVUN_REQUEST_BUFFER_BYTES", saved->c_str(), 1);
    else ::unsetenv("TAVUN_REQUEST_BUFFER_BYTES");
    ASSERT_NE(served->port(), 0);
    constexpr int PEERS = 50, MESSAGES = 40;
    std::vector<std::unique_ptr<RawSession>> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(std::make_unique<RawSession>(served->port(), "/ws", 65536));
        ASSERT_TRUE(peers.back()->upgraded()) << i;
        // (Only so that a server that stopped reading cannot hang the test.)
        peers.back()->send_wait(120);
    }
    // One frame for every peer, made once: the peers' own memory stays
    // out of the count.
    const std::string frame = RawSession::masked(0x82, std::string(1u << 20, 'm'));
    const size_t before = memory_taken();
    std::atomic<int> flooding{PEERS};
    std::atomic<int> sent{0};
    std::vector<std::thread> floods;
    for (int i = 0; i < PEERS; ++i)
        floods.emplace_back([&, i] {
            for (int m = 0; m < MESSAGES && peers[i]->send_raw(frame); ++m) sent++;
            flooding--;
        });
    size_t most = 0;
    while (flooding.load() > 0) {
        const size_t now = memory_taken();
        most = std::max(most, now - std::min(before, now));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : floods) t.join();
    peers.clear();
    served.reset();
    EXPECT_GT(sent.load(), PEERS * 2) << "messages the server took";
    EXPECT_GT(stats->shed.load(), 0u) << "peers given up past the budget";
    EXPECT_LT(stats->peak.load(), BUDGET + BUDGET / 4) << "the budget's own count";
    EXPECT_LT(most, BUDGET + MARGIN) << "bytes taken beside the " << (BUDGET >> 20) << " MiB budget";
}
