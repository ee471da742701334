// WebSocket sessions: handshake, frame reading and writing, the session
// loop and the registry of sessions and channels (see websocket.h).
#include "http/websocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <utility>

#include "crypto/crypto.h"
#include "gc/parked_call.h"
#include "stdlib_str/encoding.h"
#include "support/ascii.h"
#include "value/utf8.h"

namespace tavun::http {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "host[:port]" lowered, without the scheme's default port.
std::string authority_key(std::string_view authority, bool https) {
    std::string a = support::ascii_lower(authority);
    std::string_view def = https ? ":443" : ":80";
    if (a.size() > def.size() && a.compare(a.size() - def.size(), def.size(), def) == 0) a.resize(a.size() - def.size());
    return a;
}

// Appends, the string growing by a quarter at a time (not doubling), so
// that what it holds of a large frame or message stays close to what
// arrived, at a linear cost of copies.
template <class String>
void append_growing(String& into, std::string_view bytes) {
    const size_t need = into.size() + bytes.size();
    if (need > into.capacity()) {
        String grown;
        grown.reserve(std::max(need, into.size() + into.size() / 4));
        grown.append(into);
        into.swap(grown);
    }
    into.append(bytes);
}

bool valid_close_code(uint16_t c) {
    if (c >= 3000 && c <= 4999) return true;
    return c >= 1000 && c <= 1014 && c != 1004 && c != 1005 && c != 1006;
}

}  // namespace

std::string make_ws_accept_key(std::string_view key) {
    std::string in(key);
    in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return crypto::base64_encode_str(crypto::sha1_bytes(in));
}

bool ws_origin_allowed(const HttpRequest& request, const OriginPolicy& policy) {
    const std::string* origin = request.header("origin");
    if (!origin) return true;
    std::string o = support::ascii_lower(trim(*origin));
    for (const std::string& a : policy.allowed)
        if (a == "*" || support::ascii_lower(a) == o) return true;
    bool https;
    std::string_view rest = o;
    if (rest.starts_with("https://")) https = true, rest.remove_prefix(8);
    else if (rest.starts_with("http://")) https = false, rest.remove_prefix(7);
    else return false;  // "null" and other schemes: not the same origin
    if (rest.find('/') != std::string_view::npos) return false;
    const std::string* host = request.header("host");
    if (!host || https != request.tls) return false;
    return authority_key(rest, https) == authority_key(trim(*host), https);
}

WsHandshake ws_handshake(const HttpRequest& request, const OriginPolicy& policy) {
    WsHandshake h;
    const std::string* key = request.header("sec-websocket-key");
    const std::string* version = request.header("sec-websocket-version");
    // Both trimmed of Unicode white space.
    std::string_view k = key ? value::utf8::trim_white_space(*key) : std::string_view();
    if (request.method != "GET" || k.empty() || !version || value::utf8::trim_white_space(*version) != "13") {
        HttpResponse r = status_response(400);
        r.headers.emplace_back("Sec-WebSocket-Version", "13");
        h.response = serialize_response(r, false, false);
        return h;
    }
    if (!ws_origin_allowed(request, policy)) {
        h.response = serialize_response(status_response(403), false, false);
        return h;
    }
    h.accepted = true;
    h.response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                 make_ws_accept_key(k) + "\r\n\r\n";
    return h;
}

std::string cut_close_reason(std::string_view reason) {
    if (reason.size() <= 123) return std::string(reason);
    size_t end = 123;
    // Back off continuation bytes to the lead byte of the character that
    // straddles the cut, and drop that character when it does not fit.
    size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(reason[lead]) & 0xC0) == 0x80) --lead;
    return std::string(reason.substr(0, lead));
}

namespace {

// A server frame's head: FIN, the opcode and the payload's length.
std::string frame_head(uint8_t opcode, uint64_t n, size_t reserve = 0) {
    std::string f;
    f.reserve(reserve + 10);
    f.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f.push_back(126);
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(127);
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    return f;
}

}  // namespace

std::string ws_frame(uint8_t opcode, std::string_view payload) {
    std::string f = frame_head(opcode, payload.size(), payload.size());
    f.append(payload);
    return f;
}

std::string ws_close_frame(uint16_t code, std::string_view reason) {
    if (code == WS_NO_CODE) return ws_frame(8, {});
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xFF));
    p += cut_close_reason(reason);
    return ws_frame(8, p);
}

