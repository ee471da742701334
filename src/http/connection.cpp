// The connection handler: one accepted TCP connection, optionally TLS, read
// request after request until it is finished.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "gc/parked_call.h"
#include "gc/safepoint.h"
#include "gc/schedule.h"
#include "http/http.h"
#include "http/fastcgi.h"
#include "http/parse.h"
#include "http/websocket.h"
#include "net/tcp.h"
#include "stdlib_io/files.h"
#include "support/ascii.h"
#include "support/work_count.h"
#include "tls/tls.h"

namespace tavun::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string peer_addr(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "127.0.0.1:0";
    return peer_text(ss);
}

}  // namespace

std::string peer_text(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "127.0.0.1:0";
}

namespace {

// The stream a connection is read and written through: the plain socket or
// its TLS session. Every wait runs with the thread's mutator parked.
class ServerStream {
public:
    ServerStream(int fd, std::optional<tls::TlsStream> tls) : fd_(fd), tls_(std::move(tls)) {}
    ~ServerStream() {
        tls_.reset();  // closes fd_ too
        if (!had_tls_ && fd_ >= 0) ::close(fd_);
    }
    void mark_tls() { had_tls_ = true; }
    bool is_tls() const { return had_tls_; }
    // Whether the TLS session holds decrypted bytes not yet read.
    bool tls_pending() const { return tls_ && tls_->pending(); }
    // The TLS session (owning the socket); the stream no longer closes it.
    std::shared_ptr<tls::TlsStream> release_tls() {
        if (!tls_) return nullptr;
        auto t = std::make_shared<tls::TlsStream>(std::move(*tls_));
        tls_.reset();
        fd_ = -1;
        return t;
    }
    // The plain socket, no longer closed by the stream.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // The connection as a WebSocket transport; the stream is empty after.
    std::unique_ptr<WsTransport> into_transport(int record_timeout_ms, int write_timeout_ms) {
        if (tls_) {
            auto t = std::make_unique<WsTransport>(std::move(*tls_), record_timeout_ms, write_timeout_ms);
            tls_.reset();
            return t;
        }
        auto t = std::make_unique<WsTransport>(fd_);
        fd_ = -1;
        return t;
    }

    // At most `length` bytes, waiting until `deadline` at the latest.
    long read(char* into, size_t length, int timeout_ms, Clock::time_point deadline) {
        // Bytes already there (a pipelined request, a body following its
        // head) are taken without parking.
        if (!tls_) {
            ssize_t n = ::recv(fd_, into, length, MSG_DONTWAIT);
            if (n >= 0) return static_cast<long>(n);
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
        return gc::allocation::parked_call([&]() -> long {
            if (!(tls_ && tls_->pending()) && !wait(POLLIN, timeout_ms, deadline)) return -1;
            if (tls_) {
                auto n = tls_->read(into, length);
                return n ? static_cast<long>(*n) : -1;
            }
            // The socket is non-blocking (the event loop's): a wake-up with
            // nothing to read waits again.
            for (;;) {
                ssize_t n = ::recv(fd_, into, length, MSG_DONTWAIT);
                if (n >= 0) return static_cast<long>(n);
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!wait(POLLIN, timeout_ms, deadline)) return -1;
                } else if (errno != EINTR) {
                    return -1;
                }
            }
        });
    }

    // A file body through TLS, in pieces of 64 KiB (a plain socket's goes
    // by send_file_now). Each wait for room is bounded by the write
    // time-out; a file that ends before its length fails the send (the head
    // is out: the connection closes).
    bool send_file(const FileBody& f, int timeout_ms) {
        uint64_t offset = f.offset, left = f.length;
        std::string piece;
        while (left > 0) {
            piece.resize(static_cast<size_t>(std::min<uint64_t>(left, 65536)));
            ssize_t n = ::pread(f.fd, piece.data(), piece.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            piece.resize(static_cast<size_t>(n));
            if (!write_all(piece, timeout_ms)) return false;
            offset += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
        }
        return true;
    }

    FileSent send_file_now(FileBody& f) { return http::send_file_now(fd_, f); }

    // What the TLS session takes now, record by record, without waiting
    // (`sent`); false when the client is gone. Its socket is non-blocking
    // for it and stays so when not all was taken (the event loop sends the
    // rest, or the caller waits again: waiting()).
    bool tls_send_now(std::string_view bytes, size_t& sent) {
        sent = 0;
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        tls_->allow_partial_writes();
        while (sent < bytes.size()) {
            tls::TlsStream::Want want;
            long n = tls_->write_now(bytes.data() + sent, bytes.size() - sent, want);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (want == tls::TlsStream::Want::FAILED) return false;
            return true;
        }
        waiting();
        return true;
    }
    // The TLS socket waits in its calls again.
    void waiting() {
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }

    // What the plain socket takes now, without waiting (`sent`); false when
    // the client is gone. `more` as for write_all.
    bool send_now(std::string_view bytes, bool more, size_t& sent) {
        sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
            support::work::add(support::work::HTTP_SOCKET_WRITES);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            else return false;
        }
        return true;
    }

