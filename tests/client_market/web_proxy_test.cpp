// The reading view's filtering proxy over real sockets: a loopback server
// stands behind it, names come from the resolver hook, and the dial hook
// sends the one public test address to that server. Names and literals
// that lead to a non-public address are refused before any connection
// (the server never hears them), a pinned host is reached at its pinned
// addresses without being resolved again, and plain requests leave in
// origin form with the proxy's own headers gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "market.h"

namespace {

namespace m = halvex::market;

constexpr char PUBLIC_TEST_ADDRESS[] = "93.184.216.34";

int listen_loopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 16);
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback server: an HTTP head is answered "200" with a body naming the
// request line; anything else is echoed back until the peer ends.
class Upstream {
public:
    Upstream() {
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string got;
                char buf[4096];
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n > 0) got.assign(buf, static_cast<size_t>(n));
                if (got.starts_with("GET ") || got.starts_with("POST ")) {
                    while (got.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
                        got.append(buf, static_cast<size_t>(n));
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        heads_.push_back(got.substr(0, got.find("\r\n\r\n") + 4));
                    }
                    const std::string body = got.substr(0, got.find("\r\n"));
                    const std::string out =
                        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                    (void)!::write(c, out.data(), out.size());
                } else {
                    while (n > 0) {
                        (void)!::write(c, buf, static_cast<size_t>(n));
                        n = ::read(c, buf, sizeof buf);
                    }
                }
                ::close(c);
            }
        });
    }
    ~Upstream() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> g(mu_);
        return heads_;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> heads_;
};

std::map<std::string, std::vector<std::string>> g_names;
std::vector<std::string> resolve(const std::string& host) {
    auto it = g_names.find(host);
    return it == g_names.end() ? std::vector<std::string>{} : it->second;
}
uint16_t g_upstream_port = 0;
// The public test address, and it alone, is reached at the loopback server.
bool dial_test_server(const std::string& ip, uint16_t, sockaddr_storage& out) {
    if (ip != PUBLIC_TEST_ADDRESS) return true;
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(g_upstream_port);
    return true;
}

// Everything the proxy answers to `request` (the peer ends its writes
// after `then`, which follows the answer's head).
std::string exchange(uint16_t port, const std::string& request, const std::string& then = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    ssize_t n;
    if (!then.empty()) {
        while (got.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        (void)!::write(fd, then.data(), then.size());
        ::shutdown(fd, SHUT_WR);
    }
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
}

class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        g_upstream_port = upstream_.port();
        g_names = {
            {"public.example", {PUBLIC_TEST_ADDRESS}},
            {"inside.example", {"127.0.0.1"}},
            {"inside6.example", {"::1"}},
            {"mixed.example", {PUBLIC_TEST_ADDRESS, "10.0.0.1"}},
            {"lan.example", {"192.168.1.20"}},
            {"approved.example", {"10.9.9.9"}},
        };
        m::set_resolver(resolve);
        m::set_proxy_dial(dial_test_server);
        proxy_ = m::ReadingProxy::start();
        ASSERT_TRUE(proxy_);
    }
    void TearDown() override {
        proxy_.reset();
        m::set_proxy_dial(nullptr);
        m::set_resolver(nullptr);
    }
    std::string get(const std::string& url, const std::string& headers = "") {
        return exchange(proxy_->port(), "GET " + url + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
    }
    static std::string status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
    Upstream upstream_;
    std::unique_ptr<m::ReadingProxy> proxy_;
};

TEST_F(Proxy, NonPublicDestinationsAreRefusedBeforeAnyConnection) {
    const std::string port = std::to_string(upstream_.port());
    const struct {
        const char* url;
        const char* status;
    } cases[] = {
        {"http://inside.example:PORT/secret", "HTTP/1.1 403 Forbidden"},
        {"http://inside6.example:PORT/secret", "HTTP/1.1 403 Forbidden"},
        {"http://mixed.example:PORT/secret", "HTTP/1.1 403 Forbidden"},
        {"http://lan.example/secret", "HTTP/1.1 403 Forbidden"},
        {"http://127.0.0.1:PORT/secret", "HTTP/1.1 403 Forbidden"},
        {"http://[::1]:PORT/secret", "HTTP/1.1 403 Forbidden"},
        {"http://INSIDE.Example:PORT/secret", "HTTP/1.1 403 Forbidden"},
        {"http://unknown.example/secret", "HTTP/1.1 502 Bad Gateway"},
        {"http://user:pw@public.example/secret", "HTTP/1.1 400 Bad Request"},
        {"/secret", "HTTP/1.1 400 Bad Request"},
        {"ftp://public.example/secret", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        std::string url = c.url;
        if (size_t at = url.find("PORT"); at != std::string::npos) url.replace(at, 4, port);
        EXPECT_EQ(status(get(url)), c.status) << url;
    }
    EXPECT_EQ(proxy_->refused(), 7u);
    for (const char* h : {"inside.example:", "127.0.0.1:", "[::1]:"})
        EXPECT_EQ(status(exchange(proxy_->port(), std::string("CONNECT ") + h + port + " HTTP/1.1\r\n\r\n")),
                  "HTTP/1.1 403 Forbidden")
            << h;
    // Nothing reached the server.
    EXPECT_TRUE(upstream_.heads().empty());
}

TEST_F(Proxy, APublicNameIsReachedAtTheCheckedAddressInOriginForm) {
    const std::string answer =
        get("http://public.example/page?q=1#part", "Proxy-Connection: keep-alive\r\nProxy-Authorization: x\r\n");
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("GET /page?q=1 HTTP/1.1")) << answer;
    ASSERT_EQ(upstream_.heads().size(), 1u);
    EXPECT_EQ(upstream_.heads()[0], "GET /page?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // A tunnel carries bytes both ways once established.
    const std::string tunnel =
        exchange(proxy_->port(), "CONNECT public.example:443 HTTP/1.1\r\nHost: public.example:443\r\n\r\n", "hello");
    EXPECT_EQ(tunnel, "HTTP/1.1 200 Connection established\r\n\r\nhello");
}

TEST_F(Proxy, APinnedHostIsReachedAtItsPinnedAddressesOnly) {
    // The user approved the page's host at the loopback: the pinned answer
    // stands, the resolver (10.9.9.9 now) is not asked again.
    proxy_->pin("Approved.Example", upstream_.port(), {"127.0.0.1"});
    const std::string url = "http://approved.example:" + std::to_string(upstream_.port()) + "/";
    EXPECT_EQ(status(get(url)), "HTTP/1.1 200 OK");
    EXPECT_EQ(upstream_.heads().size(), 1u);
    // The approval covers the page's port only: another port of the same
    // host is checked afresh, and its private answer refused.
    EXPECT_EQ(status(get("http://approved.example:" + std::to_string(upstream_.port() + 1) + "/")),
              "HTTP/1.1 403 Forbidden");
    // Another name at the same address is still refused.
    EXPECT_EQ(status(get("http://inside.example:" + std::to_string(upstream_.port()) + "/")),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(upstream_.heads().size(), 1u);
}

TEST_F(Proxy, StoppingEndsOpenTunnels) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(proxy_->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "CONNECT public.example:443 HTTP/1.1\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[256];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    proxy_.reset();
    // The tunnel was shut: the read ends instead of waiting.
    EXPECT_LE(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
}

}  // namespace
