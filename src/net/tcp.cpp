// The least TCP layer: see tcp.h.
#include "net/tcp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gc/parked_call.h"
#include "net/connect.h"

namespace tavun::net {

// Opens, accepts and drives blocking TCP descriptors and turns system and resolver failures into
// IoError values. Connecting, listening and accepting hand back a bare descriptor that the caller
// must close or give to a TcpStream, which then owns it. Accepting, reading and writing wait
// inside parked_call, start again when a signal interrupts them, and save errno before the parked
// section ends. Failed socket calls share one mapping to error kinds, so a time-out looks the same
// whichever operation met it.
std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// A read or write that outlasts the descriptor's SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN
// rather than ETIMEDOUT, so both codes count as TimedOut.
IoError os_error(int code) {
    return IoError{code == ETIMEDOUT || code == EAGAIN ? IoKind::TimedOut : IoKind::Os, os_error_text(code)};
}

namespace {

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList() {
        if (head) ::freeaddrinfo(head);
    }
};

IoResult<bool> resolve(std::string_view host, uint16_t port, bool passive, AddressList& out) {
    // getaddrinfo reads a C string and would look up only the part before an embedded NUL.
    if (host.find('\0') != std::string_view::npos)
        return IoError{IoKind::InvalidInput, "invalid socket address"};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    std::string name(host);
    std::string service = std::to_string(port);
    // An empty host passes a null node, which together with AI_PASSIVE yields the wildcard
    // address, so a listener accepts on every interface.
    int r = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &out.head);
    if (r != 0) return IoError{IoKind::Other, r == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(r)};
    if (!out.head) return IoError{IoKind::Other, "could not resolve to any addresses"};
    return true;
}

}  // namespace

bool set_timeouts(int fd, int timeout_ms) {
    if (timeout_ms < 0) timeout_ms = 0;
    // 1500 ms becomes 1 s and 500000 us. A zero timeval means no limit, which is why negative
    // values are raised to 0.
    timeval tv{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    bool a = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    bool b = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    return a && b;
}

IoResult<int> tcp_connect(std::string_view host, uint16_t port, int timeout_ms) {
    support::Result<int, ConnectError> fd = connect_host(host, port, timeout_ms);
    if (!fd) {
        const ConnectError& e = fd.error();
        switch (e.stage) {
            case ConnectError::BadName: return IoError{IoKind::InvalidInput, "invalid socket address"};
            case ConnectError::Resolve:
                return IoError{IoKind::Other, e.code == EAI_SYSTEM ? os_error_text(e.os_code) : ::gai_strerror(e.code)};
            case ConnectError::NoAddress: return IoError{IoKind::Other, "could not resolve to any addresses"};
            case ConnectError::Socket:
            case ConnectError::Connect: break;
        }
        // Only the Socket and Connect stages get here; their code is an errno value, not a
        // resolver code.
        return os_error(e.code);
    }
    if (timeout_ms > 0) set_timeouts(*fd, timeout_ms);
    return *fd;
}

IoResult<int> tcp_listen(std::string_view host, uint16_t port) {
    AddressList list;
    IoResult<bool> resolved = resolve(host, port, true, list);
    if (!resolved) return resolved.error();
    int last = EADDRNOTAVAIL;
    // The first address that both binds and listens wins; if none does, the error of the last
    // attempt is reported.
    for (addrinfo* a = list.head; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) return fd;
        // Saved before close, which may overwrite errno.
        last = errno;
        ::close(fd);
    }
    return os_error(last);
}

IoResult<int> tcp_accept(int listener) {
    int err = 0;
    int fd = gc::allocation::parked_call([&] {
        int r;
        do r = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        while (r < 0 && errno == EINTR);
        err = errno;
        return r;
    });
    if (fd < 0) return os_error(err);
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

TcpStream::~TcpStream() {
    if (fd_ >= 0) ::close(fd_);
}

// The buffer must stay valid for the whole wait, since collections can run meanwhile. A length of
// 0 would give 0, which reads as the end of the stream.
IoResult<size_t> TcpStream::read(char* buffer, size_t length) {
    int err = 0;
    ssize_t n = gc::allocation::parked_call([&] {
        ssize_t r;
        do r = ::recv(fd_, buffer, length, 0);
        while (r < 0 && errno == EINTR);
        err = errno;
        return r;
    });
    if (n < 0) return os_error(err);
    return static_cast<size_t>(n);
}

IoResult<size_t> TcpStream::write(const char* data, size_t length) {
    // Answered without a system call, so that a zero from send below can be treated as an error.
    if (length == 0) return size_t{0};
    int err = 0;
    ssize_t n = gc::allocation::parked_call([&] {
        ssize_t r;
        do r = ::send(fd_, data, length, MSG_NOSIGNAL);
        while (r < 0 && errno == EINTR);
        err = errno;
        return r;
    });
    if (n < 0) return os_error(err);
    if (n == 0) return IoError{IoKind::Os, "write returned zero"};
    // May be less than length; the caller sends the rest.
    return static_cast<size_t>(n);
}

}  // namespace tavun::net
