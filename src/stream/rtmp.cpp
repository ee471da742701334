// stream/rtmp: handshake, chunk stream, client sessions and the publishing
// sink (see rtmp.h).
#include "stream/rtmp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mp4/mp4.h"
#include "net/connect.h"
#include "net/tcp.h"
#include "stdlib_math/random.h"
#include "stream/h264.h"
#include "tls/tls.h"

namespace tavun::stream::rtmp {

using flv::Amf;
using support::fail;

namespace {

// The timestamp field in a chunk header has 24 bits; this value in it says that the full 32-bit
// timestamp follows the header. `send_message` writes it and `take_chunk` looks for it.
constexpr uint32_t EXTENDED = 0xFFFFFF;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}
void put24(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 2; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}

void set_read_timeout_fd(int fd, int ms) {
    // 1500 ms becomes 1 s and 500000 µs. A value of 0 turns the time-out off, so that a read waits
    // without limit; `publish` and `poll_message` rely on this.
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A connection's TCP or TLS stream.
class ConnWire final : public Wire {
public:
    explicit ConnWire(tls::Conn conn) : conn_(std::move(conn)) {}
    net::IoResult<size_t> read(char* buffer, size_t length) override { return conn_.read(buffer, length); }
    net::IoResult<size_t> write(const char* data, size_t length) override { return conn_.write(data, length); }
    bool readable() override {
        // Data the connection already holds does not show on the socket, so it is asked for before
        // `poll`. A hang-up or socket error also makes `poll` return a positive count, which lets
        // the next read report it.
        if (conn_.pending()) return true;
        pollfd p{conn_.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    void set_read_timeout(int ms) override { set_read_timeout_fd(conn_.fd(), ms); }

private:
    tls::Conn conn_;
};

constexpr const char* CLOSED = "the server closed the connection";

// Reads exactly n bytes; a failure is the wire's error, or CLOSED when the
// server ended the stream first.
std::optional<net::IoError> read_exact(Wire& wire, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        auto r = wire.read(reinterpret_cast<char*>(out + got), n - got);
        if (!r) return r.error();
        if (*r == 0) return net::IoError{net::IoKind::UnexpectedEof, CLOSED};
        got += *r;
    }
    return std::nullopt;
}

Error write_all(Wire& wire, const uint8_t* data, size_t n) {
    size_t put = 0;
    while (put < n) {
        auto r = wire.write(reinterpret_cast<const char*>(data + put), n - put);
        // Short writes continue where they stopped. A write of 0 bytes counts as a failure, since
        // trying again could loop without end.
        if (!r) return r.error().message;
        if (*r == 0) return std::string("failed to write whole buffer");
        put += *r;
    }
    return std::nullopt;
}

// The "code" and "description" strings of a status reply's info object.
std::pair<std::string, std::string> status_of(const std::vector<Amf>& values) {
    std::pair<std::string, std::string> out;
    // A status command is laid out as name, transaction number, null, info object, so the info
    // sits at index 3. Both strings stay empty when it is missing.
    if (values.size() < 4) return out;
    if (const Amf* c = values[3].get("code"); c && c->kind == Amf::Str) out.first = c->str;
    if (const Amf* d = values[3].get("description"); d && d->kind == Amf::Str) out.second = d->str;
    return out;
}

uint32_t stream_id_of(const std::vector<Amf>& reply) {
    // A reply without a numeric id is read as stream 1. NaN, zero and negative numbers give 0, and
    // large ones saturate, because converting a double outside the 32-bit range is undefined.
    if (reply.size() < 4 || reply[3].kind != Amf::Number) return 1;
    const double v = reply[3].number;
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return uint32_t(v);
}

}  // namespace

// ---- URL ----------------------------------------------------------------------

support::TextResult<RtmpUrl> parse_url(std::string_view url) {
    RtmpUrl out;
    const std::string low = lower(url.substr(0, 8));
    size_t rest_at;
    if (low.rfind("rtmps://", 0) == 0) {
        out.tls = true;
        rest_at = 8;
    } else if (low.rfind("rtmp://", 0) == 0) {
        rest_at = 7;
    } else {
        return fail("not an rtmp:// or rtmps:// URL: " + std::string(url));
    }
    const std::string_view after = url.substr(rest_at);
    const size_t slash = after.find('/');
    if (slash == std::string_view::npos) return fail("RTMP URL without application");
    const std::string_view authority = after.substr(0, slash);
    std::string_view host = authority;
    out.port = out.tls ? 443 : 1935;
    const size_t colon = authority.rfind(':');
    const bool bracketed = authority.find(']') != std::string_view::npos;
    // The last colon starts a port unless it belongs to a bracketed IPv6 address: in "[::1]:1936"
    // it follows the bracket and gives port 1936, in "[::1]" it lies inside and the default port
    // stays.
    if (colon != std::string_view::npos && (!bracketed || (colon > 0 && authority[colon - 1] == ']'))) {
        host = authority.substr(0, colon);
        std::string_view p = authority.substr(colon + 1);
        if (!p.empty() && p[0] == '+') p.remove_prefix(1);
        if (p.empty()) return fail("bad RTMP port");
        uint32_t v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return fail("bad RTMP port");
            v = v * 10 + uint32_t(c - '0');
            // Tested after each digit, so a long run of digits cannot overflow `v`.
            if (v > 65535) return fail("bad RTMP port");
        }
        out.port = uint16_t(v);
    }
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // The brackets are gone here, "[::1]" becoming "::1", the form that name lookup takes;
    // `authority` still has them for `tc_url`.
    out.host = std::string(host);
    const std::string_view path = after.substr(slash + 1);
    // The key is what follows the last slash, so the application may itself contain slashes:
    // "a/b/key" gives app "a/b" and key "key". An empty application or key is refused.
    const size_t last = path.rfind('/');
    if (last == std::string_view::npos || last == 0 || last + 1 == path.size())
        return fail("RTMP URL needs an application and a stream key (rtmp://host/app/key)");
    out.app = std::string(path.substr(0, last));
    out.key = std::string(path.substr(last + 1));
    // Keeps the host and port as they were written, but not the key, which is sent in later
    // commands.
    out.tc_url = std::string(out.tls ? "rtmps" : "rtmp") + "://" + std::string(authority) + "/" + out.app;
    return out;
}

std::string describe_reply(const std::vector<Amf>& reply) {
    // Servers put a readable code and description in the info object; a reply of another shape is
    // printed whole, so the error text still shows what came.
    if (reply.size() >= 4 && (reply[3].kind == Amf::Object || reply[3].kind == Amf::Ecma)) {
        const Amf* code = reply[3].get("code");
        if (code && code->kind == Amf::Str) {
            const Amf* d = reply[3].get("description");
            return code->str + " " + (d && d->kind == Amf::Str ? d->str : std::string());
        }
    }
    return flv::debug(reply);
}

// ---- handshake and chunks ----------------------------------------------------------

Error Rtmp::handshake() {
    // C0 is one version byte and C1 is 1536 bytes. C1's time and zero fields, bytes 1 to 8 here,
    // stay 0, and random data fills the rest: 9 + 1528 = 1537.
    std::vector<uint8_t> c0c1(1537, 0);
    c0c1[0] = 3;
    stdlib_math::os_random(c0c1.data() + 9, 1528);
    if (auto e = write_all(*wire_, c0c1.data(), c0c1.size())) return "RTMP handshake: " + *e;
    std::vector<uint8_t> s0s1(1537);
    if (auto e = read_exact(*wire_, s0s1.data(), s0s1.size()))
        return "RTMP handshake: " + e->message;
    if (s0s1[0] != 3) return "RTMP handshake: server version " + std::to_string(s0s1[0]);
    // C2 is the server's S1 sent back unchanged, without its version byte.
    if (auto e = write_all(*wire_, s0s1.data() + 1, 1536)) return "RTMP handshake: " + *e;
    // S2 has to be taken off the wire even though its content is not used, or `take_chunk` would
    // read it as the first chunks.
    std::vector<uint8_t> s2(1536);
    if (auto e = read_exact(*wire_, s2.data(), s2.size()))
        return "RTMP handshake: " + e->message;
    return std::nullopt;
}

void Rtmp::set_read_timeout(int ms) { wire_->set_read_timeout(ms); }

Error Rtmp::send_message(uint32_t chunk_stream, uint8_t type, uint32_t message_stream, uint32_t timestamp,
                         const std::vector<uint8_t>& payload) {
    // Messages go out with a full format-0 header and an absolute timestamp, so no header state is
    // kept between calls. From 0xFFFFFF on, the timestamp moves to the extended field.
    const bool extended = timestamp >= EXTENDED;
    std::vector<uint8_t> out;
    out.reserve(payload.size() + payload.size() / OUT_CHUNK_SIZE * 5 + 16);
    // The one-byte form holds ids 2 to 63, as 0 and 1 announce longer ids. The callers here use 2
    // for control, 3 for commands, 4 for audio, 5 for metadata and 6 for video.
    out.push_back(uint8_t(chunk_stream & 0x3F));
    put24(out, extended ? EXTENDED : timestamp);
    put24(out, uint32_t(payload.size()));
    out.push_back(type);
    // The message stream id is little-endian, unlike the other header fields.
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(message_stream >> (8 * i)));
    if (extended) put32(out, timestamp);
    for (size_t at = 0; at < payload.size(); at += OUT_CHUNK_SIZE) {
        if (at > 0) {
            // Later pieces carry a one-byte format-3 header, 0xC6 for chunk stream 6, and repeat
            // the extended timestamp if there is one, as `take_chunk` also expects from the
            // server. An empty payload sends the header alone.
            out.push_back(uint8_t(0xC0 | (chunk_stream & 0x3F)));
            if (extended) put32(out, timestamp);
        }
        const size_t n = std::min<size_t>(OUT_CHUNK_SIZE, payload.size() - at);
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                   payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    if (auto e = write_all(*wire_, out.data(), out.size())) return "RTMP: connection lost: " + *e;
    return std::nullopt;
}

Error Rtmp::send_command(const std::vector<Amf>& values, uint32_t message_stream) {
    // Commands travel as AMF0, message type 20, on chunk stream 3 with timestamp 0.
    return send_message(3, 20, message_stream, 0, flv::encode_all(values));
}

Error Rtmp::fill() {
    // `take_chunk` only moves `in_pos_` forward; the used bytes are dropped here. Clearing an
    // emptied buffer costs nothing, while a partly used one is shifted only past 64 KiB, so that
    // small reads do not move the remainder each time.
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    } else if (in_pos_ > (1u << 16)) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
        in_pos_ = 0;
    }
    char buf[65536];
    // One read may bring part of a chunk or several chunks, so callers go back to `take_chunk`
    // after it.
    auto r = wire_->read(buf, sizeof buf);
    if (!r) return "RTMP: connection lost: " + r.error().message;
    if (*r == 0) return "RTMP: connection lost: " + std::string(CLOSED);
    in_.insert(in_.end(), buf, buf + *r);
    return std::nullopt;
}

