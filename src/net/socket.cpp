// Socket handles: see socket.h.
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "gc/alloc.h"
#include "gc/parked_call.h"
#include "net/connect.h"
#include "gc/roots.h"
#include "net/dns.h"
#include "pipe/pipe.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::net {

// ---- state -------------------------------------------------------------------

int SocketState::io_fd() const {
    // A Tls handle keeps its descriptor inside the TLS stream, not in fd, so code that needs the
    // descriptor of any kind of handle must ask here. A closed handle answers -1, which system
    // calls refuse with EBADF.
    if (kind == SocketKind::Tls) return tls ? tls->fd() : -1;
    return kind == SocketKind::Closed ? -1 : fd;
}

// Releases what the handle owns and leaves it Closed. Running it again does nothing more, since fd
// is then -1 and the owners are empty, so socket_close may be called twice on one handle.
void SocketState::drop() {
    tls.reset();  // the closing alert, then its descriptor
    if (fd >= 0) ::close(fd);
    fd = -1;
    server.reset();
    // The swap gives the text's heap buffer back at once; clear() could keep the capacity that
    // socket_bytes reports.
    std::string().swap(path);
    // A leftover deferred error would be answered before the kind is looked at, so a read after
    // closing would report the old connection's error.
    deferred.reset();
    kind = SocketKind::Closed;
}

namespace {

// Runs the destructor in place and does not free the block, whose memory came from
// gc::alloc_managed in new_handle.
void release_socket(void* block) { static_cast<NetSocket*>(block)->~NetSocket(); }
// Reports the heap memory the path text holds outside the block.
uint64_t socket_bytes(const void* block) {
    return static_cast<const NetSocket*>(block)->state.path.capacity();
}
const gc::BlockOps SOCKET_OPS{"socket", nullptr, release_socket, socket_bytes, nullptr};

// Counts up from 1 and is atomic, so handles made on several threads at once still get different
// ids.
std::atomic<uint64_t> next_socket_id{1};

// Moves the state into a collector-managed block and returns a Pval whose payload is the block's
// address; socket_of turns that payload back. From here on the handle owns the descriptor, so
// callers must not close it themselves.
Pval new_handle(SocketState&& state) {
    void* block = gc::alloc_managed(SOCKET_OPS, alignof(NetSocket), sizeof(NetSocket));
    auto* s = new (block) NetSocket{next_socket_id.fetch_add(1), {}, std::move(state)};
    return Pval{reinterpret_cast<uint64_t>(s), TAVUN_T_SOCKET};
}

using gc::allocation::parked_call_pinning;

// Takes the whole line as one text, newline included, and flushes so it appears at once.
void report(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// A new socket: close-on-exec; sockets this module connects, binds or
// listens on also never raise SIGPIPE (writes use MSG_NOSIGNAL, Linux has no
// SO_NOSIGPIPE).
int new_socket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }

// Switches off the kernel's joining of small writes, so a short request goes out without waiting
// for earlier data to be acknowledged. The result is ignored: the connection works without it.
void set_nodelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sets both directions, even when the first call fails, and is true only when both succeed. 1500
// ms becomes 1 second and 500000 microseconds; 0 or less leaves the timeval zero, which removes
// the time-outs.
bool set_fd_timeouts(int fd, int64_t ms) {
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    bool a = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    bool b = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    return a && b;
}

// Reads the flags first and changes one bit, so the other status flags of the descriptor survive.
bool set_fd_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Recognises two prefixes, of 7 and 9 characters. substr shortens itself on a shorter host, so no
// length check is needed.
bool is_pipe_host(std::string_view h) { return h.substr(0, 7) == "pipe://" || h.substr(0, 9) == "\\\\.\\pipe\\"; }

// The range is not checked here: 70000 or -1 goes into the text as written and
// resolve_address_text refuses it as an invalid port.
std::string port_text(Pval port) { return std::to_string(value::to_int(port)); }

std::string address_text_of(Pval host, Pval port) { return value::to_string_lossy(host) + ":" + port_text(port); }

// Connects the addresses in order; the last error when none accepts.
IoResult<int> connect_any(const std::vector<sockaddr_storage>& list) {
    if (list.empty()) return IoError{IoKind::Other, "could not resolve to any addresses"};
    int last = ECONNREFUSED;
    for (const sockaddr_storage& a : list) {
        // No time-out, and park is false because callers already run this inside a parked call.
        support::Result<int, ConnectError> fd = connect_address(a, 0, false);
        if (fd) return *fd;
        last = fd.error().code;
    }
    return os_error(last);
}

// Expects "host:port". A text that cannot be parsed or resolved and a refused connect come back as
// the same error type, so callers need one report for both.
IoResult<int> tcp_connect_text(const std::string& text) {
    IoResult<std::vector<sockaddr_storage>> list = resolve_address_text(text, SOCK_STREAM);
    if (!list) return list.error();
    return connect_any(*list);
}

// Tries the resolved addresses in order and returns the first descriptor that binds and, for a
// server, listens. Failed descriptors are closed on the way, so the caller owns exactly one on
// success and none on failure.
IoResult<int> bind_first(const std::string& text, int type, bool listen) {
    IoResult<std::vector<sockaddr_storage>> list = resolve_address_text(text, type);
    if (!list) return list.error();
    int last = EADDRNOTAVAIL;
    for (const sockaddr_storage& a : *list) {
        int fd = new_socket(a.ss_family, type);
        if (fd < 0) {
            last = errno;
            continue;
        }
        // Has to come before bind to have an effect: it lets a restarted server take its port
        // again while old connections still linger in TIME_WAIT. Datagram sockets go without it.
        if (listen) {
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), address_length(a)) == 0 &&
            (!listen || ::listen(fd, 128) == 0))
            return fd;
        // Saved before close, which may change errno.
        last = errno;
        ::close(fd);
    }
    if (list->empty()) return IoError{IoKind::Other, "could not resolve to any addresses"};
    return os_error(last);
}

