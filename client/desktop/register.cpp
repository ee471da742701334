// The desktop classes as rows of the client's class table, their callbacks,
// and the client's start in run-once mode.
#include "support.h"

#include "api.h"
#include "apps.h"
#include "connect.h"
#include "conversation.h"
#include "entry.h"
#include "launcher.h"
#include "market.h"
#include "mobile.h"
#include "phone.h"

namespace halvex::desktop {


namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::NO_PARENT;
using halvex::app::Property;

// The rows are tied to the code by their strings and number alone. releases.cpp reaches this state
// through constants such as C_RELEASES, C_DETAIL and C_PACKAGE_EXPORTS, so a field that is added,
// dropped or moved here has to be changed together with the slot constants. The mark in front of
// each name is part of the row and differs between fields, so copy it with care when adding one.
constexpr Property CONTROLLER_PROPS[] = {
    {'#', "config"},           {'#', "api"},               {'#', "store"},
    {'#', "window"},           {'#', "root"},              {'#', "page"},
    {'#', "notice"},           {'#', "user"},              {'#', "revision"},
    {'#', "section"},          {'#', "apps"},              {'#', "conversations"},
    {'#', "drafts"},           {'#', "conversation"},      {'#', "detail"},
    {'#', "runState"},         {'#', "releases"},          {'#', "messageList"},
    {'#', "actions"},          {'#', "results"},           {'#', "attachments"},
    {'#', "composer"},         {'#', "messageScroll"},     {'#', "send"},
    {'#', "runLabel"},         {'#', "sending"},           {'#', "polling"},
    {'#', "pollAt"},           {'#', "messageHash"},       {'#', "actionsHash"},
    {'#', "pendingMessage"},   {'#', "picked"},            {'#', "launcher"},
    {'#', "conversationDrafts"}, {'#', "executionProgress"}, {'#', "historyContent"},
    {'#', "jumpLatest"},       {'#', "followLatest"},      {'#', "firstHistory"},
    {'#', "pausePending"},     {'#', "progressOffline"},   {'#', "progressHash"},
    {'#', "conversationEpoch"}, {'-', "draftUser"},        {'-', "draftStore"},
    {'-', "identityController"}, {'-', "webReader"},       {'-', "webTasksLoading"},
    {'-', "webOpening"},       {'-', "webOpened"},         {'#', "agreement"},
    {'#', "pickingImage"},     {'#', "authPendingRevision"}, {'#', "restoringSession"},
    {'#', "authSubmit"},       {'#', "marketList"},        {'#', "marketSearch"},
    {'#', "marketMore"},       {'#', "marketCursor"},      {'#', "marketQuery"},
    {'#', "marketGeneration"}, {'#', "marketAgreement"},   {'#', "marketInstalling"},
    {'#', "packageExports"},   {'-', "desktopLayout"},     {'-', "desktopShowResults"},
    {'#', "availableBalance"}, {'#', "balanceLoadedAt"},   {'#', "balanceLoading"},
    {'#', "headerAccount"},    {'-', "releaseRequestRevision"},
};
// Stops the build when a row is added or removed without a matching change to CONTROLLER_SLOTS:
// with the 71 rows above, the constant has to be 71. Only the number is compared. Two rows that
// trade places still pass, so the order needs checking by eye.
static_assert(std::size(CONTROLLER_PROPS) == CONTROLLER_SLOTS);

// In declaration order.
const Method CONTROLLER_METHODS[] = {
    method("authRequest", controller_auth_request, 4, METHOD_INSTANCE),
    method("__construct", controller_construct, 2, METHOD_INSTANCE),
    method("run", controller_run, 1, METHOD_INSTANCE),
    method("request", controller_request, 9, METHOD_INSTANCE),
    method("clearSession", controller_clear_session, 1, METHOD_INSTANCE),
    method("flash", controller_flash, 3, METHOD_INSTANCE),
    method("base", controller_base, 2, METHOD_INSTANCE),
    method("updateBalance", controller_update_balance, 2, METHOD_INSTANCE),
    method("auth", controller_auth, 2, METHOD_INSTANCE),
    method("cancelSessionRestore", controller_cancel_session_restore, 1, METHOD_INSTANCE),
    method("navigate", controller_navigate, 2, METHOD_INSTANCE),
    method("heading", controller_heading, 3, METHOD_INSTANCE),
    method("home", controller_home, 2, METHOD_INSTANCE),
    method("creationList", controller_creation_list, 1, METHOD_INSTANCE),
    method("selectApp", controller_select_app, 2, METHOD_INSTANCE),
    method("saveDraft", controller_save_draft, 1, METHOD_INSTANCE),
    method("openConversation", controller_open_conversation, 2, METHOD_INSTANCE),
    method("refreshConversation", controller_refresh_conversation, 1, METHOD_INSTANCE),
    method("releasePastedImages", controller_release_pasted_images, 2, METHOD_INSTANCE),
    method("pastedImagePath", controller_pasted_image_path, 2, METHOD_INSTANCE),
    method("account", controller_account, 3, METHOD_INSTANCE),
    method("identityForm", controller_identity_form, 2, METHOD_INSTANCE),
    method("identityLogin", controller_identity_login, 2, METHOD_INSTANCE),
    method("connections", controller_connections, 1, METHOD_INSTANCE),
    method("paymentForm", controller_payment_form, 3, METHOD_INSTANCE),
    // Drafts and home.
    method("persistDrafts", controller_persist_drafts, 1, METHOD_INSTANCE),
    method("changeDraft", controller_change_draft, 2, METHOD_INSTANCE),
    method("fetchApplications", controller_fetch_applications, 4, METHOD_INSTANCE),
    method("createFromIdea", controller_create_from_idea, 1, METHOD_INSTANCE),
    method("createForm", controller_create_form, 1, METHOD_INSTANCE),
    method("market", controller_market, 2, METHOD_INSTANCE),
    method("loadMarket", controller_load_market, 2, METHOD_INSTANCE),
    method("marketDetail", controller_market_detail, 2, METHOD_INSTANCE),
    method("showInstallation", controller_show_installation, 2, METHOD_INSTANCE),
    method("installationStatus", controller_installation_status, 2, METHOD_INSTANCE),
    // The release panel, the market-listing entry and opening an application.
    method("loadReleases", controller_load_releases, 3, METHOD_INSTANCE),
    method("releaseReadError", controller_release_read_error, 3, METHOD_INSTANCE),
    method("renderReleaseList", controller_render_release_list, 3, METHOD_INSTANCE),
    method("exportPackage", controller_export_package, 5, METHOD_INSTANCE),
    method("marketSubmission", controller_market_submission, 2, METHOD_INSTANCE),
    method("openApplication", controller_open_application, 3, METHOD_INSTANCE),
    // Rename, delete and the recycle bin.
    method("renameApplication", controller_rename_application, 2, METHOD_INSTANCE),
    method("deleteApplication", controller_delete_application, 2, METHOD_INSTANCE),
    method("showRecycleBin", controller_show_recycle_bin, 1, METHOD_INSTANCE),
    // The conversation page (conversation.h).
    method("setupExecutionProgress", controller_setup_execution_progress, 4, METHOD_INSTANCE),
    method("renderMessages", controller_render_messages, 2, METHOD_INSTANCE),
    method("nearHistoryEnd", controller_near_history_end, 1, METHOD_INSTANCE),
    method("historyChanged", controller_history_changed, 1, METHOD_INSTANCE),
    method("updateExecutionProgress", controller_update_execution_progress, 1, METHOD_INSTANCE),
    method("showDelivery", controller_show_delivery, 1, METHOD_INSTANCE),
    method("loadWebTasks", controller_load_web_tasks, 1, METHOD_INSTANCE),
    method("openWebTask", controller_open_web_task, 3, METHOD_INSTANCE),
    method("sendOrStop", controller_send_or_stop, 1, METHOD_INSTANCE),
    method("submitComposer", controller_submit_composer, 1, METHOD_INSTANCE),
    method("updateSendControl", controller_update_send_control, 2, METHOD_INSTANCE),
    method("updateRunHeader", controller_update_run_header, 3, METHOD_INSTANCE),
    method("renderActions", controller_render_actions, 3, METHOD_INSTANCE),
    method("confirmDesign", controller_confirm_design, 4, METHOD_INSTANCE),
    method("publishRelease", controller_publish_release, 3, METHOD_INSTANCE),
    method("imagePreview", controller_image_preview, 3, METHOD_INSTANCE),
    method("pickImage", controller_pick_image, 1, METHOD_INSTANCE),
    method("openImagePicker", controller_open_image_picker, 2, METHOD_INSTANCE),
    method("pasteImage", controller_paste_image, 1, METHOD_INSTANCE),
    method("attachImage", controller_attach_image, 3, METHOD_INSTANCE),
    method("uploadImage", controller_upload_image, 2, METHOD_INSTANCE),
    method("renderPicked", controller_render_picked, 1, METHOD_INSTANCE),
};
// These are METHOD_STATIC, unlike the controller's rows: there is no instance to read state from,
// so whatever a view method works on has to reach it through its arguments. The C++ functions
// behind this class carry the prefix library_, not the class name.
const Method APPLICATIONS_VIEW_METHODS[] = {
    method("build", library_build, 6, METHOD_STATIC),
    method("render", library_render, 11, METHOD_STATIC),
    method("bindMenuVisibility", library_bind_menu_visibility, 2, METHOD_STATIC),
    method("menu", library_menu, 2, METHOD_STATIC),
};
const Method CREATION_VIEW_METHODS[] = {method("build", creation_view_build, 8, METHOD_STATIC)};
const Method ACCOUNT_VIEW_METHODS[] = {
    method("overview", account_view_overview, 3, METHOD_STATIC),
    method("ledgerRow", account_view_ledger_row, 3, METHOD_STATIC),
};
const Method MAIN_VIEW_METHODS[] = {method("build", main_view_build, 5, METHOD_STATIC)};
const Method AUTH_VIEW_METHODS[] = {method("build", auth_view_build, 6, METHOD_STATIC)};

// Turns a function pointer of whatever signature into the untyped pointer that a ClassRow stores
// for its initializer. F is deduced from the argument, so the caller needs no cast of its own.
template <class F>
const void* entry(F* f) {
    // The signature is lost here and the compiler can no longer check it. Whoever calls through
    // the stored pointer must cast it back to the exact type of the function, so changing the
    // parameters of controller_initialize compiles here without a warning.
    return reinterpret_cast<const void*>(f);
}

// Each row gives the class constant, the full class name, the parent, the fields, the methods and
// the initializer. Only the controller has fields and an initializer; the five view classes are
// bare sets of static methods, with {} and nullptr in those places. In the controller's methods
// the number counts self as well: exportPackage is listed with 5, while export_body passes four
// arguments to call_method. Methods are called by the strings in these tables, so a renamed row
// also needs its call_method strings changed, which the compiler does not check.
const ClassRow DESKTOP_CLASSES[] = {
    {APP_CONTROLLER_CLASS, "Halvex\\Client\\Controller\\AppController", NO_PARENT, CONTROLLER_PROPS,
     CONTROLLER_METHODS, entry(&controller_initialize)},
    {MAIN_VIEW_CLASS, "Halvex\\Client\\View\\Desktop\\MainView", NO_PARENT, {}, MAIN_VIEW_METHODS, nullptr},
    {AUTH_VIEW_CLASS, "Halvex\\Client\\View\\Desktop\\AuthView", NO_PARENT, {}, AUTH_VIEW_METHODS, nullptr},
    {APPLICATIONS_VIEW_CLASS, "Halvex\\Client\\View\\Desktop\\ApplicationsView", NO_PARENT, {},
     APPLICATIONS_VIEW_METHODS, nullptr},
    {CREATION_VIEW_CLASS, "Halvex\\Client\\View\\Desktop\\CreationView", NO_PARENT, {}, CREATION_VIEW_METHODS, nullptr},
    {ACCOUNT_VIEW_CLASS, "Halvex\\Client\\View\\Desktop\\AccountView", NO_PARENT, {}, ACCOUNT_VIEW_METHODS, nullptr},
};

}  // namespace