// One chunk from the bytes already read; nothing is taken until the whole
// chunk is there, so an incomplete chunk waits for more bytes untouched.
Rtmp::Step Rtmp::take_chunk(Message& out, std::string& error) {
    // This pointer is good for the length of the call, because `in_` does not change in here;
    // `fill` may move the bytes.
    const uint8_t* p = in_.data() + in_pos_;
    const size_t have = in_.size() - in_pos_;
    size_t need = 1;
    if (have < need) return Step::NeedMore;
    const uint8_t fmt = p[0] >> 6;
    uint32_t id = p[0] & 0x3F;
    // Ids 0 and 1 in the first byte mean one or two more id bytes: 00 05 is stream 69, and 01 05
    // 01 is 5 + 256 + 64 = 325.
    if (id == 0) need = 2;
    if (id == 1) need = 3;
    if (have < need) return Step::NeedMore;
    if (id == 0) id = uint32_t(p[1]) + 64;
    else if (id == 1) id = uint32_t(p[1]) + 256 * uint32_t(p[2]) + 64;
    auto found = chunks_.find(id);
    if (found == chunks_.end() && chunks_.size() >= MAX_CHUNK_STREAMS) {
        // An error comes back as `NeedMore` with the text set, so callers must look at `error`
        // before the step, or they would go on reading.
        error = "RTMP: the server opened more than " + std::to_string(MAX_CHUNK_STREAMS) + " chunk streams";
        return Step::NeedMore;
    }
    // The header is worked out on a copy of the stream's state (without its buffer).
    InChunk st;
    if (found != chunks_.end()) {
        const InChunk& f = found->second;
        st.length = f.length;
        st.timestamp = f.timestamp;
        st.delta = f.delta;
        st.stream_id = f.stream_id;
        st.type = f.type;
        st.extended = f.extended;
    }
    const size_t buffered = found == chunks_.end() ? 0 : found->second.buffer.size();
    // Header bytes after the id for formats 0 to 3. Each shorter format leaves out fields, which
    // are then taken from the stream's previous header.
    static constexpr size_t HEADER[4] = {11, 7, 3, 0};
    const size_t h = need;
    need += HEADER[fmt];
    if (have < need) return Step::NeedMore;
    bool fresh = buffered == 0;
    if (fmt < 3) {
        const uint8_t* m = p + h;
        uint32_t field = be24(m);
        // The extended timestamp comes after the whole header, not in place of the field, hence
        // the read at `need`.
        st.extended = field == EXTENDED;
        if (st.extended) {
            if (have < need + 4) return Step::NeedMore;
            field = be32(p + need);
            need += 4;
        }
        // Formats 0 and 1 carry length and type; format 2 keeps both from the chunk before. The
        // message stream id comes with format 0 alone.
        if (fmt <= 1) {
            st.length = be24(m + 3);
            st.type = m[6];
        }
        if (fmt == 0) {
            st.stream_id = uint32_t(m[7]) | uint32_t(m[8]) << 8 | uint32_t(m[9]) << 16 | uint32_t(m[10]) << 24;
            st.timestamp = field;
            st.delta = 0;
        } else {
            // Formats 1 and 2 give the distance from the previous message, so 1000 and a field of
            // 20 make 1020. The sum wraps at 32 bits.
            st.delta = field;
            st.timestamp = st.timestamp + field;
        }
        // A full header begins a new message: a partial one before it is
        // abandoned rather than mixed with the new message's bytes.
        fresh = true;
    } else {
        // A format-3 chunk repeats the extended timestamp of its stream's
        // last full header.
        if (st.extended) {
            if (have < need + 4) return Step::NeedMore;
            need += 4;
        }
        // A format-3 chunk with nothing buffered starts a new message and adds the last delta
        // again; one that continues a message leaves the timestamp alone.
        if (fresh) st.timestamp = st.timestamp + st.delta;
    }
    const uint64_t already = fresh ? 0 : buffered;
    // The subtraction cannot go below zero: a finished message is taken out of its slot, so a
    // buffer that remains is shorter than its length, and format 3 does not change that length.
    const uint64_t n = std::min<uint64_t>(st.length - already, in_chunk_size_);
    if (have - need < n) return Step::NeedMore;
    // `buffered_` is the total over all chunk streams. Bytes of an abandoned message are taken off
    // before the limit is tested, as the commit below frees them.
    const uint64_t dropped = fresh ? buffered : 0;
    if (buffered_ - dropped + n > MAX_BUFFERED) {
        error = "RTMP: the server's messages in progress exceed " + std::to_string(MAX_BUFFERED) + " bytes";
        return Step::NeedMore;
    }
    // Commit.
    InChunk& slot = chunks_[id];
    if (fresh) {
        buffered_ -= slot.buffer.size();
        slot.buffer.clear();
    }
    slot.length = st.length;
    slot.timestamp = st.timestamp;
    slot.delta = st.delta;
    slot.stream_id = st.stream_id;
    slot.type = st.type;
    slot.extended = st.extended;
    slot.buffer.insert(slot.buffer.end(), p + need, p + need + n);
    buffered_ += n;
    in_pos_ += need + size_t(n);
    // Counts headers as well as payload; `control` uses it to decide when to acknowledge.
    bytes_read_ += need + n;
    if (slot.buffer.size() < slot.length) return Step::Chunk;
    out.stream_id = slot.stream_id;
    out.type = slot.type;
    out.payload = std::move(slot.buffer);
    // A moved-from vector need not be empty, and the next chunk on this stream is judged by the
    // buffer's size, so it is reset.
    slot.buffer = {};
    buffered_ -= out.payload.size();
    // Belongs to the message being returned and is overwritten by the next one, so `read_media`
    // picks it up before reading on.
    last_timestamp_ = slot.timestamp;
    return Step::Message;
}

