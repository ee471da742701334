// The payment page controller: the top-up form with its amount rule and
// recent orders, order creation with the key kept per body, loading one
// order, the order page (credited, QR code, app checkout, pay-page link,
// expired, unconfirmed), the app checkout with its web payment fallback,
// and the status query and the 3 s polling.
#include "support.h"

#include "api.h"

namespace halvex::connect {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// A closure names its function by one of these texts, and register_payment_callbacks binds the
// same texts to the functions, so a new callback needs both. The values bound in the closure come
// after the arguments of the call: closure(LISTED, {column, self}) called with the reply data runs
// listed(data, column, self).
constexpr char AMOUNT_CHECK[] = "__halvex_payment_amount_check";
constexpr char LISTED[] = "__halvex_payment_listed";
constexpr char OPEN_ORDER[] = "__halvex_payment_open_order";
constexpr char CREATED[] = "__halvex_payment_created";
constexpr char CREATE_FAILED[] = "__halvex_payment_create_failed";
constexpr char LOADED[] = "__halvex_payment_loaded";
constexpr char LAUNCH_CLICK[] = "__halvex_payment_launch_click";
constexpr char OPEN_PAGE[] = "__halvex_payment_open_page";
constexpr char QUERY_CLICK[] = "__halvex_payment_query_click";
constexpr char BACK_TO_FORM[] = "__halvex_payment_back_to_form";
constexpr char PAY_RESULT[] = "__halvex_payment_pay_result";
constexpr char WEB_PAY[] = "__halvex_payment_web_pay";
constexpr char QUERIED[] = "__halvex_payment_queried";
constexpr char QUERY_FAILED[] = "__halvex_payment_query_failed";
constexpr char POLL_TIMER[] = "__halvex_payment_poll_timer";
constexpr char POLLED[] = "__halvex_payment_polled";

// Callbacks carry the generation of the page they were made for. When the form is drawn as 1 and
// an order is then loaded as 2, a reply bound to 1 no longer matches and must not draw.
bool current(Pval self, Pval generation) { return identical(get(self, P_GENERATION), generation); }
bool alive(Pval self) { return truthy(call(get(self, P_ALIVE))); }
bool posted(Pval order) { return is_text(member(order, "state"), "posted"); }
const char* provider_name(Pval provider) { return is_text(provider, "wechat") ? "微信" : "支付宝"; }
// Raising the number is how a page is left: replies and timers bound to the old number fail
// current() and end by themselves, without being cancelled.
Pval next_generation(Pval self) {
    const Pval g = integer(intval(get(self, P_GENERATION)) + 1);
    put(self, P_GENERATION, g);
    return g;
}
// Gives null when the id cannot stand in a path, and callers have to test for that before sending.
// For the id text 42 and the suffix "/query" the path ends in payment-orders/42/query.
Pval order_path(Pval id, const char* suffix) {
    Frame<1> f;
    f.enter_with({order_id_text(id)});
    if (is_null(f[0])) return f.leave(null());
    return f.leave(cat({"/api/v1/billing/payment-orders/", bytes(f[0]), suffix}));
}

// ---- the form ----

Pval amount_check(Pval field, Pval provider, Pval self) {
    Frame<4> f;
    f.enter_with({field, provider, self});
    f[3] = kit::ui_amount(wcall(f[0], "getText"));
    // By the message below, 0.01 yuan is 10000 units, so 10000 passes, 15000 fails the remainder
    // test, and 0 or a negative amount fails the lower bound. A result that is no integer is
    // refused before int_of reads it.
    if (!is_int(f[3]) || int_of(f[3]) < 10000 || int_of(f[3]) % 10000 != 0) {
        call(get(f[2], P_NOTIFY), {str("请输入至少0.01元且精确到分的金额")});
        return f.leave(null());
    }
    call_method(f[2], "create", {f[1], f[3], call_method(f[2], "mode")});
    return f.leave(null());
}

// Checks that the page lives but not the generation. It writes into the column that was handed
// over, so a list arriving after another page was drawn goes into the old column and not onto the
// new page.
Pval listed(Pval data, Pval column, Pval self) {
    Frame<7> f;
    f.enter_with({data, column, self, member(data, "items")});
    if (!alive(f[2])) return f.leave(null());
    add(f[1], kit::ui_title(str("最近充值订单"), integer(16)));
    if (is_arr(f[3]))
        for (uint64_t i = 0, n = tavun_array_iter_len(f[3]); i < n; i++) {
            f[4] = tavun_array_iter_val(f[3], i);
            f[5] = order_id_text(member(f[4], "id"));
            // A record without a usable id cannot be opened.
            if (is_null(f[5])) continue;
            f[6] = kit::ui_money(integer(intval(member(f[4], "amount_minor"))));
            // Two states only: whether an unpaid order can still be paid is
            // the order page's to say (its payment window), not the list's.
            f[6] = cat({bytes(f[6]), " · ", posted(f[4]) ? "已到账" : "待核对"});
            // The closure keeps the id as the record held it, because load builds its path from
            // the raw id. The checked text serves the widget's id, "payment-42" for 42.
            add(f[1], kit::ui_button(f[6], closure(OPEN_ORDER, {member(f[4], "id"), f[2]}), boolean(false),
                                     cat({"payment-", bytes(f[5])})));
        }
    return f.leave(null());
}

Pval open_order(Pval id, Pval self) {
    call_method(self, "load", {id});
    return null();
}

Pval created(Pval data, Pval generation, Pval self) {
    Frame<3> f;
    f.enter_with({data, generation, self});
    // The lock is released before the generation is compared. If it were released only for a
    // current page, leaving the form during the request would block create and query from then on.
    put(f[2], P_BUSY, boolean(false));
    // The second argument lets show start the payment app at once. Only a newly created order gets
    // it; loaded and queried leave it out, so looking at an order does not launch anything.
    if (current(f[2], f[1])) call_method(f[2], "show", {f[0], boolean(true)});
    return f.leave(null());
}

// The hash and key of the attempt stay stored, so pressing the button again with the same amount,
// provider and mode sends the same key.
Pval create_failed(Pval, Pval self) {
    put(self, P_BUSY, boolean(false));
    return null();
}

Pval loaded(Pval data, Pval generation, Pval self) {
    Frame<3> f;
    f.enter_with({data, generation, self});
    if (current(f[2], f[1])) call_method(f[2], "show", {f[0]});
    return f.leave(null());
}

// ---- the order page ----

Pval launch_click(Pval order, Pval generation, Pval self) {
    call_method(self, "launch", {order, generation});
    return null();
}

// open_url drops an address that openable_url refuses, so a click on such a link does nothing.
Pval open_page(Pval url) {
    open_url(url);
    return null();
}

Pval query_click(Pval id, Pval generation, Pval self) {
    call_method(self, "query", {id, generation});
    return null();
}

// form is called without an amount, so the field comes up empty.
Pval back_to_form(Pval self) {
    call_method(self, "form");
    return null();
}

// Draws the order's QR code into its file and adds the image and its
// caption; runs under a guard, so any failure leaves the failure text.
Pval qr_section(Pval self, Pval order, Pval name) {
    // 0 self, 1 order, 2 name, 3 path, 4 options, 5 scratch
    Frame<6> f;
    f.enter_with({self, order, name});
    f[3] = halvex::app::prop(get(f[0], P_CONFIG), "dataDirectory");
    // The order id goes into the file name as a hash, so no character of it can act as part of the
    // path. An order drawn twice uses the same file.
    f[5] = halvex::app::sha256_hex(strval(member(f[1], "id")));
    f[3] = cat({bytes(strval(f[3])), "/payment-", bytes(f[5]), ".png"});
    f[4] = set(new_array(), "scale", integer(5));
    call_static("Barcode", "qr", {text_of(member(member(f[1], "checkout"), "url")), f[3], f[4]});
    // Turns a missing image file into an exception, which the guard in payment_show answers with
    // the failure text. The page is first touched after this test, so a failure up to here adds
    // nothing to it.
    if (!truthy(tavun_is_file(f[3]))) halvex::app::throw_runtime("QR unavailable");
    f[5] = widget("Image", {f[3], integer(220), integer(220)});
    add(get(f[0], P_PAGE), f[5]);
    add(get(f[0], P_PAGE), kit::ui_text(cat({"请使用", bytes(f[2]), "扫码支付"})));
    return f.leave(null());
}

// ---- the app checkout ----

Pval pay_connect(Pval order, Pval handler) {
    Frame<5> f;
    f.enter_with({order, handler, member(order, "checkout"), new_array()});
    // Any provider other than "wechat" takes the Alipay branch, the same split provider_name makes
    // for the label. Exceptions from the constructors or from pay are left to the guard in
    // payment_launch.
    if (is_text(member(f[0], "provider"), "wechat")) {
        f[3] = set(f[3], "universal_link", text_of(member(f[2], "universal_link")));
        f[4] = tavun_new_dyn(str("Halvex\\Client\\Connect\\WeChatPay"), &f[3], 1);
        f[3] = member(f[2], "params");
        // Params that are missing or no array become an empty array, so pay is handed an array in
        // either case.
        call_method(f[4], "pay", {is_arr(f[3]) ? f[3] : new_array(), f[1]});
    } else {
        f[3] = set(f[3], "scheme", str(ALIPAY_SCHEME));
        f[4] = tavun_new_dyn(str("Halvex\\Client\\Connect\\AlipayPay"), &f[3], 1);
        f[3] = set(new_array(), "order_string", text_of(member(f[2], "order_string")));
        call_method(f[4], "pay", {f[3], f[1]});
    }
    return f.leave(null());
}

Pval pay_result(Pval result, Pval order, Pval generation, Pval name, Pval self) {
    Frame<6> f;
    f.enter_with({result, order, generation, name, self});
    // The result can come long after the app was opened. If polling has meanwhile found the order
    // posted and redrawn the page, the generation has moved on and the result is dropped.
    if (!alive(f[4]) || !current(f[4], f[2])) return f.leave(null());
    f[5] = member(f[0], "status");
    // A view into the text held by f[3], so that slot must not be reassigned while n is in use.
    const std::string_view n = bytes(f[3]);
    // The app's word is not taken as payment. Even "paid" only starts a query, and the credited
    // page depends on the state in the order the server returns.
    if (is_text(f[5], "paid") || is_text(f[5], "processing")) {
        call(get(f[4], P_NOTIFY), {str("已返回 Halvex，正在向服务端确认支付结果")});
        call_method(f[4], "query", {member(f[1], "id"), f[2]});
    } else if (is_text(f[5], "not_installed")) {
        call_method(f[4], "offerWeb", {f[1], f[2], cat({"未检测到", n, "客户端，可改用网页支付。"})});
    } else if (is_text(f[5], "unsupported") || is_text(f[5], "launch_failed") || is_text(f[5], "untrusted")) {
        call_method(f[4], "offerWeb", {f[1], f[2], cat({"无法打开", n, "，可改用网页支付。"})});
    } else if (is_text(f[5], "cancelled")) {
        call(get(f[4], P_NOTIFY), {str("已取消支付")});
    } else {
        // Takes every status not named above, a missing one included. The page stays as it is,
        // with its launch and query buttons and its polling.
        call(get(f[4], P_NOTIFY), {cat({"支付未完成，可重新打开", n, "或查询支付结果"})});
    }
    return f.leave(null());
}

// Starts a new order with the provider and amount of the old one. The mode changes from "app" to
// "mobile", so the body hash differs and payment_create makes a new key.
Pval web_pay(Pval order, Pval self) {
    call_method(self, "create", {text_of(member(order, "provider")), integer(intval(member(order, "amount_minor"))),
                                 str("mobile")});
    return null();
}

// ---- the status query and polling ----

Pval queried(Pval data, Pval generation, Pval self) {
    Frame<3> f;
    f.enter_with({data, generation, self});
    // Released before the generation check for the same reason as in created. The redraw then
    // takes a new generation, which ends the old page's polling, and show starts a new round if
    // the order is still unpaid.
    put(f[2], P_BUSY, boolean(false));
    if (current(f[2], f[1])) call_method(f[2], "show", {f[0]});
    return f.leave(null());
}

// Leaves page and generation alone, so the polling of the page goes on and the query button can be
// pressed again.
Pval query_failed(Pval, Pval self) {
    put(self, P_BUSY, boolean(false));
    return null();
}

// Middle step of the polling round: payment_poll sets the timer, this sends the request, and
// polled either shows the order or calls poll again. The next timer is set only after a reply, so
// a page's round has one request open at a time.
Pval poll_timer(Pval id, Pval generation, Pval self) {
    Frame<4> f;
    f.enter_with({id, generation, self});
    if (!alive(f[2]) || !current(f[2], f[1])) return f.leave(null());
    f[3] = order_path(f[0], "");
    if (is_null(f[3])) return f.leave(null());
    // Does not look at or take the busy lock, so polling neither blocks the buttons nor is held up
    // by them.
    call(get(f[2], P_REQUEST), {str("GET"), f[3], null(), closure(POLLED, {f[0], f[1], f[2]}), str(""), null()});
    return f.leave(null());
}

Pval polled(Pval data, Pval id, Pval generation, Pval self) {
    Frame<4> f;
    f.enter_with({data, id, generation, self});
    if (!current(f[3], f[2])) return f.leave(null());
    // Only a posted order is redrawn. An unpaid one leaves the page untouched, so it is not
    // rebuilt, and its QR code not made again, every three seconds.
    if (posted(f[0])) call_method(f[3], "show", {f[0]});
    else call_method(f[3], "poll", {f[1], f[2]});
    return f.leave(null());
}

}  // namespace

