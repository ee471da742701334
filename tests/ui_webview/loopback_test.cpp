// The loopback server of isolated folder mappings as a client of the port
// sees it: the folder's files with the isolation headers, the Host header
// that must name the port, and the user the connecting socket must belong
// to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ui/webview/loopback.h"

namespace loopback = tavun::ui::webview::loopback;
namespace fs = std::filesystem;

namespace {

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole answer to one request (the server closes after it).
std::string ask(uint16_t port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return "no connection";
    (void)!::write(fd, request.data(), request.size());
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("loopback_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "site");
        std::ofstream(dir_ / "site" / "index.html") << "top";
        std::ofstream(dir_ / "secret.txt") << "outside";
        auto started = loopback::Server::start(fs::canonical(dir_ / "site").string(), "app.test");
        ASSERT_EQ(started.index(), 0u) << std::get<1>(started);
        server_ = std::move(std::get<0>(started));
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }
    std::string get(const std::string& target, const std::string& host) const {
        return ask(server_->port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    }
    std::string own_host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    fs::path dir_;
    std::unique_ptr<loopback::Server> server_;
};

TEST_F(Loopback, ServesTheFolderWithTheIsolationHeaders) {
    EXPECT_EQ(server_->origin(), "http://" + own_host());
    const std::string top = get("/", own_host());
    EXPECT_EQ(top.substr(0, 15), "HTTP/1.1 200 OK");
    for (const char* h : {"Content-Type: text/html; charset=utf-8\r\n", "Cross-Origin-Opener-Policy: same-origin\r\n",
                          "Cross-Origin-Embedder-Policy: require-corp\r\n", "Cross-Origin-Resource-Policy: same-origin\r\n",
                          "Cache-Control: no-store\r\n", "Content-Length: 3\r\n"})
        EXPECT_NE(top.find(h), std::string::npos) << h;
    EXPECT_EQ(top.substr(top.size() - 7), "\r\n\r\ntop");
    EXPECT_EQ(get("/..%2fsecret.txt", own_host()).substr(0, 12), "HTTP/1.1 404");
    EXPECT_EQ(get("/missing.html", own_host()).substr(0, 12), "HTTP/1.1 404");
    EXPECT_NE(get("/__http?u=x", own_host()).find("Applet host is supported only on Android and iOS"), std::string::npos);
}

// A page of another site whose name was rebound to 127.0.0.1 sends its own
// name; a head that never ends is dropped.
TEST_F(Loopback, OnlyTheHostOfThePortIsAnswered) {
    EXPECT_EQ(get("/", "evil.test:" + std::to_string(server_->port())).substr(0, 12), "HTTP/1.1 421");
    EXPECT_EQ(get("/", "localhost:" + std::to_string(server_->port())).substr(0, 12), "HTTP/1.1 421");
    EXPECT_EQ(ask(server_->port(), "GET / HTTP/1.1\r\n" + std::string(20000, 'x')), "");
    // The server goes on answering after them.
    EXPECT_EQ(get("/", own_host()).substr(0, 15), "HTTP/1.1 200 OK");
}

// A connection that sends nothing (the engine opens some ahead of their
// requests) holds up no other: requests on later connections are answered
// while it waits for its head, which a server serving one connection after
// the other reached only once the silent one's time was up. The server's
// end does not wait out the silent connection's time either.
TEST(LoopbackSilent, ASilentConnectionHoldsUpNoOther) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("loopback_silent_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "index.html") << "top";
    auto started = loopback::Server::start(fs::canonical(dir).string(), "app.test", std::chrono::hours(1));
    ASSERT_EQ(started.index(), 0u) << std::get<1>(started);
    std::unique_ptr<loopback::Server> server = std::move(std::get<0>(started));
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    std::vector<int> silent;
    for (int i = 0; i < loopback::MAX_SERVING - 1; i++) {
        silent.push_back(connect_to(server->port()));
        ASSERT_GE(silent.back(), 0);
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ask(server->port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    for (int fd : silent) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a silent connection was closed";
    }
    server.reset();
    for (int fd : silent) {
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 0) << "closed unanswered when the server ends";
        ::close(fd);
    }
    fs::remove_all(dir);
}

// Another user's process is not answered: its connection closes at once.
TEST_F(Loopback, AnotherUsersConnectionIsClosedUnanswered) {
    if (::getuid() != 0) GTEST_SKIP() << "changing user needs root";
    const uint16_t port = server_->port();
    const std::string host = own_host();
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipefd[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string got = ask(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        (void)!::write(pipefd[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(get("/", host).substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
