// Halvex\Shared\HttpTransport: one backend exchange over the runtime's curl
// functions. perform builds the header lines and the body of one API
// request record, makes one blocking transfer and classifies the answer into
// one API result record; it never throws. canRetry says whether the same
// request may be sent again: only after no answer at all, and a write only
// with an idempotency key.
//
// Every value that goes into a header line is checked first: the device id
// must be 32 lower-case hex digits (else the header is left out), and the
// token, the idempotency key and the boundary must be visible ASCII (else
// the request is refused), so that nothing a backend reply handed us can add
// header lines. A bearer token goes only to an origin that keeps it secret
// (HTTPS, or plain HTTP to a loopback host).
#include "api.h"
#include "app.h"
#include "std_lib.h"

namespace halvex::api {

using namespace tavun::std_lib;
using halvex::app::is_false;

TransportSettings& transport_settings() {
    static TransportSettings s;
    return s;
}

namespace {

constexpr int64_t CURLOPT_CUSTOMREQUEST = 10036, CURLOPT_RETURNTRANSFER = 19913, CURLOPT_HTTPHEADER = 10023,
                  CURLOPT_CONNECTTIMEOUT = 78, CURLOPT_TIMEOUT = 13, CURLOPT_FOLLOWLOCATION = 52,
                  CURLOPT_SSL_VERIFYPEER = 64, CURLOPT_SSL_VERIFYHOST = 81, CURLOPT_POSTFIELDS = 10015,
                  CURLOPT_CAINFO = 10065, CURLOPT_MAXFILESIZE = 114, CURLINFO_HTTP_CODE = 2097154;
constexpr int64_t CURLE_FILESIZE_EXCEEDED = 63;
constexpr int64_t JSON_UNESCAPED_UNICODE = 256, JSON_THROW_ON_ERROR = 4194304;
constexpr int64_t MAX_UPLOAD = 10485760;

Pval member(Pval array, const char* key) { return tavun_array_get_quiet(array, str(key)); }
bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }
// A member read as text: missing or null is the empty text.
Pval text_of(Pval array, const char* key) {
    Pval v = member(array, key);
    return present(v) ? strval(v) : str("");
}

bool lower_hex32(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void setopt(Pval handle, int64_t option, Pval value) { tavun_fn_curl_setopt(handle, integer(option), value); }

// A failure record: ok false, status, code, [transport_errno,] message, unknown.
Pval failure(int64_t status, std::string_view code, Pval message, bool unknown, const int64_t* transport_errno) {
    Frame<2> f;
    f.enter_with({message});
    f[1] = tavun_new_array();
    f[1] = tavun_array_set(f[1], str("ok"), boolean(false));
    f[1] = tavun_array_set(f[1], str("status"), integer(status));
    f[1] = tavun_array_set(f[1], str("code"), tavun_pval_string(code.data(), code.size()));
    if (transport_errno) f[1] = tavun_array_set(f[1], str("transport_errno"), integer(*transport_errno));
    f[1] = tavun_array_set(f[1], str("message"), f[0]);
    f[1] = tavun_array_set(f[1], str("unknown"), boolean(unknown));
    return f.leave(f[1]);
}

[[noreturn]] void refuse(const char* why) { throw_new("RuntimeException", str(why)); }

}  // namespace

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

bool valid_api_path(std::string_view p) {
    return p.substr(0, 5) == "/api/" && p.find("://") == std::string_view::npos &&
           p.find_first_of("\r\n") == std::string_view::npos;
}

Pval http_transport_can_retry(Pval request, Pval result) {
    Frame<3> f;
    f.enter_with({request, result});
    f[2] = text_of(f[1], "code");
    if (bytes(f[2]) != "network_unknown") return f.leave(boolean(false));
    f[2] = text_of(f[0], "method");
    if (bytes(f[2]) == "GET") {
        f[2] = text_of(f[0], "path");
        return f.leave(boolean(bytes(f[2]).substr(0, 18) != "/api/v1/artifacts/"));
    }
    f[2] = text_of(f[0], "idempotency_key");
    return f.leave(boolean(!bytes(f[2]).empty()));
}

Pval http_transport_perform(Pval request) {
    // 0 request, 1 method, 2 path, 3 headers, 4 body text, 5 handle, 6 raw,
    // 7 answer, 8 scratch, 9 upload path, 10 boundary, 11 result
    Frame<12> f;
    f.enter_with({request});
    f[1] = text_of(f[0], "method");
    Try t;
    TAVUN_TRY(t) {
        f[1] = strval(member(f[0], "method"));
        f[2] = strval(member(f[0], "path"));
        if (!valid_api_path(bytes(f[2]))) refuse("Invalid API path");
        f[3] = tavun_new_array();
        f[3] = tavun_array_push(f[3], str("Accept: application/json"));
        f[8] = member(f[0], "mobile_viewport");
        if (present(f[8]))
            f[3] = tavun_array_push(f[3], cat({"X-Halvex-Mobile-Viewport: ", bytes(tavun_implode(str("x"), f[8]))}));
        f[8] = text_of(f[0], "device_id");
        if (lower_hex32(bytes(f[8]))) f[3] = tavun_array_push(f[3], cat({"X-Halvex-Device: ", bytes(f[8])}));
        f[8] = text_of(f[0], "token");
        if (!bytes(f[8]).empty()) {
            if (!visible_ascii(bytes(f[8]))) refuse("Invalid API token");
            if (!halvex::app::origin_carries_secrets(member(f[0], "origin"))) refuse("API token to an open origin");
            f[3] = tavun_array_push(f[3], cat({"Authorization: Bearer ", bytes(f[8])}));
        }
        f[8] = text_of(f[0], "idempotency_key");
        if (!bytes(f[8]).empty()) {
            if (!visible_ascii(bytes(f[8]))) refuse("Invalid idempotency key");
            f[3] = tavun_array_push(f[3], cat({"Idempotency-Key: ", bytes(f[8])}));
        }

        f[4] = null();
        f[9] = member(f[0], "upload");
        if (present(f[9])) {
            f[9] = strval(f[9]);
            bool usable = truthy(tavun_is_file(f[9]));
            if (usable) {
                f[8] = tavun_fn_filesize(f[9]);
                usable = is_int(f[8]) && int_of(f[8]) >= 1 && int_of(f[8]) <= MAX_UPLOAD;
            }
            if (!usable) {
                t.close();
                return f.leave(failure(0, "invalid_image", str("图片不可读取或超过10MiB"), false, nullptr));
            }
            f[10] = member(f[0], "upload_boundary");
            f[10] = present(f[10]) ? strval(f[10])
                                   : cat({"Halvex", bytes(tavun_fn_bin2hex(tavun_fn_random_bytes(integer(16))))});
            if (!visible_ascii(bytes(f[10]))) refuse("Invalid upload boundary");
            f[3] = tavun_array_push(f[3], cat({"Content-Type: multipart/form-data; boundary=", bytes(f[10])}));
            f[8] = strval(tavun_file_get_contents(f[9]));
            f[4] = cat({"--", bytes(f[10]),
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"image.bin\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n",
                        bytes(f[8]), "\r\n--", bytes(f[10]), "--\r\n"});
        } else if (present(member(f[0], "body"))) {
            f[3] = tavun_array_push(f[3], str("Content-Type: application/json"));
            f[8] = member(f[0], "body");
            if (truthy(tavun_identical(f[8], tavun_new_array())))
                f[4] = str("{}");
            else
                f[4] = tavun_json_encode_flags(f[8], integer(JSON_UNESCAPED_UNICODE | JSON_THROW_ON_ERROR));
        }

        f[8] = strval(member(f[0], "origin"));
        f[5] = tavun_fn_curl_init(cat({bytes(f[8]), bytes(f[2])}));
        setopt(f[5], CURLOPT_CUSTOMREQUEST, f[1]);
        setopt(f[5], CURLOPT_RETURNTRANSFER, boolean(true));
        setopt(f[5], CURLOPT_HTTPHEADER, f[3]);
        const TransportSettings& ts = transport_settings();
        setopt(f[5], CURLOPT_CONNECTTIMEOUT, integer(ts.connect_timeout));
        const bool long_transfer = present(member(f[0], "upload")) || present(member(f[0], "artifact"));
        setopt(f[5], CURLOPT_TIMEOUT, integer(long_transfer ? ts.long_timeout : ts.timeout));
        setopt(f[5], CURLOPT_FOLLOWLOCATION, boolean(false));
        setopt(f[5], CURLOPT_SSL_VERIFYPEER, boolean(true));
        setopt(f[5], CURLOPT_SSL_VERIFYHOST, integer(2));
        if (*ts.ca_file) setopt(f[5], CURLOPT_CAINFO, str(ts.ca_file));
        const bool piece = present(member(f[0], "artifact"));
        setopt(f[5], CURLOPT_MAXFILESIZE, integer(piece ? ts.max_piece_answer : ts.max_answer));
        if (type_of(f[4]) != TAVUN_T_NULL) setopt(f[5], CURLOPT_POSTFIELDS, f[4]);

        f[6] = tavun_fn_curl_exec(f[5]);
        const int64_t status = intval(tavun_fn_curl_getinfo(f[5], integer(CURLINFO_HTTP_CODE)));
        const int64_t errnum = intval(tavun_fn_curl_errno(f[5]));
        bool restricted = false;
        if (is_false(f[6]) && errnum == 7) {
            f[8] = tavun_fn_curl_error(f[5]);
            restricted = bytes(f[8]) == "iOS network access restricted";
        }
        tavun_fn_curl_close(f[5]);
        const bool write = bytes(f[1]) != "GET";

        if (is_false(f[6]) && errnum == CURLE_FILESIZE_EXCEEDED) {
            // An answer larger than any the service sends is no answer to
            // retry: it is refused as invalid.
            f[11] = failure(status, "invalid_response", str("服务返回无效，请稍后重试"), write, nullptr);
        } else if (restricted) {
            f[11] = failure(0, "network_restricted", str("请检查此应用的网络设置，或切换网络后重试。"), false, nullptr);
        } else if (is_false(f[6]) || status == 0) {
            f[11] = failure(0, "network_unknown", str("连接未完成，可使用原请求重试"), write, &errnum);
        } else {
            f[7] = tavun_fn_json_decode(f[6], boolean(true), absent(), absent());
            f[8] = is_arr(f[7]) ? member(f[7], "code") : absent();
            if (!is_arr(f[7])) {
                f[11] = failure(status, "invalid_response", str("服务返回无效，请稍后重试"), write, nullptr);
            } else if (status >= 200 && status <= 299 && is_int(f[8]) && int_of(f[8]) == 0) {
                f[11] = tavun_new_array();
                f[11] = tavun_array_set(f[11], str("ok"), boolean(true));
                f[11] = tavun_array_set(f[11], str("status"), integer(status));
                f[8] = member(f[7], "data");
                f[11] = tavun_array_set(f[11], str("data"), present(f[8]) ? tavun_share(f[8]) : tavun_new_array());
                f[11] = tavun_array_set(f[11], str("unknown"), boolean(false));
            } else {
                f[8] = present(f[8]) ? strval(f[8]) : str("request_failed");
                f[9] = member(f[7], "message");
                f[9] = present(f[9]) ? strval(f[9]) : str("请求失败");
                f[11] = failure(status, bytes(f[8]), f[9], status >= 500 && write, nullptr);
            }
        }
        t.close();
    } else {
        t.caught();
        // A write the transport gave up on counts as possibly done, also
        // when it stopped before sending: its caller asks the service
        // rather than guessing.
        f[11] = failure(0, "client_request_failed", str("请求未完成，请检查连接后重试"), bytes(f[1]) != "GET", nullptr);
    }
    return f.leave(f[11]);
}

}  // namespace halvex::api