// Connects a Unix-domain stream socket at the normalized name. The caller owns the descriptor and
// passes it to pipe_handle.
IoResult<int> pipe_connect(std::string_view name) {
    std::string path = pipe::normalize_pipe_name(name);
    sockaddr_un sun{};
    // The >= keeps one byte for the closing NUL, which the zeroed struct supplies: with Linux's
    // 108-byte sun_path the longest path is 107 bytes. An inner NUL would cut the path short or,
    // in first place, name an abstract socket.
    if (path.size() >= sizeof sun.sun_path || path.find('\0') != std::string::npos)
        return IoError{IoKind::InvalidInput, "path must be shorter than SUN_LEN"};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    int fd = new_socket(AF_UNIX, SOCK_STREAM);
    if (fd < 0) return os_error(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) {
        int e = errno;
        ::close(fd);
        return os_error(e);
    }
    return fd;
}

// Stores the normalized name as the path, which socket_get_peer later returns in place of an
// address.
Pval pipe_handle(int fd, std::string_view name) {
    SocketState st;
    st.kind = SocketKind::Pipe;
    st.fd = fd;
    st.path = pipe::normalize_pipe_name(name);
    return new_handle(std::move(st));
}

// The errors that mean "nothing now" and not "broken": an expired SO_RCVTIMEO or SO_SNDTIMEO shows
// as EAGAIN, just as a non-blocking socket does. EINTR is in the group too, so socket_read_all has
// to pick it out by its message.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EINTR; }

// One read by kind: bytes, 0 at the end, or the error. A deferred error is
// reported first.
IoResult<size_t> read_once(SocketState& st, char* buffer, size_t length) {
    // Left by socket_read_all when it handed out data ahead of an error. It is delivered once and
    // cleared, so the read after that goes to the socket again.
    if (st.deferred) {
        IoError e = std::move(*st.deferred);
        st.deferred.reset();
        return e;
    }
    switch (st.kind) {
        case SocketKind::Tcp: {
            ssize_t n = ::recv(st.fd, buffer, length, 0);
            if (n < 0) {
                // errno is copied before the error text is built, as building it may run calls
                // that change errno.
                int e = errno;
                return IoError{would_block(e) ? IoKind::TimedOut : IoKind::Os, os_error_text(e)};
            }
            return static_cast<size_t>(n);
        }
        case SocketKind::Pipe: {
            // A pipe's read repeats a receive a signal interrupted, so only
            // a would-block or a time-out reaches the caller as "no data yet".
            pipe::PipeResult<size_t> r = pipe::receive(st.fd, buffer, length);
            if (r) return *r;
            int e = r.error().code;
            return IoError{would_block(e) ? IoKind::TimedOut : IoKind::Os, os_error_text(e)};
        }
        case SocketKind::Tls: {
            IoResult<size_t> r = st.tls->read(buffer, length);
            // The TLS layer reports its time-outs as ordinary errors.
            if (!r && r.error().kind == IoKind::TimedOut) return IoError{IoKind::Other, r.error().message};
            return r;
        }
        // Listeners, UDP sockets and closed handles end here without a system call.
        default:
            return IoError{IoKind::Other, "not connected"};
    }
}

