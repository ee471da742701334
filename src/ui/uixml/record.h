// ui/uixml/record: the recorder of user input. With TAVUN_UI_RECORD set to
// exactly "1" the UI thread keeps a list of replayable steps (key chords,
// typed text, clicks), each aimed at a widget by a selector that stays
// valid across runs; the tree export writes them into its root element.
//
// This is the one hook the input entries call, before they handle their
// event: the key entry calls `record_key` with the key name as it arrives
// (before normalising it), the text entry `record_char` with each typed
// character, and the pointer-press entry (`input::pointer_down_at`)
// `record_pointer`, which finds its target by the window's hit path. Each returns at
// once when recording is off, never fails and never changes the event.
//
// Threads: UI thread only; the step list is thread-local. The calls borrow
// the UI context themselves, so they must not be made while it is
// borrowed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/mod/tree.h"

namespace tavun::ui::uixml {

struct RecordedStep {
    std::string sel;          // the target's selector; empty for key chords
    std::string_view action;  // "press", "type", "click" or "rightClick"
    std::string text;         // the chord, the typed text, empty for clicks
};

// Modifier bits of `record_key`.
inline constexpr uint32_t MOD_SHIFT = 1, MOD_CTRL = 2, MOD_ALT = 4;

void record_key(std::string_view name, uint32_t modifiers);
void record_char(uint32_t cp);
// `button` 2 is the secondary (right) button.
void record_pointer(WidgetId window, int32_t x, int32_t y, int32_t button);

// True when TAVUN_UI_RECORD was "1" at the first use in the process.
bool recording();
const std::vector<RecordedStep>& recorded_steps();
// A step's text inside its JSON form: backslash, double quote and line
// feed escaped, nothing else.
std::string step_escape(std::string_view text);

// For tests: the flag as if read from the environment, and an empty list
// for the calling thread.
void set_recording_for_test(bool on);
void clear_steps_for_test();

}  // namespace tavun::ui::uixml
