// The process entry of the client executable: run once, it opens the
// desktop window (the phone layout for a phone configuration) and runs
// until the window closes; without a display it says so and ends.
#include "client_program.h"
#include "entry.h"

int main(int argc, char** argv) {
    halvex::program::install();
    return halvex::app::client_main(argc, argv, tavun_http_serve);
}
