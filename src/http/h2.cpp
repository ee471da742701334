// HTTP/2 connections on the HTTP listener (see h2.h).
#include "http/h2.h"

#include <algorithm>
#include <deque>
#include <map>

#include "http/parse.h"
#include "http2/http2.h"
#include "support/ascii.h"
#include "support/work_count.h"

namespace tavun::http {

namespace {

// Frame type numbers as they stand in the fourth byte of an HTTP/2 frame header; `process`
// switches on them.
constexpr uint8_t DATA = 0, HEADERS = 1, PRIORITY = 2, RST_STREAM = 3, SETTINGS = 4, PUSH_PROMISE = 5, PING = 6,
                  GOAWAY = 7, WINDOW_UPDATE = 8, CONTINUATION = 9;
// END_STREAM and ACK share the value 1 because the bit's meaning depends on the frame type: DATA
// and HEADERS read it as END_STREAM, SETTINGS and PING as ACK.
constexpr uint8_t END_STREAM = 1, ACK = 1, END_HEADERS = 4, PADDED = 8, PRIORITY_FLAG = 0x20;
// Error codes carried by GOAWAY and RST_STREAM. The enum is unscoped with a uint32_t base, so a
// value passes straight to `fail`, `reset` and `send_goaway`.
enum : uint32_t {
    NO_ERROR = 0,
    PROTOCOL_ERROR = 1,
    FLOW_CONTROL_ERROR = 3,
    FRAME_SIZE_ERROR = 6,
    REFUSED_STREAM = 7,
    COMPRESSION_ERROR = 9,
    ENHANCE_YOUR_CALM = 11,
};
// The largest payload accepted from the peer. It equals the protocol's default limit, which a peer
// may use without being told of it.
constexpr uint32_t OUR_MAX_FRAME = 16384;
// Counts every entry of `streams_`, so requests still arriving and requests waiting for their
// answer both take a place.
constexpr size_t MAX_OPEN_STREAMS = 100;
// The largest flow-control window the protocol allows, 2^31 - 1. It is kept in 64 bits so that a
// window plus an increment can be compared with it before anything overflows.
constexpr int64_t MAX_WINDOW = 2147483647;

// Reads four bytes, highest first: 00 01 00 00 gives 65536. The caller must have checked that `at
// + 4` bytes exist. The casts to unsigned char keep a byte of 0x80 or more from being
// sign-extended into the higher bits.
uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t{static_cast<unsigned char>(s[at])} << 24) | (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}
// The inverse of `be32`, used to build the payloads of GOAWAY, RST_STREAM and WINDOW_UPDATE.
std::string be32_bytes(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Header fields that belong to one HTTP/1.1 hop and never go out in HTTP/2.
bool connection_specific(std::string_view lower) {
    // The comparison is exact, so the name must already be in lower case. content-length is in the
    // list because `respond` writes its own from the body's size; `headers_done` makes an
    // exception for it, since a request may carry one.
    return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
           lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

// Serves one connection on the calling thread, one answer at a time. `process` changes the state
// for each frame and puts the ids of finished requests in `ready_`; `respond` takes them from
// there. While an answer waits for window, `respond` reads and processes frames itself, so new
// requests join the queue instead of being answered inside another answer. Methods returning bool
// give false when the connection must end.
class H2Connection {
public:
    // Apart from `max_body` and `tls`, the arguments are kept as references, so they must outlive
    // the object.
    H2Connection(Reader& reader, const std::function<bool(std::string_view)>& write,
                 const std::function<std::optional<HttpResponse>(const HttpRequest&)>& handler, uint64_t max_body,
                 const std::string& peer, bool tls, const std::function<bool()>& before_read)
        : reader_(reader), write_(write), handler_(handler), max_body_(max_body), peer_(peer), tls_(tls),
          before_read_(before_read) {}

    // Returns when the connection is over. Bytes the reader already holds are taken over first, as
    // frames may have come together with the preface.
    void run() {
        in_.assign(reader_.buffer, reader_.pos, reader_.len - reader_.pos);
        // The preface is skipped without a look, so the caller must have seen it whole in the
        // reader's unread bytes (`h2_preface_state` gives 2).
        pos_ = http2::PREFACE.size();
        if (!send(http2::Http2Connection::build_settings_frame(false))) return;
        bool first = true;
        for (;;) {
            // The queue is emptied before the next frame is read and before the GOAWAY check, so
            // requests already complete are answered even when the peer has said it is leaving.
            while (!ready_.empty()) {
                uint32_t id = ready_.front();
                ready_.pop_front();
                support::work::add(support::work::HTTP2_QUEUE, 1);
                if (!respond(id)) return;
            }
            if (goaway_received_) return;
            std::optional<http2::Frame> f = next_frame();
            if (!f) return;
            // The client preface ends with a SETTINGS frame.
            if (first && (f->type != SETTINGS || (f->flags & ACK))) {
                fail(PROTOCOL_ERROR);
                return;
            }
            first = false;
            if (!process(*f)) return;
        }
    }

private:
    // One request from its header block until its answer is sent or the stream is reset. `ended`
    // means the peer sends no more; `too_big` means the body passed `max_body_`, was discarded and
    // the stream was queued for a 413. `send_window` limits the DATA we send and may be negative
    // after a SETTINGS change.
    struct Stream {
        http2::HeaderList headers;
        std::string body;
        int64_t send_window = 65535;
        bool ended = false;
        bool too_big = false;
    };

    // ---- bytes in and out ----

    bool fill() {
        // Asked before every read, also one made in the middle of an answer that waits for window:
        // true ends the connection with a GOAWAY that names no error.
        if (before_read_ && before_read_()) {
            send_goaway(NO_ERROR);
            return false;
        }
        // Used bytes are dropped for free when nothing is left over; otherwise they are cut off
        // only past 64 KiB, so the rest is not moved down for each small frame.
        if (pos_ > 0 && pos_ == in_.size()) {
            in_.clear();
            pos_ = 0;
        } else if (pos_ > 65536) {
            in_.erase(0, pos_);
            pos_ = 0;
        }
        char buf[16384];
        long n = reader_.fill(buf, sizeof buf);
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }

    // The next whole frame; none when the connection is over (a frame
    // above our limit is answered with GOAWAY first).
    std::optional<http2::Frame> next_frame() {
        for (;;) {
            // The view is made anew each time round because `fill` may move or shrink `in_`.
            std::string_view avail(in_.data() + pos_, in_.size() - pos_);
            if (avail.size() >= 9) {
                // The length is the first three bytes of the nine-byte header: 00 40 00 is 16384
                // and passes, 00 40 01 is refused. Checking it before the payload has arrived
                // keeps an oversized frame from being collected in `in_`.
                uint32_t length = (uint32_t{static_cast<unsigned char>(avail[0])} << 16) |
                                  (uint32_t{static_cast<unsigned char>(avail[1])} << 8) |
                                  static_cast<unsigned char>(avail[2]);
                if (length > OUR_MAX_FRAME) {
                    fail(FRAME_SIZE_ERROR);
                    return std::nullopt;
                }
                if (std::optional<http2::Parsed> p = http2::parse_frame(avail)) {
                    pos_ += p->consumed;
                    return std::move(p->frame);
                }
            }
            if (!fill()) return std::nullopt;
        }
    }

    bool send(const http2::Frame& f) { return write_(http2::serialize_frame(f)); }
    bool send_frame(uint8_t type, uint8_t flags, uint32_t id, std::string payload) {
        http2::Frame f;
        f.type = type;
        f.flags = flags;
        f.stream_id = id;
        f.payload = std::move(payload);
        return send(f);
    }
    // Names the highest stream the peer has opened, so it can tell which of its requests came too
    // late to be looked at. The result of the write is not used, as the callers end the connection
    // anyway.
    void send_goaway(uint32_t code) { send_frame(GOAWAY, 0, 0, be32_bytes(last_id_) + be32_bytes(code)); }
    // Ends the connection for a fault of the peer.
    bool fail(uint32_t code) {
        send_goaway(code);
        return false;
    }
    // A reset stream leaves the map only: its entry in the queue, if any,
    // is skipped when its turn comes (`respond` finds no stream), so a
    // reset costs the same however long the queue.
    bool reset(uint32_t id, uint32_t code) {
        streams_.erase(id);
        return send_frame(RST_STREAM, 0, id, be32_bytes(code));
    }

    // ---- frames in ----

    bool process(const http2::Frame& f) {
        // Between a HEADERS frame without END_HEADERS and the end of its block, nothing but
        // CONTINUATION on the same stream may come. Stream 0 can stand for "no block open" because
        // HEADERS on it is refused.
        if (cont_id_) {
            if (f.type != CONTINUATION || f.stream_id != cont_id_) return fail(PROTOCOL_ERROR);
            block_ += f.payload;
            // The block is limited while it is gathered, so a long run of CONTINUATION frames
            // cannot grow it without end.
            if (block_.size() > http2::HPACK_MAX_LIST) return fail(ENHANCE_YOUR_CALM);
            if (!(f.flags & END_HEADERS)) return true;
            uint32_t id = cont_id_;
            cont_id_ = 0;
            return headers_done(id, block_, cont_end_);
        }
        const std::string& p = f.payload;
        switch (f.type) {
            case DATA: return data(f);
            case HEADERS: {
                // Streams opened by a client have odd numbers.
                if (f.stream_id == 0 || !(f.stream_id & 1)) return fail(PROTOCOL_ERROR);
                size_t off = 0, pad = 0;
                if (f.flags & PADDED) {
                    if (p.empty()) return fail(PROTOCOL_ERROR);
                    pad = static_cast<unsigned char>(p[0]);
                    off = 1;
                }
                // The priority fields (four bytes of dependency, one of weight) are stepped over
                // and not used.
                if (f.flags & PRIORITY_FLAG) off += 5;
                // Must come before the `substr` below, whose length would wrap around otherwise.
                // With 20 bytes, both flags and a pad length of 4, `off` is 6 and the fragment has
                // 10 bytes.
                if (off + pad > p.size()) return fail(PROTOCOL_ERROR);
                // A second block on a stream still in the map can only be trailers, and those must
                // end the stream.
                bool trailers = streams_.count(f.stream_id) > 0;
                if (trailers && !(f.flags & END_STREAM)) return fail(PROTOCOL_ERROR);
                if (!trailers) {
                    // New ids must rise, so an id is never used twice and an old entry in `ready_`
                    // cannot hit a newer stream.
                    if (f.stream_id <= last_id_) return fail(PROTOCOL_ERROR);
                    last_id_ = f.stream_id;
                }
                std::string fragment = p.substr(off, p.size() - off - pad);
                if (f.flags & END_HEADERS) return headers_done(f.stream_id, fragment, f.flags & END_STREAM);
                cont_id_ = f.stream_id;
                cont_end_ = f.flags & END_STREAM;
                block_ = std::move(fragment);
                return true;
            }
            case PRIORITY:
                if (f.stream_id == 0) return fail(PROTOCOL_ERROR);
                // A wrong size here costs the stream, not the connection; `reset` also drops its
                // request if it is open.
                if (p.size() != 5) return reset(f.stream_id, FRAME_SIZE_ERROR);
                return true;
            case RST_STREAM:
                // A stream above `last_id_` was never opened, so there is nothing to reset.
                if (f.stream_id == 0 || f.stream_id > last_id_) return fail(PROTOCOL_ERROR);
                if (p.size() != 4) return fail(FRAME_SIZE_ERROR);
                streams_.erase(f.stream_id);
                return true;
            case SETTINGS: return settings(f);
            case PUSH_PROMISE: return fail(PROTOCOL_ERROR);
            case PING:
                if (f.stream_id != 0) return fail(PROTOCOL_ERROR);
                if (p.size() != 8) return fail(FRAME_SIZE_ERROR);
                // An ACK gets no reply, otherwise two ends could answer each other for ever. A
                // plain ping goes back with the same eight bytes.
                if (f.flags & ACK) return true;
                return send(http2::Http2Connection::build_ping(ACK, p));
            case GOAWAY:
                if (f.stream_id != 0) return fail(PROTOCOL_ERROR);
                // Only noted here: `run` stops once its queue is empty, and an answer being sent
                // goes on.
                goaway_received_ = true;
                return true;
            case WINDOW_UPDATE: {
                if (p.size() != 4) return fail(FRAME_SIZE_ERROR);
                // The top bit is reserved and masked off.
                int64_t inc = be32(p, 0) & 0x7FFFFFFF;
                if (f.stream_id == 0) {
                    // A fault in the connection's window ends the connection, while the same fault
                    // in a stream's window below resets that stream alone.
                    if (inc == 0 || conn_send_ + inc > MAX_WINDOW) return fail(inc ? FLOW_CONTROL_ERROR : PROTOCOL_ERROR);
                    conn_send_ += inc;
                    return true;
                }
                auto it = streams_.find(f.stream_id);
                // The stream may have been answered or reset while this frame was on its way, so
                // it is ignored.
                if (it == streams_.end()) return true;
                if (inc == 0) return reset(f.stream_id, PROTOCOL_ERROR);
                if (it->second.send_window + inc > MAX_WINDOW) return reset(f.stream_id, FLOW_CONTROL_ERROR);
                it->second.send_window += inc;
                return true;
            }
            case CONTINUATION: return fail(PROTOCOL_ERROR);
            default: return true;  // unknown frame types are ignored
        }
    }

    // Adds a DATA frame to its request's body and queues the request when it is complete or too
    // large. Flow control counts the whole payload, padding included, so `p.size()` is given back
    // and not the size of `piece`.
    bool data(const http2::Frame& f) {
        if (f.stream_id == 0) return fail(PROTOCOL_ERROR);
        const std::string& p = f.payload;
        size_t off = 0, pad = 0;
        if (f.flags & PADDED) {
            if (p.empty()) return fail(PROTOCOL_ERROR);
            pad = static_cast<unsigned char>(p[0]);
            off = 1;
            // With 10 bytes and a pad length of 3, `off` is 1 and 6 bytes are data; the check
            // keeps that subtraction from going below zero.
            if (off + pad > p.size()) return fail(PROTOCOL_ERROR);
        }
        // Our receive window: what the frame took is given back at once,
        // for the connection and for a stream still sending.
        if (!p.empty() && !send_frame(WINDOW_UPDATE, 0, 0, be32_bytes(static_cast<uint32_t>(p.size())))) return false;
        if (f.stream_id > last_id_) return fail(PROTOCOL_ERROR);  // a stream never opened
        auto it = streams_.find(f.stream_id);
        if (it == streams_.end() || it->second.ended) return true;  // reset or answered: dropped
        Stream& s = it->second;
        bool end = f.flags & END_STREAM;
        if (!s.too_big) {
            std::string_view piece(p.data() + off, p.size() - off - pad);
            // A body of exactly `max_body_` bytes passes: with a limit of 1000 and 900 held, a
            // piece of 100 is kept and one of 101 makes the stream too big.
            if (s.body.size() + piece.size() > max_body_) {
                s.too_big = true;
                s.body.clear();
                ready_.push_back(f.stream_id);  // answered 413 at once
            } else {
                s.body.append(piece);
            }
        }
        if (end) {
            s.ended = true;
            // A stream that is too big was queued when it passed the limit; a second entry here
            // would break the rule that each id is queued once.
            if (!s.too_big) ready_.push_back(f.stream_id);
        } else if (!p.empty() && !s.too_big) {
            if (!send_frame(WINDOW_UPDATE, 0, f.stream_id, be32_bytes(static_cast<uint32_t>(p.size())))) return false;
        }
        return true;
    }

    // Takes a complete header block: either trailers, which finish a request with a body, or a new
    // request, which is checked and entered in `streams_`. Faults in the fields reset the one
    // stream; a block that cannot be decoded ends the connection, because the tables of both ends
    // no longer agree.
    bool headers_done(uint32_t id, const std::string& block, bool end) {
        // Every block is decoded, also for a stream that is refused, so the
        // peer's table and ours stay the same.
        std::variant<http2::HeaderList, std::string> decoded = decoder_.decode(block);
        if (std::holds_alternative<std::string>(decoded)) return fail(COMPRESSION_ERROR);
        http2::HeaderList& fields = std::get<http2::HeaderList>(decoded);
        auto it = streams_.find(id);
        if (it != streams_.end()) {  // trailers: read, not passed on
            // A stream that has ended is queued already (or answered 413):
            // more blocks for it are dropped.
            if (it->second.ended) return true;
            it->second.ended = true;
            if (!it->second.too_big) ready_.push_back(id);
            return true;
        }
        // With 100 streams in the map the next is refused. REFUSED_STREAM tells the client that
        // the request was not acted on, so it may send it again.
        if (streams_.size() >= MAX_OPEN_STREAMS) return reset(id, REFUSED_STREAM);
        bool method = false, path = false, regular = false;
        for (const auto& [n, v] : fields) {
            // HTTP/2 field names must be in lower case; the comparisons here and in `request_of`
            // rely on it.
            for (char c : n)
                if (c >= 'A' && c <= 'Z') return reset(id, PROTOCOL_ERROR);
            if (!n.empty() && n[0] == ':') {
                if (regular) return reset(id, PROTOCOL_ERROR);  // pseudo-headers come first
                if (n == ":method") method = !v.empty();
                else if (n == ":path") path = !v.empty();
                else if (n != ":scheme" && n != ":authority") return reset(id, PROTOCOL_ERROR);
            } else {
                regular = true;
                if (connection_specific(n) && n != "content-length") return reset(id, PROTOCOL_ERROR);
            }
        }
        if (!method || !path) return reset(id, PROTOCOL_ERROR);
        Stream s;
        s.headers = std::move(fields);
        // Takes the value of the peer's latest SETTINGS; later changes reach the stream through
        // the loop in `settings`.
        s.send_window = peer_initial_window_;
        s.ended = end;
        streams_.emplace(id, std::move(s));
        if (end) ready_.push_back(id);
        return true;
    }

    bool settings(const http2::Frame& f) {
        if (f.stream_id != 0) return fail(PROTOCOL_ERROR);
        const std::string& p = f.payload;
        if (f.flags & ACK) return p.empty() ? true : fail(FRAME_SIZE_ERROR);
        // Each setting takes six bytes, a two-byte key and a four-byte value, so `be32(p, at + 2)`
        // stays inside the payload.
        if (p.size() % 6) return fail(FRAME_SIZE_ERROR);
        for (size_t at = 0; at < p.size(); at += 6) {
            uint16_t key = static_cast<uint16_t>((static_cast<unsigned char>(p[at]) << 8) | static_cast<unsigned char>(p[at + 1]));
            int64_t v = be32(p, at + 2);
            if (key == 2 && v > 1) return fail(PROTOCOL_ERROR);
            if (key == 4) {
                if (v > MAX_WINDOW) return fail(FLOW_CONTROL_ERROR);
                // A new initial window moves open streams by the difference, not to the new value.
                // A stream that has sent 60000 of 65535 has 5535 left; a change to 10000 takes
                // 55535 off and leaves -50000, so it waits until updates bring it above zero. The
                // connection's window is not touched by this.
                int64_t delta = v - peer_initial_window_;
                for (auto& [id, s] : streams_) {
                    if (s.send_window + delta > MAX_WINDOW) return fail(FLOW_CONTROL_ERROR);
                    s.send_window += delta;
                }
                peer_initial_window_ = v;
            }
            if (key == 5) {
                if (v < 16384 || v > 16777215) return fail(PROTOCOL_ERROR);
                peer_max_frame_ = static_cast<uint32_t>(v);
            }
        }
        // Sent after all values are in force, as the ACK tells the peer that they are.
        return send_frame(SETTINGS, ACK, 0, {});
    }

    // ---- answers ----

    HttpRequest request_of(Stream& s) {
        HttpRequest r;
        r.version = "HTTP/2.0";
        r.remote_addr = peer_;
        r.tls = tls_;
        std::string authority, cookie;
        for (auto& [n, v] : s.headers) {
            if (n == ":method") r.method = v;
            else if (n == ":path") r.target = v;
            else if (n == ":authority") authority = v;
            else if (n[0] == ':') continue;
            else if (n == "cookie") cookie += (cookie.empty() ? "" : "; ") + v;  // split fields joined again
            else r.headers.emplace_back(n, v);
        }
        // Code that looks for a host header finds the authority there; a host the client sent
        // itself is kept.
        if (!authority.empty() && !r.header("host")) r.headers.insert(r.headers.begin(), {"host", authority});
        if (!cookie.empty()) r.headers.emplace_back("cookie", cookie);
        // The first question mark divides the target: "/a?b=1?c" gives the path "/a" and the query
        // "b=1?c". Without one, `substr` with npos takes it all as the path.
        size_t q = r.target.find('?');
        r.path = r.target.substr(0, q);
        if (q != std::string::npos) r.query = r.target.substr(q + 1);
        r.body = std::move(s.body);
        return r;
    }

    // Answers one queued request and returns once it is sent whole or its stream is gone; false
    // ends the connection.
    bool respond(uint32_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return true;
        HttpResponse response;
        bool head = false;
        if (it->second.too_big) {
            response = status_response(413);
        } else {
            HttpRequest request = request_of(it->second);
            head = request.method == "HEAD";
            const std::string* length = request.header("content-length");
            // Compared as text with the bytes that really came, so a request whose data does not
            // match its announced length never reaches the handler.
            if (length && *length != std::to_string(request.body.size())) {
                response = status_response(400);  // a length the data does not have
            } else {
                std::optional<HttpResponse> r = handler_(request);
                if (!r) {
                    // No response from the handler ends the whole connection, not just this
                    // stream.
                    send_goaway(NO_ERROR);
                    return false;
                }
                response = std::move(*r);
            }
        }
        bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
        http2::HeaderList fields = {{":status", std::to_string(response.status)}};
        for (const auto& [n, v] : response.headers) {
            if (!valid_response_header_name(n)) continue;
            std::string lower = support::ascii_lower(n);
            if (connection_specific(lower)) continue;
            std::string value;
            // A line break in a value is removed, so it cannot pass on into the field sent.
            for (char c : v)
                if (c != '\r' && c != '\n') value.push_back(c);
            fields.emplace_back(std::move(lower), std::move(value));
        }
        bool has_server = std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "server"; });
        if (!has_server) fields.emplace_back("server", std::string(SERVER_BANNER));
        // For HEAD this is the size the body would have, though no DATA follows.
        if (!bodiless) fields.emplace_back("content-length", std::to_string(response.body.size()));
        std::string block = encoder_.encode(fields);
        if (first_block_) {
            // The encoder keeps no dynamic table: the first block says so
            // (a size update to 0), and every field is a static index or a
            // literal.
            block.insert(block.begin(), '\x20');
            first_block_ = false;
        }
        std::string_view body = head || bodiless ? std::string_view() : std::string_view(response.body);
        size_t at = 0;
        bool first = true;
        // The block leaves in pieces the peer accepts, with no frame read or other frame written
        // between them: 20000 bytes with a limit of 16384 go as HEADERS with 16384 and
        // CONTINUATION with 3616, which has END_HEADERS. END_STREAM belongs on the HEADERS frame,
        // even when CONTINUATION follows.
        do {
            size_t n = std::min<size_t>(block.size() - at, peer_max_frame_);
            uint8_t flags = (at + n == block.size() ? END_HEADERS : 0) | (first && body.empty() ? END_STREAM : 0);
            if (!send_frame(first ? HEADERS : CONTINUATION, flags, id, block.substr(at, n))) return false;
            at += n;
            first = false;
        } while (at < block.size());

        size_t sent = 0;
        while (sent < body.size()) {
            // Looked up each time round, because `process` below may have erased the stream and
            // left an older iterator invalid.
            auto s = streams_.find(id);
            if (s == streams_.end()) return true;  // the peer reset the stream
            // The smallest of four limits: with 5000 left for the connection, 20000 for the
            // stream, frames of 16384 and 30000 bytes to send, 5000 go now and the loop then
            // waits.
            int64_t room = std::min<int64_t>({conn_send_, s->second.send_window, static_cast<int64_t>(peer_max_frame_),
                                              static_cast<int64_t>(body.size() - sent)});
            if (room <= 0) {
                // Wait for the peer's WINDOW_UPDATE, serving its other
                // frames meanwhile (requests that end are queued).
                std::optional<http2::Frame> f = next_frame();
                if (!f || !process(*f)) return false;
                continue;
            }
            size_t n = static_cast<size_t>(room);
            bool last = sent + n == body.size();
            if (!send_frame(DATA, last ? END_STREAM : 0, id, std::string(body.substr(sent, n)))) return false;
            // DATA counts against both windows; header frames count against neither.
            conn_send_ -= static_cast<int64_t>(n);
            s->second.send_window -= static_cast<int64_t>(n);
            sent += n;
        }
        // A request cut short by the body limit gets no more window, so
        // its sender stops within 64 KiB; what still arrives is dropped.
        streams_.erase(id);
        return true;
    }

    Reader& reader_;
    const std::function<bool(std::string_view)>& write_;
    const std::function<std::optional<HttpResponse>(const HttpRequest&)>& handler_;
    uint64_t max_body_;
    const std::string& peer_;
    bool tls_;
    const std::function<bool()>& before_read_;

    // Received bytes; those before `pos_` are already parsed.
    std::string in_;
    size_t pos_ = 0;
    // Each direction has its own table. The decoder's must see every block in the order received,
    // while the encoder's size of 0 keeps one answer independent of the last.
    http2::HpackContext decoder_{http2::HPACK_MAX_TABLE};
    http2::HpackContext encoder_{0};
    bool first_block_ = true;
    std::map<uint32_t, Stream> streams_;
    // Ids of requests to answer, in the order they became complete or too big. An id may outlive
    // its stream.
    std::deque<uint32_t> ready_;
    // The highest stream id opened by the peer, refused and reset streams included.
    uint32_t last_id_ = 0;
    // The stream whose header block is still open, or 0; `cont_end_` keeps the END_STREAM flag of
    // its HEADERS frame and `block_` the bytes so far.
    uint32_t cont_id_ = 0;
    bool cont_end_ = false;
    std::string block_;
    int64_t conn_send_ = 65535;
    int64_t peer_initial_window_ = 65535;
    uint32_t peer_max_frame_ = 16384;
    bool goaway_received_ = false;
};

}  // namespace

// 2 when the bytes begin with the whole preface, 1 when they could still become it, 0 when they
// cannot. "PRI" gives 1 and "GET" gives 0; no bytes at all give 1, so the caller has to read more
// before it decides.
int h2_preface_state(std::string_view bytes) {
    std::string_view p = http2::PREFACE;
    if (bytes.size() >= p.size()) return bytes.substr(0, p.size()) == p ? 2 : 0;
    return p.substr(0, bytes.size()) == bytes ? 1 : 0;
}

void h2_serve(Reader& reader, const std::function<bool(std::string_view)>& write,
              const std::function<std::optional<HttpResponse>(const HttpRequest&)>& handler, uint64_t max_body,
              const std::string& peer, bool tls, const std::function<bool()>& before_read) {
    // The temporary object lives until `run` returns, so the references it holds to these
    // parameters stay valid throughout.
    H2Connection(reader, write, handler, max_body, peer, tls, before_read).run();
}

}  // namespace tavun::http
