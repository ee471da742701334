// The connect classes as rows of the client's class table, their
// callbacks, and the helpers the controllers share.
#include "channels.h"
#include "pay.h"
#include "plist.h"
#include "support.h"

namespace halvex::connect {

namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::NO_PARENT;
using halvex::app::Property;

// An entry's position is its slot number, which the code uses in place of the name, so the order
// must follow the slot constants.
constexpr Property IDENTITY_PROPS[] = {
    {'-', "page"},     {'-', "request"},   {'-', "notify"},         {'-', "alive"},
    {'-', "success"},  {'-', "back"},      {'-', "oauth"},          {'-', "busy"},
    {'-', "challenge"}, {'-', "resendAt"}, {'-', "nativePlatform"}, {'-', "oauthRevision"}};
// Catches an entry added or removed on one side only. Two entries that swapped places would pass.
static_assert(std::size(IDENTITY_PROPS) == I_SLOTS);
const Method IDENTITY_METHODS[] = {
    method("__construct", identity_construct, 8, METHOD_INSTANCE),
    method("call", identity_call, 4, METHOD_INSTANCE),
    method("dispose", identity_dispose, 1, METHOD_INSTANCE),
    method("phone", identity_phone, 2, METHOD_INSTANCE),
    method("connections", identity_connections, 2, METHOD_INSTANCE),
    method("authorize", identity_authorize, 3, METHOD_INSTANCE),
    method("poll", identity_poll, 1, METHOD_INSTANCE),
    method("cancelOAuth", identity_cancel_oauth, 2, METHOD_INSTANCE),
    method("nativeAuthorize", identity_native_authorize, 3, METHOD_INSTANCE),
};

// The first six stand in the order of the constructor's arguments, because payment_construct
// copies them in a loop by position.
constexpr Property PAYMENT_PROPS[] = {
    {'-', "page"},  {'-', "config"},     {'-', "request"},   {'-', "notify"},     {'-', "alive"},     {'-', "back"},
    {'-', "busy"},  {'-', "createHash"}, {'-', "createKey"}, {'-', "generation"}, {'-', "webOffered"}};
static_assert(std::size(PAYMENT_PROPS) == P_SLOTS);
// The names are what call_method looks up, and the count includes the object itself: create has 4
// for self, provider, amount and mode. A renamed row has to be followed at its callers, since the
// names are plain text there.
const Method PAYMENT_METHODS[] = {
    method("__construct", payment_construct, 7, METHOD_INSTANCE),
    method("mode", payment_mode, 1, METHOD_INSTANCE),
    method("form", payment_form, 2, METHOD_INSTANCE),
    method("create", payment_create, 4, METHOD_INSTANCE),
    method("load", payment_load, 2, METHOD_INSTANCE),
    method("show", payment_show, 3, METHOD_INSTANCE),
    method("launch", payment_launch, 3, METHOD_INSTANCE),
    method("offerWeb", payment_offer_web, 4, METHOD_INSTANCE),
    method("query", payment_query, 3, METHOD_INSTANCE),
    method("poll", payment_poll, 3, METHOD_INSTANCE),
};

// A connector's one property, its configuration, is null until the
// constructor has checked and stored it; every read of it takes null for an
// empty configuration, so the class needs no initializer.
constexpr Property CONNECTOR_PROPS[] = {{'-', "config"}};
// The four connector classes share this table, so a property added here appears in each of them.
static_assert(std::size(CONNECTOR_PROPS) == K_SLOTS);

// The row holds its initializer as an untyped pointer, so the function's signature is not checked
// by the compiler here.
template <class F>
const void* entry(F* f) {
    return reinterpret_cast<const void*>(f);
}

// The two controllers have an initializer because some slots must start with something other than
// null, such as the payment generation at 0.
const ClassRow CONNECT_CLASSES[] = {
    {IDENTITY_CONTROLLER_CLASS, "Halvex\\Client\\Controller\\IdentityController", NO_PARENT, IDENTITY_PROPS,
     IDENTITY_METHODS, entry(&identity_initialize)},
    {PAYMENT_CONTROLLER_CLASS, "Halvex\\Client\\Controller\\PaymentController", NO_PARENT, PAYMENT_PROPS,
     PAYMENT_METHODS, entry(&payment_initialize)},
    {WECHAT_LOGIN_CLASS, "Halvex\\Client\\Connect\\WeChatLogin", NO_PARENT, CONNECTOR_PROPS,
     wechat_login_methods(), nullptr},
    {ALIPAY_LOGIN_CLASS, "Halvex\\Client\\Connect\\AlipayLogin", NO_PARENT, CONNECTOR_PROPS,
     alipay_login_methods(), nullptr},
    {WECHAT_PAY_CLASS, "Halvex\\Client\\Connect\\WeChatPay", NO_PARENT, CONNECTOR_PROPS,
     wechat_pay_methods(), nullptr},
    {ALIPAY_PAY_CLASS, "Halvex\\Client\\Connect\\AlipayPay", NO_PARENT, CONNECTOR_PROPS,
     alipay_pay_methods(), nullptr},
};

}  // namespace

