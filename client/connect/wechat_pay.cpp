// Halvex\Client\Connect\WeChatPay: one order paid with WeChat Pay without
// WeChat's kit. On a desktop ("qr" mode) a Native order's code address in
// the QR payment dialog (pay_qr.cpp); on Android the registration
// broadcast, the pay-entry and token queries and the PayReq intent to the
// WeChat app (after checking its signing certificate), whose reply intent
// carries a checksum; on iOS the pay request as a universal link, the
// scheme URL as the fallback, the biz data in the URL or on the
// pasteboard, the request token kept in secure storage and re-sent once
// after a token refresh.
//
// One phone payment waits at a time (`pending`, [deliver, fields]). A newer
// payment replaces it; a late start failure clears only its own entry.
// An Android reply's status is the one of its error code, 0 when it has
// none (a reply naming another prepay id is an older payment's and is
// ignored); an iOS reply's "ret" must be a plain integer text, and 0 for
// "paid" (a text without digits is no answer of WeChat's). The AppID of an order is checked
// (/^wx[0-9a-f]{16}$/D) before it goes into any URL or storage key. The
// caller confirms a "paid" with the backend before it shows the payment as
// done: the iOS answers carry no signature.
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

constexpr char WECHAT_PACKAGE[] = "com.tencent.mm";
// These nine names are the link between closure(), which is given one of them, and
// register_wechat_pay_callbacks(), which binds each to its function. A new callback needs an entry
// in both places.
constexpr char QR_WRAP[] = "__halvex_wechat_pay_qr";
constexpr char DELIVER[] = "__halvex_wechat_pay_deliver";
constexpr char FINISH[] = "__halvex_wechat_pay_finish";
constexpr char START_DONE[] = "__halvex_wechat_pay_started";
constexpr char ANDROID_REPLY[] = "__halvex_wechat_pay_intent";
constexpr char IOS_REPLY[] = "__halvex_wechat_pay_url";
constexpr char IOS_FIRST[] = "__halvex_wechat_pay_ulink";
constexpr char IOS_FALLBACK[] = "__halvex_wechat_pay_scheme";
constexpr char RESEND_FINISH[] = "__halvex_wechat_pay_resend_finish";

// Script values held outside any call frame. The three Pval members are registered as collector
// roots in state(), so a further Pval added here needs a root as well.
struct State {
    // Either null or the list [deliver, fields]. Index 0 is called with the result record, and
    // index 1 supplies the prepay id that an Android reply is compared with.
    Pval pending{0, TAVUN_T_NULL};
    // Null until the first iOS payment, then "app" (the AppID) and "ul" (the Universal Link). The
    // reply listener reads both to parse an incoming URL.
    Pval ios_request{0, TAVUN_T_NULL};
    // Maps a request's context id to its order fields, so that a token refresh answer can find the
    // order to send again. It holds one entry at most.
    Pval ios_contexts{0, TAVUN_T_NULL};
    bool android_listening = false;
    bool ios_listening = false;
    // Set once the members above are registered as roots. reset_wechat_pay() leaves it alone, so
    // the same addresses are not registered a second time.
    bool rooted = false;
};
// Reach the state through this function only: the first call turns ios_contexts from null into an
// array and registers the roots.
State& state() {
    State& s = script_state<State>();
    if (!s.rooted) {
        s.rooted = true;
        s.ios_contexts = new_array();
        tavun_gc_roots_static(&s.pending);
        tavun_gc_roots_static(&s.ios_request);
        tavun_gc_roots_static(&s.ios_contexts);
    }
    return s;
}

[[noreturn]] void invalid(Pval message) { throw_new("InvalidArgumentException", message); }

// "/^wx[0-9a-f]{16}$/D"
bool valid_app_id(Pval id) {
    if (!is_str(id)) return false;
    const std::string_view s = bytes(id);
    // The length is 2 for "wx" plus 16 hex digits. Testing it first means the loop below never
    // runs on a text of another size, and a trailing newline fails because it makes 19 characters.
    // Uppercase hex digits fail too.
    bool ok = s.size() == 18 && s.starts_with("wx");
    for (size_t i = 2; ok && i < s.size(); i++) ok = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    return ok;
}
// Reads the normalised name "appId", so it takes the output of wechat_pay_pay_fields() and not a
// raw order, which may spell it "appid".
void check_app_id(Pval fields) {
    if (!valid_app_id(member(fields, "appId"))) invalid(str("WeChat Pay order has an invalid appid"));
}

// "/^-?\d+$/D"
bool plain_integer(std::string_view s) {
    // At most one minus sign is dropped, so "-2" passes, while "-" becomes empty and "--2" still
    // has a sign for the loop to reject. A leading plus, a space or a decimal point fails as well.
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whether the waiting payment is still `slot`.
bool still_pending(Pval slot) {
    // Both sides must be arrays. A request that was sent while nothing was pending carries null as
    // its slot, and null must not match an empty `pending`.
    const Pval p = state().pending;
    return is_arr(p) && is_arr(slot) && identical(p, slot);
}

}  // namespace

