// process_control/shell: the one shell runner behind exec, system, passthru and
// shell_exec, and the splitter that turns command output into lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::process_control {

struct ShellRun {
    std::string output;     // the command's whole standard output
    int32_t exit_code = 0;  // exit status 0..255, -1 when a signal ended it
};

// Runs "/bin/sh -c command" with standard input and error inherited and
// standard output captured in full. Under an active sandbox nothing runs:
// the refusal is reported as a warning and the result is nothing. A shell
// that cannot be started is nothing too, without a message.
//
// The blocking part (start, read to the end, wait) touches no script value
// and runs with the calling thread's mutator parked, so collections on other
// threads go on while the command runs. Script values the caller still
// needs afterwards are published with the roots through `keep`.
std::optional<ShellRun> run_shell(const std::string& command, std::initializer_list<Pval> keep = {});

// The blocking part alone, without the sandbox check and without parking.
std::optional<ShellRun> run_shell_unchecked(const std::string& command);

// Cuts at every LF, drops one CR ending each piece, drops a last empty
// piece, and strips trailing space, tab, LF, FF and CR (not VT) from every
// line. Empty output gives no lines.
std::vector<std::string> split_output_lines(std::string_view bytes);

}  // namespace tavun::process_control