// Does a single write and returns how much was taken, which may be less than length; nothing here
// loops for the rest. The caller must hold the handle's mutex, as for read_once.
IoResult<size_t> write_once(SocketState& st, const char* data, size_t length) {
    switch (st.kind) {
        case SocketKind::Tcp:
        case SocketKind::Pipe: {
            // MSG_NOSIGNAL makes a write to a connection the peer has closed fail with EPIPE;
            // without it SIGPIPE would by default end the process.
            ssize_t n = ::send(st.fd, data, length, MSG_NOSIGNAL);
            if (n < 0) {
                int e = errno;
                return IoError{would_block(e) ? IoKind::TimedOut : IoKind::Os, os_error_text(e)};
            }
            return static_cast<size_t>(n);
        }
        case SocketKind::Tls: {
            // An empty write succeeds without reaching the TLS stream.
            if (length == 0) return size_t{0};
            IoResult<size_t> r = st.tls->write(data, length);
            if (!r && r.error().kind == IoKind::TimedOut) return IoError{IoKind::Other, r.error().message};
            return r;
        }
        default:
            return IoError{IoKind::Other, "not connected"};
    }
}

// The view points into the value's own bytes, so it holds only while the value lives; the writers
// pin the value for that reason. A value that is no string counts as empty data.
std::string_view data_of(const Pval& v) { return value::is_string(v) ? value::string_bytes(v) : std::string_view(); }

}  // namespace

// ---- addresses -----------------------------------------------------------------

std::optional<uint16_t> checked_port(int64_t port) {
    if (port < 0 || port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

namespace {
// A scope number after the percent sign: decimal digits within 32 bits.
std::optional<uint32_t> decimal_scope(std::string_view digits) {
    // Ten digits are enough for 4294967295, the largest 32-bit value, and cannot overflow the
    // 64-bit sum. A larger ten-digit number such as 9999999999 is caught by the check after the
    // loop.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
}
}  // namespace

// Turns "host:port" into socket addresses. A bracketed IPv6 or a dotted IPv4 literal is filled in
// directly, without the resolver; everything else goes through getaddrinfo, which may block, so
// callers run this inside a parked call. Success can still be an empty list, which callers must
// check.
IoResult<std::vector<sockaddr_storage>> resolve_address_text(std::string_view text, int socktype) {
    // The last colon is the split, so the colons inside "[::1]:80" stay with the host.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return IoError{IoKind::InvalidInput, "invalid socket address"};
    std::string_view host = text.substr(0, colon), port_part = text.substr(colon + 1);
    int64_t port = -1;
    if (!port_part.empty() && port_part.size() <= 5) {
        port = 0;
        // Once -1, the value stays -1: "8x1" goes 8, -1, -1. Five digits at most keep it small,
        // and checked_port then refuses 65536 to 99999.
        for (char c : port_part) port = (c >= '0' && c <= '9' && port >= 0) ? port * 10 + (c - '0') : -1;
    }
    std::optional<uint16_t> p = checked_port(port);
    // A literal address with its port. A bracketed host that is no IPv6
    // literal with a valid port is no literal: it goes on to the split below
    // (a bad port, else the resolver's answer for the host as written).
    sockaddr_storage a{};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && p) {
        std::string inner(host.substr(1, host.size() - 2));
        // Zero means no scope was given. An empty optional means one was given that is not a
        // number.
        std::optional<uint32_t> scope = 0;
        size_t pct = inner.find('%');
        if (pct != std::string::npos) {
            // The digits are read before resize cuts them off, as the view looks into inner. For
            // "[fe80::1%2]:80" scope becomes 2 and inner "fe80::1".
            scope = decimal_scope(std::string_view(inner).substr(pct + 1));
            inner.resize(pct);
        }
        // A scope such as "%eth0" skips the literal path, and the host goes on to the resolver
        // with its brackets.
        if (std::optional<std::string> b = scope ? parse_ipv6(inner) : std::nullopt) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(*p);
            std::memcpy(&s6->sin6_addr, b->data(), 16);
            s6->sin6_scope_id = *scope;
            return std::vector<sockaddr_storage>{a};
        }
    }
    // A dotted address with a bad port does not return here; it falls to the port check below and
    // gets that error.
    if (std::optional<std::string> b = parse_ipv4(host); b && p) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(*p);
        std::memcpy(&s4->sin_addr, b->data(), 4);
        return std::vector<sockaddr_storage>{a};
    }
    if (!p) return IoError{IoKind::InvalidInput, "invalid port value"};
    std::string name(host);
    // getaddrinfo takes a C string and would look up just the part before the NUL.
    if (name.find('\0') != std::string::npos) return IoError{IoKind::InvalidInput, "invalid socket address"};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list each address once per type.
    hints.ai_socktype = socktype;
    addrinfo* head = nullptr;
    std::string service = std::to_string(*p);
    int r = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &head);
    // For EAI_SYSTEM the cause is in errno; the other codes have their text in gai_strerror.
    if (r != 0)
        return IoError{IoKind::Other, std::string("failed to lookup address information: ") +
                                          (r == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(r))};
    std::vector<sockaddr_storage> out;
    for (addrinfo* i = head; i; i = i->ai_next) {
        // Guards the copy below: an address longer than sockaddr_storage would write past it.
        if (i->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage s{};
        std::memcpy(&s, i->ai_addr, i->ai_addrlen);
        out.push_back(s);
    }
    ::freeaddrinfo(head);
    return out;
}

