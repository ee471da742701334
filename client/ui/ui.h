// ui.h - the client's widget kits and display formats (client/ui): the
// desktop kit with the money, amount and shortening formats and the status
// labels, the phone kit, the application icons and the run vocabulary; and
// the views the pages share: the execution-progress box, the action cards
// under a run, the conversation transcript, the delivery notes and the
// desktop delivery panel.
//
// Hand-compiled code on the support layer over tavun.h, as client/app: a
// kit builds each widget with `new` of the UI toolkit's classes
// (tavun_new_builtin_object) and styles it with widget method calls, in
// the order the look fixes.
//
// Classes:
//   9  Halvex\Shared\Ui                           title, muted, text, button, panel, money, tag, amount, state, short
//   10 Halvex\Client\View\Component\ApplicationIcon make
//   11 Halvex\Client\View\Component\MobileUi     text, muted, button, box, icon, field
//   12 Halvex\Shared\AppIconSpec                  validate, fromStorage, resolve
//   14 Halvex\Client\View\CreationActionsView      design, continuation, balanceResume
//   15 Halvex\Client\View\ConversationMessagesView render, image
//   45 Halvex\Client\View\DeliveryView             preview, description, render
//   46 Halvex\Client\View\ExecutionProgressView    7 private properties; __construct, update, tick
//   47 Halvex\Shared\ExecutionProgress            active, title, toolLabels, tool, activity, elapsed
//   8  Halvex\Client\View\MarketView              button, catalog, loading, failed, append, detail, installation
//
// The views own no data: they fill a container the caller hands them and
// report every action through the callables passed in. Their callbacks are
// compiled closures ("__halvex_ui_*", registered with the classes) whose
// shared state lives in reference cells bound to them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "app.h"
#include "compiled.h"