// ---- Halvex\Client\Controller\PaymentController ----

Pval payment_initialize(Pval self) {
    // Each slot gets a value first, so those without a default below read as null until the
    // constructor has filled them.
    for (uint32_t s = 0; s < P_SLOTS; s++) put(self, s, null());
    put(self, P_BUSY, boolean(false));
    put(self, P_CREATE_HASH, str(""));
    put(self, P_CREATE_KEY, str(""));
    put(self, P_GENERATION, integer(0));
    // Generations start at 0 and only rise, so -1 matches none of them and the first offer on a
    // page adds its button.
    put(self, P_WEB_OFFERED, integer(-1));
    return null();
}

Pval payment_construct(Pval self, Pval page, Pval config, Pval request, Pval notify, Pval alive_fn, Pval back) {
    Frame<7> f;
    f.enter_with({self, page, config, request, notify, alive_fn, back});
    // Slots 0 to 5 take the arguments in order, f[1] (page) into slot 0 and f[3] (request) into
    // slot 2. The property table lists them in this same order, so neither may be rearranged
    // alone.
    for (uint32_t s = 0; s < 6; s++) put(f[0], s, f[s + 1]);
    page_back(f[6]);
    return f.leave(null());
}

// The mode asked of WeChatPay on a phone is used for both providers, since amount_check sends this
// answer whichever button was pressed.
Pval payment_mode(Pval self) {
    if (!truthy(halvex::app::prop(get(self, P_CONFIG), "mobile"))) return str("qr");
    return is_text(call_static("Halvex\\Client\\Connect\\WeChatPay", "mode", {}), "app") ? str("app") : str("mobile");
}

