// The client's headless demonstration, for the main job on a machine
// without a display: halvex's own entry (the same registration, the same
// configuration from the environment, the same controller), run headless,
// and then, on the UI thread, a person's first steps driven by widget ids
// through the UI's input entries: the sign-in form filled in and sent, then
// the UI ticked (and the API client's workers waited for) until the library
// shows the applications. The library's frame is written as PNG, and one
// line says where the client is. Built twice, like the client: with the
// desktop layout (halvex_demo_headless) and the phone layout
// (halvex_demo_headless_phone).
//
//   halvex_demo_headless --picture PATH [--email E --password P]
//
// Exit status 0 once the picture is written; 1 when the client does not
// reach the library within a minute (what it shows then is printed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "client_program.h"
#include "demo_backend.h"
#include "desktop.h"
#include "entry.h"
#include "std_lib.h"
#include "ui.h"
#include "widget_tree.h"

namespace {

using namespace tavun::std_lib;
using client_test::Box;
namespace tree = client_test::widget_tree;

std::string g_picture, g_email = "ada@example.com", g_password = "demo-password";
int g_status = 1;

struct Driver {
    Pval window;

    std::string xml() const {
        ui_canvas_render(window);
        return std::string(bytes(halvex::ui::widget_call(window, "exportXml", {})));
    }
    // Ticks the UI in 50 ms steps of real time (the API client's workers
    // answer in real time) until `done` holds or `seconds` pass.
    template <class F>
    bool until(F&& done, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ui_tick(tavun_pval_null(), tavun_pval_int(50));
            ui_drain_main_queue();
        }
        return done();
    }
    bool shows(const std::string& id) { return tree::element_of(xml(), id) != std::string::npos; }
    bool click(const std::string& id) {
        const std::optional<Box> b = tree::box(xml(), id);
        if (!b) return false;
        for (const char* kind : {"down", "up"})
            ui_pointer_event(window, str(kind), tavun_pval_int(b->cx()), tavun_pval_int(b->cy()), tavun_pval_int(0));
        ui_drain_main_queue();
        return true;
    }
    bool type(const std::string& id, const std::string& text) {
        if (!click(id)) return false;
        ui_canvas_type_text(window, str(text));
        ui_drain_main_queue();
        return true;
    }
};

// The library with a tile for each of the demonstration's applications.
bool library_shown(const std::string& xml) {
    if (tree::element_of(xml, "auth-submit") != std::string::npos) return false;
    for (const char* id : {"open-1", "open-2", "open-3"})
        if (tree::element_of(xml, id) == std::string::npos) return false;
    for (const char* name : demo::APPLICATIONS)
        if (xml.find(name) == std::string::npos) return false;
    return true;
}

void start_and_drive(Pval config) {
    halvex::program::start_client(config);  // headless: renders the first frame and returns
    const Pval controller = current_globals()->slots[halvex::app::GLOBAL_APP];
    Driver d{tavun_object_get_prop(controller.payload, controller.tag, halvex::desktop::C_WINDOW)};
    const bool phone = truthy(halvex::app::prop(config, "mobile"));
    const char* layout = phone ? "phone" : "desktop";
    if (!d.until([&] { return d.shows("auth-submit"); })) {
        std::fprintf(stderr, "halvex (%s layout, headless): no sign-in page; the window shows:\n%s\n", layout,
                     d.xml().c_str());
        return;
    }
    if (!d.type("auth-email", g_email) || !d.type("auth-password", g_password) || !d.click("auth-submit")) {
        std::fprintf(stderr, "halvex (%s layout, headless): the sign-in form has no e-mail, password or submit\n",
                     layout);
        return;
    }
    if (!d.until([&] { return library_shown(d.xml()); })) {
        std::fprintf(stderr, "halvex (%s layout, headless): signed in, but the library did not appear; the window "
                     "shows:\n%s\n", layout, d.xml().c_str());
        return;
    }
    // A few more ticks, so that what the replies started (icons, counts)
    // has been drawn.
    for (int i = 0; i < 10; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ui_tick(tavun_pval_null(), tavun_pval_int(50));
        ui_drain_main_queue();
    }
    ui_canvas_render(d.window);
    const Pval written = ui_canvas_export_png(d.window, str(g_picture));
    if (!is_int(written) || int_of(written) <= 0) {
        std::fprintf(stderr, "halvex (%s layout, headless): could not write %s\n", layout, g_picture.c_str());
        return;
    }
    std::string names;
    for (const char* name : demo::APPLICATIONS) names += std::string(names.empty() ? "" : ", ") + name;
    std::printf("halvex (%s layout, headless) signed in as %s and is on the library page with %s; its picture: %s\n",
                layout, g_email.c_str(), names.c_str(), g_picture.c_str());
    g_status = 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; i++) {
        const bool valued = i + 1 < argc;
        if (!std::strcmp(argv[i], "--picture") && valued) g_picture = argv[++i];
        else if (!std::strcmp(argv[i], "--email") && valued) g_email = argv[++i];
        else if (!std::strcmp(argv[i], "--password") && valued) g_password = argv[++i];
        else rest.push_back(argv[i]);
    }
    if (g_picture.empty()) {
        std::fprintf(stderr, "usage: %s --picture PATH [--email E --password P]\n", argv[0]);
        return 2;
    }
    ::setenv("TAVUN_UI_HEADLESS", "1", 1);
    halvex::program::install();
    halvex::app::set_client_start(start_and_drive);
    const int status = halvex::app::client_main(static_cast<int>(rest.size()), rest.data(), tavun_http_serve);
    return status ? status : g_status;
}
