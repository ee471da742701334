// The shell command built-ins (see process_control.h).
#include <string>
#include <vector>

#include "gc/native_borrow.h"
#include "process_control/process_control.h"
#include "process_control/shell.h"
#include "output/output.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::process_control {

namespace {

Pval last_line(const std::vector<std::string>& lines) {
    return lines.empty() ? value::empty_string() : value::from_str(lines.back());
}

}  // namespace

Pval exec(Pval command, Pval output) {
    std::string text = value::to_string_lossy(command);
    std::optional<ShellRun> run = run_shell(text, {output});
    return gc::with_native_borrow([&] {
        if (!run) return value::list_from_values({value::boolean(false), output, value::integer(-1)});
        std::vector<std::string> lines = split_output_lines(run->output);
        TavunArray a = type_code(output) == TAVUN_T_ARRAY ? value::array_block(output)->clone()
                                                          : TavunArray::with_capacity(lines.size());
        for (const std::string& l : lines) a.push(value::from_str(l));
        Pval arr = value::from_array(a);
        return value::list_from_values({last_line(lines), arr, value::integer(run->exit_code)});
    });
}

Pval system(Pval command) {
    std::string text = value::to_string_lossy(command);
    std::optional<ShellRun> run = run_shell(text);
    if (run) output::echo_bytes(run->output);
    return gc::with_native_borrow([&] {
        if (!run) return value::list_from_values({value::boolean(false), value::integer(-1)});
        std::vector<std::string> lines = split_output_lines(run->output);
        return value::list_from_values({last_line(lines), value::integer(run->exit_code)});
    });
}

Pval passthru(Pval command) {
    std::string text = value::to_string_lossy(command);
    std::optional<ShellRun> run = run_shell(text);
    if (run) output::echo_bytes(run->output);
    return gc::with_native_borrow([&] {
        if (!run) return value::list_from_values({value::boolean(false), value::integer(-1)});
        return value::list_from_values({value::null(), value::integer(run->exit_code)});
    });
}

Pval shell_exec(Pval command) {
    std::string text = value::to_string_lossy(command);
    std::optional<ShellRun> run = run_shell(text);
    if (!run) return value::boolean(false);
    if (run->output.empty()) return value::null();
    return gc::with_native_borrow([&] { return value::from_string(std::move(run->output)); });
}

}  // namespace tavun::process_control
