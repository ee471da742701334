// The account centre as a row of the client's class table, and its
// callbacks.
#include "support.h"

namespace halvex::mobile {

namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::NO_PARENT;
using halvex::app::Property;

// Properties are reached by slot number, so a row's position matters and not just its name. A new
// property needs its row here and its A_ slot in the same place.
constexpr Property ACCOUNT_PROPS[] = {
    {'-', "page"},     {'-', "body"},     {'-', "user"},    {'-', "config"},  {'-', "request"},
    {'-', "navigate"}, {'-', "busy"},     {'-', "alive"},   {'-', "generation"}, {'-', "names"},
    {'-', "legacy"},   {'-', "services"}, {'-', "policy"},  {'-', "filters"}, {'-', "defaultPurpose"},
    {'-', "screen"},   {'-', "returnToChat"}};
// Ties the table to the range account_initialize walks when it sets the slots to null. It compares
// counts alone: two swapped rows still pass.
static_assert(std::size(ACCOUNT_PROPS) == A_SLOTS);

// In declaration order.
const Method ACCOUNT_METHODS[] = {
    method("__construct", account_construct, 8, METHOD_INSTANCE),
    method("show", account_show, 3, METHOD_INSTANCE),
    method("get", account_get, 4, METHOD_INSTANCE),
    method("link", account_link, 6, METHOD_INSTANCE),
    method("mask", account_mask, 1, METHOD_STATIC),
    method("balance", account_balance, 1, METHOD_STATIC),
    method("time", account_time, 1, METHOD_STATIC),
    method("retry", account_retry, 3, METHOD_INSTANCE),
    method("home", account_home, 1, METHOD_INSTANCE),
    method("loadLegacy", account_load_legacy, 3, METHOD_INSTANCE),
    method("desktopHome", account_desktop_home, 1, METHOD_INSTANCE),
    method("description", account_description, 2, METHOD_INSTANCE),
    method("listRows", account_list_rows, 5, METHOD_INSTANCE),
    method("entry", account_entry, 3, METHOD_INSTANCE),
    method("applicationBills", account_application_bills, 3, METHOD_INSTANCE),
    method("beginHistory", account_begin_history, 2, METHOD_INSTANCE),
    method("history", account_history, 1, METHOD_INSTANCE),
    method("historyControls", account_history_controls, 2, METHOD_INSTANCE),
    method("pageHistory", account_page_history, 3, METHOD_INSTANCE),
    method("orders", account_orders, 1, METHOD_INSTANCE),
    method("settings", account_settings, 1, METHOD_INSTANCE),
    method("devices", account_devices, 1, METHOD_INSTANCE),
    method("version", account_version, 0, METHOD_STATIC),
    method("bytes", account_bytes, 1, METHOD_STATIC),
    method("storage", account_storage, 1, METHOD_INSTANCE),
    method("awaitStorage", account_await_storage, 5, METHOD_INSTANCE),
    method("help", account_help, 1, METHOD_INSTANCE),
    method("feedback", account_feedback, 4, METHOD_INSTANCE),
};
// The number in a row counts the C++ parameters, self included for instance methods: show(self,
// title, back) is 3, the static mask(value) is 1. Callers by name leave self out, so awaitStorage
// is listed with 5 and called with four arguments.
static_assert(std::size(ACCOUNT_METHODS) == 28);

// The cast to const void* drops the signature of account_initialize, so the compiler will not
// notice if that function stops taking one Pval and returning one.
const ClassRow MOBILE_CLASSES[] = {
    {MOBILE_ACCOUNT_CLASS, "Halvex\\Client\\Controller\\MobileAccount", NO_PARENT, ACCOUNT_PROPS, ACCOUNT_METHODS,
     reinterpret_cast<const void*>(&account_initialize)},
};

}  // namespace

// The span points into a table with static storage, so it stays valid after the call and nothing
// is copied.
std::span<const ClassRow> mobile_classes() { return MOBILE_CLASSES; }

void register_mobile_classes() {
    static bool done = false;
    if (done) return;
    // Set before the work starts, so a call made again during registration returns at once instead
    // of registering twice.
    done = true;
    halvex::app::register_classes(MOBILE_CLASSES);
    // Closures refer to their functions by name, and a screen may use a name that another file
    // registers: storage.cpp uses "__halvex_account_call" without registering it. The groups are
    // therefore registered together, ahead of the first screen.
    detail::register_shell_callbacks();
    detail::register_home_callbacks();
    detail::register_bills_callbacks();
    detail::register_history_callbacks();
    detail::register_settings_callbacks();
    detail::register_storage_callbacks();
    detail::register_help_callbacks();
}

}  // namespace halvex::mobile
