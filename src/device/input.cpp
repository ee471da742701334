#include "device/input.h"

#include <atomic>
#include <charconv>
#include <string>

#include "device/virtual.h"
#include "value/pval.h"

namespace tavun::device::input {

namespace {

std::atomic<bool> g_blocked{false};

const char* flag(bool b) { return b ? "true" : "false"; }

// A float with exactly `digits` decimals, independent of the C locale.
std::string fixed(double v, int digits) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    return std::string(buf, r.ptr);
}

// The log line of an injecting method, read from its arguments; empty for
// a name that is not one.
std::string injection_line(std::string_view m, Args args) {
    if (m == "keyevent")
        return "input: key_event vk=" + std::to_string(i_arg(args, 0, 0)) + " scan=" +
               std::to_string(i_arg(args, 1, 0)) + " down=" + flag(b_arg(args, 2, true)) +
               " ext=" + flag(b_arg(args, 3, false));
    if (m == "typetext") return "input: type_text \"" + s_arg(args, 0, "") + "\"";
    if (m == "mousemove") {
        const int64_t display = i_arg(args, 3, 0);
        return "input: mouse_move x=" + fixed(f_arg(args, 0, 0), 4) + " y=" + fixed(f_arg(args, 1, 0), 4) +
               " norm=" + flag(b_arg(args, 2, true)) + " disp=" + std::to_string(display < 0 ? 0 : display);
    }
    if (m == "mousewheel")
        return "input: mouse_wheel dx=" + fixed(f_arg(args, 0, 0), 2) + " dy=" + fixed(f_arg(args, 1, 0), 2);
    if (m == "mousebutton")
        return "input: mouse_button btn=" + std::to_string(i_arg(args, 0, 0)) + " down=" + flag(b_arg(args, 1, true));
    return {};
}

}  // namespace

bool is_supported() { return is_virtual(); }

bool blocked() { return g_blocked.load(); }

Answer call_static(std::string_view, std::string_view m, Args args) {
    if (m == "setblocked") {
        const bool on = b_arg(args, 0, true);
        g_blocked.store(on);
        if (is_virtual()) push_log(std::string("input: set_blocked ") + flag(on));
        return Answer::of(value::boolean(true));
    }
    if (m == "isblocked") return Answer::of(value::boolean(g_blocked.load()));
    if (m == "isavailable" || m == "issupported") return Answer::of(value::boolean(is_supported()));
    if (m == "sendsas") {
        if (!is_virtual()) return Answer::fail(std::string(NO_SAS));
        push_log("input: send_sas");
        return Answer::of(value::boolean(true));
    }
    std::string line = injection_line(m, args);
    if (line.empty()) return Answer::declined();
    if (!is_virtual()) return Answer::fail(std::string(NO_INJECTION));
    push_log(std::move(line));
    return Answer::of(value::boolean(true));
}

}  // namespace tavun::device::input
