// The login connectors' shared parts: vendor settings, percent-encodings,
// the query reader, the state check and the desktop login window.
#include <map>

#include "login.h"
#include "support.h"

#ifndef HALVEX_ALIPAY_SIGNING_MODULUS
#define HALVEX_ALIPAY_SIGNING_MODULUS ""
#endif
#ifndef HALVEX_WECHAT_SIGNING_CERTIFICATE
#define HALVEX_WECHAT_SIGNING_CERTIFICATE ""
#endif

namespace halvex::connect {

using namespace detail;

VendorSettings& vendor_settings() {
    static VendorSettings s{
        .alipay_auth_host = "authweb.alipay.com",
        .alipay_authorize_host = "openauth.alipay.com",
        .alipay_sandbox_host = "openauth-sandbox.dl.alipaydev.com",
        .alipay_universal_host = "render.alipay.com",
        .alipay_signing_modulus = HALVEX_ALIPAY_SIGNING_MODULUS,
        .alipay_min_version = 122,
        .wechat_connect_host = "open.weixin.qq.com",
        .wechat_universal_host = "help.wechat.com",
        .wechat_signing_certificate = HALVEX_WECHAT_SIGNING_CERTIFICATE,
        .wechat_checksum_key = "mMcShCsTr",
        .wechat_sdk_version = 638068736,
    };
    return s;
}

namespace {

// Silent hex decoding: an odd length or a non-hex character gives "".
std::string hex_decoded(std::string_view s) {
    if (s.size() % 2) return {};
    std::string out;
    for (size_t i = 0; i < s.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            const char c = s[i + k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return {};
            v = v * 16 + d;
        }
        out.push_back(static_cast<char>(v));
    }
    return out;
}

}  // namespace

bool alipay_signature_trusted(Pval signatures) {
    const std::string& expected = vendor_settings().alipay_signing_modulus;
    bool trusted = false;
    Frame<2> f;
    f.enter_with({signatures});
    const uint64_t n = is_arr(f[0]) ? tavun_array_iter_len(f[0]) : 0;
    for (uint64_t i = 0; i < n && !trusted; i++) {
        f[1] = strval(tavun_array_iter_val(f[0], i));
        const std::optional<std::string> m = certificate_modulus(hex_decoded(bytes(f[1])));
        trusted = m && !expected.empty() && *m == expected;
    }
    f.leave();
    return trusted;
}

bool wechat_signature_trusted(Pval signatures) {
    const std::string& expected = vendor_settings().wechat_signing_certificate;
    const uint64_t n = is_arr(signatures) ? tavun_array_iter_len(signatures) : 0;
    for (uint64_t i = 0; i < n; i++) {
        const Pval v = tavun_array_iter_val(signatures, i);
        if (!expected.empty() && is_str(v) && bytes(v) == expected) return true;
    }
    return false;
}

namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// urldecode: %XX and "+" as a space.
std::string url_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') out.push_back(' ');
        else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else out.push_back(s[i]);
    }
    return out;
}

constexpr char NAVIGATE[] = "__halvex_login_window_navigate";
constexpr char LOADED[] = "__halvex_login_window_loaded";
constexpr char CLOSED[] = "__halvex_login_window_closed";

// The completion flags of the open login windows, by window number.
std::map<int64_t, bool>& finished() {
    static std::map<int64_t, bool> flags;
    return flags;
}
int64_t g_next_window = 1;

enum Ctx : int64_t { C_ID, C_REDIRECT, C_STATE, C_RESULT, C_WINDOW, C_ALIPAY };

Pval web_record(const char* status, Pval code, Pval state) {
    Frame<3> f;
    f.enter_with({code, state, set(new_array(), "status", str(status))});
    f[2] = set(f[2], "code", f[0]);
    f[2] = set(f[2], "state", f[1]);
    return f.leave(f[2]);
}

Pval ctx_at(Pval ctx, Ctx i) { return tavun_array_get_quiet(ctx, integer(i)); }

// The address check: true to go on, false when the redirect was recognised
// (the first recognition delivers and closes the window).
bool check_address(Pval ctx, Pval address) {
    Frame<3> f;
    f.enter_with({ctx, address});
    f[2] = parse_redirect(ctx_at(f[0], C_REDIRECT), f[1], ctx_at(f[0], C_STATE), truthy(ctx_at(f[0], C_ALIPAY)));
    if (is_null(f[2])) {
        f.leave();
        return true;
    }
    bool& done = finished()[int_of(ctx_at(f[0], C_ID))];
    if (!done) {
        done = true;
        call(ctx_at(f[0], C_RESULT), {f[2]});
        wcall(ctx_at(f[0], C_WINDOW), "close");
    }
    f.leave();
    return false;
}

Pval on_navigate(Pval address, Pval ctx) {
    Frame<2> f;
    f.enter_with({text_of(address), ctx});
    return f.leave(boolean(check_address(f[1], f[0])));
}

Pval on_loaded(Pval ok, Pval address, Pval ctx) {
    (void)ok;
    Frame<2> f;
    f.enter_with({text_of(address), ctx});
    check_address(f[1], f[0]);
    return f.leave(null());
}

Pval on_closed(Pval ctx) {
    Frame<1> f;
    f.enter_with({ctx});
    bool& done = finished()[int_of(ctx_at(f[0], C_ID))];
    if (!done) {
        done = true;
        call(ctx_at(f[0], C_RESULT), {web_record("cancelled", null(), null())});
    }
    return f.leave(boolean(true));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Pval url_part(Pval parts, const char* key) { return text_of(member(parts, key)); }

}  // namespace

std::string uri_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c)) out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(HEX_UPPER[c >> 4]);
            out.push_back(HEX_UPPER[c & 15]);
        }
    }
    return out;
}