Pval payment_form(Pval self, Pval amount) {
    // 0 self, 1 amount text, 2 page, 3 field, 4 list column, 5 scratch
    Frame<6> f;
    f.enter_with({self, strval(or_default(amount, str(""))), get(self, P_PAGE)});
    page_back(get(f[0], P_BACK));
    // Drops replies still under way for the previous page and ends its polling before the page is
    // cleared.
    next_generation(f[0]);
    wcall(f[2], "clear");
    add(f[2], kit::ui_title(str("账户充值"), integer(22)));
    add(f[2], kit::ui_muted(str("支付结果由服务端核验。充值后需手动点击“继续任务”。")));
    f[3] = widget("TextField", {str("充值金额（元，精确到分）")});
    wcall(f[3], "setText", {f[1]});
    wcall(f[3], "setId", {str("topup-amount")});
    add(f[2], f[3]);
    struct Provider {
        const char* key;
        const char* label;
        const char* id;
    };
    static constexpr Provider PROVIDERS[] = {{"wechat", "微信支付", "pay-wechat"}, {"alipay", "支付宝", "pay-alipay"}};
    for (const Provider& p : PROVIDERS) {
        // Binds the field itself and not its text, so the amount is read at the click.
        f[5] = closure(AMOUNT_CHECK, {f[3], str(p.key), f[0]});
        add(f[2], kit::ui_button(str(p.label), f[5], boolean(true), str(p.id)));
    }
    add(f[2], kit::ui_button(str("返回账户"), get(f[0], P_BACK), boolean(false), absent()));
    f[4] = widget("Column", {integer(8), integer(0)});
    // The empty column is on the page before the request goes out, so the form can be used while
    // the list is loading and the list still lands below the buttons.
    add(f[2], f[4]);
    call(get(f[0], P_REQUEST), {str("GET"), str("/api/v1/billing/payment-orders"), null(),
                                closure(LISTED, {f[4], f[0]}), str(""), null()});
    return f.leave(null());
}

