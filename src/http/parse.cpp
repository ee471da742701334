// Request heads and bodies: the line reader with its budgets, the request
// line, header lines and the two body framings.
#include "http/parse.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/ascii.h"
#include "value/utf8.h"

namespace tavun::http {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

bool blank(std::string_view s) {
    for (char c : s)
        if (!ascii_space(c)) return false;
    return true;
}

// An unsigned number of digits only, in base 10 or 16. A sign is refused:
// a front server that takes "+3" for no length at all would forward three
// bytes that this server reads as the body, and the next request would
// begin inside it.
std::optional<uint64_t> parse_unsigned(std::string_view s, int base) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

bool fill_buffer(Reader& r, bool& failed) {
    failed = false;
    long n = r.fill(r.buffer.data(), r.buffer.size());
    if (n < 0) {
        failed = true;
        return false;
    }
    r.pos = 0;
    r.len = static_cast<size_t>(n);
    return n > 0;
}

// Exactly n bytes appended to `out`; 0 when they arrived, else 400 at an
// early end of the stream and 408 when a read failed (its time-out or the
// body's deadline).
uint16_t read_exact(Reader& r, std::string& out, uint64_t n) {
    while (n > 0) {
        if (r.pos == r.len) {
            bool failed;
            if (!fill_buffer(r, failed)) return failed ? 408 : 400;
        }
        size_t take = std::min<uint64_t>(n, r.len - r.pos);
        out.append(r.buffer.data() + r.pos, take);
        r.pos += take;
        r.request_bytes += take;
        n -= take;
    }
    return 0;
}

std::string lossy_line(const std::string& line) { return value::utf8::lossy(line); }

bool control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A request line holds no control byte but the tabs between its words and
// its line end: a CR or NUL inside it is not read alike by every server.
bool request_line_clean(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line)
        if (c != '\t' && control_byte(static_cast<unsigned char>(c))) return false;
    return true;
}

// A header line holds no CR but in its line end and no NUL: some servers
// end a line at a bare CR and some cut a value at a NUL, so such a line is
// read differently by a front server and this one.
bool header_line_clean(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
}

}  // namespace

bool path_is_clean(std::string_view path) {
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    const std::string decoded = url_decode_bytes(path, false);
    return decoded.find('\0') == std::string::npos;
}

std::variant<size_t, ParseError> read_line_limited(Reader& r, std::string& line, size_t& budget) {
    size_t appended = 0;
    for (;;) {
        if (r.pos == r.len) {
            bool failed;
            if (!fill_buffer(r, failed)) {
                if (failed) return ParseError{408, r.request_bytes > 0};
                return appended;
            }
        }
        const char* s = r.buffer.data() + r.pos;
        size_t avail = r.len - r.pos;
        const void* nl = std::memchr(s, '\n', avail);
        size_t piece = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s) + 1 : avail;
        if (piece > budget) return ParseError{431, true};
        budget -= piece;
        line.append(s, piece);
        r.pos += piece;
        r.request_bytes += piece;
        appended += piece;
        if (nl) return appended;
    }
}

std::variant<std::string, ParseError> read_chunked_body(Reader& r, uint64_t max_body) {
    std::string body;
    for (;;) {
        std::string line;
        size_t budget = CHUNK_LINE_BUDGET;
        auto got = read_line_limited(r, line, budget);
        if (auto* e = std::get_if<ParseError>(&got)) return *e;
        if (std::get<size_t>(got) == 0) return ParseError{400};
        // A chunk-size line (its extensions too) and a trailer line follow
        // the header lines' rule: a bare CR or a NUL in one is read
        // differently by a front server.
        if (!header_line_clean(line)) return ParseError{400};
        std::string text = lossy_line(line);
        std::string_view size_text = trim(text);
        if (size_t semi = size_text.find(';'); semi != std::string_view::npos) size_text = trim(size_text.substr(0, semi));
        std::optional<uint64_t> size = parse_unsigned(size_text, 16);
        if (!size) return ParseError{400};
        if (*size == 0) {
            for (;;) {
                std::string trailer;
                size_t tb = HEAD_BUDGET;
                auto t = read_line_limited(r, trailer, tb);
                if (auto* e = std::get_if<ParseError>(&t)) return *e;
                if (std::get<size_t>(t) == 0) return body;
                if (!header_line_clean(trailer)) return ParseError{400};
                if (blank(trailer)) return body;
            }
        }
        if (*size > max_body || body.size() + *size > max_body) return ParseError{413};
        if (r.on_body_bytes) r.on_body_bytes(*size);
        if (uint16_t e = read_exact(r, body, *size)) return ParseError{e};
        // The chunk must end with CRLF: anything else means the two ends
        // disagree about the framing.
        std::string end;
        if (uint16_t e = read_exact(r, end, 2)) return ParseError{e};
        if (end != "\r\n") return ParseError{400};
    }
}

