// The reading view's filtering proxy: a loopback HTTP proxy of one reading
// view, which the view's network session sends every request through. It
// resolves each host itself and connects to the very address it checked,
// so a subresource, an embedded frame or the page itself never reaches a
// non-public address, whether named by a literal or by a host name, and a
// name that resolves elsewhere between the check and the connection
// changes nothing.
//
// Plain HTTP requests (absolute address in the request line) are sent on
// in origin form with "Connection: close", then the bytes flow both ways
// until either side ends; CONNECT (https, secure WebSockets) opens a
// tunnel. A refused destination is answered 403, one that cannot be
// reached 502, a request that is no proxy request 400.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "market.h"

namespace halvex::market {

namespace {

constexpr size_t MAX_HEAD = 65536;
constexpr int HEAD_WAIT_MS = 30000;
constexpr int CONNECT_WAIT_MS = 10000;
constexpr int IDLE_WAIT_MS = 120000;
constexpr char TOKEN[] = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyz";  // lower case

std::atomic<ProxyDial> g_dial{nullptr};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void answer(int fd, const char* status) {
    const std::string text = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    write_all(fd, text.data(), text.size());
}

// The socket address of an address text and port; false for a text that
// is no address.
bool socket_address(const std::string& ip, uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return true;
    }
    return false;
}

// A connected socket to `a` within the wait, or -1.
int dial(const sockaddr_storage& a) {
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const socklen_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t el = sizeof err;
        if (::poll(&p, 1, CONNECT_WAIT_MS) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0)
            rc = 0;
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Copies bytes both ways until both directions have ended, a side fails,
// or nothing moves for the idle wait.
void relay(int a, int b) {
    bool a_open = true, b_open = true;
    char buf[16384];
    while (a_open || b_open) {
        // A direction that has ended is left out (a negative descriptor is
        // not polled), so its hang-up does not wake the loop again.
        pollfd p[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
        const int n = ::poll(p, 2, IDLE_WAIT_MS);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = i == 0 ? a : b, to = i == 0 ? b : a;
            const ssize_t r = ::recv(from, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r < 0) return;
                ::shutdown(to, SHUT_WR);
                (i == 0 ? a_open : b_open) = false;
                continue;
            }
            if (!write_all(to, buf, static_cast<size_t>(r))) return;
        }
    }
}

// host[:port] split; the host without brackets. False when malformed.
bool split_authority(std::string_view text, uint16_t default_port, std::string& host, uint16_t& port) {
    port = default_port;
    std::string_view h = text, p;
    if (h.starts_with("[")) {
        const size_t close = h.find(']');
        if (close == std::string_view::npos) return false;
        p = h.substr(close + 1);
        h = h.substr(1, close - 1);
        if (!p.empty()) {
            if (p[0] != ':') return false;
            p = p.substr(1);
        }
    } else if (const size_t colon = h.rfind(':'); colon != std::string_view::npos) {
        p = h.substr(colon + 1);
        h = h.substr(0, colon);
        if (h.find(':') != std::string_view::npos) return false;
    }
    if (h.empty() || h.find_first_of(" \t\r\n/@[]") != std::string_view::npos) return false;
    if (!p.empty()) {
        if (p.size() > 5) return false;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v == 0 || v > 65535) return false;
        port = static_cast<uint16_t>(v);
    }
    host = std::string(h);
    return true;
}

}  // namespace

void set_proxy_dial(ProxyDial d) { g_dial.store(d); }

std::unique_ptr<ReadingProxy> ReadingProxy::start() {
    std::unique_ptr<ReadingProxy> p(new ReadingProxy);
    p->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (p->listen_fd_ < 0 || ::pipe2(p->wake_, O_CLOEXEC) != 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(p->listen_fd_, 64) != 0 ||
        ::getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return nullptr;
    p->port_ = ntohs(a.sin_port);
    p->acceptor_ = std::thread([raw = p.get()] { raw->accept_loop(); });
    return p;
}

ReadingProxy::~ReadingProxy() {
    if (acceptor_.joinable()) {
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        acceptor_.join();
    }
    {
        std::unique_lock<std::mutex> g(mu_);
        // Every connection still open ends now, on both sides (an upstream
        // write blocked on a server that stopped reading fails too): its
        // thread wakes and leaves.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        for (int fd : upstreams_) ::shutdown(fd, SHUT_RDWR);
        idle_.wait(g, [this] { return open_.empty(); });
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

std::string ReadingProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ReadingProxy::pin(const std::string& host, uint16_t port, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> g(mu_);
    pinned_[lower(host) + ":" + std::to_string(port)] = std::move(addresses);
}

uint64_t ReadingProxy::refused() const { return refused_.load(); }

void ReadingProxy::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // Out of descriptors, say: wait a little (or for the stop)
            // rather than spin on a listener that stays readable.
            if (errno != EINTR) ::poll(&p[1], 1, 100);
            continue;
        }
        std::lock_guard<std::mutex> g(mu_);
        open_.push_back(c);
        try {
            std::thread([this, c] { serve(c); }).detach();
        } catch (const std::system_error&) {
            std::erase(open_, c);
            ::close(c);
        }
    }
}

