// The client executable as the session test starts it: halvex's own entry,
// with the one build setting a release build carries and a test must give
// itself, the trusted key set, taken from HALVEX_TEST_TRUSTED_KEYS (base64
// of {key id: PEM}, the key the test signs its packages with). The
// production executable has no such variable: its keys are fixed when it
// is built.
#include <cstdlib>

#include "app.h"
#include "client_program.h"
#include "entry.h"

int main(int argc, char** argv) {
    if (const char* keys = std::getenv("HALVEX_TEST_TRUSTED_KEYS")) halvex::app::build_settings().trusted_keys = keys;
    halvex::program::install();
    return halvex::app::client_main(argc, argv, tavun_http_serve);
}
