// ui/cocoa: the desktop backend of the UI toolkit: the main loop, native
// windows, the drawing view's painting, sizing, pointer, wheel, drop,
// keyboard and text input, the pasteboard and the displays.
//
// It owns the backend state of the UI thread (thread-local, behind a
// single-owner borrow flag: a second borrow is fatal): the table of open
// native windows (`CWin`, in opening order, one per window id), the input
// method's marked text, the windows drawn since the last tick and the
// tick's clock origin; and one process-wide flag, RUNNING. It talks to the
// desktop only through the window-system layer
// (ui/window_system/window_system.h), which calls the view and delegate
// entries below.
//
// Borrow rule: no entry holds the backend state across a call into the
// window system or the UI core; each looks its record up, copies what it
// needs, ends the borrow, then acts. The UI context is reached through the
// UI call frame (ui/mod/frame.h).
//
// Layers the toolkit adds on top (the animation clock, the main-thread
// queue, web views, the renderer and the input entries) reach the backend
// through `Toolkit`, the thread's table of hooks, which starts as the UI
// record's hooks (ui/mod/hooks.h, every one filled); a test may replace an
// entry (a cleared one does nothing).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/mod/tree.h"
#include "ui/window_system/window_system.h"

namespace tavun::ui::cocoa {

struct CWin {
    std::vector<uint32_t> pixels;  // the frame shown by the last draw
    std::string cursor;            // the cursor kind applied last
    WidgetId id = 0;
    ws::Handle window = 0;
    ws::Handle view = 0;
    ws::Size size;  // content size in points
};

// A window's frame buffer as the renderer keeps it (0xAARRGGBB,
// premultiplied, rows from the top).
struct Frame {
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    // Where the frame differs from the one taken before for the window (an
    // empty area: nowhere); none: anywhere.
    std::optional<ws::PixelArea> changed;
};

struct Caret {
    int32_t x = 0, y = 0, height = 0;
};

struct Toolkit {
    std::function<void(uint64_t dt)> anim_tick;  // also advances the UI clock
    std::function<void()> drain_main_queue;
    std::function<void(WidgetId, ws::Handle)> webview_sync;
    std::function<void()> poll_titles;
    std::function<void()> webview_shutdown;
    std::function<void()> safepoint;
    // Milliseconds until the next tick is needed, none while nothing is due
    // (empty: a tick every frame, as before).
    std::function<std::optional<uint64_t>()> next_delay;
    // Renders the window when its frame is missing, of another pixel size
    // than frame_pixel_size, or stale.
    std::function<void(WidgetId)> render_if_needed;
    // Copies the window's frame into `into` (its storage reused when the
    // size is unchanged, so a large window costs no new buffer per draw);
    // false when the window has no frame.
    std::function<bool(WidgetId, Frame& into)> frame_of;
    // Input entries.
    std::function<void(WidgetId, int32_t x, int32_t y, uint8_t button)> pointer_down;
    std::function<void(WidgetId, int32_t x, int32_t y, uint8_t button)> pointer_up;
    std::function<void(WidgetId, int32_t x, int32_t y)> pointer_move;
    std::function<void(WidgetId)> pointer_leave;
    std::function<void(WidgetId, int32_t x, int32_t y, int32_t dx, int32_t dy)> wheel;
    std::function<void(WidgetId, const std::vector<std::string>&)> window_drop;
    std::function<void(WidgetId, const std::string& name, uint32_t modifiers)> key_down;
    std::function<void(uint32_t c)> char_input;
    std::function<void(const std::string&)> ime_composition;
    std::function<std::optional<Caret>(UiContext&)> caret_rect;
    std::function<std::string(UiContext&, WidgetId)> cursor_kind;
};
// The hooks of the calling thread's backend.
Toolkit& toolkit();

// The process-wide request to repaint every window, taken by the next tick.
extern std::atomic<bool> MOBILE_DIRTY_FLAG;

// ---- the application and the loop ----
void run(WidgetId window);
void stop_app();
void quit();
bool is_running();
// Whether the calling thread runs the desktop loop now.
bool on_loop_thread();
// Milliseconds until the loop's next tick is needed, or none while nothing
// in the UI is due (every frame when the toolkit cannot tell).
std::optional<uint64_t> next_tick_delay();
// While one lives, the loop ticks every frame whatever the UI says is due:
// a dialog of another toolkit (GTK's print or file panel), whose events the
// tick's pump of GLib's main context handles, is on the screen.
class FrameHold {
public:
    FrameHold();
    ~FrameHold();
    FrameHold(const FrameHold&) = delete;
    FrameHold& operator=(const FrameHold&) = delete;
};

// ---- windows ----
void open_window(WidgetId window);
// A window's content size (points) fitted to the main display's work area,
// else to its bounds; unchanged when the window system lists no display.
ws::Size fit_to_work_area(ws::WindowSystem& w, ws::Size want);
void hide_window(WidgetId id);
void close_window(WidgetId id);
bool is_maximized(WidgetId id);
bool is_minimized(WidgetId id);
void resize_window(WidgetId id, int32_t width, int32_t height);
void set_frameless(WidgetId id, bool frameless);
void set_resizable(WidgetId id, bool resizable);
void restore_window(WidgetId id);
void maximize_window(WidgetId id);
void minimize_window(WidgetId id);
bool is_always_on_top(WidgetId id);
void set_always_on_top(WidgetId id, bool on);
void start_window_drag(WidgetId id);
void set_title(WidgetId id, const std::string& title);

// The open records, copied (tests, the inspection side).
std::vector<CWin> windows();
std::string marked_text();
// The frame buffer's pixel size for a window: its current content size
// times the UI scale, each rounded.
std::pair<uint32_t, uint32_t> frame_pixel_size(const UiContext& ctx, WidgetId id);

// ---- entries the window system calls ----
void tick();
bool window_should_close(ws::Handle window);
void window_will_close(ws::Handle window);
void quit_item();

void view_draw(ws::Handle view);
void view_set_frame_size(ws::Handle view, ws::Size size);
void view_backing_changed(ws::Handle view);
enum class Phase : uint8_t { Press, Release, Move };
void view_mouse(ws::Handle view, Phase phase, uint8_t button, ws::Point p);

// ---- windows of the backend's own ----
// A native window no Window widget stands for (the toolkit's file dialog):
// the entries below hand its view's drawing, pointer, wheel, key and text
// and its close request to these handlers instead of the toolkit's, and its
// closing never ends the loop. Thread-local; an empty `draw` removes it.
struct OwnView {
    std::function<void()> draw;
    std::function<void(Phase, uint8_t button, ws::Point)> mouse;
    std::function<void(ws::Point, double dx, double dy)> wheel;
    // The toolkit's key name and its modifier bits; a key that types goes on
    // to the input method, whose committed text comes to `text` (marked
    // text is not shown).
    std::function<void(const std::string& name, uint32_t modifiers)> key;
    std::function<void(const std::string& text)> text;
    std::function<void()> close;  // the title bar's close button; the window stays until the owner closes it
};
void set_own_view(ws::Handle view, OwnView handlers);

void view_exited(ws::Handle view);
void view_wheel(ws::Handle view, ws::Point p, bool precise, double delta_x, double delta_y);
bool view_drop(ws::Handle view, const std::vector<std::optional<std::string>>& paths);

// A key press: to the toolkit's key entry first (unless `seen`, a press the
// toolkit had before the input-method server handed it back), then to the
// input method when the key is one it may take. True when the toolkit's
// key entry was called.
bool view_key_down(ws::Handle view, const ws::KeyEvent& e, bool seen = false);
void view_insert_text(ws::Handle view, const std::string& text);
void view_set_marked_text(ws::Handle view, const std::string& text);
void view_unmark_text(ws::Handle view);
bool view_has_marked_text();
// (location, length); location UINT64_MAX (not found) when nothing is marked.
std::pair<uint64_t, uint64_t> view_marked_range();
void view_do_command(ws::Handle view, const std::string& selector);
struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
};
ScreenRect view_first_rect(ws::Handle view);
// The same caret in the view's points (y down, the top of the caret):
// the focused editable widget's, or (0, 0, 16) without one. An input
// method that places its candidate window in window coordinates asks this.
Caret view_caret(ws::Handle view);

// ---- pasteboard, displays, capture ----
std::string clipboard_get();
void clipboard_set(const std::string& text);
std::optional<std::string> clipboard_get_png();
std::optional<std::string> clipboard_set_png(const std::string& bytes);  // the error text

struct DisplayRecord {
    std::string name;
    uint64_t index = 0;
    double scale = 1.0;
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    bool primary = false;
};
struct DisplaysResult {
    std::vector<DisplayRecord> displays;
    std::string error;
};
DisplaysResult screen_displays();
struct CaptureResult {
    Frame image;
    std::string error;
};
CaptureResult screen_capture(int32_t x, int32_t y, uint32_t width, uint32_t height);

// ---- trace ----
bool trace_enabled();
void set_trace(bool on);  // tests
// Writes "[cocoa] {message}" when the trace is on.
void trace(const std::string& message);

}  // namespace tavun::ui::cocoa