WsReader::Event WsReader::fault(uint16_t code) {
    done_ = true;
    Event e;
    e.kind = Kind::Fault;
    e.code = code;
    return e;
}

WsReader::Event WsReader::starved() {
    // What the message held goes at once: the rest of the server needs it.
    support::MappedString().swap(buffer_);
    support::MappedString().swap(message_);
    pos_ = 0;
    message_op_ = 0;
    starved_ = false;
    return fault(WS_TRY_LATER);
}

WsReader::Event WsReader::next() {
    if (starved_) return starved();
    try {
        return take();
    } catch (const std::bad_alloc&) {
        return starved();
    }
}

WsReader::Event WsReader::take() {
    while (!done_) {
        std::string_view b(buffer_);
        b.remove_prefix(pos_);
        if (b.size() < 2) break;
        auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
        bool fin = b0 & 0x80;
        uint8_t op = b0 & 0x0F;
        if (b0 & 0x70) return fault(WS_PROTOCOL_ERROR);
        if (!(b1 & 0x80)) return fault(WS_PROTOCOL_ERROR);  // clients must mask
        bool control = op & 0x08;
        if (op > 10 || (op > 2 && op < 8)) return fault(WS_PROTOCOL_ERROR);
        uint64_t len = b1 & 0x7F;
        size_t head = 2;
        if (len == 126) {
            if (b.size() < 4) break;
            len = (uint64_t{static_cast<unsigned char>(b[2])} << 8) | static_cast<unsigned char>(b[3]);
            head = 4;
        } else if (len == 127) {
            if (b.size() < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
            if (len >> 63) return fault(WS_PROTOCOL_ERROR);
            head = 10;
        }
        if (control && (len > 125 || !fin)) return fault(WS_PROTOCOL_ERROR);
        if (!control && (len > max_message_ || message_.size() + len > max_message_)) return fault(WS_TOO_BIG);
        if (b.size() - head < 4 || b.size() - head - 4 < len) break;
        const char* key = b.data() + head;
        support::MappedString payload(b.substr(head + 4, len));
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
        pos_ += head + 4 + len;
        if (len >= support::MAPPED_AT_LEAST) {
            // The buffer that held a large frame goes now, not after the
            // message is handled: only what came behind the frame is kept
            // (at most what one turn of reads brought, so each byte is
            // copied once for a frame of 64 KiB or more before it).
            support::MappedString rest(std::string_view(buffer_).substr(pos_));
            buffer_.swap(rest);
            pos_ = 0;
        } else if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
            buffer_.erase(0, pos_);
            pos_ = 0;
        }
        Event e;
        if (control) {
            e.kind = op == 9 ? Kind::Ping : op == 10 ? Kind::Pong : Kind::Close;
            if (e.kind == Kind::Close) {
                done_ = true;
                if (payload.size() == 1) return fault(WS_PROTOCOL_ERROR);
                e.code = 1005;
                if (payload.size() >= 2) {
                    e.code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1]));
                    if (!valid_close_code(e.code)) return fault(WS_PROTOCOL_ERROR);
                    payload.erase(0, 2);
                    if (!value::utf8::is_valid(payload)) return fault(WS_INVALID_DATA);
                }
            }
            e.payload = std::move(payload);
            return e;
        }
        if (op == 0) {
            if (!message_op_) return fault(WS_PROTOCOL_ERROR);  // continuation of nothing
        } else {
            if (message_op_) return fault(WS_PROTOCOL_ERROR);  // new message inside a fragmented one
            message_op_ = op;
        }
        // (Grown by a quarter, as the buffer is: doubling held up to twice
        // the message's bytes, all of it counted in the server's budget.)
        if (message_.empty()) message_ = std::move(payload);
        else append_growing(message_, payload);
        if (!fin) continue;
        e.kind = message_op_ == 1 ? Kind::Text : Kind::Binary;
        if (e.kind == Kind::Text && !value::utf8::is_valid(message_)) return fault(WS_INVALID_DATA);
        e.payload = std::move(message_);
        message_.clear();
        message_op_ = 0;
        return e;
    }
    return {};
}

WsTransport::WsTransport(tls::TlsStream stream, int, int)
    : fd_(stream.fd()), tls_(std::make_unique<tls::TlsStream>(std::move(stream))) {
    // Reads and writes never wait on the socket: a record that arrives a
    // byte at a time holds no thread (the session waits in the driver for
    // the rest, and its idle time-out ends a peer that never finishes one).
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    tls_->allow_partial_writes();
}

