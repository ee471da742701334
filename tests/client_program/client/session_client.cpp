// The client executable as the session test starts it: halvex's own entry,
// with the one build setting a release build carries and a test must give
// itself, the trusted key set, taken from HALVEX_TEST_TRUSTED_KEYS (base64
// of {key id: PEM}, the key the test signs its packages with). The
// production executable has no such variable: its keys are fixed when it
// is built.
//
// With HALVEX_TEST_FRAME_REQUEST naming a file, the UI thread looks for that
// file every 100 ms; when it is there, it removes it and writes the
// window's tree and frame as the start-up export check does (the next
// windowN.png in TAVUN_UI_CHECK_EXPORT), so that the test can hold the
// renderer's frame of any page against the window's picture.
#include <unistd.h>

#include <cstdlib>

#include "app.h"
#include "client_program.h"
#include "entry.h"
#include "std_lib.h"

void session_write_current_frame();  // session_frames.cpp

namespace {

using namespace tavun::std_lib;

constexpr char FRAME_CHECK[] = "__halvex_session_frame_check";

void arm_frame_check() {
    halvex::app::call_static("App", "setTimeout",
                             {integer(100), tavun_closure_new(FRAME_CHECK, sizeof FRAME_CHECK - 1, nullptr, 0)});
}

Pval frame_check() {
    const char* request = std::getenv("HALVEX_TEST_FRAME_REQUEST");
    if (request && ::unlink(request) == 0) session_write_current_frame();
    arm_frame_check();
    return null();
}

void start_with_frame_checks(Pval config) {
    if (std::getenv("HALVEX_TEST_FRAME_REQUEST")) {
        tavun::compiled::register_function(FRAME_CHECK, frame_check, 0);
        arm_frame_check();
    }
    halvex::program::start_client(config);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* keys = std::getenv("HALVEX_TEST_TRUSTED_KEYS")) halvex::app::build_settings().trusted_keys = keys;
    halvex::program::install();
    halvex::app::set_client_start(start_with_frame_checks);
    return halvex::app::client_main(argc, argv, tavun_http_serve);
}
