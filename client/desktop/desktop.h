// desktop.h - the desktop controller and its views (client/desktop): the
// controller `AppController` that owns the main window, the API client, the
// session and draft stores and all page state (construction with its three
// timers, the main loop, session restore and sign-out, the request wrapper
// and the notice line, the page frame with the cached balance, navigation,
// sign-in and the identity page), the window shell `MainView` and the
// sign-in page `AuthView`.
//
// Hand-compiled code on the support layer over tavun.h, as client/app.
// Every callback the controller hands to widgets, timers and requests is a
// registered function made into a closure over the controller (bound values
// come after the call's own arguments). Every result handler and timer
// callback runs under a try frame: an exception from a malformed reply is
// logged and shown as a generic notice, and the client goes on.
//
// The controller calls its own operations by name on the object, so a
// subclass (the phone controller) replaces them.
//
// Classes (their fixed ids of the client's class table):
//   4  Halvex\Client\Controller\AppController   71 properties; the operations below
//   52 Halvex\Client\View\Desktop\MainView      build
//   51 Halvex\Client\View\Desktop\AuthView      build
//   21 Halvex\Client\View\Desktop\ApplicationsView  build, render, bindMenuVisibility, menu
//   48 Halvex\Client\View\Desktop\CreationView      build
//   42 Halvex\Client\View\Desktop\AccountView       overview, ledgerRow
// The identity and payment page controllers are client/connect's, the
// account centre client/mobile's, the market submission page and the web-page
// reader client/market's and the launcher client/apps' (each registered with
// these classes); the phone controller and its views are client/mobile's
// phone files, compiled with this library. The creation section's list is
// the phone's `Mobile\CreationListView`.
#pragma once

#include <cstdint>
#include <span>

#include "app.h"
#include "compiled.h"

