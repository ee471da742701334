// The process entry of the client executable: run once, it starts the
// desktop controller (the phone one for a phone configuration).
#include "desktop.h"
#include "entry.h"

int main(int argc, char** argv) {
    halvex::app::set_client_start(halvex::desktop::start_desktop_client);
    return halvex::app::client_main(argc, argv, tavun_http_serve);
}
