// ui/mod/canvas: the work behind the pointer, wheel, key and headless
// canvas entry points: input converted and handed to ui/mod/feed, a window
// rendered into its frame, one pixel read, the frame exported as PNG or PPM.
// Coordinates are logical pixels; only pixel reading scales them to the
// frame. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::canvas_entry {

// "down", "move", "up", "leave" (exactly); 0 for any other kind.
int64_t pointer_event(WidgetId window, std::string_view kind, int32_t x, int32_t y, uint8_t button);
// The key name of a key code in the character-and-key-code convention
// (empty for a code without one).
std::string_view key_name(int64_t key_code);
bool key_press(WidgetId window, int64_t character, int64_t key_code);
// Every character of `text` typed in order; the number accepted.
int64_t type_text(std::string_view text);
// Renders first when the window was never rendered; press and release.
int64_t click(WidgetId window, int32_t x, int32_t y);
int64_t pixel(WidgetId window, int64_t x, int64_t y);
// The encoded frame (PNG with opaque alpha, or PPM); empty when the window
// has no frame even after rendering.
std::string encode(WidgetId window, bool png);
// Bytes as a string for a missing or empty path; else the byte count
// written, or -1 (a refused or failed write).
Pval deliver(const std::string& bytes, Pval path);
int64_t focused();

}  // namespace tavun::ui::canvas_entry
