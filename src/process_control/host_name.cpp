// The host-name rule (see host_name.h).
#include "process_control/host_name.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "support/env.h"

namespace tavun::process_control {

std::string host_name() {
    if (std::optional<std::string> v = support::env_get("COMPUTERNAME")) return *v;
    if (std::optional<std::string> v = support::env_get("HOSTNAME")) return *v;
    std::ifstream in("/etc/hostname");
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        const char* ws = " \t\n\r\f\v";
        size_t b = s.find_first_not_of(ws);
        // A readable file with nothing but white space gives an empty name; "localhost" is kept
        // for a file that cannot be opened.
        if (b == std::string::npos) return std::string();
        size_t e = s.find_last_not_of(ws);
        // For " web1\n" b is 1 and e is 4, so four characters from position 1 remain: "web1".
        return s.substr(b, e - b + 1);
    }
    return "localhost";
}

}  // namespace tavun::process_control