void ReadingProxy::forget(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    ::close(fd);
    std::erase(open_, fd);
    idle_.notify_all();
}

// The addresses `host` may be reached at: the pinned ones for a pinned
// host (as its check found them, approved or public), else the resolver's
// answers when every one of them is public. Empty with `refused` set for
// a host with a non-public answer.
std::vector<std::string> ReadingProxy::destinations(const std::string& host, uint16_t port, bool& refused) {
    refused = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = pinned_.find(lower(host) + ":" + std::to_string(port));
        if (it != pinned_.end()) return it->second;
    }
    std::vector<std::string> found = resolve_host(lower(host));
    for (const std::string& ip : found)
        if (!public_address_text(ip)) {
            refused = true;
            return {};
        }
    return found;
}

int ReadingProxy::open_upstream(int client, const std::string& host, uint16_t port) {
    bool refused = false;
    const std::vector<std::string> ips = destinations(host, port, refused);
    if (refused) {
        refused_.fetch_add(1);
        answer(client, "403 Forbidden");
        return -1;
    }
    for (const std::string& ip : ips) {
        sockaddr_storage a{};
        if (!socket_address(ip, port, a)) continue;
        // Only an address that passed the check is dialled; a test may
        // say where such an address is reached.
        if (ProxyDial d = g_dial.load(); d && !d(ip, port, a)) continue;
        const int fd = dial(a);
        if (fd >= 0) return fd;
    }
    answer(client, "502 Bad Gateway");
    return -1;
}

void ReadingProxy::serve(int client) {
    std::string head;
    char buf[8192];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < MAX_HEAD) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, HEAD_WAIT_MS) != 1) break;
        const ssize_t r = ::recv(client, buf, sizeof buf, 0);
        if (r <= 0) break;
        head.append(buf, static_cast<size_t>(r));
    }
    int upstream = -1;
    if (end != std::string::npos) upstream = forward(client, head, end + 4);
    else if (head.size() >= MAX_HEAD) answer(client, "400 Bad Request");
    if (upstream >= 0) {
        {
            std::lock_guard<std::mutex> g(mu_);
            upstreams_.push_back(upstream);
        }
        relay(client, upstream);
        std::lock_guard<std::mutex> g(mu_);
        std::erase(upstreams_, upstream);
        ::close(upstream);
    }
    forget(client);
}

std::optional<ProxyRequest> parse_proxy_request(std::string_view head) {
    const size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos || !head.ends_with("\r\n\r\n")) return std::nullopt;
    const std::string_view line = head.substr(0, line_end);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    const std::string_view verb = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                           version = line.substr(sp2 + 1);
    if (verb.empty() || verb.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos ||
        (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return std::nullopt;
    ProxyRequest r;
    if (verb == "CONNECT") {
        r.connect = true;
        if (!split_authority(target, 443, r.host, r.port)) return std::nullopt;
        return r;
    }
    // A plain request names its absolute address: http://authority/path.
    if (target.size() < 7 || lower(target.substr(0, 7)) != "http://") return std::nullopt;
    const std::string_view rest = target.substr(7);
    const size_t path_at = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, path_at);
    if (authority.find('@') != std::string_view::npos || !split_authority(authority, 80, r.host, r.port))
        return std::nullopt;
    std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    if (size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    // The headers less the hop-by-hop ones; an upgrade keeps its own.
    std::string headers;
    bool upgrade = false;
    size_t at = line_end + 2;
    while (at + 2 < head.size()) {
        const size_t next = head.find("\r\n", at);
        const std::string_view h = head.substr(at, next - at);
        at = next + 2;
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string name = lower(h.substr(0, colon));
        // A field name is a token; headers meant for a proxy go no further.
        if (name.find_first_not_of(TOKEN) != std::string::npos) return std::nullopt;
        if (name == "upgrade") upgrade = true;
        if (name.starts_with("proxy-") || name == "keep-alive" || name == "connection") continue;
        headers.append(h).append("\r\n");
    }
    r.upstream.append(verb).append(" ").append(path).append(" ").append(version).append("\r\n").append(headers);
    r.upstream += upgrade ? "Connection: Upgrade\r\n\r\n" : "Connection: close\r\n\r\n";
    return r;
}

// Answers or forwards one request head (`head` holds it and, from
// `body_at` on, whatever followed it); the upstream socket to relay with,
// or -1 when the request ends here.
int ReadingProxy::forward(int client, const std::string& head, size_t body_at) {
    std::optional<ProxyRequest> r = parse_proxy_request(std::string_view(head).substr(0, body_at));
    if (!r) {
        answer(client, "400 Bad Request");
        return -1;
    }
    const int up = open_upstream(client, r->host, r->port);
    if (up < 0) return -1;
    bool sent;
    if (r->connect) {
        static constexpr char OK[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        sent = write_all(client, OK, sizeof OK - 1) && write_all(up, head.data() + body_at, head.size() - body_at);
    } else {
        r->upstream.append(head, body_at);
        sent = write_all(up, r->upstream.data(), r->upstream.size());
    }
    if (!sent) {
        ::close(up);
        return -1;
    }
    return up;
}

}  // namespace halvex::market
