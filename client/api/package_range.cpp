// Halvex\Client\Model\PackageRange: one byte range of a build artifact,
// fetched with one blocking GET and appended to the open partial file while
// it arrives. The write callback stores a piece only when the reply is
// exactly the range asked for (status 206, the expected Content-Range, the
// octet-stream type, no byte past the range's end), so nothing that is not
// the artifact's bytes at their offsets ever reaches the file.
#include "api.h"
#include "app.h"
#include "std_lib.h"

namespace halvex::api {

using namespace tavun::std_lib;
using halvex::app::is_false;

namespace {

constexpr char HEADER_CALLBACK[] = "__tavun_closure_332";
constexpr char WRITE_CALLBACK[] = "__tavun_closure_333";
constexpr int64_t MAX_RANGE = 16777216;
constexpr size_t MAX_ERROR_BODY = 4096;
constexpr int64_t CURLOPT_HTTPHEADER = 10023, CURLOPT_CONNECTTIMEOUT = 78, CURLOPT_TIMEOUT = 13,
                  CURLOPT_FOLLOWLOCATION = 52, CURLOPT_SSL_VERIFYPEER = 64, CURLOPT_SSL_VERIFYHOST = 81,
                  CURLOPT_HEADERFUNCTION = 20079, CURLOPT_WRITEFUNCTION = 20011, CURLOPT_CAINFO = 10065;
constexpr char RANGE_REFUSED[] = "安装包下载范围校验失败";
constexpr char CANNOT_SAVE[] = "无法保存交付文件";

using halvex::app::get;
using halvex::app::put;
Pval member(Pval array, const char* key) { return tavun_array_get_quiet(array, str(key)); }
bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }
void setopt(Pval handle, int64_t option, Pval value) { tavun_fn_curl_setopt(handle, integer(option), value); }

// PHP's trim with its default characters.
std::string_view trimmed(std::string_view s) {
    constexpr std::string_view WS(" \t\n\r\0\x0B", 6);
    const size_t a = s.find_first_not_of(WS);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(WS) - a + 1);
}
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}
// A status line: "HTTP/" then non-blanks, blanks and three digits; the status.
int64_t status_line(std::string_view line) {
    if (!starts_with_nocase(line, "HTTP/")) return -1;
    size_t i = 5;
    const auto blank = [&](size_t k) {
        const char c = line[k];
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    const size_t start = i;
    while (i < line.size() && !blank(i)) i++;
    if (i == start) return -1;
    const size_t gap = i;
    while (i < line.size() && blank(i)) i++;
    if (i == gap || i + 3 > line.size()) return -1;
    int64_t code = 0;
    for (size_t k = i; k < i + 3; k++) {
        if (line[k] < '0' || line[k] > '9') return -1;
        code = code * 10 + (line[k] - '0');
    }
    return code;
}

}  // namespace

Pval package_range_initialize(Pval self) {
    put(self, RANGE_STATUS, integer(0));
    put(self, RANGE_CONTENT_RANGE, str(""));
    put(self, RANGE_CONTENT_TYPE, str(""));
    put(self, RANGE_ERROR_BODY, str(""));
    put(self, RANGE_FAILURE, str(""));
    return null();
}

Pval package_range_construct(Pval) { return null(); }

// The header callback: (curl handle, header line, instance).
Pval package_range_header(Pval, Pval line, Pval self) {
    Frame<3> f;
    f.enter_with({line, self});
    const int64_t length = static_cast<int64_t>(bytes(f[0]).size());
    const std::string_view l = trimmed(bytes(f[0]));
    const int64_t status = status_line(l);
    if (status >= 0) {
        put(f[1], RANGE_STATUS, integer(status));
        put(f[1], RANGE_CONTENT_RANGE, str(""));
        put(f[1], RANGE_CONTENT_TYPE, str(""));
    } else if (starts_with_nocase(l, "Content-Range:")) {
        put(f[1], RANGE_CONTENT_RANGE, str(trimmed(l.substr(14))));
    } else if (starts_with_nocase(l, "Content-Type:")) {
        f[2] = str(trimmed(l.substr(13)));
        put(f[1], RANGE_CONTENT_TYPE, tavun_strtolower(f[2]));
    }
    return f.leave(integer(length));
}

