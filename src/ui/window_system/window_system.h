// ui/window_system (namespace ui::ws): the window-system layer under the
// desktop backend.
//
// The backend's logic (ui/cocoa/cocoa.h: the window table, the tick, the
// close and quit rules, sizing, event mapping, the pasteboard and display
// services) talks to the desktop only through `WindowSystem`: an
// application with a Quit command, a repeating timer, windows whose one
// content view shows a 32-bit pixel buffer, a pasteboard of typed blobs and
// a display list. The window system calls back into the logic through the
// entries of cocoa.h (the view's and the window delegate's methods), always
// on the UI thread and never while the logic holds its own state.
//
// Two implementations: the deterministic fake
// (ui/window_system/fake/fake.h), on which every test and every headless
// run works, and the X11 presenter (ui/window_system/x11/x11.h), opened at
// run time. Key events carry macOS virtual key codes and modifier flags
// whatever the implementation; each one maps its own codes onto them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavun::ui::ws {

// A window of the window system; its content view has the same handle.
using Handle = uint64_t;

struct Size {
    double width = 0, height = 0;
};
struct Point {
    double x = 0, y = 0;
};

// Style mask bits and levels, as the backend's logic uses them.
inline constexpr uint32_t STYLE_TITLED = 1;
inline constexpr uint32_t STYLE_CLOSABLE = 2;
inline constexpr uint32_t STYLE_MINIATURIZABLE = 4;
inline constexpr uint32_t STYLE_RESIZABLE = 8;
inline constexpr uint32_t STYLE_FULL_SIZE_CONTENT = 0x8000;
inline constexpr uint32_t STYLE_DEFAULT = 15;
inline constexpr int64_t LEVEL_NORMAL = 0;
inline constexpr int64_t LEVEL_FLOATING = 3;

// Modifier flags of a key event.
inline constexpr uint64_t FLAG_SHIFT = 0x20000;
inline constexpr uint64_t FLAG_CONTROL = 0x40000;
inline constexpr uint64_t FLAG_OPTION = 0x80000;
inline constexpr uint64_t FLAG_COMMAND = 0x100000;

struct KeyEvent {
    uint16_t key_code = 0xFFFF;        // macOS virtual key code; 0xFFFF: none in the table
    std::string chars;                 // the text the key types with its modifiers
    std::string chars_ignoring;        // the text of the key without modifiers
    uint64_t flags = 0;                // FLAG_* bits
};

struct Display {
    uint32_t id = 0;
    double x = 0, y = 0, width = 0, height = 0;  // bounds in points, global space
    uint64_t pixels_wide = 0;
    // The work area (the bounds less panels and docks), points; a width of
    // 0 or less means the bounds.
    double work_x = 0, work_y = 0, work_width = 0, work_height = 0;
};

struct Capture {
    enum Status : uint8_t { Ok, Unsupported, NoImage, NoContext };
    Status status = Unsupported;
    std::vector<uint32_t> pixels;  // 0xAARRGGBB, rows from the top
    uint32_t width = 0, height = 0;
};

enum class Cursor : uint8_t { Arrow, IBeam, PointingHand, ResizeLeftRight, ResizeUpDown };

