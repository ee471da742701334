// ui/input/keyboard: the toolkit's keyboard. A key press (a key name and a
// modifier set) for a window is offered, in a fixed order, to the window's
// overlays (dialogs, popovers, menus, Picker lists), to the Tab traversal,
// to the menu-bar shortcuts, to the focused widget (text editing; buttons,
// sliders, pickers, lists and trees), to the focused widget's and then the
// window's key callback; Escape finally clears the focus. Typed characters,
// input-method compositions and a phone host's editor snapshots go to the
// focused text widget. The caret rectangle tells the platform where to
// place candidate windows.
//
// Modifier set: bit 0 (1) Shift, bit 1 (2) the primary shortcut modifier
// (Command or Control), bit 2 (4) Option; other bits reach key callbacks
// as given and are ignored elsewhere.
//
// The handlers run with the context borrowed and append actions (input.h);
// the entries (key_down, char_input, ime_composition, apply_editor_state)
// run the list after the borrow ends. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/input/input.h"
#include "ui/mod/tree.h"

namespace tavun::ui::input {

inline constexpr uint32_t MOD_SHIFT = 1;
inline constexpr uint32_t MOD_PRIMARY = 2;
inline constexpr uint32_t MOD_OPTION = 4;

// ---- key names and dispatch ----

// The canonical key name ("Up", "Escape", "A", ...); other names unchanged.
std::string normalize_key(std::string_view name);
// The dispatch of one canonical key; true when something consumed it.
bool dispatch_key(UiContext& ctx, WidgetId window, const std::string& key, uint32_t modifiers, bool image_paste,
                  Actions& out);
// The callback of the first enabled item (depth first, submenus of
// disabled items included) whose shortcut text matches the key.
std::optional<Pval> menu_shortcut(const std::vector<MenuItem>& items, std::string_view key, uint32_t modifiers);

// ---- the focused text widget ----

// The editing keys of a focused TextField or TextArea; true when consumed.
bool text_key(UiContext& ctx, WidgetId widget, const std::string& key, uint32_t modifiers, Actions& out);
// A change callback action with the widget's whole text (TextField and
// TextArea only).
void change_action(const WidgetNode& node, Actions& out);
// The keys of the other interactive kinds; true when consumed.
bool control_key(UiContext& ctx, WidgetId window, WidgetId widget, const std::string& key, Actions& out);

// ---- input method and host editor ----

// The composition text of the focused TextField or TextArea := text.
void set_composition(UiContext& ctx, const std::string& text);
// A host editor's snapshot (selection in UTF-16 code units) for the
// focused widget opened at focus revision `revision`.
bool editor_state(UiContext& ctx, WidgetId widget, uint64_t revision, const std::string& text, int32_t start,
                  int32_t end, Actions& out);
// The char index of a UTF-16 offset into text (rounding down inside a
// pair; negative 0; past the end the char count).
uint32_t char_index_of_utf16(std::string_view text, int64_t units);

struct CaretRect {
    int32_t x = 0, y = 0, height = 0;
};
// The caret of the focused TextField or TextArea in window pixels.
std::optional<CaretRect> caret_rect(const UiContext& ctx);

}  // namespace tavun::ui::input

namespace tavun::ui::input {

// ---- the entries (each runs its handler under the UI call frame and its
// actions after the borrows end) ----

// One key press for a window; true when something consumed it.
bool key_down(WidgetId window, const std::string& key, uint32_t modifiers);
// One typed character for the focused text widget (the window is not
// used); false when refused or nothing editable has the focus.
bool char_input(WidgetId window, uint32_t code_point);
// The input method's marked text for the focused text widget; empty ends
// the composition.
void ime_composition(WidgetId window, const std::string& text);
// A host editor's snapshot; selection bounds in UTF-16 code units.
bool apply_editor_state(WidgetId widget, uint64_t revision, const std::string& text, int32_t start, int32_t end);

// The context queries of the key entry, each with a borrow of its own.
std::optional<std::string> selection_copy_text(WidgetId window);
bool escape_clears_selection(WidgetId window);
bool accepts_image_paste();

// The script methods sendKey, pressKey and keyPress of a widget (for its
// window): the key and a modifier argument (an int set, or words such as
// "ctrl+shift"). None for another method name.
std::optional<Pval> scripted_key_method(WidgetId id, std::string_view lowered, const Pval* args, uint32_t count);
// The modifier set a script argument gives.
uint32_t modifiers_arg(Pval v);

// Connects the desktop backend's key, text, input-method and caret hooks.
void connect_keyboard();

}  // namespace tavun::ui::input
