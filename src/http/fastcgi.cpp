// FastCGI records and the responder loop (see fastcgi.h).
#include "http/fastcgi.h"

#include "http/parse.h"
#include "mbstring/mbstring.h"
#include "support/ascii.h"
#include "value/utf8.h"

namespace tavun::http {
namespace {
// Record types of the FastCGI protocol. A type without a constant here, such as 2 (abort), matches
// no expected type and ends the exchange like any record out of order.
constexpr uint8_t BEGIN = 1, END = 3, PARAMS = 4, STDIN = 5, STDOUT = 6, STDERR = 7;

// Two bytes, high byte first: 0x01 0x02 gives 258. The casts keep bytes from 0x80 up from turning
// negative where char is signed. The caller must have checked that at + 1 is inside the view.
uint16_t be16(std::string_view s, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// The address part of "host:port" / "[v6]:port", brackets dropped.
std::string_view address_of(std::string_view peer) {
    // "[::1]:5000" gives "::1"; without a closing bracket the text is returned whole.
    if (peer.starts_with("[")) {
        size_t close = peer.find(']');
        return close == std::string_view::npos ? peer : peer.substr(1, close - 1);
    }
    size_t colon = peer.rfind(':');
    if (colon != std::string_view::npos && peer.find(':') == colon) return peer.substr(0, colon);
    return peer;
}

// Reads one whole record through the reader's buffer: Record, NeedMore
// (the stream ended first) or Invalid.
FcgiParse read_record(Reader& r, FcgiRecord& out) {
    for (;;) {
        size_t used = 0;
        FcgiParse p = fcgi_parse_record(std::string_view(r.buffer).substr(r.pos, r.len - r.pos), out, used);
        if (p != FcgiParse::NeedMore) {
            if (p == FcgiParse::Record) r.pos += used;
            return p;
        }
        // Moves the unread bytes to the front, so pos 100 and len 150 become 0 and 50. The erase
        // shrinks the string, and fill writes only into its existing size, so it is grown back to
        // at least 8,192.
        if (r.pos > 0) {
            r.buffer.erase(0, r.pos);
            r.len -= r.pos;
            r.pos = 0;
            r.buffer.resize(std::max<size_t>(r.buffer.size(), 8192));
        }
        // The buffer is full of one unfinished record. A record takes at most 65,798 bytes (8 +
        // 65,535 + 255), so doubling from 8,192 ends at 131,072.
        if (r.len == r.buffer.size()) r.buffer.resize(r.buffer.size() * 2);
        long n = r.fill(r.buffer.data() + r.len, r.buffer.size() - r.len);
        if (n <= 0) return FcgiParse::NeedMore;
        r.len += static_cast<size_t>(n);
    }
}

enum class Stream { Ok, Limit, Fail };
// Joins the contents of consecutive records until an empty one closes the stream. A record of
// another type or request id fails it, so requests cannot be interleaved on one connection.
Stream read_stream(Reader& r, uint16_t id, uint8_t type, uint64_t limit, std::string& out) {
    for (;;) {
        FcgiRecord rec;
        if (read_record(r, rec) != FcgiParse::Record) return Stream::Fail;
        if (rec.type != type || rec.request_id != id) return Stream::Fail;
        if (rec.content.empty()) return Stream::Ok;
        // Checked before appending, so out never grows past the limit, though it may reach it:
        // with a limit of 10, 6 + 4 bytes pass and 6 + 5 give Limit.
        if (out.size() + rec.content.size() > limit) return Stream::Limit;
        out += rec.content;
    }
}
}  // namespace

// Writes out and used only when the whole record is present, so after NeedMore or Invalid the
// caller's values are unchanged. The padding counts in used but is left out of the content.
FcgiParse fcgi_parse_record(std::string_view buf, FcgiRecord& out, size_t& used) {
    if (buf.size() < 8) return FcgiParse::NeedMore;
    if (buf[0] != 1) return FcgiParse::Invalid;
    size_t len = be16(buf, 4), pad = static_cast<unsigned char>(buf[6]);
    if (buf.size() - 8 < len + pad) return FcgiParse::NeedMore;
    out.type = static_cast<uint8_t>(buf[1]);
    out.request_id = be16(buf, 2);
    out.content.assign(buf.substr(8, len));
    used = 8 + len + pad;
    return FcgiParse::Record;
}

std::string fcgi_record(uint8_t type, uint16_t request_id, std::string_view content) {
    // The length field has 16 bits, so longer content is cut, not split; a caller with more has to
    // make several records, as fcgi_answer does.
    size_t len = content.size() > 65535 ? 65535 : content.size();
    // The outer remainder turns 8 into 0: 13 bytes get 3 of padding, 16 get none.
    size_t pad = (8 - len % 8) % 8;
    std::string r;
    r.reserve(8 + len + pad);
    r += {1, static_cast<char>(type), static_cast<char>(request_id >> 8), static_cast<char>(request_id & 0xFF),
          static_cast<char>(len >> 8), static_cast<char>(len & 0xFF), static_cast<char>(pad), 0};
    r.append(content.substr(0, len));
    r.append(pad, '\0');
    return r;
}

std::optional<HeaderList> fcgi_decode_params(std::string_view b) {
    HeaderList out;
    size_t pos = 0;
    // A length is one byte below 128, or four bytes with the top bit of the first set and masked
    // off: 0x80 0x00 0x01 0x2C is 300. It advances pos only on success.
    auto length = [&](size_t& v) {
        if (pos >= b.size()) return false;
        auto c = static_cast<unsigned char>(b[pos]);
        if (!(c & 0x80)) {
            v = c;
            ++pos;
            return true;
        }
        if (b.size() - pos < 4) return false;
        v = (size_t{c & 0x7Fu} << 24) | (size_t{static_cast<unsigned char>(b[pos + 1])} << 16) |
            (size_t{static_cast<unsigned char>(b[pos + 2])} << 8) | static_cast<unsigned char>(b[pos + 3]);
        pos += 4;
        return true;
    };
    while (pos < b.size()) {
        size_t nl, vl;
        if (!length(nl) || !length(vl)) return std::nullopt;
        // Subtracting in this order cannot wrap: the second test runs only once nl is known to
        // fit.
        if (b.size() - pos < nl || b.size() - pos - nl < vl) return std::nullopt;
        // The lengths count raw bytes, so pos moves by nl + vl whatever size the converted texts
        // have.
        out.emplace_back(value::utf8::lossy(b.substr(pos, nl)), value::utf8::lossy(b.substr(pos + nl, vl)));
        pos += nl + vl;
    }
    return out;
}

HttpRequest fcgi_request(const HeaderList& params, std::string body, const std::string& peer, bool tls) {
    HttpRequest r;
    r.method = "GET";
    r.target = "/";
    r.path = "/";
    r.version = "HTTP/1.1";
    r.body = std::move(body);
    // The connection's peer without its port ("[::1]:5000" gives "[::1]",
    // a pipe's name without ":" stays whole), until the front server names
    // the client.
    const size_t colon = peer.rfind(':');
    r.remote_addr = colon == std::string::npos ? peer : peer.substr(0, colon);
    r.tls = tls;
    std::string remote_addr, remote_port;
    for (const auto& [name, value] : params) {
        if (name == "REQUEST_METHOD") r.method = mbstring::to_upper(value);
        else if (name == "REQUEST_URI") {
            // "/a?b=1" gives path "/a" and query "b=1", with the target kept whole. This
            // overwrites a query already taken from QUERY_STRING, which itself fills only an empty
            // one, so the URI's query wins in either order.
            r.target = value;
            size_t q = value.find('?');
            if (q != std::string::npos) {
                r.path = value.substr(0, q);
                r.query = value.substr(q + 1);
            } else {
                r.path = value;
            }
        } else if (name == "QUERY_STRING") {
            if (r.query.empty()) r.query = value;
        } else if (name == "SERVER_PROTOCOL") r.version = value;
        else if (name == "REMOTE_ADDR") remote_addr = value;
        else if (name == "REMOTE_PORT") remote_port = value;
        else if (name == "HTTPS") r.tls = !value.empty() && !support::ascii_iequals(value, "off");
        else if (name == "SERVER_PORT") {
            uint64_t p = 0;
            // At most five digits keeps std::stoul from overflowing or throwing; "70000" passes
            // this test but fails the range check below, leaving server_port as it was.
            bool digits = !value.empty() && value.size() <= 5;
            for (char c : value) digits = digits && c >= '0' && c <= '9';
            if (digits) p = std::stoul(value);
            if (digits && p > 0 && p < 65536) r.server_port = static_cast<uint16_t>(p);
        } else if (name.starts_with("HTTP_")) {
            // HTTP_ACCEPT_LANGUAGE becomes "ACCEPT-LANGUAGE": the capitals stay, so header lookups
            // have to ignore case.
            std::string h = name.substr(5);
            for (char& c : h)
                if (c == '_') c = '-';
            r.headers.emplace_back(std::move(h), value);
        } else if (name == "CONTENT_TYPE") r.headers.emplace_back("Content-Type", value);
        else if (name == "CONTENT_LENGTH") r.headers.emplace_back("Content-Length", value);
    }
    // Done after the loop because address and port may come in either order. "::1" with port
    // "5000" gives "[::1]:5000"; a missing port becomes "0".
    if (!remote_addr.empty()) {
        bool v6 = remote_addr.find(':') != std::string::npos;
        r.remote_addr = (v6 ? "[" + remote_addr + "]" : remote_addr) + ":" + (remote_port.empty() ? "0" : remote_port);
    }
    return r;
}

std::string fcgi_answer(const HttpResponse& response, bool head, uint16_t request_id) {
    std::string text = "Status: " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    bool typed = false;
    for (const auto& [n, v] : response.headers) {
        // The answer's own length is written below: a second one (a
        // script's header, or a file answer's) could disagree with it and
        // the front server take either. A name with a line break or a colon
        // would write a header of the script's choosing.
        if (support::ascii_iequals(n, "content-length") || !valid_response_header_name(n)) continue;
        text += n + ": ";
        // Dropping line breaks keeps a value from starting another header line.
        for (char c : v)
            if (c != '\r' && c != '\n') text.push_back(c);
        text += "\r\n";
        typed = typed || support::ascii_iequals(n, "content-type");
    }
    if (!typed) text += "Content-Type: text/html; charset=UTF-8\r\n";
    // Counts the full body even for HEAD, where the body itself is then left out.
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    if (!head) text += response.body;
    std::string out;
    // A text of 70,000 bytes becomes records of 32,768, 32,768 and 4,464, each well inside the
    // 16-bit length.
    for (size_t at = 0; at < text.size(); at += 32768)
        out += fcgi_record(STDOUT, request_id, std::string_view(text).substr(at, 32768));
    out += fcgi_record(STDOUT, request_id, {});
    // Eight zero bytes: application status 0 and protocol status 0, request complete.
    out += fcgi_record(END, request_id, std::string(8, '\0'));
    return out;
}

// pos_ is an offset from the first byte of the request, so each call must pass the buffer from
// that same byte. DONE and PARSER are final: later calls return the same state without looking at
// the bytes.
FcgiScanner::State FcgiScanner::feed(std::string_view all) {
    while (phase_ != Phase::DONE && phase_ != Phase::PARSER) {
        if (all.size() - pos_ < 8) return State::MORE;
        std::string_view h = all.substr(pos_, 8);
        if (h[0] != 1) {
            phase_ = Phase::PARSER;
            break;
        }
        const uint8_t type = static_cast<uint8_t>(h[1]);
        const uint16_t id = be16(h, 2);
        const size_t len = be16(h, 4), pad = static_cast<unsigned char>(h[6]);
        if (phase_ == Phase::BEGIN) {
            if (type != BEGIN || id == 0 || len != 8) {
                phase_ = Phase::PARSER;
                break;
            }
            id_ = id;
        } else if (type != (phase_ == Phase::PARAMS ? PARAMS : STDIN) || id != id_) {
            phase_ = Phase::PARSER;
            break;
        } else {
            uint64_t& total = phase_ == Phase::PARAMS ? params_ : stdin_;
            total += len;
            if (total > max_body_) {
                phase_ = Phase::PARSER;
                break;
            }
        }
        // Only the header counts for the order; the record must be whole
        // before the next is judged.
        if (all.size() - pos_ - 8 < len + pad) {
            // The same header is read again on the next call, so its length is taken back;
            // otherwise a 1,000-byte record seen incomplete twice and then whole would count as
            // 3,000.
            if (phase_ != Phase::BEGIN) (phase_ == Phase::PARAMS ? params_ : stdin_) -= len;
            return State::MORE;
        }
        pos_ += 8 + len + pad;
        // Only an empty record moves on from a stream: PARAMS to STDIN, STDIN to DONE.
        if (phase_ == Phase::BEGIN) phase_ = Phase::PARAMS;
        else if (len == 0) phase_ = phase_ == Phase::PARAMS ? Phase::STDIN : Phase::DONE;
    }
    return phase_ == Phase::DONE ? State::COMPLETE : State::PARSER;
}

// Compares text exactly, so entries must be written without port or brackets, as "::1". An empty
// list allows no peer.
bool fcgi_peer_allowed(std::string_view peer, const std::vector<std::string>& allowed) {
    std::string_view addr = address_of(peer);
    for (const std::string& a : allowed)
        if (a == addr) return true;
    return false;
}

// Each pass reads and answers one request, in the order begin, parameters, input. Any failure
// returns, which leaves closing to the caller.
void fcgi_serve(Reader& reader, const std::function<bool(std::string_view)>& write,
                const std::function<std::optional<HttpResponse>(const HttpRequest&)>& handler, uint64_t max_body,
                const std::string& peer, bool tls, const std::function<bool()>& stopping) {
    for (;;) {
        if (stopping && stopping()) return;
        FcgiRecord begin;
        if (read_record(reader, begin) != FcgiParse::Record) return;
        // The size is tested before be16 reads the content. Role 1 is the responder, the only one
        // served.
        if (begin.type != BEGIN || begin.request_id == 0 || begin.content.size() != 8 || be16(begin.content, 0) != 1)
            return;
        uint16_t id = begin.request_id;
        // The lowest flag bit asks to keep the connection open for another request.
        bool keep = begin.content[2] & 1;
        std::string params, body;
        // The limit applies to parameters and input separately, not to their sum.
        Stream s = read_stream(reader, id, PARAMS, max_body, params);
        if (s == Stream::Limit) write(fcgi_record(STDERR, id, "FastCGI params exceed the body limit\n"));
        if (s != Stream::Ok) return;
        std::optional<HeaderList> pairs = fcgi_decode_params(params);
        if (!pairs) return;
        s = read_stream(reader, id, STDIN, max_body, body);
        if (s == Stream::Limit) write(fcgi_record(STDERR, id, "FastCGI stdin exceeds the body limit\n"));
        if (s != Stream::Ok) return;
        HttpRequest request = fcgi_request(*pairs, std::move(body), peer, tls);
        // Asked again because reading the request may have waited a long time since the first
        // check.
        if (stopping && stopping()) return;
        std::optional<HttpResponse> response = handler(request);
        if (!response) return;  // the server is stopping
        if (!write(fcgi_answer(*response, request.method == "HEAD", id))) return;
        if (!keep) return;
    }
}

}  // namespace tavun::http
