// The client's top-level script, the code outside every class: it registers
// the compiled code, switches the runtime to release diagnostics, sets up
// the global slots, builds the client configuration and, in run-once mode,
// starts the client. It runs once per run, and once per request in serve
// mode, where it stops after the configuration: a request never creates
// windows or enters the UI loop.
#include <atomic>

#include "app.h"
#include "entry.h"
#include "program.h"
#include "std_lib.h"

namespace halvex::app {

using namespace tavun::std_lib;

namespace {
std::atomic<ClientStart> g_start{&start_client_stores};
}

void set_client_start(ClientStart start) { g_start.store(start ? start : &start_client_stores); }

void start_client_stores(Pval config) {
    // What the controller's constructor does with the stores: the session
    // store named "user", read at once to restore a session, and the draft
    // store.
    Frame<3> f;
    f.enter_with({config});
    f[1] = session_store_new(f[0], str("user"));
    session_store_get(f[1]);
    f[2] = draft_store_new(f[0]);
    f.leave();
}

void top_level_script() {
    static const char MAIN[] = "{main}";
    register_program();
    tavun_enable_release_diagnostics();
    register_functions();
    register_start_up_classes();
    tavun_push_call_frame(MAIN, sizeof MAIN - 1, "", 0, 0);
    // $_SERVER, $_GET and $_POST, held until the script ends.
    Frame<3> f;
    f.enter();
    f[0] = tavun_get_global_server();
    f[1] = tavun_get_global_get();
    f[2] = tavun_get_global_post();
    GlobalsBlock* g = current_globals();
    for (int i = GLOBAL_FIRST_SCRIPT_SLOT; i < PROGRAM_GLOBAL_SLOTS; i++) g->slots[i] = null();
    tavun_init_superglobals();
    Pval config = client_config_new(absent());
    current_globals()->slots[GLOBAL_CONFIG] = config;
    if (!serve_mode()) g_start.load()(current_globals()->slots[GLOBAL_CONFIG]);
    tavun_pop_call_frame();
    f.leave();
}

}  // namespace halvex::app
