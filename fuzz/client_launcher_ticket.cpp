// The launcher's reading of a launch-ticket answer over arbitrary `data`:
// the opening either ends (its busy mark removed) with exactly one notice,
// or waits for a build whose record names an id of "bld" and 40 lower-case
// hex digits and the one status path of that id; nothing is downloaded or
// started from an answer that no trusted key signed (the build trusts none).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "common.h"
#include "launcher.h"
#include "std_lib.h"

using namespace tavun::std_lib;
namespace launcher = halvex::launcher;

namespace {

int g_notices = 0;
Pval g_config{};

Pval count_notice(Pval) {
    g_notices++;
    return null();
}

Pval table(Pval self, uint32_t slot) { return tavun_object_get_prop(self.payload, self.tag, slot); }

bool build_id_form(std::string_view s) {
    if (s.size() != 43 || s.substr(0, 3) != "bld") return false;
    for (char c : s.substr(3))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confine_files();
    register_program();
    register_functions();
    halvex::app::register_start_up_classes();
    halvex::apps::register_apps_classes();
    halvex::api::register_api_classes();
    launcher::register_launcher_classes();
    tavun::compiled::register_function("fuzz_count_notice", count_notice, 1);
    setenv("HALVEX_CLIENT_DATA", (std::string(getenv("TAVUN_SANDBOX_DIR")) + "/data").c_str(), 1);
    g_config = halvex::app::client_config_new(absent());
    tavun_gc_roots_static(&g_config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    Pval text = str(std::string_view(reinterpret_cast<const char*>(data), size));
    Pval decoded = tavun_fn_json_decode(text, boolean(true), absent(), absent());
    Pval result = tavun_new_array();
    result = tavun_array_set(result, str("ok"), boolean(true));
    result = tavun_array_set(result, str("data"), decoded);
    Pval api = halvex::api::api_client_new(g_config);
    Pval self = launcher::launcher_new(g_config, api, null());
    tavun_object_set_prop(self.payload, self.tag, launcher::L_BUSY,
                          tavun_array_set(tavun_new_array(), str("app1"), integer(0)));
    g_notices = 0;
    Pval notice = tavun_closure_new("fuzz_count_notice", 17, nullptr, 0);
    launcher::launcher_ticket_answer(result, str("app1"), str("u1"), str("n"), notice, null(), boolean(false), str(""),
                                     integer(0), self);
    fuzz::check(tavun_array_count(table(self, launcher::L_DOWNLOADS)) == 0);
    fuzz::check(tavun_array_count(table(self, launcher::L_STARTS)) == 0);
    fuzz::check(g_notices == 1);
    Pval record = tavun_array_get_quiet(table(self, launcher::L_BUILDS), str("app1"));
    const bool busy = tavun_array_key_exists(str("app1"), table(self, launcher::L_BUSY));
    fuzz::check(busy == is_arr(record));
    if (is_arr(record)) {
        Pval id = tavun_array_get_quiet(record, str("id"));
        fuzz::check(is_str(id) && build_id_form(bytes(id)));
        Pval url = tavun_array_get_quiet(record, str("url"));
        fuzz::check(identical(url, cat({"/api/v1/builds/", bytes(id), "?app_id=app1"})));
    }
    return 0;
}
