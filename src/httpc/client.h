// httpc/client: the runtime's one native HTTP/1.1 client. One call of
// `perform` is one whole transfer on the calling thread: parse the URL,
// resolve, connect (TLS for https), send one request with
// "Connection: close", read the response head and body, decode gzip and
// deflate bodies when asked, follow redirects when asked. The result is a
// `Response` or an `HttpError` whose code and text are libcurl's.
//
// Everything that reaches the wire is checked first: a CR, LF or other
// control byte in the URL, method, header names and values or user agent
// refuses the transfer (code 3 for the URL, 43 otherwise) instead of
// splitting the request. Response heads, bodies held in memory and decoded
// bodies are bounded by `Request::max_head` and `Request::max_body`; passing
// a bound is an error, never an allocation failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.h"

namespace tavun::httpc {

struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;    // as written; bracket-free for IPv6
    std::string path;    // path and query, never empty, no fragment
    std::optional<std::string> userinfo;
    uint16_t port = 80;
};

struct HttpError {
    std::string message;
    uint32_t code = 0;
};

// A shared callable taking received bytes; false aborts the transfer.
class ByteSink {
public:
    explicit ByteSink(std::function<bool(std::string_view)> fn) : fn_(std::move(fn)) {}
    std::mutex& lock() { return lock_; }
    // The caller holds lock().
    bool call(std::string_view bytes) { return fn_(bytes); }

private:
    std::mutex lock_;
    std::function<bool(std::string_view)> fn_;
};

// May reject a resolved address (a rejection message) or accept it (none).
using AddressGuard = std::function<std::optional<std::string>(const Url&, const void* sockaddr, unsigned len)>;

struct Duration {
    uint64_t seconds = 0;
    uint32_t nanos = 0;
    uint64_t millis() const;
};

// Where the trust anchors for https come from.
enum class CaSource : uint8_t { System = 0, File = 1, Directory = 2 };

// Memory guards: the most of a response the client holds unless the caller says otherwise.
inline constexpr uint64_t DEFAULT_MAX_HEAD = 1u << 20;           // 1 MiB of response head
inline constexpr uint64_t DEFAULT_MAX_BODY = uint64_t{1} << 31;  // 2 GiB held in memory

struct Request {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> accept_encoding;
    std::optional<std::string> user_agent;
    std::optional<std::string> userpwd;
    std::optional<Duration> timeout;
    std::optional<Duration> connect_timeout;
    std::shared_ptr<AddressGuard> address_guard;
    std::shared_ptr<ByteSink> body_sink;
    std::shared_ptr<ByteSink> header_sink;
    uint32_t max_redirects = 20;
    bool park_mutator = false;
    bool follow = false;
    bool verify = true;
    bool nobody = false;
    // Chain verification stays on when only the host check is switched off.
    bool verify_host = true;
    CaSource ca_source = CaSource::System;
    std::string ca_path;
    uint64_t max_head = DEFAULT_MAX_HEAD;
    uint64_t max_body = DEFAULT_MAX_BODY;

    static Request make(std::string_view method, std::string_view url);
};

struct Response {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header_block;
    std::string last_header_block;
    std::string body;
    std::string effective_url;
    std::string primary_ip;
    double total_time = 0;
    double connect_time = 0;
    uint64_t request_size = 0;
    uint32_t redirects = 0;
    uint16_t status = 0;
    uint16_t primary_port = 0;

    // The value of the last header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

using Result = support::Result<Response, HttpError>;

support::Result<Url, HttpError> parse_url(std::string_view text);
std::string resolve(std::string_view base, std::string_view reference);

Result perform_native(const Request& request);
inline Result perform(const Request& request) { return perform_native(request); }

// The request head bytes for one attempt (exposed for tests and the size).
// `first` is the transfer's first URL.
std::string request_head(const Request& request, const Url& url, const Url& first, std::string_view method,
                         std::string_view body);

// Whether a text may go on the wire inside a header value (no control byte
// but tab) or as a token (no control byte, space or separator-free).
bool safe_header_value(std::string_view s);
bool safe_token(std::string_view s);

// Text form of an address: dotted IPv4, RFC 5952 IPv6, "::ffff:a.b.c.d".
std::string address_text(const void* sockaddr);

}  // namespace tavun::httpc