namespace halvex::desktop {

// The fixed class ids of the client's class table.
constexpr uint32_t APP_CONTROLLER_CLASS = 4;
constexpr uint32_t MAIN_VIEW_CLASS = 52;
constexpr uint32_t AUTH_VIEW_CLASS = 51;
constexpr uint32_t APPLICATIONS_VIEW_CLASS = 21;
constexpr uint32_t CREATION_VIEW_CLASS = 48;
constexpr uint32_t ACCOUNT_VIEW_CLASS = 42;

// The controller's properties, in declaration order.
enum ControllerSlot : uint32_t {
    C_CONFIG, C_API, C_STORE, C_WINDOW, C_ROOT, C_PAGE, C_NOTICE, C_USER, C_REVISION, C_SECTION,
    C_APPS, C_CONVERSATIONS, C_DRAFTS, C_CONVERSATION, C_DETAIL, C_RUN_STATE, C_RELEASES, C_MESSAGE_LIST,
    C_ACTIONS, C_RESULTS, C_ATTACHMENTS, C_COMPOSER, C_MESSAGE_SCROLL, C_SEND, C_RUN_LABEL, C_SENDING,
    C_POLLING, C_POLL_AT, C_MESSAGE_HASH, C_ACTIONS_HASH, C_PENDING_MESSAGE, C_PICKED, C_LAUNCHER,
    C_CONVERSATION_DRAFTS, C_EXECUTION_PROGRESS, C_HISTORY_CONTENT, C_JUMP_LATEST, C_FOLLOW_LATEST,
    C_FIRST_HISTORY, C_PAUSE_PENDING, C_PROGRESS_OFFLINE, C_PROGRESS_HASH, C_CONVERSATION_EPOCH,
    C_DRAFT_USER, C_DRAFT_STORE, C_IDENTITY_CONTROLLER, C_WEB_READER, C_WEB_TASKS_LOADING, C_WEB_OPENING,
    C_WEB_OPENED, C_AGREEMENT, C_PICKING_IMAGE, C_AUTH_PENDING_REVISION, C_RESTORING_SESSION, C_AUTH_SUBMIT,
    C_MARKET_LIST, C_MARKET_SEARCH, C_MARKET_MORE, C_MARKET_CURSOR, C_MARKET_QUERY, C_MARKET_GENERATION,
    C_MARKET_AGREEMENT, C_MARKET_INSTALLING, C_PACKAGE_EXPORTS, C_DESKTOP_LAYOUT, C_DESKTOP_SHOW_RESULTS,
    C_AVAILABLE_BALANCE, C_BALANCE_LOADED_AT, C_BALANCE_LOADING, C_HEADER_ACCOUNT, C_RELEASE_REQUEST_REVISION,
    CONTROLLER_SLOTS
};
static_assert(CONTROLLER_SLOTS == 71);


// The colours of the notice line: success and failure.
constexpr const char* NOTICE_SUCCESS = "#25724B";
constexpr const char* NOTICE_FAILURE = "#AB394B";
// The pending message's mark that its send was handed to the transport:
// the text it carries is then no draft (a draft store keeps "" for it)
// until the send fails or the history shows the message never arrived.
constexpr const char* PENDING_HANDED_OVER = "handed_over";
// What the notice line says when a callback failed on a malformed reply.
constexpr const char* GENERIC_FAILURE = "处理出错，请重试";
// The API client's message when its retries are used up.
constexpr const char* RETRIES_USED_NOTICE = "连接失败，已重试10次，请稍后重试";

// ---- Halvex\Client\Controller\AppController ----

Pval controller_construct(Pval self, Pval config);
Pval controller_run(Pval self);
Pval controller_request(Pval self, Pval method, Pval path, Pval body, Pval on_ok, Pval key, Pval on_error,
                        Pval upload, Pval revision);
// clearSession(): the session has ended (a sign-out, or a 401 reply):
// the user, their per-user state, their stored drafts and the clipboard
// images of those drafts are forgotten.
Pval controller_clear_session(Pval self);
Pval controller_flash(Pval self, Pval message, Pval success);
Pval controller_base(Pval self, Pval signed_in);
Pval controller_update_balance(Pval self, Pval account);
Pval controller_auth(Pval self, Pval mode);
Pval controller_cancel_session_restore(Pval self);
Pval controller_navigate(Pval self, Pval section);
Pval controller_heading(Pval self, Pval title, Pval subtitle);
Pval controller_account(Pval self, Pval bill_app, Pval bill_name);
Pval controller_auth_request(Pval self, Pval action, Pval body, Pval on_ok);
Pval controller_identity_login(Pval self, Pval provider);
Pval controller_identity_form(Pval self, Pval signed_in);
Pval controller_release_pasted_images(Pval self, Pval images);
Pval controller_pasted_image_path(Pval self, Pval id);
// Drafts: saveDraft loads the signed-in user's drafts when the user
// changed and captures an open composer; persistDrafts writes the
// non-empty ones; changeDraft records a new composer text.
Pval controller_save_draft(Pval self);
Pval controller_persist_drafts(Pval self);
Pval controller_change_draft(Pval self, Pval text);
// Home: the library page (tab "mine" or "market"), the list request, an
// application's conversation, the idea page and the naming form.
Pval controller_home(Pval self, Pval tab);
Pval controller_fetch_applications(Pval self, Pval revision, Pval on_loaded, Pval on_error);
Pval controller_select_app(Pval self, Pval id);
Pval controller_create_from_idea(Pval self);
Pval controller_create_form(Pval self);
// The creation list (creation.cpp): the user's conversations.
Pval controller_creation_list(Pval self);
// Rename, the move to the recycle bin and the bin (recycle.cpp).
Pval controller_rename_application(Pval self, Pval app);
Pval controller_delete_application(Pval self, Pval app);
Pval controller_show_recycle_bin(Pval self);
// The conversation page is conversation.h's.

// The account-and-security page and the top-up page (connections.cpp):
// paymentForm(amount = "", order = "") shows the form with the amount, or
// the order with that id.
Pval controller_connections(Pval self);
Pval controller_payment_form(Pval self, Pval amount, Pval order);

// The release panel (releases.cpp): loadReleases(appId, revision) sends
// at most one release request per revision; releaseReadError(appId,
// message) answers whether it showed the failure itself;
// renderReleaseList(appId, releases) draws the panel into `results`;
// exportPackage(appId, releaseId, target, status) runs one export per
// release and target.
Pval controller_load_releases(Pval self, Pval app_id, Pval revision);
Pval controller_release_read_error(Pval self, Pval app_id, Pval message);
Pval controller_render_release_list(Pval self, Pval app_id, Pval releases);
Pval controller_export_package(Pval self, Pval app_id, Pval release_id, Pval target, Pval status);

// The market-listing page of an application and the opening of an
// application through the launcher (market_entry.cpp):
// openApplication(app, notice = null).
Pval controller_market_submission(Pval self, Pval app_id);
Pval controller_open_application(Pval self, Pval app, Pval notice);

// The market (market.cpp): the catalogue page with the given search field
// or its own search row, one catalogue page (reset: a new listing from the
// first page), the detail page of a catalogue item, and the installation
// page of the user's application by id or from its record.
Pval controller_market(Pval self, Pval search);
Pval controller_load_market(Pval self, Pval reset);
Pval controller_market_detail(Pval self, Pval app);
Pval controller_show_installation(Pval self, Pval id);
Pval controller_installation_status(Pval self, Pval app);

// A new AppController with the configuration (its constructor run).
Pval controller_new(Pval config);

// ---- Halvex\Client\View\Desktop\MainView, AuthView ----

// build(config, signedIn, user, section, navigate): [root, page, notice,
// account button or null].
Pval main_view_build(Pval config, Pval signed_in, Pval user, Pval section, Pval navigate);
// build(page, config, mode, onAgreement, onSubmitForm, onSwitchMode): the
// submit button.
Pval auth_view_build(Pval page, Pval config, Pval mode, Pval on_agreement, Pval on_submit, Pval on_switch);

// ---- Halvex\Client\View\Desktop\ApplicationsView ----

// build(page, tab, onOwnTab, onMarketTab, onCreate, onRecycleBin):
// [search field] on the market tab, else [search field, grid, count title,
// status container].
Pval library_build(Pval page, Pval tab, Pval on_own, Pval on_market, Pval on_create, Pval on_recycle);
Pval library_render(Pval config, Pval grid, Pval count_label, Pval apps, Pval query, Pval on_open, Pval on_resume,
                    Pval on_rename, Pval on_delete, Pval on_create, Pval on_clear);
Pval library_bind_menu_visibility(Pval tile, Pval button);
Pval library_menu(Pval anchor, Pval items);
// Closes the open menu of library_menu, if any: a new page or grid does.
void library_close_menu();
// The grid's breakpoint table: 0 => 1, then n*220 + (n-1)*14 => n while
// that width is at most 8192 (35 entries).
Pval library_breakpoints();

// ---- Halvex\Client\View\Desktop\CreationView ----

// build(page, draft, back, change, pick, send, paste = null, platform =
// "windows"): [run label, message list, actions area, attachments strip,
// composer, send button, delivery panel, chat scroll view, history content,
// progress host, jump host, layout callback, show handler].
Pval creation_view_build(Pval page, Pval draft, Pval back, Pval change, Pval pick, Pval send, Pval paste,
                         Pval platform);

// ---- Halvex\Client\View\Desktop\AccountView ----

// overview(container, wallet, open): the balance and link panels.
Pval account_view_overview(Pval container, Pval wallet, Pval open);
// ledgerRow(list, cells, onClick = null): one bill row (a header without a
// handler).
Pval account_view_ledger_row(Pval list, Pval cells, Pval on_click);

// ---- registration and start ----

std::span<const halvex::app::ClassRow> desktop_classes();
// The desktop classes and their callbacks.
void register_desktop_classes();
// The client's start in run-once mode: every client class registered, the
// controller (the phone one when the configuration says mobile) built and
// run until the main loop ends.
void start_desktop_client(Pval config);

}  // namespace halvex::desktop