    // `more`: a file body follows on the plain socket; the kernel holds the
    // head back (MSG_MORE) until the file's bytes join it, so a small
    // file's answer leaves as one segment instead of a head segment and a
    // body segment.
    bool write_all(std::string_view bytes, int timeout_ms, bool more = false) {
        const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
        // An answer that fits the socket's buffer leaves without parking.
        if (!tls_) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), flags);
            support::work::add(support::work::HTTP_SOCKET_WRITES);
            if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            if (bytes.empty()) return true;
        }
        return gc::allocation::parked_call([&]() -> bool {
            Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
            while (!bytes.empty()) {
                if (tls_) {
                    auto n = tls_->write(bytes.data(), bytes.size());
                    if (!n) return false;
                    bytes.remove_prefix(*n);
                    continue;
                }
                // MSG_NOSIGNAL: a client that hung up gives EPIPE, never
                // SIGPIPE.
                ssize_t n = ::send(fd_, bytes.data(), bytes.size(), flags);
                support::work::add(support::work::HTTP_SOCKET_WRITES);
                if (n > 0) {
                    // (Each wait is bounded, not the whole: a client that
                    // keeps reading gets an answer of any size.)
                    bytes.remove_prefix(static_cast<size_t>(n));
                    deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!wait(POLLOUT, timeout_ms, deadline)) return false;
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    return false;
                }
            }
            return true;
        });
    }

private:
    bool wait(short events, int timeout_ms, Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            int t = static_cast<int>(std::min<long long>(left, timeout_ms));
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, t);
            if (r > 0) return true;
            if (r == 0 && t == timeout_ms) return false;  // the per-read time-out
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int fd_;
    std::optional<tls::TlsStream> tls_;
    bool had_tls_ = false;
};

// The lingering close after an error answer: stop sending, then read and
// drop what the client still sends (500 ms per read, 4 MiB in all) so that
// the answer is not lost to a reset.
void drain_and_close(int fd) {
    gc::allocation::parked_call([&] {
        ::shutdown(fd, SHUT_WR);
        char buf[16384];
        size_t total = 0;
        while (total < 4u * 1024 * 1024) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
    });
}

// What a worker holds of the run's buffered bytes (BufferStats): first
// what the event loop counted of the request it handed over, then the
// reader's buffer and the body decoded from it as they are now; let go when
// the worker is done with the connection.
class HeldCount {
public:
    HeldCount(BufferStats* stats, uint64_t counted) : stats_(stats), counted_(stats ? counted : 0) {}
    HeldCount(const HeldCount&) = delete;
    HeldCount& operator=(const HeldCount&) = delete;
    ~HeldCount() { set(0); }
    void set(uint64_t now) {
        if (!stats_ || now == counted_) return;
        if (now > counted_) stats_->add(now - counted_);
        else stats_->sub(counted_ - now);
        counted_ = now;
    }

private:
    BufferStats* stats_;
    uint64_t counted_;
};

// A reader's buffer grown for a large request (the event loop's, handed
// over whole) keeps only what follows the request, so that the raw bytes
// (six times the body for a body of 1-byte chunks) are not held while the
// handler runs.
void shrink_reader(Reader& reader) {
    constexpr size_t READ_BUFFER = 8192;
    if (reader.buffer.capacity() <= 8 * READ_BUFFER) return;
    std::string rest(reader.buffer.data() + reader.pos, reader.len - reader.pos);
    reader.len = rest.size();
    reader.pos = 0;
    if (rest.size() < READ_BUFFER) rest.resize(READ_BUFFER);
    rest.shrink_to_fit();
    reader.buffer.swap(rest);
}

}  // namespace