// ---- results and delivery ----

Pval wechat_pay_result(Pval err_code, Pval err_str, Pval prepay_id, Pval return_key, Pval ext_data, Pval status) {
    Frame<7> f;
    f.enter_with({or_default(err_code, null()), or_default(err_str, null()), or_default(prepay_id, null()),
                  or_default(return_key, null()), or_default(ext_data, null()), or_default(status, null())});
    // A given status wins over the error code. Without one, integer 0 gives "paid", integer -2
    // gives "cancelled", and any other value, including null or the text "0", gives "failed".
    const bool given = !is_null(f[5]);
    if (!given) {
        const bool int_code = is_int(f[0]);
        f[5] = str(int_code && int_of(f[0]) == 0 ? "paid" : int_code && int_of(f[0]) == -2 ? "cancelled" : "failed");
    }
    f[6] = set(set(new_array(), "type", str("pay")), "status", f[5]);
    // With a given status the error code is stored as null, whatever was passed. A "launch_failed"
    // record therefore never shows the 0 that finish_wrap() passes as a filler.
    f[6] = set(set(f[6], "errCode", given ? null() : f[0]), "errStr", f[1]);
    f[6] = set(set(set(f[6], "prepayId", f[2]), "returnKey", f[3]), "extData", f[4]);
    return f.leave(f[6]);
}

// Ends the waiting payment with a result record. With nothing waiting the record is dropped, so a
// second reply to the same payment has no effect.
Pval wechat_pay_deliver(Pval record) {
    State& s = state();
    if (!is_arr(s.pending)) return null();
    Frame<2> f;
    f.enter_with({record, at(s.pending, 0)});
    // The entry is cleared before the callable runs. A callback that starts another payment sets a
    // new entry, and clearing afterwards would wipe that one out.
    s.pending = null();
    call(f[1], {f[0]});
    return f.leave(null());
}

// ---- entry and configuration ----

Pval wechat_pay_construct(Pval self, Pval config) {
    Frame<3> f;
    f.enter_with({self, is_arr(config) ? config : new_array()});
    // A missing link is accepted here, since only iOS payments need it; wechat_pay_pay_ios()
    // throws when it is empty. A link that is present has to pass the whole check.
    f[2] = text_of(member(f[1], "universal_link"));
    const std::string_view link = bytes(f[2]);
    if (!link.empty() &&
        (!link.starts_with("https://") || !link.ends_with("/") || link.find('?') != std::string_view::npos))
        invalid(str("The Universal Link must be https, end with \"/\" and have no query"));
    put(f[0], K_CONFIG, f[1]);
    return f.leave(null());
}

// The two schemes probed with ios_can_open() in this class, weixin and weixinULAPI, are among the
// declared iOS queries, and the package looked up on Android is the declared Android query.
Pval wechat_pay_declarations() {
    Frame<1> f;
    f.enter_with({list_of({str("tavun.android.query=com.tencent.mm"), str("tavun.android.entry=.wxapi.WXEntryActivity"),
                           str("tavun.android.entry=.wxapi.WXPayEntryActivity")})});
    for (const char* d : {"tavun.ios.query=weixin", "tavun.ios.query=weixinULAPI", "tavun.ios.query=weixinURLParamsAPI"})
        f[0] = tavun_array_push(f[0], str(d));
    return f.leave(f[0]);
}

Pval wechat_pay_mode() { return str(mode_is_app() ? "app" : "qr"); }

// In "qr" mode the answer is true without any check. In "app" mode it only tells whether WeChat is
// there: a payment can still end as "unsupported" when the pay entry or the weixinULAPI scheme is
// lacking.
Pval wechat_pay_is_available(Pval self) {
    (void)self;
    if (!mode_is_app()) return boolean(true);
    if (truthy(native::android_available())) return boolean(!is_null(native::android_package(str(WECHAT_PACKAGE))));
    return boolean(truthy(native::ios_available()) && truthy(native::ios_can_open(str("weixin://"))));
}