// Returns a view of the table, not a copy. The table has static storage, so the span stays valid
// for the whole run. Don't call this from a static initializer in another file: the cast in
// entry() rules out guaranteed compile-time initialization, and the order between files is not
// fixed.
std::span<const ClassRow> desktop_classes() { return DESKTOP_CLASSES; }

// Fills the runtime's tables and creates no controller. It must finish before one is constructed,
// since both classes and callbacks are later looked up by name.
void register_desktop_classes() {
    // The identity and payment page controllers and the account centre the
    // controller builds.
    halvex::connect::register_connect_classes();
    // The launcher that opens applications.
    halvex::launcher::register_launcher_classes();
    halvex::mobile::register_mobile_classes();
    // The rows all have NO_PARENT, so this table needs no other class to be registered ahead of it
    // as a parent.
    halvex::app::register_classes(DESKTOP_CLASSES);
    // The phone controller extends the desktop one: registered after it.
    halvex::phone::register_phone_classes();
    // From here on, mostly callbacks are registered: plain functions under string names, which
    // closure() later refers to. They have to be in place before a click or a reply can call one.
    detail::register_callbacks();
    detail::register_auth_callbacks();
    detail::register_view_callbacks();
    halvex::market::register_market_classes();
    detail::register_home_callbacks();
    detail::register_library_callbacks();
    detail::register_market_callbacks();
    // The number registered with a callback covers the call's own arguments plus the captured
    // ones. EXPORT_CLICK, for example, is registered with 5: release, target and status come from
    // the click, app id and self from the closure. Capturing one more value means raising that
    // number too.
    detail::register_release_callbacks();
    detail::register_market_entry_callbacks();
    detail::register_connection_callbacks();
    detail::register_creation_callbacks();
    detail::register_recycle_callbacks();
    detail::register_creation_view_callbacks();
    detail::register_account_view_callbacks();
    detail::register_conversation_callbacks();
    detail::register_web_task_callbacks();
    detail::register_conversation_send_callbacks();
    detail::register_conversation_actions_callbacks();
    detail::register_composer_image_callbacks();
}

