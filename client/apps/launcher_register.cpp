// The launcher as a row of the client's class table, and its closures.
#include "launcher.h"
#include "app.h"
#include "applet_host.h"

namespace halvex::launcher {

namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::NO_PARENT;
using halvex::app::Property;

constexpr Property LAUNCHER_PROPS[] = {
    {'-', "config"},    {'-', "api"},         {'-', "window"},       {'-', "trust"},        {'-', "busy"},
    {'-', "running"},   {'-', "refreshAt"},   {'-', "mobileApplet"}, {'-', "mobilePage"},   {'-', "mobileJobs"},
    {'-', "pageGeneration"}, {'-', "builds"}, {'-', "updatePopups"}, {'-', "downloads"},    {'-', "starts"}};
const Method LAUNCHER_METHODS[] = {
    method("__construct", launcher_construct, 4, METHOD_INSTANCE),
    method("isRunning", launcher_is_running, 2, METHOD_INSTANCE),
    method("runtime", launcher_runtime, 4, METHOD_INSTANCE),
    method("open", launcher_open, 6, METHOD_INSTANCE),
    method("openAvailable", launcher_open_available, 6, METHOD_INSTANCE),
    method("announceUpdate", launcher_announce_update, 3, METHOD_INSTANCE),
    method("closeUpdatePopup", launcher_close_update_popup, 2, METHOD_INSTANCE),
    method("acquire", launcher_acquire, 8, METHOD_INSTANCE),
    method("prepare", launcher_prepare, 6, METHOD_INSTANCE),
    method("receiptPath", launcher_receipt_path, 3, METHOD_INSTANCE),
    method("storageBusy", launcher_storage_busy, 2, METHOD_INSTANCE),
    method("remember", launcher_remember, 2, METHOD_INSTANCE),
    method("opened", launcher_opened, 5, METHOD_INSTANCE),
    method("offerAdaptation", launcher_offer_adaptation, 7, METHOD_INSTANCE),
    method("leaveMobilePage", launcher_leave_mobile_page, 1, METHOD_INSTANCE),
    method("showMobilePage", launcher_show_mobile_page, 5, METHOD_INSTANCE),
    method("mobileFailed", launcher_mobile_failed, 4, METHOD_INSTANCE),
    method("reset", launcher_reset, 1, METHOD_INSTANCE),
    method("download", launcher_download, 6, METHOD_INSTANCE),
    method("start", launcher_start, 5, METHOD_INSTANCE),
    method("writeContext", launcher_write_context, 2, METHOD_INSTANCE),
    method("tick", launcher_tick, 1, METHOD_INSTANCE),
};

const ClassRow LAUNCHER_CLASSES[] = {
    {LAUNCHER_CLASS, "Halvex\\Client\\Model\\Launcher", NO_PARENT, LAUNCHER_PROPS, LAUNCHER_METHODS,
     reinterpret_cast<const void*>(&launcher_initialize)},
};

}  // namespace

std::span<const ClassRow> launcher_classes() { return LAUNCHER_CLASSES; }

void register_launcher_classes() {
    // The applet classes take two neighbouring ids and register together.
    halvex::app::register_class_with(
        APPLET_CLASS, [] { tavun::applet_host::register_applet(APPLET_CLASS, APPLET_EXCEPTION_CLASS); });
    halvex::app::register_classes(LAUNCHER_CLASSES);
    tavun::compiled::register_function("__tavun_closure_317", launcher_ticket_answer, 10);
    tavun::compiled::register_function("__tavun_closure_318", launcher_adaptation_answer, 9);
    tavun::compiled::register_function("__tavun_closure_319", launcher_adaptation_choice, 13);
    tavun::compiled::register_function("__halvex_launcher_popup_close", launcher_popup_close, 2);
    tavun::compiled::register_function("__halvex_launcher_popup_dismissed", launcher_popup_dismissed, 4);
    tavun::compiled::register_function("__halvex_launcher_popup_window_closed", launcher_popup_window_closed, 2);
    tavun::compiled::register_function("__tavun_closure_320", launcher_download_thread, 1);
    tavun::compiled::register_function("__tavun_closure_321", launcher_start_thread, 1);
    tavun::compiled::register_function("__tavun_closure_322", launcher_prepare_thread, 1);
    tavun::compiled::register_function("__tavun_closure_323", launcher_switch_fallback, 6);
    tavun::compiled::register_function("__tavun_closure_324", launcher_switch_message, 9);
    tavun::compiled::register_function("__tavun_closure_325", launcher_applet_ready, 3);
    tavun::compiled::register_function("__tavun_closure_326", launcher_applet_error, 5);
    tavun::compiled::register_function("__halvex_launcher_page_back", launcher_page_back, 4);
    tavun::compiled::register_function("__halvex_launcher_page_reveal", launcher_page_reveal, 3);
    tavun::compiled::register_function("__halvex_launcher_phone_open", launcher_phone_open, 7);
    tavun::compiled::register_function("__halvex_launcher_phone_status", launcher_phone_status, 4);
    tavun::compiled::register_function("__tavun_closure_327", launcher_build_answer, 4);
    tavun::compiled::register_function("__tavun_closure_328", launcher_runtime_answer, 3);
}

}  // namespace halvex::launcher
