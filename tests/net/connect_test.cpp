// The resolve-and-connect layer on loopback: a connect that succeeds, one
// refused, names that do not resolve (passed up from the resolver through
// connect_host unchanged), and a time-out against a listener whose queue is
// full and that never accepts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "net/connect.h"

using tavun::net::ConnectError;

namespace {

// A loopback socket bound to a free port; listening with `backlog` when
// that is 0 or more, else bound only (a connect to it is refused).
struct Bound {
    int fd = -1;
    uint16_t port = 0;
    explicit Bound(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (backlog >= 0) {
            EXPECT_EQ(::listen(fd, backlog), 0);
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Bound() { ::close(fd); }
};

TEST(NetConnect, ConnectsAndRefuses) {
    Bound listening(4);
    auto fd = tavun::net::connect_host("127.0.0.1", listening.port, 1000);
    ASSERT_TRUE(fd.ok());
    EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);  // the flags are given back after the wait
    ::close(*fd);

    Bound closed(-1);  // bound, not listening: the kernel answers with a reset
    for (int timeout_ms : {0, 1000}) {
        auto r = tavun::net::connect_host("127.0.0.1", closed.port, timeout_ms);
        ASSERT_FALSE(r.ok()) << timeout_ms;
        EXPECT_EQ(r.error().stage, ConnectError::Connect) << timeout_ms;
        EXPECT_EQ(r.error().code, ECONNREFUSED) << timeout_ms;
    }
}

TEST(NetConnect, NamesThatDoNotResolve) {
    // ".invalid" never resolves; without a resolver the code may be EAI_AGAIN.
    for (const char* host : {"no-such-host.invalid", ""}) {
        auto r = tavun::net::connect_host(host, 80, 1000);
        ASSERT_FALSE(r.ok()) << host;
        EXPECT_EQ(r.error().stage, ConnectError::Resolve) << host;
        EXPECT_NE(r.error().code, 0) << host;
        EXPECT_STRNE(::gai_strerror(r.error().code), "Success") << host;
    }
    auto nul = tavun::net::connect_host(std::string_view("127.0.0.1\0x", 11), 80, 1000);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().stage, ConnectError::BadName);
}

TEST(NetConnect, ResolvesForEachSocketType) {
    // A literal resolves for streams and datagrams alike, with the port set;
    // a name that never resolves fails at the resolver for both.
    for (auto* resolve : {&tavun::net::resolve_stream, &tavun::net::resolve_datagram}) {
        auto list = resolve("127.0.0.1", 4242);
        ASSERT_TRUE(list.ok());
        ASSERT_FALSE(list->empty());
        const sockaddr_storage& a = list->front();
        ASSERT_EQ(a.ss_family, AF_INET);
        EXPECT_EQ(tavun::net::address_length(a), sizeof(sockaddr_in));
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port), 4242);
        auto missing = resolve("no-such-host.invalid", 53);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().stage, ConnectError::Resolve);
    }
    // A datagram lookup hands back datagram addresses: one per address, not
    // one per socket type, so an IPv6 literal gives exactly one.
    auto v6 = tavun::net::resolve_datagram("::1", 9);
    ASSERT_TRUE(v6.ok());
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(v6->front().ss_family, AF_INET6);
}

TEST(NetConnect, TimesOutOnAFullQueue) {
    // A listener with a backlog of 0 that never accepts: once its queue is
    // full the kernel drops further handshakes, and the connect waits out
    // its time-out.
    Bound full(0);
    std::vector<int> queued;
    bool timed_out = false;
    for (int i = 0; i < 16 && !timed_out; i++) {
        auto start = std::chrono::steady_clock::now();
        auto r = tavun::net::connect_host("127.0.0.1", full.port, 150);
        if (r.ok()) {
            queued.push_back(*r);
            continue;
        }
        EXPECT_EQ(r.error().stage, ConnectError::Connect);
        EXPECT_EQ(r.error().code, ETIMEDOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
        timed_out = true;
    }
    EXPECT_TRUE(timed_out) << queued.size() << " connects completed";
    for (int fd : queued) ::close(fd);
}

}  // namespace
