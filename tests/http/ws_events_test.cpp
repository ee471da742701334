// WebSocket sessions of a server handle with a served script: the open,
// message and closed events, send, close and broadcast through the hub
// functions from events and from a route of the same pattern, against
// python3-websockets clients; the hub's channel rules and route scopes on
// socket pairs; and sessions that end while a script subscribes them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "http/server.h"
#include "http/websocket.h"
#include "http/ws_session.h"
#include "http_support.h"
#include "value/convert.h"
#undef TAVUN_TRY
#include "compiled.h"
#include "program.h"

using namespace tavun::compiled;
namespace h = tavun::http;

namespace {

constexpr Pval ABSENT{0, TAVUN_T_ABSENT};
std::string text(Pval v) { return tavun::value::to_string_lossy(v); }
std::atomic<int> g_closed{0};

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

Pval ws_closed(Pval) {
    g_closed++;
    return null();
}

// $server->post('/chat/{room}', fn() => __tavun_ws_broadcast('room', body))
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
    }
};

// A handle served on a thread of the test until the object goes.
class Running {
public:
    explicit Running(Pval server, int read_timeout_ms = 0) : server_(server) {
        std::promise<uint16_t> bound;
        std::future<uint16_t> port = bound.get_future();
        done_ = std::async(std::launch::async, [this, read_timeout_ms, b = std::move(bound)]() mutable {
            h::StartOptions o;
            o.workers = 8;
            o.read_timeout_ms = read_timeout_ms;
            o.started = [&b](uint16_t p) { b.set_value(p); };
            testing::internal::CaptureStdout();
            bool ok = tavun::value::is_truthy(h::server_start(server_, o));
            testing::internal::GetCapturedStdout();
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
    tavun_http_server_add_route(s, str("post"), str("/chat/{room}"), str("post_route"));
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
    print('post', await asyncio.to_thread(post, '/chat/lobby', b'news'), await a.recv(), await b.recv(), await c.recv())
    print('other route', await asyncio.to_thread(post, '/other', b'x'))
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
              "other route 0\n"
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
// not end a quiet session, the wait for a record is a poll, and frames that
// other sessions send go out between the session's own reads.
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
        std::string script = R"(import asyncio, ssl, websockets
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
URL = 'wss://127.0.0.1:)" + std::to_string(r.port()) + R"(/chat/lobby'
async def main():
    a = await websockets.connect(URL, ssl=ctx, max_size=None); print(await a.recv())
    b = await websockets.connect(URL, ssl=ctx, max_size=None); print(await b.recv())
    await asyncio.sleep(1.5)
    await a.send('broadcast:' + 'z' * 200000)
    print(len(await a.recv()), await a.recv(), len(await b.recv()))
    await b.send('n'); print(await b.recv())
    await asyncio.sleep(0.5)
    await b.send('n'); print(await b.recv())
    await a.close(); await b.close(); print('close', a.close_code, b.close_code)
asyncio.run(main())
)";
        EXPECT_EQ(run_python(script), "welcome 1\nwelcome 2\n200000 sent 2 200000\nn=1\nn=2\nclose 1000 1000\n");
        for (int i = 0; i < 200 && g_closed.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(g_closed.load(), 2);
    }
    std::system(("rm -rf " + d).c_str());
}

// ---- the hub on socket pairs ----

// A session whose frames the test reads from the other end of a socket
// pair.
struct Peer {
    std::string id = h::new_ws_id();
    int far = -1;
    std::shared_ptr<h::WsWriter> writer;
    explicit Peer(const std::string& scope) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        far = sv[1];
        writer = std::make_shared<h::WsWriter>(std::make_shared<h::WsTransport>(sv[0]), 2000);
        h::ws_hub().add(id, scope, writer);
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
    Pval pid() const { return str(id); }
};

bool truthy(Pval v) { return tavun::value::is_truthy(v); }
int64_t count(const char* channel) { return tavun::value::to_int(h::ws_count(str(channel))); }

TEST_F(WsEvents, HubChannelsAndScopes) {
    const std::string scope = "test /chat";
    h::WsScopeGuard in(scope);
    Peer a(scope), b(scope), c(scope), other("test /admin");

    // Never issued, or of another route: false, and no channel appears.
    EXPECT_FALSE(truthy(h::ws_subscribe(str("room"), str("1"))));
    EXPECT_FALSE(truthy(h::ws_subscribe(str("room"), other.pid())));
    EXPECT_EQ(count("room"), 0);
    EXPECT_EQ(h::ws_hub().channel_count(), 0u);
    EXPECT_FALSE(truthy(h::ws_send(other.pid(), str("x"))));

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
    // the protocol forbids on the wire is refused.
    EXPECT_FALSE(truthy(h::ws_close(a.pid(), integer(1005), ABSENT)));
    EXPECT_FALSE(truthy(h::ws_close(a.pid(), integer(70000), ABSENT)));
    EXPECT_TRUE(truthy(h::ws_close(a.pid(), integer(4001), str(std::string(200, 'r')))));
    std::string closing = a.frames();
    ASSERT_EQ(closing.size(), 2u + 125);
    EXPECT_EQ(closing.substr(0, 4), std::string("\x88\x7d\x0f\xa1", 4));

    // Unsubscribing the last member removes the channel.
    EXPECT_TRUE(truthy(h::ws_subscribe(str("solo"), b.pid())));
    EXPECT_FALSE(truthy(h::ws_unsubscribe(str("solo"), a.pid())));
    EXPECT_TRUE(truthy(h::ws_unsubscribe(str("solo"), b.pid())));
    EXPECT_FALSE(truthy(h::ws_unsubscribe(str("solo"), b.pid())));
    EXPECT_EQ(count("solo"), 0);
    EXPECT_EQ(tavun::value::to_int(h::ws_broadcast(str("solo"), str("x"))), 0);

    // Clear: a name removes that channel, anything else every channel of
    // this scope only.
    {
        h::WsScopeGuard admin("test /admin");
        EXPECT_TRUE(truthy(h::ws_subscribe(str("room"), other.pid())));
    }
    EXPECT_TRUE(truthy(h::ws_subscribe(str("x"), b.pid())));
    h::ws_clear(str("x"));
    EXPECT_EQ(count("x"), 0);
    EXPECT_EQ(count("room"), 3);
    h::ws_clear(integer(1));
    EXPECT_EQ(count("room"), 0);
    {
        h::WsScopeGuard admin("test /admin");
        EXPECT_EQ(count("room"), 1);
        h::ws_clear(ABSENT);
    }
    EXPECT_EQ(h::ws_hub().channel_count(), 0u);

    // No scope (code outside any request of a route): nothing is reached.
    h::WsScopeGuard none("");
    EXPECT_FALSE(truthy(h::ws_send(b.pid(), str("x"))));
}

// A session that ends while other threads subscribe it leaves no dead id in
// any channel, and a session ended before subscribing is refused.
TEST_F(WsEvents, EndingSessionsLeaveNoDeadIds) {
    const std::string scope = "test /race";
    auto transport = std::make_shared<h::WsTransport>(::socket(AF_UNIX, SOCK_STREAM, 0));
    for (int round = 0; round < 200; ++round) {
        std::string id = h::new_ws_id();
        h::ws_hub().add(id, scope, std::make_shared<h::WsWriter>(transport, 100));
        std::atomic<bool> go{false};
        std::vector<std::thread> subscribers;
        for (int t = 0; t < 3; ++t)
            subscribers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 50; ++i) h::ws_hub().subscribe(id, scope, "ch" + std::to_string((t + i) % 4));
            });
        go = true;
        h::ws_hub().remove(id);
        for (auto& s : subscribers) s.join();
        for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(h::ws_hub().count("ch" + std::to_string(ch), scope), 0u) << round;
    }
    EXPECT_EQ(h::ws_hub().channel_count(), 0u);
}

// Two threads broadcasting 1 MiB messages to the same session: the peer
// receives whole frames one after the other.
TEST_F(WsEvents, ConcurrentBroadcastsArriveWhole) {
    const std::string scope = "test /big";
    Peer p(scope);
    h::ws_hub().subscribe(p.id, scope, "all");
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
    auto send = [&](char fill) { EXPECT_EQ(h::ws_hub().broadcast("all", scope, 2, std::string(1u << 20, fill)), 1u); };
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
