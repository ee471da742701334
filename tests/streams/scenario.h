// Stream scenarios: a few lines of PHP statements run one after another by
// the runtime and by php-cli, compared line by line.
//
// A line is `$var = EXPR` or `EXPR`, where EXPR is a call of a stream
// built-in (or of a test helper below) with literal, variable or nested call
// arguments. Each line prints its warnings ("W: message"), then either the
// value ("= " and a compact dump) or the exception ("E: Class: message").
// A line may end with `  #! reason | expected | expected ...`: a deliberate
// departure from php-cli, where our output for that line is the given lines.
//
// Helpers known to both sides:
//   fixture(name, bytes)  writes a file in the scenario's directory, gives its path
//   path(name)            the path of a name in that directory
//   contents(path)        a file's bytes, read without the stream built-ins
//   flk(h, op)            flock as [would_block, result]
//   fsc(h, format, n)     fscanf with n variables (initially "u") as [result, vars...]
#pragma once

#include <string>
#include <vector>

namespace streams_test {

struct LineResult {
    std::vector<std::string> ours;       // what the runtime printed
    std::vector<std::string> expected;   // php-cli's lines, or the departure's
    std::string source;
    bool departure = false;
};

// Runs the script in a fresh directory (the same for both sides). php-cli
// runs only when `with_php`; then `expected` holds its lines.
std::vector<LineResult> run_scenario(const std::string& name, const std::string& script, bool with_php);

}  // namespace streams_test
