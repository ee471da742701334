// entry.h - the executable's entry: its command line, the start-up order of
// the runtime, the two run modes (run once, or serve HTTP with the script
// entry run once per request) and the client's top-level script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavun.h"

namespace halvex::app {

// ---- command line ----

// "--help" or exactly "-h" print the usage (usage_text) and end with status
// 0 before the runtime starts.
// "--headless" runs the client without a window, as the environment's
// TAVUN_UI_HEADLESS does; "--serve" or exactly "-s" serve; "--port" or exactly "-p" take the next
// argument as the port, a decimal number from 1 to 65535; "--host" takes the
// next argument as the address to bind. An option's value is never one of
// these eight options, so "--port --serve" still serves (and fails for the
// missing port). Any other argument is skipped; later options override
// earlier ones.
struct CommandLine {
    bool serve = false;
    bool headless = false;
    bool help = false;
    uint16_t port = 8080;
    const char* host = "0.0.0.0";  // the argv element itself
    bool failed = false;
    char error[200] = {};  // the message for a command line that cannot be used
};
CommandLine parse_command_line(int argc, char** argv);
// The usage that --help prints: the command line and the environment
// variables the client reads, named by the executable's file name.
std::string usage_text(const char* program);

// ---- run modes ----

// Serves HTTP on host:port, running `entry` once per request; returns 0 once
// the server has stopped, anything else when it could not serve (a failed
// bind among others), after writing its message to standard error.
using ServeFn = int (*)(const char* host, size_t host_len, uint16_t port, const void* entry);
// The executable passes the runtime's server, tavun_http_serve.

// True once main has chosen serve mode, for every thread of the process.
bool serve_mode();

// Start-up, in its fixed order: the interface-version check (abort unless
// it matches), registration of the program and of the script entry, the
// collector, the runtime, registration once more.
void start_runtime();

// Whether a run once needs a window: the executable sets it, so that
// without a display (and without --headless or the environment's headless
// switch) it ends with a message instead of running its pages unseen.
void set_window_required(bool required);

// In run once, just before the client's start: true when it may start;
// false, after the message on standard error, when a window is required and
// no display answers (client_main then returns 1).
bool client_may_start();

// The message of a run once that needs a window and has no display; `why`
// is the window system's reason ("DISPLAY is not set", ...).
std::string no_display_message(const char* why);

// The process entry: command line, start-up, the chosen mode, shutdown.
// Returns the exit status: 0, 2 for a command line that cannot be used, 1
// when serve mode could not serve or a window is required and no display
// answers (the configuration is built first, so that a bad origin still
// ends the process through the uncaught-exception line with 255).
int client_main(int argc, char** argv, ServeFn serve);

// ---- the compiled script ----

extern "C" Pval script_entry(void);

// What the top-level script does with the configuration in run-once mode:
// it starts the client (the executable sets the desktop controller's start;
// by default the stores are built and the session read back). Serve mode never calls
// it, so a request never opens a window or enters the UI loop.
using ClientStart = void (*)(Pval config);
void set_client_start(ClientStart start);
void start_client_stores(Pval config);

// What the top-level script registers beyond the start-up classes: every
// module's functions, closures and class rows (the executable sets it; by
// default nothing more). The classes the modules hand over are registered in
// id order after them.
using ClientModules = void (*)();
void set_client_modules(ClientModules modules);
// The registration steps of the script: the library's functions, the
// modules' functions and closures, the ten runtime built-ins, then every
// class in id order with its methods and initializer.
void register_client_code();

// The top-level script: registration, the "{main}" frame, the global slots,
// the library's constants, the configuration (slot 39) and, in run-once
// mode, the client's start.
void top_level_script();

// The slots of the globals block the script uses.
constexpr int GLOBAL_APP = 38;
constexpr int GLOBAL_CONFIG = 39;

}  // namespace halvex::app