std::string query_item_encode(std::string_view s) {
    static constexpr std::string_view LITERAL = "!$'()*+,/:;?@";
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c) || LITERAL.find(static_cast<char>(c)) != std::string_view::npos)
            out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(HEX_UPPER[c >> 4]);
            out.push_back(HEX_UPPER[c & 15]);
        }
    }
    return out;
}

Pval query_params(Pval query) {
    Frame<3> f;
    f.enter_with({text_of(query), new_array()});
    std::string_view q = bytes(f[0]);
    size_t start = 0;
    while (start <= q.size()) {
        size_t end = q.find('&', start);
        if (end == std::string_view::npos) end = q.size();
        const std::string_view pair = q.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string name = url_decode(pair.substr(0, eq));
        bool nested = false;
        {
            const size_t open = name.find('[');
            if (open != std::string::npos && open > 0 && name.find(']', open) != std::string::npos) {
                name.resize(open);
                nested = true;
            }
            const size_t lead = name.find_first_not_of(' ');
            name = lead == std::string::npos ? std::string() : name.substr(lead);
            for (char& c : name)
                if (c == ' ' || c == '.' || c == '[') c = '_';
        }
        if (name.empty()) continue;
        f[2] = nested ? new_array() : str(url_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1)));
        f[1] = tavun_array_set(f[1], str(name), f[2]);
        q = bytes(f[0]);
    }
    return f.leave(f[1]);
}

bool equal_secret(Pval known, Pval user) {
    if (!is_str(known) || !is_str(user)) return false;
    return truthy(call(str("Tavun\\Std\\hash_equals"), {known, user}));
}

bool valid_state(Pval state) {
    if (!is_str(state)) return false;
    const std::string_view s = bytes(state);
    if (s.size() < 8 || s.size() > 128) return false;
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '_' || c == '~' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Pval parse_redirect(Pval redirect, Pval seen, Pval state, bool alipay) {
    Frame<6> f;
    f.enter_with({redirect, seen, state});
    f[3] = tavun_fn_parse_url(text_of(f[0]), absent());
    f[4] = tavun_fn_parse_url(text_of(f[1]), absent());
    if (!is_arr(f[3]) || !is_arr(f[4])) return f.leave(null());
    for (const char* part : {"scheme", "host", "port"}) {
        f[5] = url_part(f[3], part);
        const std::string a = lower(bytes(f[5]));
        f[5] = url_part(f[4], part);
        if (a != lower(bytes(f[5]))) return f.leave(null());
    }
    {
        f[5] = url_part(f[3], "path");
        std::string_view a = bytes(f[5]);
        while (!a.empty() && a.back() == '/') a.remove_suffix(1);
        const std::string expected(a);
        f[5] = url_part(f[4], "path");
        std::string_view b = bytes(f[5]);
        while (!b.empty() && b.back() == '/') b.remove_suffix(1);
        if (expected != b) return f.leave(null());
    }
    f[4] = query_params(member(f[4], "query"));
    // A parameter counts when it is a non-empty string.
    auto param = [&](const char* key) {
        const Pval v = member(f[4], key);
        return is_str(v) && !bytes(v).empty() ? v : null();
    };
    f[5] = alipay ? param("auth_code") : null();
    if (is_null(f[5])) f[5] = param("code");
    f[3] = param("state");
    if (is_null(f[5])) return f.leave(web_record("denied", null(), f[3]));
    if (is_null(f[3]) || !equal_secret(text_of(f[2]), f[3])) return f.leave(web_record("state_mismatch", null(), f[3]));
    return f.leave(web_record("authorized", f[5], f[3]));
}

void open_login_window(Pval page, Pval redirect, Pval state, Pval title, Pval result, bool alipay) {
    Frame<8> f;
    f.enter_with({page, text_of(redirect), state, text_of(title), result});
    {
        // "#^https?://[^/?\#]+#"
        const std::string_view r = bytes(f[1]);
        const size_t rest = r.starts_with("https://") ? 8 : r.starts_with("http://") ? 7 : 0;
        if (rest == 0 || rest >= r.size() || r[rest] == '/' || r[rest] == '?' || r[rest] == '#')
            throw_new("InvalidArgumentException", str("redirect_uri must be an http(s) address"));
    }
    if (!truthy(call_static("WebView", "isAvailable", {}))) {
        call(f[4], {web_record("unsupported", null(), null())});
        f.leave();
        return;
    }
    f[5] = widget("Window", {f[3], integer(480), integer(640)});
    f[6] = widget("WebView", {f[0]});
    wcall(f[5], "setContent", {f[6]});
    const int64_t id = g_next_window++;
    finished()[id] = false;
    f[7] = tavun_array_push(new_array(), integer(id));
    f[7] = tavun_array_push(f[7], f[1]);
    f[7] = tavun_array_push(f[7], text_of(f[2]));
    f[7] = tavun_array_push(f[7], f[4]);
    f[7] = tavun_array_push(f[7], f[5]);
    f[7] = tavun_array_push(f[7], boolean(alipay));
    wcall(f[6], "onNavigate", {closure(NAVIGATE, {f[7]})});
    wcall(f[6], "onLoad", {closure(LOADED, {f[7]})});
    wcall(f[5], "onClose", {closure(CLOSED, {f[7]})});
    wcall(f[5], "show");
    f.leave();
}

void reset_login_state() {
    detail::reset_alipay_login();
    detail::reset_wechat_login();
    finished().clear();
}

namespace detail {

void register_login_callbacks() {
    tavun::compiled::register_function(NAVIGATE, on_navigate, 2);
    tavun::compiled::register_function(LOADED, on_loaded, 3);
    tavun::compiled::register_function(CLOSED, on_closed, 1);
}

}  // namespace detail

}  // namespace halvex::connect
