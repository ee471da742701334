// curl/options: the one table of the numbers the curl functions take and
// give - curl_setopt options, curl_getinfo ids and curl_errno codes - under
// PHP's constant names, with the values PHP gives them.
#pragma once

#include <cstdint>

#include "httpc/error_codes.h"

namespace tavun::curl {

// curl_setopt options the handle keeps.
inline constexpr int64_t CURLOPT_TIMEOUT = 13;
inline constexpr int64_t CURLOPT_TIMEOUT_MS = 155;
inline constexpr int64_t CURLOPT_CONNECTTIMEOUT = 78;
inline constexpr int64_t CURLOPT_CONNECTTIMEOUT_MS = 156;
inline constexpr int64_t CURLOPT_RESUME_FROM = 21;
// libcurl's 64-bit form of CURLOPT_RESUME_FROM; PHP names no constant for it.
inline constexpr int64_t CURLOPT_RESUME_FROM_LARGE = 30116;
inline constexpr int64_t CURLOPT_RANGE = 10007;
inline constexpr int64_t CURLOPT_HEADER = 42;
inline constexpr int64_t CURLOPT_NOBODY = 44;
inline constexpr int64_t CURLOPT_FAILONERROR = 45;
inline constexpr int64_t CURLOPT_POST = 47;
inline constexpr int64_t CURLOPT_FOLLOWLOCATION = 52;
inline constexpr int64_t CURLOPT_PUT = 54;
inline constexpr int64_t CURLOPT_SSL_VERIFYPEER = 64;
inline constexpr int64_t CURLOPT_SSL_VERIFYHOST = 81;
inline constexpr int64_t CURLOPT_RETURNTRANSFER = 19913;
inline constexpr int64_t CURLOPT_MAXREDIRS = 68;
inline constexpr int64_t CURLOPT_HTTPGET = 80;
inline constexpr int64_t CURLOPT_URL = 10002;
inline constexpr int64_t CURLOPT_USERPWD = 10005;
inline constexpr int64_t CURLOPT_USERAGENT = 10018;
inline constexpr int64_t CURLOPT_CUSTOMREQUEST = 10036;
inline constexpr int64_t CURLOPT_ENCODING = 10102;  // also CURLOPT_ACCEPT_ENCODING
inline constexpr int64_t CURLOPT_REFERER = 10016;
inline constexpr int64_t CURLOPT_COOKIE = 10022;
inline constexpr int64_t CURLOPT_HTTPHEADER = 10023;
inline constexpr int64_t CURLOPT_POSTFIELDS = 10015;
inline constexpr int64_t CURLOPT_WRITEFUNCTION = 20011;
inline constexpr int64_t CURLOPT_HEADERFUNCTION = 20079;
inline constexpr int64_t CURLOPT_CAINFO = 10065;
inline constexpr int64_t CURLOPT_MAXFILESIZE = 114;
inline constexpr int64_t CURLOPT_MAXFILESIZE_LARGE = 30117;

// Options refused unless empty: no proxy and no client certificate.
inline constexpr int64_t CURLOPT_PROXY = 10004;
inline constexpr int64_t CURLOPT_SSLCERT = 10025;
inline constexpr int64_t CURLOPT_SSLKEY = 10087;
inline constexpr int64_t CURLOPT_CAPATH = 10097;

// Options accepted and ignored: the client's behaviour already is what a
// script sets them for, or they tune what it does not have.
inline constexpr int64_t CURLOPT_SSLVERSION = 32;
inline constexpr int64_t CURLOPT_VERBOSE = 41;
inline constexpr int64_t CURLOPT_AUTOREFERER = 58;
inline constexpr int64_t CURLOPT_FRESH_CONNECT = 74;
inline constexpr int64_t CURLOPT_FORBID_REUSE = 75;
inline constexpr int64_t CURLOPT_HTTP_VERSION = 84;
inline constexpr int64_t CURLOPT_NOSIGNAL = 99;
inline constexpr int64_t CURLOPT_IPRESOLVE = 113;
inline constexpr int64_t CURLOPT_TCP_KEEPALIVE = 213;
inline constexpr int64_t CURLOPT_TCP_KEEPIDLE = 214;
inline constexpr int64_t CURLOPT_TCP_KEEPINTVL = 215;
inline constexpr int64_t CURLOPT_SSLCERTTYPE = 10086;
inline constexpr int64_t CURLOPT_SSLKEYTYPE = 10088;
// Option number 2, accepted and ignored; neither PHP nor libcurl names it.
inline constexpr int64_t OPTION_2_IGNORED = 2;

// curl_getinfo ids.
inline constexpr int64_t CURLINFO_EFFECTIVE_URL = 0x100001;
inline constexpr int64_t CURLINFO_CONTENT_TYPE = 0x100012;
inline constexpr int64_t CURLINFO_HTTP_CODE = 0x200002;  // also CURLINFO_RESPONSE_CODE
inline constexpr int64_t CURLINFO_HEADER_SIZE = 0x20000B;
inline constexpr int64_t CURLINFO_REQUEST_SIZE = 0x20000C;
inline constexpr int64_t CURLINFO_FILETIME = 0x20000E;
inline constexpr int64_t CURLINFO_SSL_VERIFYRESULT = 0x20000D;
inline constexpr int64_t CURLINFO_REDIRECT_COUNT = 0x200014;
inline constexpr int64_t CURLINFO_TOTAL_TIME = 0x300003;
inline constexpr int64_t CURLINFO_CONNECT_TIME = 0x300005;
inline constexpr int64_t CURLINFO_SIZE_DOWNLOAD = 0x300008;
inline constexpr int64_t CURLINFO_CONTENT_LENGTH_DOWNLOAD = 0x30000F;
inline constexpr int64_t CURLINFO_REDIRECT_URL = 0x10001F;
inline constexpr int64_t CURLINFO_PRIMARY_IP = 0x100020;
inline constexpr int64_t CURLINFO_PRIMARY_PORT = 0x200028;

// curl_errno codes: the HTTP client's own table (httpc/error_codes.h),
// which gives these numbers in its errors.
using namespace httpc::error_codes;

}  // namespace tavun::curl
