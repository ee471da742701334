// redis: the Redis client behind type-13 values. A client speaks RESP 2
// over one plain TCP connection, one request and one reply at a time, and
// carries an in-memory store of strings and hashes that answers while it is
// offline and for a command whose exchange failed.
//
// Values are bytes throughout (keys, fields, values and replies are never
// re-encoded). A failed or timed-out exchange closes the connection, so a
// late reply is never taken for the answer to the next command; an answer
// the server gave is final (an error reply is a failure, never replaced by
// the in-memory copy). Replies are read under caps on line length, bulk
// length and nesting; an array of any size is read, growing as its
// elements arrive, so that what it holds is what the bytes brought (a hash
// holds up to 2^32 fields). No operation raises a script exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavun::redis {

struct RespValue {
    enum class Type : uint8_t { SimpleString, Error, Integer, Bulk, Null, Array };
    Type type = Type::Null;
    std::string text;  // SimpleString, Error, Bulk
    int64_t integer = 0;
    std::vector<RespValue> items;  // Array
};

// Caps on what a reply may announce.
// Redis's own bound on an inline line (64 KiB); a longer status or error line is refused.
inline constexpr size_t MAX_LINE = 64 * 1024;
// Redis's proto-max-bulk-len default: no server sends a longer string.
inline constexpr int64_t MAX_BULK = 512LL * 1024 * 1024;
// Depth guard for the recursive reader: real replies nest a few levels.
inline constexpr int MAX_DEPTH = 32;

// "*{count}\r\n" then "${length}\r\n{bytes}\r\n" per word.
std::string encode_resp_command(const std::vector<std::string>& words);

// A source of bytes for the reply parser: returns bytes read (0 at the end)
// or -1 on an error.
struct ByteSource {
    virtual ~ByteSource() = default;
    virtual long read(char* buffer, size_t length) = 0;
};

// A buffered reader over a source.
class Reader {
public:
    explicit Reader(ByteSource& source) : source_(source) {}
    // One byte, or nothing at the end or on an error.
    std::optional<char> byte();
    // Up to and including a line feed; nothing when the line exceeds MAX_LINE
    // or the source fails. At the end the line is whatever arrived.
    std::optional<std::string> line();
    // Exactly n bytes, or nothing.
    std::optional<std::string> exact(size_t n);
    // Whether bytes are buffered beyond what was read.
    bool has_buffered() const { return at_ < buffer_.size(); }

private:
    bool fill();
    ByteSource& source_;
    std::string buffer_;
    size_t at_ = 0;
};

// One reply, or the failure text.
struct ReplyResult {
    std::optional<RespValue> value;
    std::string error;
};
ReplyResult read_reply(Reader& reader);

}  // namespace tavun::redis