support::TextResult<bool> Rtmp::control(const Message& m) {
    // Acknowledges after half the window, so the server does not reach the limit and stop sending:
    // a window of 2,500,000 gives an acknowledgement after 1,250,000 bytes. This is looked at once
    // for each complete message, whatever its type.
    if (bytes_read_ - acknowledged_ >= window_ / 2) {
        acknowledged_ = bytes_read_;
        std::vector<uint8_t> ack;
        // The wire field has 32 bits, so the count sent wraps while `bytes_read_` goes on.
        put32(ack, uint32_t(bytes_read_));
        if (auto e = send_message(2, 3, 0, 0, ack)) return fail(*e);
    }
    const auto& b = m.payload;
    switch (m.type) {
        case 1:
            // A payload under 4 bytes changes nothing.
            if (b.size() >= 4) {
                const uint32_t v = be32(b.data()) & 0x7FFFFFFF;
                // A size of 0 would let chunks carry no payload and no message would ever
                // complete, so it is read as 1. The new size applies from the next chunk on.
                in_chunk_size_ = v == 0 ? 1 : v;
            }
            return true;
        case 4:
            // User control event 6 is a ping; the answer is event 7 with the same four bytes.
            if (b.size() >= 6 && b[1] == 6) {
                std::vector<uint8_t> pong{0x00, 0x07, b[2], b[3], b[4], b[5]};
                if (auto e = send_message(2, 4, 0, 0, pong)) return fail(*e);
            }
            return true;
        case 5:
            // The server's window sets the pace of the acknowledgements above.
            if (b.size() >= 4) window_ = be32(b.data());
            return true;
        case 6:
            if (b.size() >= 4) {
                // The server's bandwidth request is answered with a window of the same size; the
                // limit type after the four bytes is not used.
                if (auto e = send_message(2, 5, 0, 0, {b[0], b[1], b[2], b[3]})) return fail(*e);
            }
            return true;
        // False hands the message to the caller. Besides media and commands that includes the
        // server's own acknowledgements, which the callers pass over.
        default: return false;
    }
}

