// Halvex\Client\Connect\AlipayPay: one Alipay order paid without the
// vendor's kit. On a desktop ("qr" mode) a precreated order's QR code in the
// QR payment dialog (pay_qr.cpp); on Android the app's payment window
// started for a result with the signed order string and the request
// context ("payV2"); on iOS the SafePay request, as a universal link first
// and by scheme as the fallback, answered by a "safepay" URL under the
// return scheme.
//
// The status is the one of the app's result code. The iOS request waits in
// `pending` with its order number and link token: a reply that names
// another order (the out_trade_no of its alipay_trade_app_pay_response
// differs from the one of the order's biz_content) is not this payment's
// and is ignored, and a late launch failure clears only its own payment.
// The caller confirms every outcome with the backend: no reply here is
// signed.
#include "channels.h"
#include "login.h"
#include "pay.h"
#include "support.h"

namespace halvex::connect {

using namespace detail;
namespace native = tavun::native;

namespace {

constexpr char ALIPAY_PACKAGE[] = "com.eg.android.AlipayGphone";
constexpr char PAY_ACTIVITY[] = "com.alipay.android.app.flybird.ui.window.FlyBirdWindowActivity";
constexpr int64_t MIN_VERSION = 73;
constexpr char QR_WRAP[] = "__halvex_alipay_pay_qr";
constexpr char APP_WRAP[] = "__halvex_alipay_pay_app";
constexpr char ANDROID_RESULT[] = "__halvex_alipay_pay_result";
constexpr char IOS_REPLY[] = "__halvex_alipay_pay_url";
constexpr char IOS_FIRST[] = "__halvex_alipay_pay_ulink";
constexpr char IOS_FALLBACK[] = "__halvex_alipay_pay_scheme";

// The iOS payment that waits: null or [callable, order number, link token].
struct State {
    Pval pending{0, TAVUN_T_NULL};
    Pval ios_scheme{0, TAVUN_T_NULL};
    bool ios_listening = false;
    bool rooted = false;
};
State& state() {
    State& s = script_state<State>();
    if (!s.rooted) {
        s.rooted = true;
        s.ios_scheme = str("");
        tavun_gc_roots_static(&s.pending);
        tavun_gc_roots_static(&s.ios_scheme);
    }
    return s;
}

[[noreturn]] void invalid(const char* message) { throw_new("InvalidArgumentException", str(message)); }

bool scheme_rest(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '+' || c == '.' || c == '-'; }

// The out_trade_no of a signed order string's biz_content, or "".
Pval order_number(Pval order) {
    Frame<1> f;
    f.enter_with({member(query_params(strval(order)), "biz_content")});
    if (!is_str(f[0])) return f.leave(str(""));
    f[0] = tavun_fn_json_decode(f[0], boolean(true), absent(), absent());
    f[0] = member(f[0], "out_trade_no");
    return f.leave(is_str(f[0]) || type_of(f[0]) == TAVUN_T_INT ? strval(f[0]) : str(""));
}
// The out_trade_no that a reply's result payload names, or "".
Pval reply_order_number(Pval result) {
    Frame<1> f;
    f.enter_with({is_str(result) ? tavun_fn_json_decode(result, boolean(true), absent(), absent()) : null()});
    f[0] = member(member(f[0], "alipay_trade_app_pay_response"), "out_trade_no");
    return f.leave(is_str(f[0]) || type_of(f[0]) == TAVUN_T_INT ? strval(f[0]) : str(""));
}
}  // namespace

// ---- entry, configuration and result codes ----

Pval alipay_pay_result(Pval status, Pval result_status, Pval memo, Pval result) {
    Frame<5> f;
    f.enter_with({status, or_default(result_status, null()), or_default(memo, null()), or_default(result, null())});
    f[4] = set(set(new_array(), "type", str("pay")), "status", f[0]);
    f[4] = set(set(set(f[4], "resultStatus", f[1]), "memo", f[2]), "result", f[3]);
    return f.leave(f[4]);
}
static Pval bare_result(const char* status) { return alipay_pay_result(str(status), null(), null(), null()); }

Pval alipay_pay_status(Pval code) {
    if (!is_str(code)) return str("failed");
    const std::string_view c = bytes(code);
    if (c == "9000") return str("paid");
    if (c == "8000" || c == "6004") return str("processing");
    if (c == "6001") return str("cancelled");
    if (c == "5000") return str("duplicate");
    return str("failed");
}

Pval alipay_pay_construct(Pval self, Pval config) {
    Frame<3> f;
    f.enter_with({self, is_arr(config) ? config : new_array()});
    f[2] = text_of(member(f[1], "scheme"));
    {
        const std::string_view s = bytes(f[2]);
        if (!s.empty() && (s.size() < 2 || s.size() > 61 || s[0] < 'a' || s[0] > 'z' || !all_of(s.substr(1), scheme_rest)))
            invalid("Invalid URL scheme");
    }
    put(f[0], K_CONFIG, f[1]);
    return f.leave(null());
}

Pval alipay_pay_declarations() {
    return list_of({str("tavun.android.query=com.eg.android.AlipayGphone"), str("tavun.ios.query=alipay"),
                    str("tavun.ios.query=alipays")});
}

Pval alipay_pay_mode() { return str(mode_is_app() ? "app" : "qr"); }

Pval alipay_pay_is_available(Pval self) {
    (void)self;
    if (!mode_is_app()) return boolean(true);
    if (truthy(native::android_available())) return boolean(!is_null(native::android_package(str(ALIPAY_PACKAGE))));
    return boolean(truthy(native::ios_available()) && truthy(native::ios_can_open(str("alipay://"))));
}

static Pval qr_wrap(Pval word, Pval callback) {
    Frame<3> f;
    f.enter_with({word, callback, set(set(new_array(), "provider", str("alipay")), "mode", str("qr"))});
    f[2] = set(set(f[2], "status", f[0]), "detail", null());
    call(f[1], {f[2]});
    return f.leave(null());
}

static Pval app_wrap(Pval result, Pval callback) {
    Frame<3> f;
    f.enter_with({result, callback, set(set(new_array(), "provider", str("alipay")), "mode", str("app"))});
    f[2] = set(set(f[2], "status", member(f[0], "status")), "detail", f[0]);
    call(f[1], {f[2]});
    return f.leave(null());
}

Pval alipay_pay_qr_dialog(Pval code, Pval poll, Pval options, Pval callback) {
    return pay_qr_dialog(code, poll, is_arr(options) ? options : new_array(), callback, "支付宝支付",
                         "请使用手机支付宝扫一扫", "connect_alipay_pay_");
}

Pval alipay_pay_pay(Pval self, Pval order, Pval callback) {
    Frame<5> f;
    f.enter_with({self, is_arr(order) ? order : new_array(), callback});
    if (!mode_is_app()) {
        f[3] = text_of(member(f[1], "qr_code"));
        f[4] = member(f[1], "poll");
        if (bytes(f[3]).empty() || !truthy(tavun_fn_is_callable(f[4])))
            invalid("On desktop AlipayPay needs qr_code (precreate order) and poll");
        alipay_pay_qr_dialog(f[3], f[4], f[1], closure(QR_WRAP, {f[2]}));
        return f.leave(null());
    }
    f[3] = text_of(member(f[1], "order_string"));
    const std::string_view s = bytes(f[3]);
    if (s.empty()) invalid("On phones AlipayPay needs order_string (the signed alipay.trade.app.pay order)");
    if (s.find("sign=") == std::string_view::npos || s.find("bizcontext=") != std::string_view::npos)
        invalid("Expected the signed order string of alipay.trade.app.pay");
    f[4] = closure(APP_WRAP, {f[2]});
    if (truthy(native::android_available())) call_method(f[0], "payAndroid", {f[3], f[4]});
    else if (truthy(native::ios_available())) call_method(f[0], "payIos", {f[3], f[4]});
    else call(f[4], {bare_result("unsupported")});
    return f.leave(null());
}

// ---- the small operations, as the login class's ----

Pval alipay_pay_millis() { return alipay_login_millis(); }
Pval alipay_pay_link_token(Pval a, Pval b) { return alipay_login_link_token(a, b); }
Pval alipay_pay_json(Pval v) { return alipay_login_json(v); }
Pval alipay_pay_uptime() { return alipay_login_uptime(); }
Pval alipay_pay_java_hash(Pval key) { return alipay_login_java_hash(key); }
Pval alipay_pay_java_hash_map(Pval fields) { return alipay_login_java_hash_map(fields, integer(0)); }
Pval alipay_pay_der(Pval data, Pval offset) { return alipay_login_der(data, offset); }
Pval alipay_pay_certificate_modulus(Pval data) { return alipay_login_certificate_modulus(data); }

// ---- Android ----

Pval alipay_pay_android_pay_intent(Pval order, Pval package, Pval version, Pval token, Pval millis, Pval invoke,
                                   Pval intent_time) {
    Frame<10> f;
    f.enter_with({strval(order), package, version, token, millis, invoke, intent_time});
    f[7] = set(new_array(), "appkey", str("7391845277316459"));
    f[7] = set(set(f[7], "ty", str("and_lite")), "sv", str("h.a.3.8.42"));
    f[7] = set(set(set(f[7], "an", f[1]), "av", f[2]), "sdk_start_time", f[4]);
    f[7] = set(f[7], "extInfo", set(new_array(), "ap_link_token", f[3]));
    f[7] = set(f[7], "act_info", str("null"));
    f[7] = alipay_pay_json(f[7]);
    f[8] = set(new_array(), "app_name", f[1]);
    f[8] = set(set(f[8], "ts_api_invoke", strval(f[5])), "sdk_ver", str("15.8.42"));
    f[8] = set(set(f[8], "call_type", str("payV2")), "token", f[3]);
    f[8] = set(f[8], "ts_intent", strval(f[6]));
    f[8] = alipay_pay_json(alipay_pay_java_hash_map(f[8]));
    f[9] = cat({bytes(f[0]), "&bizcontext=", bytes(strval(f[7]))});
    f[9] = list_of({list_of({str("order_info"), str("string"), f[9]}), list_of({str("localInfo"), str("string"), f[8]})});
    f[8] = set(new_array(), "component", cat({ALIPAY_PACKAGE, "/", PAY_ACTIVITY}));
    f[8] = set(f[8], "extras", f[9]);
    return f.leave(f[8]);
}

Pval alipay_pay_parse_android_pay_result(Pval text) {
    Frame<4> f;
    f.enter_with({or_default(text, null()), new_array()});
    if (!is_null(f[0]) && !bytes(strval(f[0])).empty()) {
        f[0] = strval(f[0]);
        const std::string_view s = bytes(f[0]);
        size_t start = 0;
        while (true) {
            const size_t end = std::min(s.find(';', start), s.size());
            std::string_view part = s.substr(start, end - start);
            // "/^(\w+)=\{(.*)\}$/s": "$" also matches before one final
            // line break, which is then no part of the value.
            if (!part.empty() && part.back() == '\n') part.remove_suffix(1);
            size_t k = 0;
            while (k < part.size() && (std::isalnum(static_cast<unsigned char>(part[k])) || part[k] == '_')) k++;
            if (k == 0 || k + 2 > part.size() || part[k] != '=' || part[k + 1] != '{' || part.back() != '}' ||
                part.size() < k + 3) {
                f[1] = new_array();
                break;
            }
            f[2] = str(part.substr(0, k));
            f[3] = str(part.substr(k + 2, part.size() - k - 3));
            f[1] = tavun_array_set(f[1], f[2], f[3]);
            if (end >= s.size()) break;
            start = end + 1;
        }
    }
    f[2] = member(f[1], "resultStatus");
    if (is_null(f[2])) return f.leave(alipay_pay_result(str("cancelled"), str("6001"), str("用户取消"), str("")));
    return f.leave(alipay_pay_result(alipay_pay_status(f[2]), f[2], text_of(member(f[1], "memo")),
                                     text_of(member(f[1], "result"))));
}

// The result handler of one Android payment: its own done.
static Pval android_result(Pval record, Pval error, Pval done) {
    (void)error;
    Frame<2> f;
    f.enter_with({or_default(record, null()), done});
    if (!is_arr(f[0])) {
        call(f[1], {bare_result("launch_failed")});
        return f.leave(null());
    }
    f[0] = member(member(member(f[0], "intent"), "extras"), "result");
    f[0] = alipay_pay_parse_android_pay_result(f[0]);
    call(f[1], {f[0]});
    return f.leave(null());
}

Pval alipay_pay_pay_android(Pval self, Pval order, Pval done) {
    Frame<10> f;
    f.enter_with({self, order, done, native::android_package(str(ALIPAY_PACKAGE))});
    const char* failure = nullptr;
    if (is_null(f[3])) failure = "not_installed";
    else {
        const bool trusted = alipay_signature_trusted(member(f[3], "signatures"));
        f[5] = member(f[3], "versionCode");
        if (!trusted) failure = "untrusted";
        else if ((is_null(f[5]) ? 0 : intval(f[5])) < MIN_VERSION) failure = "unsupported";
    }
    if (failure) {
        call(f[2], {bare_result(failure)});
        return f.leave(null());
    }
    f[3] = native::android_self();
    f[4] = alipay_pay_millis();
    f[5] = text_of(member(f[3], "name"));
    f[6] = alipay_pay_link_token(f[5], f[4]);
    const int64_t t = int_of(alipay_pay_uptime());
    f[7] = text_of(member(f[3], "versionName"));
    f[8] = alipay_pay_android_pay_intent(f[1], f[5], f[7], f[6], f[4], integer(t), integer(t + 1));
    f[9] = closure(ANDROID_RESULT, {f[2]});
    native::android_start_for_result(f[8], f[9]);
    return f.leave(null());
}

// ---- iOS ----

Pval alipay_pay_pretty_json(Pval fields) {
    Frame<3> f;
    f.enter_with({is_arr(fields) ? fields : new_array(), str("{\n")});
    const uint64_t n = tavun_array_iter_len(f[0]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = alipay_pay_json(strval(tavun_array_iter_key(f[0], i)));
        f[1] = cat({bytes(f[1]), i ? ",\n" : "", "  ", bytes(f[2]), " : "});
        f[2] = alipay_pay_json(strval(tavun_array_iter_val(f[0], i)));
        f[1] = tavun_concat(f[1], f[2]);
    }
    return f.leave(tavun_concat(f[1], str("\n}")));
}

Pval alipay_pay_ios_pay_url(Pval order, Pval scheme, Pval bundle, Pval version, Pval token, Pval invoke,
                            Pval call_type, Pval call_time) {
    Frame<10> f;
    f.enter_with({strval(order), strval(scheme), strval(bundle), strval(version), token, invoke, call_type, call_time});
    f[8] = set(new_array(), "call_type", str("pay"));
    f[8] = set(set(f[8], "app_name", f[2]), "ts_callsp_type", f[6]);
    f[8] = set(set(f[8], "token", f[4]), "ts_api_invoke", strval(f[5]));
    f[8] = set(set(f[8], "sdk_ver", str("15.8.08")), "ts_callsp", strval(f[7]));
    f[8] = alipay_pay_json(f[8]);
    f[9] = set(new_array(), "appkey", str("7391845277316459"));
    f[9] = set(set(set(f[9], "an", f[2]), "av", f[3]), "lc", str("u"));
    f[9] = set(set(f[9], "ty", str("ios_lite")), "sv", str("h.a.3.8.08"));
    f[9] = set(f[9], "extInfo", set(new_array(), "ap_link_token", f[4]));
    f[9] = cat({bytes(f[0]), "&bizcontext=", bytes(strval(alipay_pay_json(f[9])))});
    f[8] = set(set(set(new_array(), "fromAppUrlScheme", f[1]), "requestType", str("SafePay")), "extra", f[8]);
    f[8] = set(f[8], "dataString", f[9]);
    f[8] = alipay_pay_pretty_json(f[8]);
    if (!is_text(f[6], "ulink"))
        return f.leave(str("alipaymatrixbwf0cml3://alipayclient/?" + uri_encode(bytes(f[8]))));
    return f.leave(str("https://" + vendor_settings().alipay_universal_host + "/p/s/ulink/?scheme=" +
                       uri_encode("alipay://alipayclient/?" + uri_encode(bytes(f[8])))));
}

Pval alipay_pay_parse_ios_pay_response(Pval scheme, Pval url) {
    Frame<3> f;
    f.enter_with({strval(scheme), strval(url)});
    const std::string prefix = std::string(bytes(f[0])) + "://safepay/?";
    if (bytes(f[0]).empty() || !bytes(f[1]).starts_with(prefix)) return f.leave(null());
    f[1] = tavun_fn_rawurldecode(str(bytes(f[1]).substr(prefix.size())));
    f[1] = tavun_fn_json_decode(f[1], boolean(true), absent(), absent());
    f[2] = member(f[1], "memo");
    if (!is_arr(f[2])) return f.leave(bare_result("failed"));
    f[1] = member(f[2], "ResultStatus");
    f[1] = is_null(f[1]) ? null() : strval(f[1]);
    return f.leave(alipay_pay_result(alipay_pay_status(f[1]), f[1], text_of(member(f[2], "memo")),
                                     text_of(member(f[2], "result"))));
}

// The URL listener: a reply for the waiting payment's own order, or one
// that names none, ends it.
static Pval ios_reply(Pval url, Pval source) {
    (void)source;
    Frame<3> f;
    f.enter_with({alipay_pay_parse_ios_pay_response(state().ios_scheme, url), state().pending});
    if (!is_arr(f[0]) || !is_arr(f[1])) return f.leave(null());
    f[2] = reply_order_number(member(f[0], "result"));
    if (!bytes(f[2]).empty() && !equal_secret(at(f[1], 1), f[2])) return f.leave(null());
    state().pending = null();
    call(at(f[1], 0), {f[0]});
    return f.leave(null());
}

Pval alipay_pay_listen_ios() {
    State& s = state();
    if (s.ios_listening) return null();
    s.ios_listening = true;
    native::ios_listen(str(IOS_REPLY));
    return null();
}

// One iOS payment's context: [order, scheme, bundle, version, token,
// invoke, done].
enum IosCtx : int64_t { X_ORDER, X_SCHEME, X_BUNDLE, X_VERSION, X_TOKEN, X_INVOKE, X_DONE };
static Pval ctx(Pval c, IosCtx i) { return at(c, i); }

// Whether the waiting payment is still the one of context `c` (its link
// token is unique to it).
static bool own_pending(Pval c) {
    const Pval p = state().pending;
    return is_arr(p) && identical(at(p, 2), ctx(c, X_TOKEN));
}

static Pval ios_fallback(Pval ok, Pval c) {
    if (truthy(or_default(ok, null()))) return null();
    Frame<1> f;
    f.enter_with({c});
    if (!own_pending(f[0])) return f.leave(null());
    state().pending = null();
    call(ctx(f[0], X_DONE), {bare_result("launch_failed")});
    return f.leave(null());
}

static Pval ios_first(Pval ok, Pval c) {
    if (truthy(or_default(ok, null()))) return null();
    Frame<2> f;
    f.enter_with({c});
    f[1] = alipay_pay_ios_pay_url(ctx(f[0], X_ORDER), ctx(f[0], X_SCHEME), ctx(f[0], X_BUNDLE), ctx(f[0], X_VERSION),
                                  ctx(f[0], X_TOKEN), ctx(f[0], X_INVOKE), str("scheme"),
                                  integer(int_of(ctx(f[0], X_INVOKE)) + 2));
    native::ios_open(f[1], boolean(false), closure(IOS_FALLBACK, {f[0]}));
    return f.leave(null());
}

Pval alipay_pay_pay_ios(Pval self, Pval order, Pval done) {
    Frame<10> f;
    f.enter_with({self, strval(order), done, text_of(member(get(self, K_CONFIG), "scheme"))});
    if (bytes(f[3]).empty())
        throw_new("LogicException", str("Alipay on iOS needs the app URL scheme it returns to (scheme)"));
    if (!truthy(native::ios_can_open(str("alipay://")))) {
        call(f[2], {bare_result("not_installed")});
        return f.leave(null());
    }
    state().ios_scheme = f[3];
    alipay_pay_listen_ios();
    f[4] = native::ios_self();
    f[4] = is_arr(f[4]) ? f[4] : new_array();
    f[5] = alipay_pay_millis();
    f[6] = text_of(indexed(f[4], "bundleId"));
    f[7] = text_of(member(f[4], "version"));
    f[8] = alipay_pay_link_token(f[6], f[5]);
    state().pending = list_of({f[2], order_number(f[1]), f[8]});
    f[9] = list_of({f[1], f[3], f[6], f[7], f[8], f[5], f[2]});
    f[8] = alipay_pay_ios_pay_url(f[1], f[3], f[6], f[7], f[8], f[5], str("ulink"), integer(int_of(f[5]) + 1));
    native::ios_open(f[8], boolean(true), closure(IOS_FIRST, {f[9]}));
    return f.leave(null());
}

// ---- registration ----

namespace {

using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;

const Method METHODS[] = {
    method("__construct", alipay_pay_construct, 2, METHOD_INSTANCE),
    method("declarations", alipay_pay_declarations, 0, METHOD_STATIC),
    method("mode", alipay_pay_mode, 0, METHOD_STATIC),
    method("isAvailable", alipay_pay_is_available, 1, METHOD_INSTANCE),
    method("pay", alipay_pay_pay, 3, METHOD_INSTANCE),
    method("payAndroid", alipay_pay_pay_android, 3, METHOD_INSTANCE),
    method("androidPayIntent", alipay_pay_android_pay_intent, 7, METHOD_STATIC),
    method("parseAndroidPayResult", alipay_pay_parse_android_pay_result, 1, METHOD_STATIC),
    method("payIos", alipay_pay_pay_ios, 3, METHOD_INSTANCE),
    method("listenIos", alipay_pay_listen_ios, 0, METHOD_STATIC),
    method("iosPayUrl", alipay_pay_ios_pay_url, 8, METHOD_STATIC),
    method("parseIosPayResponse", alipay_pay_parse_ios_pay_response, 2, METHOD_STATIC),
    method("payStatus", alipay_pay_status, 1, METHOD_STATIC),
    method("payResult", alipay_pay_result, 4, METHOD_STATIC),
    method("json", alipay_pay_json, 1, METHOD_STATIC),
    method("prettyJson", alipay_pay_pretty_json, 1, METHOD_STATIC),
    method("javaHashMap", alipay_pay_java_hash_map, 1, METHOD_STATIC),
    method("javaHash", alipay_pay_java_hash, 1, METHOD_STATIC),
    method("certificateModulus", alipay_pay_certificate_modulus, 1, METHOD_STATIC),
    method("der", alipay_pay_der, 2, METHOD_STATIC),
    method("linkToken", alipay_pay_link_token, 2, METHOD_STATIC),
    method("millis", alipay_pay_millis, 0, METHOD_STATIC),
    method("uptime", alipay_pay_uptime, 0, METHOD_STATIC),
    method("qrDialog", alipay_pay_qr_dialog, 4, METHOD_STATIC),
};
static_assert(std::size(METHODS) == 24);

}  // namespace

std::span<const halvex::app::Method> alipay_pay_methods() { return METHODS; }

namespace detail {

void register_alipay_pay_callbacks() {
    using tavun::compiled::register_function;
    register_function(QR_WRAP, qr_wrap, 2);
    register_function(APP_WRAP, app_wrap, 2);
    register_function(ANDROID_RESULT, android_result, 3);
    register_function(IOS_REPLY, ios_reply, 2);
    register_function(IOS_FIRST, ios_first, 2);
    register_function(IOS_FALLBACK, ios_fallback, 2);
}

void reset_alipay_pay() {
    State& s = state();
    s.pending = null();
    s.ios_scheme = str("");
    s.ios_listening = false;
}

}  // namespace detail

}  // namespace halvex::connect