// Normalises an order to fixed field names with text values. Each row gives the output name and
// two accepted spellings, tried in order. A numeric "timestamp" of 1700000000 comes out as
// "timeStamp" with the text "1700000000". Each output name is itself an accepted spelling, so
// normalising twice changes nothing.
Pval wechat_pay_pay_fields(Pval order) {
    struct Field {
        const char* name;
        const char* first;
        const char* second;
        bool required;
    };
    static constexpr Field FIELDS[] = {
        {"appId", "appid", "appId", true},          {"partnerId", "partnerid", "partnerId", true},
        {"prepayId", "prepayid", "prepayId", true}, {"nonceStr", "noncestr", "nonceStr", true},
        {"timeStamp", "timestamp", "timeStamp", true}, {"packageValue", "package", "packageValue", true},
        {"sign", "sign", "paySign", true},          {"signType", "signType", "sign_type", false},
        {"extData", "extData", "extdata", false},
    };
    Frame<3> f;
    f.enter_with({is_arr(order) ? order : new_array(), new_array()});
    for (const Field& k : FIELDS) {
        // Cleared for each row, or an absent optional field would take over the value of the row
        // before it.
        f[2] = null();
        for (const char* key : {k.first, k.second}) {
            const Pval v = member(f[0], key);
            // An empty text counts as absent, so the second spelling still gets its chance, and a
            // required field that is empty in both throws.
            if (!is_null(v) && !is_text(v, "")) {
                f[2] = strval(v);
                break;
            }
        }
        // The message names the first spelling. Optional fields stay in the result as null, so
        // later code can read signType and extData without a presence check.
        if (is_null(f[2]) && k.required) invalid(cat({"WeChat Pay order lacks ", k.first}));
        f[1] = set(f[1], k.name, f[2]);
    }
    return f.leave(f[1]);
}

Pval wechat_pay_qr_dialog(Pval code, Pval poll, Pval options, Pval report) {
    return pay_qr_dialog(code, poll, is_arr(options) ? options : new_array(), report, "微信支付", "请使用手机微信扫一扫",
                         "connect_wechat_pay_");
}

// The dialog supplies `word`, and `callback` is the value bound in wechat_pay_pay(). Bound values
// follow the call's own arguments, and all the callbacks here rely on that order.
static Pval qr_wrap(Pval word, Pval callback) {
    Frame<3> f;
    f.enter_with({word, callback, set(set(new_array(), "provider", str("wechat")), "mode", str("qr"))});
    f[2] = set(set(f[2], "status", f[0]), "detail", null());
    call(f[1], {f[2]});
    return f.leave(null());
}

// $deliver: the connect result of a pay result record.
static Pval deliver_wrap(Pval record, Pval callback) {
    Frame<3> f;
    f.enter_with({record, callback, set(set(new_array(), "provider", str("wechat")), "mode", str("app"))});
    f[2] = set(set(f[2], "status", member(f[0], "status")), "detail", f[0]);
    call(f[1], {f[2]});
    return f.leave(null());
}

// $finish: a status decided without WeChat's reply.
static Pval finish_wrap(Pval status, Pval fields, Pval deliver) {
    Frame<3> f;
    f.enter_with({status, fields, deliver});
    // The 0 is a filler that the given status overrides. The prepay id and extData come from the
    // order itself, since no reply exists to supply them.
    f[0] = wechat_pay_result(integer(0), null(), member(f[1], "prepayId"), null(), member(f[1], "extData"), f[0]);
    call(f[2], {f[0]});
    return f.leave(null());
}

// Starts a payment and returns at once; the outcome reaches `callback` later, or during this call
// when a check fails early. Orders with missing or malformed data throw instead of reaching the
// callback.
Pval wechat_pay_pay(Pval self, Pval order, Pval callback) {
    Frame<6> f;
    f.enter_with({self, is_arr(order) ? order : new_array(), callback});
    if (!mode_is_app()) {
        f[3] = text_of(member(f[1], "code_url"));
        f[4] = member(f[1], "poll");
        // Checked before the dialog opens: it has nothing to show without the code address, and it
        // learns the outcome through `poll`.
        if (bytes(f[3]).empty() || !truthy(tavun_fn_is_callable(f[4])))
            invalid(str("On desktop WeChatPay needs code_url (Native order) and poll"));
        wechat_pay_qr_dialog(f[3], f[4], f[1], closure(QR_WRAP, {f[2]}));
        return f.leave(null());
    }
    f[3] = wechat_pay_pay_fields(f[1]);
    check_app_id(f[3]);
    f[4] = closure(DELIVER, {f[2]});
    // Finish ends in the same deliver closure as a real reply, so the callback receives one record
    // shape for both. It does not touch `pending`: whoever calls it after the entry was set must
    // clear the entry first.
    f[5] = closure(FINISH, {f[3], f[4]});
    if (truthy(native::android_available())) call_method(f[0], "payAndroid", {f[3], f[4], f[5]});
    else call_method(f[0], "payIos", {f[3], f[4], f[5]});
    return f.leave(null());
}

// ---- Android ----

Pval wechat_pay_checksum(Pval content, Pval version, Pval package) {
    return wechat_login_checksum(content, version, package);
}

Pval wechat_pay_android_register_intent(Pval app_id, Pval package) {
    return wechat_login_android_register_intent(app_id, package);
}

Pval wechat_pay_android_token(Pval app_id) { return wechat_login_android_token(app_id); }