// The write callback: (curl handle, data, file, expected range, last, instance).
Pval package_range_write(Pval, Pval data, Pval file, Pval expected, Pval last, Pval self) {
    // 0 data, 1 file, 2 expected, 3 last, 4 self, 5 scratch
    Frame<6> f;
    f.enter_with({data, file, expected, last, self});
    const int64_t length = static_cast<int64_t>(bytes(f[0]).size());
    f[5] = get(f[4], RANGE_STATUS);
    const bool is_206 = identical(f[5], integer(206));
    if (is_int(f[5]) && int_of(f[5]) >= 400) {
        f[5] = get(f[4], RANGE_ERROR_BODY);
        const size_t have = bytes(f[5]).size();
        if (have < MAX_ERROR_BODY) {
            const size_t take = std::min(MAX_ERROR_BODY - have, bytes(f[0]).size());
            put(f[4], RANGE_ERROR_BODY, cat({bytes(f[5]), bytes(f[0]).substr(0, take)}));
        }
        return f.leave(integer(length));
    }
    f[5] = tavun_fn_ftell(f[1]);
    const bool fits = is_int(f[5]) && int_of(f[5]) + length <= int_of(f[3]) + 1;
    const bool range_ok = identical(get(f[4], RANGE_CONTENT_RANGE), f[2]);
    const bool type_ok = identical(get(f[4], RANGE_CONTENT_TYPE), str("application/octet-stream"));
    if (!is_206 || !range_ok || !type_ok || !fits) {
        put(f[4], RANGE_FAILURE, str(RANGE_REFUSED));
        return f.leave(integer(0));
    }
    f[5] = tavun_fn_fwrite(f[1], f[0], null());
    if (!identical(f[5], integer(length))) {
        put(f[4], RANGE_FAILURE, str(CANNOT_SAVE));
        return f.leave(integer(0));
    }
    return f.leave(integer(length));
}

