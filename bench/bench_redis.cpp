// Redis GET and SET round trips against a redis-server this program starts
// on a free loopback port (pipeline depth 1: one request, one reply), and
// socket-handle echo throughput on loopback through a socat echo server.
// Each benchmark checks its own result.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Measures round trips to a real server process over loopback. Each benchmark call builds a
// Server, which picks a port here, forks the program and waits until it accepts connections; the
// client then connects, the timed loop runs, and the destructor kills the process, also on an
// early return. The port comes from binding to port 0, which lets the kernel choose, and reading
// the choice back with getsockname. The socket is closed before returning so that the server can
// bind the same number.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Probes by connecting, with a new socket for each attempt, and pauses 20 ms after a failure: 150
// attempts give the server about 3 seconds to come up.
bool listening(int port) {
    for (int i = 0; i < 150; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct Server {
    pid_t pid;
    // Member initialisers run before the constructor body, so the port is settled before fork and
    // parent and child both know it.
    int port = free_port();
    explicit Server(bool redis) {
        pid = ::fork();
        // The child becomes the server. execlp returns only on failure, and _exit then ends the
        // child without running the exit handlers or flushing the stdio buffers copied from the
        // parent. For socat, the fork option matters: the probe in listening() uses up one
        // connection, and the benchmark's client needs another.
        if (pid == 0) {
            std::string p = std::to_string(port);
            if (redis)
                ::execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no", "--loglevel", "warning", static_cast<char*>(nullptr));
            else
                ::execlp("socat", "socat", ("TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr,fork").c_str(), "PIPE",
                         static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The result is not kept; each benchmark finds a server that did not start when its own
        // connection fails.
        listening(port);
    }
    // SIGKILL cannot be caught or ignored, so waitpid returns soon, and it reaps the child so that
    // no zombie is left.
    ~Server() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

void BM_RedisSet(benchmark::State& state) {
    Server s(true);
    Pval c = tavun_redis_create();
    tavun_redis_connect(c, value::from_str("127.0.0.1"), value::integer(s.port), value::integer(1));
    if (!tavun_redis_is_connected(c).payload) return state.SkipWithError("redis-server did not start");
    Pval key = value::from_str("key:000000000001"), val = value::from_str("xxx");
    for (auto _ : state)
        if (!tavun_redis_set(c, key, val).payload) return state.SkipWithError("SET failed");
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used because much of a round trip is spent waiting for the other process,
// which this process's CPU time would leave out.
BENCHMARK(BM_RedisSet)->UseRealTime();

void BM_RedisGet(benchmark::State& state) {
    Server s(true);
    Pval c = tavun_redis_create();
    tavun_redis_connect(c, value::from_str("127.0.0.1"), value::integer(s.port), value::integer(1));
    if (!tavun_redis_is_connected(c).payload) return state.SkipWithError("redis-server did not start");
    Pval key = value::from_str("key:000000000001"), val = value::from_str("xxx");
    // Stored once before timing, so the loop measures GET alone; the length 3 it checks for is
    // that of "xxx".
    tavun_redis_set(c, key, val);
    for (auto _ : state)
        if (value::string_length(tavun_redis_get(c, key)) != 3) return state.SkipWithError("GET failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisGet)->UseRealTime();

void BM_SocketEcho(benchmark::State& state) {
    Server s(false);
    Pval h = tavun_socket_tcp_client(value::from_str("127.0.0.1"), value::integer(s.port));
    if (type_code(h) != TAVUN_T_SOCKET) return state.SkipWithError("socat did not start");
    const std::string block(static_cast<size_t>(state.range(0)), 'e');
    Pval data = value::from_str(block);
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        // A write may take only part of the block, so the loop goes on from `sent`. Echoed bytes
        // are read back before the next write, so unread echoes do not pile up and stall both
        // sides: if the first write takes 40000 of 65536 bytes, those 40000 are read before the
        // other 25536 go out.
        while (sent < block.size()) {
            Pval part = value::from_str(std::string_view(block).substr(sent));
            int64_t n = value::int_of(tavun_socket_write(h, sent == 0 ? data : part));
            if (n <= 0) return state.SkipWithError("write failed");
            sent += static_cast<size_t>(n);
            while (got < sent) got += value::string_length(tavun_socket_read_some(h, value::integer(65536)));
        }
        while (got < block.size()) got += value::string_length(tavun_socket_read_some(h, value::integer(65536)));
    }
    // Counts each block once, though its bytes cross the socket in both directions.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    tavun_socket_close(h);
}
BENCHMARK(BM_SocketEcho)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
