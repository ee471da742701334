// The phone layout's classes as rows of the client's class table, and their
// callbacks.
#include "phone_support.h"

namespace halvex::phone {

// Defined in phone_shell.cpp and declared here because the method table below takes its address.
Pval back_construct(Pval self);

namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::METHOD_STATIC_CALLED_CLASS;
using halvex::app::NO_PARENT;
using halvex::app::Property;

// The number in a row is the native function's parameter count. Instance rows include self, and
// called-class rows include the class the call was made on: back_panel_as takes called, name and
// handler, hence 3, while back_enable takes nothing, hence 0. The called-class rows need that
// first argument because they finish by running the called class's own bind.
const Method BACK_METHODS[] = {
    method("__construct", back_construct, 1, METHOD_INSTANCE),
    method("enable", back_enable, 0, METHOD_STATIC),
    method("reset", back_reset_as, 2, METHOD_STATIC_CALLED_CLASS),
    method("page", back_page_as, 2, METHOD_STATIC_CALLED_CLASS),
    method("panel", back_panel_as, 3, METHOD_STATIC_CALLED_CLASS),
    method("bind", back_bind, 0, METHOD_STATIC),
};

// Holds just the properties this class adds to its parent's. Their slots start at CONTROLLER_SLOTS
// and end before PHONE_SLOTS, the range phone_initialize fills with null before it sets defaults.
constexpr Property PHONE_PROPS[] = {
    {'-', "tabBar"},          {'-', "keyboardVisible"},     {'#', "mobileChat"},       {'#', "mobileResults"},
    {'#', "mobileTitle"},     {'-', "chatHistory"},         {'-', "textMeasure"},      {'-', "deliveryCard"},
    {'-', "resultsToggle"},   {'-', "deliveryCardKey"},     {'-', "marketTitle"},      {'-', "marketTitleRequested"},
    {'-', "deliveryMarketLabel"}, {'-', "deliveryStatus"},  {'-', "releaseReadFailed"}, {'-', "exportSheetOpen"},
    {'-', "editorHeight"},    {'#', "showingResults"},      {'#', "imageSources"},     {'-', "appLibrary"},
    {'-', "menuOverlay"},     {'-', "librarySearch"},       {'-', "libraryTab"},       {'-', "libraryQueries"},
    {'-', "referenceCamera"},
};
// Stops the build when a slot is added without a property row, or the reverse. It compares counts,
// so two rows that swap places still compile.
static_assert(std::size(PHONE_PROPS) == uint32_t{PHONE_SLOTS} - uint32_t{halvex::desktop::CONTROLLER_SLOTS});

// In declaration order.
const Method PHONE_METHODS[] = {
    method("__construct", phone_construct, 2, METHOD_INSTANCE),
    method("run", phone_run, 1, METHOD_INSTANCE),
    method("base", phone_base, 4, METHOD_INSTANCE),
    method("flash", phone_flash, 3, METHOD_INSTANCE),
    method("heading", phone_heading, 3, METHOD_INSTANCE),
    method("auth", phone_auth, 2, METHOD_INSTANCE),
    method("home", phone_home, 2, METHOD_INSTANCE),
    method("creationList", phone_creation_list, 1, METHOD_INSTANCE),
    method("createForm", phone_create_form, 2, METHOD_INSTANCE),
    method("openConversation", phone_open_conversation, 2, METHOD_INSTANCE),
    method("showResults", phone_show_results, 2, METHOD_INSTANCE),
    method("renderMessages", phone_render_messages, 2, METHOD_INSTANCE),
    method("resizeEditor", phone_resize_editor, 2, METHOD_INSTANCE),
    method("updateSendControl", phone_update_send_control, 2, METHOD_INSTANCE),
    method("sendOrStop", phone_send_or_stop, 1, METHOD_INSTANCE),
    method("renderActions", phone_render_actions, 3, METHOD_INSTANCE),
    method("renderReleaseList", phone_render_release_list, 3, METHOD_INSTANCE),
    method("closeExportSheet", phone_close_export_sheet, 1, METHOD_INSTANCE),
    method("deliveryMessage", phone_delivery_message, 2, METHOD_INSTANCE),
    method("loadReleases", phone_load_releases, 3, METHOD_INSTANCE),
    method("releaseReadError", phone_release_read_error, 3, METHOD_INSTANCE),
    method("updateDeliveryCard", phone_update_delivery_card, 1, METHOD_INSTANCE),
    method("pickImage", phone_pick_image, 1, METHOD_INSTANCE),
    method("updateRunHeader", phone_update_run_header, 3, METHOD_INSTANCE),
    method("showDelivery", phone_show_delivery, 1, METHOD_INSTANCE),
    method("mobileTopup", phone_mobile_topup, 1, METHOD_INSTANCE),
    method("renderPicked", phone_render_picked, 1, METHOD_INSTANCE),
    method("takeReferencePhoto", phone_take_reference_photo, 1, METHOD_INSTANCE),
};

// Static rows count no self: main_build's 5 are the signed-in flag, section, section callback,
// overlay flag and compact flag.
const Method MAIN_METHODS[] = {
    method("build", main_build, 5, METHOD_STATIC),
    method("libraryHeader", main_library_header, 4, METHOD_STATIC),
};
constexpr Property LIBRARY_PROPS[] = {
    {'-', "search"},       {'+', "loadState"},  {'-', "heading"},   {'-', "overlay"},     {'-', "grid"},
    {'-', "empty"},        {'-', "emptyText"},  {'-', "firstApp"},  {'-', "clearSearch"}, {'-', "createButton"},
    {'-', "help"},         {'-', "results"},    {'-', "items"},     {'-', "messages"},    {'-', "labels"},
    {'-', "menuOpen"},     {'-', "pressTimer"}, {'-', "pressX"},    {'-', "pressY"},      {'-', "dragged"},
    {'-', "openApp"},      {'-', "renameApp"},  {'-', "removeApp"}, {'-', "config"}};
// Pins the row count against an accidental addition or loss; a deliberate change to the properties
// has to change this number too.
static_assert(std::size(LIBRARY_PROPS) == 24);
// The constructor's 10 includes self, so a caller passes nine values, while the 4 of the static
// iconButton are all real arguments.
const Method LIBRARY_METHODS[] = {
    method("__construct", library_view_construct, 10, METHOD_INSTANCE),
    method("iconButton", library_view_icon_button, 4, METHOD_STATIC),
    method("render", library_view_render, 3, METHOD_INSTANCE),
    method("addTile", library_view_add_tile, 2, METHOD_INSTANCE),
    method("displayStatus", library_view_display_status, 2, METHOD_INSTANCE),
    method("showMenu", library_view_show_menu, 2, METHOD_INSTANCE),
    method("closeMenu", library_view_close_menu, 1, METHOD_INSTANCE),
    method("cancelPress", library_view_cancel_press, 1, METHOD_INSTANCE),
};
constexpr Property CREATION_LIST_PROPS[] = {{'-', "list"}, {'-', "new"}, {'-', "scroll"}, {'-', "empty"}};
const Method CREATION_LIST_METHODS[] = {
    method("__construct", creation_list_construct, 3, METHOD_INSTANCE),
    method("render", creation_list_render, 3, METHOD_INSTANCE),
    method("failed", creation_list_failed, 2, METHOD_INSTANCE),
    method("activityTime", creation_list_activity_time, 1, METHOD_STATIC),
    method("status", creation_list_status, 1, METHOD_STATIC),
};
// These are static and the class has no property rows, so a delivery page keeps no state in an
// object: its data and callbacks arrive as arguments, ten of them for render.
const Method DELIVERY_METHODS[] = {
    method("render", delivery_render, 10, METHOD_STATIC),
    method("row", delivery_row, 6, METHOD_STATIC),
    method("toggleNotes", delivery_toggle_notes, 2, METHOD_STATIC),
    method("history", delivery_history, 2, METHOD_STATIC),
    method("exportSheet", delivery_export_sheet, 6, METHOD_STATIC),
};
constexpr Property HISTORY_PROPS[] = {{'-', "rows"}, {'-', "expanded"}};
const Method HISTORY_METHODS[] = {
    method("__construct", history_construct, 1, METHOD_INSTANCE),
    method("render", history_render, 5, METHOD_INSTANCE),
    method("addReply", history_add_reply, 5, METHOD_INSTANCE),
};
const Method AUTH_METHODS[] = {method("build", auth_build, 6, METHOD_STATIC)};

// Erases a function's type so that it fits the untyped last column of the class table. After the
// cast the compiler can no longer check the signature, so a new initialiser should have the form
// of phone_initialize: it takes the object and returns a Pval.
template <class F>
const void* entry(F* f) {
    return reinterpret_cast<const void*>(f);
}

// A row gives class id, script name, parent, properties, methods and an optional initialiser.
// MobileController is the one row with a parent, which is why its initialiser calls
// controller_initialize before filling its own slots.
const ClassRow PHONE_CLASSES[] = {
    {MOBILE_BACK_CLASS, "Halvex\\Client\\Controller\\MobileBack", NO_PARENT, {}, BACK_METHODS, nullptr},
    {MOBILE_CONTROLLER_CLASS, "Halvex\\Client\\Controller\\MobileController",
     static_cast<int32_t>(halvex::desktop::APP_CONTROLLER_CLASS), PHONE_PROPS, PHONE_METHODS,
     entry(&phone_initialize)},
    {CREATION_LIST_VIEW_CLASS, "Halvex\\Client\\View\\Mobile\\CreationListView", NO_PARENT, CREATION_LIST_PROPS,
     CREATION_LIST_METHODS, nullptr},
    {DELIVERY_PAGE_CLASS, "Halvex\\Client\\View\\Mobile\\DeliveryPage", NO_PARENT, {}, DELIVERY_METHODS, nullptr},
    {CONVERSATION_HISTORY_CLASS, "Halvex\\Client\\View\\Mobile\\ConversationHistory", NO_PARENT, HISTORY_PROPS,
     HISTORY_METHODS, entry(&history_initialize)},
    {MOBILE_APPLICATIONS_VIEW_CLASS, "Halvex\\Client\\View\\Mobile\\ApplicationsView", NO_PARENT, LIBRARY_PROPS,
     LIBRARY_METHODS, entry(&library_view_initialize)},
    {MOBILE_MAIN_VIEW_CLASS, "Halvex\\Client\\View\\Mobile\\MainView", NO_PARENT, {}, MAIN_METHODS, nullptr},
    {MOBILE_AUTH_VIEW_CLASS, "Halvex\\Client\\View\\Mobile\\AuthView", NO_PARENT, {}, AUTH_METHODS, nullptr},
};

}  // namespace

// The span points at an array with static storage, so it stays valid for the life of the program.
std::span<const ClassRow> phone_classes() { return PHONE_CLASSES; }

// Must run before a phone screen is built: closures name their callbacks by string, and those
// names are bound to functions here. Repeated calls do nothing.
void register_phone_classes() {
    static bool done = false;
    if (done) return;
    // Set before the work, so a call that re-enters during registration returns at once instead of
    // registering twice.
    done = true;
    halvex::app::register_classes(PHONE_CLASSES);
    // The shell and results callbacks have internal linkage, so their own files register them and
    // expose just these functions. A new file with callbacks needs its own line here.
    detail::register_shell_callbacks();
    detail::register_auth_callbacks();
    detail::register_library_callbacks();
    detail::register_creation_callbacks();
    detail::register_delivery_callbacks();
    detail::register_history_callbacks();
    detail::register_results_callbacks();
    detail::register_conversation_callbacks();
    detail::register_image_callbacks();
}

}  // namespace halvex::phone