// Registers the classes, picks one controller class from the configuration, constructs it and
// calls its run method.
void start_desktop_client(Pval config) {
    using namespace detail;
    // These registrations come before the controller exists because its work leans on them: an
    // export, for instance, goes through halvex::apps, and the release panel is drawn by
    // halvex::ui.
    halvex::apps::register_apps_classes();
    halvex::api::register_api_classes();
    halvex::ui::register_ui_classes();
    register_desktop_classes();
    // Slot 0 holds the configuration and slot 1 the controller. The template number is the slot
    // count, so keeping another value here needs a larger frame.
    Frame<2> f;
    // Values fill the slots from 0 upwards, so config lands in f[0] and f[1] stays free for the
    // controller.
    f.enter_with({config});
    // Read once, before construction. A truthy "mobile" gives MobileController, and a false or
    // null one gives AppController; changing the setting later does not swap the controller.
    const bool phone = truthy(halvex::app::prop(f[0], "mobile"));
    // The class is found by its name at run time, so these strings must match the registered names
    // letter for letter. The last two arguments pass one constructor argument, starting at f[0].
    // That agrees with the __construct row of AppController, whose 2 stands for self and the
    // configuration.
    f[1] = tavun_new_dyn(str(phone ? "Halvex\\Client\\Controller\\MobileController"
                                   : "Halvex\\Client\\Controller\\AppController"),
                         &f[0], 1);
    // Called by name and not as controller_run directly, so the class chosen above decides which
    // run is used.
    call_method(f[1], "run");
    // Comes after run because f[1] holds the controller for as long as run is working.
    f.leave();
}

}  // namespace halvex::desktop