support::TextResult<Message> Rtmp::read_message() {
    for (;;) {
        Message m;
        std::string error;
        const Step s = take_chunk(m, error);
        if (!error.empty()) return fail(error);
        if (s == Step::NeedMore) {
            // Waits for more bytes up to the read time-out in force, then tries the same chunk
            // again from its start.
            if (auto e = fill()) return fail(*e);
            continue;
        }
        if (s == Step::Chunk) continue;
        auto handled = control(m);
        if (!handled) return fail(handled.error());
        if (!*handled) return m;
        // The observer sees the messages consumed here, after they took effect, and not those that
        // go to the caller.
        if (control_observer) control_observer(m);
    }
}

support::TextResult<std::optional<Message>> Rtmp::poll_message() {
    bool deadline_set = false;
    auto restore = [&] {
        // Restores to no time-out, not to an earlier value, which is the state `publish` leaves
        // behind; a call made before that would lose the time-out set in `open`.
        if (deadline_set) set_read_timeout(0);
    };
    for (;;) {
        Message m;
        std::string error;
        const Step s = take_chunk(m, error);
        if (!error.empty()) {
            restore();
            return fail(error);
        }
        if (s == Step::Chunk) continue;
        if (s == Step::NeedMore) {
            // Nothing more to read now: what is partly here waits for the next call.
            if (!wire_->readable()) {
                restore();
                return std::optional<Message>();
            }
            if (!deadline_set) {
                // Readable does not promise data: part of a TLS record can wake `poll` and still
                // leave the read waiting. The deadline bounds that wait, and it is set at most
                // once per call.
                set_read_timeout(POLL_DEADLINE_MS);
                deadline_set = true;
            }
            if (auto e = fill()) {
                restore();
                return fail(*e);
            }
            continue;
        }
        restore();
        auto handled = control(m);
        if (!handled) return fail(handled.error());
        if (*handled) {
            if (control_observer) control_observer(m);
            // A control message ends the call with an empty result, so at most one complete
            // message is handled per call and the publisher soon gets back to sending.
            return std::optional<Message>();
        }
        return std::optional<Message>(std::move(m));
    }
}

