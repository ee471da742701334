// The Redis client record and its commands: see redis.h and client.h.
#include "redis/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "gc/alloc.h"
#include "gc/parked_call.h"
#include "gc/roots.h"
#include "net/connect.h"
#include "net/dns.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/write_all.h"

namespace tavun::redis {

namespace {

std::atomic<uint64_t> next_client{1};

void release_client(void* block) {
    auto* c = static_cast<TavunRedis*>(block);
    c->close_connection();
    c->~TavunRedis();
}

uint64_t client_bytes(const void* block) {
    const auto* c = static_cast<const TavunRedis*>(block);
    return c->store_bytes.load(std::memory_order_relaxed);
}

const gc::BlockOps CLIENT_OPS{"redis client", nullptr, release_client, client_bytes, nullptr};

struct FdSource : ByteSource {
    int fd;
    explicit FdSource(int f) : fd(f) {}
    long read(char* buffer, size_t length) override {
        for (;;) {
            ssize_t n = ::recv(fd, buffer, length, 0);
            if (n < 0 && errno == EINTR) continue;
            return static_cast<long>(n);
        }
    }
};

// The socket's own send time-out bounds a stall; past it the write fails
// at once (a deadline of now).
bool write_all(int fd, std::string_view data) {
    return support::write_all(fd, data, {.socket = true, .deadline = std::chrono::steady_clock::now()}) == 0;
}

using gc::allocation::parked_call_pinning;

// One connect attempt with a time-out in milliseconds (-1: none); the
// connected socket without Nagle's delay and with 5-second read and write
// time-outs.
int connect_with_timeout(const sockaddr_storage& a, int timeout_ms) {
    support::Result<int, net::ConnectError> connected = net::connect_address(a, timeout_ms);
    if (!connected) return -1;
    int fd = *connected;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

std::optional<sockaddr_storage> first_address(const std::string& host, uint16_t port) {
    sockaddr_storage a{};
    std::string inner = host;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    if (std::optional<std::string> b = net::parse_ipv4(inner)) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        std::memcpy(&s4->sin_addr, b->data(), 4);
        return a;
    }
    if (std::optional<std::string> b = net::parse_ipv6(inner)) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        std::memcpy(&s6->sin6_addr, b->data(), 16);
        return a;
    }
    auto resolved = net::resolve_stream(host, port);
    if (!resolved) return std::nullopt;
    return resolved->front();
}

}  // namespace

void TavunRedis::close_connection() {
    std::lock_guard<std::mutex> g(conn_mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
    connected.store(false);
}

TavunRedis* client_of(Pval v) {
    if (type_code(v) != TAVUN_T_REDIS || v.payload == 0) return nullptr;
    return reinterpret_cast<TavunRedis*>(v.payload);
}

Pval create() {
    void* block = gc::alloc_managed(CLIENT_OPS, alignof(TavunRedis), sizeof(TavunRedis));
    auto* c = new (block) TavunRedis();
    c->sequence = next_client.fetch_add(1);
    c->offline.store(true);
    return Pval{reinterpret_cast<uint64_t>(c), TAVUN_T_REDIS};
}

bool connect(TavunRedis& c, Pval host, Pval port, Pval timeout) {
    std::string h = value::is_string(host) ? std::string(value::string_bytes(host)) : "127.0.0.1";
    int64_t p = type_code(port) == TAVUN_T_INT ? value::int_of(port) : 6379;
    double seconds = 0.05;
    if (type_code(timeout) == TAVUN_T_INT && value::int_of(timeout) > 0) seconds = double(value::int_of(timeout));
    if (type_code(timeout) == TAVUN_T_FLOAT && value::float_of(timeout) > 0) seconds = value::float_of(timeout);
    // A time-out too large for poll's milliseconds waits without limit.
    int timeout_ms = seconds * 1000 >= 2147483647.0 || std::isnan(seconds) ? -1 : std::max(1, int(seconds * 1000));
    int fd = -1;
    // A port outside 0 to 65535 is refused, not wrapped to its low 16 bits.
    if (p >= 0 && p <= 65535) {
        fd = parked_call_pinning({host, port, timeout}, [&] {
            std::optional<sockaddr_storage> a = first_address(h, static_cast<uint16_t>(p));
            return a ? connect_with_timeout(*a, timeout_ms) : -1;
        });
    }
    {
        std::lock_guard<std::mutex> g(c.conn_mu);
        if (c.fd >= 0) ::close(c.fd);
        c.fd = fd;
    }
    c.connected.store(fd >= 0);
    c.offline.store(fd < 0);
    return true;
}

Exchange exchange(TavunRedis& c, const std::vector<std::string>& words, std::initializer_list<Pval> pins) {
    std::string request = encode_resp_command(words);
    return parked_call_pinning(pins, [&]() -> Exchange {
        std::lock_guard<std::mutex> g(c.conn_mu);
        if (c.fd < 0) return Exchange{Exchange::NoServer, {}, "Not connected"};
        Exchange out;
        if (!write_all(c.fd, request)) {
            out = Exchange{Exchange::Failed, {}, std::strerror(errno)};
        } else {
            FdSource src(c.fd);
            Reader reader(src);
            ReplyResult r = read_reply(reader);
            if (r.value && !reader.has_buffered()) return Exchange{Exchange::Answered, std::move(*r.value), {}};
            out = Exchange{Exchange::Failed, {}, r.value ? "unexpected bytes after the reply" : r.error};
        }
        // The connection may be out of step with the server (a late reply
        // would answer the next command): it is closed.
        ::close(c.fd);
        c.fd = -1;
        c.connected.store(false);
        return out;
    });
}

void TavunRedis::count_bytes(int64_t delta) {
    uint64_t now = store_bytes.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        if (delta < 0)
            next = now > uint64_t(-delta) ? now - uint64_t(-delta) : 0;
        else
            next = now > UINT64_MAX - uint64_t(delta) ? UINT64_MAX : now + uint64_t(delta);
    } while (!store_bytes.compare_exchange_weak(now, next, std::memory_order_relaxed));
}

}  // namespace tavun::redis
