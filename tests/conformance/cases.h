// Case files of the conformance harness.
//
// One expression per line, grouped by topic (one file per topic under
// cases/). Blank lines and lines starting with "#" are comments. A line may
// end with a departure marker:
//
//     intval("0x1A", 0)    #! departure: hexadecimal text is read as 0 here
//     | int(0)
//
// The marker names a deliberate difference of this system from PHP with a
// one-line reason; the lines after it that start with "| " hold this
// system's expected output, which is checked instead of php-cli's.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace conformance {

struct Case {
    int line = 0;             // 1-based line of the expression in its file
    std::string expression;
    bool departure = false;
    std::string reason;
    std::string expected;     // departures: this system's output
};

std::vector<Case> read_cases(const std::string& path);

// The time zone both sides run in: php-cli's date.timezone, and TZ for the
// process under test (set before the first case). A zone away from UTC with
// daylight saving, so a date case that ignores the zone shows.
inline constexpr const char* ZONE = "Asia/Shanghai";

// The php-cli options of the run.
std::string php_options();

// The PHP script that evaluates every case with php-cli and prints, per
// case, a separator line, then each diagnostic as "Label: message", then the
// var_dump of the result or "Exception: Class: message".
std::string php_script(const std::vector<Case>& cases);
// The same for the cases from index `first` on (separators keep their index),
// with `prelude` (PHP code without the opening tag) run before the first case.
std::string php_script(const std::vector<Case>& cases, size_t first, const std::string& prelude = "");

// Runs php-cli on the script; splits its output per case. A case php-cli
// dies in (by a signal) gets its reason in `lost` ("php-cli crashed (signal
// N)", "" for the others) and no output; the cases after it run in a new
// php-cli, so a crash costs only its case. Returns false when php-cli is not
// available.
// `prelude`: a topic's cases/<topic>.php, the php-cli definitions of
// functions the runtime has natively (written on php-cli's own extensions).
bool run_php(const std::vector<Case>& cases, std::vector<std::string>& outputs, std::vector<std::string>& lost,
             const std::string& prelude = "");

// Recorded php-cli outputs (cases/<topic>.expected): one block per case,
// each introduced by "=== <line>".
std::map<int, std::string> read_recorded(const std::string& path);
void write_recorded(const std::string& path, const std::vector<Case>& cases, const std::vector<std::string>& outputs);

}  // namespace conformance
