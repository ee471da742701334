// FastCGI responder on the HTTP listener: a connection whose first byte is
// 1 (the protocol version) speaks FastCGI when the server enables it and
// the peer is one of the allowed front servers; any other peer could set
// every CGI variable. Records, the name-value stream, the request built
// from the parameters (the front server's REMOTE_ADDR, REMOTE_PORT, HTTPS
// and SERVER_PORT taken over) and the answer records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace tavun::http {

struct FcgiRecord {
    uint8_t type = 0;
    uint16_t request_id = 0;
    std::string content;
};
enum class FcgiParse { Record, NeedMore, Invalid };
// One record from the start of `buf` (header, content, padding); `used` is
// the bytes it took.
FcgiParse fcgi_parse_record(std::string_view buf, FcgiRecord& out, size_t& used);
// A record with its padding to a multiple of 8 (content at most 65,535).
std::string fcgi_record(uint8_t type, uint16_t request_id, std::string_view content);
// The name-value pairs of a parameter stream; none when a pair runs past
// the end.
std::optional<HeaderList> fcgi_decode_params(std::string_view bytes);
// The request the parameters describe; `peer` is the front server's
// address text.
HttpRequest fcgi_request(const HeaderList& params, std::string body, const std::string& peer, bool tls);
// The answer: STDOUT records of at most 32,768 bytes, an empty STDOUT and
// END_REQUEST.
std::string fcgi_answer(const HttpResponse& response, bool head, uint16_t request_id);
// Whether the peer "host:port" ("[v6]:port" too) is one of the allowed
// addresses.
bool fcgi_peer_allowed(std::string_view peer, const std::vector<std::string>& allowed);

// The extent of a FastCGI request whose records are still arriving, judged
// without consuming anything, as the event loop's RequestScanner judges an
// HTTP/1.x one: MORE until BEGIN_REQUEST, the parameter stream to its empty
// record and the input stream to its empty record are all there
// (COMPLETE), or until the worker's reader would refuse what arrived
// (PARSER: a record out of order, a stream past the body limit). Fed the
// same growing buffer each time; each record is judged once, when whole.
class FcgiScanner {
public:
    enum class State { MORE, COMPLETE, PARSER };
    explicit FcgiScanner(uint64_t max_body) : max_body_(max_body) {}
    State feed(std::string_view all);
    // Whether the parameters are in (what follows is the request body).
    bool head_done() const { return phase_ == Phase::STDIN || phase_ == Phase::DONE; }
    // The input stream's bytes so far.
    uint64_t body_bytes() const { return stdin_; }

private:
    enum class Phase { BEGIN, PARAMS, STDIN, DONE, PARSER };
    uint64_t max_body_;
    Phase phase_ = Phase::BEGIN;
    size_t pos_ = 0;
    uint16_t id_ = 0;
    uint64_t params_ = 0, stdin_ = 0;
};

// Serves FastCGI requests from the reader until the connection is to
// close; `write` sends bytes (false on failure); a handler that gives
// nothing closes the connection without an answer.
void fcgi_serve(struct Reader& reader, const std::function<bool(std::string_view)>& write,
                const std::function<std::optional<HttpResponse>(const HttpRequest&)>& handler, uint64_t max_body,
                const std::string& peer, bool tls, const std::function<bool()>& stopping);

}  // namespace tavun::http