support::TextResult<std::vector<Amf>> Rtmp::await_result(double id) {
    for (;;) {
        auto m = read_message();
        if (!m) return fail(m.error());
        // Whatever arrives before the matching reply is dropped. An `_error` with the right number
        // is returned as well, so callers test the name at index 0.
        if (m->type != 20) continue;
        auto values = flv::decode_all(m->payload);
        if (values.size() >= 2 && (values[0].is_str("_result") || values[0].is_str("_error")) &&
            values[1].kind == Amf::Number && values[1].number == id)
            return values;
    }
}

// ---- sessions ----------------------------------------------------------------------

support::TextResult<std::unique_ptr<Rtmp>> Rtmp::open(const RtmpUrl& url, int timeout_ms) {
    auto addresses = net::resolve_stream(url.host, url.port);
    if (!addresses) {
        const auto& e = addresses.error();
        if (e.stage == net::ConnectError::NoAddress) return fail("RTMP: no address");
        // For `EAI_SYSTEM` the resolver's own text says little; the cause is in the system error
        // code kept beside it.
        std::string text = e.stage == net::ConnectError::BadName ? "invalid host name"
                           : e.code == EAI_SYSTEM                ? net::os_error_text(e.os_code)
                                                                 : ::gai_strerror(e.code);
        return fail("RTMP: " + url.host + ": " + text);
    }
    if (addresses->empty()) return fail("RTMP: no address");
    // The first address is the one tried; if it fails, the others are not.
    auto fd = net::connect_address(addresses->front(), timeout_ms);
    if (!fd)
        return fail("RTMP: cannot connect to " + url.host + ":" + std::to_string(url.port) + ": " +
                    net::os_error_text(fd.error().code));
    // Turns off the delay that TCP uses to gather small writes, which would hold back short
    // commands and audio packets.
    int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Reads wait at most the time-out until publishing starts (playing keeps
    // it); writes keep it for good, so a server that stops taking bytes ends
    // the broadcast instead of holding the publisher's thread.
    net::set_timeouts(*fd, timeout_ms);
    tls::Conn conn{net::TcpStream(*fd)};
    if (url.tls) {
        // The TLS session is set up before the first RTMP byte. The upgrade takes over `conn` and
        // hands back a new one that replaces it.
        auto upgraded = tls::Conn::into_tls_with(std::move(conn), url.host, tls::TlsVerify::system_roots());
        if (!upgraded) return fail("RTMPS: " + upgraded.error().message);
        conn = upgraded.take();
    }
    auto rtmp = std::make_unique<Rtmp>(std::make_unique<ConnWire>(std::move(conn)));
    if (auto e = rtmp->handshake()) return fail(*e);
    // Announces chunks of 0x1000 = 4096 bytes. `OUT_CHUNK_SIZE` has to agree with this, or the
    // server would look for chunk headers in the wrong places. It goes out before the first
    // command, so it covers all that follows.
    if (auto e = rtmp->send_message(2, 1, 0, 0, {0x00, 0x00, 0x10, 0x00})) return fail(*e);
    return rtmp;
}

support::TextResult<std::unique_ptr<Rtmp>> Rtmp::connect(const std::string& url, int timeout_ms) {
    auto parsed = parse_url(url);
    if (!parsed) return fail(parsed.error());
    auto rtmp = open(*parsed, timeout_ms);
    if (!rtmp) return fail(rtmp.error());
    // A refusal destroys the session on return, so the caller gets either a stream that is ready
    // for media or an error.
    if (auto e = (*rtmp)->publish(*parsed)) return fail(*e);
    return rtmp;
}

Error Rtmp::publish(const RtmpUrl& url) {
    const Amf app = Amf::object({{"app", Amf::text(url.app)},
                                 {"type", Amf::text("nonprivate")},
                                 {"flashVer", Amf::text("FMLE/3.0 (compatible; Tavun)")},
                                 {"tcUrl", Amf::text(url.tc_url)},
                                 {"swfUrl", Amf::text("")}});
    // Transaction numbers tie replies to commands, so they differ within a session: 1 to 5 here,
    // and 6 and 7 in `RtmpSink::close`.
    if (auto e = send_command({Amf::text("connect"), Amf::num(1), app}, 0)) return e;
    auto reply = await_result(1);
    if (!reply) return std::string(reply.error());
    if (!(*reply)[0].is_str("_result")) return "RTMP: connect refused: " + describe_reply(*reply);
    // This command and the next are sent without waiting for an answer. Not all servers know them,
    // and `await_result(4)` skips replies with other numbers.
    if (auto e = send_command({Amf::text("releaseStream"), Amf::num(2), Amf::null(), Amf::text(url.key)}, 0)) return e;
    if (auto e = send_command({Amf::text("FCPublish"), Amf::num(3), Amf::null(), Amf::text(url.key)}, 0)) return e;
    if (auto e = send_command({Amf::text("createStream"), Amf::num(4), Amf::null()}, 0)) return e;
    auto created = await_result(4);
    if (!created) return std::string(created.error());
    if (!(*created)[0].is_str("_result")) return "RTMP: createStream refused: " + describe_reply(*created);
    // The server picks this id. The `publish` command and the media after it must carry it.
    stream_id_ = stream_id_of(*created);
    if (auto e = send_command({Amf::text("publish"), Amf::num(5), Amf::null(), Amf::text(url.key), Amf::text("live")},
                              stream_id_))
        return e;
    for (;;) {
        auto m = read_message();
        if (!m) return std::string(m.error());
        if (m->type != 20) continue;
        const auto values = flv::decode_all(m->payload);
        if (values.empty()) continue;
        // Any _error from here on refuses, also one to releaseStream or
        // FCPublish that arrives after the createStream reply (one before it
        // was passed over by the wait for that reply).
        if (values[0].is_str("_error")) return "RTMP: publish refused: " + describe_reply(values);
        if (!values[0].is_str("onStatus")) continue;
        // The first `onStatus` decides: a code other than the start code is a refusal, with the
        // server's own words passed on.
        const auto [code, description] = status_of(values);
        if (code == "NetStream.Publish.Start") {
            // From now on the server may rightly stay silent, so reads get no time-out.
            // `poll_message` sets a short one for itself while it reads.
            set_read_timeout(0);
            return std::nullopt;
        }
        return "RTMP: publish refused: " + code + " " + description;
    }
}

support::TextResult<std::unique_ptr<Rtmp>> Rtmp::play(const std::string& url, int timeout_ms) {
    auto parsed = parse_url(url);
    if (!parsed) return fail(parsed.error());
    auto rtmp = open(*parsed, timeout_ms);
    if (!rtmp) return fail(rtmp.error());
    if (auto e = (*rtmp)->start_play(*parsed)) return fail(*e);
    return rtmp;
}

Error Rtmp::start_play(const RtmpUrl& url) {
    const Amf app = Amf::object({{"app", Amf::text(url.app)},
                                 {"flashVer", Amf::text("LNX 9,0,124,2")},
                                 {"tcUrl", Amf::text(url.tc_url)},
                                 {"fpad", Amf::flag(false)},
                                 {"capabilities", Amf::num(15)},
                                 {"audioCodecs", Amf::num(4071)},
                                 {"videoCodecs", Amf::num(252)},
                                 {"videoFunction", Amf::num(1)}});
    if (auto e = send_command({Amf::text("connect"), Amf::num(1), app}, 0)) return e;
    auto reply = await_result(1);
    if (!reply) return std::string(reply.error());
    if (!(*reply)[0].is_str("_result")) return "RTMP: connect refused: " + describe_reply(*reply);
    // Asks the server to expect acknowledgements within a window of 0x002625A0 = 2,500,000 bytes.
    if (auto e = send_message(2, 5, 0, 0, {0x00, 0x26, 0x25, 0xA0})) return e;
    if (auto e = send_command({Amf::text("createStream"), Amf::num(2), Amf::null()}, 0)) return e;
    auto created = await_result(2);
    if (!created) return std::string(created.error());
    if (!(*created)[0].is_str("_result")) return "RTMP: createStream refused: " + describe_reply(*created);
    stream_id_ = stream_id_of(*created);
    if (auto e = send_command({Amf::text("play"), Amf::num(0), Amf::null(), Amf::text(url.key), Amf::num(-2000)},
                              stream_id_))
        return e;
    // User control event 3 tells the server how much the player buffers: the stream id, then 3000
    // ms.
    std::vector<uint8_t> buffer{0x00, 0x03};
    put32(buffer, stream_id_);
    put32(buffer, 3000);
    if (auto e = send_message(2, 4, 0, 0, buffer)) return e;
    for (;;) {
        auto m = read_message();
        if (!m) return std::string(m.error());
        if (m->type != 20) continue;
        const auto values = flv::decode_all(m->payload);
        if (values.empty()) continue;
        if (values[0].is_str("_error")) return "RTMP: play refused: " + describe_reply(values);
        if (!values[0].is_str("onStatus")) continue;
        const auto [code, description] = status_of(values);
        // Unlike in `publish`, the read time-out stays, so a stream that falls silent ends
        // `read_media` with an error instead of holding it for good.
        if (code == "NetStream.Play.Start") return std::nullopt;
        // Other codes, such as a reset notice ahead of the start, are passed over and the wait
        // goes on.
        if (contains(code, "Failed") || contains(code, "StreamNotFound") || contains(code, "BadName"))
            return "RTMP: play refused: " + code + " " + description;
    }
}

support::TextResult<std::optional<Media>> Rtmp::read_media() {
    for (;;) {
        auto m = read_message();
        if (!m) return fail(m.error());
        // Types 8, 9 and 18 are audio, video and data such as metadata; they are returned
        // undecoded with their timestamp.
        if (m->type == 8 || m->type == 9 || m->type == 18)
            return std::optional<Media>(Media{last_timestamp_, m->type, std::move(m->payload)});
        if (m->type != 20) continue;
        const auto values = flv::decode_all(m->payload);
        if (values.empty() || !values[0].is_str("onStatus")) continue;
        const std::string code = status_of(values).first;
        // An empty result is the end of the stream as told by the server; a lost connection comes
        // back as an error instead.
        if (code == "NetStream.Play.Stop" || code == "NetStream.Play.UnpublishNotify" || contains(code, "Failed"))
            return std::optional<Media>();
    }
}

// ---- sink ----------------------------------------------------------------------------

support::TextResult<std::unique_ptr<RtmpSink>> RtmpSink::open(const std::string& url, int timeout_ms) {
    auto rtmp = Rtmp::connect(url, timeout_ms);
    if (!rtmp) return fail(rtmp.error());
    return std::make_unique<RtmpSink>(rtmp.take());
}

uint32_t RtmpSink::stamp(uint64_t pts_ms) {
    // The first packet stamped, audio or video, becomes time 0 for both. With a base of 5000, 5040
    // gives 40, and 4990 gives 0 rather than wrapping to a huge value.
    if (!time_base_) {
        time_base_ = pts_ms;
        return 0;
    }
    return pts_ms < *time_base_ ? 0 : uint32_t(pts_ms - *time_base_);
}

Error RtmpSink::send_metadata() {
    // Without a call to `start` there is nothing to describe, and the stream goes on without
    // metadata.
    if (!info_) return std::nullopt;
    const StreamInfo& i = *info_;
    Amf::Properties meta = {{"width", Amf::num(i.width)},
                            {"height", Amf::num(i.height)},
                            {"framerate", Amf::num(i.fps)},
                            {"videocodecid", Amf::num(7)},
                            {"videodatarate", Amf::num(i.bitrate / 1000.0)},
                            {"encoder", Amf::text("Tavun")}};
    if (i.audio) {
        meta.emplace_back("audiocodecid", Amf::num(i.audio->codec == AudioCodec::Pcmu ? 8 : 10));
        meta.emplace_back("audiosamplerate", Amf::num(i.audio->sample_rate));
        meta.emplace_back("audiochannels", Amf::num(i.audio->channels));
        meta.emplace_back("stereo", Amf::flag(i.audio->channels >= 2));
    }
    return rtmp_->send_message(
        5, 18, rtmp_->stream_id(), 0,
        flv::encode_all({Amf::text("@setDataFrame"), Amf::text("onMetaData"), Amf::ecma(std::move(meta))}));
}

SinkError RtmpSink::start(const StreamInfo& info) {
    // Nothing is sent yet: the session is already publishing, and the metadata goes out just ahead
    // of the first header.
    info_ = info;
    return std::nullopt;
}

SinkError RtmpSink::audio(const AudioPacket& packet) {
    if (!info_ || !info_->audio) return std::nullopt;
    // With video expected, audio is dropped until the video header is out, so the first picture
    // sets the time base and the audio does not run ahead of it.
    if (info_->video && !video_header_) return std::nullopt;
    const AudioInfo& a = *info_->audio;
    const uint32_t ts = stamp(packet.pts_ms);
    if (!audio_header_sent_) {
        // The server needs metadata, then the codec header, then frames. Whichever of `audio` and
        // `video` comes first sends the metadata, and the flag keeps the other from repeating it.
        if (!metadata_sent_) {
            if (auto e = send_metadata()) return e;
            metadata_sent_ = true;
        }
        // No header is sent when `audio_header` gives none; the flag is set all the same, so it is
        // not asked again.
        if (auto header = flv::audio_header(a.codec, a.config))
            if (auto e = rtmp_->send_message(4, 8, rtmp_->stream_id(), ts, *header)) return e;
        audio_header_sent_ = true;
    }
    return rtmp_->send_message(4, 8, rtmp_->stream_id(), ts, flv::audio_body(a.codec, a.channels, packet.data));
}

SinkError RtmpSink::video(const VideoPacket& packet) {
    // A server message waiting is looked at, never waited for.
    auto polled = rtmp_->poll_message();
    if (!polled) return std::string(polled.error());
    // Messages other than commands are dropped here.
    if (*polled && (*polled)->type == 20) {
        const auto values = flv::decode_all((*polled)->payload);
        if (values.size() >= 4 && values[0].is_str("onStatus")) {
            if (const Amf* c = values[3].get("code"); c && c->kind == Amf::Str)
                if (contains(c->str, "Failed") || contains(c->str, "BadName") || contains(c->str, "Unpublish"))
                    return "RTMP: server stopped the stream: " + c->str;
        }
    }
    if (packet.key) {
        if (auto sets = h264::parameter_sets(h264::view(packet.data))) {
            auto record = mp4::avcc_record({sets->first}, {sets->second});
            // The header goes out ahead of the first key picture and again when the parameter sets
            // change, so the pictures after it are decoded with the right ones.
            if (!video_header_ || *video_header_ != record) {
                if (!metadata_sent_) {
                    if (auto e = send_metadata()) return e;
                    metadata_sent_ = true;
                }
                // Header and picture come from the same packet and get the same time; for the
                // first header that is 0 unless audio has already set the base.
                const uint32_t ts = stamp(packet.pts_ms);
                if (auto e = rtmp_->send_message(6, 9, rtmp_->stream_id(), ts,
                                                 flv::video_body(flv::VideoPayload::of_config(record))))
                    return e;
                // Kept only once the send has succeeded, because `audio` and the test below take a
                // stored header as one the server has.
                video_header_ = std::move(record);
            }
        }
    }
    // Pictures ahead of the first key picture with parameter sets are dropped without an error, as
    // a player could not decode them.
    if (!video_header_) return std::nullopt;
    return rtmp_->send_message(6, 9, rtmp_->stream_id(), stamp(packet.pts_ms),
                               flv::video_body(flv::VideoPayload::of_frame(packet)));
}

// Failures are ignored and no reply is awaited, since the connection may already be gone when the
// sink closes.
void RtmpSink::close() {
    (void)rtmp_->send_command({Amf::text("FCUnpublish"), Amf::num(6), Amf::null()}, 0);
    (void)rtmp_->send_command({Amf::text("deleteStream"), Amf::num(7), Amf::null(), Amf::num(rtmp_->stream_id())}, 0);
}

}  // namespace tavun::stream::rtmp
