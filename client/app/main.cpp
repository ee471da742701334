// The process entry of the client executable.
#include "entry.h"

int main(int argc, char** argv) { return halvex::app::client_main(argc, argv, tavun_http_serve); }
