// RESP 2 encoding and the capped reply parser: see redis.h.
#include <charconv>

#include "redis/redis.h"

namespace tavun::redis {

// Each word is preceded by its length in bytes, so it may hold spaces, line breaks or NULs without
// quoting. The words GET and k become "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
std::string encode_resp_command(const std::vector<std::string>& words) {
    std::string out = "*" + std::to_string(words.size()) + "\r\n";
    for (const std::string& w : words) {
        out += "$" + std::to_string(w.size()) + "\r\n";
        out += w;
        out += "\r\n";
    }
    return out;
}

// Pulls at most 8192 more bytes from the source. The buffer is reset only once it is fully
// consumed, which keeps it from growing with the connection's lifetime. False covers both the end
// of the input and an error.
bool Reader::fill() {
    if (at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
    }
    char chunk[8192];
    long n = source_.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<char> Reader::byte() {
    if (at_ == buffer_.size() && !fill()) return std::nullopt;
    return buffer_[at_++];
}

// Gathers pieces across refills until a line feed is found. If the source ends first the result is
// nothing, and the bytes already taken are not put back.
std::optional<std::string> Reader::line() {
    std::string out;
    for (;;) {
        size_t lf = buffer_.find('\n', at_);
        if (lf != std::string::npos) {
            out.append(buffer_, at_, lf + 1 - at_);
            at_ = lf + 1;
            break;
        }
        out.append(buffer_, at_, std::string::npos);
        at_ = buffer_.size();
        // Checked before each refill, so a peer that never sends a line feed cannot make the
        // string grow without bound.
        if (out.size() > MAX_LINE) return std::nullopt;
        if (!fill()) return std::nullopt;
    }
    // The line ending is still attached here, hence the extra 2: 65536 bytes of text plus CR LF
    // make 65538 and pass.
    if (out.size() > MAX_LINE + 2) return std::nullopt;
    if (out.size() >= 2 && out[out.size() - 2] == '\r')
        out.resize(out.size() - 2);
    else if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// For n = 0 it returns an empty string without touching the source, which is how an empty bulk
// body is read. On failure the bytes already consumed are lost, so the reader cannot resume at a
// reply boundary.
std::optional<std::string> Reader::exact(size_t n) {
    std::string out;
    while (out.size() < n) {
        if (at_ == buffer_.size() && !fill()) return std::nullopt;
        size_t take = std::min(n - out.size(), buffer_.size() - at_);
        out.append(buffer_, at_, take);
        at_ += take;
    }
    return out;
}

namespace {

// Unlike a plain conversion, this tells a bad number from 0: empty text, trailing characters and
// overflow give nothing.
std::optional<int64_t> decimal(const std::string& s) {
    int64_t v = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    return v;
}

ReplyResult fail(std::string text) { return ReplyResult{std::nullopt, std::move(text)}; }

// Reads one reply, calling itself for array elements. The outermost reply has depth 0, so depth 32
// is still read and 33 is refused before any of its bytes are consumed.
ReplyResult read_at(Reader& reader, int depth) {
    if (depth > MAX_DEPTH) return fail("RESP reply nested too deeply");
    std::optional<char> prefix = reader.byte();
    if (!prefix) return fail("connection closed");
    std::optional<std::string> line = reader.line();
    if (!line) return fail("RESP line missing or too long");
    RespValue v;
    switch (*prefix) {
        case '+':
            v.type = RespValue::Type::SimpleString;
            v.text = std::move(*line);
            return ReplyResult{std::move(v), {}};
        case '-':
            v.type = RespValue::Type::Error;
            v.text = std::move(*line);
            return ReplyResult{std::move(v), {}};
        case ':': {
            std::optional<int64_t> n = decimal(*line);
            if (!n) return fail("RESP integer does not parse");
            v.type = RespValue::Type::Integer;
            v.integer = *n;
            return ReplyResult{std::move(v), {}};
        }
        case '$': {
            std::optional<int64_t> n = decimal(*line);
            if (!n) return fail("RESP bulk length does not parse");
            // A negative length, as in "$-1", is the null reply. A default RespValue already has
            // type Null.
            if (*n < 0) return ReplyResult{RespValue{}, {}};
            // Must come before the body is read, since exact would go on collecting up to the
            // announced length.
            if (*n > MAX_BULK) return fail("RESP bulk length too large");
            std::optional<std::string> body = reader.exact(static_cast<size_t>(*n));
            std::optional<std::string> end = reader.exact(2);
            if (!body || !end) return fail("connection closed");
            // The two bytes after the body must be CR LF; anything else means the length and the
            // data disagree, and later replies could not be located.
            if (*end != "\r\n") return fail("RESP bulk string not terminated");
            v.type = RespValue::Type::Bulk;
            v.text = std::move(*body);
            return ReplyResult{std::move(v), {}};
        }
        case '*': {
            std::optional<int64_t> n = decimal(*line);
            if (!n) return fail("RESP array size does not parse");
            if (*n < 0) return ReplyResult{RespValue{}, {}};
            // Nothing is reserved by the announced count: each element is
            // added as it is read, so a count no bytes follow costs nothing.
            v.type = RespValue::Type::Array;
            for (int64_t i = 0; i < *n; ++i) {
                ReplyResult item = read_at(reader, depth + 1);
                // A failed element fails the whole array and its error text is passed up
                // unchanged; elements read so far are dropped.
                if (!item.value) return item;
                v.items.push_back(std::move(*item.value));
            }
            return ReplyResult{std::move(v), {}};
        }
        default:
            return fail("Invalid RESP type prefix: " + std::to_string(static_cast<unsigned char>(*prefix)));
    }
}

}  // namespace

ReplyResult read_reply(Reader& reader) { return read_at(reader, 0); }

}  // namespace tavun::redis