std::string address_port_text(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(&address);
        std::string bytes(reinterpret_cast<const char*>(&s4->sin_addr), 4);
        // The dereference relies on address_text having a result for each 4-byte or 16-byte input.
        return *address_text(bytes) + ":" + std::to_string(ntohs(s4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&address);
        std::string bytes(reinterpret_cast<const char*>(&s6->sin6_addr), 16);
        std::string t = "[" + *address_text(bytes);
        if (s6->sin6_scope_id != 0) t += "%" + std::to_string(s6->sin6_scope_id);
        return t + "]:" + std::to_string(ntohs(s6->sin6_port));
    }
    return "";
}

// Null for a value of another type or with a zero payload, and each caller turns that into its own
// failure value. The pointer does not keep the block alive, so callers pin the handle while they
// use it.
NetSocket* socket_of(Pval v) {
    if (type_code(v) != TAVUN_T_SOCKET || v.payload == 0) return nullptr;
    return reinterpret_cast<NetSocket*>(v.payload);
}

// ---- creation --------------------------------------------------------------------

Pval socket_pipe_client(Pval name) {
    std::string text = value::to_string_lossy(name);
    // The argument stays pinned while the connect may block. The lambda works on text, a copy made
    // before the call.
    return parked_call_pinning({name}, [&] {
        IoResult<int> fd = pipe_connect(text);
        if (!fd) {
            report("Failed to connect to pipe " + text + ": " + fd.error().message + "\n");
            return value::null();
        }
        return pipe_handle(*fd, text);
    });
}

// Resolves the host and tries its addresses without a time-out, and writes a line to stderr and
// returns null when none accepts. A host in pipe form goes to socket_pipe_client, and the port is
// then unused.
Pval socket_tcp_client(Pval host, Pval port) {
    std::string h = value::to_string_lossy(host);
    if (is_pipe_host(h)) return socket_pipe_client(host);
    std::string text = h + ":" + port_text(port);
    return parked_call_pinning({host, port}, [&] {
        IoResult<int> fd = tcp_connect_text(text);
        if (!fd) {
            report("Failed to connect to " + text + ": " + fd.error().message + "\n");
            return value::null();
        }
        set_nodelay(*fd);
        SocketState st;
        st.kind = SocketKind::Tcp;
        st.fd = *fd;
        return new_handle(std::move(st));
    });
}

