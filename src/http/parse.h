// http/parse: the HTTP/1.x request reader shared by live connections and the
// in-memory path. The reader pulls bytes through `fill` into one 8 KiB
// buffer that lives as long as the connection, so the bytes of a pipelined
// request stay buffered for the next call.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http.h"

namespace tavun::http {

struct Reader {
    // Reads into the buffer: bytes read, 0 at the end of the stream, -1 on
    // an error (a time-out included).
    std::function<long(char* into, size_t length)> fill;
    std::string buffer = std::string(8192, '\0');
    size_t pos = 0;
    size_t len = 0;
    // Bytes of the current request consumed so far: a failed read after
    // the first of them is answered 408, before it the connection closes.
    size_t request_bytes = 0;
    // Whether the end of input before a request line is answered 400 (the
    // in-memory path) instead of closing silently.
    bool answer_empty = false;
    // Called before reading the body with its announced length (0 for a
    // chunked body), and for each chunk's size.
    std::function<void(uint64_t)> on_body_bytes;
    // Writes the interim answer "100 Continue" to the client (unset: the
    // in-memory path, which has none to write to).
    std::function<void(std::string_view)> send_interim;
};

inline constexpr std::string_view CONTINUE_ANSWER = "HTTP/1.1 100 Continue\r\n\r\n";

inline constexpr size_t HEAD_BUDGET = 65536;
inline constexpr size_t CHUNK_LINE_BUDGET = 1024;

// Appends one line (through the next line feed, or to the end of the
// stream) to `line`; the bytes appended (0 at the end of the stream), or the
// error: 431 past the budget, 408 on a failed read.
std::variant<size_t, ParseError> read_line_limited(Reader& r, std::string& line, size_t& budget);
// The chunked body, or 400, 408, 413 or 431.
std::variant<std::string, ParseError> read_chunked_body(Reader& r, uint64_t max_body);
// The extent of a request whose bytes are still arriving, judged as
// read_request reads them, without consuming anything: the event loop keeps
// a connection while the answer is MORE and hands its bytes to a worker once
// the request is COMPLETE (head and body, `length` bytes) or the parser
// would answer them at once without reading more (PARSER: a refusal such as
// 400, 413 or 431). It is fed the same growing buffer each time; every byte
// is looked at once (a line's search goes on where it stopped). `interim`:
// the head asked for 100 Continue and nothing of the body is there yet.
class RequestScanner {
public:
    enum class State { MORE, COMPLETE, PARSER };
    struct Extent {
        State state;
        size_t length;
        bool interim;
    };
    explicit RequestScanner(uint64_t max_body);
    Extent feed(std::string_view all);
    // The head's length once it is complete, else 0.
    size_t head_length() const { return head_; }

private:
    enum class Phase { LEADING, HEAD, LENGTH, CHUNK_SIZE, CHUNK_DATA, TRAILERS, DONE, PARSER };
    std::optional<std::string_view> next_line(std::string_view all);
    bool begin_body();
    Extent to_parser();
    Extent waiting(std::string_view all);

    uint64_t max_body_;
    Phase phase_ = Phase::LEADING;
    size_t pos_ = 0;       // bytes judged
    size_t searched_ = 0;  // where the search for the next line feed goes on
    size_t head_ = 0;
    bool version_11_ = false;
    bool chunked_ = false, other_encoding_ = false, framing_bad_ = false;
    std::optional<uint64_t> length_;
    bool expect_seen_ = false, expects_continue_ = false;
    uint64_t body_ = 0;   // chunk bytes announced so far
    uint64_t chunk_ = 0;  // the current chunk's size
};

// Whether a request path holds no CR, LF or NUL as sent and no NUL once
// percent-decoded: a raw CR or LF would split the head, and a NUL names no
// file (it would cut a file name short), so such a path is answered 400
// before any route or file sees it. Other encoded control bytes are the
// route's to judge, as they are in a query.
bool path_is_clean(std::string_view path);
// One whole request. ParseError{0, false}: the stream ended before a
// request line (nothing to answer).
std::optional<ParseError> read_request(Reader& r, HttpRequest& out, uint64_t max_body);

}  // namespace tavun::http