std::span<const ClassRow> connect_classes() { return CONNECT_CLASSES; }

void register_connect_classes() {
    // A second call returns at once, so classes and callbacks are registered a single time however
    // many callers ask for it.
    static bool done = false;
    if (done) return;
    done = true;
    halvex::app::register_class_with(IOS_CHANNEL_CLASS, [] { tavun::native::register_ios(IOS_CHANNEL_CLASS); });
    halvex::app::register_class_with(ANDROID_CHANNEL_CLASS,
                                     [] { tavun::native::register_android(ANDROID_CHANNEL_CLASS); });
    halvex::app::register_class_with(PLIST_CLASS, [] { tavun::native::register_plist(PLIST_CLASS); });
    halvex::app::register_classes(CONNECT_CLASSES);
    detail::register_identity_callbacks();
    detail::register_payment_callbacks();
    detail::register_pay_qr_callbacks();
    detail::register_alipay_pay_callbacks();
    detail::register_wechat_pay_callbacks();
    detail::register_alipay_login_callbacks();
    detail::register_wechat_login_callbacks();
    detail::register_login_callbacks();
}

bool openable_url(Pval url) {
    if (!tavun::std_lib::is_str(url)) return false;
    const std::string_view u = tavun::std_lib::bytes(url);
    // The toolkit's opener takes the address as one argument: spaces may
    // stand in it (a checkout address with a literal space still opens),
    // control bytes nowhere.
    for (unsigned char c : u)
        if (c < 0x20 || c == 0x7F) return false;
    std::string_view rest;
    // The prefix has to be given in lower case, as only the address is lowered. The cast is needed
    // because tolower is undefined for negative char values, which bytes above 0x7F can be.
    auto starts = [&](std::string_view p) {
        if (u.size() < p.size()) return false;
        for (size_t i = 0; i < p.size(); i++)
            if (std::tolower(static_cast<unsigned char>(u[i])) != p[i]) return false;
        return true;
    };
    // 8 and 7 are the lengths of the two prefixes, so rest begins at the host.
    if (starts("https://")) rest = u.substr(8);
    else if (starts("http://")) rest = u.substr(7);
    else return false;
    // Looks at the first character only: one of these four there means the host is empty or the
    // user part before it is.
    return !rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#' && rest[0] != '@';
}

namespace detail {

void page_back(Pval handler) {
    static constexpr const char* MOBILE_BACK = "Halvex\\Client\\Controller\\MobileBack";
    // Asked on every call and not remembered, so it makes no difference whether the class was
    // loaded before this one.
    if (truthy(tavun_fn_method_exists(str(MOBILE_BACK), str("page")))) call_static(MOBILE_BACK, "page", {handler});
}

void set_timeout(int64_t ms, Pval callable) { call_static("App", "setTimeout", {integer(ms), callable}); }

void open_url(Pval url) {
    if (openable_url(url)) call_static("App", "openUrl", {url});
}

}  // namespace detail

}  // namespace halvex::connect