WsTransport::~WsTransport() {
    if (tls_) {
        tls_.reset();  // the closing alert, then the descriptor
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
}

void WsTransport::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

long WsTransport::read(char* into, size_t length, int wait_ms) {
    return gc::allocation::parked_call([&]() -> long {
        if (tls_) {
            bool pending;
            {
                std::lock_guard<std::mutex> lock(tls_mu_);
                pending = tls_->pending();
            }
            if (!pending && wait_ms > 0) {
                pollfd p{fd_, POLLIN, 0};
                int r = ::poll(&p, 1, wait_ms);
                if (r == 0 || (r < 0 && errno == EINTR)) return NOTHING_YET;
                if (r < 0) return -1;
            }
            // Only what is there: a record not yet whole is NOTHING_YET.
            std::lock_guard<std::mutex> lock(tls_mu_);
            tls::TlsStream::Want want;
            long n = tls_->read_now(into, length, want);
            return n < 0 ? NOTHING_YET : n;
        }
        // Without a wait the read itself tells whether bytes are there.
        if (wait_ms > 0) {
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, wait_ms);
            if (r == 0 || (r < 0 && errno == EINTR)) return NOTHING_YET;
            if (r < 0) return -1;
        }
        ssize_t n = ::recv(fd_, into, length, MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? NOTHING_YET : -1;
    });
}

void WsTransport::wait_readable(int wait_ms) {
    gc::allocation::parked_call([&] {
        if (tls_) {
            std::lock_guard<std::mutex> lock(tls_mu_);
            if (tls_->pending()) return;
        }
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, wait_ms);
    });
}

bool WsTransport::write_all(std::string_view bytes, int timeout_ms) {
    return gc::allocation::parked_call([&]() -> bool {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (tls_) {
            // What the socket takes now, then a wait for room (the TLS
            // session's lock is not held while waiting).
            while (!bytes.empty()) {
                tls::TlsStream::Want want;
                long n;
                {
                    std::lock_guard<std::mutex> lock(tls_mu_);
                    n = tls_->write_now(bytes.data(), bytes.size(), want);
                }
                if (n == 0) return false;
                if (n > 0) {
                    bytes.remove_prefix(static_cast<size_t>(n));
                    continue;
                }
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                pollfd p{fd_, static_cast<short>(want == tls::TlsStream::Want::READ ? POLLIN : POLLOUT), 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
            }
            return true;
        }
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
                continue;
            }
            return false;
        }
        return true;
    });
}

long WsTransport::write_now(std::string_view bytes) {
    size_t sent = 0;
    if (tls_) {
        std::lock_guard<std::mutex> lock(tls_mu_);
        while (sent < bytes.size()) {
            tls::TlsStream::Want want;
            // A record's worth at a time: a write that finds no room leaves
            // at most that much pending, which the retry (the rest of the
            // writer's first queued piece) always covers.
            const size_t ask = std::min<size_t>(bytes.size() - sent, 16384);
            long n = tls_->write_now(bytes.data() + sent, ask, want);
            if (n == 0) return -1;
            if (n < 0) break;
            sent += static_cast<size_t>(n);
        }
        return static_cast<long>(sent);
    }
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
    }
    return static_cast<long>(sent);
}

void WsWriter::fail_locked() {
    failed_ = true;
    queue_.clear();
    queue_at_ = 0;
    queue_bytes_ = 0;
    transport_->shutdown();
}

