// httpc: the http:// and https:// read of file_get_contents
// (`httpc::url_read`). Each request goes to a native client registered
// through `httpc::set_native_fetch` when there is one and takes it, else to
// the runtime's one HTTP client (client.h), with its caps on header and body
// sizes, its whole-transfer time-out and its truncation errors. A failed
// transfer is reported with the client's message; the request is never sent
// twice.
//
// The body comes back as the bytes the server sent (chunked framing removed;
// no UTF-8 repair). Redirects (301, 302, 307, 308) are followed in one loop,
// at most MAX_REDIRECTS times, whichever client made the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::httpc {

// PHP's http wrapper follows at most 20 redirects by default (max_redirects).
inline constexpr int MAX_REDIRECTS = 20;

struct FetchResult {
    bool ok = false;
    int status = 0;           // the final response's status (0 when none)
    std::string status_line;  // its first header line
    std::string body;         // ok: the body bytes
    std::string error;        // !ok: the message
    // The header blocks of every response the fetch met, redirects first,
    // each ending with an empty line (status lines included).
    std::string header_text;
};

// The native HTTP client's hook: performs a GET of `url` and returns true
// with the result filled in, or false when it does not take the request.
using NativeFetch = bool (*)(std::string_view url, FetchResult& out);
void set_native_fetch(NativeFetch fn);

// Fetches the URL: a registered native client first, then the runtime's
// client. A status of 400 or more is a result with ok set and that status.
FetchResult fetch_url_contents(std::string_view url);

// What a stream context's "http" options ask of a URL read (PHP's http
// wrapper options): the method, extra header lines, a request body, the
// whole-transfer time-out, the user agent, whether and how often redirects
// are followed. A read with anything but the plain GET's options goes to
// the runtime's client alone (a native client makes plain GETs only); a
// method other than GET, HEAD or OPTIONS is not repeated at a redirect's
// target but for 307 and 308, as PHP's wrapper switches it to GET.
struct FetchOptions {
    std::string method = "GET";
    std::vector<std::string> header_lines;
    std::string content;
    std::optional<double> timeout_seconds;
    std::optional<std::string> user_agent;
    bool follow = true;
    int max_redirects = MAX_REDIRECTS;
    bool plain() const {
        return method == "GET" && header_lines.empty() && content.empty() && !timeout_seconds && !user_agent &&
               follow && max_redirects == MAX_REDIRECTS;
    }
};
FetchResult fetch_url_contents(std::string_view url, const FetchOptions& options);

// Removes chunked framing. Fails on a malformed size line and on a body that
// ends before its last (zero-size) chunk.
struct ChunkedResult {
    bool ok = false;
    std::string body;
    std::string error;
};
ChunkedResult decode_chunked(std::string_view body);

// file_get_contents of an http:// or https:// URL: the body as a string, or
// false after the warning "file_get_contents({url}): ..." (a failed request,
// a truncated body, a status of 400 or more).
Pval url_read(std::string_view url);

}  // namespace tavun::httpc