// Asks WeChat's content provider for the class name of its payment screen. Null means no row or an
// empty value, which the caller reports as "unsupported".
Pval wechat_pay_android_pay_entry() {
    Frame<1> f;
    f.enter_with({list_of({str("_id"), str("key"), str("type"), str("value")})});
    f[0] = native::android_query(str("content://com.tencent.mm.sdk.plugin.provider/sharedpref"), f[0], str("key = ?"),
                                 list_of({str("_wxapp_pay_entry_classname_")}), null(), integer(1000));
    f[0] = member(at(f[0], 0), "value");
    if (is_null(f[0]) || is_text(f[0], "")) return f.leave(null());
    return f.leave(strval(f[0]));
}

Pval wechat_pay_android_pay_intent(Pval app_id, Pval package, Pval token, Pval entry_class, Pval fields) {
    Frame<8> f;
    f.enter_with({strval(app_id), package, or_default(token, null()), strval(entry_class), fields});
    // The same version number goes into the version extra and into the checksum further down. The
    // two must agree, because a receiver recomputes the checksum from the extras.
    const int64_t sdk = vendor_settings().wechat_sdk_version;
    // Command type 5 marks the pay command; wechat_pay_parse_android_response() demands the same
    // value in the reply.
    f[5] = list_of({extra("_wxapi_command_type", "int", integer(5)), extra("_wxapi_basereq_transaction", "string", null()),
                    extra("_wxapi_basereq_openid", "string", null())});
    static constexpr std::pair<const char*, const char*> PAY[] = {
        {"_wxapi_payreq_appid", "appId"},         {"_wxapi_payreq_partnerid", "partnerId"},
        {"_wxapi_payreq_prepayid", "prepayId"},   {"_wxapi_payreq_noncestr", "nonceStr"},
        {"_wxapi_payreq_timestamp", "timeStamp"}, {"_wxapi_payreq_packagevalue", "packageValue"},
        {"_wxapi_payreq_sign", "sign"},           {"_wxapi_payreq_extdata", "extData"},
        {"_wxapi_payreq_sign_type", "signType"},
    };
    // Absent optional fields are sent as null extras. In particular signType gets no default here,
    // unlike in the iOS query.
    for (const auto& [name, key] : PAY) f[5] = tavun_array_push(f[5], extra(name, "string", member(f[4], key)));
    f[5] = tavun_array_push(f[5], extra("_mmessage_sdkVersion", "int", integer(sdk)));
    f[5] = tavun_array_push(f[5], extra("_mmessage_appPackage", "string", f[1]));
    f[5] = tavun_array_push(f[5], extra("_mmessage_content", "string", null()));
    // Covers content, version and package exactly as the extras above carry them. Changing one of
    // those extras, such as the null content, means changing the argument here too.
    f[6] = wechat_pay_checksum(null(), integer(sdk), f[1]);
    f[5] = tavun_array_push(f[5], extra("_mmessage_checksum", "bytes", f[6]));
    f[5] = tavun_array_push(f[5], extra("_message_token", "string", f[2]));
    // Names the target as package, slash, class, so the intent goes to the screen found by
    // wechat_pay_android_pay_entry() and not to whichever app might handle it.
    f[7] = set(new_array(), "component", cat({"com.tencent.mm/", bytes(f[3])}));
    f[7] = set(set(f[7], "flags", integer(402653184)), "extras", f[5]);
    return f.leave(f[7]);
}

// Turns an incoming intent into a result record, or null when it is not a WeChat pay reply. The
// tests run from cheap to costly: marker text, package and checksum present, checksum equal,
// command type.
Pval wechat_pay_parse_android_response(Pval intent) {
    Frame<6> f;
    f.enter_with({member(intent, "extras")});
    if (!is_text(member(f[0], "wx_token_key"), "com.tencent.mm.openapi.token")) return f.leave(null());
    f[1] = member(f[0], "_mmessage_content");
    f[2] = member(f[0], "_mmessage_sdkVersion");
    // A missing version enters the checksum as 0, so the comparison still has a defined integer to
    // work with.
    f[2] = integer(is_null(f[2]) ? 0 : intval(f[2]));
    f[3] = member(f[0], "_mmessage_appPackage");
    f[4] = member(f[0], "_mmessage_checksum");
    if (is_null(f[3]) || is_text(f[3], "") || !is_str(f[4])) return f.leave(null());
    if (!equal_secret(wechat_pay_checksum(f[1], f[2], f[3]), f[4])) return f.leave(null());
    f[5] = member(f[0], "_wxapi_command_type");
    if ((is_null(f[5]) ? 0 : intval(f[5])) != 5) return f.leave(null());
    // A reply without its error code reads as 0, as WeChat's own replies do.
    f[5] = member(f[0], "_wxapi_baseresp_errcode");
    f[5] = integer(is_null(f[5]) ? 0 : intval(f[5]));
    // The status is left null so that wechat_pay_result() derives it from the error code: -2
    // becomes "cancelled" and -1 becomes "failed".
    return f.leave(wechat_pay_result(f[5], member(f[0], "_wxapi_baseresp_errstr"),
                                     member(f[0], "_wxapi_payresp_prepayid"), member(f[0], "_wxapi_payresp_returnkey"),
                                     member(f[0], "_wxapi_payresp_extdata"), null()));
}