std::optional<ParseError> read_request(Reader& r, HttpRequest& out, uint64_t max_body) {
    size_t budget = HEAD_BUDGET;
    std::string line;
    for (;;) {
        line.clear();
        auto got = read_line_limited(r, line, budget);
        if (auto* e = std::get_if<ParseError>(&got)) return *e;
        if (std::get<size_t>(got) == 0) return r.answer_empty ? ParseError{400} : ParseError{0, false};
        if (!blank(line)) break;
    }
    if (!request_line_clean(line)) return ParseError{400};
    {
        std::string text = lossy_line(line);
        std::vector<std::string_view> pieces;
        std::string_view rest = trim(text);
        while (!rest.empty() && pieces.size() < 3) {
            size_t end = 0;
            while (end < rest.size() && !ascii_space(rest[end])) end++;
            pieces.push_back(rest.substr(0, end));
            rest.remove_prefix(end);
            while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
        }
        if (pieces.size() < 3) return ParseError{400};
        if (pieces[2].size() < 5 || pieces[2].substr(0, 5) != "HTTP/") return ParseError{400};
        out.method = pieces[0];
        out.target = pieces[1];
        out.version = pieces[2];
        size_t q = out.target.find('?');
        out.path = out.target.substr(0, q);
        out.query = q == std::string::npos ? std::string() : out.target.substr(q + 1);
        if (!path_is_clean(out.path)) return ParseError{400};
    }
    for (;;) {
        line.clear();
        auto got = read_line_limited(r, line, budget);
        if (auto* e = std::get_if<ParseError>(&got)) return *e;
        if (std::get<size_t>(got) == 0) return ParseError{400};
        if (!header_line_clean(line)) return ParseError{400};
        std::string text = lossy_line(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) break;
        size_t colon = text.find(':');
        if (colon == std::string::npos) return ParseError{400};
        std::string_view name = std::string_view(text).substr(0, colon);
        // White space inside or around a name (also a folded line) is
        // read differently by different servers: refused.
        for (char c : name)
            if (ascii_space(c)) return ParseError{400};
        out.headers.emplace_back(std::string(name), std::string(trim(std::string_view(text).substr(colon + 1))));
    }

    const std::string* te = nullptr;
    std::optional<uint64_t> length;
    bool host = false;
    for (const auto& [name, value] : out.headers) {
        if (support::ascii_iequals(name, "host")) {
            // Two hosts: a front server may route by one and the script
            // read the other.
            if (host) return ParseError{400};
            host = true;
        } else if (support::ascii_iequals(name, "transfer-encoding")) {
            if (te) return ParseError{400};
            te = &value;
        } else if (support::ascii_iequals(name, "content-length")) {
            std::optional<uint64_t> n = parse_unsigned(value, 10);
            if (!n || (length && *length != *n)) return ParseError{400};
            length = n;
        }
    }
    // A client that sent "Expect: 100-continue" waits for the interim
    // answer before it sends the body: it goes out once the body is known to
    // be read (a refused one gets the refusal instead), unless some of the
    // body has arrived already.
    auto answer_expectation = [&] {
        if (!r.send_interim || out.version != "HTTP/1.1" || r.pos != r.len) return;
        const std::string* expect = out.header("expect");
        if (expect && support::ascii_iequals(trim(*expect), "100-continue")) r.send_interim(CONTINUE_ANSWER);
    };
    if (te) {
        if (length || !support::ascii_iequals(*te, "chunked")) return ParseError{400};
        answer_expectation();
        if (r.on_body_bytes) r.on_body_bytes(0);
        auto body = read_chunked_body(r, max_body);
        if (auto* e = std::get_if<ParseError>(&body)) return *e;
        out.body = std::move(std::get<std::string>(body));
    } else if (length) {
        if (*length > max_body) return ParseError{413};
        if (*length > 0) answer_expectation();
        if (r.on_body_bytes) r.on_body_bytes(*length);
        out.body.reserve(*length);
        if (uint16_t e = read_exact(r, out.body, *length)) return ParseError{e};
    }
    return std::nullopt;
}

// ---- the extent of a request still arriving ----

RequestScanner::RequestScanner(uint64_t max_body) : max_body_(max_body) {}

// The line from pos_ through its line feed, or none yet. The search goes on
// where the last one stopped, so a line arriving a byte at a time is looked
// at once.
std::optional<std::string_view> RequestScanner::next_line(std::string_view all) {
    size_t from = std::max(pos_, searched_);
    if (from < all.size()) {
        if (const void* nl = std::memchr(all.data() + from, '\n', all.size() - from)) {
            size_t end = static_cast<size_t>(static_cast<const char*>(nl) - all.data()) + 1;
            searched_ = end;
            return all.substr(pos_, end - pos_);
        }
    }
    searched_ = all.size();
    return std::nullopt;
}