// A rectangle of a buffer's pixels, x and y from its top-left corner.
struct PixelArea {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const PixelArea&) const = default;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual const char* name() const = 0;

    // ---- application ----
    // The application menu with its one Quit item (Command-Q); choosing it
    // calls cocoa::quit_item().
    virtual void install_quit_item(const std::string& title) = 0;
    // Blocks, delivering events and timer ticks, until stop(). A run may
    // be entered again from inside one (the file dialog's nested loop);
    // each returns on its own stop() and leaves the outer one running.
    virtual void run() = 0;
    // Ends run(), and wakes it so that it returns without waiting for input.
    virtual void stop() = 0;
    // A repeating timer that calls cocoa::tick() on the UI thread.
    virtual void start_timer(double interval_seconds) = 0;
    virtual void stop_timer() = 0;
    // Monotonic nanoseconds (the tick's clock).
    virtual uint64_t monotonic_ns() = 0;

    // ---- windows ----
    virtual Handle create_window(Size content, uint32_t style_mask) = 0;
    virtual void set_title(Handle w, const std::string& title) = 0;
    virtual void set_content_size(Handle w, Size size) = 0;
    virtual uint32_t style_mask(Handle w) = 0;
    virtual void set_style_mask(Handle w, uint32_t mask) = 0;
    virtual void set_titlebar_transparent(Handle w, bool on) = 0;
    virtual void set_title_visible(Handle w, bool visible) = 0;
    // Hides or shows standard button 0 close, 1 miniaturize, 2 zoom; false
    // when the window has no such button.
    virtual bool set_button_hidden(Handle w, int button, bool hidden) = 0;
    virtual void set_movable_by_background(Handle w, bool on) = 0;
    virtual int64_t level(Handle w) = 0;
    virtual void set_level(Handle w, int64_t level) = 0;
    virtual bool is_zoomed(Handle w) = 0;
    virtual void zoom(Handle w) = 0;
    virtual bool is_miniaturized(Handle w) = 0;
    virtual void miniaturize(Handle w) = 0;
    virtual void deminiaturize(Handle w) = 0;
    virtual void order_out(Handle w) = 0;
    virtual void center(Handle w) = 0;
    // Makes the window key, brings it to the front and gives its view the
    // keyboard.
    virtual void order_front(Handle w) = 0;
    // Closes the window: calls cocoa::window_will_close(w) before returning.
    virtual void close(Handle w) = 0;
    virtual double backing_scale(Handle w) = 0;
    // Follows the pointer from the current press; false without one.
    virtual bool start_drag(Handle w) = 0;

    // ---- the view ----
    virtual void set_needs_display(Handle view) = 0;
    // Shows `width` x `height` pixels (0xAARRGGBB premultiplied) at
    // 1 / scale points per pixel, first row at the top, without smoothing.
    virtual void show_buffer(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height, double scale) = 0;
    // As show_buffer, told where the buffer differs from the one the view
    // was given before: outside `changed` its pixels are those (an empty
    // area: none differ; none: any may). A presenter may then send that
    // area alone; the view still shows the whole buffer, and a buffer of
    // another size, or a view the desktop asked to draw again (uncovered),
    // is sent whole. This one shows the whole buffer every time.
    virtual void show_buffer_changed(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height,
                                     double scale, std::optional<PixelArea> changed);
    virtual void set_cursor(Cursor c) = 0;
    // A point of the view (points, y down) in screen coordinates (y up).
    virtual std::optional<Point> view_to_screen(Handle view, Point p) = 0;
    // Hands a key event to the input method, which answers through the
    // text-input entries of cocoa.h before this returns.
    virtual void interpret_key(Handle view, const KeyEvent& e) = 0;

    // ---- pasteboard and displays ----
    virtual std::optional<std::string> pasteboard_read(const std::string& type) = 0;
    virtual void pasteboard_clear() = 0;
    virtual bool pasteboard_write(const std::string& type, const std::string& bytes) = 0;
    // PNG bytes of an image in another format (the pasteboard's TIFF).
    virtual std::optional<std::string> image_to_png(const std::string& bytes) = 0;
    // The active displays (at most `capacity`) and the main display's id;
    // none on failure.
    virtual std::optional<std::vector<Display>> displays(size_t capacity) = 0;
    virtual uint32_t main_display() = 0;
    virtual Capture capture(double x, double y, double width, double height) = 0;

    // ---- handing a URL to the desktop ----
    // Starts argv[0] with the arguments as given (never through a shell)
    // and does not wait for it; false when it could not start. Callers pass
    // only URLs that ui/platform/open_url.h allows.
    virtual bool launch_url_opener(const std::vector<std::string>& argv);
};

// The window system of this thread's UI: the one installed, else the one
// chosen at first use: the fake when the environment asks for a headless
// UI (ui/mod/headless.h), else the X11 presenter when a display answers, else the fake after
// a one-line notice on standard error.
WindowSystem& current();
// Replaces the window system (tests); null goes back to choosing.
void install(std::unique_ptr<WindowSystem> ws);
// Chooses when none is yet; true when the choice was the fake because no
// window server answered (not for a fake asked for or installed).
bool window_server_missing();
// How the thread's UI will be shown, choosing now when nothing is chosen
// yet, but without the notice line: a program that cannot go on without a
// window says so in its own words. `why` gets the reason for Missing.
enum class Availability { Headless, Server, Missing };
Availability availability(std::string& why);

}  // namespace tavun::ui::ws