namespace halvex::ui {

constexpr uint32_t UI_CLASS = 9;
constexpr uint32_t APPLICATION_ICON_CLASS = 10;
constexpr uint32_t MOBILE_UI_CLASS = 11;
constexpr uint32_t APP_ICON_SPEC_CLASS = 12;
constexpr uint32_t CREATION_ACTIONS_CLASS = 14;
constexpr uint32_t CONVERSATION_MESSAGES_CLASS = 15;
constexpr uint32_t DELIVERY_VIEW_CLASS = 45;
constexpr uint32_t EXECUTION_PROGRESS_VIEW_CLASS = 46;
constexpr uint32_t EXECUTION_PROGRESS_CLASS = 47;
constexpr uint32_t MARKET_VIEW_CLASS = 8;

enum ProgressViewSlot : uint32_t {
    PROGRESS_BOX = 0,
    PROGRESS_TITLE = 1,
    PROGRESS_CURRENT = 2,
    PROGRESS_RUN = 3,
    PROGRESS_OFFLINE = 4,
    PROGRESS_SENDING = 5,
    PROGRESS_PAUSING = 6,
    PROGRESS_SLOTS = 7
};

// The accent of each layout's palette; the toolkit's own accent (focus
// rings, progress, checked boxes) is set to it, so one blue is drawn.
constexpr const char* DESKTOP_ACCENT = "#465AD5";
constexpr const char* PHONE_ACCENT = "#465BD4";

// ---- the toolkit, as the kits use it ----

// `new Cls(args...)` of a UI toolkit class.
Pval make_widget(const char* cls, std::initializer_list<Pval> args);
// `$widget->name(args...)`. On a value that is no widget the step is
// skipped with the warning "name() has no effect here: the value is not a
// widget", and the value is the result.
Pval widget_call(Pval widget, const char* name, std::initializer_list<Pval> args);

// ---- Halvex\Shared\Ui ----

Pval ui_title(Pval text, Pval size);
Pval ui_muted(Pval text);
Pval ui_text(Pval text);
Pval ui_button(Pval label, Pval on_click, Pval primary, Pval id);
Pval ui_panel(Pval child);
// money(minor): millionths of a yuan as "¥1.50", "-¥0.000001"; "—" for
// anything that is not an int.
Pval ui_money(Pval minor);
Pval ui_tag(Pval text, Pval alert);
// amount(text): the millionths of a typed amount (up to 8 whole digits and
// 6 decimals), or null.
Pval ui_amount(Pval text);
// state(code): the Chinese label of a status code, else the code.
Pval ui_state(Pval code);
// A payment order's state as every list of orders shows it: "已到账" when
// its state is "posted", "已过期" when its payment_expires_at is set and
// past (a stamp that does not parse counts as past), else "待核对".
const char* order_state_text(Pval order);
Pval ui_short(Pval text, Pval max);

// ---- Halvex\Client\View\Component\MobileUi ----

Pval mobile_text(Pval text, Pval size, Pval colour);
Pval mobile_muted(Pval text, Pval size);
Pval mobile_button(Pval label, Pval on_click, Pval variant, Pval id);
Pval mobile_box(Pval child);
Pval mobile_icon(Pval glyph);
Pval mobile_field(Pval input);

// ---- Halvex\Shared\AppIconSpec, ApplicationIcon ----

Pval icon_spec_validate(Pval icon);
Pval icon_spec_from_storage(Pval stored);
Pval icon_spec_resolve(Pval name, Pval icon);
Pval application_icon_make(Pval config, Pval app, Pval size);

// ---- Halvex\Shared\ExecutionProgress ----

Pval progress_active(Pval state);
Pval progress_title(Pval run);
Pval progress_tool_labels();
Pval progress_tool(Pval name);
Pval progress_activity(Pval key);
Pval progress_elapsed(Pval seconds);

// ---- Halvex\Client\View\ExecutionProgressView ----

Pval progress_view_initialize(Pval self);
Pval progress_view_construct(Pval self, Pval parent);
Pval progress_view_update(Pval self, Pval run, Pval offline, Pval sending, Pval pausing);
Pval progress_view_tick(Pval self);
// `new ExecutionProgressView(parent)`.
Pval progress_view_new(Pval parent);

// ---- Halvex\Client\View\CreationActionsView ----

Pval actions_design(Pval parent, Pval design, Pval mobile, Pval on_confirm);
Pval actions_continuation(Pval parent, Pval text, Pval on_continue);
Pval actions_balance_resume(Pval parent, Pval wallet, Pval mobile, Pval on_continue, Pval on_recharge);

// ---- Halvex\Client\View\ConversationMessagesView ----

Pval messages_render(Pval list, Pval messages, Pval mobile, Pval on_image, Pval on_delivery);
Pval messages_image(Pval target, Pval path);

// ---- Halvex\Client\View\DeliveryView ----

// preview(text, width, size, canvas): [first line, second line, more].
Pval delivery_preview(Pval text, Pval width, Pval size, Pval canvas);
Pval delivery_description(Pval release, Pval mobile);
Pval delivery_render(Pval container, Pval releases, Pval on_open, Pval on_publish, Pval on_bills, Pval on_market,
                     Pval on_export, Pval config, Pval app);

// What the delivery panel reaches of other subsystems, until their classes
// are registered: the offered export targets of a release (the registered
// Halvex\Shared\ExportTarget::offered when there is one, else the same
// rule over the same six-row table here) and the popover menu at an anchor
// (Halvex\Client\View\Desktop\ApplicationsView::menu when registered,
// else a popover of the same look). Both are called by name at the moment
// they are needed, so a later registration takes over without a change here.
Pval export_targets_offered(Pval release);
Pval applications_menu(Pval anchor, Pval items);

// ---- Halvex\Client\View\MarketView ----
// button(config, label, onClick, id): the phone kit's normal button or the
// desktop kit's secondary one.
Pval market_button(Pval config, Pval label, Pval on_click, Pval id);
// catalog(page, config, onSearch, onMore, search): [search, list, more].
Pval market_catalog(Pval page, Pval config, Pval on_search, Pval on_more, Pval search);
Pval market_loading(Pval list);
Pval market_failed(Pval list);
Pval market_append(Pval list, Pval config, Pval items, Pval reset, Pval on_open, Pval searching);
// detail(...): the content column, which later gets the screenshots.
Pval market_detail(Pval page, Pval config, Pval app, Pval on_agree, Pval on_install, Pval on_owned, Pval on_back);
Pval market_installation(Pval page, Pval config, Pval installation, Pval on_open, Pval on_retry, Pval on_refresh,
                         Pval on_back);

// The classes as rows of the client's class table, and their registration.
std::span<const halvex::app::ClassRow> ui_classes();
void register_ui_classes();

}  // namespace halvex::ui
