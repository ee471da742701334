// The whole client as the executable runs it: every module registered
// through the top-level script, and the controller chosen by the
// configuration. Compiled with HALVEX_PHONE_LAYOUT=1 for the phone build
// (halvex-phone), which defines the layout's constant HALVEX_MOBILE.
#include "client_program.h"

#include "api.h"
#include "app.h"
#include "apps.h"
#include "desktop.h"
#include "phone.h"
#include "entry.h"
#include "program.h"
#include "std_lib.h"
#include "ui.h"

namespace halvex::program {

using namespace tavun::std_lib;

void register_client_modules() {
#if HALVEX_PHONE_LAYOUT
    // The phone build: the layout's constant, which the configuration reads.
    // A script run once per request (serve mode) finds it defined already.
    if (!truthy(tavun_fn_defined(str("HALVEX_MOBILE")))) tavun_fn_define(str("HALVEX_MOBILE"), boolean(true));
#endif
    halvex::apps::register_apps_classes();
    halvex::api::register_api_classes();
    halvex::ui::register_ui_classes();
    // The desktop controller's classes, with the connectors, the launcher,
    // the account centre and the market they build.
    halvex::desktop::register_desktop_classes();
}

void start_client(Pval config) {
    static const char DESKTOP[] = "Halvex\\Client\\Controller\\AppController";
    static const char PHONE[] = "Halvex\\Client\\Controller\\MobileController";
    // 0 config, 1 class name, 2 controller
    Frame<3> f;
    f.enter_with({config});
    const bool phone = truthy(halvex::app::prop(f[0], "mobile"));
    f[1] = str(phone ? PHONE : DESKTOP);
    f[2] = tavun_new_dyn(f[1], &f[0], 1);
    current_globals()->slots[halvex::app::GLOBAL_APP] = f[2];
    // The class is known here, so its run is called as compiled code calls
    // a method it can resolve: directly. Through the dynamic dispatch the
    // UI loop would run inside that call's native borrow as well as its
    // own, and a loop nested in a second borrow cannot lend its own back
    // between its turns: the collector would never run while the window is
    // open, and every reply a page let go of would stay in memory.
    if (phone)
        halvex::phone::phone_run(f[2]);
    else
        halvex::desktop::controller_run(f[2]);
    f.leave();
}

void install() {
    halvex::app::set_client_modules(register_client_modules);
    halvex::app::set_client_start(start_client);
    halvex::app::set_window_required(true);
}

}  // namespace halvex::program