void WsWriter::enqueue_locked(std::string_view bytes) {
    if (bytes.empty()) return;
    // The last piece is topped up first (grown by a quarter at a time, not
    // doubled, so that its capacity stays close to what it holds), then
    // new pieces are made of exactly what they hold.
    if (!queue_.empty() && queue_.back().size() < QUEUE_PIECE) {
        support::MappedString& last = queue_.back();
        const size_t take = std::min(bytes.size(), QUEUE_PIECE - last.size());
        const size_t need = last.size() + take;
        if (need > last.capacity()) {
            support::MappedString grown;
            grown.reserve(std::min(QUEUE_PIECE, std::max(need, last.size() + last.size() / 4)));
            grown.append(last);
            queue_bytes_ -= last.capacity();
            last.swap(grown);
            queue_bytes_ += last.capacity();
        }
        last.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    while (!bytes.empty()) {
        const size_t take = std::min(bytes.size(), QUEUE_PIECE);
        queue_.emplace_back(bytes.substr(0, take));
        queue_bytes_ += queue_.back().capacity();
        bytes.remove_prefix(take);
    }
}

bool WsWriter::write_locked(std::string_view head, std::string_view body, bool& watch) {
    if (failed_) return false;
    if (!watch_) {
        if (!transport_->write_all(head, timeout_ms_) || (!body.empty() && !transport_->write_all(body, timeout_ms_)))
            failed_ = true;
        return !failed_;
    }
    if (queue_.empty()) {
        // The body only once the head is all out: a TLS write that found
        // no room is retried with the same bytes, the queue's first.
        for (std::string_view* part : {&head, &body}) {
            if (part->empty()) continue;
            long n = transport_->write_now(*part);
            if (n < 0) {
                fail_locked();
                return false;
            }
            part->remove_prefix(static_cast<size_t>(n));
            if (!part->empty()) break;
        }
        if (head.empty() && body.empty()) return true;
    }
    // Behind what waits already: the peer is not draining once the queue
    // passes its bound.
    if (queue_bytes_ + head.size() + body.size() > queue_limit_) {
        fail_locked();
        return false;
    }
    enqueue_locked(head);
    enqueue_locked(body);
    // The watcher hears of every growth, so that the budget counts it.
    watched_ = true;
    watch = true;
    return true;
}

bool WsWriter::deliver(std::string_view head, std::string_view body, bool close) {
    bool watch = false;
    // The frame lock is taken parked: a sender waiting behind a slow
    // peer's write (without a watcher) must not hold up a collection.
    bool ok = gc::allocation::parked_call([&] {
        std::lock_guard<std::mutex> lock(mu_);
        if (close_sent_) return false;
        if (close) close_sent_ = true;
        return write_locked(head, body, watch);
    });
    if (watch) watch_(shared_from_this());
    return ok;
}

bool WsWriter::send(uint8_t opcode, std::string_view payload) {
    // A large payload goes out from where it is, behind its head.
    if (payload.size() >= support::MAPPED_AT_LEAST) return deliver(frame_head(opcode, payload.size()), payload, false);
    return deliver(ws_frame(opcode, payload), {}, false);
}

bool WsWriter::send_close(uint16_t code, std::string_view reason) {
    return deliver(ws_close_frame(code, reason), {}, true);
}

bool WsWriter::closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return close_sent_ || failed_;
}

void WsWriter::watch_room(RoomWatch watch, size_t queue_limit) {
    std::lock_guard<std::mutex> lock(mu_);
    watch_ = std::move(watch);
    queue_limit_ = queue_limit;
}

WsWriter::Flushed WsWriter::flush() {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) {
        watched_ = false;
        return Flushed::FAILED;
    }
    // A piece at a time, each freed as soon as it is sent. (A TLS write
    // that found no room is retried with the same bytes: the rest of the
    // same piece.)
    while (!queue_.empty()) {
        const support::MappedString& first = queue_.front();
        long n = transport_->write_now(std::string_view(first).substr(queue_at_));
        if (n < 0) {
            fail_locked();
            watched_ = false;
            return Flushed::FAILED;
        }
        queue_at_ += static_cast<size_t>(n);
        flushed_ += static_cast<uint64_t>(n);
        if (queue_at_ < first.size()) return Flushed::MORE;
        queue_bytes_ -= first.capacity();
        queue_.pop_front();
        queue_at_ = 0;
    }
    queue_.clear();
    queue_bytes_ = 0;
    watched_ = false;
    if (shut_after_) transport_->shutdown();
    return Flushed::DONE;
}

void WsWriter::abandon() {
    std::lock_guard<std::mutex> lock(mu_);
    watched_ = false;
    if (!failed_) fail_locked();
}

void WsWriter::shutdown_after_queue() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty() && !failed_) {
        shut_after_ = true;
        return;
    }
    transport_->shutdown();
}

size_t WsWriter::queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_bytes_;
}

uint64_t WsWriter::flushed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return flushed_;
}

bool ws_close_code_sendable(uint16_t code) { return valid_close_code(code); }

uint64_t next_ws_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void WsRegistry::drop_member(const std::string& channel, uint64_t id) {
    auto c = channels_.find(channel);
    if (c == channels_.end()) return;
    c->second.erase(id);
    if (c->second.empty()) channels_.erase(c);
}

void WsRegistry::add(uint64_t id, std::shared_ptr<WsWriter> writer) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[id] = Session{std::move(writer), {}};
}