// The reply listener: a verified reply for the waiting payment's own
// prepay id, or one that names none, ends it; a reply naming another
// prepay id is an older payment's and is ignored.
static Pval android_reply(Pval intent) {
    Frame<3> f;
    f.enter_with({wechat_pay_parse_android_response(intent), state().pending});
    // The listener stays registered after a payment ends, so it also sees unrelated intents and
    // late replies. Those stop here, as either the parsed record or the waiting entry is null.
    if (!is_arr(f[0]) || !is_arr(f[1])) return f.leave(null());
    f[2] = member(f[0], "prepayId");
    if (!is_null(f[2]) && !is_text(f[2], "") &&
        !equal_secret(text_of(member(at(f[1], 1), "prepayId")), strval(f[2])))
        return f.leave(null());
    wechat_pay_deliver(f[0]);
    return f.leave(null());
}

Pval wechat_pay_listen_android() {
    State& s = state();
    if (s.android_listening) return null();
    // The listener works on whatever is pending, so one registration serves all later payments. A
    // second one would run the handler twice for each intent.
    s.android_listening = true;
    native::android_listen(str(ANDROID_REPLY));
    return null();
}

// The start completion of one Android payment: a failed start ends that
// payment only while its own entry is pending.
static Pval start_done(Pval ok, Pval error, Pval slot, Pval finish) {
    (void)error;
    // A successful start only means that WeChat was opened. The entry stays pending until the
    // reply arrives.
    if (truthy(ok)) return null();
    Frame<2> f;
    f.enter_with({slot, finish});
    if (!still_pending(f[0])) return f.leave(null());
    // Cleared before finish runs, for the same reason as in wechat_pay_deliver(): the callback may
    // start the next payment.
    state().pending = null();
    call(f[1], {str("launch_failed")});
    return f.leave(null());
}

// The early exits all come before `pending` is replaced, so a payment that cannot start leaves an
// earlier waiting one in place and reports only to its own callback.
Pval wechat_pay_pay_android(Pval self, Pval fields, Pval deliver, Pval finish) {
    (void)self;
    Frame<10> f;
    f.enter_with({fields, deliver, finish, native::android_package(str(WECHAT_PACKAGE))});
    check_app_id(f[0]);
    if (is_null(f[3])) {
        call(f[2], {str("not_installed")});
        return f.leave(null());
    }
    {
        // Comes before the broadcast and the intent, so a package whose certificate does not match
        // receives no order data.
        if (!wechat_signature_trusted(member(f[3], "signatures"))) {
            call(f[2], {str("untrusted")});
            return f.leave(null());
        }
    }
    // Registered before WeChat is started, so that the reply cannot arrive with nobody listening.
    wechat_pay_listen_android();
    f[4] = member(native::android_self(), "name");
    f[5] = member(f[0], "appId");
    native::android_broadcast(wechat_pay_android_register_intent(f[5], f[4]), str("com.tencent.mm.permission.MM_MESSAGE"),
                              null());
    f[6] = wechat_pay_android_pay_entry();
    if (is_null(f[6])) {
        call(f[2], {str("unsupported")});
        return f.leave(null());
    }
    // The same list becomes the pending entry and the slot bound to the start completion;
    // start_done() compares the two to see whether a newer payment has taken over.
    f[7] = list_of({f[1], f[0]});
    // Set before android_start(), since a completion that ran against an older entry would ignore
    // this payment's failure.
    state().pending = f[7];
    f[8] = wechat_pay_android_token(f[5]);
    f[9] = wechat_pay_android_pay_intent(f[5], f[4], f[8], f[6], f[0]);
    native::android_start(f[9], closure(START_DONE, {f[7], f[2]}));
    return f.leave(null());
}

// ---- iOS requests ----

Pval wechat_pay_token_key(Pval app_id) {
    // Checked here again because the method is callable from scripts on its own, and the id
    // becomes part of a storage key.
    if (!valid_app_id(app_id)) invalid(str("WeChat Pay order has an invalid appid"));
    return wechat_login_token_key(app_id);
}
Pval wechat_pay_ios_biz_data(Pval link, Pval resend) { return wechat_login_ios_biz_data(link, resend); }
Pval wechat_pay_query(Pval params) { return wechat_login_query(params); }
Pval wechat_pay_biz_params(Pval data) { return wechat_login_biz_params(data); }