RequestScanner::Extent RequestScanner::feed(std::string_view all) {
    for (;;) {
        switch (phase_) {
            case Phase::DONE:
                return {State::COMPLETE, pos_, false};
            case Phase::PARSER:
                return {State::PARSER, 0, false};
            case Phase::LEADING:
            case Phase::HEAD: {
                std::optional<std::string_view> line = next_line(all);
                if (!line) {
                    // The parser's budget covers the blank lines before the
                    // request line too: past it the parser answers 431.
                    if (all.size() > HEAD_BUDGET) return to_parser();
                    return {State::MORE, 0, false};
                }
                if (pos_ + line->size() > HEAD_BUDGET) return to_parser();
                pos_ += line->size();
                if (phase_ == Phase::LEADING) {
                    if (blank(*line)) continue;
                    if (!request_line_clean(*line)) return to_parser();
                    std::string text = lossy_line(std::string(*line));
                    std::string_view rest = trim(text);
                    int piece = 0;
                    while (!rest.empty() && piece < 3) {
                        size_t end = 0;
                        while (end < rest.size() && !ascii_space(rest[end])) end++;
                        if (piece == 2) version_11_ = rest.substr(0, end) == "HTTP/1.1";
                        rest.remove_prefix(end);
                        while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
                        piece++;
                    }
                    if (piece < 3) return to_parser();
                    phase_ = Phase::HEAD;
                    continue;
                }
                if (!header_line_clean(*line)) return to_parser();
                std::string text = lossy_line(std::string(*line));
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                if (text.empty()) {
                    head_ = pos_;
                    if (!begin_body()) return to_parser();
                    continue;
                }
                size_t colon = text.find(':');
                if (colon == std::string::npos) return to_parser();
                std::string_view name = std::string_view(text).substr(0, colon);
                for (char c : name)
                    if (ascii_space(c)) return to_parser();
                std::string_view value = trim(std::string_view(text).substr(colon + 1));
                // A framing the parser refuses is refused once the whole
                // head is in: the parser reads it all first.
                if (support::ascii_iequals(name, "transfer-encoding")) {
                    if (chunked_ || other_encoding_) framing_bad_ = true;
                    if (support::ascii_iequals(value, "chunked")) chunked_ = true;
                    else other_encoding_ = true;
                } else if (support::ascii_iequals(name, "content-length")) {
                    std::optional<uint64_t> n = parse_unsigned(value, 10);
                    if (!n || (length_ && *length_ != *n)) framing_bad_ = true;
                    else length_ = n;
                } else if (support::ascii_iequals(name, "expect") && !expect_seen_) {
                    expect_seen_ = true;
                    expects_continue_ = support::ascii_iequals(trim(value), "100-continue");
                }
                continue;
            }
            case Phase::LENGTH:
                if (all.size() < pos_ + *length_) return waiting(all);
                pos_ += *length_;
                phase_ = Phase::DONE;
                continue;
            case Phase::CHUNK_SIZE: {
                std::optional<std::string_view> line = next_line(all);
                if (!line) {
                    if (all.size() - pos_ > CHUNK_LINE_BUDGET) return to_parser();
                    return waiting(all);
                }
                if (line->size() > CHUNK_LINE_BUDGET || !header_line_clean(*line)) return to_parser();
                pos_ += line->size();
                std::string text = lossy_line(std::string(*line));
                std::string_view size_text = trim(text);
                if (size_t semi = size_text.find(';'); semi != std::string_view::npos)
                    size_text = trim(size_text.substr(0, semi));
                std::optional<uint64_t> size = parse_unsigned(size_text, 16);
                if (!size) return to_parser();
                if (*size == 0) {
                    phase_ = Phase::TRAILERS;
                    continue;
                }
                if (*size > max_body_ || body_ + *size > max_body_) return to_parser();
                body_ += *size;
                chunk_ = *size;
                phase_ = Phase::CHUNK_DATA;
                continue;
            }
            case Phase::CHUNK_DATA:
                if (all.size() < pos_ + chunk_ + 2) return waiting(all);
                if (all.substr(pos_ + chunk_, 2) != "\r\n") return to_parser();
                pos_ += chunk_ + 2;
                phase_ = Phase::CHUNK_SIZE;
                continue;
            case Phase::TRAILERS: {
                std::optional<std::string_view> line = next_line(all);
                if (!line) {
                    if (all.size() - pos_ > HEAD_BUDGET) return to_parser();
                    return waiting(all);
                }
                if (line->size() > HEAD_BUDGET || !header_line_clean(*line)) return to_parser();
                pos_ += line->size();
                if (blank(*line)) phase_ = Phase::DONE;
                continue;
            }
        }
    }
}

bool RequestScanner::begin_body() {
    if (framing_bad_) return false;
    if (chunked_ || other_encoding_) {
        if (length_ || other_encoding_) return false;
        phase_ = Phase::CHUNK_SIZE;
        return true;
    }
    if (length_) {
        if (*length_ > max_body_) return false;
        phase_ = *length_ > 0 ? Phase::LENGTH : Phase::DONE;
        return true;
    }
    phase_ = Phase::DONE;
    return true;
}

RequestScanner::Extent RequestScanner::to_parser() {
    phase_ = Phase::PARSER;
    return {State::PARSER, 0, false};
}

RequestScanner::Extent RequestScanner::waiting(std::string_view all) {
    // The interim answer is due while nothing of the body has arrived.
    bool interim = expects_continue_ && version_11_ && all.size() == head_;
    return {State::MORE, 0, interim};
}

}  // namespace tavun::http
