// device/apple/command: the system commands the backends start (`say`,
// `osascript`, `lp`, `lpstat`): found on PATH, every argument its own
// (no shell), standard input from /dev/null, standard output and error
// collected apart, waited for. The sandbox is asked before a command runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavun::device::apple {

struct CommandResult {
    bool started = false;
    std::string error;  // why it did not start (the system's text, or the sandbox's)
    bool exited = false;  // ended by a normal exit
    int code = -1;        // its exit code
    std::string out, err;
    bool ok() const { return started && exited && code == 0; }
};

CommandResult run_command(const std::vector<std::string>& argv);
// The bytes as UTF-8 (invalid sequences replaced), trimmed of white space.
std::string trimmed_text(std::string_view bytes);

}  // namespace tavun::device::apple