Pval payment_create(Pval self, Pval provider, Pval amount, Pval mode) {
    Frame<6> f;
    f.enter_with({self, provider, amount, mode});
    // The lock is shared with payment_query: a second click, or a create during a query, is
    // ignored without a message.
    if (truthy(get(f[0], P_BUSY))) return f.leave(null());
    f[4] = new_array();
    // The members are set in a fixed order, so equal requests encode to the same JSON and
    // therefore to the same hash.
    f[4] = set(f[4], "amount_minor", f[2]);
    f[4] = set(f[4], "provider", f[1]);
    f[4] = set(f[4], "mode", f[3]);
    f[5] = halvex::app::sha256_hex(tavun_fn_json_encode(f[4], absent(), absent()));
    // The key changes only when the body does, so a repeat after a lost reply is sent under the
    // first key. Just the last body is remembered: 1000000, then 2000000, then 1000000 units makes
    // three keys.
    if (!identical(f[5], get(f[0], P_CREATE_HASH))) {
        put(f[0], P_CREATE_HASH, f[5]);
        put(f[0], P_CREATE_KEY, halvex::api::async_api_key());
    }
    put(f[0], P_BUSY, boolean(true));
    // Read but not raised, because the form stays the current page until the reply. If the user
    // has moved on by then, created releases the lock and shows nothing.
    f[5] = get(f[0], P_GENERATION);
    call(get(f[0], P_REQUEST), {str("POST"), str("/api/v1/billing/payment-orders"), f[4],
                                closure(CREATED, {f[5], f[0]}), get(f[0], P_CREATE_KEY),
                                closure(CREATE_FAILED, {f[0]})});
    return f.leave(null());
}

