// The runtime-side hooks of the client harness, kept in their own file so
// that the runtime's internal headers and the compiled code's support
// layer (which both define a TAVUN_TRY) never meet in one translation unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace client_test::internals {

// The test wall clock that time() and microtime() read (nullopt: the
// system's clock again), and moving it on.
void set_wall_time(std::optional<int64_t> nanoseconds);
void advance_wall_time(int64_t nanoseconds);
// Canvas::measureText at `px` a character (0: the real layout).
void set_fixed_text_advance(int px);
// The UI's current (main) window, 0 when none.
uint64_t current_window();
// Where to press the button labelled `label` of a dialog open on
// `window`: a point inside it, or nullopt.
struct Point {
    int64_t x, y;
};
std::optional<Point> dialog_button(uint64_t window, const std::string& label);

}  // namespace client_test::internals
