// The test servers' ports (support/ports.h) against socat: a program given
// port 0 is found on the port it holds, a program whose port another
// process took first is never taken for the one listening there and is
// started again on another, and a held closed port refuses connections and
// cannot be bound by anyone else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "support/oracle_process.h"

namespace {

using net_test::Child;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// What a server at `port` sends back for "ping\n" ("" when none answers).
std::string echo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "ping\n", 5) == 5) {
        ::shutdown(fd, SHUT_WR);
        char buf[64];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

std::vector<std::string> socat_echo(int port) {
    return {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1", "PIPE"};
}

TEST(TestPorts, APortZeroProgramIsFoundOnThePortItHolds) {
    NET_REQUIRE("socat");
    Child server(socat_echo(0));
    const int port = net_test::held_port(server.pid());
    ASSERT_GT(port, 0);
    EXPECT_EQ(net_test::ports_held_by(server.pid()), std::vector<int>{port});
    EXPECT_EQ(echo(port), "ping\n");
}

TEST(TestPorts, AStrangersPortIsNeverTheProgramsAndAnotherIsTried) {
    NET_REQUIRE("socat");
    // Another process's listener (this one's) on the port the program is
    // told: the program's bind fails, and the listener there is not taken
    // for the program's.
    const int stranger = net_test::bind_loopback(SOCK_STREAM, 4);
    ASSERT_GE(stranger, 0);
    const int taken = net_test::local_port(stranger);
    {
        Child told(socat_echo(taken));
        EXPECT_EQ(net_test::held_port(told.pid(), taken, SOCK_STREAM, 5000), 0);
    }
    // The same when the port is taken between the choice and the start:
    // the program is stopped and started again on another port.
    std::unique_ptr<Child> server;
    int starts = 0, stops = 0, first = 0;
    const int port = net_test::start_on_free_port(
        [&](int p) {
            if (starts++ == 0) {
                first = p;
                // What another test process may do at this moment.
                const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = loopback(p);
                EXPECT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                EXPECT_EQ(::listen(other, 4), 0);
                server = std::make_unique<Child>(socat_echo(p));
                const int pid = server->pid();
                net_test::held_port(pid, p, SOCK_STREAM, 5000);  // until socat has given up
                ::close(other);
                return pid;
            }
            server = std::make_unique<Child>(socat_echo(p));
            return server->pid();
        },
        [&](int) {
            stops++;
            server.reset();
        });
    ASSERT_GT(port, 0);
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(stops, 1);
    EXPECT_NE(port, first);
    EXPECT_EQ(echo(port), "ping\n");
    ::close(stranger);
}

TEST(TestPorts, AClosedPortRefusesAndIsNobodyElses) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        net_test::ClosedPort closed(type);
        ASSERT_GT(closed.port(), 0);
        sockaddr_in a = loopback(closed.port());
        const int other = ::socket(AF_INET, type, 0);
        EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << type;
        EXPECT_EQ(errno, EADDRINUSE) << type;
        ::close(other);
        const int c = ::socket(AF_INET, type, 0);
        int refused = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
        if (type == SOCK_DGRAM) {
            // The answer to a datagram: ICMP port unreachable.
            char b = 'x';
            ::send(c, &b, 1, 0);
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            refused = ::recv(c, &b, 1, 0) < 0 ? errno : 0;
        }
        EXPECT_EQ(refused, ECONNREFUSED) << type;
        ::close(c);
    }
}

}  // namespace