void close_connection(OpenConnection& c) {
    if (c.tls) c.tls.reset();  // its closing alert, then the socket
    else if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
}

FileSent send_file_now(int fd, FileBody& f) {
    while (f.length > 0) {
        off_t at = static_cast<off_t>(f.offset);
        size_t want = static_cast<size_t>(std::min<uint64_t>(f.length, 1u << 30));
        ssize_t n = ::sendfile(fd, f.fd, &at, want);
        support::work::add(support::work::HTTP_SOCKET_WRITES);
        if (n > 0) {
            f.offset += static_cast<uint64_t>(n);
            f.length -= static_cast<uint64_t>(n);
        } else if (n == 0) {
            return FileSent::FAILED;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return FileSent::FULL;
        } else if (errno != EINTR) {
            return FileSent::FAILED;
        }
    }
    return FileSent::ALL;
}

namespace {

// The largest file body sent in the head's own buffer instead of by sendfile.
constexpr uint64_t SMALL_FILE_BYTES = 16384;

// What a worker does with the rest of an answer the socket did not take
// now. It goes to the event loop in memory when the run's buffer budget has
// room for it now, and is counted there at once (so that workers answering
// at the same time cannot pass the budget together); else to an unnamed
// file of the temporary folder when the spool's bound has room for it, which
// the loop sends from as the client reads, as it sends a file answer. When
// neither can take it, its worker writes it out as the socket drains, each
// wait bounded by the write time-out: a client that keeps reading gets the
// whole answer however large, and only one that takes nothing for the write
// time-out is cut short.
//
// Room in the budget for `bytes` more, counted in it when there is.
bool reserve_held(const std::shared_ptr<BufferStats>& stats, uint64_t budget, uint64_t bytes) {
    if (!stats) return true;
    const uint64_t total = stats->held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (total > budget) {
        stats->sub(bytes);
        return false;
    }
    uint64_t p = stats->peak.load(std::memory_order_relaxed);
    while (total > p && !stats->peak.compare_exchange_weak(p, total, std::memory_order_relaxed)) {
    }
    return true;
}

// The rest written to a file of its own, counted in the run's spooled bytes
// until the file goes; none when the spool's bound has no room for it or no
// such file can be written (the folder is full or gone).
std::shared_ptr<FileBody> spill_to_file(std::string_view bytes, const std::shared_ptr<BufferStats>& stats,
                                        uint64_t bound) {
    if (!stats) return nullptr;
    if (stats->spooled.fetch_add(bytes.size(), std::memory_order_relaxed) + bytes.size() > bound) {
        stats->spooled.fetch_sub(bytes.size(), std::memory_order_relaxed);
        return nullptr;
    }
    return gc::allocation::parked_call([&]() -> std::shared_ptr<FileBody> {
        const int fd = ::open(stdlib_io::platform_temp_dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            stats->spooled.fetch_sub(bytes.size(), std::memory_order_relaxed);
            return nullptr;
        }
        auto file = std::make_shared<FileBody>(fd, 0, bytes.size());
        file->spool = stats;
        file->spooled = bytes.size();
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;
            at += static_cast<size_t>(n);
        }
        return file;
    });
}

