// runtime: start-up of a thread (tavun_init), PHP constants, the
// superglobals, the request state they are built from, and the directories
// behind __DIR__, __FILE__ and __PUBLIC__.
//
// Constants live in the class table's per-heap constant table; names are
// exact bytes. Array values are marked shared (copy-on-write) when stored and
// whenever they are read. __PUBLIC__ is the public directory.
//
// Superglobals: the program registers a routine that gives the address of the
// calling thread's slot for $_SESSION (0), $_COOKIE (1), $_FILES (2),
// $_REQUEST (3) and $_ENV (4); tavun_init_superglobals fills them from the
// thread's request state. $_GET, $_POST and $_SERVER have no slot: compiled
// code reads them from the request state through their entry points (empty
// arrays when the thread serves no request, as in the run-once mode).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/pval.h"

namespace tavun::gc {
class PublishedRoots;
}  // namespace tavun::gc

namespace tavun::runtime {

// ---- request state (filled by the HTTP server for each request) ----------

struct Cookie {
    std::string name;
    std::string value;
};

struct UploadedFile {
    std::string field;         // the form field's name ("doc", "doc[]", "doc[a]")
    std::string client_name;   // the client's file name
    std::string content_type;  // as the client declared it
    std::string tmp_path;      // where the upload is stored
    int64_t size = 0;
    int64_t error = 0;
};

struct RequestState {
    std::vector<Cookie> cookies;
    std::vector<UploadedFile> files;
    Pval get = value::null();     // the $_GET array, or null when missing
    Pval post = value::null();    // the $_POST array, or null when missing
    Pval server = value::null();  // the $_SERVER array, or null when missing
};

// The request the calling thread serves; null when it serves none. The state
// is owned by the caller and must outlive its use.
void set_request_state(const RequestState* state);
const RequestState* request_state();
// Root source of the module: the current request's three arrays.
void publish_request_arrays(gc::PublishedRoots& out);

struct SessionState {
    bool exists = false;
    bool active = false;
};
void set_session_state(const SessionState* state);

// ---- superglobals -----------------------------------------------------------

enum : uint32_t { SG_SESSION = 0, SG_COOKIE = 1, SG_FILES = 2, SG_REQUEST = 3, SG_ENV = 4, SG_COUNT = 5 };
// The calling thread's slot through the routine the program registered with
// tavun_register_superglobals (the collector keeps it and publishes the
// slots as roots), or null (no routine, or the routine has none).
Pval* superglobal_slot(uint32_t index);
// Fills the five slots from the thread's request state.
void init_superglobals();

// ---- constants --------------------------------------------------------------
// The table itself is the class table's (objects::define_constant and
// friends, with the collector's root visit and heap release); these add
// define()'s warnings and constant()'s checks.

// define(): false (after a warning) for __PUBLIC__ and for a name the
// calling heap already has.
bool define_constant(std::string_view name, Pval value);
bool constant_defined(std::string_view name);
// A compiled constant reference or constant(): raises Error for an undefined
// name (errors::Raise).
Pval lookup_constant(std::string_view name);
// constant(): a "Class::NAME" text raises Error (class constants are
// compiled); otherwise lookup_constant.
Pval constant_by_name(std::string_view name);
// The built-ins define(name, value, case_insensitive), defined(name) and
// constant(name): the name's string form, then the functions above.
Pval define_value(Pval name, Pval value);
Pval defined_value(Pval name);
Pval constant_value(Pval name);

// ---- directories --------------------------------------------------------------

// The public directory (application root + "/public"); raises Error with the
// kept message when the application root could not be resolved.
std::string public_dir();
// Forces the one-time computation of the application root (kept value or
// kept error).
void initialize_app_paths();
// The base of __DIR__ and __FILE__.
const std::string& magic_base_dir();
std::string magic_dir(const char* rel, size_t len);
std::string magic_file(const char* rel, size_t len);
// The process arguments, the program path first, as valid UTF-8.
std::vector<std::string> process_args();

// ---- start-up ------------------------------------------------------------------

// The runtime's start on a thread. Once per process: loads the workspace
// root and moves the working directory into it (a workspace that is set but
// unusable ends the process with a message naming it), then computes the
// application root inside it.
void init_thread();
bool thread_initialised();
// The value of __PUBLIC__ (the runtime record's public_dir hook): the public
// directory once a thread has started the runtime, null before (the
// constant is then undefined).
Pval public_dir_constant();

}  // namespace tavun::runtime
