// ui/window_system/fake: the deterministic window system. Everything it does
// is kept in plain fields that tests read and set: the windows with their
// state, the call log (one line per call from the backend), a virtual clock,
// the last buffer each view showed (written as PNG on request), a scripted
// input method, a pasteboard of typed blobs and a display list. run() plays
// the actions scheduled with at() and the timer's ticks in virtual-time
// order, and after each one draws every view marked as needing display, as a
// desktop's display cycle does; it returns on stop() or when nothing is left
// to do. Headless runs use it too.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/cocoa/cocoa.h"
#include "ui/window_system/window_system.h"

namespace tavun::ui::ws {

class FakeWindowSystem : public WindowSystem {
public:
    struct Window {
        Size content;
        uint32_t style = 0;
        std::string title;
        int64_t level = 0;
        bool zoomed = false, miniaturized = false, visible = false, closed = false;
        double scale = 1.0;
        bool titlebar_transparent = false, title_visible = true, movable_by_background = true;
        std::array<bool, 3> button_hidden{};
        bool needs_display = false;
        Point origin;  // screen position of the content's top-left corner
        std::vector<uint32_t> shown;
        uint32_t shown_width = 0, shown_height = 0;
        double shown_scale = 0;
    };
    // One step of the scripted input method, taken per key it is handed.
    struct ImeStep {
        enum Kind : uint8_t { Mark, Commit, Unmark, Command } kind = Commit;
        std::string text;  // marked or committed text, or the command's name
    };

    std::vector<std::string> log;
    std::map<Handle, Window> windows;
    std::map<std::string, std::string> pasteboard;
    std::map<std::string, std::string> png_of_image;  // image bytes -> their PNG form
    bool refuse_png = false;
    std::vector<Display> display_list;
    uint32_t main_display_id = 0;
    Capture capture_answer;  // Unsupported until a test sets it
    Cursor cursor = Cursor::Arrow;
    std::string quit_title;
    uint64_t clock_ns = 0;
    double new_window_scale = 1.0;
    bool has_current_event = true;
    std::deque<ImeStep> ime;
    uint64_t time_limit_ms = 600000;

    const char* name() const override { return "fake"; }

    // Schedules f at virtual time `ms` (from the clock's start) during run().
    void at(uint64_t ms, std::function<void()> f);
    // Draws every view marked as needing display, in handle order.
    void display_pending();

    // Input as a user gives it; each calls the view's entries.
    void press(Handle w, double x, double y, uint8_t button = 0);
    void release(Handle w, double x, double y, uint8_t button = 0);
    void click(Handle w, double x, double y, uint8_t button = 0);
    void move(Handle w, double x, double y);
    void key(Handle w, const KeyEvent& e);
    void user_close(Handle w);        // the title bar's close button
    void user_resize(Handle w, Size size);
    void change_scale(Handle w, double scale);
    void choose_quit();

    // The last shown buffer as a PNG file (alpha un-premultiplied); the
    // error text on failure.
    std::optional<std::string> write_png(Handle w, const std::string& path) const;

    void install_quit_item(const std::string& title) override;
    void run() override;
    void stop() override;
    void start_timer(double interval_seconds) override;
    void stop_timer() override;
    uint64_t monotonic_ns() override { return clock_ns; }

    Handle create_window(Size content, uint32_t style_mask) override;
    void set_title(Handle w, const std::string& title) override;
    void set_content_size(Handle w, Size size) override;
    uint32_t style_mask(Handle w) override;
    void set_style_mask(Handle w, uint32_t mask) override;
    void set_titlebar_transparent(Handle w, bool on) override;
    void set_title_visible(Handle w, bool visible) override;
    bool set_button_hidden(Handle w, int button, bool hidden) override;
    void set_movable_by_background(Handle w, bool on) override;
    int64_t level(Handle w) override;
    void set_level(Handle w, int64_t level) override;
    bool is_zoomed(Handle w) override;
    void zoom(Handle w) override;
    bool is_miniaturized(Handle w) override;
    void miniaturize(Handle w) override;
    void deminiaturize(Handle w) override;
    void order_out(Handle w) override;
    void center(Handle w) override;
    void order_front(Handle w) override;
    void close(Handle w) override;
    double backing_scale(Handle w) override;
    bool start_drag(Handle w) override;

    void set_needs_display(Handle view) override;
    void show_buffer(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height, double scale) override;
    void set_cursor(Cursor c) override;
    std::optional<Point> view_to_screen(Handle view, Point p) override;
    void interpret_key(Handle view, const KeyEvent& e) override;

    std::optional<std::string> pasteboard_read(const std::string& type) override;
    void pasteboard_clear() override;
    bool pasteboard_write(const std::string& type, const std::string& bytes) override;
    std::optional<std::string> image_to_png(const std::string& bytes) override;
    std::optional<std::vector<Display>> displays(size_t capacity) override;
    uint32_t main_display() override { return main_display_id; }
    Capture capture(double x, double y, double width, double height) override;
    // Logs "launch_url_opener" and the arguments, one space apart; starts
    // nothing.
    bool launch_url_opener(const std::vector<std::string>& argv) override;

private:
    Window* find(Handle w);
    void note(std::string line) { log.push_back(std::move(line)); }

    Handle next_handle_ = 1;
    bool stopped_ = false;
    uint64_t timer_interval_ns_ = 0;
    uint64_t next_fire_ns_ = 0;
    struct Scheduled {
        uint64_t ns;
        uint64_t seq;
        std::function<void()> f;
    };
    std::vector<Scheduled> scheduled_;
    uint64_t seq_ = 0;
};

}  // namespace tavun::ui::ws
