// pay.h - what the payment connectors `AlipayPay` and `WeChatPay` share:
// the desktop QR payment dialog, and the login connectors' operations the
// payment connectors reuse with the same behaviour.
#pragma once

#include <span>
#include <string_view>

#include "app.h"
#include "compiled.h"

namespace halvex::connect {

// Shows `code` as a QR code in a dialog titled `title` over the `options`
// (`timeout` s, `interval` ms, `title`, `amount`) with `instruction` under
// the image and a countdown, asks `poll` each interval how the order stands
// ("paid", "closed", "failed"; anything else: still open; an exception it
// throws leaves the tick) and calls `report` once, later, with "paid",
// "failed", "cancelled" or "expired". The image is the temporary
// directory's `file_prefix` + md5(code) + ".png", shared by dialogs of one
// code, and deleted by the first of them to end. Returns the open dialog.
Pval pay_qr_dialog(Pval code, Pval poll, Pval options, Pval report, const char* title, const char* instruction,
                   const char* file_prefix);

// The payment connectors' class-wide state back at program start (tests).
void reset_pay_state();

// Operations of the login connectors (alipay_login.cpp, wechat_login.cpp).
Pval alipay_login_millis();
Pval alipay_login_link_token(Pval id, Pval ms);
Pval alipay_login_json(Pval value);
Pval alipay_login_uptime();
Pval alipay_login_java_hash(Pval key);
Pval alipay_login_java_hash_map(Pval fields, Pval expected);
Pval alipay_login_der(Pval data, Pval offset);
Pval alipay_login_certificate_modulus(Pval data);
Pval wechat_login_checksum(Pval content, Pval version, Pval package);
Pval wechat_login_android_register_intent(Pval app_id, Pval package);
Pval wechat_login_android_token(Pval app_id);

// The reply readers (alipay_pay.cpp, wechat_pay.cpp): the Alipay app's
// Android result string and its iOS "safepay" URL under `scheme`, and
// WeChat's Android reply intent and iOS pay answer for `app_id`.
Pval alipay_pay_parse_android_pay_result(Pval text);
Pval alipay_pay_parse_ios_pay_response(Pval scheme, Pval url);
Pval wechat_pay_parse_android_response(Pval intent);
Pval wechat_pay_parse_ios_response(Pval app_id, Pval url, Pval link);

std::span<const halvex::app::Method> alipay_pay_methods();
std::span<const halvex::app::Method> wechat_pay_methods();

namespace detail {
void register_pay_qr_callbacks();
void register_alipay_pay_callbacks();
void register_wechat_pay_callbacks();
void reset_pay_qr();
void reset_alipay_pay();
void reset_wechat_pay();
}  // namespace detail

}  // namespace halvex::connect

namespace halvex::connect {
Pval wechat_login_token_key(Pval app_id);
Pval wechat_login_ios_biz_data(Pval universal_link, Pval auto_resend);
Pval wechat_login_query(Pval params);
Pval wechat_login_biz_params(Pval plist);
Pval wechat_login_parse_ios_refresh_token(Pval universal_link, Pval app_id, Pval url);
// The biz data plist of an iOS request to WeChat (`device` is the app's
// native::ios_self record): returned for the address where WeChat takes URL
// parameters (weixinURLParamsAPI on iOS 15 or later), else put on the
// pasteboard under the app id, and null returned.
Pval wechat_login_ios_biz_plist(Pval app_id, Pval universal_link, Pval resend, Pval device);
// The query parameters of a WeChat reply address for the app: the address
// starts with "{app_id}://" or, with a universal link, "{link}{app_id}/",
// and its path without trailing slashes is `path`; an empty array when it
// has no query; null for any other address.
Pval wechat_login_ios_reply_params(Pval app_id, Pval url, Pval universal_link, std::string_view path);
}  // namespace halvex::connect
