// The phone conversation screen's results face: switching between chat and
// results, the delivery page rendered from the application's releases with
// the market row's label read once per conversation, the export sheet, the
// status line, a failed read with its retry, and the delivery card in the
// chat once a run has delivered a verified release.
#include "phone_support.h"

#include "../desktop/ids.h"
#include "api.h"

namespace halvex::phone {

using namespace detail;

namespace {

// Callback names, with the parameters of the function behind them. Values supplied by the caller
// come first and the values captured by closure() follow: PUBLISH receives the release from the
// page, then the key and self captured in phone_render_release_list.
constexpr char OPEN[] = "__halvex_phone_results_open";          // (app, self)
constexpr char NOTICE[] = "__halvex_phone_results_notice";      // (message, self)
constexpr char PUBLISH[] = "__halvex_phone_results_publish";    // (release, key, self)
constexpr char BILLS[] = "__halvex_phone_results_bills";        // (app, self)
constexpr char MARKET[] = "__halvex_phone_results_market";      // (app id, self)
constexpr char EXPORT[] = "__halvex_phone_results_export";      // (release, keys, app, self)
constexpr char CHOOSE[] = "__halvex_phone_results_choose";      // (key, app, release, self)
constexpr char CLOSE[] = "__halvex_phone_results_close";        // (self)
constexpr char LISTING[] = "__halvex_phone_results_listing";    // (result, revision, self)
constexpr char RETRY[] = "__halvex_phone_results_retry";        // (app id, self)
constexpr char CARD_OPEN[] = "__halvex_phone_results_card_open";  // (self)
constexpr char CARD_DETAILS[] = "__halvex_phone_results_card_details";  // (self)

// Null becomes the empty string, so a missing record field can be shown or joined without a check
// at the call.
Pval text_of(Pval v) { return is_null(v) ? str("") : strval(v); }

// Passes a notice closure along, so a message about opening the application lands in the delivery
// status line.
Pval open(Pval app, Pval self) {
    call_method(self, "openApplication", {app, closure(NOTICE, {self})});
    return null();
}
Pval notice(Pval message, Pval self) {
    call_method(self, "deliveryMessage", {text_of(or_default(message, str("")))});
    return null();
}
Pval publish(Pval release, Pval key, Pval self) {
    call_method(self, "publishRelease", {member(release, "id"), key});
    return null();
}
// The draft is saved first because the account call that follows leaves the conversation.
Pval bills(Pval app, Pval self) {
    call_method(self, "saveDraft");
    call_method(self, "account", {text_of(member(app, "id")), text_of(member(app, "name"))});
    return null();
}
Pval market(Pval app_id, Pval self) {
    call_method(self, "marketSubmission", {app_id});
    return null();
}
Pval close_sheet(Pval self) {
    call_method(self, "closeExportSheet");
    return null();
}
Pval choose(Pval key, Pval app, Pval release, Pval self) {
    call_method(self, "exportPackage", {member(app, "id"), member(release, "id"), key, closure(NOTICE, {self})});
    return null();
}
// The overlay is shared with other menus, so the open flag records that the export sheet is what
// fills it; closeExportSheet does nothing without that flag. One close closure serves both the
// sheet and the back panel "export", so the back action and the sheet close it the same way.
Pval export_sheet(Pval release, Pval keys, Pval app, Pval self) {
    Frame<5> f;
    f.enter_with({release, keys, app, self, closure(CLOSE, {self})});
    put(f[3], P_EXPORT_SHEET_OPEN, boolean(true));
    delivery_export_sheet(get(f[3], P_MENU_OVERLAY), text_of(member(f[2], "name")), f[0], f[1],
                          closure(CHOOSE, {f[2], f[0], f[3]}), f[4]);
    call_static(MOBILE_BACK, "panel", {str("export"), f[4]});
    return f.leave(null());
}

// Drops a reply that is not ok or that belongs to an earlier screen. If the request captured
// revision 7 and phone_base has since moved to 8, the comparison fails and the new screen keeps
// its label.
Pval listing_body(Pval result, Pval revision, Pval self) {
    Frame<4> f;
    f.enter_with({result, revision, self});
    if (!identical(get(f[2], C_REVISION), f[1]) || !truthy(member(f[0], "ok"))) return f.leave(null());
    f[3] = member(f[0], "data");
    f[3] = is_arr(f[3]) ? member(f[3], "listing") : null();
    // An existing listing gives the "manage" wording and none gives the "apply" wording. The title
    // is stored as well as shown, so a later rendering starts with it.
    put(f[2], P_MARKET_TITLE, str(truthy(f[3]) ? "管理市场展示" : "申请上架"));
    f[3] = get(f[2], P_DELIVERY_MARKET_LABEL);
    if (!is_null(f[3])) wcall(f[3], "setText", {get(f[2], P_MARKET_TITLE)});
    return f.leave(null());
}
Pval listing(Pval result, Pval revision, Pval self) {
    guarded(self, listing_body, {result, revision, self});
    return null();
}

// The flag has to be cleared before loadReleases, which returns at once while it is set. The empty
// message also removes the retry button from the status line. The revision is read at the press,
// not when the failure was shown.
Pval retry(Pval app_id, Pval self) {
    put(self, P_RELEASE_READ_FAILED, boolean(false));
    call_method(self, "deliveryMessage", {str("")});
    call_method(self, "loadReleases", {app_id, get(self, C_REVISION)});
    return null();
}

// The open conversation's application as a record: id and title.
Pval conversation_app(Pval self) {
    // The conversation's title is stored under "name", the key the application callbacks read. A
    // conversation without an application gets a null id.
    Frame<2> f;
    f.enter_with({get(self, C_DETAIL), tavun_new_array()});
    f[1] = tavun_array_set(f[1], str("id"), or_default(member(f[0], "app_id"), null()));
    f[1] = tavun_array_set(f[1], str("name"), text_of(member(f[0], "title")));
    return f.leave(f[1]);
}

Pval card_open(Pval self) {
    call_method(self, "openApplication", {conversation_app(self)});
    return null();
}
Pval card_details(Pval self) {
    call_method(self, "showResults", {boolean(true)});
    return null();
}

}  // namespace

// Switches both ways. The chat and the results toggle are visible exactly when the results are
// not, and an open export sheet and an old notice are dismissed in either direction.
Pval phone_show_results(Pval self, Pval show) {
    Frame<3> f;
    f.enter_with({self, boolean(truthy(show))});
    const bool on = truthy(f[1]);
    // Set before renderReleaseList is called below, since that method stops early while this flag
    // is false.
    put(f[0], P_SHOWING_RESULTS, f[1]);
    call_method(f[0], "closeExportSheet");
    call_method(f[0], "flash", {str("")});
    wcall(get(f[0], P_MOBILE_CHAT), "setVisible", {boolean(!on)});
    wcall(get(f[0], P_MOBILE_RESULTS), "setVisible", {boolean(on)});
    wcall(get(f[0], P_RESULTS_TOGGLE), "setVisible", {boolean(!on)});
    f[2] = get(f[0], C_DETAIL);
    // An absent or empty detail record means there is no conversation to render releases for.
    if (on && is_arr(f[2]) && tavun_array_count(f[2]) > 0)
        call_method(f[0], "renderReleaseList", {member(f[2], "app_id"), get(f[0], C_RELEASES)});
    return f.leave(null());
}

Pval phone_show_delivery(Pval self) { return call_method(self, "showResults", {boolean(true)}), null(); }

Pval phone_render_release_list(Pval self, Pval app_id, Pval releases) {
    // 0 self, 1 app id, 2 releases, 3 app, 4 apps, 5 key, 6 label, 7 path,
    // 8 revision, 9 record
    Frame<10> f;
    f.enter_with({self, app_id, tavun_share(releases)});
    // Comes before the visibility test because the card sits in the chat and has to follow the
    // releases while the results are hidden.
    call_method(f[0], "updateDeliveryCard");
    if (!truthy(get(f[0], P_SHOWING_RESULTS))) return f.leave(null());
    f[3] = tavun_array_set(tavun_new_array(), str("name"), text_of(member(get(f[0], C_DETAIL), "title")));
    f[3] = tavun_array_set(f[3], str("id"), f[1]);
    f[4] = tavun_share(get(f[0], C_APPS));
    const uint64_t n = is_arr(f[4]) ? tavun_array_iter_len(f[4]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[9] = tavun_array_iter_val(f[4], i);
        if (identical(member(f[9], "id"), f[1])) {
            f[3] = f[9];
            break;
        }
    }
    // Taken once per rendering and captured by the publish closure, so pressing publish twice on
    // the same rendering passes the same key to publishRelease.
    f[5] = halvex::api::async_api_key();
    f[6] = delivery_render(get(f[0], C_RESULTS), get(f[0], C_CONFIG), f[3], f[2], closure(OPEN, {f[3], f[0]}),
                           closure(PUBLISH, {f[5], f[0]}), closure(BILLS, {f[3], f[0]}),
                           closure(MARKET, {f[1], f[0]}), get(f[0], P_MARKET_TITLE),
                           closure(EXPORT, {f[3], f[0]}));
    put(f[0], P_DELIVERY_MARKET_LABEL, f[6]);
    if (is_null(f[6]) || truthy(get(f[0], P_MARKET_TITLE_REQUESTED))) return f.leave(null());
    // The id goes into a request path only as a plain id.
    f[7] = halvex::desktop::detail::plain_id(f[1]);
    // Leaving here keeps the requested flag false, so a later rendering can still ask.
    if (is_null(f[7])) return f.leave(null());
    // Set before the request goes out, so a rendering that happens before the reply doesn't send a
    // second one.
    put(f[0], P_MARKET_TITLE_REQUESTED, boolean(true));
    f[8] = get(f[0], C_REVISION);
    call_method(get(f[0], C_API), "request",
                {str("GET"), cat({"/api/v1/apps/", bytes(f[7]), "/market-listing"}), null(),
                 closure(LISTING, {f[8], f[0]}), str("")});
    return f.leave(null());
}

// Replaces the whole content of the status line. An empty message clears and hides it, and without
// a status widget nothing happens.
Pval phone_delivery_message(Pval self, Pval message) {
    Frame<3> f;
    f.enter_with({self, text_of(or_default(message, str(""))), get(self, P_DELIVERY_STATUS)});
    if (is_null(f[2])) return f.leave(null());
    wcall(f[2], "clear", {});
    wcall(f[2], "setVisible", {boolean(!bytes(f[1]).empty())});
    if (!bytes(f[1]).empty()) add(f[2], m_muted(f[1]));
    return f.leave(null());
}

// After a failed read this stays blocked until the retry callback clears the flag, so further
// calls don't repeat the failing request.
Pval phone_load_releases(Pval self, Pval app_id, Pval revision) {
    if (truthy(get(self, P_RELEASE_READ_FAILED))) return null();
    return controller_load_releases(self, app_id, revision);
}

Pval phone_release_read_error(Pval self, Pval app_id, Pval message) {
    Frame<4> f;
    f.enter_with({self, app_id, text_of(or_default(message, str("")))});
    put(f[0], P_RELEASE_READ_FAILED, boolean(true));
    f[3] = get(f[0], C_RELEASES);
    // Releases already loaded stay on the page when a later read fails; the results are cleared
    // just when there are none.
    if (!is_arr(f[3]) || tavun_array_count(f[3]) == 0) wcall(get(f[0], C_RESULTS), "clear", {});
    call_method(f[0], "deliveryMessage", {cat({"交付记录读取失败 · ", bytes(f[2])})});
    // Added after the message because deliveryMessage clears the widget and would remove the
    // button.
    add(get(f[0], P_DELIVERY_STATUS), m_button(str("重新读取交付记录"), closure(RETRY, {f[1], f[0]}), "quiet"));
    return f.leave(boolean(true));
}

// Shows the card when the run is delivered and the first release is verified. The content is
// rebuilt when the release id changes; for an id already rendered just the visibility is updated.
Pval phone_update_delivery_card(Pval self) {
    // 0 self, 1 release, 2 card, 3 row, 4 widget
    Frame<5> f;
    f.enter_with({self});
    f[1] = get(f[0], C_RELEASES);
    f[1] = is_arr(f[1]) && tavun_array_count(f[1]) > 0 ? tavun_array_iter_val(f[1], 0) : tavun_new_array();
    const bool due = is_text(member(get(f[0], C_RUN_STATE), "state"), "delivered") &&
                     is_text(member(f[1], "state"), "verified");
    // Asked before the card changes the height of the chat; afterwards the answer could differ for
    // a reader who was at the end.
    const bool at_end = truthy(call_method(f[0], "nearHistoryEnd"));
    f[2] = get(f[0], P_DELIVERY_CARD);
    if (is_null(f[2])) return f.leave(null());
    wcall(f[2], "setVisible", {boolean(due)});
    if (!due || identical(text_of(member(f[1], "id")), get(f[0], P_DELIVERY_CARD_KEY))) return f.leave(null());
    put(f[0], P_DELIVERY_CARD_KEY, text_of(member(f[1], "id")));
    wcall(f[2], "clear", {});
    f[4] = m_text(cat({bytes(text_of(member(get(f[0], C_DETAIL), "title"))), " · v",
                       bytes(text_of(member(f[1], "version")))}),
                  16);
    wcall(f[4], "setBold", {boolean(true)});
    add(f[2], f[4]);
    f[3] = row(8);
    f[4] = m_button(str("打开应用"), closure(CARD_OPEN, {f[0]}), "primary", "chat-open-delivery");
    wcall(f[4], "setFlex", {integer(1)});
    add(f[3], f[4]);
    f[4] = m_button(str("版本详情"), closure(CARD_DETAILS, {f[0]}), "normal", "chat-delivery-details");
    wcall(f[4], "setFlex", {integer(1)});
    add(f[3], f[4]);
    add(f[2], f[3]);
    // Follows the new card just for a reader who was already at the end, so someone reading older
    // messages keeps their place.
    if (at_end && !is_null(get(f[0], C_MESSAGE_SCROLL))) wcall(get(f[0], C_MESSAGE_SCROLL), "scrollToBottom", {});
    return f.leave(null());
}

namespace detail {

// The count covers supplied and captured parameters together: CHOOSE takes one key from the sheet
// plus three captured values, hence 4. Change it together with the function's signature.
void register_results_callbacks() {
    using tavun::compiled::register_function;
    register_function(OPEN, open, 2);
    register_function(NOTICE, notice, 2);
    register_function(PUBLISH, publish, 3);
    register_function(BILLS, bills, 2);
    register_function(MARKET, market, 2);
    register_function(EXPORT, export_sheet, 4);
    register_function(CHOOSE, choose, 4);
    register_function(CLOSE, close_sheet, 1);
    register_function(LISTING, listing, 3);
    register_function(RETRY, retry, 2);
    register_function(CARD_OPEN, card_open, 1);
    register_function(CARD_DETAILS, card_details, 1);
}

}  // namespace detail

}  // namespace halvex::phone