Pval package_range_receive(Pval self, Pval request, Pval file, Pval offset) {
    // 0 self, 1 request, 2 file, 3 offset, 4 expected, 5 url, 6 headers,
    // 7 handle, 8 scratch, 9 result, 10 closure
    Frame<11> f;
    f.enter_with({self, request, file, offset});
    f[8] = member(f[1], "artifact");
    const int64_t byte_size = is_arr(f[8]) ? intval(member(f[8], "byte_size")) : 0;
    const int64_t from = intval(f[3]);
    const int64_t last = std::min(byte_size, from + MAX_RANGE) - 1;
    char a[24], b[24], c[24];
    f[4] = cat({"bytes ", decimal(from, a), "-", decimal(last, b), "/", decimal(byte_size, c)});

    // What goes into the request line and the header lines is checked
    // first: a path of the API only, a visible-ASCII ticket, and the ticket
    // only to an origin that keeps it secret.
    f[8] = strval(member(f[1], "path"));
    if (!valid_api_path(bytes(f[8]))) halvex::app::throw_runtime("Invalid API path");
    f[5] = cat({bytes(strval(member(f[1], "origin"))), bytes(f[8]), "?format=binary"});
    f[8] = member(f[1], "token");
    f[8] = present(f[8]) ? strval(f[8]) : str("");
    if (!visible_ascii(bytes(f[8]))) halvex::app::throw_runtime("Invalid download ticket");
    if (!halvex::app::origin_carries_secrets(member(f[1], "origin")))
        halvex::app::throw_runtime("API token to an open origin");
    f[6] = tavun_new_array();
    f[6] = tavun_array_push(f[6], cat({"Authorization: Bearer ", bytes(f[8])}));
    f[6] = tavun_array_push(f[6], str("Accept: application/octet-stream"));
    f[6] = tavun_array_push(f[6], str("Accept-Encoding: identity"));
    f[6] = tavun_array_push(f[6], cat({"Range: bytes=", decimal(from, a), "-", decimal(last, b)}));

    f[7] = tavun_fn_curl_init(f[5]);
    Try t;
    TAVUN_TRY(t) {
        const TransportSettings& ts = transport_settings();
        setopt(f[7], CURLOPT_FOLLOWLOCATION, boolean(false));
        setopt(f[7], CURLOPT_SSL_VERIFYPEER, boolean(true));
        setopt(f[7], CURLOPT_SSL_VERIFYHOST, integer(2));
        setopt(f[7], CURLOPT_CONNECTTIMEOUT, integer(ts.connect_timeout));
        setopt(f[7], CURLOPT_TIMEOUT, integer(ts.range_timeout));
        if (*ts.ca_file) setopt(f[7], CURLOPT_CAINFO, str(ts.ca_file));
        setopt(f[7], CURLOPT_HTTPHEADER, f[6]);
        f[10] = tavun_closure_new(HEADER_CALLBACK, sizeof HEADER_CALLBACK - 1, &f[0], 1);
        setopt(f[7], CURLOPT_HEADERFUNCTION, f[10]);
        {
            const Pval bound[] = {f[2], f[4], integer(last), f[0]};
            f[10] = tavun_closure_new(WRITE_CALLBACK, sizeof WRITE_CALLBACK - 1, bound, 4);
        }
        setopt(f[7], CURLOPT_WRITEFUNCTION, f[10]);
        f[8] = tavun_fn_curl_exec(f[7]);
        const bool completed = !is_false(f[8]);

        f[8] = get(f[0], RANGE_FAILURE);
        if (!bytes(f[8]).empty()) throw_new("RuntimeException", f[8]);
        f[8] = get(f[0], RANGE_STATUS);
        const int64_t status = is_int(f[8]) ? int_of(f[8]) : intval(f[8]);
        f[9] = tavun_new_array();
        if (status >= 400) {
            f[8] = tavun_fn_json_decode(get(f[0], RANGE_ERROR_BODY), boolean(true), absent(), absent());
            f[10] = is_arr(f[8]) ? member(f[8], "code") : absent();
            f[8] = is_arr(f[8]) ? member(f[8], "message") : absent();
            f[9] = tavun_array_set(f[9], str("ok"), boolean(false));
            f[9] = tavun_array_set(f[9], str("status"), integer(status));
            f[9] = tavun_array_set(f[9], str("code"), present(f[10]) ? tavun_share(f[10]) : str("download_failed"));
            f[9] = tavun_array_set(f[9], str("message"), present(f[8]) ? tavun_share(f[8]) : str("安装包下载失败"));
        } else if (completed && identical(get(f[0], RANGE_STATUS), integer(206)) &&
                   identical(tavun_fn_ftell(f[2]), integer(last + 1))) {
            f[9] = tavun_array_set(f[9], str("ok"), boolean(true));
        } else {
            f[9] = tavun_array_set(f[9], str("ok"), boolean(false));
            f[9] = tavun_array_set(f[9], str("status"), integer(0));
            f[9] = tavun_array_set(f[9], str("code"), str("network_unknown"));
            f[9] = tavun_array_set(f[9], str("transport_errno"), integer(intval(tavun_fn_curl_errno(f[7]))));
        }
        t.close();
    } else {
        f[8] = t.caught();
        tavun_fn_curl_close(f[7]);
        rethrow(f[8]);
    }
    tavun_fn_curl_close(f[7]);
    return f.leave(f[9]);
}

Pval package_range_new() {
    static const char NAME[] = "Halvex\\Client\\Model\\PackageRange";
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_object(PACKAGE_RANGE_CLASS, PACKAGE_RANGE_SLOTS, NAME, sizeof NAME - 1);
    tavun_initialize_object(f[0]);
    package_range_construct(f[0]);
    return f.leave(f[0]);
}

}  // namespace halvex::api
