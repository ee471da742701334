// The kit, icon and vocabulary classes as rows of the client's class table.
#include "ui.h"
#include "views.h"

namespace halvex::ui {

namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::Property;
using halvex::app::NO_PARENT;

// Describes the kit, view and vocabulary classes as constant tables and hands them to the client's
// class registry. Each method table ties a script-visible name to a compiled function, its
// argument count and its kind, and each class row joins a class id and name to such a table.
// Registration passes all rows on in one call and then registers the closures of the views that
// have callbacks of their own. A changed function signature has to be followed by its count here.
const Method UI_METHODS[] = {
    method("title", ui_title, 2, METHOD_STATIC),     method("muted", ui_muted, 1, METHOD_STATIC),
    method("text", ui_text, 1, METHOD_STATIC),       method("button", ui_button, 4, METHOD_STATIC),
    method("panel", ui_panel, 1, METHOD_STATIC),     method("money", ui_money, 1, METHOD_STATIC),
    method("tag", ui_tag, 2, METHOD_STATIC),         method("amount", ui_amount, 1, METHOD_STATIC),
    method("state", ui_state, 1, METHOD_STATIC),     method("short", ui_short, 2, METHOD_STATIC),
};
const Method ICON_METHODS[] = {method("make", application_icon_make, 3, METHOD_STATIC)};
const Method MOBILE_METHODS[] = {
    method("text", mobile_text, 3, METHOD_STATIC),   method("muted", mobile_muted, 2, METHOD_STATIC),
    method("button", mobile_button, 4, METHOD_STATIC), method("box", mobile_box, 1, METHOD_STATIC),
    method("icon", mobile_icon, 1, METHOD_STATIC),   method("field", mobile_field, 1, METHOD_STATIC),
};
const Method SPEC_METHODS[] = {
    method("validate", icon_spec_validate, 1, METHOD_STATIC),
    method("fromStorage", icon_spec_from_storage, 1, METHOD_STATIC),
    method("resolve", icon_spec_resolve, 2, METHOD_STATIC),
};
// For static methods the count is the function's full parameter list, so toolLabels, which takes
// nothing, has 0.
const Method PROGRESS_METHODS[] = {
    method("active", progress_active, 1, METHOD_STATIC),     method("title", progress_title, 1, METHOD_STATIC),
    method("toolLabels", progress_tool_labels, 0, METHOD_STATIC), method("tool", progress_tool, 1, METHOD_STATIC),
    method("activity", progress_activity, 1, METHOD_STATIC), method("elapsed", progress_elapsed, 1, METHOD_STATIC),
};

const Method ACTIONS_METHODS[] = {
    method("design", actions_design, 4, METHOD_STATIC),
    method("continuation", actions_continuation, 3, METHOD_STATIC),
    method("balanceResume", actions_balance_resume, 5, METHOD_STATIC),
};
const Method MESSAGES_METHODS[] = {
    method("render", messages_render, 5, METHOD_STATIC),
    method("image", messages_image, 2, METHOD_STATIC),
};
const Method DELIVERY_METHODS[] = {
    method("preview", delivery_preview, 4, METHOD_STATIC),
    method("description", delivery_description, 2, METHOD_STATIC),
    method("render", delivery_render, 9, METHOD_STATIC),
};
const Method MARKET_METHODS[] = {
    method("button", market_button, 4, METHOD_STATIC),
    method("catalog", market_catalog, 5, METHOD_STATIC),
    method("loading", market_loading, 1, METHOD_STATIC),
    method("failed", market_failed, 1, METHOD_STATIC),
    method("append", market_append, 6, METHOD_STATIC),
    method("detail", market_detail, 7, METHOD_STATIC),
    method("installation", market_installation, 7, METHOD_STATIC),
};
// The order must match ProgressViewSlot in ui.h, since the view reads its properties by slot
// number: "box" is slot 0 and "pausing" slot 6, seven in all as PROGRESS_SLOTS says. A property
// inserted in the middle would shift the later ones away from their constants.
constexpr Property PROGRESS_VIEW_PROPS[] = {{'-', "box"},     {'-', "title"},   {'-', "current"}, {'-', "run"},
                                            {'-', "offline"}, {'-', "sending"}, {'-', "pausing"}};
// Instance counts include the object itself: update has 5 for self, run, offline, sending and
// pausing, though a script call passes at most four.
const Method PROGRESS_VIEW_METHODS[] = {
    method("__construct", progress_view_construct, 2, METHOD_INSTANCE),
    method("update", progress_view_update, 5, METHOD_INSTANCE),
    method("tick", progress_view_tick, 1, METHOD_INSTANCE),
};

// Each row carries its own id, so the rows need not follow id order; the ids must stay equal to
// the constants in ui.h. Only ExecutionProgressView has properties and an initializer, as the
// other classes are purely static. The cast to a plain pointer hides the initializer's signature
// from the compiler, so a change to its parameters would not be caught here.
const ClassRow UI_CLASSES[] = {
    {UI_CLASS, "Halvex\\Shared\\Ui", NO_PARENT, {}, UI_METHODS, nullptr},
    {APPLICATION_ICON_CLASS, "Halvex\\Client\\View\\Component\\ApplicationIcon", NO_PARENT, {}, ICON_METHODS, nullptr},
    {MOBILE_UI_CLASS, "Halvex\\Client\\View\\Component\\MobileUi", NO_PARENT, {}, MOBILE_METHODS, nullptr},
    {APP_ICON_SPEC_CLASS, "Halvex\\Shared\\AppIconSpec", NO_PARENT, {}, SPEC_METHODS, nullptr},
    {CREATION_ACTIONS_CLASS, "Halvex\\Client\\View\\CreationActionsView", NO_PARENT, {}, ACTIONS_METHODS, nullptr},
    {CONVERSATION_MESSAGES_CLASS, "Halvex\\Client\\View\\ConversationMessagesView", NO_PARENT, {}, MESSAGES_METHODS,
     nullptr},
    {DELIVERY_VIEW_CLASS, "Halvex\\Client\\View\\DeliveryView", NO_PARENT, {}, DELIVERY_METHODS, nullptr},
    {EXECUTION_PROGRESS_VIEW_CLASS, "Halvex\\Client\\View\\ExecutionProgressView", NO_PARENT, PROGRESS_VIEW_PROPS,
     PROGRESS_VIEW_METHODS, reinterpret_cast<const void*>(&progress_view_initialize)},
    {EXECUTION_PROGRESS_CLASS, "Halvex\\Shared\\ExecutionProgress", NO_PARENT, {}, PROGRESS_METHODS, nullptr},
    {MARKET_VIEW_CLASS, "Halvex\\Client\\View\\MarketView", NO_PARENT, {}, MARKET_METHODS, nullptr},
};

}  // namespace

// The span points at the static table and stays valid for the whole run of the program.
std::span<const ClassRow> ui_classes() { return UI_CLASSES; }
void register_ui_classes() {
    halvex::app::register_classes(UI_CLASSES);
    // Only the action, delivery and market views register closures. The message view passes on the
    // callables it is given, and the progress box takes none.
    views::register_actions_closures();
    views::register_delivery_closures();
    views::register_market_closures();
}

}  // namespace halvex::ui