void WsRegistry::remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    for (const std::string& c : it->second.channels) drop_member(c, id);
    sessions_.erase(it);
}

bool WsRegistry::subscribe(uint64_t id, const std::string& channel) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    it->second.channels.insert(channel);
    channels_[channel].insert(id);
    return true;
}

bool WsRegistry::unsubscribe(uint64_t id, const std::string& channel) {
    std::lock_guard<std::mutex> lock(mu_);
    auto c = channels_.find(channel);
    if (c == channels_.end() || !c->second.count(id)) return false;
    if (auto it = sessions_.find(id); it != sessions_.end()) it->second.channels.erase(channel);
    drop_member(channel, id);
    return true;
}

std::shared_ptr<WsWriter> WsRegistry::writer(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.writer;
}

bool WsRegistry::send(uint64_t id, uint8_t opcode, std::string_view payload) {
    std::shared_ptr<WsWriter> w = writer(id);
    return w && w->send(opcode, payload);
}

std::vector<std::shared_ptr<WsWriter>> WsRegistry::targets(const std::string& channel) const {
    std::vector<std::shared_ptr<WsWriter>> out;
    std::lock_guard<std::mutex> lock(mu_);
    auto c = channels_.find(channel);
    if (c == channels_.end()) return out;
    out.reserve(c->second.size());
    for (uint64_t id : c->second) {
        auto it = sessions_.find(id);
        if (it != sessions_.end() && it->second.writer) out.push_back(it->second.writer);
    }
    return out;
}

size_t WsRegistry::broadcast(const std::string& channel, uint8_t opcode, std::string_view payload) {
    // Written outside the lock: a slow peer delays only this broadcast.
    size_t sent = 0;
    for (const auto& w : targets(channel))
        if (w->send(opcode, payload)) ++sent;
    return sent;
}

std::vector<uint64_t> WsRegistry::members(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto c = channels_.find(channel);
    if (c == channels_.end()) return {};
    return {c->second.begin(), c->second.end()};
}

size_t WsRegistry::count(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto c = channels_.find(channel);
    return c == channels_.end() ? 0 : c->second.size();
}

void WsRegistry::clear(const std::optional<std::string>& channel) {
    std::lock_guard<std::mutex> lock(mu_);
    auto drop = [&](std::map<std::string, std::set<uint64_t>>::iterator c) {
        for (uint64_t id : c->second) {
            auto it = sessions_.find(id);
            if (it != sessions_.end()) it->second.channels.erase(c->first);
        }
        return channels_.erase(c);
    };
    if (channel) {
        auto c = channels_.find(*channel);
        if (c != channels_.end()) drop(c);
        return;
    }
    for (auto c = channels_.begin(); c != channels_.end();) c = drop(c);
}

size_t WsRegistry::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sessions_.size();
}

size_t WsRegistry::channel_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return channels_.size();
}

WsRegistry& ws_hub() {
    static WsRegistry* hub = new WsRegistry();  // never destroyed: sessions may end after exit begins
    return *hub;
}

void WsReader::feed(std::string_view bytes) {
    if (starved_) return;
    try {
        append_growing(buffer_, bytes);
    } catch (const std::bad_alloc&) {
        starved_ = true;
    }
}

void WsReader::release_spare() {
    if (pos_ == buffer_.size()) {
        support::MappedString().swap(buffer_);
        pos_ = 0;
        return;
    }
    // A frame still arriving from the start stays where it is, unless the
    // buffer is far larger than it (the frames before it taken): what
    // follows taken frames came with them, so the copy costs no more than
    // they did.
    if (pos_ == 0 && buffer_.capacity() <= 2 * buffer_.size() + 64) return;
    try {
        support::MappedString rest(buffer_, pos_);
        buffer_.swap(rest);
        pos_ = 0;
    } catch (const std::bad_alloc&) {
        // (Kept as it is: no room for the copy now.)
    }
}

WsPump::WsPump(const WsLimits& limits, std::string buffered)
    : reader_(limits.max_message), limits_(limits), heard_(Clock::now()), progressed_(heard_) {
    reader_.feed(buffered);
}

