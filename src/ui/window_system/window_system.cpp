// Choosing the thread's window system (see window_system.h).
#include "ui/window_system/window_system.h"

#include <cstdio>
#include <cstdlib>

#include "process_control/process.h"
#include "ui/mod/headless.h"
#include "ui/webview/webkitgtk.h"
#include "support/script_local.h"
#include "ui/webview/webview.h"
#include "ui/window_system/fake/fake.h"
#include "ui/window_system/x11/x11.h"

namespace tavun::ui::ws {

namespace {
// The script thread's connection: a fiber's windows are its thread's, on the
// server connection the thread's loop serves.
struct Connection {
    std::unique_ptr<WindowSystem> current;
    // Set by choose() when X11 could not be opened, so a fake that was asked for or installed
    // leaves it false.
    bool no_server = false;
    std::string no_server_why;
};
const support::ScriptLocal<Connection> t_connection;

// The headless request is tested first, so such a run never tries X11 or records a missing server.
// After a failed open_x11 the reason is kept: with DISPLAY unset, no_server_why becomes "DISPLAY
// is not set".
std::unique_ptr<WindowSystem> choose(bool notice = true) {
    if (headless_requested()) return std::make_unique<FakeWindowSystem>();
    std::string why;
    if (std::unique_ptr<WindowSystem> x = open_x11(why)) {
        // Web views over X11 windows are WebKitGTK's.
        webview::set_engine_opener([]() -> webview::Engine* {
            std::string no;
            webview::Engine* e = webview::webkitgtk::open(no);
            if (!e) std::fprintf(stderr, "[Tavun Native UI] no web engine (%s)\n", no.c_str());
            return e;
        });
        return x;
    }
    if (notice) std::fprintf(stderr, "[Tavun Native UI] no window server (%s); running headless\n", why.c_str());
    t_connection->no_server = true;
    t_connection->no_server_why = why;
    return std::make_unique<FakeWindowSystem>();
}
}  // namespace

WindowSystem& current() {
    if (!t_connection->current) t_connection->current = choose();
    return *t_connection->current;
}

// Destroys the previous window system, so references obtained from current() dangle afterwards.
// The failure record is cleared because it described the replaced choice.
void install(std::unique_ptr<WindowSystem> ws) {
    t_connection->current = std::move(ws);
    t_connection->no_server = false;
    t_connection->no_server_why.clear();
}

bool window_server_missing() {
    // Called for its effect: the flag means nothing until a choice has been made.
    current();
    return t_connection->no_server;
}

Availability availability(std::string& why) {
    // The choice is stored, so a later current() reuses it and the notice stays unprinted.
    if (!t_connection->current) t_connection->current = choose(false);
    // Must come before the name test, since the fallback is also a fake and would read as
    // Headless.
    if (t_connection->no_server) {
        why = t_connection->no_server_why;
        return Availability::Missing;
    }
    return std::string_view(t_connection->current->name()) == "fake" ? Availability::Headless : Availability::Server;
}

void WindowSystem::show_buffer_changed(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height,
                                       double scale, std::optional<PixelArea>) {
    show_buffer(view, pixels, width, height, scale);
}

bool WindowSystem::launch_url_opener(const std::vector<std::string>& argv) {
    // Guards argv[0] and begin() + 1 below. A single element gives a command with empty args.
    if (argv.empty()) return false;
    process_control::ProcessSpec spec;
    spec.command = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    // The int64_t alternative of the result counts as started, anything else as failure.
    return std::holds_alternative<int64_t>(process_control::spawn_spec(spec));
}

}  // namespace tavun::ui::ws
