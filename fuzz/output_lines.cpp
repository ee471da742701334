// libFuzzer target of the command-output splitter. It may not crash; no line
// holds a LF or ends in trailing white space (VT aside); the lines are as
// many as the LFs, or one more when the output does not end in LF.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "process_control/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = tavun::process_control::split_output_lines(input);
    size_t lfs = 0;
    for (char c : input) lfs += c == '\n';
    size_t pieces = lfs + 1;
    // The last piece is dropped when it is empty after one CR is removed.
    size_t last = input.rfind('\n');
    std::string_view tail = last == std::string_view::npos ? input : input.substr(last + 1);
    if (tail.empty() || tail == "\r") pieces--;
    if (lines.size() != pieces) std::abort();
    for (const std::string& l : lines) {
        if (l.find('\n') != std::string::npos) std::abort();
        if (!l.empty() && std::string_view(" \t\f\r").find(l.back()) != std::string_view::npos) std::abort();
    }
    return 0;
}
