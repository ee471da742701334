// What idle WebSocket sessions cost the server: a server handle with one
// WebSocket route (its open function answers "hi" and returns an object)
// takes N loopback sessions that then stay silent; the counters give the
// process's threads and resident memory per session while they are open
// (the client's sockets are in the same process, their memory is the
// kernel's, not resident); and a server past its connection cap, with plain
// probes. Each run ends the sessions and waits until the server has dropped
// them all.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/websocket.h"
#include "value/convert.h"
#undef TAVUN_TRY
#include "compiled.h"

using namespace tavun::compiled;
namespace h = tavun::http;

namespace {

// function __tavun_ws_open($id, $h) { __tavun_ws_send($id, 'hi'); return new stdClass; }
Pval ws_open(Pval id, Pval) {
    tavun_fn___tavun_ws_send(id, str("hi"));
    return tavun_new_stdclass();
}
Pval ws_message(Pval, Pval) { return null(); }
Pval ws_closed(Pval) { return null(); }

// A field of /proc/self/status in its own unit (kB for VmRSS).
long status_field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// An upgraded session that has had its open event: the 101 head and the
// "hi" frame are in.
int open_session(uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) return -1;
    static const std::string hello =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        ::close(fd);
        return -1;
    }
    std::string in;
    char buf[512];
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && in.size() >= end + 8) {
            if (in.compare(end + 4, 4, std::string("\x81\x02hi", 4)) == 0) return fd;
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return -1;
}

Pval probe_route(Pval) { return str("ok"); }

// A plain GET answered 200 within 5 s.
bool probe(uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    static const std::string get = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string in;
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
        char buf[1024];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return in.rfind("HTTP/1.1 200 ", 0) == 0;
}

struct Served {
    Pval server;
    uint16_t port = 0;
    std::future<void> done;
    explicit Served(size_t max_connections = 0) {
        register_program();
        register_function("__tavun_ws_open", ws_open, 2);
        register_function("__tavun_ws_message", ws_message, 2);
        register_function("__tavun_ws_closed", ws_closed, 1);
        register_function("probe_route", probe_route, 1);
        server = tavun_http_server_create(str("127.0.0.1"), integer(0));
        tavun_http_server_add_websocket(server, str("/ws"), str("bench"));
        tavun_http_server_add_route(server, str("get"), str("/probe"), str("probe_route"));
        std::promise<uint16_t> bound;
        std::future<uint16_t> p = bound.get_future();
        // The cap as the entry points read it, from the environment, while
        // this server starts.
        if (max_connections) ::setenv("TAVUN_MAX_CONNECTIONS", std::to_string(max_connections).c_str(), 1);
        done = std::async(std::launch::async, [this, b = std::move(bound)]() mutable {
            h::StartOptions o;
            o.workers = 4;
            o.started = [&b](uint16_t port) { b.set_value(port); };
            h::server_start(server, o);
        });
        port = p.get();
        ::unsetenv("TAVUN_MAX_CONNECTIONS");
    }
    ~Served() {
        h::server_stop(server);
        done.wait();
    }
};

Served& served() {
    static Served s;
    return s;
}

void BM_WsIdleSessions(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Served& s = served();
    double threads = 0, rss_per_session = 0, rss_kib = 0;
    for (auto _ : state) {
        const long threads_before = status_field("Threads");
        const long rss_before = status_field("VmRSS");
        std::vector<int> fds;
        fds.reserve(n);
        for (size_t i = 0; i < n; i++) {
            int fd = open_session(s.port);
            if (fd < 0) break;
            fds.push_back(fd);
        }
        if (fds.size() != n) {
            state.SkipWithError("a session was refused");
            for (int fd : fds) ::close(fd);
            break;
        }
        // Let the last sessions settle where they wait for frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long rss_after = status_field("VmRSS");
        threads = static_cast<double>(status_field("Threads") - threads_before);
        rss_kib = static_cast<double>(rss_after - rss_before);
        rss_per_session = rss_kib * 1024.0 / static_cast<double>(n);
        for (int fd : fds) ::close(fd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (h::ws_hub().size() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.counters["sessions"] = static_cast<double>(n);
    state.counters["threads_added"] = threads;
    state.counters["rss_added_KiB"] = rss_kib;
    state.counters["bytes_per_session"] = rss_per_session;
}
BENCHMARK(BM_WsIdleSessions)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Past the connection cap: a server capped at 2,000 (6,000) connections
// takes 3,000 (6,500) upgrades, then 150 plain probes; counted: the
// sessions refused, the probes answered, and the sessions still open.
void BM_WsSessionsPastTheCap(benchmark::State& state) {
    const size_t CAP = static_cast<size_t>(state.range(0)), SESSIONS = static_cast<size_t>(state.range(1));
    constexpr size_t PROBES = 150;
    static Served small(2000), large(6000);
    Served& s = CAP == 2000 ? small : large;
    double refused = 0, answered = 0, open = 0, threads = 0;
    for (auto _ : state) {
        const long threads_before = status_field("Threads");
        std::vector<int> fds;
        for (size_t i = 0; i < SESSIONS; i++) {
            int fd = open_session(s.port);
            if (fd < 0) refused++;
            else fds.push_back(fd);
        }
        for (size_t i = 0; i < PROBES; i++)
            if (probe(s.port)) answered++;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        open = static_cast<double>(h::ws_hub().size());
        threads = static_cast<double>(status_field("Threads") - threads_before);
        for (int fd : fds) ::close(fd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (h::ws_hub().size() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Past the cap the oldest idle sessions make room: no upgrade and no
    // probe goes unanswered.
    if (refused > 0 || answered < static_cast<double>(PROBES) * static_cast<double>(state.iterations()))
        state.SkipWithError("connections past the cap went unanswered");
    state.counters["sessions_refused"] = refused;
    state.counters["probes_answered"] = answered;
    state.counters["sessions_open"] = open;
    state.counters["threads_added"] = threads;
}
BENCHMARK(BM_WsSessionsPastTheCap)
    ->Args({2000, 3000})
    ->Args({6000, 6500})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
