// Socket streams: see sockets.h.
#include "sockets/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "diag/diag.h"
#include "gc/handles.h"
#include "gc/parked_call.h"
#include "net/connect.h"
#include "net/dns.h"
#include "net/tcp.h"
#include "tls/tls.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::sockets {

namespace {

// One open stream. mu guards the fields after the record enters the registry. conn is empty after
// a failed TLS upgrade, and eof says that the connection ended, not that buffer has been drained.
struct Socket {
    std::string host;
    std::string buffer;
    std::optional<tls::Conn> conn;
    bool eof = false;
    bool timed_out = false;
    std::mutex mu;
};

// Guards the map alone. Operations copy the shared_ptr out through lookup and then take the
// stream's own lock, so a read that blocks on one stream does not hold up lookups of others.
std::mutex g_registry_mu;
std::map<uint64_t, std::shared_ptr<Socket>>& registry() {
    // Allocated once and never deleted, so no destructor runs at process exit while another thread
    // may still use the map.
    static auto* r = new std::map<uint64_t, std::shared_ptr<Socket>>();
    return *r;
}
// The counter just goes up, so the id of a closed stream does not come to name a newer one.
std::atomic<uint64_t> g_next_id{FIRST_ID};

std::shared_ptr<Socket> lookup(uint64_t id) {
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto it = registry().find(id);
    return it == registry().end() ? nullptr : it->second;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_tls_scheme(const std::string& s) { return s == "ssl" || s == "tls" || s == "tlsv1.2" || s == "tlsv1.3"; }

// The error number of a failed attempt: the system's, 10060 for a time-out.
int64_t attempt_number(int err) { return err == ETIMEDOUT ? 10060 : err; }

// One read into the buffer, under the stream's lock.
bool fill(Socket& s) {
    if (!s.conn) {
        s.eof = true;
        return false;
    }
    char chunk[8192];
    net::IoResult<size_t> r = s.conn->read(chunk, sizeof chunk);
    if (!r) {
        // A time-out leaves eof clear, so a later read can try the connection again.
        if (r.error().kind == net::IoKind::TimedOut)
            s.timed_out = true;
        else
            s.eof = true;
        return false;
    }
    if (*r == 0) {
        s.eof = true;
        return false;
    }
    s.buffer.append(chunk, *r);
    return true;
}

// Removes and returns up to n bytes; substr stops at the buffer's end, so a larger n takes what
// there is. The caller holds the stream's lock.
std::string take(Socket& s, size_t n) {
    std::string out = s.buffer.substr(0, n);
    s.buffer.erase(0, out.size());
    return out;
}

// The system reads a zero timeval as no time limit at all, which is why set_timeout keeps its
// values above zero.
bool set_receive_timeout(int fd, int64_t seconds, int64_t micros) {
    timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>(micros)};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

Connected connect(const std::string& target, double timeout_seconds) {
    Connected out;
    std::string scheme = "tcp", rest = target;
    size_t sep = target.find("://");
    if (sep != std::string::npos) {
        scheme = target.substr(0, sep);
        rest = target.substr(sep + 3);
    }
    scheme = lower(scheme);
    // Only TCP and TLS over TCP are served: anything else is refused rather
    // than quietly opened as TCP.
    if (scheme != "tcp" && !is_tls_scheme(scheme)) {
        out.message = "Unable to find the socket transport \"" + scheme + "\" - did you forget to enable it when you configured PHP?";
        return out;
    }
    // The last colon splits off the port, because an IPv6 host has colons of its own.
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        out.message = "Failed to parse address \"" + rest + "\"";
        return out;
    }
    std::string host = rest.substr(0, colon), port_text = rest.substr(colon + 1);
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();
    std::string_view digits(port_text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t port = digits.empty() || digits.size() > 5 ? -1 : 0;
    // Once port is -1 it stays -1, so 8a fails at its second character. The limit of five digits
    // keeps the value at 99999 or less, and the range check then refuses 70000.
    for (char c : digits) port = (c >= '0' && c <= '9' && port >= 0) ? port * 10 + (c - '0') : -1;
    if (port < 0 || port > 65535) {
        out.message = "Failed to parse address";
        return out;
    }
    // Above 0 the given seconds, else 60; more than a day counts as a day.
    double seconds = timeout_seconds > 0 && !std::isnan(timeout_seconds) ? timeout_seconds : 60.0;
    if (seconds > 86400) seconds = 86400;
    // The cap of a day gives 86400000 ms, which fits an int. A time-out below one millisecond,
    // such as 0.0001 seconds, truncates to 0 and is raised to 1.
    int timeout_ms = std::max(1, static_cast<int>(seconds * 1000));

    std::vector<sockaddr_storage> list;
    // C name lookups stop at the first NUL, so such a host could be resolved as a shorter,
    // different name.
    if (host.find('\0') != std::string::npos) {
        out.message = "php_network_getaddresses: getaddrinfo for " + host + " failed: Name or service not known";
        return out;
    }
    auto resolved = net::resolve_stream(host, static_cast<uint16_t>(port));
    if (!resolved && resolved.error().stage == net::ConnectError::Resolve) {
        out.message = "php_network_getaddresses: getaddrinfo for " + host + " failed: " + ::gai_strerror(resolved.error().code);
        return out;
    }
    // A name with no stream address has nothing to try: refused.
    if (resolved) list = resolved.take();
    int fd = -1;
    // These values stand when the list is empty. Otherwise each failed address overwrites them, so
    // the last failure is the one reported.
    out.error_number = 10061;
    out.message = "Connection refused";
    for (const sockaddr_storage& a : list) {
        auto connected = net::connect_address(a, timeout_ms);
        if (connected) {
            fd = *connected;
            break;
        }
        const net::ConnectError& e = connected.error();
        out.error_number = e.stage == net::ConnectError::Socket ? e.code : attempt_number(e.code);
        out.message = net::os_error_text(e.code);
    }
    if (fd < 0) return out;
    // Set before the TLS step, so the handshake's reads already run under this limit.
    set_receive_timeout(fd, 60, 0);
    tls::Conn conn{net::TcpStream(fd)};
    if (is_tls_scheme(scheme)) {
        net::IoResult<tls::Conn> t = tls::Conn::into_tls_with(std::move(conn), host, tls::TlsVerify::system_roots());
        if (!t) {
            // A TLS failure carries number 0, like a success, so callers must tell it by the
            // message or the false stream.
            out.error_number = 0;
            out.message = t.error().message;
            return out;
        }
        conn = t.take();
    }
    auto record = std::make_shared<Socket>();
    // Kept because enable_crypto needs the host name for a later upgrade.
    record->host = host;
    record->conn.emplace(std::move(conn));
    uint64_t id = g_next_id.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(g_registry_mu);
        registry()[id] = std::move(record);
    }
    out.stream = Pval{id, TAVUN_T_STREAM};
    // Registered after the map entry exists, so the id can already be looked up when the collector
    // learns of it.
    gc::handles::register_resource(out.stream);
    out.error_number = 0;
    // An earlier address may have failed before one connected; its leftover text would make
    // connect_result raise a warning for a good stream.
    out.message.clear();
    return out;
}

Pval connect_result(const Connected& c) {
    if (!c.message.empty()) diag::report(2, "stream_socket_client(): Unable to connect (" + c.message + ")");
    TavunArray a = TavunArray::with_capacity(2);
    a.push(value::integer(c.error_number));
    a.push(c.stream);
    return value::from_array(a);
}

std::optional<std::string> read(uint64_t id, size_t n) {
    std::shared_ptr<Socket> s = lookup(id);
    if (!s) return std::nullopt;
    std::lock_guard<std::mutex> g(s->mu);
    // Reads from the connection just when nothing is buffered, and at most once. With 10 bytes
    // buffered and n at 100, the caller gets those 10 without waiting. An empty string means the
    // end or a time-out.
    if (s->buffer.empty()) fill(*s);
    return take(*s, n);
}

std::optional<std::optional<std::string>> read_line(uint64_t id, size_t limit) {
    std::shared_ptr<Socket> s = lookup(id);
    if (!s) return std::nullopt;
    std::lock_guard<std::mutex> g(s->mu);
    if (limit == 0) return std::optional<std::string>(std::string());
    for (;;) {
        size_t lf = s->buffer.find('\n');
        // With ab, a line feed and cd buffered, a limit of 10 returns ab with its line feed, while
        // a limit of 2 returns ab and leaves the line feed for the next call.
        if (lf != std::string::npos) return std::optional<std::string>(take(*s, std::min(lf + 1, limit)));
        if (s->buffer.size() >= limit) return std::optional<std::string>(take(*s, limit));
        if (!fill(*s)) {
            // The outer optional is filled and the inner one empty, which keeps this case apart
            // from the unknown id above.
            if (s->buffer.empty()) return std::optional<std::string>();
            return std::optional<std::string>(take(*s, s->buffer.size()));
        }
    }
}

// Loops because one write may accept just part of the bytes. The lock is held throughout, so
// concurrent writes to a stream do not mix. False can come after some bytes were sent.
bool write(uint64_t id, std::string_view bytes) {
    std::shared_ptr<Socket> s = lookup(id);
    if (!s) return false;
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->conn) return false;
    while (!bytes.empty()) {
        net::IoResult<size_t> r = s->conn->write(bytes.data(), bytes.size());
        if (!r || *r == 0) return false;
        bytes.remove_prefix(*r);
    }
    return true;
}