Pval payment_load(Pval self, Pval id) {
    Frame<4> f;
    f.enter_with({self, id});
    // Raised at the start and not at the reply. When two orders are tapped in turn as 5 and 6,
    // only the reply bound to 6 is shown, even if that of 5 comes last.
    f[2] = next_generation(f[0]);
    f[3] = order_path(f[1], "");
    if (is_null(f[3])) return f.leave(null());
    call(get(f[0], P_REQUEST), {str("GET"), f[3], null(), closure(LOADED, {f[2], f[0]}), str(""), null()});
    return f.leave(null());
}

Pval payment_show(Pval self, Pval order, Pval launch) {
    // 0 self, 1 order, 2 launch, 3 generation, 4 page, 5 checkout, 6 name,
    // 7 scratch, 8 handler
    Frame<9> f;
    f.enter_with({self, order, boolean(truthy(or_default(launch, boolean(false))))});
    if (!alive(f[0])) return f.leave(null());
    // Each drawing has its own number, so redrawing the same order also ends the timer round of
    // the earlier drawing.
    f[3] = next_generation(f[0]);
    f[4] = get(f[0], P_PAGE);
    wcall(f[4], "clear");
    const bool is_posted = posted(f[1]);
    add(f[4], kit::ui_title(str(is_posted ? "充值已到账" : "等待支付确认"), integer(22)));
    add(f[4], kit::ui_text(kit::ui_money(integer(intval(member(f[1], "amount_minor"))))));
    add(f[4], kit::ui_muted(cat({"订单 ", bytes(text_of(member(f[1], "id")))})));
    f[6] = str(provider_name(member(f[1], "provider")));
    f[5] = member(f[1], "checkout");
    // Tested before the checkout, so a credited order offers no way to pay even if its data still
    // carries one.
    if (is_posted) {
        add(f[4], kit::ui_text(str("余额已更新。创作任务需要你点击“继续任务”后恢复。")));
    } else if (!is_null(f[5])) {
        f[7] = member(f[5], "type");
        if (is_text(f[7], "qr")) {
            // The guard keeps an exception within the QR section. The deadline line, the query
            // button and the polling below are still reached.
            const auto r = tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(&qr_section),
                                                              {f[0], f[1], f[6]});
            if (r.threw) add(f[4], kit::ui_text(str("二维码生成失败，请返回后重新打开订单。")));
        } else if (is_text(f[7], "app")) {
            f[8] = closure(LAUNCH_CLICK, {f[1], f[3], f[0]});
            add(f[4], kit::ui_button(cat({"打开", bytes(f[6]), "付款"}), f[8], boolean(true), str("payment-app")));
            add(f[4], kit::ui_muted(str("付款后返回 Halvex，到账以服务端确认为准。")));
            // Launched after its button was added, so the button is there to try again when the
            // user comes back without paying.
            if (truthy(f[2])) call_method(f[0], "launch", {f[1], f[3]});
        } else {
            // A checkout of any type other than "qr" and "app" is treated as a link to open.
            f[8] = closure(OPEN_PAGE, {member(f[5], "url")});
            add(f[4], kit::ui_button(str("打开支付页面"), f[8], boolean(true), str("payment-open")));
        }
        // A deadline that is missing or does not parse shows no line.
        f[7] = beijing_deadline(member(f[1], "expires_at"));
        if (!is_null(f[7])) add(f[4], kit::ui_muted(cat({"支付有效期至 ", bytes(f[7]), "（北京时间）"})));
    } else {
        // Only the boolean true counts as expired; a missing member, a text or the number 1 gets
        // the other message.
        add(f[4], kit::ui_text(str(identical(member(f[1], "expired"), boolean(true))
                                       ? "支付链接已过期，请先查询订单，确认未付款后再创建充值。"
                                       : "支付链接尚未确认，请先查询订单，避免重复付款。")));
    }
    if (!is_posted) {
        f[7] = member(f[1], "id");
        add(f[4], kit::ui_button(str("查询支付结果"), closure(QUERY_CLICK, {f[7], f[3], f[0]}), boolean(false),
                                 str("payment-query")));
        // Runs for every unposted order, with or without a checkout, so a payment that is
        // confirmed late still turns the page to credited.
        call_method(f[0], "poll", {f[7], f[3]});
    }
    f[8] = closure(BACK_TO_FORM, {f[0]});
    // Replaces the back action the form had set: from an order, back leads to the form first and
    // not to the account.
    page_back(f[8]);
    add(f[4], kit::ui_button(str("返回充值"), f[8], boolean(false), str("payment-back")));
    add(f[4], kit::ui_button(str("返回账户"), get(f[0], P_BACK), boolean(false), absent()));
    return f.leave(null());
}

