// ui/input/clipboard: the clipboard scripts and the keyboard share.
//
// On a desktop the operations use the window system's general pasteboard
// (ui/window_system: the X11 CLIPBOARD when the presenter runs, the fake's
// pasteboard in tests); when the UI context is headless they use the
// in-process clipboard instead. Text written is always kept in the
// in-process clipboard too, so a pasteboard that holds no text (another
// program put an image there) still reads back the last text written here.
//
// The in-process clipboard is one per process: a text and an optional GD
// image shared by reference count, each behind its own mutex held only
// while a value is copied in or out, so a test harness on another thread
// sees consistent values. Everything else runs on the UI thread.
//
// The keyboard never hands a password field's text to these operations
// (ui/input/editing.h): copy and cut in a password field write nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavun.h"

namespace tavun::ui::input {

// The thread's headless hint: set by the keyboard entries to the context's
// headless flag before they dispatch, so that code running while the
// context is borrowed (paste_text) knows whether the pasteboard may be
// used. (Functions rather than an extern thread_local variable, whose
// cross-unit access the sanitizer builds do not handle.)
bool headless_hint();
void set_headless_hint(bool on);

// The text to paste: when the headless hint is clear and the pasteboard holds
// text, that text; otherwise the in-process text. Never borrows the UI
// context (its callers hold it).
std::string paste_text();

// The runtime operations; each borrows the UI context only to read its
// headless flag (so not while it is borrowed).
std::string clipboard_get();
void clipboard_set(const std::string& text);
bool clipboard_has_image();
// A new GD image value, or null; the error text when the pasteboard failed.
struct ImageResult {
    Pval image = Pval{0, TAVUN_T_NULL};
    std::optional<std::string> error;
};
ImageResult clipboard_get_image();
// False when the value is not a GD image; the error text when the
// pasteboard refused it.
struct StoreResult {
    bool stored = false;
    std::optional<std::string> error;
};
StoreResult clipboard_set_image(Pval value);

// The static class Clipboard: `method` is the lower-case method name.
// False for a method the class lacks. Raises RuntimeException (as
// errors::Raise) for a failed pasteboard image operation.
bool call_clipboard_static(std::string_view method, const Pval* args, uint32_t count, Pval& result);
// The names call_clipboard_static takes, lower case: the one at `index`,
// null past the last.
const char* clipboard_static_method_at(size_t index);

// The in-process values, for tests.
std::string in_process_text();
bool in_process_has_image();
void reset_in_process_clipboard();

}  // namespace tavun::ui::input