// Unlike socket_tcp_client this never asks the resolver: the host must be a pipe name, a dotted
// IPv4 address or an IPv6 address without brackets. Failures return null and print nothing.
Pval socket_connect_timeout(Pval host, Pval port, Pval timeout_ms) {
    std::string h = value::to_string_lossy(host);
    return parked_call_pinning({host, port, timeout_ms}, [&] {
        if (is_pipe_host(h)) {
            IoResult<int> fd = pipe_connect(h);
            return fd ? pipe_handle(*fd, h) : value::null();
        }
        // Ports outside 0 to 65535 are refused rather than wrapped.
        std::optional<uint16_t> p = checked_port(value::to_int(port));
        if (!p) return value::null();
        sockaddr_storage a{};
        if (std::optional<std::string> b4 = parse_ipv4(h)) {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(*p);
            std::memcpy(&s4->sin_addr, b4->data(), 4);
        } else if (std::optional<std::string> b6 = parse_ipv6(h)) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(*p);
            std::memcpy(&s6->sin6_addr, b6->data(), 16);
        } else {
            return value::null();
        }
        int64_t ms = value::to_int(timeout_ms);
        // connect_address takes 0 or less as "no time-out", so such values become 1 ms to keep the
        // wait bounded. The upper limit is five minutes: 600000 becomes 300000, which also fits
        // the cast to int.
        if (ms < 1) ms = 1;
        if (ms > 300000) ms = 300000;
        support::Result<int, ConnectError> connected = connect_address(a, static_cast<int>(ms), false);
        if (!connected) return value::null();
        int fd = *connected;
        set_nodelay(fd);
        SocketState st;
        st.kind = SocketKind::Tcp;
        st.fd = fd;
        return new_handle(std::move(st));
    });
}

// Returns a Listener handle. It serves socket_accept, while reads and writes on it fail as "not
// connected".
Pval socket_tcp_server(Pval host, Pval port) {
    std::string text = address_text_of(host, port);
    return parked_call_pinning({host, port}, [&] {
        IoResult<int> fd = bind_first(text, SOCK_STREAM, true);
        if (!fd) {
            report("Failed to bind TCP server on " + text + ": " + fd.error().message + "\n");
            return value::null();
        }
        SocketState st;
        st.kind = SocketKind::Listener;
        st.fd = *fd;
        return new_handle(std::move(st));
    });
}

// Connects the TCP stream first, then runs the TLS handshake on it. The bare host h is handed over
// apart from text, because the peer is checked by its name, without the port, against the system's
// root certificates.
Pval socket_tls_client(Pval host, Pval port) {
    std::string h = value::to_string_lossy(host);
    std::string text = h + ":" + port_text(port);
    return parked_call_pinning({host, port}, [&] {
        IoResult<int> fd = tcp_connect_text(text);
        if (!fd) {
            report("Failed to connect to " + text + ": " + fd.error().message + "\n");
            return value::null();
        }
        IoResult<tls::TlsStream> t = tls::TlsStream::connect_with(*fd, h, tls::TlsVerify::system_roots());
        if (!t) {
            report("Failed to establish TLS connection to " + text + ": " + t.error().message + "\n");
            return value::null();
        }
        SocketState st;
        st.kind = SocketKind::Tls;
        // The stream brings its own descriptor, so st.fd is not set; io_fd() finds it through tls.
        st.tls.emplace(t.take());
        return new_handle(std::move(st));
    });
}

// Binds and listens first, then loads the certificate and key, so a port already in use is
// reported before a bad file is.
Pval socket_tls_server(Pval host, Pval port, Pval cert, Pval key) {
    std::string text = address_text_of(host, port);
    std::string cert_path = value::to_string_lossy(cert), key_path = value::to_string_lossy(key);
    return parked_call_pinning({host, port, cert, key}, [&] {
        IoResult<int> fd = bind_first(text, SOCK_STREAM, true);
        if (!fd) {
            report("Failed to bind TLS server on " + text + ": " + fd.error().message + "\n");
            return value::null();
        }
        IoResult<std::shared_ptr<tls::TlsServer>> server = tls::TlsServer::from_files(cert_path, key_path);
        // No SocketState owns the descriptor yet, so it has to be closed by hand on this path or
        // the port would stay taken.
        if (!server) {
            ::close(*fd);
            report("Failed to load TLS certificate (cert: " + cert_path + ", key: " + key_path +
                   "): " + server.error().message + "\n");
            return value::null();
        }
        SocketState st;
        st.kind = SocketKind::TlsListener;
        st.fd = *fd;
        st.server = server.take();
        return new_handle(std::move(st));
    });
}

// Binds without listening and returns a Udp handle, which socket_udp_send_to and
// socket_udp_recv_from require.
Pval socket_udp_bind(Pval host, Pval port) {
    std::string text = address_text_of(host, port);
    return parked_call_pinning({host, port}, [&] {
        IoResult<int> fd = bind_first(text, SOCK_DGRAM, false);
        if (!fd) {
            report("Failed to bind UDP socket on " + text + ": " + fd.error().message + "\n");
            return value::null();
        }
        SocketState st;
        st.kind = SocketKind::Udp;
        st.fd = *fd;
        return new_handle(std::move(st));
    });
}

