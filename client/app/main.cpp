// The process entry of the client executable.
#include "entry.h"

int main(int argc, char** argv) { return halvex::app::client_main(argc, argv, halvex::app::serve_unavailable); }
