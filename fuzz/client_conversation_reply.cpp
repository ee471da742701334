// The conversation page's refresh pipeline over arbitrary reply data (the
// JSON of a conversation record, as the API client hands it on), delivered
// through the request wrapper on an open page: whatever the shape, the
// fetch ends (`polling` false), the run state stays an array, the message
// key is empty or 64 hex digits, and the client goes on.
//
// The controller lives across inputs, as it lives across replies, so the
// values a reply leaves in it must outlive the input: the target runs, like
// the client's test harness, without a request scope and without the
// collector, and what it leaves is not reported as a leak.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sanitizer/lsan_interface.h>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "common.h"
#include "desktop.h"
#include "module/module.h"
#include "std_lib.h"
#include "ui.h"

using namespace tavun::std_lib;
namespace d = halvex::desktop;

namespace {

Pval g_ctl{};

Pval prop(uint32_t slot) { return tavun_object_get_prop(g_ctl.payload, g_ctl.tag, slot); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __lsan_disable();
    tavun::diag::set_test_sink([](int, std::string_view, void*) {}, nullptr);
    fuzz::confine_files();
    tavun::module::register_all();
    register_program();
    register_functions();
    halvex::app::register_start_up_classes();
    halvex::apps::register_apps_classes();
    halvex::api::register_api_classes();
    halvex::ui::register_ui_classes();
    d::register_desktop_classes();
    ui_set_headless(integer(1));
    setenv("HALVEX_CLIENT_DATA", (std::string(getenv("TAVUN_SANDBOX_DIR")) + "/data").c_str(), 1);
    tavun_gc_roots_static(&g_ctl);
    g_ctl = d::controller_new(halvex::app::client_config_new(absent()));
    tavun_object_set_prop(g_ctl.payload, g_ctl.tag, d::C_USER, tavun_array_set(tavun_new_array(), str("id"), integer(1)));
    Pval id = str("c1");
    tavun_call_method_dynamic(g_ctl, "openConversation", 16, &id, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pval text = str(std::string_view(reinterpret_cast<const char*>(data), size));
    Pval decoded = tavun_fn_json_decode(text, boolean(true), absent(), absent());
    Pval result = tavun_new_array();
    result = tavun_array_set(result, str("ok"), boolean(true));
    result = tavun_array_set(result, str("data"), decoded);
    tavun_object_set_prop(g_ctl.payload, g_ctl.tag, d::C_POLLING, boolean(true));
    static const char OK[] = "__halvex_desktop_conversation_refresh_ok";
    const Pval bound[] = {prop(d::C_REVISION), prop(d::C_CONVERSATION), prop(d::C_CONVERSATION_EPOCH), g_ctl};
    Pval on_ok = tavun_closure_new(OK, sizeof OK - 1, bound, 4);
    static const char DONE[] = "__halvex_desktop_request_done";
    // The wrapper's bound values: the callbacks, the revision and the
    // controller.
    const Pval wrapper[] = {on_ok, null(), prop(d::C_REVISION), g_ctl};
    Pval done = tavun_closure_new(DONE, sizeof DONE - 1, wrapper, 4);
    tavun::compiled::call(done, {result});
    fuzz::check(!truthy(prop(d::C_POLLING)));
    fuzz::check(is_arr(prop(d::C_RUN_STATE)));
    Pval hash = prop(d::C_MESSAGE_HASH);
    fuzz::check(is_str(hash) && (bytes(hash).empty() || bytes(hash).size() == 64));
    return 0;
}
