// The executable's entry and the script entry: the start-up order of the
// runtime, the command line and the two run modes.
#include "entry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "program.h"

namespace halvex::app {

namespace {

std::atomic<bool> g_serve_mode{false};
std::atomic<bool> g_window_required{false};
std::atomic<bool> g_started{true};  // false once a run once could not start the client

// A decimal number from 1 to 65535, digits only.
bool parse_port(const char* s, uint16_t* out) {
    if (!*s) return false;
    uint32_t v = 0;
    for (const char* p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        if (v > 65535) return false;
    }
    if (v == 0) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // --port, -p and --host take the next argument, whatever it is; as
        // the last argument they are skipped and the default stays.
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(a, "--serve") || !std::strcmp(a, "-s")) {
            cl.serve = true;
        } else if (!std::strcmp(a, "--headless")) {
            cl.headless = true;
        } else if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            cl.help = true;
        } else if (!std::strcmp(a, "--port") || !std::strcmp(a, "-p")) {
            if (!has_value) continue;
            // A value that is no port from 1 to 65535 is refused rather than
            // cut to 16 bits (70000 would serve on 4464, "abc" on a port the
            // system picks).
            if (!parse_port(argv[++i], &cl.port)) {
                std::snprintf(cl.error, sizeof cl.error, "%s takes a port number from 1 to 65535, not \"%.80s\"", a,
                              argv[i]);
                cl.failed = true;
                return cl;
            }
        } else if (!std::strcmp(a, "--host")) {
            if (has_value) cl.host = argv[++i];
        }
    }
    return cl;
}

bool serve_mode() { return g_serve_mode.load(std::memory_order_acquire); }

extern "C" Pval script_entry(void) {
    if (tavun_gc_native_adapters_abi() != TAVUN_NATIVE_ADAPTERS_ABI) std::abort();
    register_program();
    tavun_register_gc_script_entry(TAVUN_SCRIPT_ENTRY_ABI, reinterpret_cast<const void*>(&script_entry));
    tavun_gc_start(TAVUN_GC_PROTOCOL);
    top_level_script();
    return tavun_pval_null();
}

void start_runtime() {
    if (tavun_gc_native_adapters_abi() != TAVUN_NATIVE_ADAPTERS_ABI) std::abort();
    register_program();
    tavun_register_gc_script_entry(TAVUN_SCRIPT_ENTRY_ABI, reinterpret_cast<const void*>(&script_entry));
    tavun_gc_start(TAVUN_GC_PROTOCOL);
    tavun_init();
    register_program();
}

void set_window_required(bool required) { g_window_required.store(required); }

bool client_may_start() {
    char why[160] = {};
    if (g_window_required.load() && tavun_ui_window_system(why, sizeof why) < 0) {
        // Without a display the pages would run unseen on the stand-in
        // window system's clock: say so and stop before the client starts.
        std::fprintf(stderr, "%s\n", no_display_message(why).c_str());
        g_started.store(false);
        return false;
    }
    return true;
}

std::string no_display_message(const char* why) {
    return std::string("halvex: no display to open the window on (") + why +
           "); start it in a desktop session, or with --headless (or TAVUN_UI_HEADLESS=1) to run without a window";
}

std::string usage_text(const char* program) {
    std::string name = program && *program ? program : "halvex";
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    return "usage: " + name + " [--headless]\n"
           "       " + name + " --serve [--host ADDRESS] [--port PORT]\n"
           "\n"
           "Opens the client's window (halvex: the desktop layout, halvex-phone: the phone\n"
           "layout) and runs until it is closed.\n"
           "  --headless         run without a window (as TAVUN_UI_HEADLESS=1 does)\n"
           "  --serve, -s        serve HTTP, running the client's script once per request\n"
           "  --host ADDRESS     the address to serve on (0.0.0.0)\n"
           "  --port, -p PORT    the port to serve on, 1 to 65535 (8080)\n"
           "  --help, -h         print this and end\n"
           "\n"
           "Environment:\n"
           "  HALVEX_CLIENT_ORIGIN  the backend's origin (" + std::string(build_settings().default_origin) + ");\n"
           "                        plain HTTP only to a loopback host\n"
           "  HALVEX_CLIENT_DATA    the folder the client keeps its data under ($HOME;\n"
           "                        for the phone layout the temporary folder)\n"
           "  TAVUN_UI_HEADLESS     set: run without a window\n"
           "  DISPLAY               the X display the window opens on\n";
}

int client_main(int argc, char** argv, ServeFn serve) {
    CommandLine cl;
    if (argc >= 2) cl = parse_command_line(argc, argv);
    if (!cl.failed && cl.help) {
        // Before the runtime starts: asking how to start it needs neither a
        // display nor a configuration.
        std::fputs(usage_text(argv[0]).c_str(), stdout);
        return 0;
    }
    // The headless switch is the environment's, which the UI reads; it is
    // set before the runtime starts so that every thread sees it.
    if (!cl.failed && cl.headless) ::setenv("TAVUN_UI_HEADLESS", "1", 1);
    start_runtime();
    int status = 0;
    if (cl.failed) {
        std::fprintf(stderr, "%s\n", cl.error);
        status = 2;
    } else if (cl.serve) {
        g_serve_mode.store(true, std::memory_order_release);
        if (serve(cl.host, std::strlen(cl.host), cl.port, reinterpret_cast<const void*>(&script_entry)) != 0)
            status = 1;
    } else {
        script_entry();
        if (!g_started.load()) status = 1;
    }
    tavun_shutdown();
    tavun_gc_finish(TAVUN_GC_PROTOCOL);
    return status;
}

}  // namespace halvex::app