// Waits for one connection and wraps it in a new handle: Tcp from a plain listener, Tls from a TLS
// listener once the handshake is done. The listener is unchanged and can accept again.
Pval socket_accept(Pval listener) {
    NetSocket* s = socket_of(listener);
    if (!s) return value::null();
    return parked_call_pinning({listener}, [&] {
        // Held through the wait and the handshake, so another call on the same listener, closing
        // it included, waits until this one returns.
        std::lock_guard<std::mutex> g(s->mu);
        SocketKind kind = s->state.kind;
        if (kind != SocketKind::Listener && kind != SocketKind::TlsListener) return value::null();
        int fd;
        // A signal only interrupts the wait, so the accept is repeated. accept4 sets close-on-exec
        // in the same step, which leaves no moment for a fork to inherit the descriptor without
        // it.
        do {
            fd = ::accept4(s->state.fd, nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return value::null();
        SocketState st;
        if (kind == SocketKind::Listener) {
            set_nodelay(fd);
            st.kind = SocketKind::Tcp;
            st.fd = fd;
        } else {
            // Set before the handshake so that a silent client holds up the listener for at most
            // five seconds a wait. The limits stay on the socket afterwards; socket_set_timeout
            // can change them.
            set_fd_timeouts(fd, 5000);
            std::shared_ptr<tls::TlsServer> server = s->state.server;
            IoResult<tls::TlsStream> t = server->accept(fd);  // closes fd on failure
            if (!t) return value::null();
            st.kind = SocketKind::Tls;
            st.tls.emplace(t.take());
        }
        return new_handle(std::move(st));
    });
}

// ---- queries and closing ---------------------------------------------------------

Pval socket_is_tls(Pval handle) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::boolean(false);
    return parked_call_pinning({handle}, [&] {
        std::lock_guard<std::mutex> g(s->mu);
        // A TLS listener counts too. After socket_close the kind is Closed, so the answer becomes
        // false.
        return value::boolean(s->state.kind == SocketKind::Tls || s->state.kind == SocketKind::TlsListener);
    });
}

// Gives the normalized path for a pipe and "address:port" for a Tcp or Tls connection. Other
// kinds, and a connection whose peer the system no longer knows, give an empty string.
Pval socket_get_peer(Pval handle) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::empty_string();
    std::string text = parked_call_pinning({handle}, [&]() -> std::string {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->state.kind == SocketKind::Pipe) return s->state.path;
        if (s->state.kind != SocketKind::Tcp && s->state.kind != SocketKind::Tls) return {};
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getpeername(s->state.io_fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
        return address_port_text(a);
    });
    return value::from_str(text);
}

// True for each socket handle, one closed before included; false means the value is no socket
// handle. The block itself remains, in state Closed, so later calls on it fail in the ordinary way
// and touch no descriptor number that may be in use again.
Pval socket_close(Pval handle) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::boolean(false);
    return parked_call_pinning({handle}, [&] {
        std::lock_guard<std::mutex> g(s->mu);
        s->state.drop();
        return value::boolean(true);
    });
}

// ---- input and output ------------------------------------------------------------

Pval socket_read(Pval handle, Pval length) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::empty_string();
    int64_t n = value::to_int(length);
    // A length of 1, 0 or below reads one byte. There is no upper limit, hence the guarded
    // allocation that follows.
    size_t size = n >= 2 ? static_cast<size_t>(n) : 1;
    std::string buffer;
    try {
        buffer.assign(size, '\0');
    } catch (const std::bad_alloc&) {
        return value::empty_string();  // a length no buffer can hold reads nothing
    } catch (const std::length_error&) {
        return value::empty_string();
    }
    // The buffer is allocated before the parked call and the result value is made after it; in
    // between only the read runs, under the handle's mutex.
    IoResult<size_t> r = parked_call_pinning({handle, length}, [&] {
        std::lock_guard<std::mutex> g(s->mu);
        return read_once(s->state, buffer.data(), buffer.size());
    });
    // A time-out, an error and the end of the stream all look the same to the caller here.
    if (!r) return value::empty_string();
    return value::from_str(std::string_view(buffer.data(), *r));
}

