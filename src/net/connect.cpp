// The resolve-and-connect layer: see connect.h.
#include "net/connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "gc/parked_call.h"

namespace tavun::net {

namespace {

// A non-blocking connect awaited with poll; errno as connect leaves it.
int connect_with_timeout(int fd, const sockaddr* address, socklen_t length, int timeout_ms) {
    // Without a positive timeout this is a plain blocking connect, and the descriptor's flags are
    // not touched.
    if (timeout_ms <= 0) return ::connect(fd, address, length);
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int r = ::connect(fd, address, length);
    // Only a connect still in progress needs waiting for; immediate success or another error goes
    // straight to restoring the flags.
    if (r < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            errno = ETIMEDOUT;
            r = -1;
        } else if (n > 0) {
            // The socket also becomes writable when the connect fails, so poll alone does not
            // prove success. SO_ERROR holds the outcome, which is copied to errno as a blocking
            // connect would leave it.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            if (err) errno = err;
        } else {
            r = -1;
        }
    }
    // Restoring the flags may overwrite errno, which callers read after a failure.
    int saved = errno;
    ::fcntl(fd, F_SETFL, flags);
    errno = saved;
    return r;
}

}  // namespace

// The storage is larger than either address type, so the length must come from the family.
// Anything other than IPv6 is measured as IPv4.
socklen_t address_length(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int connect_fd(int fd, const sockaddr* address, socklen_t length, int timeout_ms, bool park) {
    if (!park) return connect_with_timeout(fd, address, length, timeout_ms);
    return gc::allocation::parked_call([&] { return connect_with_timeout(fd, address, length, timeout_ms); });
}

support::Result<std::vector<sockaddr_storage>, ConnectError> resolve(std::string_view host, uint16_t port, int socktype) {
    // c_str() below would end the name at an embedded NUL, and a shorter, different host would be
    // looked up.
    if (host.find('\0') != std::string_view::npos) return ConnectError{ConnectError::BadName, 0, 0};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    std::string name(host);
    std::string service = std::to_string(port);
    addrinfo* head = nullptr;
    int os_code = 0;
    // Resolving blocks on the network too.
    int r = gc::allocation::parked_call([&] {
        int g = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &head);
        // Taken inside the call, before later work can change errno. It is reported only with
        // EAI_SYSTEM, where the resolver's own code does not carry the cause.
        os_code = errno;
        return g;
    });
    if (r != 0) return ConnectError{ConnectError::Resolve, r, r == EAI_SYSTEM ? os_code : 0};
    std::vector<sockaddr_storage> out;
    for (addrinfo* a = head; a; a = a->ai_next) {
        sockaddr_storage s{};
        if (a->ai_addrlen > sizeof s) continue;
        // Copies the address out, so the result outlives the list freed below.
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        out.push_back(s);
    }
    if (head) ::freeaddrinfo(head);
    if (out.empty()) return ConnectError{ConnectError::NoAddress, 0, 0};
    return out;
}

support::Result<std::vector<sockaddr_storage>, ConnectError> resolve_stream(std::string_view host, uint16_t port) {
    return resolve(host, port, SOCK_STREAM);
}

support::Result<std::vector<sockaddr_storage>, ConnectError> resolve_datagram(std::string_view host, uint16_t port) {
    return resolve(host, port, SOCK_DGRAM);
}

// On success the caller owns the returned blocking descriptor; on failure it is closed here.
support::Result<int, ConnectError> connect_address(const sockaddr_storage& address, int timeout_ms, bool park) {
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ConnectError{ConnectError::Socket, errno, 0};
    if (connect_fd(fd, reinterpret_cast<const sockaddr*>(&address), address_length(address), timeout_ms, park) != 0) {
        // Read before close, which may change errno.
        int err = errno;
        ::close(fd);
        return ConnectError{ConnectError::Connect, err, 0};
    }
    return fd;
}

// Tries the addresses in the resolver's order and returns the first connection. If none succeeds,
// the error of the last attempt is reported.
support::Result<int, ConnectError> connect_host(std::string_view host, uint16_t port, int timeout_ms) {
    std::vector<sockaddr_storage> list = TAVUN_TRY(resolve_stream(host, port));
    ConnectError last{ConnectError::Connect, ECONNREFUSED, 0};
    for (const sockaddr_storage& a : list) {
        // The timeout applies to each address: three silent ones at 5000 ms can take about 15
        // seconds, plus the time for resolving.
        auto fd = connect_address(a, timeout_ms);
        if (fd) return fd;
        last = fd.error();
    }
    return last;
}

}  // namespace tavun::net
