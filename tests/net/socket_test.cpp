// Socket handles against socat and openssl on loopback: creation failures
// with their exact lines and Linux errno texts, reads and writes by kind,
// datagrams, time-outs, accepting, pipes and TLS.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "net/socket.h"
#include "pipe/pipe.h"
#include "support/env.h"
#include "support/scratch.h"
#include "support/oracle_process.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using net_test::Child;

namespace {

Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
std::string str(Pval v) { return std::string(value::string_bytes(v)); }
bool is_null(Pval v) { return type_code(v) == TAVUN_T_NULL; }
bool is_false(Pval v) { return type_code(v) == TAVUN_T_BOOL && v.payload == 0; }
bool is_true(Pval v) { return type_code(v) == TAVUN_T_BOOL && v.payload == 1; }
std::string P(int port) { return std::to_string(port); }
// The port a handle bound (a listener or a datagram socket made on port 0).
int port_of(Pval handle) {
    net::NetSocket* s = net::socket_of(handle);
    return s ? net_test::local_port(s->state.io_fd()) : 0;
}

// An echo server: every connection gets back what it sends.
struct Echo {
    Child child{{"socat", "TCP-LISTEN:0,bind=127.0.0.1,fork", "PIPE"}};
    int port = net_test::held_port(child.pid());
    Echo() { EXPECT_GT(port, 0); }
};

// A server that writes `text` to every connection and closes it (or keeps
// it open without writing more when `hold` is set).
struct Sender {
    Child child;
    int port;
    Sender(const std::string& text, bool hold)
        : child({"socat", "TCP-LISTEN:0,bind=127.0.0.1,fork", "SYSTEM:printf '" + text + "'" + (hold ? "; sleep 30" : "")}),
          port(net_test::held_port(child.pid())) {
        EXPECT_GT(port, 0);
    }
};

TEST(SocketCreate, FailuresWriteOneLineAndGiveNull) {
    net_test::ClosedPort held;
    const int closed = held.port();
    struct Case {
        const char* what;
        std::function<Pval()> call;
        std::string line;
    } cases[] = {
        {"refused", [&] { return tavun_socket_tcp_client(S("127.0.0.1"), I(closed)); },
         "Failed to connect to 127.0.0.1:" + P(closed) + ": Connection refused (os error 111)\n"},
        {"port above 65535", [&] { return tavun_socket_tcp_client(S("127.0.0.1"), I(70000)); },
         "Failed to connect to 127.0.0.1:70000: invalid port value\n"},
        {"negative port", [&] { return tavun_socket_tcp_client(S("127.0.0.1"), I(-1)); },
         "Failed to connect to 127.0.0.1:-1: invalid port value\n"},
        {"no such pipe", [&] { return tavun_socket_tcp_client(S("pipe:///tmp/tavun-none.sock"), I(1)); },
         "Failed to connect to pipe pipe:///tmp/tavun-none.sock: No such file or directory (os error 2)\n"},
        {"udp port above 65535", [&] { return tavun_socket_udp_bind(S("127.0.0.1"), I(65536)); },
         "Failed to bind UDP socket on 127.0.0.1:65536: invalid port value\n"},
        {"tls client refused", [&] { return tavun_socket_tls_client(S("127.0.0.1"), I(closed)); },
         "Failed to connect to 127.0.0.1:" + P(closed) + ": Connection refused (os error 111)\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Pval r = c.call();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(is_null(r)) << c.what;
        EXPECT_EQ(err, c.line) << c.what;
    }
    // A TLS server without its key (the library's text, checked by prefix)
    // on the port held so far, let go just before.
    held.release();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(is_null(tavun_socket_tls_server(S("127.0.0.1"), I(closed), S("/nonexistent.crt"), S("/nonexistent.key"))));
    const std::string tls_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tls_err.rfind("Failed to load TLS certificate (cert: /nonexistent.crt, key: /nonexistent.key): ", 0), 0u)
        << tls_err;
    // The failed TLS server closed its listener: the port binds again.
    Pval again = tavun_socket_tcp_server(S("127.0.0.1"), I(closed));
    ASSERT_EQ(type_code(again), TAVUN_T_SOCKET);
    testing::internal::CaptureStderr();
    Pval twice = tavun_socket_tcp_server(S("127.0.0.1"), I(closed));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to bind TCP server on 127.0.0.1:" + P(closed) + ": Address already in use (os error 98)\n");
    EXPECT_TRUE(is_null(twice));
    tavun_socket_close(again);
}

TEST(SocketCreate, ConnectWithTimeoutIsSilentAndTakesLiteralsOnly) {
    NET_REQUIRE("socat");
    Echo echo;
    struct Case {
        Pval host;
        int64_t port;
        bool connects;
    } cases[] = {
        {S("127.0.0.1"), echo.port, true},
        {S("localhost"), echo.port, false},      // no name resolution
        {S("[127.0.0.1]"), echo.port, false},    // no brackets
        {S("127.0.0.1"), echo.port + 65536, false},  // refused, not wrapped to its low 16 bits
        {S("127.0.0.1"), -1, false},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Pval h = tavun_socket_connect_timeout(c.host, I(c.port), I(500));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(type_code(h) == TAVUN_T_SOCKET, c.connects) << str(c.host) << " " << c.port;
        if (type_code(h) == TAVUN_T_SOCKET) tavun_socket_close(h);
    }
}

TEST(SocketIo, EchoOverTcp) {
    NET_REQUIRE("socat");
    Echo echo;
    Pval h = tavun_socket_tcp_client(S("127.0.0.1"), I(echo.port));
    ASSERT_EQ(type_code(h), TAVUN_T_SOCKET);
    EXPECT_EQ(str(tavun_socket_get_peer(h)), "127.0.0.1:" + P(echo.port));
    EXPECT_TRUE(is_false(tavun_socket_is_tls(h)));
    EXPECT_EQ(value::int_of(tavun_socket_write(h, S("hello world"))), 11);
    EXPECT_EQ(value::int_of(tavun_socket_write_some(h, S(""))), 0);
    EXPECT_EQ(value::int_of(tavun_socket_write(h, I(5))), 0);  // not a string: nothing written
    std::string got;
    while (got.size() < 11) {
        Pval r = tavun_socket_read(h, I(0));  // at most one byte per call
        ASSERT_EQ(value::string_length(r), 1u);
        got += str(r);
    }
    EXPECT_EQ(got, "hello world");
    EXPECT_EQ(value::int_of(tavun_socket_write(h, S("abc"))), 3);
    Pval some = tavun_socket_read_some(h, I(1000000));
    EXPECT_EQ(str(some).substr(0, 1), "a");
    EXPECT_TRUE(is_true(tavun_socket_close(h)));
    EXPECT_TRUE(is_true(tavun_socket_close(h)));
    EXPECT_EQ(str(tavun_socket_read(h, I(10))), "");
    EXPECT_EQ(value::int_of(tavun_socket_write(h, S("x"))), -1);
}

TEST(SocketIo, EndOfStreamByReadVariant) {
    NET_REQUIRE("socat");
    Sender sender("abc", false);
    Pval a = tavun_socket_tcp_client(S("127.0.0.1"), I(sender.port));
    EXPECT_EQ(str(tavun_socket_read_all(a)), "abc");
    EXPECT_EQ(str(tavun_socket_read(a, I(10))), "");
    EXPECT_TRUE(is_false(tavun_socket_read_some(a, I(10))));
    tavun_socket_close(a);
}

TEST(SocketIo, TimeOutsByReadVariant) {
    NET_REQUIRE("socat");
    Sender sender("abc", true);
    Pval h = tavun_socket_tcp_client(S("127.0.0.1"), I(sender.port));
    ASSERT_EQ(type_code(h), TAVUN_T_SOCKET);
    EXPECT_TRUE(is_true(tavun_socket_set_timeout(h, I(100))));
    // A read to the end that times out has no end: the bytes that came
    // before the time-out are discarded with it, not handed out as a whole
    // reply.
    EXPECT_EQ(str(tavun_socket_read_all(h)), "");
    EXPECT_TRUE(is_null(tavun_socket_read_some(h, I(10))));
    EXPECT_EQ(str(tavun_socket_read(h, I(10))), "");
    EXPECT_EQ(str(tavun_socket_read_all(h)), "");
    EXPECT_TRUE(is_true(tavun_socket_set_nonblocking(h, value::boolean(true))));
    EXPECT_TRUE(is_null(tavun_socket_read_some(h, I(10))));
    tavun_socket_close(h);
    EXPECT_TRUE(is_false(tavun_socket_set_nonblocking(h, value::boolean(true))));
    EXPECT_TRUE(is_false(tavun_socket_set_timeout(h, I(10))));
}

// A peer that resets the connection after its reply has ended the stream:
// the reply is read to its end and the reset is the next read's result.
TEST(SocketIo, ReadToTheEndOfAResetConnection) {
    Pval l = tavun_socket_tcp_server(S("127.0.0.1"), I(0));
    ASSERT_EQ(type_code(l), TAVUN_T_SOCKET);
    Pval h = tavun_socket_tcp_client(S("127.0.0.1"), I(port_of(l)));
    ASSERT_EQ(type_code(h), TAVUN_T_SOCKET);
    Pval peer = tavun_socket_accept(l);
    ASSERT_EQ(type_code(peer), TAVUN_T_SOCKET);
    EXPECT_EQ(value::int_of(tavun_socket_write(peer, S("abc"))), 3);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(net::socket_of(peer)->state.io_fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    tavun_socket_close(peer);
    EXPECT_EQ(str(tavun_socket_read_all(h)), "abc");
    EXPECT_TRUE(is_false(tavun_socket_read_some(h, I(10))));
    tavun_socket_close(h);
    tavun_socket_close(l);
}

TEST(SocketIo, KindsNotServed) {
    Pval udp = tavun_socket_udp_bind(S("127.0.0.1"), I(0));
    Pval listener = tavun_socket_tcp_server(S("127.0.0.1"), I(0));
    ASSERT_EQ(type_code(udp), TAVUN_T_SOCKET);
    ASSERT_EQ(type_code(listener), TAVUN_T_SOCKET);
    Pval none = I(7);
    for (Pval h : {udp, listener, none}) {
        EXPECT_EQ(str(tavun_socket_read(h, I(5))), "");
        EXPECT_TRUE(is_false(tavun_socket_read_some(h, I(5))));
        EXPECT_EQ(str(tavun_socket_read_all(h)), "");
        EXPECT_EQ(value::int_of(tavun_socket_write(h, S("x"))), -1);
        EXPECT_EQ(value::int_of(tavun_socket_write_some(h, S("x"))), -1);
        EXPECT_TRUE(is_null(tavun_socket_accept(h.payload == listener.payload ? udp : h)));
        EXPECT_EQ(str(tavun_socket_get_peer(h)), "");
    }
    EXPECT_EQ(value::array_block(tavun_socket_udp_recv_from(listener, I(5)))->count(), 0u);
    EXPECT_EQ(value::int_of(tavun_socket_udp_send_to(listener, S("127.0.0.1"), I(9), S("x"))), -1);
    EXPECT_TRUE(is_false(tavun_socket_set_timeout(listener, I(10))));
    EXPECT_TRUE(is_true(tavun_socket_set_nonblocking(listener, value::boolean(true))));
    EXPECT_TRUE(is_null(tavun_socket_accept(listener)));  // non-blocking, nobody waiting
    EXPECT_TRUE(is_false(tavun_socket_close(none)));
    tavun_socket_close(udp);
    tavun_socket_close(listener);
}

TEST(SocketUdp, DatagramsFromSocatAndBetweenHandles) {
    NET_REQUIRE("socat");
    Pval a = tavun_socket_udp_bind(S("127.0.0.1"), I(0));
    Pval b = tavun_socket_udp_bind(S("127.0.0.1"), I(0));
    ASSERT_EQ(type_code(a), TAVUN_T_SOCKET);
    ASSERT_EQ(type_code(b), TAVUN_T_SOCKET);
    const int pa = port_of(a), pb = port_of(b);
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    EXPECT_EQ(value::int_of(tavun_socket_udp_send_to(b, S("127.0.0.1"), I(pa), S("ping"))), 4);
    Pval got = tavun_socket_udp_recv_from(a, I(100));
    TavunArray* arr = value::array_block(got);
    EXPECT_EQ(str(arr->get(S("data"))), "ping");
    EXPECT_EQ(str(arr->get(S("peer"))), "127.0.0.1:" + P(pb));
    // A ten-byte datagram from socat read with a maximum of 4.
    std::string cmd = "printf 0123456789 | socat -u - UDP-SENDTO:127.0.0.1:" + P(pa);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    got = tavun_socket_udp_recv_from(a, I(4));
    EXPECT_EQ(str(value::array_block(got)->get(S("data"))), "0123");
    EXPECT_EQ(value::int_of(tavun_socket_udp_send_to(b, S("127.0.0.1"), I(70000), S("x"))), -1);
    tavun_socket_close(a);
    tavun_socket_close(b);
}

TEST(SocketAccept, TcpListenerAcceptsSocat) {
    NET_REQUIRE("socat");
    Pval l = tavun_socket_tcp_server(S("127.0.0.1"), I(0));
    ASSERT_EQ(type_code(l), TAVUN_T_SOCKET);
    const int port = port_of(l);
    ASSERT_GT(port, 0);
    Child client({"sh", "-c", "printf hi | socat -t 2 - TCP:127.0.0.1:" + P(port)});
    Pval c = tavun_socket_accept(l);
    ASSERT_EQ(type_code(c), TAVUN_T_SOCKET);
    EXPECT_EQ(str(tavun_socket_read_all(c)), "hi");
    EXPECT_EQ(str(tavun_socket_get_peer(c)).rfind("127.0.0.1:", 0), 0u);
    tavun_socket_close(c);
    tavun_socket_close(l);
}

TEST(SocketPipe, UnixSocketThroughPipeHost) {
    NET_REQUIRE("socat");
    std::string path = "/tmp/tavun-pipe-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    Child server({"socat", "UNIX-LISTEN:" + path + ",fork", "PIPE"});
    ASSERT_TRUE(net_test::wait_unix_listening(path));
    Pval h = tavun_socket_tcp_client(S("pipe://" + path), I(0));
    ASSERT_EQ(type_code(h), TAVUN_T_SOCKET);
    EXPECT_EQ(str(tavun_socket_get_peer(h)), path);
    EXPECT_EQ(value::int_of(tavun_socket_write(h, S("xyz"))), 3);
    std::string got;
    while (got.size() < 3) got += str(tavun_socket_read(h, I(10)));
    EXPECT_EQ(got, "xyz");
    EXPECT_TRUE(is_true(tavun_socket_set_timeout(h, I(50))));
    EXPECT_TRUE(is_null(tavun_socket_read_some(h, I(10))));
    tavun_socket_close(h);
    ::unlink(path.c_str());
}

// An address text is a literal only when it is one whole: a bracketed host
// with a bad port or a bad inner address is split at its last colon like any
// other text, so the port is judged first and then the resolver answers for
// the host as written.
TEST(SocketAddress, ABracketedHostIsALiteralOnlyWithAGoodPort) {
    struct Case {
        const char* text;
        std::string error;  // empty: one address, `shown`
        std::string shown;
    } cases[] = {
        {"[::1]:8080", "", "[::1]:8080"},
        {"[fe80::1%2]:80", "", "[fe80::1%2]:80"},
        {"[::1]:70000", "invalid port value", ""},
        {"[::1]:", "invalid port value", ""},
        {"[::1]", "invalid port value", ""},
        {"[foo]:80", "failed to lookup address information: ", ""},
        {"[::1%eth0]:80", "failed to lookup address information: ", ""},
        {"[1.2.3.4]:80", "failed to lookup address information: ", ""},
        {"::1", "failed to lookup address information: ", ""},
        {"nocolon", "invalid socket address", ""},
    };
    for (const Case& c : cases) {
        net::IoResult<std::vector<sockaddr_storage>> r = net::resolve_address_text(c.text, SOCK_STREAM);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            ASSERT_EQ(r->size(), 1u) << c.text;
            EXPECT_EQ(net::address_port_text(r->front()), c.shown) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.text << ": " << r.error().message;
        }
    }
    // The socket function's line carries the same error.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(is_null(tavun_socket_tcp_client(S("[::1]"), I(70000))));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to connect to [::1]:70000: invalid port value\n");
}

// A short pipe name means the same socket to the socket functions as to
// the pipe listener, whatever the environment: with an empty HOME both take
// the relative ".tavun/run" under the working directory.
// Departure kept: every folder a name makes, its missing parents too, is
// made private (0700) from the start, not only the last one afterwards, so
// no other user can plant a folder or a server in one in between.
TEST(SocketPipe, AShortNameReachesTheListenerOfThatName) {
    const std::string dir = tavun_test::fresh_scratch_dir("pipe_home");
    // Puts the working directory and the two variables back however the case ends.
    struct Restore {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        std::string cwd = std::filesystem::current_path().string();
        Restore() {
            for (const char* n : {"XDG_RUNTIME_DIR", "HOME"}) saved.emplace_back(n, support::env_get(n));
        }
        ~Restore() {
            for (auto& [n, v] : saved) {
                if (v) support::env_set(n, *v);
                else support::env_unset(n);
            }
            std::filesystem::current_path(cwd);
        }
    } restore;
    std::filesystem::current_path(dir);
    struct Case {
        const char* what;
        std::optional<std::string> xdg, home;
        std::string path;
    } cases[] = {
        {"an empty HOME", std::nullopt, "", ".tavun/run/api.sock"},
        {"an empty XDG_RUNTIME_DIR and an empty HOME", "", "", ".tavun/run/api.sock"},
        {"HOME", std::nullopt, dir + "/h", dir + "/h/.tavun/run/api.sock"},
    };
    for (const Case& c : cases) {
        if (c.xdg) support::env_set("XDG_RUNTIME_DIR", *c.xdg);
        else support::env_unset("XDG_RUNTIME_DIR");
        if (c.home) support::env_set("HOME", *c.home);
        else support::env_unset("HOME");
        pipe::PipeResult<pipe::PipeListener> l = pipe::PipeListener::bind("api");
        ASSERT_TRUE(l) << c.what << ": " << l.error().message;
        EXPECT_EQ(l->path(), c.path) << c.what;
        Pval h = tavun_socket_tcp_client(S("pipe://api"), I(0));
        ASSERT_EQ(type_code(h), TAVUN_T_SOCKET) << c.what;
        EXPECT_EQ(str(tavun_socket_get_peer(h)), c.path) << c.what;
        tavun_socket_close(h);
        const std::string base = c.path.substr(0, c.path.rfind('/'));
        for (const std::string& folder : {base, base.substr(0, base.rfind('/'))}) {
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.what << ": " << folder;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what << ": " << folder;
        }
    }
}

// A refused fcntl is answered false on every kind: the descriptor did not
// change mode. The handle's descriptor is swapped for an invalid one only
// for the call.
TEST(SocketIo, SetNonblockingReportsARefusedSystemCall) {
    Pval udp = tavun_socket_udp_bind(S("127.0.0.1"), I(0));
    Pval listener = tavun_socket_tcp_server(S("127.0.0.1"), I(0));
    for (Pval h : {udp, listener}) {
        ASSERT_EQ(type_code(h), TAVUN_T_SOCKET);
        net::NetSocket* s = net::socket_of(h);
        int fd = std::exchange(s->state.fd, -1);
        EXPECT_TRUE(is_false(tavun_socket_set_nonblocking(h, value::boolean(true))));
        s->state.fd = fd;
        EXPECT_TRUE(is_true(tavun_socket_set_nonblocking(h, value::boolean(true))));
        tavun_socket_close(h);
    }
}

void on_signal(int) {}

// A pipe read that a signal interrupts is repeated: read_some waits on for
// the bytes instead of answering null (which means "no data yet").
TEST(SocketPipe, AnInterruptedReadIsRepeated) {
    const char* tmp = std::getenv("TEST_TMPDIR");
    std::string path = std::string(tmp && std::strlen(tmp) < 60 ? tmp : "/tmp") + "/tavun-eintr-" +
                       std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&sun), sizeof sun), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    Pval h = tavun_socket_tcp_client(S("pipe://" + path), I(0));
    ASSERT_EQ(type_code(h), TAVUN_T_SOCKET);
    int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    struct sigaction sa{}, old{};
    sa.sa_handler = on_signal;  // no SA_RESTART: the receive fails with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
    std::atomic<bool> reading{false};
    std::string got = "unset";
    uint32_t got_type = 0;
    std::thread reader([&] {
        reading = true;
        Pval r = tavun_socket_read_some(h, I(10));
        got_type = type_code(r);
        if (got_type == TAVUN_T_STRING) got = str(r);
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // blocked in the receive by now
    ::pthread_kill(reader.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(peer, "ok", 2), 2);
    reader.join();
    ::sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(got_type, uint32_t{TAVUN_T_STRING});
    EXPECT_EQ(got, "ok");
    tavun_socket_close(h);
    ::close(peer);
    ::close(server);
    ::unlink(path.c_str());
}

// A self-signed certificate for 127.0.0.1 made with the openssl command.
struct Certificate {
    std::string dir = "/tmp/tavun-tls-" + std::to_string(::getpid());
    std::string crt = dir + "/c.pem", key = dir + "/k.pem";
    bool ok = false;
    Certificate() {
        std::string cmd = "mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                          key + " -out " + crt + " >/dev/null 2>&1";
        ok = std::system(cmd.c_str()) == 0;
    }
    ~Certificate() { std::system(("rm -rf " + dir).c_str()); }
};

TEST(SocketTls, ClientRefusesUntrustedServerAndServerAcceptsOpensslClient) {
    NET_REQUIRE("openssl");
    Certificate cert;
    ASSERT_TRUE(cert.ok);
    Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.crt, "-key", cert.key, "-quiet"});
    const int port = net_test::held_port(server.pid());
    ASSERT_GT(port, 0);
    testing::internal::CaptureStderr();
    Pval h = tavun_socket_tls_client(S("127.0.0.1"), I(port));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_null(h));
    EXPECT_EQ(err.rfind("Failed to establish TLS connection to 127.0.0.1:" + P(port) + ": ", 0), 0u) << err;

    Pval l = tavun_socket_tls_server(S("127.0.0.1"), I(0), S(cert.crt), S(cert.key));
    ASSERT_EQ(type_code(l), TAVUN_T_SOCKET);
    const int sport = port_of(l);
    ASSERT_GT(sport, 0);
    EXPECT_TRUE(is_true(tavun_socket_is_tls(l)));
    Child client({"sh", "-c", "(printf secret; sleep 1) | openssl s_client -quiet -connect 127.0.0.1:" + P(sport)});
    Pval c = tavun_socket_accept(l);
    ASSERT_EQ(type_code(c), TAVUN_T_SOCKET);
    EXPECT_TRUE(is_true(tavun_socket_is_tls(c)));
    std::string got;
    while (got.size() < 6) {
        Pval r = tavun_socket_read_some(c, I(100));
        if (type_code(r) != TAVUN_T_STRING) break;
        got += str(r);
    }
    EXPECT_EQ(got, "secret");
    EXPECT_EQ(value::int_of(tavun_socket_write(c, S("back"))), 4);
    tavun_socket_close(c);
    EXPECT_TRUE(is_false(tavun_socket_is_tls(c)));
    tavun_socket_close(l);
}

}  // namespace
