// The account area's pages of AppController whose content belongs to the
// identity and payment page controllers: connections (the
// account-and-security page) and paymentForm (the top-up form, or one
// payment order). Both start a new page and bind everything they hand out
// to its revision. The payment page's requests pass through a success
// wrapper: a reply that reports an order credited ("posted") re-reads the
// balance once, so the header shows what the payment added.
#include "support.h"

namespace halvex::desktop {

using namespace detail;

namespace {

constexpr char CONNECTIONS_OK[] = "__halvex_desktop_connections_ok";  // (data; identity)
constexpr char PAY_REQUEST[] = "__halvex_desktop_payment_request";   // (6 arguments; revision, self)
constexpr char PAY_OK[] = "__halvex_desktop_payment_ok";             // (data; onOk, revision, self)
constexpr char PAY_BACK[] = "__halvex_desktop_payment_back";         // (; self)
// The page callables that are the same for every page (controller.cpp,
// auth.cpp): the revision test, the notice and the balance update.
constexpr char PAGE_ALIVE[] = "__halvex_desktop_page_alive";        // (; revision, self)
constexpr char NOTIFY[] = "__halvex_desktop_identity_notify";       // (message; self)
constexpr char BALANCE_OK[] = "__halvex_desktop_balance_ok";        // (data; self)

Pval connections_ok(Pval data, Pval identity) {
    call_method(identity, "connections", {data});
    return null();
}

// request(method, path, body, onOk, key, onError) of the top-up page.
Pval pay_request(Pval a0, Pval a1, Pval a2, Pval a3, Pval a4, Pval a5, Pval a6, Pval a7) {
    const Pval p[] = {a0, a1, a2, a3, a4, a5, a6, a7};
    Pval args[6], bound[2];
    split_args(p, 8, 2, args, bound);
    Frame<3> f;
    f.enter_with({bound[0], bound[1]});
    f[2] = closure(PAY_OK, {given_or(args[3], null()), f[0], f[1]});
    controller_request(f[1], given_or(args[0], str("GET")), given_or(args[1], str("")), given_or(args[2], null()),
                       f[2], given_or(args[4], str("")), given_or(args[5], null()), null(), f[0]);
    return f.leave(null());
}

// The payment controller's own success callback first; then one balance
// read for a credited order.
Pval pay_ok(Pval data, Pval on_ok, Pval revision, Pval self) {
    Frame<5> f;
    f.enter_with({data, on_ok, revision, self});
    if (!is_null(f[1])) call(f[1], {f[0]});
    f[4] = member(f[0], "state");
    if (is_str(f[4]) && bytes(f[4]) == "posted")
        controller_request(f[3], str("GET"), str("/api/v1/billing/account"), null(), closure(BALANCE_OK, {f[3]}),
                           str(""), null(), null(), f[2]);
    return f.leave(null());
}

Pval pay_back(Pval self) {
    call_method(self, "account");
    return null();
}

}  // namespace

namespace detail {

void register_connection_callbacks() {
    using tavun::compiled::register_function;
    register_function(CONNECTIONS_OK, connections_ok, 2);
    register_function(PAY_REQUEST, pay_request, 8);
    register_function(PAY_OK, pay_ok, 4);
    register_function(PAY_BACK, pay_back, 1);
}

}  // namespace detail

Pval controller_connections(Pval self) {
    Frame<3> f;
    f.enter_with({self});
    put(f[0], C_SECTION, str("account"));
    f[1] = call_method(f[0], "identityForm", {boolean(true)});
    f[2] = get(f[0], C_REVISION);
    controller_request(f[0], str("GET"), str("/api/v1/account/connections"), null(),
                       closure(CONNECTIONS_OK, {f[1]}), str(""), null(), null(), f[2]);
    return f.leave(null());
}

Pval controller_payment_form(Pval self, Pval amount, Pval order) {
    // 0 self, 1 amount, 2 order, 3 revision, 4 column, 5 scroll, 6 payment,
    // 7-12 the payment controller's arguments
    Frame<13> f;
    f.enter_with({self, or_default(amount, str("")), or_default(order, str(""))});
    put(f[0], C_SECTION, str("account"));
    call_method(f[0], "base", {boolean(true)});
    f[3] = get(f[0], C_REVISION);
    const bool phone = truthy(halvex::app::prop(get(f[0], C_CONFIG), "mobile"));
    f[4] = widget("Column", {integer(12), integer(0)});
    wcall(f[4], "setMaxWidth", {integer(phone ? 340 : 540)});
    f[5] = widget("ScrollView", {f[4]});
    wcall(f[5], "setFlex", {integer(1)});
    wcall(get(f[0], C_PAGE), "add", {f[5]});
    f[7] = f[4];
    f[8] = get(f[0], C_CONFIG);
    f[9] = closure(PAY_REQUEST, {f[3], f[0]});
    f[10] = closure(NOTIFY, {f[0]});
    f[11] = closure(PAGE_ALIVE, {f[3], f[0]});
    f[12] = closure(PAY_BACK, {f[0]});
    f[6] = tavun_new_dyn(str("Halvex\\Client\\Controller\\PaymentController"), &f[7], 6);
    if (identical(f[2], str(""))) call_method(f[6], "form", {f[1]});
    else call_method(f[6], "load", {f[2]});
    return f.leave(null());
}

}  // namespace halvex::desktop