WsPump::Status WsPump::handle(WsWriter& writer, const OnMessage& on_message) {
    for (WsReader::Event e = reader_.next(); e.kind != WsReader::Kind::None; e = reader_.next()) {
        switch (e.kind) {
            case WsReader::Kind::Text:
            case WsReader::Kind::Binary:
                if (!on_message(e.kind == WsReader::Kind::Text ? 1 : 2, std::move(e.payload))) return Status::ENDED;
                break;
            case WsReader::Kind::Ping: writer.send(10, e.payload); break;
            case WsReader::Kind::Pong: break;
            case WsReader::Kind::Close:
                // The peer's code echoed (none for none), without its reason.
                writer.send_close(e.code);
                return Status::ENDED;
            case WsReader::Kind::Fault: writer.send_close(e.code); return Status::ENDED;
            case WsReader::Kind::None: break;
        }
        if (writer.closed()) return Status::ENDED;
    }
    return writer.closed() ? Status::ENDED : Status::MORE;
}

WsPump::Status WsPump::readable(WsTransport& transport, WsWriter& writer, const OnMessage& on_message,
                                const std::function<bool()>& stopping, size_t max_reads) {
    // One read buffer per thread, not per session: a waiting session holds
    // no buffer of its own.
    thread_local std::string buf(16384, '\0');
    if (handle(writer, on_message) == Status::ENDED) return Status::ENDED;
    for (size_t i = 0; i < max_reads; i++) {
        if (stopping && stopping()) break;
        long n = transport.read(buf.data(), buf.size(), 0);
        if (n == WsTransport::NOTHING_YET) break;
        if (n <= 0) return Status::ENDED;
        heard_ = Clock::now();
        pinged_ = false;
        reader_.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
        size_t messages = 0;
        auto counted = [&](uint8_t opcode, support::MappedString&& payload) {
            messages++;
            return on_message(opcode, std::move(payload));
        };
        if (handle(writer, counted) == Status::ENDED) return Status::ENDED;
        // A message makes progress when its own bytes reach further than
        // they had: control frames between its fragments (a ping, even one
        // trickled in pieces) do not move it on.
        const size_t arriving = reader_.message_arriving();
        if (messages > 0 || arriving > reach_ || reader_.arriving() == 0) progressed_ = heard_;
        reach_ = messages > 0 ? arriving : std::max(reach_, arriving);
        if (reader_.arriving() == 0) reach_ = 0;
        // A short read emptied the socket (a TLS read gives one record and
        // may leave more decrypted).
        if (!transport.is_tls() && static_cast<size_t>(n) < buf.size()) break;
    }
    if (stopping && stopping()) {
        writer.send_close(WS_GOING_AWAY);
        return Status::ENDED;
    }
    reader_.release_spare();
    return Status::MORE;
}

WsPump::Status WsPump::timer(WsWriter& writer, Clock::time_point now) {
    auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - heard_).count();
    auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(now - progressed_).count();
    // A message under way that does not move on for the idle time-out ends
    // the session too, whatever else the peer sends meanwhile.
    if (quiet >= limits_.idle_timeout_ms || (reader_.arriving() > 0 && stalled >= limits_.idle_timeout_ms)) {
        writer.send_close(WS_GOING_AWAY, "idle");
        return Status::ENDED;
    }
    if (!pinged_ && quiet >= limits_.ping_after_ms) {
        writer.send(9, {});
        pinged_ = true;
    }
    return writer.closed() ? Status::ENDED : Status::MORE;
}

WsPump::Clock::time_point WsPump::deadline() const {
    Clock::time_point due = heard_ + std::chrono::milliseconds(pinged_ ? limits_.idle_timeout_ms : limits_.ping_after_ms);
    if (reader_.arriving() > 0) due = std::min(due, progressed_ + std::chrono::milliseconds(limits_.idle_timeout_ms));
    return due;
}

void ws_run_session(WsTransport& transport, std::string buffered, WsWriter& writer, const WsLimits& limits,
                    const WsPump::OnMessage& on_message, const std::function<bool()>& stopping) {
    using Clock = std::chrono::steady_clock;
    WsPump pump(limits, std::move(buffered));
    for (;;) {
        if (pump.readable(transport, writer, on_message, stopping) == WsPump::Status::ENDED) return;
        Clock::time_point now = Clock::now();
        if (now >= pump.deadline()) {
            if (pump.timer(writer, now) == WsPump::Status::ENDED) return;
            continue;
        }
        // Wake at least every 200 ms to see a stop, else at the next deadline.
        long long wait = std::chrono::duration_cast<std::chrono::milliseconds>(pump.deadline() - now).count();
        transport.wait_readable(static_cast<int>(std::clamp<long long>(wait, 1, 200)));
    }
}

}  // namespace tavun::http
