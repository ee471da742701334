// The HTTP/2 frame codec and Http2Connection's answers to control frames.
#include "http2/http2.h"

namespace tavun::http2 {
namespace {
// The caller makes sure four bytes exist from `at`. Each goes through unsigned char first, because
// a plain char of 0xFF may be negative and its sign bits would spill over the higher bytes.
uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t{static_cast<unsigned char>(s[at])} << 24) | (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(s[at + 3])};
}
void put32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
// The sum is taken in 64 bits because it can pass the int32_t range: 2147483000 plus 1000 is held
// at 2147483647.
int32_t add_window(int32_t w, uint32_t inc) {
    int64_t sum = int64_t{w} + inc;
    return sum > 2147483647 ? 2147483647 : static_cast<int32_t>(sum);
}
}  // namespace

// Nothing is returned until a whole frame is in the buffer, so a caller can keep the bytes and try
// again with more. A header announcing 5 bytes needs 14 in all; with 13 there is no result, with
// 20 `consumed` is 14 and the other 6 are left alone.
std::optional<Parsed> parse_frame(std::string_view buf) {
    if (buf.size() < 9) return std::nullopt;
    size_t len = (size_t{static_cast<unsigned char>(buf[0])} << 16) | (size_t{static_cast<unsigned char>(buf[1])} << 8) |
                 size_t{static_cast<unsigned char>(buf[2])};
    // Subtracting is sound only after the check for 9 bytes above; on a shorter buffer the
    // unsigned difference would wrap.
    if (buf.size() - 9 < len) return std::nullopt;
    Parsed p;
    p.frame.type = static_cast<uint8_t>(buf[3]);
    p.frame.flags = static_cast<uint8_t>(buf[4]);
    // The top bit of the stream field is reserved in HTTP/2 and is not part of the id.
    p.frame.stream_id = be32(buf, 5) & 0x7FFFFFFFu;
    p.frame.payload.assign(buf.substr(9, len));
    p.consumed = 9 + len;
    return p;
}

std::string serialize_frame(const Frame& f) {
    // The length field holds 24 bits; a longer payload is cut to it so the
    // header never lies about what follows.
    size_t len = f.payload.size() > 0xFFFFFF ? 0xFFFFFF : f.payload.size();
    std::string out;
    out.reserve(9 + len);
    out.push_back(static_cast<char>((len >> 16) & 0xFF));
    out.push_back(static_cast<char>((len >> 8) & 0xFF));
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(f.type));
    out.push_back(static_cast<char>(f.flags));
    put32(out, f.stream_id & 0x7FFFFFFFu);
    out.append(f.payload, 0, len);
    return out;
}

// Positions are rebuilt from scratch, as old ones may point at other records. When an id occurs
// twice, emplace keeps the first position. The whole length is added to the work counter, so
// repeated rebuilds show up there.
void Http2Connection::reindex_streams() {
    stream_at_.clear();
    support::work::add(support::work::HTTP2_STREAM_PROBES, streams.size());
    for (size_t i = 0; i < streams.size(); ++i) stream_at_.emplace(streams[i].id, i);
}

Http2Stream& Http2Connection::get_or_create_stream(uint32_t id) {
    // Records put into `streams` by hand, or changed there, are caught by
    // the count and the id check, and the index is made again.
    if (stream_at_.size() != streams.size()) reindex_streams();
    auto it = stream_at_.find(id);
    if (it != stream_at_.end()) {
        if (it->second < streams.size() && streams[it->second].id == id) return streams[it->second];
        reindex_streams();
        it = stream_at_.find(id);
        if (it != stream_at_.end()) return streams[it->second];
    }
    Http2Stream& s = streams.emplace_back();
    s.id = id;
    stream_at_.emplace(id, streams.size() - 1);
    return s;
}

