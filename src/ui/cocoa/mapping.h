// ui/cocoa/mapping: the backend's fixed translations: key codes to key
// names, modifier flags to modifier bits, cursor kinds, wheel deltas,
// coordinate rounding, the trace's quoting and the application's name.
// Pure functions; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/window_system/window_system.h"

namespace tavun::ui::cocoa {

// Modifier bits passed with a key: 1 Shift, 2 Control or Command, 4 Option.
uint32_t modifier_bits(uint64_t flags);
// The toolkit's name of a key: the fixed table by key code, else from the
// first character of the text without modifiers ("a" -> "A", "A" and "7"
// stay), else the empty name.
std::string key_name(uint16_t key_code, std::string_view chars_ignoring);
// Navigation, editing and function-key names: those go to the toolkit only.
bool is_control_key_name(std::string_view name);

ws::Cursor cursor_for_kind(std::string_view kind);

// Rounded to the nearest integer, halves away from zero, saturated to the
// signed 32-bit range; NaN gives 0.
int32_t round_saturating(double v);
// The wheel delta passed on: -delta x 1 (precise) or x 48 (line steps).
int32_t wheel_delta(double delta, bool precise);
// A backing scale factor as the UI scale: 32-bit, clamped to 0.5 .. 4.0.
float clamp_scale(double factor);

// `text` between double quotes with backslash escapes for the trace.
std::string trace_quote(std::string_view text);
// The file stem of an executable path ("Tavun" when there is none), as the
// Quit item names the application.
std::string app_name_from_path(std::string_view path);

// UTF-16 code units of UTF-8 text (two for a four-byte sequence).
uint64_t utf16_length(std::string_view utf8);

}  // namespace tavun::ui::cocoa