// Builds the order part shared by both iOS URLs. The names differ from the normalised ones in one
// place, "packageValue" going out as "package", and extData is not sent.
Pval wechat_pay_pay_query(Pval fields) {
    Frame<2> f;
    f.enter_with({fields, set(new_array(), "nonceStr", member(fields, "nonceStr"))});
    f[1] = set(set(f[1], "package", member(f[0], "packageValue")), "partnerId", member(f[0], "partnerId"));
    f[1] = set(set(f[1], "prepayId", member(f[0], "prepayId")), "timeStamp", member(f[0], "timeStamp"));
    f[1] = set(f[1], "sign", member(f[0], "sign"));
    const Pval type = member(f[0], "signType");
    // A missing signType is sent as "SHA1"; a given one passes unchanged.
    f[1] = set(f[1], "signType", is_null(type) ? str("SHA1") : type);
    return f.leave(f[1]);
}

// Builds the universal link request. Token and context id are optional and leave no parameter
// behind when null: a first payment without a stored token has only the context id, and a resend
// has only the token.
Pval wechat_pay_ios_request_url(Pval app_id, Pval fields, Pval token, Pval context_id, Pval bundle, Pval data) {
    Frame<8> f;
    f.enter_with({strval(app_id), fields, or_default(token, null()), or_default(context_id, null()), bundle,
                  or_default(data, null())});
    f[6] = wechat_pay_pay_query(f[1]);
    if (!is_null(f[2])) f[6] = set(f[6], "wechat_auth_token", f[2]);
    if (!is_null(f[3])) f[6] = set(f[6], "wechat_auth_context_id", f[3]);
    f[6] = set(f[6], "wechat_app_bundleId", f[4]);
    f[6] = tavun_add(f[6], wechat_pay_biz_params(f[5]));
    f[7] = wechat_pay_query(f[6]);
    return f.leave(cat({"https://", vendor_settings().wechat_universal_host, "/app/", bytes(f[0]), "/pay/?",
                        bytes(f[7])}));
}

// The fallback for a universal link that did not open. It carries the same order and biz data
// under the weixin scheme, with a flag marking the degraded launch and without token or context
// id.
Pval wechat_pay_ios_degrade_url(Pval app_id, Pval fields, Pval bundle, Pval data) {
    Frame<6> f;
    f.enter_with({strval(app_id), fields, bundle, or_default(data, null())});
    f[4] = wechat_pay_pay_query(f[1]);
    f[4] = set(set(f[4], "wechat_app_bundleId", f[2]), "wechat_degrade_launch_by_scheme", str("1"));
    f[4] = tavun_add(f[4], wechat_pay_biz_params(f[3]));
    f[5] = wechat_pay_query(f[4]);
    return f.leave(cat({"weixin://app/", bytes(f[0]), "/pay/?", bytes(f[5])}));
}

// One iOS request's context: [appId, fields, bundle, data, finish, the
// pending entry it was sent for].
enum IosCtx : int64_t { X_APP, X_FIELDS, X_BUNDLE, X_DATA, X_FINISH, X_SLOT };

// Last step of the iOS start. When the scheme URL fails as well, the payment ends as
// "launch_failed", but only if its own entry is still the waiting one.
static Pval ios_fallback(Pval ok, Pval c) {
    if (truthy(or_default(ok, null()))) return null();
    Frame<1> f;
    f.enter_with({c});
    if (!still_pending(at(f[0], X_SLOT))) return f.leave(null());
    state().pending = null();
    call(at(f[0], X_FINISH), {str("launch_failed")});
    return f.leave(null());
}

// Runs when the universal link open completes. Success leaves the payment waiting for its reply;
// failure tries the scheme URL with the same context, so ios_fallback() can judge the same slot.
static Pval ios_first(Pval ok, Pval c) {
    if (truthy(or_default(ok, null()))) return null();
    Frame<2> f;
    f.enter_with({c});
    f[1] = wechat_pay_ios_degrade_url(at(f[0], X_APP), at(f[0], X_FIELDS), at(f[0], X_BUNDLE), at(f[0], X_DATA));
    native::ios_open(f[1], boolean(false), closure(IOS_FALLBACK, {f[0]}));
    return f.leave(null());
}

// Sends one iOS request, either the first or the resend after a token refresh. It copies the
// current `pending` into the request context, so the caller has to set the entry beforehand.
Pval wechat_pay_open_ios(Pval app_id, Pval link, Pval fields, Pval resend, Pval finish) {
    Frame<12> f;
    f.enter_with({strval(app_id), link, fields, boolean(truthy(or_default(resend, null()))), finish});
    f[5] = native::ios_self();
    f[6] = call_static("SecureStorage", "get", {wechat_pay_token_key(f[0])});
    // A first request gets a fresh random id under which its fields are remembered. A resend gets
    // none, so a second refresh answer finds no stored order and the sending cannot loop.
    f[7] = truthy(f[3]) ? null() : tavun_fn_hash(str("sha256"), tavun_fn_random_bytes(integer(32)), absent());
    f[9] = wechat_login_ios_biz_plist(f[0], f[1], f[3], f[5]);
    // A missing or empty stored token becomes null, which keeps the token parameter out of the
    // URL.
    f[6] = is_str(f[6]) && !bytes(f[6]).empty() ? f[6] : null();
    f[10] = text_of(member(f[5], "bundleId"));
    f[11] = wechat_pay_ios_request_url(f[0], f[2], f[6], f[7], f[10], f[9]);
    // Starts from a new array, so only the latest request can be sent again; a refresh answer for
    // an older context id is ignored.
    if (!is_null(f[7])) state().ios_contexts = tavun_array_set(new_array(), f[7], f[2]);
    // The order must follow IosCtx, through which both completions read it. Slot 6 held the token
    // until now and can be reused because the URL is already built.
    f[6] = list_of({f[0], f[2], f[10], f[9], f[4], state().pending});
    native::ios_open(f[11], boolean(true), closure(IOS_FIRST, {f[6]}));
    return f.leave(null());
}