std::optional<bool> eof(uint64_t id) {
    std::shared_ptr<Socket> s = lookup(id);
    if (!s) return std::nullopt;
    std::lock_guard<std::mutex> g(s->mu);
    // Does not read by itself: it turns true after an earlier read has met the end and the
    // buffered bytes have been taken.
    return s->eof && s->buffer.empty();
}

// Removes the registry's reference. An operation already running holds its own, so the record
// lives until that one finishes.
bool close(uint64_t id) {
    std::shared_ptr<Socket> dropped;
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto it = registry().find(id);
    if (it == registry().end()) return false;
    dropped = std::move(it->second);  // released after the registry lock
    registry().erase(it);
    return true;
}

std::optional<std::pair<bool, bool>> meta(uint64_t id) {
    std::shared_ptr<Socket> s = lookup(id);
    if (!s) return std::nullopt;
    std::lock_guard<std::mutex> g(s->mu);
    return std::make_pair(s->timed_out, s->eof);
}

uint64_t stream_bytes(uint64_t id) {
    std::shared_ptr<Socket> s = lookup(id);
    if (!s) return 0;
    std::lock_guard<std::mutex> g(s->mu);
    // Counts capacity rather than length, since a drained buffer can keep its allocation.
    return 72 + s->host.capacity() + s->buffer.capacity();
}

