// connect.h - the identity and payment page controllers (client/connect):
// `IdentityController` (SMS sign-in and binding, the account-and-security
// page, authorization through the browser and through the phone apps) and
// `PaymentController` (the top-up form, order creation, the order page with
// its QR code or app checkout and the web fallback, status queries and
// polling), and the WeChat and Alipay connectors they reach.
//
// Hand-compiled code on the support layer over tavun.h, as client/app. A
// page controller owns no window: it fills the page column the main
// controller hands in and reaches the backend, the notice line and
// navigation only through the callables handed in with it. One backend
// write is in flight at a time (`busy`); late replies, app answers and
// timers are dropped by counters (`oauthRevision`, `generation`).
//
// The login connectors `AlipayLogin` and `WeChatLogin` (alipay_login.cpp,
// wechat_login.cpp, their shared parts in login.h) reach the phone apps
// through the toolchain's native channels, and so do the payment connectors
// `AlipayPay` and `WeChatPay` (alipay_pay.cpp, wechat_pay.cpp) on phones;
// on desktops these show the order's QR code in their payment dialog
// (pay_qr.cpp, pay.h).
//
// Classes:
//   23 Halvex\Client\Controller\IdentityController  12 private properties
//   22 Halvex\Client\Controller\PaymentController   11 private properties
//   27 Halvex\Client\Connect\WeChatLogin            28 methods
//   24 Halvex\Client\Connect\AlipayLogin            33 methods
//   30 Halvex\Client\Connect\WeChatPay              29 methods
//   29 Halvex\Client\Connect\AlipayPay              24 methods
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "app.h"
#include "compiled.h"

namespace halvex::connect {

constexpr uint32_t IDENTITY_CONTROLLER_CLASS = 23;
constexpr uint32_t PAYMENT_CONTROLLER_CLASS = 22;
constexpr uint32_t WECHAT_LOGIN_CLASS = 27;
constexpr uint32_t ALIPAY_LOGIN_CLASS = 24;
constexpr uint32_t WECHAT_PAY_CLASS = 30;
constexpr uint32_t ALIPAY_PAY_CLASS = 29;
// The toolchain's classes the connectors call: Tavun\Native\Ios, Android
// and Plist.
constexpr uint32_t IOS_CHANNEL_CLASS = 25;
constexpr uint32_t ANDROID_CHANNEL_CLASS = 26;
constexpr uint32_t PLIST_CLASS = 28;

enum IdentitySlot : uint32_t {
    I_PAGE, I_REQUEST, I_NOTIFY, I_ALIVE, I_SUCCESS, I_BACK, I_OAUTH, I_BUSY, I_CHALLENGE, I_RESEND_AT,
    I_NATIVE_PLATFORM, I_OAUTH_REVISION, I_SLOTS
};
enum PaymentSlot : uint32_t {
    P_PAGE, P_CONFIG, P_REQUEST, P_NOTIFY, P_ALIVE, P_BACK, P_BUSY, P_CREATE_HASH, P_CREATE_KEY, P_GENERATION,
    P_WEB_OFFERED, P_SLOTS
};
enum ConnectorSlot : uint32_t { K_CONFIG, K_SLOTS };

// The fixed URL scheme under which the Alipay app returns to the client.
constexpr const char* ALIPAY_SCHEME = "rxkzkdfwjisd";

// ---- Halvex\Client\Controller\IdentityController ----

Pval identity_initialize(Pval self);
Pval identity_construct(Pval self, Pval page, Pval request, Pval notify, Pval alive, Pval success, Pval back,
                        Pval platform);
Pval identity_call(Pval self, Pval path, Pval body, Pval on_ok);
Pval identity_dispose(Pval self);
Pval identity_phone(Pval self, Pval purpose);
Pval identity_connections(Pval self, Pval account);
Pval identity_authorize(Pval self, Pval provider, Pval purpose);
Pval identity_poll(Pval self);
Pval identity_cancel_oauth(Pval self, Pval go_back);
Pval identity_native_authorize(Pval self, Pval provider, Pval purpose);

// ---- Halvex\Client\Controller\PaymentController ----

Pval payment_initialize(Pval self);
Pval payment_construct(Pval self, Pval page, Pval config, Pval request, Pval notify, Pval alive, Pval back);
Pval payment_mode(Pval self);
Pval payment_form(Pval self, Pval amount);
Pval payment_create(Pval self, Pval provider, Pval amount, Pval mode);
Pval payment_load(Pval self, Pval id);
Pval payment_show(Pval self, Pval order, Pval launch);
Pval payment_launch(Pval self, Pval order, Pval generation);
Pval payment_offer_web(Pval self, Pval order, Pval generation, Pval message);
Pval payment_query(Pval self, Pval id, Pval generation);
Pval payment_poll(Pval self, Pval id, Pval generation);

// The payment deadline line's time: `expires_at` as "Y-m-d H:i" in Beijing
// time (UTC+8, whatever the machine's zone), or null when it is missing or
// does not parse as a date-time.
Pval beijing_deadline(Pval expires_at);
// An order id as it goes into a path or a widget id: a text or an integer,
// percent-encoded (RFC 3986 unreserved characters kept); null for any other
// value, an empty id, "." and ".." (halvex::app::path_segment).
Pval order_id_text(Pval id);
// True when `url` is an absolute http or https address with a host and no
// control characters (spaces may stand in it): the only addresses a backend
// reply may have the client open.
bool openable_url(Pval url);

// ---- the login connectors ----

// Their methods in registration order (alipay_login.cpp, wechat_login.cpp).
std::span<const halvex::app::Method> alipay_login_methods();
std::span<const halvex::app::Method> wechat_login_methods();

// ---- registration ----

std::span<const halvex::app::ClassRow> connect_classes();
// The classes and their callbacks; once per process.
void register_connect_classes();

namespace detail {
void register_identity_callbacks();
void register_payment_callbacks();
void register_alipay_login_callbacks();
void register_wechat_login_callbacks();
void register_login_callbacks();
}  // namespace detail

}  // namespace halvex::connect