// ---- iOS replies ----

Pval wechat_pay_parse_ios_refresh_token(Pval link, Pval app_id, Pval url) {
    return wechat_login_parse_ios_refresh_token(link, app_id, url);
}

Pval wechat_pay_parse_ios_response(Pval app_id, Pval url, Pval link) {
    Frame<2> f;
    f.enter_with({wechat_login_ios_reply_params(app_id, url, link, "pay")});
    if (is_null(f[0])) return f.leave(null());
    f[1] = member(f[0], "returnKey");
    f[1] = is_str(f[1]) ? f[1] : null();
    // The value "0" gives "paid" and "-2" gives "cancelled". A missing, empty or non-numeric value
    // is replaced by -1 below and so gives "failed", never "paid".
    f[0] = member(f[0], "ret");
    // Only a plain integer text is WeChat's code; anything else proves nothing.
    const bool code = is_str(f[0]) && plain_integer(bytes(f[0]));
    return f.leave(wechat_pay_result(integer(code ? intval(f[0]) : -1), null(), null(), f[1], null(), null()));
}

// The finish of the automatic resend: the deliver callable of the payment
// that was waiting when the refresh answer came.
static Pval resend_finish(Pval status, Pval fields, Pval deliver) {
    // Nothing was waiting when the refresh answer came, so nobody is left to tell about the failed
    // resend.
    if (is_null(deliver)) return null();
    return finish_wrap(status, fields, deliver);
}

// Handles two kinds of URL. A token refresh answer is tried first and leads to a resend; anything
// else is parsed as a pay reply and delivered, or dropped when it is not one.
static Pval ios_reply(Pval url, Pval source) {
    (void)source;
    State& s = state();
    if (!is_arr(s.ios_request)) return null();
    Frame<5> f;
    f.enter_with({strval(url), member(s.ios_request, "app"), member(s.ios_request, "ul")});
    f[3] = wechat_pay_parse_ios_refresh_token(f[2], f[1], f[0]);
    if (is_arr(f[3])) {
        // The parsed answer is [token, context id]. An id that is not stored belongs to a replaced
        // or already repeated request, and the new token is then not saved either.
        f[4] = tavun_array_get_quiet(state().ios_contexts, at(f[3], 1));
        if (!is_arr(f[4])) return f.leave(null());
        // Emptied before the resend, so the same answer arriving twice triggers only one.
        state().ios_contexts = new_array();
        // Must come before wechat_pay_open_ios(), which takes its token from this storage and
        // would otherwise send the old one again.
        call_static("SecureStorage", "set", {wechat_pay_token_key(f[1]), at(f[3], 0)});
        f[3] = closure(RESEND_FINISH, {f[4], at(state().pending, 0)});
        wechat_pay_open_ios(f[1], f[2], f[4], boolean(true), f[3]);
        return f.leave(null());
    }
    f[3] = wechat_pay_parse_ios_response(f[1], f[0], f[2]);
    if (is_arr(f[3])) wechat_pay_deliver(f[3]);
    return f.leave(null());
}

Pval wechat_pay_listen_ios() {
    State& s = state();
    if (s.ios_listening) return null();
    // One registration is enough, because the handler reads ios_request afresh on each call and so
    // follows the newest payment.
    s.ios_listening = true;
    native::ios_listen(str(IOS_REPLY));
    return null();
}

Pval wechat_pay_pay_ios(Pval self, Pval fields, Pval deliver, Pval finish) {
    Frame<6> f;
    f.enter_with({self, fields, deliver, finish, text_of(member(get(self, K_CONFIG), "universal_link"))});
    // A missing link is a configuration error and throws, while the state of the device is
    // reported through finish.
    if (bytes(f[4]).empty())
        throw_new("LogicException", str("WeChat on iOS needs the Universal Link registered for the AppID"));
    check_app_id(f[1]);
    if (!truthy(native::ios_can_open(str("weixinULAPI://")))) {
        // WeChat that answers only to the plain scheme is present but lacks universal link
        // support, hence "unsupported"; with neither scheme it is "not_installed".
        call(f[3], {str(truthy(native::ios_can_open(str("weixin://"))) ? "unsupported" : "not_installed")});
        return f.leave(null());
    }
    f[5] = member(f[1], "appId");
    // Must be set before the URL opens, as ios_reply() drops each URL while this is null.
    state().ios_request = set(set(new_array(), "app", f[5]), "ul", f[4]);
    wechat_pay_listen_ios();
    state().pending = list_of({f[2], f[1]});
    wechat_pay_open_ios(f[5], f[4], f[1], boolean(false), f[3]);
    return f.leave(null());
}