// One read with a three-way answer: a string of bytes, null when nothing has arrived yet, false at
// the end or on an error.
Pval socket_read_some(Pval handle, Pval maximum) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::boolean(false);
    int64_t n = value::to_int(maximum);
    // Kept between 1 and 65536: a request for 1000000 reads 65536 at most, and 0 becomes 1,
    // because a zero-length read would look like the end of the stream.
    size_t size = n > 0 ? static_cast<size_t>(n > 65536 ? 65536 : n) : 1;
    std::string buffer(size, '\0');
    IoResult<size_t> r = parked_call_pinning({handle, maximum}, [&] {
        std::lock_guard<std::mutex> g(s->mu);
        return read_once(s->state, buffer.data(), buffer.size());
    });
    // Null comes from plain and pipe sockets alone: read_once turns a TLS time-out into an
    // ordinary error, so that one answers false.
    if (!r) return r.error().kind == IoKind::TimedOut ? value::null() : value::boolean(false);
    if (*r == 0) return value::boolean(false);
    return value::from_str(std::string_view(buffer.data(), *r));
}

namespace {

// Whether a read error says the peer ended the connection: a reset, or a
// TLS stream whose connection ended without the closing message.
bool peer_ended(const IoError& e) {
    if (e.kind == IoKind::UnexpectedEof) return true;
    // IoError carries no number, so the code is looked for in the message. The closing parenthesis
    // is part of the search, so a longer number that starts with the same digits does not match.
    return e.kind == IoKind::Os && e.message.find("(os error " + std::to_string(ECONNRESET) + ")") != std::string::npos;
}

}  // namespace

// Reads until the peer ends the stream and returns everything, or an empty string when the end was
// never seen. It keeps the handle's mutex for the whole loop, so no other reader can take bytes
// from the middle.
Pval socket_read_all(Pval handle) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::empty_string();
    std::string out = parked_call_pinning({handle}, [&]() -> std::string {
        std::lock_guard<std::mutex> g(s->mu);
        std::string data;
        size_t chunk = 8192;
        for (;;) {
            size_t used = data.size();
            // Room for a full chunk is made first, and resize afterwards cuts the text back to
            // what was really read.
            data.resize(used + chunk);
            IoResult<size_t> r = read_once(s->state, data.data() + used, chunk);
            if (!r) {
                data.resize(used);
                // On Linux 4 is EINTR, which would_block files under TimedOut; this test separates
                // it from a real time-out.
                if (r.error().kind == IoKind::TimedOut && r.error().message.find("(os error 4)") != std::string::npos)
                    continue;  // interrupted: read again
                // A failed read (a time-out, a would-block) leaves the
                // stream's end unknown: what was read is no whole result and
                // is discarded. A peer that reset the connection or ended it
                // under TLS has ended the stream, so what it sent before is
                // handed out and the error waits for the next read.
                if (used > 0 && peer_ended(r.error())) {
                    s->state.deferred = r.error();
                    return data;
                }
                return {};
            }
            data.resize(used + *r);
            if (*r == 0) return data;
            // Grows only when a read filled its chunk, so slow streams keep small buffers. From
            // 8192 it doubles eleven times to 16 MiB (1 << 24) and stays there.
            if (*r == chunk && chunk < (size_t{1} << 24)) chunk *= 2;
        }
    });
    return value::from_str(out);
}

// Makes one write and returns the bytes taken, so a caller with more data has to send the rest
// itself. Each failure gives -1, a time-out included.
Pval socket_write(Pval handle, Pval data) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::integer(-1);
    std::string_view bytes = data_of(data);
    // data is pinned along with the handle because bytes points into it during the write.
    IoResult<size_t> r = parked_call_pinning({handle, data}, [&] {
        std::lock_guard<std::mutex> g(s->mu);
        return write_once(s->state, bytes.data(), bytes.size());
    });
    return value::integer(r ? static_cast<int64_t>(*r) : -1);
}

// Like socket_write, but a plain or pipe socket that cannot take data now answers 0, so the caller
// knows to try again. A TLS time-out still answers -1.
Pval socket_write_some(Pval handle, Pval data) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::integer(-1);
    std::string_view bytes = data_of(data);
    IoResult<size_t> r = parked_call_pinning({handle, data}, [&]() -> IoResult<size_t> {
        std::lock_guard<std::mutex> g(s->mu);
        SocketKind k = s->state.kind;
        // Checked before the empty case, so an empty write tells a usable connection (0) from a
        // closed or unsuitable handle (-1).
        if (k != SocketKind::Tcp && k != SocketKind::Tls && k != SocketKind::Pipe)
            return IoError{IoKind::Other, "not connected"};
        if (bytes.empty()) return size_t{0};
        return write_once(s->state, bytes.data(), bytes.size());
    });
    if (!r) return value::integer(r.error().kind == IoKind::TimedOut ? 0 : -1);
    return value::integer(static_cast<int64_t>(*r));
}

