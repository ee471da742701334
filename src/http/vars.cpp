// $_SERVER, the query's $_GET and the percent-decoding behind both.
#include <chrono>

#include "http/http.h"
#include "stdlib_str/url.h"
#include "support/ascii.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::http {

std::string url_decode_bytes(std::string_view in, bool plus_as_space) {
    return stdlib_str::url_decode(in, plus_as_space);
}

// Splits first and decodes afterwards, so an encoded "&" or "=" stays part of its name or value.
// "a=1&&b" gives a as "1" and b as an empty string; the empty piece between is skipped.
Pval parse_query_string(std::string_view query) {
    TavunArray array = TavunArray::with_capacity(0);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c". Without one,
        // the whole piece is the name.
        std::string name = url_decode_bytes(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : url_decode_bytes(piece.substr(eq + 1));
        // Checked after decoding; a piece such as "=x" has no name to be stored under and is
        // dropped.
        if (name.empty()) continue;
        stdlib_str::query_set(array, name, value::from_str(value));
    }
    return value::from_array(array);
}

// Follows the CGI convention: two content headers go without the prefix, and "X-Request-Id"
// becomes "HTTP_X_REQUEST_ID". Different names can meet in one key, as "X-A" and "X_A" do.
std::string server_header_key(std::string_view name) {
    if (support::ascii_iequals(name, "content-type")) return "CONTENT_TYPE";
    if (support::ascii_iequals(name, "content-length")) return "CONTENT_LENGTH";
    std::string key = "HTTP_";
    for (char c : name) key += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return key;
}

// Returns views into the argument, which must outlive them. "[a:b]:5000" splits at its last colon
// into "a:b" and "5000"; a text bracketed at both ends has no port, so its colons are left alone.
PeerParts split_peer(std::string_view peer) {
    PeerParts out{peer, {}};
    if (!(peer.starts_with('[') && peer.ends_with(']')))
        if (size_t c = peer.rfind(':'); c != std::string_view::npos) {
            out.port = peer.substr(c + 1);
            out.host = peer.substr(0, c);
        }
    while (!out.host.empty() && out.host.front() == '[') out.host.remove_prefix(1);
    while (!out.host.empty() && out.host.back() == ']') out.host.remove_suffix(1);
    return out;
}

Pval build_server_vars(const HttpRequest& r, uint16_t port) {
    // Room for the fixed entries below, fewer than 16, and one for each header.
    TavunArray a = TavunArray::with_capacity(16 + r.headers.size());
    auto put = [&](std::string_view key, Pval v) { a.set(value::from_str(key), v); };
    put("REQUEST_METHOD", value::from_str(r.method));
    put("REQUEST_URI", value::from_str(r.target));
    put("PATH_INFO", value::from_str(r.path));
    put("SCRIPT_NAME", value::from_str("/index.php"));
    put("QUERY_STRING", value::from_str(r.query));
    put("SERVER_PROTOCOL", value::from_str(r.version));
    // The request's own port, when it has one, goes before the configured port.
    put("SERVER_PORT", value::from_str(std::to_string(r.server_port ? r.server_port : port)));
    put("REQUEST_SCHEME", value::from_str(r.tls ? "https" : "http"));
    // Left out on plain connections rather than set to "off", so its mere presence means TLS.
    if (r.tls) put("HTTPS", value::from_str("on"));
    put("SERVER_SOFTWARE", value::from_str(SERVER_BANNER));
    const PeerParts peer = split_peer(r.remote_addr);
    put("REMOTE_ADDR", value::from_str(peer.host));
    put("REMOTE_PORT", value::from_str(peer.port));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, which keeps the division and remainder below from going
    // negative.
    int64_t ns = now.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() : 0;
    put("REQUEST_TIME", value::integer(ns / 1000000000));
    // Seconds and fraction are converted separately: 1500000000250000000 ns gives 1500000000 +
    // 0.25.
    put("REQUEST_TIME_FLOAT", value::floating(static_cast<double>(ns / 1000000000) +
                                              static_cast<double>(ns % 1000000000) / 1e9));
    // A later header whose key equals an earlier one's replaces its value,
    // as php -S does.
    for (const auto& [name, v] : r.headers) a.set(value::from_str(server_header_key(name)), value::from_str(v));
    return value::from_array(a);
}

}  // namespace tavun::http