// ---- registration ----

namespace {

using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;

// The number after each function counts its parameters, including `self` for instance methods: pay
// has 3, for self, order and callback.
const Method METHODS[] = {
    method("__construct", wechat_pay_construct, 2, METHOD_INSTANCE),
    method("declarations", wechat_pay_declarations, 0, METHOD_STATIC),
    method("mode", wechat_pay_mode, 0, METHOD_STATIC),
    method("isAvailable", wechat_pay_is_available, 1, METHOD_INSTANCE),
    method("pay", wechat_pay_pay, 3, METHOD_INSTANCE),
    method("qrDialog", wechat_pay_qr_dialog, 4, METHOD_STATIC),
    method("payFields", wechat_pay_pay_fields, 1, METHOD_STATIC),
    method("payAndroid", wechat_pay_pay_android, 4, METHOD_INSTANCE),
    method("listenAndroid", wechat_pay_listen_android, 0, METHOD_STATIC),
    method("androidRegisterIntent", wechat_pay_android_register_intent, 2, METHOD_STATIC),
    method("androidPayEntry", wechat_pay_android_pay_entry, 0, METHOD_STATIC),
    method("androidToken", wechat_pay_android_token, 1, METHOD_STATIC),
    method("androidPayIntent", wechat_pay_android_pay_intent, 5, METHOD_STATIC),
    method("checksum", wechat_pay_checksum, 3, METHOD_STATIC),
    method("parseAndroidResponse", wechat_pay_parse_android_response, 1, METHOD_STATIC),
    method("payIos", wechat_pay_pay_ios, 4, METHOD_INSTANCE),
    method("openIos", wechat_pay_open_ios, 5, METHOD_STATIC),
    method("tokenKey", wechat_pay_token_key, 1, METHOD_STATIC),
    method("iosBizData", wechat_pay_ios_biz_data, 2, METHOD_STATIC),
    method("iosRequestUrl", wechat_pay_ios_request_url, 6, METHOD_STATIC),
    method("iosDegradeUrl", wechat_pay_ios_degrade_url, 4, METHOD_STATIC),
    method("payQuery", wechat_pay_pay_query, 1, METHOD_STATIC),
    method("bizParams", wechat_pay_biz_params, 1, METHOD_STATIC),
    method("query", wechat_pay_query, 1, METHOD_STATIC),
    method("listenIos", wechat_pay_listen_ios, 0, METHOD_STATIC),
    method("parseIosRefreshToken", wechat_pay_parse_ios_refresh_token, 3, METHOD_STATIC),
    method("parseIosResponse", wechat_pay_parse_ios_response, 3, METHOD_STATIC),
    method("payResult", wechat_pay_result, 6, METHOD_STATIC),
    method("deliver", wechat_pay_deliver, 1, METHOD_STATIC),
};
// Adding or removing a row breaks the build until this count is changed with it.
static_assert(std::size(METHODS) == 29);

}  // namespace

std::span<const halvex::app::Method> wechat_pay_methods() { return METHODS; }

namespace detail {

// Must run before a closure with one of these names is called. The counts include the bound
// values: start_done has 4, two from the completion and two bound by wechat_pay_pay_android().
void register_wechat_pay_callbacks() {
    using tavun::compiled::register_function;
    register_function(QR_WRAP, qr_wrap, 2);
    register_function(DELIVER, deliver_wrap, 2);
    register_function(FINISH, finish_wrap, 3);
    register_function(START_DONE, start_done, 4);
    register_function(ANDROID_REPLY, android_reply, 1);
    register_function(IOS_REPLY, ios_reply, 2);
    register_function(IOS_FIRST, ios_first, 2);
    register_function(IOS_FALLBACK, ios_fallback, 2);
    register_function(RESEND_FINISH, resend_finish, 3);
}

// Returns the state to that of a fresh start without calling any waiting callback. Clearing the
// two flags makes the next payment register its listener again, and ios_contexts becomes an empty
// array because ios_reply() looks keys up in it.
void reset_wechat_pay() {
    State& s = state();
    s.pending = null();
    s.ios_request = null();
    s.ios_contexts = new_array();
    s.android_listening = false;
    s.ios_listening = false;
}

}  // namespace detail

}  // namespace halvex::connect