Pval payment_launch(Pval self, Pval order, Pval generation) {
    Frame<5> f;
    f.enter_with({self, order, generation, str(provider_name(member(order, "provider")))});
    f[4] = closure(PAY_RESULT, {f[1], f[2], f[3], f[0]});
    const auto r = tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(&pay_connect), {f[1], f[4]});
    // An exception during the launch is handled like the status "launch_failed" in pay_result,
    // with the same message.
    if (r.threw) call_method(f[0], "offerWeb", {f[1], f[2], cat({"无法打开", bytes(f[3]), "，可改用网页支付。"})});
    return f.leave(null());
}

Pval payment_offer_web(Pval self, Pval order, Pval generation, Pval message) {
    Frame<4> f;
    f.enter_with({self, order, generation, message});
    if (!current(f[0], f[2])) return f.leave(null());
    call(get(f[0], P_NOTIFY), {f[3]});
    // The notice appears every time, the button once per drawing. Two failures on page 7 give two
    // notices and one button, and after a redraw as page 8 it can be added again.
    if (identical(get(f[0], P_WEB_OFFERED), f[2])) return f.leave(null());
    put(f[0], P_WEB_OFFERED, f[2]);
    add(get(f[0], P_PAGE), kit::ui_button(str("改用网页支付"), closure(WEB_PAY, {f[1], f[0]}), boolean(false),
                                          str("payment-web")));
    return f.leave(null());
}

