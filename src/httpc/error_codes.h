// httpc/error_codes: the numbers an HttpError carries, under libcurl's names
// (PHP's CURLE_ constants, with the values PHP gives them). The HTTP client
// reports every failure with one of these; the curl functions hand them on
// as curl_errno and read the same table (curl/options.h).
#pragma once

#include <cstdint>

namespace tavun::httpc::error_codes {

inline constexpr int64_t CURLE_OK = 0;
inline constexpr int64_t CURLE_UNSUPPORTED_PROTOCOL = 1;
inline constexpr int64_t CURLE_URL_MALFORMAT = 3;
inline constexpr int64_t CURLE_COULDNT_RESOLVE_HOST = 6;
inline constexpr int64_t CURLE_COULDNT_CONNECT = 7;
inline constexpr int64_t CURLE_WEIRD_SERVER_REPLY = 8;
inline constexpr int64_t CURLE_PARTIAL_FILE = 18;
inline constexpr int64_t CURLE_HTTP_RETURNED_ERROR = 22;
inline constexpr int64_t CURLE_WRITE_ERROR = 23;
inline constexpr int64_t CURLE_OPERATION_TIMEDOUT = 28;
inline constexpr int64_t CURLE_SSL_CONNECT_ERROR = 35;
inline constexpr int64_t CURLE_BAD_FUNCTION_ARGUMENT = 43;
inline constexpr int64_t CURLE_TOO_MANY_REDIRECTS = 47;
inline constexpr int64_t CURLE_GOT_NOTHING = 52;
inline constexpr int64_t CURLE_SEND_ERROR = 55;
inline constexpr int64_t CURLE_RECV_ERROR = 56;
inline constexpr int64_t CURLE_BAD_CONTENT_ENCODING = 61;
inline constexpr int64_t CURLE_FILESIZE_EXCEEDED = 63;
// libcurl's code for a response part beyond a size cap.
inline constexpr int64_t CURLE_TOO_LARGE = 100;

}  // namespace tavun::httpc::error_codes
