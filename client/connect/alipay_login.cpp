// Halvex\Client\Connect\AlipayLogin: Alipay sign-in without the vendor's
// kit. On a desktop the OAuth authorize page in a login window; on Android
// an account-authorisation intent to the Alipay app (after checking that it
// is installed, signed with Alipay's key and recent enough) whose reply
// comes back to the host's result activity; on iOS the app's dispatch URL,
// as a universal link first and by scheme as the fallback, whose reply
// opens the host under its return scheme. App requests wait in `pending`
// (one entry, keyed by session id); `deliver` is their one way back.
#include <cmath>
#include <cstring>

#include "channels.h"
#include "login.h"
#include "support.h"

namespace halvex::connect {

using namespace detail;
namespace native = tavun::native;

namespace {

// Runs one Alipay sign-in from request to callback. Login checks the state value, then either
// opens a web window or builds a nested app URL, stores [done, state] under a fresh session id and
// starts the Alipay app. A reply travels from the platform listener through the matching parser to
// deliver, which turns it into a result record and calls done; a failed start ends the login from
// its own handler instead. The pending entry, the iOS scheme and the listener flags are shared per
// script thread. The callbacks must be registered before a login, since closures and listeners
// name them by string.
constexpr char ALIPAY_PACKAGE[] = "com.eg.android.AlipayGphone";
constexpr char RESULT_ACTIVITY[] = "com.alipay.sdk.app.AlipayResultActivity";
// These names join two ends: register_alipay_login_callbacks registers the functions under them,
// and closure() or a listen call refers to them. Both ends must use the same constant.
constexpr char WEB_WRAP[] = "__halvex_alipay_login_web";
constexpr char APP_WRAP[] = "__halvex_alipay_login_app";
constexpr char START_DONE[] = "__halvex_alipay_login_started";
constexpr char ANDROID_REPLY[] = "__halvex_alipay_login_intent";
constexpr char IOS_REPLY[] = "__halvex_alipay_login_url";
constexpr char IOS_FIRST[] = "__halvex_alipay_login_ulink";
constexpr char IOS_FALLBACK[] = "__halvex_alipay_login_scheme";

// The class-wide state of one script thread.
struct State {
    // Maps a session id to [done, expected state]. A login replaces the whole array, so starting a
    // second one drops the first entry and a late reply to it is ignored.
    Pval pending{0, TAVUN_T_NULL};
    // The return scheme of the latest iOS login. The URL listener gets only a URL, so it has to
    // find the scheme here.
    Pval ios_scheme{0, TAVUN_T_NULL};
    bool listening = false;
    bool ios_listening = false;
    bool rooted = false;
};
// Sets up the thread's state on first use. The collector is given the addresses of the two fields,
// so later assignments to them stay rooted, and the rooted flag keeps the same addresses from
// being registered twice.
State& state() {
    State& s = script_state<State>();
    if (!s.rooted) {
        s.rooted = true;
        s.pending = new_array();
        s.ios_scheme = str("");
        tavun_gc_roots_static(&s.pending);
        tavun_gc_roots_static(&s.ios_scheme);
    }
    return s;
}

[[noreturn]] void invalid(const char* message) { throw_new("InvalidArgumentException", str(message)); }

bool digit(char c) { return c >= '0' && c <= '9'; }
bool scope_char(char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == ','; }
bool scheme_rest(char c) { return digit(c) || (c >= 'a' && c <= 'z') || c == '+' || c == '.' || c == '-'; }

// A field of an app reply: set and scalar, as its string form; else null.
Pval reply_field(Pval fields, const char* key) {
    // Arrays, objects, null and missing keys all end as null, so the callers need to test for null
    // only and never convert a nested value from a reply.
    const Pval v = member(fields, key);
    const uint32_t t = type_of(v);
    if (t == TAVUN_T_BOOL || t == TAVUN_T_INT || t == TAVUN_T_FLOAT || t == TAVUN_T_STRING) return strval(v);
    return null();
}

bool contains_cancel(std::string_view s) {
    // The bound is written as a sum because size() - 6 would wrap around for a text shorter than
    // six characters. In "user_cancel", 11 characters long, the match is found at i = 5, the last
    // start allowed.
    for (size_t i = 0; i + 6 <= s.size(); i++) {
        bool match = true;
        for (size_t k = 0; k < 6 && match; k++) match = std::toupper(static_cast<unsigned char>(s[i + k])) == "CANCEL"[k];
        if (match) return true;
    }
    return false;
}

// n counts bytes, not digits: 16 gives 32 lowercase hex characters.
Pval random_hex(int64_t n) { return tavun_fn_bin2hex(tavun_fn_random_bytes(integer(n))); }

}  // namespace

// ---- entry, configuration and delivery ----

Pval alipay_login_mode() { return str(mode_is_app() ? "app" : "web"); }

// Checks the configuration once, so that later steps can rely on it, and throws
// InvalidArgumentException before anything is stored. A config that is not an array becomes an
// empty one and then fails the app_id check.
Pval alipay_login_construct(Pval self, Pval config) {
    Frame<3> f;
    f.enter_with({self, is_arr(config) ? config : new_array()});
    f[2] = text_of(member(f[1], "app_id"));
    if (bytes(f[2]).size() != 16 || !all_of(bytes(f[2]), digit)) invalid("AlipayLogin needs app_id (16 digits)");
    f[2] = member(f[1], "scope");
    // The default is used for this check only and is not written back to the config, so
    // alipay_login_scope applies it again. Both places must name the same default.
    f[2] = is_null(f[2]) ? str("auth_user") : strval(f[2]);
    if (bytes(f[2]).empty() || bytes(f[2]).size() > 64 || !all_of(bytes(f[2]), scope_char)) invalid("Invalid scope");
    f[2] = text_of(member(f[1], "scheme"));
    {
        const std::string_view s = bytes(f[2]);
        // An empty scheme passes, because only the iOS login needs one, and that login tests for
        // it. Otherwise "myapp1" is accepted, "a" is too short and "1app" starts with a digit. The
        // size test comes first so that s[0] and substr(1) are read only on a long enough text.
        if (!s.empty() && (s.size() < 2 || s.size() > 61 || s[0] < 'a' || s[0] > 'z' || !all_of(s.substr(1), scheme_rest)))
            invalid("Invalid URL scheme");
    }
    // Only the web flow returns through a redirect address, so a missing redirect_uri is no error
    // in app mode.
    if (is_text(alipay_login_mode(), "web") && bytes(text_of(member(f[1], "redirect_uri"))).empty())
        invalid("AlipayLogin needs redirect_uri on desktop");
    put(f[0], K_CONFIG, f[1]);
    return f.leave(null());
}

// Repeats the values of ALIPAY_PACKAGE and RESULT_ACTIVITY as literals, so a change to either
// constant has to be made here too. The iOS entries cover the alipay scheme probed by ios_can_open
// and the alipays scheme of the built URLs.
Pval alipay_login_declarations() {
    Frame<1> f;
    f.enter_with({list_of({str("tavun.android.query=com.eg.android.AlipayGphone"),
                           str("tavun.android.entry=com.alipay.sdk.app.AlipayResultActivity")})});
    f[0] = tavun_array_push(f[0], str("tavun.ios.query=alipay"));
    f[0] = tavun_array_push(f[0], str("tavun.ios.query=alipays"));
    return f.leave(f[0]);
}

Pval alipay_login_is_available(Pval self) {
    (void)self;
    if (is_text(alipay_login_mode(), "web")) return boolean(truthy(call_static("WebView", "isAvailable", {})));
    // Asks only whether the package is found. Signature and version are tested at login, so a true
    // answer here can still be followed by the status "untrusted" or "unsupported".
    if (truthy(native::android_available())) return boolean(!is_null(native::android_package(str(ALIPAY_PACKAGE))));
    return boolean(truthy(native::ios_available()) && truthy(native::ios_can_open(str("alipay://"))));
}

Pval alipay_login_scope(Pval self) {
    const Pval s = config_of(self, "scope");
    return is_null(s) ? str("auth_user") : strval(s);
}

// Only state is percent-encoded. App id and scope go in as they are, which holds for login because
// the constructor limits them to digits and to lowercase letters, underscores and commas; another
// caller must pass values of the same kind.
Pval alipay_login_auth_url(Pval app_id, Pval scope, Pval state) {
    Frame<3> f;
    f.enter_with({strval(app_id), strval(scope), strval(state)});
    const std::string url = "https://" + vendor_settings().alipay_auth_host + "/auth?auth_type=PURE_OAUTH_SDK&app_id=" +
                            std::string(bytes(f[0])) + "&scope=" + std::string(bytes(f[1])) + "&state=" +
                            uri_encode(bytes(f[2]));
    return f.leave(str(url));
}

// Builds the record for a login that ended without a reply. It has the same keys in the same order
// as alipay_login_auth_fields, so app_wrap can read either one.
Pval alipay_login_failure(Pval status, Pval state) {
    Frame<2> f;
    f.enter_with({status, state});
    f[0] = set(set(new_array(), "type", str("auth")), "status", f[0]);
    f[0] = set(set(f[0], "code", null()), "state", f[1]);
    f[0] = set(set(set(f[0], "scope", null()), "appId", null()), "resultCode", null());
    return f.leave(f[0]);
}

// Judges a reply in two steps: first the result code, then the state, which can only turn
// "authorized" into "state_mismatch". SUCCESS without an auth_code counts as "failed", since there
// is nothing to exchange.
Pval alipay_login_auth_fields(Pval fields, Pval expected) {
    Frame<6> f;
    f.enter_with({fields, expected, reply_field(fields, "result_code"), reply_field(fields, "auth_code")});
    const char* status = "failed";
    if (is_text(f[2], "SUCCESS") && !is_null(f[3]) && !bytes(f[3]).empty()) status = "authorized";
    else if (!is_null(f[2]) && contains_cancel(bytes(f[2]))) status = "cancelled";
    f[4] = reply_field(f[0], "state");
    // A null expected value skips the comparison. A reply without a state is compared as an empty
    // string, so it does not match a real expected state.
    if (std::string_view(status) == "authorized" && !is_null(f[1]) &&
        !equal_secret(strval(f[1]), is_null(f[4]) ? str("") : f[4]))
        status = "state_mismatch";
    f[5] = set(set(new_array(), "type", str("auth")), "status", str(status));
    // The code is handed on only if the status is still "authorized" after the state check. With
    // SUCCESS, code "abc", state "x" and expected "y", the record says "state_mismatch", its code
    // is null and its state is "x".
    f[5] = set(f[5], "code", std::string_view(status) == "authorized" ? f[3] : null());
    f[5] = set(f[5], "state", f[4]);
    f[5] = set(f[5], "scope", reply_field(f[0], "scope"));
    f[5] = set(f[5], "appId", reply_field(f[0], "app_id"));
    f[5] = set(f[5], "resultCode", f[2]);
    return f.leave(f[5]);
}

// Ends the login a reply belongs to. An unknown session, or a reply that comes a second time,
// finds no entry and is dropped without a call.
Pval alipay_login_deliver(Pval session, Pval fields) {
    Frame<3> f;
    f.enter_with({strval(session), fields});
    f[2] = tavun_array_get_quiet(state().pending, f[0]);
    if (!is_arr(f[2])) return f.leave(null());
    // Cleared before done is called: the callback may start a new login, whose entry would be lost
    // if the clearing came afterwards. f[2] still holds the old entry for the lines below.
    state().pending = new_array();
    f[1] = alipay_login_auth_fields(f[1], tavun_array_get_quiet(f[2], integer(1)));
    call(tavun_array_get_quiet(f[2], integer(0)), {f[1]});
    return f.leave(null());
}

Pval alipay_login_millis() {
    const Pval t = tavun_floatval(tavun_fn_microtime(boolean(true)));
    double seconds = 0;
    // The float's payload word carries the bits of a double, so they are copied over as they
    // stand; a numeric cast would convert the bit pattern into a wrong number.
    std::memcpy(&seconds, &t.payload, sizeof seconds);
    // Rounds down to whole milliseconds: 12.3456 seconds gives 12345.
    return integer(static_cast<int64_t>(std::floor(seconds * 1000)));
}

// Hashes id, time and 16 fresh random bytes, so two logins in the same millisecond still get
// different tokens. For ms = 5000 the result is "EP1", 32 hex digits and "_5000", 40 characters in
// all.
Pval alipay_login_link_token(Pval id, Pval ms) {
    Frame<3> f;
    f.enter_with({strval(id), strval(ms), random_hex(16)});
    f[2] = tavun_fn_md5(cat({bytes(f[0]), bytes(f[1]), bytes(f[2])}), absent());
    return f.leave(cat({"EP1", bytes(f[2]), "_", bytes(f[1])}));
}

Pval alipay_login_json(Pval value) { return tavun_fn_json_encode(value, integer(256), absent()); }

// The web wrapper: ["provider" => "alipay", "mode" => "web"] + inner.
static Pval web_wrap(Pval inner, Pval callback) {
    Frame<3> f;
    f.enter_with({inner, callback, set(set(new_array(), "provider", str("alipay")), "mode", str("web"))});
    f[2] = tavun_add(f[2], f[0]);
    call(f[1], {f[2]});
    return f.leave(null());
}

// The app wrapper: the connect result record of an app inner record.
static Pval app_wrap(Pval inner, Pval callback) {
    Frame<3> f;
    f.enter_with({inner, callback, set(set(new_array(), "provider", str("alipay")), "mode", str("app"))});
    // Copies a fixed list of keys, so the inner "type" is left out and a new field in the inner
    // record reaches the caller only when it is added here.
    for (const char* key : {"status", "code", "state", "scope", "appId", "resultCode"})
        f[2] = set(f[2], key, tavun_array_get_quiet(f[0], str(key)));
    call(f[1], {f[2]});
    return f.leave(null());
}

// A bad state throws in either mode before a window or app is opened. Later failures of the app
// login reach the callback as a status, apart from a missing iOS scheme, which throws.
Pval alipay_login_login(Pval self, Pval state_value, Pval callback) {
    Frame<6> f;
    f.enter_with({self, state_value, callback});
    if (!valid_state(f[1])) invalid("state must be 8-128 URL-safe characters");
    if (is_text(alipay_login_mode(), "web")) {
        // Called by script name, so the entry "webUrl" in METHODS is part of this path, as are
        // "loginAndroid" and "loginIos" below.
        f[3] = call_method(f[0], "webUrl", {f[1]});
        f[4] = config_of(f[0], "title");
        f[4] = is_null(f[4]) ? str("支付宝登录") : strval(f[4]);
        f[5] = closure(WEB_WRAP, {f[2]});
        open_login_window(f[3], text_of(config_of(f[0], "redirect_uri")), f[1], f[4], f[5], true);
        return f.leave(null());
    }
    // The values bound here are passed after the arguments of the call itself: app_wrap receives
    // the inner record first and this callback second.
    f[3] = closure(APP_WRAP, {f[2]});
    f[4] = alipay_login_auth_url(text_of(config_of(f[0], "app_id")), alipay_login_scope(f[0]), f[1]);
    if (truthy(native::android_available())) call_method(f[0], "loginAndroid", {f[4], f[1], f[3]});
    else call_method(f[0], "loginIos", {f[4], f[1], f[3]});
    return f.leave(null());
}

// ---- desktop ----

Pval alipay_login_web_url(Pval self, Pval state_value) {
    Frame<5> f;
    f.enter_with({self, strval(state_value), text_of(config_of(self, "app_id")), alipay_login_scope(self),
                  text_of(config_of(self, "redirect_uri"))});
    const VendorSettings& v = vendor_settings();
    const std::string url = "https://" +
                            (truthy(config_of(f[0], "sandbox")) ? v.alipay_sandbox_host : v.alipay_authorize_host) +
                            "/oauth2/publicAppAuthorize.htm?app_id=" + uri_encode(bytes(f[2])) +
                            "&scope=" + uri_encode(bytes(f[3])) + "&redirect_uri=" + uri_encode(bytes(f[4])) +
                            "&state=" + uri_encode(bytes(f[1]));
    return f.leave(str(url));
}

Pval alipay_login_open_window(Pval page, Pval redirect, Pval state_value, Pval title, Pval result) {
    open_login_window(page, redirect, state_value, title, result, true);
    return null();
}

Pval alipay_login_parse_redirect(Pval redirect, Pval seen, Pval state_value) {
    return parse_redirect(redirect, seen, state_value, true);
}

// ---- Android ----

Pval alipay_login_uri_encode(Pval text) {
    Frame<1> f;
    f.enter_with({strval(text)});
    return f.leave(str(uri_encode(bytes(f[0]))));
}

Pval alipay_login_random_session() {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Frame<1> f;
    f.enter_with({tavun_fn_random_bytes(integer(32))});
    std::string id;
    // 62 is the length of the alphabet, 26 + 26 + 10, without the closing zero byte that sizeof
    // would count. Byte 61 gives '9' and byte 62 starts again at 'A'; 32 bytes make 32 characters.
    for (unsigned char b : bytes(f[0])) id.push_back(ALPHABET[b % 62]);
    return f.leave(str(id));
}

// hrtime counts nanoseconds on a monotonic clock, so the result is in milliseconds but cannot be
// compared with alipay_login_millis, which reads wall-clock time.
Pval alipay_login_uptime() { return integer(int_of(tavun_fn_hrtime(boolean(true))) / 1000000); }

Pval alipay_login_java_hash(Pval key) {
    Frame<1> f;
    f.enter_with({strval(key)});
    return f.leave(integer(java_hash(bytes(f[0]))));
}

// Rebuilds an array in the order a Java HashMap would iterate it, because the JSON and the query
// string made from it follow array order. A null or missing expected size is passed on as 0, and
// input that is not an array gives an empty result.
Pval alipay_login_java_hash_map(Pval fields, Pval expected) {
    Frame<3> f;
    f.enter_with({is_arr(fields) ? fields : new_array(), new_array()});
    const uint64_t n = tavun_array_iter_len(f[0]);
    std::vector<size_t> order;
    {
        std::vector<std::string> keys;
        for (uint64_t i = 0; i < n; i++) {
            f[2] = strval(tavun_array_iter_key(f[0], i));
            keys.emplace_back(bytes(f[2]));
        }
        order = java_hashmap_order(keys, is_absent(expected) || is_null(expected) ? 0 : intval(expected));
    }
    // order holds positions in the source array, so the original keys are used again here; the
    // string copies served only for computing the order.
    for (size_t i : order) f[1] = tavun_array_set(f[1], tavun_array_iter_key(f[0], i), tavun_array_iter_val(f[0], i));
    return f.leave(f[1]);
}

// Wraps the login URL in layers, from the inside out: a JSON record becomes the mqpLoc parameter
// of an alipays URL, that URL becomes mqpURL in a second JSON record, and this one is
// base64-encoded, percent-encoded and put into the payload of the outer URL. The result is an
// array describing the intent, which is not started here.
Pval alipay_login_android_auth_intent(Pval url, Pval package, Pval session, Pval token, Pval invoke, Pval scheme_time,
                                      Pval start_time) {
    Frame<10> f;
    f.enter_with({url, package, session, token, invoke, scheme_time, start_time});
    f[7] = set(new_array(), "app_name", f[1]);
    f[7] = set(f[7], "ts_api_invoke", strval(f[4]));
    f[7] = set(f[7], "sdk_ver", str("15.8.42"));
    f[7] = set(f[7], "call_type", str("oa-AccountAuth"));
    f[7] = set(f[7], "token", f[3]);
    f[7] = set(f[7], "ts_scheme", strval(f[5]));
    f[7] = alipay_login_json(alipay_login_java_hash_map(f[7], integer(0)));
    f[8] = set(new_array(), "url", f[0]);
    f[8] = set(f[8], "mqpPkgName", f[1]);
    f[8] = set(f[8], "mqpScene", str("sdk"));
    f[8] = set(f[8], "mqpLoc", f[7]);
    f[8] = alipay_login_java_hash_map(f[8], integer(1));
    f[9] = str("alipays://platformapi/startapp?appId=20000067");
    const uint64_t n = tavun_array_iter_len(f[8]);
    for (uint64_t i = 0; i < n; i++) {
        // f[7] is scratch from here on. The JSON it held is already stored in f[8] as mqpLoc, so
        // overwriting it loses nothing.
        f[7] = strval(tavun_array_iter_key(f[8], i));
        f[7] = str("&" + uri_encode(bytes(f[7])) + "=");
        f[9] = tavun_concat(f[9], f[7]);
        f[7] = strval(tavun_array_iter_val(f[8], i));
        f[7] = str(uri_encode(bytes(f[7])));
        f[9] = tavun_concat(f[9], f[7]);
    }
    f[7] = set(new_array(), "startTime", strval(f[6]));
    f[7] = set(f[7], "session", f[2]);
    f[7] = set(f[7], "package", f[1]);
    f[7] = set(f[7], "appId", str("20000067"));
    f[7] = set(f[7], "sdkVersion", str("h.a.3.8.42"));
    f[7] = set(f[7], "mqpURL", f[9]);
    f[7] = tavun_base64_encode(alipay_login_json(f[7]));
    f[9] = str("alipays://platformapi/startapp?appId=20001129&payload=" + uri_encode(bytes(f[7])));
    f[8] = set(new_array(), "action", str("android.intent.action.VIEW"));
    // Naming the package limits the intent to the Alipay app, even if another installed app
    // handles the alipays scheme.
    f[8] = set(f[8], "package", str(ALIPAY_PACKAGE));
    f[8] = set(f[8], "flags", integer(268435456));
    f[8] = set(f[8], "data", f[9]);
    return f.leave(f[8]);
}

// Accepts a reply in two forms and returns [session, result] for both, or null for an intent that
// is not a login reply. The class after the slash must equal the full name, so a shortened form
// starting with a dot is not matched.
Pval alipay_login_parse_android_auth_response(Pval intent) {
    Frame<4> f;
    f.enter_with({intent, text_of(member(intent, "component"))});
    {
        const std::string_view c = bytes(f[1]);
        const size_t slash = c.find('/');
        if (slash == std::string_view::npos || c.substr(slash + 1) != RESULT_ACTIVITY) return f.leave(null());
    }
    f[2] = member(f[0], "extras");
    if (is_str(member(f[2], "session")) && is_arr(member(f[2], "result")))
        return f.leave(list_of({member(f[2], "session"), member(f[2], "result")}));
    f[1] = text_of(member(f[0], "data"));
    const size_t q = bytes(f[1]).find('?');
    if (q == std::string_view::npos) return f.leave(null());
    // Everything after the first '?' is taken as one base64 text, not as name=value pairs. If
    // nothing follows the '?', the JSON step gives no array and the intent is ignored.
    f[1] = tavun_base64_decode(str(bytes(f[1]).substr(q + 1)));
    f[3] = tavun_fn_json_decode(f[1], boolean(true), absent(), absent());
    if (!is_arr(f[3]) || !is_str(member(f[3], "session")) || !is_arr(member(f[3], "result"))) return f.leave(null());
    return f.leave(list_of({member(f[3], "session"), member(f[3], "result")}));
}

// The reply listener: every intent that reaches the host.
static Pval android_reply(Pval intent) {
    Frame<2> f;
    f.enter_with({intent, alipay_login_parse_android_auth_response(intent)});
    if (is_arr(f[1]))
        alipay_login_deliver(tavun_array_get_quiet(f[1], integer(0)), tavun_array_get_quiet(f[1], integer(1)));
    return f.leave(null());
}

// Registers the listener once per script thread, however many logins follow; reset_alipay_login
// clears the flag, so the next login registers it again.
Pval alipay_login_listen_android() {
    State& s = state();
    if (s.listening) return null();
    s.listening = true;
    native::android_listen(str(ANDROID_REPLY));
    return null();
}

// The start handler of one login: a failed start ends that login only
// while its own entry is still pending.
static Pval start_done(Pval ok, Pval error, Pval session, Pval state_value, Pval done) {
    (void)error;
    if (truthy(ok)) return null();
    Frame<3> f;
    f.enter_with({session, state_value, done});
    // The reply may have arrived already, or a newer login may have replaced the entry. Without
    // this test done could be called twice, or the newer login's entry would be wiped.
    if (!is_arr(tavun_array_get_quiet(state().pending, f[0]))) return f.leave(null());
    state().pending = new_array();
    call(f[2], {alipay_login_failure(str("launch_failed"), f[1])});
    return f.leave(null());
}

// Tests the installed app first and reports a failure through done, leaving pending untouched.
// After that the order matters: the listener and the pending entry must be in place before the
// start, or a quick reply would find no login.
Pval alipay_login_login_android(Pval self, Pval url, Pval state_value, Pval done) {
    Frame<10> f;
    f.enter_with({self, url, state_value, done, native::android_package(str(ALIPAY_PACKAGE))});
    const char* failure = nullptr;
    if (is_null(f[4])) failure = "not_installed";
    else {
        const VendorSettings& v = vendor_settings();
        const bool trusted = alipay_signature_trusted(member(f[4], "signatures"));
        f[6] = member(f[4], "versionCode");
        // The signature is judged before the version, so an app with an unknown key is reported as
        // "untrusted" whatever its version. A null versionCode counts as 0, and a version equal to
        // the minimum passes.
        if (!trusted) failure = "untrusted";
        else if ((is_null(f[6]) ? 0 : intval(f[6])) < v.alipay_min_version) failure = "unsupported";
    }
    if (failure) {
        call(f[3], {alipay_login_failure(str(failure), f[2])});
        return f.leave(null());
    }
    alipay_login_listen_android();
    f[5] = member(native::android_self(), "name");
    f[6] = alipay_login_random_session();
    f[7] = alipay_login_millis();
    const int64_t t = int_of(alipay_login_uptime());
    f[8] = tavun_array_set(new_array(), f[6], list_of({f[3], f[2]}));
    state().pending = f[8];
    f[8] = alipay_login_link_token(f[5], f[7]);
    // The three times are one uptime reading with fixed steps, not three measurements: at 5000
    // they are 5000, 5001 and 5002.
    f[9] = alipay_login_android_auth_intent(f[1], f[5], f[6], f[8], integer(t), integer(t + 1), integer(t + 2));
    f[8] = closure(START_DONE, {f[6], f[2], f[3]});
    native::android_start(f[9], f[8]);
    return f.leave(null());
}

// ---- certificate modulus and key order ----

Pval alipay_login_der(Pval data, Pval offset) {
    Frame<2> f;
    f.enter_with({strval(data)});
    const int64_t at = intval(offset);
    // Must come before the cast to size_t, which would turn -1 into a huge offset.
    if (at < 0) return f.leave(null());
    const std::optional<DerElement> e = der_read(bytes(f[0]), static_cast<size_t>(at));
    if (!e) return f.leave(null());
    const int64_t tag = e->tag, next = static_cast<int64_t>(e->next);
    f[1] = str(e->content);
    return f.leave(list_of({integer(tag), f[1], integer(next)}));
}

Pval alipay_login_certificate_modulus(Pval data) {
    Frame<1> f;
    f.enter_with({strval(data)});
    std::optional<std::string> m = certificate_modulus(bytes(f[0]));
    return f.leave(m ? str(*m) : null());
}

// ---- iOS ----

Pval alipay_login_query_item_encode(Pval text) {
    Frame<1> f;
    f.enter_with({strval(text)});
    return f.leave(str(query_item_encode(bytes(f[0]))));
}

// Makes a random version 4 UUID from 32 hex digits, in uppercase. It serves as the session key and
// is looked up by exact text, so the reply has to carry it back with the same letter case.
Pval alipay_login_uuid() {
    Frame<1> f;
    f.enter_with({random_hex(16)});
    std::string h(bytes(f[0]));
    // Relies on the lowercase digits of random_hex. The low two bits of the old digit are kept and
    // its high bits replaced: 'e' is 14, 14 & 3 is 2, and "89ab"[2] is 'a'.
    const int old = h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0';
    h[12] = '4';
    h[16] = "89ab"[old & 3];
    std::string id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                     h.substr(20, 12);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return f.leave(str(id));
}

// Nests its data much as the Android intent does, but keeps the order in which the fields are set,
// with no Java HashMap ordering. The scheme and session in the outer record are what the reply is
// matched by.
Pval alipay_login_ios_auth_url(Pval url, Pval scheme, Pval session, Pval bundle, Pval token, Pval invoke,
                               Pval call_type, Pval call_time) {
    Frame<10> f;
    f.enter_with({url, scheme, session, strval(bundle), token, invoke, call_type, call_time});
    f[8] = set(new_array(), "call_type", str("oa-AccountAuth"));
    f[8] = set(f[8], "ts_callsp", strval(f[7]));
    f[8] = set(f[8], "sdk_ver", str("15.8.03"));
    f[8] = set(f[8], "token", f[4]);
    f[8] = set(f[8], "ts_callsp_type", f[6]);
    f[8] = set(f[8], "app_name", f[3]);
    f[8] = set(f[8], "ts_api_invoke", strval(f[5]));
    f[8] = strval(alipay_login_json(f[8]));
    f[9] = strval(f[0]);
    f[9] = str("alipays://platformapi/startapp?appId=20000067&url=" + query_item_encode(bytes(f[9])) +
               "&mqpPkgName=" + query_item_encode(bytes(f[3])) + "&mqpScene=sdk&mqpLoc=" +
               query_item_encode(bytes(f[8])));
    f[8] = set(new_array(), "scheme", f[1]);
    f[8] = set(f[8], "session", f[2]);
    f[8] = set(f[8], "mqpURL", f[9]);
    f[8] = tavun_base64_encode(alipay_login_json(f[8]));
    f[9] = tavun_concat(str("apmqpdispatch://dispatch/payload?"), f[8]);
    // Any call type but "ulink" gets the dispatch URL itself. For "ulink" that whole URL is
    // percent-encoded and becomes one parameter of an https address.
    if (!is_text(f[6], "ulink")) return f.leave(f[9]);
    return f.leave(str("https://" + vendor_settings().alipay_universal_host + "/p/s/ulink/?scheme=" +
                       uri_encode(bytes(f[9]))));
}

Pval alipay_login_parse_ios_auth_response(Pval scheme, Pval url) {
    Frame<3> f;
    f.enter_with({strval(scheme), strval(url)});
    const std::string prefix = std::string(bytes(f[0])) + "://apmqpdispatch?";
    // Before the first iOS login the stored scheme is empty, and without this test any URL
    // starting with "://apmqpdispatch?" would match. The prefix comparison is case-sensitive.
    if (bytes(f[0]).empty() || !bytes(f[1]).starts_with(prefix)) return f.leave(null());
    // Undoes the layers from the outside in: percent-encoding, base64, JSON. rawurldecode leaves
    // '+' alone, which matters because '+' is a base64 character.
    f[1] = tavun_fn_rawurldecode(str(bytes(f[1]).substr(prefix.size())));
    f[1] = tavun_base64_decode(f[1]);
    f[2] = tavun_fn_json_decode(f[1], boolean(true), absent(), absent());
    if (!is_arr(f[2]) || !is_str(member(f[2], "session"))) return f.leave(null());
    f[1] = member(f[2], "result");
    // Unlike the Android parser, this accepts a reply without a result. The empty array has no
    // result_code, so the login ends as "failed" instead of staying pending.
    return f.leave(list_of({member(f[2], "session"), is_arr(f[1]) ? f[1] : new_array()}));
}

// The URL listener of the iOS logins.
static Pval ios_reply(Pval url, Pval source) {
    (void)source;
    Frame<1> f;
    f.enter_with({alipay_login_parse_ios_auth_response(state().ios_scheme, url)});
    if (is_arr(f[0]))
        alipay_login_deliver(tavun_array_get_quiet(f[0], integer(0)), tavun_array_get_quiet(f[0], integer(1)));
    return f.leave(null());
}

Pval alipay_login_listen_ios() {
    State& s = state();
    if (s.ios_listening) return null();
    s.ios_listening = true;
    native::ios_listen(str(IOS_REPLY));
    return null();
}

// One iOS login's context: [url, scheme, session, bundle, token, invoke,
// state, done].
enum AlipayIosCtx : int64_t { X_URL, X_SCHEME, X_SESSION, X_BUNDLE, X_TOKEN, X_INVOKE, X_STATE, X_DONE };
// The enumerators count from 0, so X_DONE reads index 7. They must keep the order of the list
// built in alipay_login_login_ios; a field added to one has to be added to the other at the same
// place.
static Pval ctx(Pval c, AlipayIosCtx i) { return tavun_array_get_quiet(c, integer(i)); }

// Runs after the second way of opening the app and reports "launch_failed" only while this session
// is still pending, so a login that was answered or replaced is not ended again.
static Pval ios_fallback(Pval ok, Pval c) {
    if (truthy(or_default(ok, null()))) return null();
    Frame<1> f;
    f.enter_with({c});
    if (!is_arr(tavun_array_get_quiet(state().pending, ctx(f[0], X_SESSION)))) return f.leave(null());
    state().pending = new_array();
    call(ctx(f[0], X_DONE), {alipay_login_failure(str("launch_failed"), ctx(f[0], X_STATE))});
    return f.leave(null());
}

// Tries again by scheme when the universal link did not open. Session and token stay the same and
// pending is left alone, so a reply to either attempt ends the same login.
static Pval ios_first(Pval ok, Pval c) {
    if (truthy(or_default(ok, null()))) return null();
    Frame<2> f;
    f.enter_with({c});
    f[1] = alipay_login_ios_auth_url(ctx(f[0], X_URL), ctx(f[0], X_SCHEME), ctx(f[0], X_SESSION), ctx(f[0], X_BUNDLE),
                                     ctx(f[0], X_TOKEN), ctx(f[0], X_INVOKE), str("scheme"),
                                     integer(int_of(ctx(f[0], X_INVOKE)) + 2));
    native::ios_open(f[1], boolean(false), closure(IOS_FALLBACK, {f[0]}));
    return f.leave(null());
}

Pval alipay_login_login_ios(Pval self, Pval url, Pval state_value, Pval done) {
    Frame<10> f;
    f.enter_with({self, url, state_value, done, text_of(config_of(self, "scheme"))});
    // The constructor lets an empty scheme through, so it is caught here. It throws instead of
    // calling done because this is a setup error, not an outcome of the sign-in.
    if (bytes(f[4]).empty())
        throw_new("LogicException", str("Alipay on iOS needs the app URL scheme it returns to (scheme)"));
    if (!truthy(native::ios_can_open(str("alipay://")))) {
        call(f[3], {alipay_login_failure(str("not_installed"), f[2])});
        return f.leave(null());
    }
    // Stored before the app is opened, because the listener recognises the reply by this scheme.
    state().ios_scheme = f[4];
    alipay_login_listen_ios();
    f[5] = native::ios_self();
    f[6] = alipay_login_uuid();
    f[7] = alipay_login_millis();
    f[5] = text_of(indexed(f[5], "bundleId"));
    f[8] = alipay_login_link_token(f[5], f[7]);
    f[9] = tavun_array_set(new_array(), f[6], list_of({f[3], f[2]}));
    state().pending = f[9];
    // f[9] is free again, as pending now holds the map it carried. This list must be built before
    // the next line, which overwrites the token in f[8] with the finished URL.
    f[9] = list_of({f[1], f[4], f[6], f[5], f[8], f[7], f[2], f[3]});
    // The call time is the token time plus 1, and the fallback uses plus 2: a login at 5000 sends
    // 5001 by universal link and 5002 by scheme.
    f[8] = alipay_login_ios_auth_url(f[1], f[4], f[6], f[5], f[8], f[7], str("ulink"), integer(int_of(f[7]) + 1));
    native::ios_open(f[8], boolean(true), closure(IOS_FIRST, {f[9]}));
    return f.leave(null());
}

// ---- registration ----

namespace {

using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;

// The counts include self for instance methods, so webUrl has 2 for self and the state value.
const Method METHODS[] = {
    method("__construct", alipay_login_construct, 2, METHOD_INSTANCE),
    method("mode", alipay_login_mode, 0, METHOD_STATIC),
    method("declarations", alipay_login_declarations, 0, METHOD_STATIC),
    method("isAvailable", alipay_login_is_available, 1, METHOD_INSTANCE),
    method("scope", alipay_login_scope, 1, METHOD_INSTANCE),
    method("authUrl", alipay_login_auth_url, 3, METHOD_STATIC),
    method("login", alipay_login_login, 3, METHOD_INSTANCE),
    method("failure", alipay_login_failure, 2, METHOD_STATIC),
    method("authFields", alipay_login_auth_fields, 2, METHOD_STATIC),
    method("deliver", alipay_login_deliver, 2, METHOD_STATIC),
    method("millis", alipay_login_millis, 0, METHOD_STATIC),
    method("linkToken", alipay_login_link_token, 2, METHOD_STATIC),
    method("json", alipay_login_json, 1, METHOD_STATIC),
    method("webUrl", alipay_login_web_url, 2, METHOD_INSTANCE),
    method("openWindow", alipay_login_open_window, 5, METHOD_STATIC),
    method("parseRedirect", alipay_login_parse_redirect, 3, METHOD_STATIC),
    method("loginAndroid", alipay_login_login_android, 4, METHOD_INSTANCE),
    method("listenAndroid", alipay_login_listen_android, 0, METHOD_STATIC),
    method("randomSession", alipay_login_random_session, 0, METHOD_STATIC),
    method("uptime", alipay_login_uptime, 0, METHOD_STATIC),
    method("androidAuthIntent", alipay_login_android_auth_intent, 7, METHOD_STATIC),
    method("uriEncode", alipay_login_uri_encode, 1, METHOD_STATIC),
    method("parseAndroidAuthResponse", alipay_login_parse_android_auth_response, 1, METHOD_STATIC),
    method("der", alipay_login_der, 2, METHOD_STATIC),
    method("certificateModulus", alipay_login_certificate_modulus, 1, METHOD_STATIC),
    method("javaHashMap", alipay_login_java_hash_map, 2, METHOD_STATIC),
    method("javaHash", alipay_login_java_hash, 1, METHOD_STATIC),
    method("loginIos", alipay_login_login_ios, 4, METHOD_INSTANCE),
    method("listenIos", alipay_login_listen_ios, 0, METHOD_STATIC),
    method("uuid", alipay_login_uuid, 0, METHOD_STATIC),
    method("iosAuthUrl", alipay_login_ios_auth_url, 8, METHOD_STATIC),
    method("queryItemEncode", alipay_login_query_item_encode, 1, METHOD_STATIC),
    method("parseIosAuthResponse", alipay_login_parse_ios_auth_response, 2, METHOD_STATIC),
};
// Stops the build when an entry is added or lost without this number being changed on purpose.
static_assert(std::size(METHODS) == 33);

}  // namespace

std::span<const halvex::app::Method> alipay_login_methods() { return METHODS; }

namespace detail {

// The counts cover the arguments of the call and the bound values together: start_done has 5, made
// up of ok and error from the start, then the bound session, state and done.
void register_alipay_login_callbacks() {
    using tavun::compiled::register_function;
    register_function(WEB_WRAP, web_wrap, 2);
    register_function(APP_WRAP, app_wrap, 2);
    register_function(START_DONE, start_done, 5);
    register_function(ANDROID_REPLY, android_reply, 1);
    register_function(IOS_REPLY, ios_reply, 2);
    register_function(IOS_FIRST, ios_first, 2);
    register_function(IOS_FALLBACK, ios_fallback, 2);
}

// Drops a waiting login without calling its done. The rooted flag is left set on purpose of the
// setup in state(): the two fields keep their addresses, so they must not be registered a second
// time.
void reset_alipay_login() {
    State& s = state();
    s.pending = new_array();
    s.ios_scheme = str("");
    s.listening = false;
    s.ios_listening = false;
}

}  // namespace detail

}  // namespace halvex::connect
