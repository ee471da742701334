// Halvex\Client\Connect\WeChatLogin: WeChat sign-in without WeChat's kit.
// On a desktop the QR-connect page in a login window; on Android the
// registration broadcast, the token query and the SendAuth intent to the
// WeChat app (after checking its signing certificate), whose reply intent
// carries a checksum; on iOS the SendAuth universal link, the scheme URL as
// the fallback, the biz data in the URL or on the pasteboard, the request
// token kept in secure storage and re-sent once after a token refresh.
//
// One app login waits at a time (`pending`, [callable, state]). A newer
// login replaces it: the older login's callables are never called, its
// late start failure clears nothing, and a reply that carries another state
// than the waiting login's is an older request's and is ignored.
#include <cstring>

#include "channels.h"
#include "login.h"
#include "pay.h"
#include "plist.h"
#include "support.h"

namespace halvex::connect {

using namespace detail;
namespace native = tavun::native;

namespace {

// Serves the installed test in isAvailable and the lookup of the package record in loginAndroid,
// whose signatures are then checked.
constexpr char WECHAT_PACKAGE[] = "com.tencent.mm";
constexpr char WEB_WRAP[] = "__halvex_wechat_login_web";
constexpr char APP_WRAP[] = "__halvex_wechat_login_app";
constexpr char FAIL_WRAP[] = "__halvex_wechat_login_fail";
constexpr char START_DONE[] = "__halvex_wechat_login_started";
constexpr char ANDROID_REPLY[] = "__halvex_wechat_login_intent";
constexpr char IOS_REPLY[] = "__halvex_wechat_login_url";
constexpr char IOS_FIRST[] = "__halvex_wechat_login_ulink";
constexpr char IOS_FALLBACK[] = "__halvex_wechat_login_scheme";
constexpr char RESEND_FAIL[] = "__halvex_wechat_login_resend_failed";

// What outlives a single call: the waiting login, what is needed to read an iOS reply, and which
// listeners are set. It belongs to the script thread, so fibers of one thread see the same waiting
// login.
struct State {
    Pval pending{0, TAVUN_T_NULL};
    // Holds the AppID ("app") and Universal Link ("ul") of the last iOS login. A reply URL is
    // matched against them, and while this is null ios_reply ignores what comes in.
    Pval ios_config{0, TAVUN_T_NULL};
    // Maps a context id to the request sent with it, so that a token refresh can find what to send
    // again. It is replaced as a whole, so it holds at most one entry.
    Pval ios_contexts{0, TAVUN_T_NULL};
    // These two keep the native listeners from being registered again with each login.
    bool listening = false;
    bool ios_listening = false;
    bool rooted = false;
};
State& state() {
    State& s = script_state<State>();
    // The collector is given the addresses of the three members, so this must happen once per
    // State and the object must not move afterwards.
    if (!s.rooted) {
        s.rooted = true;
        s.ios_contexts = new_array();
        tavun_gc_roots_static(&s.pending);
        tavun_gc_roots_static(&s.ios_config);
        tavun_gc_roots_static(&s.ios_contexts);
    }
    return s;
}

[[noreturn]] void invalid(const char* message) { throw_new("InvalidArgumentException", str(message)); }

// The pending login's slot when it is still `slot` (the same callable and
// state): a completion of a replaced login finds another slot.
bool still_pending(Pval slot) {
    const Pval p = state().pending;
    return is_arr(p) && identical(p, slot);
}

}  // namespace

// ---- entry, configuration and delivery ----

Pval wechat_login_mode() { return str(mode_is_app() ? "app" : "web"); }

Pval wechat_login_construct(Pval self, Pval config) {
    Frame<3> f;
    f.enter_with({self, is_arr(config) ? config : new_array()});
    put(f[0], K_CONFIG, f[1]);
    // Phones and desktops need different settings, and only those of the running platform are
    // checked. A configuration made for phones alone therefore fails on a desktop unless it also
    // has redirect_uri.
    if (mode_is_app()) {
        f[2] = text_of(member(f[1], "app_id"));
        {
            const std::string_view id = bytes(f[2]);
            // "wx" followed by 16 digits or lower-case letters a to f, 18 characters in all.
            // Upper-case letters are refused.
            bool ok = id.size() == 18 && id.starts_with("wx");
            for (size_t i = 2; ok && i < id.size(); i++)
                ok = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
            if (!ok) invalid("WeChatLogin needs app_id (the mobile application AppID) on phones");
        }
        f[2] = text_of(member(f[1], "universal_link"));
        const std::string_view link = bytes(f[2]);
        // The AppID is appended directly to the link when replies are matched, so a missing final
        // slash or a query would give a prefix that fits no reply. An empty link passes here,
        // since Android does not use it; loginIos throws for it.
        if (!link.empty() && (!link.starts_with("https://") || !link.ends_with("/") ||
                              link.find('?') != std::string_view::npos))
            invalid("The Universal Link must be https, end with \"/\" and have no query");
        return f.leave(null());
    }
    // webUrl repeats this fallback when it builds the address, so the two have to stay alike. The
    // 18-character form is not demanded here.
    f[2] = member(f[1], "web_app_id");
    if (is_null(f[2])) f[2] = member(f[1], "app_id");
    if (bytes(text_of(f[2])).empty() || bytes(text_of(member(f[1], "redirect_uri"))).empty())
        invalid("WeChatLogin needs web_app_id and redirect_uri on desktop");
    return f.leave(null());
}

Pval wechat_login_declarations() {
    Frame<1> f;
    f.enter_with({list_of({str("tavun.android.query=com.tencent.mm"), str("tavun.android.entry=.wxapi.WXEntryActivity"),
                           str("tavun.ios.query=weixin")})});
    // The iOS schemes declared here are the ones this file asks ios_can_open about. iOS answers no
    // for a scheme the app has not declared, even when WeChat is installed.
    f[0] = tavun_array_push(f[0], str("tavun.ios.query=weixinULAPI"));
    f[0] = tavun_array_push(f[0], str("tavun.ios.query=weixinURLParamsAPI"));
    return f.leave(f[0]);
}

Pval wechat_login_is_available(Pval self) {
    (void)self;
    if (!mode_is_app()) return boolean(truthy(call_static("WebView", "isAvailable", {})));
    if (truthy(native::android_available())) return boolean(!is_null(native::android_package(str(WECHAT_PACKAGE))));
    if (truthy(native::ios_available())) return boolean(truthy(native::ios_can_open(str("weixin://"))));
    return boolean(false);
}

Pval wechat_login_auth_result(Pval err_code, Pval err_str, Pval code, Pval state_value, Pval lang, Pval country,
                              Pval status) {
    Frame<8> f;
    f.enter_with({or_default(err_code, null()), or_default(err_str, null()), or_default(code, null()),
                  or_default(state_value, null()), or_default(lang, null()), or_default(country, null()),
                  or_default(status, null())});
    // A caller who passes a status has it taken as it is, and errCode is then null. Otherwise the
    // status is worked out from the code and text.
    const bool given = !is_null(f[6]);
    if (!given) {
        // Without this test, a null or textual error code could be read as the number 0, which
        // stands for success below.
        const bool int_code = is_int(f[0]);
        const char* s = "failed";
        // The order matters because an iOS reply comes with error code 0 even when it was refused:
        // 0 with "authdeny" must become "denied" before the last line looks at the code. 0 with a
        // null or empty login code matches nothing and stays "failed".
        if (int_code && int_of(f[0]) == -2) s = "cancelled";
        else if (int_code && int_of(f[0]) == -4) s = "denied";
        else if (is_text(f[1], "authdeny")) s = "denied";
        else if (int_code && int_of(f[0]) == 0 && !is_null(f[2]) && !is_text(f[2], "")) s = "authorized";
        f[6] = str(s);
    }
    const bool authorized = is_text(f[6], "authorized");
    f[7] = set(set(new_array(), "type", str("auth")), "status", f[6]);
    f[7] = set(f[7], "errCode", given ? null() : f[0]);
    f[7] = set(f[7], "errStr", f[1]);
    // The login code is passed on for "authorized" alone, so no other status can hand one to the
    // application.
    f[7] = set(f[7], "code", authorized ? f[2] : null());
    f[7] = set(f[7], "state", f[3]);
    f[7] = set(f[7], "lang", f[4]);
    f[7] = set(f[7], "country", f[5]);
    return f.leave(f[7]);
}

Pval wechat_login_deliver(Pval record) {
    State& s = state();
    // With no login waiting, a reply has nobody to go to and is dropped. This covers a reply that
    // comes in twice.
    if (!is_arr(s.pending)) return null();
    Frame<4> f;
    // The slot is copied into the frame first, because the callable and state are still needed
    // after pending is cleared.
    f.enter_with({record, s.pending, at(s.pending, 1)});
    f[3] = member(f[0], "state");
    // Any reply ends the waiting login, whatever its status; one that would
    // authorise under another state gives no code.
    s.pending = null();
    // The state is compared for "authorized" alone. A cancelled or denied reply may come without a
    // state and is passed on with its own status.
    if (is_text(member(f[0], "status"), "authorized") && !equal_secret(strval(f[2]), text_of(f[3]))) {
        f[0] = set(f[0], "status", str("state_mismatch"));
        f[0] = set(f[0], "code", null());
    }
    // Called after pending was cleared, so the callable can start a new login; clearing afterwards
    // would wipe out that new one.
    call(at(f[1], 0), {f[0]});
    return f.leave(null());
}

static Pval web_wrap(Pval inner, Pval callback) {
    Frame<3> f;
    f.enter_with({inner, callback, set(set(new_array(), "provider", str("wechat")), "mode", str("web"))});
    // PHP's array union keeps the left value when a key is on both sides, so the window's result
    // cannot replace provider or mode.
    f[2] = tavun_add(f[2], f[0]);
    call(f[1], {f[2]});
    return f.leave(null());
}

static Pval app_wrap(Pval inner, Pval callback) {
    Frame<3> f;
    f.enter_with({inner, callback, set(set(new_array(), "provider", str("wechat")), "mode", str("app"))});
    // Copies a fixed set of keys, and a missing one becomes null, so the application finds the
    // same keys after success and failure. The record's own "type" is left out.
    for (const char* key : {"status", "code", "state", "errCode", "errStr", "lang", "country"})
        f[2] = set(f[2], key, tavun_array_get_quiet(f[0], str(key)));
    call(f[1], {f[2]});
    return f.leave(null());
}

// Builds the record for a login that ended without a reply and hands it to the app_wrap closure.
// It does not touch pending, so whoever calls it after pending was set has to clear that first.
static Pval fail_wrap(Pval status, Pval app, Pval state_value) {
    Frame<3> f;
    f.enter_with({status, app, state_value});
    f[0] = set(set(new_array(), "status", f[0]), "code", null());
    f[0] = set(f[0], "state", f[2]);
    for (const char* key : {"errCode", "errStr", "lang", "country"}) f[0] = set(f[0], key, null());
    call(f[1], {f[0]});
    return f.leave(null());
}

Pval wechat_login_login(Pval self, Pval state_value, Pval callback) {
    Frame<8> f;
    f.enter_with({self, state_value, callback});
    // Checked before a window is opened or pending is changed, so a bad state leaves an earlier
    // login as it was.
    if (!valid_state(f[1])) invalid("state must be 8-128 URL-safe characters");
    if (!mode_is_app()) {
        f[3] = call_method(f[0], "webUrl", {f[1]});
        f[4] = config_of(f[0], "title");
        f[4] = is_null(f[4]) ? str("微信登录") : strval(f[4]);
        f[5] = closure(WEB_WRAP, {f[2]});
        open_login_window(f[3], text_of(config_of(f[0], "redirect_uri")), f[1], f[4], f[5], false);
        return f.leave(null());
    }
    f[3] = closure(APP_WRAP, {f[2]});
    // Wraps the closure above, so a failed start passes through the same app_wrap as a reply does.
    // It keeps the state, as there is no reply to read it from.
    f[4] = closure(FAIL_WRAP, {f[3], f[1]});
    f[5] = text_of(config_of(f[0], "app_id"));
    f[6] = config_of(f[0], "scope");
    // The default scope differs by platform: snsapi_userinfo for the app here, snsapi_login for
    // the web page in webUrl.
    f[6] = set(new_array(), "scope", is_null(f[6]) ? str("snsapi_userinfo") : strval(f[6]));
    f[6] = set(f[6], "state", f[1]);
    if (truthy(native::android_available())) call_method(f[0], "loginAndroid", {f[5], f[6], f[3], f[4]});
    else call_method(f[0], "loginIos", {f[5], f[6], f[3], f[4]});
    return f.leave(null());
}

// ---- desktop ----

Pval wechat_login_web_url(Pval self, Pval state_value) {
    Frame<5> f;
    f.enter_with({self, strval(state_value), config_of(self, "web_app_id"), text_of(config_of(self, "redirect_uri")),
                  config_of(self, "web_scope")});
    if (is_null(f[2])) f[2] = config_of(f[0], "app_id");
    f[2] = text_of(f[2]);
    f[4] = is_null(f[4]) ? str("snsapi_login") : strval(f[4]);
    // Each value is percent-encoded, as an "&" in the redirect address would otherwise begin a new
    // parameter. The fragment has to stay last, because everything after "#" is no longer part of
    // the query.
    const std::string url = "https://" + vendor_settings().wechat_connect_host + "/connect/qrconnect?appid=" +
                            uri_encode(bytes(f[2])) + "&redirect_uri=" + uri_encode(bytes(f[3])) +
                            "&response_type=code&scope=" + uri_encode(bytes(f[4])) + "&state=" +
                            uri_encode(bytes(f[1])) + "#wechat_redirect";
    return f.leave(str(url));
}

Pval wechat_login_open_window(Pval page, Pval redirect, Pval state_value, Pval title, Pval result) {
    open_login_window(page, redirect, state_value, title, result, false);
    return null();
}

Pval wechat_login_parse_redirect(Pval redirect, Pval seen, Pval state_value) {
    return parse_redirect(redirect, seen, state_value, false);
}

// ---- Android ----

Pval wechat_login_checksum(Pval content, Pval version, Pval package) {
    Frame<3> f;
    f.enter_with({text_of(content), tavun_strval(or_default(version, null())), text_of(package)});
    f[0] = cat({bytes(f[0]), bytes(f[1]), bytes(f[2]), vendor_settings().wechat_checksum_key});
    f[0] = str(bytes(f[0]).substr(std::min<size_t>(1, bytes(f[0]).size()), 8));
    return f.leave(tavun_fn_md5(f[0], absent()));
}

Pval wechat_login_android_register_intent(Pval app_id, Pval package) {
    Frame<4> f;
    f.enter_with({strval(app_id), package});
    const int64_t sdk = vendor_settings().wechat_sdk_version;
    f[2] = tavun_concat(str("weixin://registerapp?appid="), f[0]);
    f[3] = list_of({extra("_mmessage_sdkVersion", "int", integer(sdk)), extra("_mmessage_appPackage", "string", f[1]),
                    extra("_mmessage_content", "string", f[2]),
                    extra("_mmessage_support_content_type", "long", integer(0))});
    // The checksum is computed from the same content, version and package that went into the
    // extras above, so a change to one must be made in both places. f[2] is reused for the intent
    // only after this.
    f[3] = tavun_array_push(f[3], extra("_mmessage_checksum", "bytes", wechat_login_checksum(f[2], integer(sdk), f[1])));
    f[2] = set(new_array(), "action", str("com.tencent.mm.plugin.openapi.Intent.ACTION_HANDLE_APP_REGISTER"));
    f[2] = set(f[2], "extras", f[3]);
    return f.leave(f[2]);
}

Pval wechat_login_android_token(Pval app_id) {
    Frame<2> f;
    f.enter_with({list_of({strval(app_id), tavun_strval(integer(vendor_settings().wechat_sdk_version))})});
    f[1] = native::android_query(str("content://com.tencent.mm.sdk.comm.provider/genTokenForOpenSdk"), null(), null(),
                                 f[0], null(), integer(1000));
    // The token is read from the first row. With no row or no such column the result is null,
    // which the login accepts: the intent is then sent with a null token.
    f[1] = member(at(f[1], 0), "_message_token");
    return f.leave(is_null(f[1]) ? null() : strval(f[1]));
}

Pval wechat_login_android_auth_intent(Pval app_id, Pval package, Pval token, Pval scope, Pval state_value) {
    Frame<8> f;
    f.enter_with({strval(app_id), package, or_default(token, null()), scope, state_value});
    const int64_t sdk = vendor_settings().wechat_sdk_version;
    f[5] = tavun_concat(str("weixin://sendreq?appid="), f[0]);
    // Command type 1 marks the request as a login; parseAndroidResponse demands the same number in
    // the reply.
    f[6] = list_of({extra("_wxapi_command_type", "int", integer(1)),
                    extra("_wxapi_basereq_transaction", "string", null()),
                    extra("_wxapi_basereq_openid", "string", null()),
                    extra("_wxapi_sendauth_req_scope", "string", f[3])});
    for (Pval e : {extra("_wxapi_sendauth_req_state", "string", f[4]),
                   extra("_wxapi_sendauth_req_ext_data", "string", null()),
                   extra("_wxapi_sendauth_req_isoption1", "bool", boolean(false)),
                   extra("_wxapi_sendauth_req_non_automatic", "bool", boolean(false)),
                   extra("_mmessage_sdkVersion", "int", integer(sdk)), extra("_mmessage_appPackage", "string", f[1]),
                   extra("_mmessage_content", "string", f[5])})
        f[6] = tavun_array_push(f[6], e);
    f[7] = wechat_login_checksum(f[5], integer(sdk), f[1]);
    f[6] = tavun_array_push(f[6], extra("_mmessage_checksum", "bytes", f[7]));
    f[6] = tavun_array_push(f[6], extra("_message_token", "string", f[2]));
    f[7] = set(new_array(), "component", str("com.tencent.mm/com.tencent.mm.plugin.base.stub.WXEntryActivity"));
    f[7] = set(f[7], "flags", integer(402653184));
    f[7] = set(f[7], "extras", f[6]);
    return f.leave(f[7]);
}

Pval wechat_login_parse_android_response(Pval intent) {
    Frame<6> f;
    f.enter_with({member(intent, "extras")});
    // Intents that do not carry this marker are not replies from WeChat's interface and are left
    // alone.
    if (!is_text(member(f[0], "wx_token_key"), "com.tencent.mm.openapi.token")) return f.leave(null());
    f[1] = member(f[0], "_mmessage_content");
    f[2] = member(f[0], "_mmessage_sdkVersion");
    f[2] = integer(is_null(f[2]) ? 0 : intval(f[2]));
    f[3] = member(f[0], "_mmessage_appPackage");
    f[4] = member(f[0], "_mmessage_checksum");
    if (is_null(f[3]) || is_text(f[3], "") || !is_str(f[4])) return f.leave(null());
    if (!equal_secret(wechat_login_checksum(f[1], f[2], f[3]), f[4])) return f.leave(null());
    f[5] = member(f[0], "_wxapi_command_type");
    // A missing command type reads as 0 and is refused like any other that is not 1.
    if ((is_null(f[5]) ? 0 : intval(f[5])) != 1) return f.leave(null());
    f[5] = member(f[0], "_wxapi_baseresp_errcode");
    // A missing error code becomes 0. That alone does not authorise: authResult also needs a login
    // code, so a reply with neither ends as "failed".
    f[5] = integer(is_null(f[5]) ? 0 : intval(f[5]));
    return f.leave(wechat_login_auth_result(f[5], member(f[0], "_wxapi_baseresp_errstr"),
                                            member(f[0], "_wxapi_sendauth_resp_token"),
                                            member(f[0], "_wxapi_sendauth_resp_state"),
                                            member(f[0], "_wxapi_sendauth_resp_lang"),
                                            member(f[0], "_wxapi_sendauth_resp_country"), null()));
}

static Pval android_reply(Pval intent) {
    Frame<1> f;
    f.enter_with({wechat_login_parse_android_response(intent)});
    // An intent that is not a login reply gives null here and leaves the waiting login waiting.
    if (is_arr(f[0])) wechat_login_deliver(f[0]);
    return f.leave(null());
}

// One listener serves all logins. It knows nothing of a particular one, and deliver finds
// whichever is waiting when the reply comes.
Pval wechat_login_listen_android() {
    State& s = state();
    if (s.listening) return null();
    s.listening = true;
    native::android_listen(str(ANDROID_REPLY));
    return null();
}

// The start completion of one Android login: a failed start ends that
// login only while its own slot is pending.
static Pval start_done(Pval ok, Pval error, Pval slot, Pval fail) {
    (void)error;
    // A successful start is not a result yet; the reply intent ends the login.
    if (truthy(ok)) return null();
    Frame<2> f;
    f.enter_with({slot, fail});
    if (!still_pending(f[0])) return f.leave(null());
    // Cleared before the failure is reported, so a login started again from the callback is not
    // wiped out.
    state().pending = null();
    call(f[1], {str("launch_failed")});
    return f.leave(null());
}

Pval wechat_login_login_android(Pval self, Pval app_id, Pval request, Pval done, Pval fail) {
    (void)self;
    Frame<10> f;
    f.enter_with({app_id, request, done, fail, native::android_package(str(WECHAT_PACKAGE))});
    // This failure and the next come before pending is set, so they end the new attempt alone, and
    // an older login that is still waiting can get its reply.
    if (is_null(f[4])) {
        call(f[3], {str("not_installed")});
        return f.leave(null());
    }
    {
        if (!wechat_signature_trusted(member(f[4], "signatures"))) {
            call(f[3], {str("untrusted")});
            return f.leave(null());
        }
    }
    // The listener has to be there before WeChat is started, or a quick reply could be missed.
    wechat_login_listen_android();
    f[5] = member(native::android_self(), "name");
    f[6] = wechat_login_android_register_intent(f[0], f[5]);
    native::android_broadcast(f[6], str("com.tencent.mm.permission.MM_MESSAGE"), null());
    // The same slot goes into pending and into the start closure. That is how start_done can tell
    // whether this login is still the waiting one.
    f[7] = list_of({f[2], member(f[1], "state")});
    state().pending = f[7];
    f[8] = wechat_login_android_token(f[0]);
    f[9] = wechat_login_android_auth_intent(f[0], f[5], f[8], member(f[1], "scope"), member(f[1], "state"));
    native::android_start(f[9], closure(START_DONE, {f[7], f[3]}));
    return f.leave(null());
}

// ---- iOS requests ----

Pval wechat_login_token_key(Pval app_id) {
    // The key contains the AppID, so tokens kept for different AppIDs do not overwrite each other.
    Frame<1> f;
    f.enter_with({strval(app_id)});
    return f.leave(cat({"tavun.connect.wechat.", bytes(f[0]), ".token"}));
}

Pval wechat_login_ios_biz_data(Pval universal_link, Pval auto_resend) {
    Frame<2> f;
    f.enter_with({universal_link, set(set(new_array(), "result", str("1")), "sdkver", str("2.0.9"))});
    f[1] = set(f[1], "isAutoResend", boolean(truthy(or_default(auto_resend, null()))));
    f[1] = set(f[1], "universalLink", f[0]);
    f[1] = set(set(f[1], "command", str("0")), "returnFromApp", str("0"));
    return f.leave(f[1]);
}

// Returns the plist when it can travel in the request URL. Otherwise it puts the data on the
// pasteboard and returns null, which biz_params reads as "nothing to add".
Pval wechat_login_ios_biz_plist(Pval app_id, Pval universal_link, Pval resend, Pval device) {
    Frame<4> f;
    f.enter_with({app_id, universal_link, resend, device});
    bool url_params = truthy(native::ios_can_open(str("weixinURLParamsAPI://")));
    if (url_params) {
        f[3] = member(f[3], "systemVersion");
        // The leading number of the version is compared: "15.1.2" gives 15.1 and passes, "14.8"
        // does not, and a missing version counts as 0 and takes the pasteboard.
        f[3] = tavun_floatval(is_null(f[3]) ? str("0") : f[3]);
        double version = 0;
        // The value's payload holds the bits of the double, so they are copied; converting the
        // payload as an integer would give a different number.
        std::memcpy(&version, &f[3].payload, sizeof version);
        url_params = version >= 15.0;
    }
    f[1] = wechat_login_ios_biz_data(f[1], f[2]);
    if (url_params) return f.leave(tavun::native::plist_binary(f[1]));
    // On the pasteboard the data sits under the AppID as a key, while in the URL it is sent
    // without that outer level.
    f[2] = tavun_array_set(new_array(), f[0], f[1]);
    native::ios_pasteboard_set(str("content"), tavun::native::plist_binary(f[2]));
    return f.leave(null());
}

Pval wechat_login_query(Pval params) {
    Frame<3> f;
    f.enter_with({is_arr(params) ? params : new_array(), str("")});
    const uint64_t n = tavun_array_iter_len(f[0]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = strval(tavun_array_iter_key(f[0], i));
        // Only values are percent-encoded; keys go in as they are, so they must be plain names.
        // {a: "1", b: null} gives "a=1&b=".
        f[1] = tavun_concat(f[1], i ? cat({"&", bytes(f[2]), "="}) : cat({bytes(f[2]), "="}));
        f[2] = text_of(tavun_array_iter_val(f[0], i));
        f[2] = str(uri_encode(bytes(f[2])));
        f[1] = tavun_concat(f[1], f[2]);
    }
    return f.leave(f[1]);
}

Pval wechat_login_biz_params(Pval plist) {
    Frame<2> f;
    f.enter_with({or_default(plist, null()), set(new_array(), "_wechat_sdk_support_url_params", str("1"))});
    // Without a plist only the support flag is sent. Its absence means the data was put on the
    // pasteboard.
    if (is_null(f[0])) return f.leave(f[1]);
    f[0] = tavun_base64_encode(f[0]);
    // The length is that of the base64 text before wechat_login_query percent-encodes it: a plist
    // of 3 bytes becomes 4 characters, and 4 is sent.
    f[1] = set(f[1], "_wechat_sdk_biz_data_len", integer(static_cast<int64_t>(bytes(f[0]).size())));
    f[1] = set(f[1], "_wechat_sdk_biz_data", f[0]);
    return f.leave(f[1]);
}

Pval wechat_login_ios_request_url(Pval app_id, Pval request, Pval token, Pval context_id, Pval bundle, Pval plist) {
    Frame<8> f;
    f.enter_with({strval(app_id), request, or_default(token, null()), or_default(context_id, null()), bundle,
                  or_default(plist, null())});
    f[6] = set(new_array(), "scope", member(f[1], "scope"));
    f[6] = set(f[6], "state", member(f[1], "state"));
    f[6] = set(set(f[6], "isOption1", str("0")), "nonautomatic", str("0"));
    // Token and context id are left out when null and not sent as empty values. The first login
    // for an AppID has no token yet, and a re-sent request has no context id.
    if (!is_null(f[2])) f[6] = set(f[6], "wechat_auth_token", f[2]);
    if (!is_null(f[3])) f[6] = set(f[6], "wechat_auth_context_id", f[3]);
    f[6] = set(f[6], "wechat_app_bundleId", f[4]);
    f[6] = tavun_add(f[6], wechat_login_biz_params(f[5]));
    f[7] = wechat_login_query(f[6]);
    return f.leave(cat({"https://", vendor_settings().wechat_universal_host, "/app/", bytes(f[0]), "/auth/?",
                        bytes(f[7])}));
}

Pval wechat_login_ios_degrade_url(Pval app_id, Pval request, Pval bundle, Pval plist) {
    Frame<6> f;
    f.enter_with({strval(app_id), request, bundle, or_default(plist, null())});
    f[4] = set(new_array(), "scope", member(f[1], "scope"));
    f[4] = set(f[4], "state", member(f[1], "state"));
    f[4] = set(set(f[4], "isOption1", str("0")), "nonautomatic", str("0"));
    f[4] = set(f[4], "wechat_app_bundleId", f[2]);
    // Marks the request as the scheme fallback. This form carries neither token nor context id, so
    // no token refresh can be matched to it by a new id.
    f[4] = set(f[4], "wechat_degrade_launch_by_scheme", str("1"));
    f[4] = tavun_add(f[4], wechat_login_biz_params(f[3]));
    f[5] = wechat_login_query(f[4]);
    return f.leave(cat({"weixin://app/", bytes(f[0]), "/auth/?", bytes(f[5])}));
}

// One iOS request's context: [appId, request, bundle, plist, fail, retry,
// the pending slot it was sent for].
enum WeChatIosCtx : int64_t { X_APP, X_REQUEST, X_BUNDLE, X_PLIST, X_FAIL, X_RETRY, X_SLOT };

// Last step of the opening chain: the Universal Link failed, ios_first tried the scheme URL, and
// this hears how that went. Success does nothing here, as the reply URL ends the login.
static Pval ios_fallback(Pval ok, Pval c) {
    if (truthy(or_default(ok, null()))) return null();
    Frame<1> f;
    f.enter_with({c});
    if (!still_pending(at(f[0], X_SLOT))) return f.leave(null());
    // A first-time request ends here; the re-sent one ends through deliver.
    if (!truthy(at(f[0], X_RETRY))) state().pending = null();
    // For a re-sent request this is resend_fail, which reports through deliver. Deliver returns at
    // once when nothing is pending, which is why the slot must still be there in that case.
    call(at(f[0], X_FAIL), {str("launch_failed")});
    return f.leave(null());
}

static Pval ios_first(Pval ok, Pval c) {
    if (truthy(or_default(ok, null()))) return null();
    Frame<2> f;
    f.enter_with({c});
    // Uses the plist kept in the context and does not build it again, so a pasteboard written for
    // the first attempt is not written a second time.
    f[1] = wechat_login_ios_degrade_url(at(f[0], X_APP), at(f[0], X_REQUEST), at(f[0], X_BUNDLE), at(f[0], X_PLIST));
    native::ios_open(f[1], boolean(false), closure(IOS_FALLBACK, {f[0]}));
    return f.leave(null());
}

Pval wechat_login_open_ios(Pval app_id, Pval universal_link, Pval request, Pval retry, Pval fail) {
    Frame<12> f;
    f.enter_with({strval(app_id), universal_link, request, boolean(truthy(or_default(retry, null()))), fail});
    f[5] = native::ios_self();
    f[6] = call_static("SecureStorage", "get", {wechat_login_token_key(f[0])});
    // A first request gets a random id, 64 hex characters from 32 random bytes. A retry gets none
    // and stores none, so another token refresh finds no request and the login is re-sent at most
    // once.
    f[7] = truthy(f[3]) ? null() : tavun_fn_hash(str("sha256"), tavun_fn_random_bytes(integer(32)), absent());
    // Comes before the URL is built and opened, because the data has to be in the URL or on the
    // pasteboard by the time WeChat looks for it.
    f[9] = wechat_login_ios_biz_plist(f[0], f[1], f[3], f[5]);
    f[6] = is_str(f[6]) && !bytes(f[6]).empty() ? f[6] : null();
    f[10] = text_of(member(f[5], "bundleId"));
    f[11] = wechat_login_ios_request_url(f[0], f[2], f[6], f[7], f[10], f[9]);
    // Starts from a new array, so only the latest request can be sent again.
    if (!is_null(f[7])) state().ios_contexts = tavun_array_set(new_array(), f[7], f[2]);
    // The order must match WeChatIosCtx, as the callbacks read the items by position. The slot is
    // taken from pending at this moment, so callers have to set pending before they call openIos.
    f[6] = list_of({f[0], f[2], f[10], f[9], f[4], f[3], state().pending});
    native::ios_open(f[11], boolean(true), closure(IOS_FIRST, {f[6]}));
    return f.leave(null());
}

// ---- iOS replies ----

Pval wechat_login_parse_ios_refresh_token(Pval universal_link, Pval app_id, Pval url) {
    Frame<4> f;
    f.enter_with({text_of(universal_link), strval(app_id), strval(url)});
    // With an empty link the prefix below would be just the AppID and the path, so the match is
    // not tried.
    if (bytes(f[0]).empty()) return f.leave(null());
    f[3] = cat({bytes(f[0]), bytes(f[1]), "/refreshToken"});
    if (!bytes(f[2]).starts_with(bytes(f[3]))) return f.leave(null());
    // Component 6 is PHP's PHP_URL_QUERY, so f[3] becomes the query text, or null when there is
    // none.
    f[3] = tavun_fn_parse_url(f[2], integer(6));
    f[3] = query_params(is_str(f[3]) ? f[3] : str(""));
    f[0] = member(f[3], "wechat_auth_token");
    f[1] = member(f[3], "wechat_auth_context_id");
    // Both values are needed, one to store and one to find the request. Without either the URL is
    // not a refresh, and ios_reply goes on to read it as a normal reply.
    if (!is_str(f[0]) || !is_str(f[1]) || bytes(f[0]).empty() || bytes(f[1]).empty()) return f.leave(null());
    return f.leave(list_of({f[0], f[1]}));
}

Pval wechat_login_ios_reply_params(Pval app_id, Pval url, Pval universal_link, std::string_view path) {
    Frame<3> f;
    f.enter_with({strval(app_id), strval(url), text_of(or_default(universal_link, str("")))});
    size_t skip = 0;
    {
        const std::string scheme = std::string(bytes(f[0])) + "://";
        const std::string link = std::string(bytes(f[2])) + std::string(bytes(f[0])) + "/";
        if (bytes(f[1]).starts_with(scheme)) skip = scheme.size();
        else if (!bytes(f[2]).empty() && bytes(f[1]).starts_with(link)) skip = link.size();
        else return f.leave(null());
    }
    const std::string_view rest = bytes(f[1]).substr(skip);
    const size_t q = rest.find('?');
    std::string_view seen = rest.substr(0, q);
    while (!seen.empty() && seen.back() == '/') seen.remove_suffix(1);
    if (seen != path) return f.leave(null());
    // A matching path without a query gives an empty array and not null, so it still counts as a
    // reply and ends the waiting login.
    return f.leave(q == std::string_view::npos ? new_array() : query_params(str(rest.substr(q + 1))));
}

Pval wechat_login_parse_ios_response(Pval app_id, Pval url, Pval universal_link) {
    Frame<1> f;
    f.enter_with({wechat_login_ios_reply_params(app_id, url, universal_link, "oauth")});
    if (is_null(f[0])) return f.leave(null());
    // The reply value reader: a present string, the empty one included.
    auto field = [&](const char* key) {
        const Pval v = member(f[0], key);
        return is_str(v) ? v : null();
    };
    // The URL is read without a numeric error, so 0 is passed and authResult decides by the texts:
    // "authdeny" as the reason gives "denied", a login code gives "authorized", and neither gives
    // "failed".
    return f.leave(wechat_login_auth_result(integer(0), field("reason"), field("code"), field("state"), field("lang"),
                                            field("country"), null()));
}

static Pval resend_fail(Pval code, Pval request) {
    Frame<2> f;
    f.enter_with({code, request});
    // The status is given, so the -1 does not appear in the record; authResult sets errCode to
    // null. The state comes from the request that was sent again.
    f[0] = wechat_login_auth_result(integer(-1), null(), null(), member(f[1], "state"), null(), null(), f[0]);
    wechat_login_deliver(f[0]);
    return f.leave(null());
}

static Pval ios_reply(Pval url, Pval source) {
    (void)source;
    State& s = state();
    if (!is_arr(s.ios_config)) return null();
    Frame<5> f;
    f.enter_with({strval(url), member(s.ios_config, "app"), member(s.ios_config, "ul")});
    // Tried first, since a refresh is not an answer to the login: it brings a new token and asks
    // for the same request once more.
    f[3] = wechat_login_parse_ios_refresh_token(f[2], f[1], f[0]);
    if (is_arr(f[3])) {
        // A context id that is not the stored one belongs to another request, and the URL is
        // dropped without changing the token or the waiting login.
        f[4] = tavun_array_get_quiet(state().ios_contexts, at(f[3], 1));
        if (!is_arr(f[4])) return f.leave(null());
        // Emptied before sending again, so the same refresh URL arriving twice finds nothing the
        // second time.
        state().ios_contexts = new_array();
        // Must be stored before openIos runs, because that reads the token back from secure
        // storage for the new URL.
        call_static("SecureStorage", "set", {wechat_login_token_key(f[1]), at(f[3], 0)});
        wechat_login_open_ios(f[1], f[2], f[4], boolean(true), closure(RESEND_FAIL, {f[4]}));
        return f.leave(null());
    }
    f[3] = wechat_login_parse_ios_response(f[1], f[0], f[2]);
    if (is_arr(f[3])) wechat_login_deliver(f[3]);
    return f.leave(null());
}

Pval wechat_login_listen_ios() {
    State& s = state();
    if (s.ios_listening) return null();
    s.ios_listening = true;
    native::ios_listen(str(IOS_REPLY));
    return null();
}

Pval wechat_login_login_ios(Pval self, Pval app_id, Pval request, Pval done, Pval fail) {
    Frame<6> f;
    f.enter_with({self, strval(app_id), request, done, fail, text_of(config_of(self, "universal_link"))});
    if (bytes(f[5]).empty())
        throw_new("LogicException", str("WeChat on iOS needs the Universal Link registered for the AppID"));
    if (!truthy(native::ios_can_open(str("weixinULAPI://")))) {
        const bool scheme = truthy(native::ios_can_open(str("weixin://")));
        call(f[4], {str(scheme ? "unsupported" : "not_installed")});
        return f.leave(null());
    }
    // Set before WeChat is opened, as ios_reply cannot match a URL without the AppID and link.
    state().ios_config = set(set(new_array(), "app", f[1]), "ul", f[5]);
    wechat_login_listen_ios();
    // Has to come before openIos, which copies the slot into its context. In the other order the
    // fallback would find a different slot and report nothing.
    state().pending = list_of({f[3], member(f[2], "state")});
    wechat_login_open_ios(f[1], f[5], f[2], boolean(false), f[4]);
    return f.leave(null());
}

// ---- registration ----

namespace {

using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;

// Instance methods count the object as one parameter and static ones do not: login has 3 with
// self, mode has 0.
const Method METHODS[] = {
    method("__construct", wechat_login_construct, 2, METHOD_INSTANCE),
    method("mode", wechat_login_mode, 0, METHOD_STATIC),
    method("declarations", wechat_login_declarations, 0, METHOD_STATIC),
    method("isAvailable", wechat_login_is_available, 1, METHOD_INSTANCE),
    method("login", wechat_login_login, 3, METHOD_INSTANCE),
    method("authResult", wechat_login_auth_result, 7, METHOD_STATIC),
    method("deliver", wechat_login_deliver, 1, METHOD_STATIC),
    method("webUrl", wechat_login_web_url, 2, METHOD_INSTANCE),
    method("openWindow", wechat_login_open_window, 5, METHOD_STATIC),
    method("parseRedirect", wechat_login_parse_redirect, 3, METHOD_STATIC),
    method("loginAndroid", wechat_login_login_android, 5, METHOD_INSTANCE),
    method("listenAndroid", wechat_login_listen_android, 0, METHOD_STATIC),
    method("androidRegisterIntent", wechat_login_android_register_intent, 2, METHOD_STATIC),
    method("androidToken", wechat_login_android_token, 1, METHOD_STATIC),
    method("androidAuthIntent", wechat_login_android_auth_intent, 5, METHOD_STATIC),
    method("checksum", wechat_login_checksum, 3, METHOD_STATIC),
    method("parseAndroidResponse", wechat_login_parse_android_response, 1, METHOD_STATIC),
    method("openIos", wechat_login_open_ios, 5, METHOD_STATIC),
    method("tokenKey", wechat_login_token_key, 1, METHOD_STATIC),
    method("iosBizData", wechat_login_ios_biz_data, 2, METHOD_STATIC),
    method("iosRequestUrl", wechat_login_ios_request_url, 6, METHOD_STATIC),
    method("iosDegradeUrl", wechat_login_ios_degrade_url, 4, METHOD_STATIC),
    method("bizParams", wechat_login_biz_params, 1, METHOD_STATIC),
    method("query", wechat_login_query, 1, METHOD_STATIC),
    method("loginIos", wechat_login_login_ios, 5, METHOD_INSTANCE),
    method("listenIos", wechat_login_listen_ios, 0, METHOD_STATIC),
    method("parseIosRefreshToken", wechat_login_parse_ios_refresh_token, 3, METHOD_STATIC),
    method("parseIosResponse", wechat_login_parse_ios_response, 3, METHOD_STATIC),
};
// Ties the table to a fixed number of methods, so a row added or lost stops the build until the
// number is changed too.
static_assert(std::size(METHODS) == 28);

}  // namespace

std::span<const halvex::app::Method> wechat_login_methods() { return METHODS; }

namespace detail {

// The counts include the bound values: START_DONE gets ok and error from the start call plus the
// slot and the failure closure, 4 in all.
void register_wechat_login_callbacks() {
    using tavun::compiled::register_function;
    register_function(WEB_WRAP, web_wrap, 2);
    register_function(APP_WRAP, app_wrap, 2);
    register_function(FAIL_WRAP, fail_wrap, 3);
    register_function(START_DONE, start_done, 4);
    register_function(ANDROID_REPLY, android_reply, 1);
    register_function(IOS_REPLY, ios_reply, 2);
    register_function(IOS_FIRST, ios_first, 2);
    register_function(IOS_FALLBACK, ios_fallback, 2);
    register_function(RESEND_FAIL, resend_fail, 2);
}

// Drops the waiting login without calling its callable. The listening flags are cleared so that
// the next login registers its listeners again, while rooted stays set because the members keep
// their addresses.
void reset_wechat_login() {
    State& s = state();
    s.pending = null();
    s.ios_config = null();
    s.ios_contexts = new_array();
    s.listening = false;
    s.ios_listening = false;
}

}  // namespace detail

}  // namespace halvex::connect
