// entry.h - the executable's entry: its command line, the start-up order of
// the runtime, the two run modes (run once, or serve HTTP with the script
// entry run once per request) and the client's top-level script.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavun.h"

namespace halvex::app {

// ---- command line ----

// "--serve" or exactly "-s" serve; "--port" or exactly "-p" take the next
// argument as the port, a decimal number from 1 to 65535; "--host" takes the
// next argument as the address to bind. An option's value is never one of
// these five options, so "--port --serve" still serves (and fails for the
// missing port). Any other argument is skipped; later options override
// earlier ones.
struct CommandLine {
    bool serve = false;
    uint16_t port = 8080;
    const char* host = "0.0.0.0";  // the argv element itself
    bool failed = false;
    char error[200] = {};  // the message for a command line that cannot be used
};
CommandLine parse_command_line(int argc, char** argv);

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

// The process entry: start-up, command line, the chosen mode, shutdown.
// Returns the exit status: 0, 2 for a command line that cannot be used, 1
// when serve mode could not serve.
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

// The top-level script: registration, the "{main}" frame, the global slots,
// the configuration (slot 39) and, in run-once mode, the client's start.
void top_level_script();

// The slots of the globals block the script uses.
constexpr int GLOBAL_APP = 38;
constexpr int GLOBAL_CONFIG = 39;

}  // namespace halvex::app
