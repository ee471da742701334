// HTTP/2 building blocks: the frame codec (9-octet header, then the
// payload), the HPACK header-compression context with its integer and
// string primitives, and Http2Connection, a per-connection holder that
// answers control frames and collects the headers and data of streams.
// Pure byte work with no I/O; the script built-ins tavun_http2_* sit on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/work_count.h"

namespace tavun::http2 {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// ---- frames ----
struct Frame {
    std::string payload;
    uint32_t stream_id = 0;  // bit 31 always clear
    uint8_t type = 0;
    uint8_t flags = 0;
};
struct Parsed {
    Frame frame;
    size_t consumed = 0;
};
// None while the buffer holds less than one whole frame.
std::optional<Parsed> parse_frame(std::string_view buf);
std::string serialize_frame(const Frame& f);

// ---- HPACK primitives (RFC 7541 section 5) ----
// Each gives an empty text on success, else the error; `pos` advances as
// far as reading went and never passes the end of `in`.
std::string decode_integer(std::string_view in, size_t& pos, int prefix_bits, uint8_t mask, uint64_t& value);
void encode_integer(uint64_t value, int prefix_bits, uint8_t high_bits, std::string& out);
std::string decode_string(std::string_view in, size_t& pos, std::string& text);
void encode_string(std::string_view text, std::string& out);

// The static Huffman code of RFC 7541 Appendix B. huffman_decode fails on
// a code that runs into EOS, padding longer than 7 bits or padding that is
// not the most significant bits of EOS (all ones).
bool huffman_decode(std::string_view in, std::string& out);
void huffman_encode(std::string_view in, std::string& out);
size_t huffman_length(std::string_view in);

// Bounds of what a peer may make a decoder hold.
inline constexpr uint32_t HPACK_MAX_TABLE = 4096;       // the table size a context starts with
// A size update may name any size, but the table holds at most this many
// octets (in the table's measure): a peer that raised it to 4 GiB would
// otherwise make each connection hold that much. The oldest entries past
// it are dropped, so only a peer that addresses them gets an index error.
inline constexpr size_t HPACK_TABLE_HOLD = 65536;
inline constexpr size_t HPACK_MAX_LIST = 65536;         // decoded octets, 32 per field included
inline constexpr size_t HPACK_MAX_FIELDS = 1000;

class HpackContext {
public:
    explicit HpackContext(uint32_t max_size = HPACK_MAX_TABLE) : max_size_(max_size) {}
    struct Match {
        bool exact = false;
        size_t index = 0;
        bool name = false;
        size_t name_index = 0;
    };
    Match find_entry(std::string_view name, std::string_view value) const;
    void insert_dynamic(std::string name, std::string value);
    // The fields in block order, or the error text.
    std::variant<HeaderList, std::string> decode(std::string_view block);
    std::string encode(const HeaderList& headers);
    std::optional<std::pair<std::string_view, std::string_view>> lookup(size_t index) const;
    size_t size() const { return size_; }
    uint32_t max_size() const { return max_size_; }
    size_t entries() const { return table_.size(); }

private:
    void evict_to(size_t limit);
    size_t held_limit() const { return std::min<size_t>(max_size_, HPACK_TABLE_HOLD); }
    std::deque<Header> table_;  // newest first
    uint32_t max_size_;
    size_t size_ = 0;
};

// ---- connection state ----
struct Http2Stream {
    HeaderList headers;
    std::string data;
    uint32_t id = 0;
    int32_t window = 65535;
    uint8_t state = 0;  // 0 created, 1 open, 3 ended by the peer
};

class Http2Connection {
public:
    HpackContext encoder;
    HpackContext decoder;
    std::deque<Http2Stream> streams;
    int32_t window = 65535;

    // An error text, a reply to send, or nothing.
    std::variant<std::monostate, Frame, std::string> process_frame(const Frame& f);
    static Frame build_ping(uint8_t flags, std::string_view opaque8);
    static Frame build_data_frame(uint32_t stream_id, std::string_view payload, uint8_t flags);
    Frame build_headers_frame(uint32_t stream_id, const HeaderList& headers, uint8_t flags);
    static Frame build_window_update(uint32_t stream_id, uint32_t increment);
    static Frame build_settings_frame(bool ack);
    // The record of `id` (the first with it, in creation order), appended
    // when there is none. Found through an index of id to position, so a
    // peer opening many streams costs linear time, not quadratic; the index
    // follows `streams` as long as records are only appended to it.
    Http2Stream& get_or_create_stream(uint32_t id);

private:
    void reindex_streams();
    std::unordered_map<uint32_t, size_t, std::hash<uint32_t>,
                       support::work::CountingEqual<uint32_t, support::work::HTTP2_STREAM_PROBES>>
        stream_at_;
};

inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace tavun::http2
