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
// The log lines of the injecting methods, read from their arguments.
std::string key_event_line(Args args) {
    return "input: key_event vk=" + std::to_string(i_arg(args, 0, 0)) + " scan=" + std::to_string(i_arg(args, 1, 0)) +
           " down=" + flag(b_arg(args, 2, true)) + " ext=" + flag(b_arg(args, 3, false));
}
std::string type_text_line(Args args) { return "input: type_text \"" + s_arg(args, 0, "") + "\""; }
std::string mouse_move_line(Args args) {
    const int64_t display = i_arg(args, 3, 0);
    return "input: mouse_move x=" + fixed(f_arg(args, 0, 0), 4) + " y=" + fixed(f_arg(args, 1, 0), 4) +
           " norm=" + flag(b_arg(args, 2, true)) + " disp=" + std::to_string(display < 0 ? 0 : display);
}
std::string mouse_wheel_line(Args args) {
    return "input: mouse_wheel dx=" + fixed(f_arg(args, 0, 0), 2) + " dy=" + fixed(f_arg(args, 1, 0), 2);
}
std::string mouse_button_line(Args args) {
    return "input: mouse_button btn=" + std::to_string(i_arg(args, 0, 0)) + " down=" + flag(b_arg(args, 1, true));
}

// An injecting method: refused outside the simulation, logged in it.
template <std::string (*Line)(Args)>
Answer inject(std::string_view, Args args) {
    std::string line = Line(args);
    if (!is_virtual()) return Answer::fail(std::string(NO_INJECTION));
    push_log(std::move(line));
    return Answer::of(value::boolean(true));
}

}  // namespace

bool is_supported() { return is_virtual(); }

bool blocked() { return g_blocked.load(); }

namespace {
Answer set_blocked(std::string_view, Args args) {
    const bool on = b_arg(args, 0, true);
    g_blocked.store(on);
    if (is_virtual()) push_log(std::string("input: set_blocked ") + flag(on));
    return Answer::of(value::boolean(true));
}
Answer is_blocked(std::string_view, Args) { return Answer::of(value::boolean(g_blocked.load())); }
Answer available(std::string_view, Args) { return Answer::of(value::boolean(is_supported())); }
Answer send_sas(std::string_view, Args) {
    if (!is_virtual()) return Answer::fail(std::string(NO_SAS));
    push_log("input: send_sas");
    return Answer::of(value::boolean(true));
}
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"setblocked", set_blocked},
    {"isblocked", is_blocked},
    {"isavailable", available},
    {"issupported", available},
    {"sendsas", send_sas},
    {"keyevent", inject<key_event_line>},
    {"typetext", inject<type_text_line>},
    {"mousemove", inject<mouse_move_line>},
    {"mousewheel", inject<mouse_wheel_line>},
    {"mousebutton", inject<mouse_button_line>},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::input