// Appends the file body's bytes to `into`; false (and `into` as it was)
// when the file ends before its length, so that sendfile fails the send as
// it does for a large file.
bool append_file(std::string& into, const FileBody& f) {
    const size_t was = into.size();
    into.resize(was + static_cast<size_t>(f.length));
    size_t got = 0;
    while (got < f.length) {
        ssize_t n = ::pread(f.fd, into.data() + was + got, static_cast<size_t>(f.length) - got,
                            static_cast<off_t>(f.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            into.resize(was);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Whether a Connection header value lists `token` (split at ",", trimmed,
// ASCII case ignored).
bool lists_token(const std::string* value, std::string_view token) {
    if (!value) return false;
    std::string_view rest = *value;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (support::ascii_iequals(piece, token)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

WsUpgrade::WsUpgrade() = default;
WsUpgrade::~WsUpgrade() = default;
WsUpgrade::WsUpgrade(WsUpgrade&&) noexcept = default;

// The worker's point between requests: nothing of the request is held in
// native code any more, so a pending stop of the world parks here and a
// collection that is due (the schedule's budget spent) runs here, even when
// the handler passed no safepoint of its own (built-ins only).
static void between_requests() {
    gc::safepoint::park_if_stop_pending();
    gc::allocation::collect_if_due();
}

bool keep_alive_for(const HttpRequest& request) {
    const std::string* c = request.header("connection");
    if (request.version == "HTTP/1.0") return lists_token(c, "keep-alive") && !lists_token(c, "close");
    return !lists_token(c, "close");
}

std::optional<OpenConnection> handle_connection(OpenConnection open, const RequestHandler& handler,
                                                const ServerConfig& config) {
    HeldCount held(config.buffer_stats.get(), std::exchange(open.counted, 0));
    // An answer whose rest finds room in the run's budget goes back to the
    // loop; one that finds room in the spool's bound goes out from a file.
    const uint64_t budget = buffer_budget(config);
    const uint64_t spool = spool_bound(config);
    const int fd = open.fd;
    const std::string remote = open.remote.empty() ? peer_addr(fd) : std::move(open.remote);
    // Registered with the socket itself, which the stop forgets before it
    // is closed or passed back (no duplicate: a connection costs one
    // descriptor).
    std::unique_ptr<lifecycle::Registration> reg =
        config.control->register_connection(fd, config.tls != nullptr, false);
    if (!reg) {
        ::close(fd);
        return std::nullopt;
    }
    const std::shared_ptr<lifecycle::Connection>& conn = reg->connection();
    if (!open.configured) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The handshake and TLS records wait at most the read time-out per
        // call (a plain socket is non-blocking and waits with poll).
        if (config.tls) net::set_timeouts(fd, config.read_timeout_ms);
    }

    std::optional<ServerStream> stream;
    // (Destroyed before the stream that closes the socket.) It holds the
    // connection's record itself: a session handed to a thread of its own
    // takes the registration with it and may end before this worker does.
    struct ForgetSocket {
        std::shared_ptr<lifecycle::Connection> c;
        ~ForgetSocket() { c->forget_fd(); }
    } forget{conn};
    if (config.tls && open.tls) {
        // The event loop ran the handshake on the non-blocking socket; the
        // worker's TLS calls wait (each bounded by the socket's time-outs).
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        stream.emplace(fd, std::move(*open.tls));
        open.tls.reset();
        stream->mark_tls();
    } else if (config.tls) {
        // (The TLS layer closes the socket when the handshake fails.)
        conn->forget_fd();
        auto t = gc::allocation::parked_call([&] { return config.tls->accept(fd); });
        if (!t) return std::nullopt;  // the TLS layer closed the socket
        stream.emplace(fd, std::move(*t));
        stream->mark_tls();
    } else {
        stream.emplace(fd, std::nullopt);
    }

    auto stopping = [&] {
        std::shared_ptr<lifecycle::Control> c = conn->control.lock();
        return !c || c->stopping();
    };

    Clock::time_point deadline = Clock::now();
    bool body_started = false;
    Reader reader;
    // What the event loop read already comes first.
    if (!open.buffered.empty()) {
        reader.len = open.buffered.size();
        reader.buffer = std::move(open.buffered);
        if (reader.buffer.size() < 8192) reader.buffer.resize(8192);
    }
    reader.fill = [&](char* into, size_t length) {
        return stream->read(into, length, config.read_timeout_ms, deadline);
    };
    reader.send_interim = [&](std::string_view bytes) { stream->write_all(bytes, config.write_timeout_ms); };
    // The body has a deadline of its own from its first byte on, one second
    // longer for every 64 KiB announced (a chunk announces its size). The
    // event loop hands over whole requests, so this bounds only a TLS
    // connection's body.
    reader.on_body_bytes = [&](uint64_t announced) {
        if (!body_started) {
            body_started = true;
            deadline = Clock::now() + std::chrono::milliseconds(config.body_deadline_ms);
        }
        deadline += std::chrono::seconds(announced / 65536);
    };

    // The first byte tells FastCGI (its version byte 1; served only when
    // enabled and only to the allowed front servers) from HTTP/1.x. A
    // client that opens with the HTTP/2 preface gets what any HTTP/1.1
    // request line of its kind gets.
    if (config.fastcgi && (open.served == 0 || open.fastcgi)) {
        deadline = Clock::now() + std::chrono::milliseconds(config.head_deadline_ms);
        if (reader.len == 0) {
            long n = reader.fill(reader.buffer.data(), reader.buffer.size());
            if (n <= 0) return std::nullopt;
            reader.len = static_cast<size_t>(n);
        }
        if (reader.buffer[0] == 1 || open.fastcgi) {
            if (!fcgi_peer_allowed(remote, config.fastcgi_peers)) return std::nullopt;
            // On a plain socket the answer's records go out as far as the
            // socket takes them now; the rest is the event loop's to send
            // (as an HTTP answer's is), and a kept connection waits there
            // for its next request too, so the front server's slow reads
            // and idle kept connections hold no worker.
            std::string pending;
            uint64_t pending_counted = 0;
            auto write = [&](std::string_view bytes) {
                if (stream->is_tls()) return stream->write_all(bytes, config.write_timeout_ms);
                size_t sent = 0;
                if (!stream->send_now(bytes, false, sent)) return false;
                if (sent == bytes.size()) return true;
                if (!pending.empty() || !reserve_held(config.buffer_stats, budget, bytes.size() - sent))
                    return stream->write_all(bytes.substr(sent), config.write_timeout_ms);
                pending.assign(bytes.substr(sent));
                pending_counted = bytes.size() - sent;
                return true;
            };
            // Whether a request was answered since the last look at the
            // stop: the next look comes before the next request.
            bool answered = false;
            auto handle = [&](const HttpRequest& request) -> std::optional<HttpResponse> {
                std::optional<lifecycle::Activity> activity = lifecycle::Activity::begin(conn);
                if (!activity) return std::nullopt;
                answered = true;
                if (!path_is_clean(request.path)) return status_response(400);
                std::optional<HttpResponse> file = static_response(config.static_mounts, request);
                HttpResponse r = file ? std::move(*file) : handler(request);
                between_requests();
                load_file_body(r);
                return r;
            };
            // (Asked before each request and before its handler runs: the
            // first request is whole, a later one goes back to the loop
            // unless it is whole already.)
            bool kept = false;
            auto before_read = [&] {
                if (stopping()) return true;
                if (std::exchange(answered, false) && !stream->is_tls()) {
                    std::string_view rest(reader.buffer.data() + reader.pos, reader.len - reader.pos);
                    FcgiScanner scan(config.max_body_size);
                    if (!pending.empty() || scan.feed(rest) == FcgiScanner::State::MORE) {
                        kept = true;
                        return true;
                    }
                }
                held.set(reader.buffer.capacity());
                // Each record must arrive within the head deadline.
                deadline = Clock::now() + std::chrono::milliseconds(config.head_deadline_ms);
                return false;
            };
            fcgi_serve(reader, write, handle, config.max_body_size, remote, config.tls != nullptr, before_read);
            if (!kept && pending.empty()) return std::nullopt;
            std::string_view rest(reader.buffer.data() + reader.pos, reader.len - reader.pos);
            OpenConnection back{stream->release(), std::string(rest), open.served + 1, remote, true, {}, false, {}, {}};
            back.unsent = std::move(pending);
            back.counted = pending_counted;
            back.close_after = !kept;
            back.fastcgi = kept;
            return back;
        }
    }

    std::optional<Clock::time_point> answered;
    for (unsigned index = open.served; index < 1000; index++) {
        held.set(reader.buffer.capacity());
        if (stopping()) return std::nullopt;
        // Past the first request, a connection whose buffered bytes hold
        // no whole request goes back to the event loop to wait there (a TLS
        // one when its session holds no decrypted bytes either).
        if (index > open.served && !stream->tls_pending()) {
            std::string_view rest(reader.buffer.data() + reader.pos, reader.len - reader.pos);
            RequestScanner scan(config.max_body_size);
            if (scan.feed(rest).state == RequestScanner::State::MORE) {
                std::shared_ptr<tls::TlsStream> tls = stream->release_tls();
                OpenConnection back{stream->release(), std::string(rest), index, remote, true, {}, false, tls, answered};
                if (tls) {
                    // The loop reads it without waiting again.
                    back.fd = tls->fd();
                    int flags = ::fcntl(back.fd, F_GETFL);
                    if (flags >= 0) ::fcntl(back.fd, F_SETFL, flags | O_NONBLOCK);
                }
                return back;
            }
        }
        HttpRequest request;
        request.remote_addr = remote;
        request.tls = config.tls != nullptr;
        reader.request_bytes = 0;
        // The head must arrive within its deadline; waiting for the first
        // byte of a request is bounded by the per-read time-out instead.
        deadline = Clock::now() + std::chrono::milliseconds(config.head_deadline_ms);
        body_started = false;
        std::optional<ParseError> err = read_request(reader, request, config.max_body_size);
        if (err) {
            if (err->status == 0 || !err->answer || stopping()) return std::nullopt;
            std::string bytes = serialize_response(status_response(err->status), false, false);
            stream->write_all(bytes, config.write_timeout_ms);
            drain_and_close(fd);
            return std::nullopt;
        }
        shrink_reader(reader);
        held.set(reader.buffer.capacity() + request.body.capacity());
        std::optional<lifecycle::Activity> activity = lifecycle::Activity::begin(conn);
        if (!activity) return std::nullopt;
        bool handed_over = false;
        for (const std::string& route : config.websocket_routes) {
            std::optional<std::vector<Capture>> captures = match_route(route, request.path);
            if (!captures) continue;
            const std::string* upgrade = request.header("upgrade");
            bool asks = upgrade && support::ascii_iequals(*upgrade, "websocket") &&
                        lists_token(request.header("connection"), "Upgrade");
            // A WebSocket route's path is the session's, whatever the method.
            if (!asks) {
                HttpResponse r = status_response(426);
                r.headers.emplace_back("Upgrade", "websocket");
                stream->write_all(serialize_response(r, false, false), config.write_timeout_ms);
                return std::nullopt;
            }
            if (!config.websocket_upgrade) return std::nullopt;
            WsUpgrade up;
            // The rest of a TLS record that has begun to arrive may take
            // up to a minute; a new one is waited for by poll.
            up.transport = stream->into_transport(60000, config.write_timeout_ms);
            up.buffered = reader.buffer.substr(reader.pos, reader.len - reader.pos);
            up.request = std::move(request);
            up.route = route;
            up.captures = std::move(*captures);
            // The session keeps a duplicate of its own for the stop, which
            // it may outlive this worker's hold of the socket by.
            conn->own_duplicate(fd);
            up.connection = conn;
            up.activity.emplace(std::move(*activity));
            if (config.detach) {
                // The session and the connection's registration go to a
                // thread of their own.
                auto held = std::make_shared<std::pair<WsUpgrade, std::unique_ptr<lifecycle::Registration>>>(
                    std::move(up), std::move(reg));
                std::function<void(WsUpgrade&)> upgrade = config.websocket_upgrade;
                config.detach([held, upgrade] { upgrade(held->first); });
            } else {
                config.websocket_upgrade(up);
            }
            handed_over = true;
            break;
        }
        if (handed_over) return std::nullopt;
        std::optional<HttpResponse> file = static_response(config.static_mounts, request);
        HttpResponse response = file ? std::move(*file) : handler(request);
        between_requests();
        bool keep = keep_alive_for(request) && index < 999 && !stopping();
        std::string bytes = serialize_response(response, keep, request.method == "HEAD");
        bool file_follows = response.file && request.method != "HEAD" && response.file->length > 0;
        // A small file joins its head in one send: a copy of a few KiB
        // costs less than sendfile's splice for one segment (or than a
        // TLS record of its own).
        if (file_follows && response.file->length <= SMALL_FILE_BYTES &&
            append_file(bytes, *response.file))
            file_follows = false;
        // Taken before the answer goes out, so that a client served on
        // another connection only after reading it finds that one newer.
        answered = Clock::now();
        if (stream->is_tls()) {
            // As on a plain socket below: what the session takes now, the
            // rest and a file sent by the event loop (in pieces), not when
            // the session holds decrypted bytes of a next request, which
            // the loop would not hear of.
            size_t sent = 0;
            if (!stream->tls_send_now(bytes, sent)) return std::nullopt;
            uint64_t reserved = 0;
            if (sent < bytes.size() && !stream->tls_pending()) {
                const std::string_view left = std::string_view(bytes).substr(sent);
                if (reserve_held(config.buffer_stats, budget, left.size())) {
                    reserved = left.size();
                } else if (!file_follows) {
                    if (std::shared_ptr<FileBody> spilled = spill_to_file(left, config.buffer_stats, spool)) {
                        response.file = std::move(spilled);
                        file_follows = true;
                        bytes.resize(sent);
                    }
                }
            }
            const bool rest = sent < bytes.size() || file_follows;
            if (rest && ((sent < bytes.size() && !reserved) || stream->tls_pending())) {
                stream->waiting();
                if (!stream->write_all(std::string_view(bytes).substr(sent), config.write_timeout_ms))
                    return std::nullopt;
                if (file_follows && !stream->send_file(*response.file, config.write_timeout_ms)) return std::nullopt;
            } else if (rest) {
                std::string_view pipelined(reader.buffer.data() + reader.pos, reader.len - reader.pos);
                std::shared_ptr<tls::TlsStream> tls = stream->release_tls();
                OpenConnection back{tls->fd(), std::string(pipelined), index + 1, remote, true, {}, false, tls, {}};
                int flags = ::fcntl(back.fd, F_GETFL);
                if (flags >= 0) ::fcntl(back.fd, F_SETFL, flags | O_NONBLOCK);
                // (A copy of just the rest: the loop counts what its string
                // holds, which for the answer's own would be all of it.)
                if (sent < bytes.size()) back.unsent.assign(bytes, sent);
                back.counted = reserved;
                if (file_follows) back.sending = response.file;
                back.close_after = !keep;
                return back;
            }
        } else {
            // What the socket takes now; the rest of the answer, then of
            // its file, goes out from the event loop as the client reads,
            // with what the client sent after this request waiting behind
            // it, so that a worker does not wait on a slow reader: from
            // memory when the buffer budget has room for it, else from a
            // file of its own when the spool's bound has. Only a rest that
            // finds room in neither is sent by its worker, each wait bounded
            // by the write time-out.
            size_t sent = 0;
            if (!stream->send_now(bytes, file_follows, sent)) return std::nullopt;
            uint64_t reserved = 0;
            if (sent < bytes.size()) {
                const std::string_view left = std::string_view(bytes).substr(sent);
                std::shared_ptr<FileBody> spilled;
                if (reserve_held(config.buffer_stats, budget, left.size())) {
                    reserved = left.size();
                } else if (!file_follows && (spilled = spill_to_file(left, config.buffer_stats, spool))) {
                    response.file = std::move(spilled);
                    file_follows = true;
                    bytes.resize(sent);
                } else {
                    if (!stream->write_all(left, config.write_timeout_ms, file_follows)) return std::nullopt;
                    sent = bytes.size();
                }
            }
            FileSent file_sent = FileSent::ALL;
            if (file_follows && sent == bytes.size()) {
                file_sent = stream->send_file_now(*response.file);
                if (file_sent == FileSent::FAILED) return std::nullopt;
            }
            if (sent < bytes.size() || file_sent == FileSent::FULL) {
                std::string_view rest(reader.buffer.data() + reader.pos, reader.len - reader.pos);
                OpenConnection back{stream->release(), std::string(rest), index + 1, remote, true, {}, false, {}, {}};
                // (A copy of just the rest: the loop counts what its string
                // holds, which for the answer's own would be all of it.)
                if (sent < bytes.size()) back.unsent.assign(bytes, sent);
                back.counted = reserved;
                if (file_follows) back.sending = response.file;
                back.close_after = !keep;
                return back;
            }
        }
        if (!keep) {
            // A client that asked to keep the connection, ended here after
            // its thousandth answer, may have sent its next requests: they
            // would meet a closed socket, whose reset throws away answers
            // still on their way. It is half-closed and drained instead.
            if (index >= 999 && keep_alive_for(request) && !stream->is_tls() && !stopping())
                drain_and_close(fd);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace tavun::http
