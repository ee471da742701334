// The WeChat Pay and Alipay payment connector stand-ins, until they land:
// each checks its configuration, the state and the order data as the real
// connector does and throws the same exceptions, and on phones asks the
// phone host channel (a fake) what the provider's app answered. An app that
// cannot be used answers before the call returns; any other answer comes
// later on the UI thread unless the channel says otherwise. On desktops the
// web and QR flows are not there: a well-formed call answers "unsupported".
#include "support.h"

namespace halvex::connect {

using namespace detail;

namespace {

constexpr char DELIVER[] = "__halvex_connect_deliver";

Pval deliver(Pval on_result, Pval result) {
    call(on_result, {result});
    return null();
}

std::string platform() {
    const std::string& p = host_channel().platform;
    return p.empty() ? std::string(halvex::app::build_settings().platform) : p;
}
bool on_phone() {
    const std::string p = platform();
    return p == "android" || p == "ios";
}

[[noreturn]] void invalid(const char* message) { throw_new("InvalidArgumentException", str(message)); }

bool all_of(std::string_view s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool scheme_rest(char c) { return digit(c) || (c >= 'a' && c <= 'z') || c == '+' || c == '.' || c == '-'; }
// "/^[a-z][a-z0-9+.-]{1,60}$/"
bool valid_scheme(std::string_view s) {
    return s.size() >= 2 && s.size() <= 61 && s[0] >= 'a' && s[0] <= 'z' && all_of(s.substr(1), scheme_rest);
}
// Empty, or https, ending in "/" and without a query.
bool valid_universal_link(std::string_view s) {
    return s.empty() || (s.starts_with("https://") && s.size() > 8 && s.ends_with("/") &&
                         s.find('?') == std::string_view::npos);
}
Pval text_member(Pval config, const char* key) { return text_of(member(config, key)); }

// Asks the host channel for the app's answer to `method` and hands it to
// `on_result` with `fields` (the result's fixed members) laid over it.
void host_answer(const char* method, Pval request, Pval on_result, Pval fields) {
    Frame<5> f;
    f.enter_with({request, on_result, fields});
    HostChannel& host = host_channel();
    f[3] = tavun_fn_json_encode(f[0], absent(), absent());
    {
        // No string outlives this block: the result handler below may throw.
        const std::string name = platform() + "." + method;
        host.calls.push_back(name + " " + std::string(bytes(f[3])));
        const auto it = host.answers.find(name);
        f[3] = str(it == host.answers.end() ? std::string_view("{\"status\":\"not_installed\"}")
                                            : std::string_view(it->second));
    }
    f[3] = tavun_fn_json_decode(f[3], boolean(true), absent(), absent());
    if (!is_arr(f[3])) f[3] = new_array();
    Pval parts[2] = {f[2], f[3]};
    f[4] = tavun_fn_array_merge(parts, 2);
    const Pval status = member(f[4], "status");
    const bool unusable = is_text(status, "not_installed") || is_text(status, "untrusted") ||
                          is_text(status, "unsupported") || is_text(status, "launch_failed");
    if (unusable || !host.later) call(f[1], {f[4]});
    else set_timeout(1, closure(DELIVER, {f[1], f[4]}));
    f.leave();
}

void unsupported(Pval on_result, Pval fields) {
    Frame<2> f;
    f.enter_with({on_result, set(fields, "status", str("unsupported"))});
    call(f[0], {f[1]});
    f.leave();
}

}  // namespace

HostChannel& host_channel() {
    static HostChannel channel;
    return channel;
}

// ---- Halvex\Client\Connect\WeChatPay ----

Pval wechat_pay_construct(Pval self, Pval config) {
    Frame<2> f;
    f.enter_with({self, text_member(config, "universal_link")});
    if (!valid_universal_link(bytes(f[1])))
        invalid("The Universal Link must be https, end with \"/\" and have no query");
    put(f[0], K_CONFIG, is_arr(config) ? config : new_array());
    return f.leave(null());
}

Pval wechat_pay_pay(Pval self, Pval params, Pval on_result) {
    Frame<3> f;
    f.enter_with({self, is_arr(params) ? params : new_array(), on_result});
    f[0] = set(new_array(), "status", str(""));
    if (!on_phone()) {
        if (is_text(text_member(f[1], "code_url"), "") || is_null(member(f[1], "poll")))
            invalid("On desktop WeChatPay needs code_url (Native order) and poll");
        unsupported(f[2], f[0]);
        return f.leave(null());
    }
    host_answer("wechat.pay", f[1], f[2], f[0]);
    return f.leave(null());
}

Pval wechat_pay_mode() { return str(on_phone() ? "app" : "qr"); }

// ---- Halvex\Client\Connect\AlipayPay ----

Pval alipay_pay_construct(Pval self, Pval config) {
    Frame<2> f;
    f.enter_with({self, text_member(config, "scheme")});
    if (!valid_scheme(bytes(f[1]))) invalid("Invalid URL scheme");
    put(f[0], K_CONFIG, is_arr(config) ? config : new_array());
    return f.leave(null());
}

Pval alipay_pay_pay(Pval self, Pval order, Pval on_result) {
    Frame<4> f;
    f.enter_with({self, is_arr(order) ? order : new_array(), on_result});
    f[0] = set(new_array(), "status", str(""));
    if (!on_phone()) {
        if (is_text(text_member(f[1], "qr_code"), "") || is_null(member(f[1], "poll")))
            invalid("On desktop AlipayPay needs qr_code (precreate order) and poll");
        unsupported(f[2], f[0]);
        return f.leave(null());
    }
    f[3] = text_member(f[1], "order_string");
    const std::string_view s = bytes(f[3]);
    if (s.empty()) invalid("On phones AlipayPay needs order_string (the signed alipay.trade.app.pay order)");
    if (s.find("sign=") == std::string_view::npos || s.find("bizcontext=") != std::string_view::npos)
        invalid("Expected the signed order string of alipay.trade.app.pay");
    host_answer("alipay.pay", set(new_array(), "order_string", f[3]), f[2], f[0]);
    return f.leave(null());
}

namespace detail {

void register_connector_callbacks() { tavun::compiled::register_function(DELIVER, deliver, 2); }

}  // namespace detail

}  // namespace halvex::connect
