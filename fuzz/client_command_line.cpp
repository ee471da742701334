// The client's command line over arbitrary arguments (the input split at
// NUL bytes): a usable command line has a port from 1 to 65535 and a host
// that is one of the arguments (or the default); an unusable one has a
// message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"halvex"};
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(cur);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    halvex::app::CommandLine cl = halvex::app::parse_command_line(static_cast<int>(argv.size()), argv.data());
    if (cl.failed) {
        fuzz::check(cl.error[0] != 0);
        return 0;
    }
    fuzz::check(cl.port >= 1);
    bool host_is_argument = std::strcmp(cl.host, "0.0.0.0") == 0;
    for (char* a : argv) host_is_argument = host_is_argument || a == cl.host;
    fuzz::check(host_is_argument);
    return 0;
}