// Resolves the target on each call and sends one datagram to the first address found; the others
// are not tried. A bad port, a failed lookup and a failed send all give -1.
Pval socket_udp_send_to(Pval handle, Pval host, Pval port, Pval data) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::integer(-1);
    std::string text = address_text_of(host, port);
    std::string_view bytes = data_of(data);
    return parked_call_pinning({handle, host, port, data}, [&] {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->state.kind != SocketKind::Udp) return value::integer(-1);
        IoResult<std::vector<sockaddr_storage>> list = resolve_address_text(text, SOCK_DGRAM);
        if (!list || list->empty()) return value::integer(-1);
        const sockaddr_storage& a = list->front();
        ssize_t n = ::sendto(s->state.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&a), address_length(a));
        return value::integer(n < 0 ? -1 : static_cast<int64_t>(n));
    });
}

// Takes one datagram and returns its bytes with the sender's address. An empty datagram is still a
// success, with "data" empty and "peer" filled, unlike the empty array of a failure.
Pval socket_udp_recv_from(Pval handle, Pval maximum) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::from_array(TavunArray::with_capacity(0));
    int64_t n = value::to_int(maximum);
    // A datagram holds at most 65535 bytes: a larger buffer holds nothing more.
    size_t size = n > 1 ? static_cast<size_t>(n > 65536 ? 65536 : n) : 1;
    std::string buffer(size, '\0');
    sockaddr_storage from{};
    ssize_t got = parked_call_pinning({handle, maximum}, [&]() -> ssize_t {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->state.kind != SocketKind::Udp) return -1;
        // Goes in as the room in from and comes back as the address's real length.
        socklen_t len = sizeof from;
        return ::recvfrom(s->state.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    });
    if (got < 0) return value::from_array(TavunArray::with_capacity(0));
    TavunArray a = TavunArray::with_capacity(2);
    a.set(value::from_str("data"), value::from_str(std::string_view(buffer.data(), static_cast<size_t>(got))));
    a.set(value::from_str("peer"), value::from_str(address_port_text(from)));
    return value::from_array(a);
}

Pval socket_set_timeout(Pval handle, Pval milliseconds) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::boolean(false);
    int64_t ms = value::to_int(milliseconds);
    // Zero and negative values mean "no time-out": set_fd_timeouts then writes a zero timeval,
    // which lets reads and writes wait without limit.
    if (ms < 1) ms = 0;
    return parked_call_pinning({handle, milliseconds}, [&] {
        std::lock_guard<std::mutex> g(s->mu);
        SocketState& st = s->state;
        switch (st.kind) {
            case SocketKind::Tcp:
            case SocketKind::Tls:
            case SocketKind::Udp:
                // A refused system call is reported, not hidden.
                return value::boolean(set_fd_timeouts(st.io_fd(), ms));
            case SocketKind::Pipe:
                // The value is also kept in the state, and it is recorded even when the system
                // call after it fails.
                st.pipe_timeout_ms = ms;
                return value::boolean(set_fd_timeouts(st.fd, ms));
            // Listeners and closed handles take no time-out.
            default:
                return value::boolean(false);
        }
    });
}

// Switches the descriptor's O_NONBLOCK by the truth of flag. With it on, a plain socket without
// data makes socket_read_some answer null at once.
Pval socket_set_nonblocking(Pval handle, Pval flag) {
    NetSocket* s = socket_of(handle);
    if (!s) return value::boolean(false);
    bool on = value::is_truthy(flag);
    return parked_call_pinning({handle, flag}, [&] {
        std::lock_guard<std::mutex> g(s->mu);
        SocketState& st = s->state;
        switch (st.kind) {
            // The one kind refused outright: listeners and UDP sockets go through the default
            // case, where io_fd() also finds the descriptor of a TLS stream.
            case SocketKind::Closed:
                return value::boolean(false);
            case SocketKind::Pipe:
                st.nonblocking = on;
                return value::boolean(set_fd_nonblocking(st.fd, on));
            default:
                // Departure: a refused system call answers false (as the
                // pipe's does), never a success the descriptor did not get.
                return value::boolean(set_fd_nonblocking(st.io_fd(), on));
        }
    });
}

}  // namespace tavun::net