Pval payment_query(Pval self, Pval id, Pval generation) {
    Frame<4> f;
    f.enter_with({self, id, generation});
    if (truthy(get(f[0], P_BUSY))) return f.leave(null());
    f[3] = order_path(f[1], "/query");
    // Has to come before the lock is taken: no request follows this return, so no reply would
    // release it.
    if (is_null(f[3])) return f.leave(null());
    put(f[0], P_BUSY, boolean(true));
    // Each query carries a new key, unlike create, which reuses the key of an equal body.
    call(get(f[0], P_REQUEST), {str("POST"), f[3], new_array(), closure(QUERIED, {f[2], f[0]}),
                                halvex::api::async_api_key(), closure(QUERY_FAILED, {f[0]})});
    return f.leave(null());
}

Pval payment_poll(Pval self, Pval id, Pval generation) {
    set_timeout(3000, closure(POLL_TIMER, {id, generation, self}));
    return null();
}

Pval beijing_deadline(Pval expires_at) {
    Frame<2> f;
    f.enter_with({expires_at});
    if (!is_str(f[0]) || bytes(f[0]).empty()) return f.leave(null());
    f[1] = tavun_fn_strtotime(f[0], absent());
    if (!is_int(f[1])) return f.leave(null());
    // Adding 28800 seconds (8 hours) and formatting as GMT gives Beijing time whatever zone the
    // device is set to: 20:30 UTC is shown as 04:30 of the next day.
    return f.leave(tavun_fn_gmdate(str("Y-m-d H:i"), integer(int_of(f[1]) + 28800)));
}

// The one test for a usable id. The list and the request paths both go through it, so an order
// that can be listed can also be opened.
Pval order_id_text(Pval id) { return halvex::app::path_segment(id); }

namespace detail {

// The count covers the call's own arguments plus the bound values: POLLED gets the data and three
// bound values, which makes 4.
void register_payment_callbacks() {
    using tavun::compiled::register_function;
    register_function(AMOUNT_CHECK, amount_check, 3);
    register_function(LISTED, listed, 3);
    register_function(OPEN_ORDER, open_order, 2);
    register_function(CREATED, created, 3);
    register_function(CREATE_FAILED, create_failed, 2);
    register_function(LOADED, loaded, 3);
    register_function(LAUNCH_CLICK, launch_click, 3);
    register_function(OPEN_PAGE, open_page, 1);
    register_function(QUERY_CLICK, query_click, 3);
    register_function(BACK_TO_FORM, back_to_form, 1);
    register_function(PAY_RESULT, pay_result, 5);
    register_function(WEB_PAY, web_pay, 2);
    register_function(QUERIED, queried, 3);
    register_function(QUERY_FAILED, query_failed, 2);
    register_function(POLL_TIMER, poll_timer, 3);
    register_function(POLLED, polled, 4);
}

}  // namespace detail

}  // namespace halvex::connect