// The result tells the caller what to do: monostate means nothing to send, a Frame is the reply to
// send, and a string is the header decoding error. Frame types without a case change nothing.
std::variant<std::monostate, Frame, std::string> Http2Connection::process_frame(const Frame& f) {
    switch (f.type) {
        case 0: {
            Http2Stream& s = get_or_create_stream(f.stream_id);
            s.data += f.payload;
            if (f.flags & 1) s.state = 3;
            return std::monostate{};
        }
        case 1: {
            // Decoding comes before the stream lookup, so a block that fails creates no stream.
            // The decoder belongs to the connection and carries its table from block to block, so
            // header frames must be passed in the order they arrived.
            auto r = decoder.decode(f.payload);
            if (auto* err = std::get_if<std::string>(&r)) return *err;
            Http2Stream& s = get_or_create_stream(f.stream_id);
            for (auto& h : std::get<HeaderList>(r)) s.headers.push_back(std::move(h));
            s.state = (f.flags & 1) ? 3 : 1;
            return std::monostate{};
        }
        case 4:
            // An acknowledgement gets no answer; otherwise two peers would acknowledge each other
            // without end.
            if (f.flags & 1) return std::monostate{};
            return build_settings_frame(true);
        case 6:
            // Answers to our own pings and payloads under 8 bytes get no reply; a request gets its
            // 8 bytes back with the ack flag.
            if ((f.flags & 1) || f.payload.size() < 8) return std::monostate{};
            return build_ping(1, std::string_view(f.payload).substr(0, 8));
        case 8:
            if (f.payload.size() >= 4) {
                uint32_t inc = be32(f.payload, 0) & 0x7FFFFFFFu;
                // Stream 0 stands for the connection as a whole; any other id credits that
                // stream's window, creating its record if needed.
                if (f.stream_id == 0) window = add_window(window, inc);
                else {
                    Http2Stream& s = get_or_create_stream(f.stream_id);
                    s.window = add_window(s.window, inc);
                }
            }
            return std::monostate{};
        default: return std::monostate{};
    }
}

// The payload is exactly 8 bytes whatever is passed: "abc" is followed by five zero bytes, and
// longer input is cut.
Frame Http2Connection::build_ping(uint8_t flags, std::string_view opaque8) {
    Frame f;
    f.type = 6;
    f.flags = flags;
    f.payload.assign(opaque8.substr(0, 8));
    f.payload.resize(8, '\0');
    return f;
}

// Only builds the frame: no window is charged and no stream state changes here.
Frame Http2Connection::build_data_frame(uint32_t stream_id, std::string_view payload, uint8_t flags) {
    Frame f;
    f.type = 0;
    f.flags = flags;
    f.stream_id = stream_id & 0x7FFFFFFFu;
    f.payload.assign(payload);
    return f;
}

Frame Http2Connection::build_headers_frame(uint32_t stream_id, const HeaderList& headers, uint8_t flags) {
    Frame f;
    f.type = 1;
    // Flag 4 marks the end of the header block, which is whole in this one frame; flags of 1
    // therefore go out as 5.
    f.flags = flags | 4;
    f.stream_id = stream_id & 0x7FFFFFFFu;
    // Encoding can change the connection's compression table, so frames must be sent in the order
    // they were built.
    f.payload = encoder.encode(headers);
    return f;
}

Frame Http2Connection::build_window_update(uint32_t stream_id, uint32_t increment) {
    Frame f;
    f.type = 8;
    f.stream_id = stream_id & 0x7FFFFFFFu;
    put32(f.payload, increment & 0x7FFFFFFFu);
    return f;
}

Frame Http2Connection::build_settings_frame(bool ack) {
    Frame f;
    f.type = 4;
    f.flags = ack ? 1 : 0;
    // An acknowledgement must have an empty payload in HTTP/2, so our own settings go only into
    // the other form.
    if (!ack) {
        static constexpr unsigned char OWN[18] = {0, 3, 0, 0, 0, 0x64, 0, 4, 0, 0, 0xFF, 0xFF, 0, 5, 0, 0, 0x40, 0};
        f.payload.assign(reinterpret_cast<const char*>(OWN), sizeof OWN);
    }
    return f;
}

}  // namespace tavun::http2