Pval set_timeout(Pval stream, Pval seconds, Pval microseconds) {
    if (type_code(stream) != TAVUN_T_STREAM) return value::boolean(false);
    std::shared_ptr<Socket> s = lookup(stream.payload);
    if (!s) return value::boolean(false);
    int64_t sec = value::to_int(seconds);
    int64_t usec = type_code(microseconds) == TAVUN_T_ABSENT ? 0 : value::to_int(microseconds);
    if (sec < 0) sec = 0;
    if (usec < 1) usec = 0;
    // Whole seconds move out of the microseconds: 1 second and 2500000 microseconds become 3
    // seconds and 500000 microseconds.
    int64_t whole = sec + usec / 1000000, rest = usec % 1000000;
    if (whole > INT32_MAX) whole = INT32_MAX;
    if (whole == 0 && rest <= 1000) rest = 1000;  // never zero: at least 1 ms
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->conn) return value::boolean(true);
    // Plain and TLS streams alike: the time-out goes on the descriptor.
    return value::boolean(set_receive_timeout(s->conn->fd(), whole, rest));
}

Pval enable_crypto(Pval stream, Pval enable) {
    if (type_code(stream) != TAVUN_T_STREAM) return value::boolean(false);
    std::shared_ptr<Socket> s = lookup(stream.payload);
    if (!s) return value::boolean(false);
    if (!value::is_truthy(enable)) return value::boolean(false);
    std::string error;
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (!s->conn) return value::boolean(false);
        // into_tls_with takes the connection over, so it is moved out and conn cleared first. On
        // failure conn stays empty, and later reads report the end and writes return false.
        tls::Conn conn = std::move(*s->conn);
        s->conn.reset();
        net::IoResult<tls::Conn> t = tls::Conn::into_tls_with(std::move(conn), s->host, tls::TlsVerify::system_roots());
        if (t) {
            s->conn.emplace(t.take());
            return value::boolean(true);
        }
        error = t.error().message;
    }
    // Reported after the block above has ended, so the stream's lock is not held during the call.
    diag::report(2, "stream_socket_enable_crypto(): " + error);
    return value::boolean(false);
}

Pval enable_crypto(Pval stream, Pval enable, Pval, Pval) { return enable_crypto(stream, enable); }

// Absent: 60 seconds; otherwise the value's float conversion.
static double timeout_of(Pval timeout) {
    // An explicit zero or negative value passes through here, and connect turns it into 60 seconds
    // as well.
    return type_code(timeout) == TAVUN_T_ABSENT ? 60.0 : value::to_float(timeout);
}

Pval fsockopen(Pval hostname, Pval port, Pval, Pval, Pval timeout) {
    std::string host = value::to_string_lossy(hostname);
    std::string p = std::to_string(value::to_int(port));
    std::string target = host.find("://") != std::string::npos ? host + ":" + p : "tcp://" + host + ":" + p;
    return connect_result(connect(target, timeout_of(timeout)));
}

Pval stream_socket_client(Pval address, Pval, Pval, Pval timeout) {
    return connect_result(connect(value::to_string_lossy(address), timeout_of(timeout)));
}

}  // namespace tavun::sockets
