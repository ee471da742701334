// The deterministic window system (see fake.h).
#include "ui/window_system/fake/fake.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "image_codec/codec.h"

namespace tavun::ui::ws {

namespace {
// %g keeps six significant digits and drops trailing zeros: 800.0 is logged as 800, 0.5 as 0.5 and
// 1234567 as 1.23457e+06.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}
std::string h(Handle w) { return std::to_string(w); }
}  // namespace

// A closed window counts as missing here although its record stays in the map, so setters leave it
// alone and getters answer as for an unknown handle.
FakeWindowSystem::Window* FakeWindowSystem::find(Handle w) {
    auto it = windows.find(w);
    return it == windows.end() || it->second.closed ? nullptr : &it->second;
}

// The time is a moment on the fake clock, not a delay: 5 means due at 5000000 ns. The sequence
// number keeps scheduling order among equal times.
void FakeWindowSystem::at(uint64_t ms, std::function<void()> f) {
    scheduled_.push_back(Scheduled{ms * 1000000, seq_++, std::move(f)});
}

void FakeWindowSystem::display_pending() {
    // Handles are gathered before any drawing, so a draw that opens a window cannot disturb the
    // loop over the map.
    std::vector<Handle> due;
    for (auto& [handle, win] : windows)
        if (!win.closed && win.needs_display) due.push_back(handle);
    for (Handle v : due) {
        // Cleared before the draw, so a mark set while drawing survives and brings another draw on
        // the next pass.
        if (Window* win = find(v)) win->needs_display = false;
        cocoa::view_draw(v);
    }
}

// ---- input ----

void FakeWindowSystem::press(Handle w, double x, double y, uint8_t button) {
    // One handle names both the window and its view, so it goes to the view callbacks unchanged.
    cocoa::view_mouse(w, cocoa::Phase::Press, button, Point{x, y});
}
void FakeWindowSystem::release(Handle w, double x, double y, uint8_t button) {
    cocoa::view_mouse(w, cocoa::Phase::Release, button, Point{x, y});
}
void FakeWindowSystem::click(Handle w, double x, double y, uint8_t button) {
    press(w, x, y, button);
    release(w, x, y, button);
}
void FakeWindowSystem::move(Handle w, double x, double y) {
    cocoa::view_mouse(w, cocoa::Phase::Move, 0, Point{x, y});
}
void FakeWindowSystem::key(Handle w, const KeyEvent& e) { cocoa::view_key_down(w, e); }
void FakeWindowSystem::user_close(Handle w) {
    if (!find(w)) return;
    // A user's close asks first and can be refused; a direct call to close skips the question.
    if (cocoa::window_should_close(w)) close(w);
}
void FakeWindowSystem::user_resize(Handle w, Size size) {
    // The new size is stored before the view hears of it, so code run by the callback already
    // reads the new value.
    if (Window* win = find(w)) win->content = size;
    cocoa::view_set_frame_size(w, size);
}
void FakeWindowSystem::change_scale(Handle w, double scale) {
    // Stored first for the same reason: backing_scale must answer the new scale during the
    // callback.
    if (Window* win = find(w)) win->scale = scale;
    cocoa::view_backing_changed(w);
}
void FakeWindowSystem::choose_quit() { cocoa::quit_item(); }

std::optional<std::string> FakeWindowSystem::write_png(Handle w, const std::string& path) const {
    // Looks in the map directly rather than through find, so the last picture of a closed window
    // can still be written. A returned string is the error; nullopt means success.
    auto it = windows.find(w);
    if (it == windows.end() || it->second.shown.empty()) return std::string("nothing shown");
    const Window& win = it->second;
    image_codec::RgbaImage img;
    img.width = win.shown_width;
    img.height = win.shown_height;
    img.pixels.reserve(win.shown.size());
    for (uint32_t p : win.shown) {
        uint32_t a = p >> 24;
        // Fully opaque pixels need no change, and alpha 0 has to be handled here because the
        // division below would divide by zero.
        if (a == 0 || a == 255) {
            img.pixels.push_back(a == 0 ? 0 : p);
            continue;
        }
        // Turns a premultiplied channel back into a straight one, rounded to nearest: with alpha
        // 128, a channel of 64 gives (64 * 255 + 64) / 128 = 128. The cap holds a channel larger
        // than its alpha at 255, so it cannot spill into its neighbour.
        auto un = [&](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
        img.pixels.push_back(a << 24 | un(p >> 16 & 255) << 16 | un(p >> 8 & 255) << 8 | un(p & 255));
    }
    auto png = image_codec::encode_png(img);
    if (!png) return std::string(png.error());
    std::ofstream out(path, std::ios::binary);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    // A failed open leaves the stream in a failed state and the write then does nothing, so this
    // one check reports that case too.
    if (!out) return std::string("cannot write ") + path;
    return std::nullopt;
}

// ---- application ----

void FakeWindowSystem::install_quit_item(const std::string& title) {
    quit_title = title;
    note("install_quit_item \"" + title + "\" key=q");
}

void FakeWindowSystem::run() {
    note("run");
    // Cleared on entry, so a stop called before run has no effect on it.
    stopped_ = false;
    const uint64_t limit = time_limit_ms * 1000000;
    while (!stopped_) {
        // The display cycle: views marked since the last event are drawn
        // before the next one is delivered.
        display_pending();
        // Drawing may itself have called stop; without this check one more event would be
        // delivered.
        if (stopped_) break;
        // The next thing due: a scheduled action (in scheduling order at
        // equal times) or the timer.
        auto next = std::min_element(scheduled_.begin(), scheduled_.end(), [](const Scheduled& a, const Scheduled& b) {
            return a.ns != b.ns ? a.ns < b.ns : a.seq < b.seq;
        });
        bool have_action = next != scheduled_.end();
        bool timer = timer_interval_ns_ != 0;
        if (!have_action && !timer) {
            note("run: nothing left to do");
            break;
        }
        // At equal times the action goes before the timer: with both due at 16 ms the action runs
        // first, and the tick follows on a later pass with the clock still at 16 ms.
        uint64_t due = have_action && (!timer || next->ns <= next_fire_ns_) ? next->ns : next_fire_ns_;
        // A running timer always has a next tick, so this limit is what ends a run that nobody
        // stops. Something due exactly at the limit still runs; later actions stay scheduled.
        if (due > limit) {
            note("run: time limit");
            break;
        }
        // An action scheduled for a moment already past runs at the current time; the clock never
        // goes back.
        clock_ns = std::max(clock_ns, due);
        if (have_action && next->ns == due && (!timer || next->ns <= next_fire_ns_)) {
            // Taken out and erased before the call, because the action may schedule more and so
            // invalidate the iterator.
            std::function<void()> f = std::move(next->f);
            scheduled_.erase(next);
            f();
        } else {
            // Advanced from the previous due time, so ticks keep an even spacing, and before the
            // tick, so that a timer restarted inside it keeps the start time it was given.
            next_fire_ns_ += timer_interval_ns_;
            cocoa::tick();
        }
    }
    stopped_ = false;
    note("run returned");
}

void FakeWindowSystem::stop() {
    note("stop");
    // Only sets a flag: the current action or tick finishes first, and run leaves its loop at the
    // next check.
    stopped_ = true;
}

void FakeWindowSystem::start_timer(double interval_seconds) {
    // Rounded to whole nanoseconds: 1/60 s becomes 16666667. The first tick comes one full
    // interval from now, and a second call replaces the running timer.
    timer_interval_ns_ = static_cast<uint64_t>(std::llround(interval_seconds * 1e9));
    next_fire_ns_ = clock_ns + timer_interval_ns_;
    note("start_timer " + num(interval_seconds));
}
void FakeWindowSystem::stop_timer() {
    // An interval of 0 is what run reads as no timer.
    timer_interval_ns_ = 0;
    note("stop_timer");
}

// ---- windows ----

Handle FakeWindowSystem::create_window(Size content, uint32_t style_mask) {
    // Handles only count up, so that of a closed window is not given out again.
    Handle w = next_handle_++;
    Window win;
    win.content = content;
    win.style = style_mask;
    win.scale = new_window_scale;
    windows[w] = win;
    note("create_window " + num(content.width) + "x" + num(content.height) + " mask=" + std::to_string(style_mask) +
         " -> " + h(w));
    return w;
}
// The call is logged even when the handle names no open window; only the stored state depends on
// finding one.
void FakeWindowSystem::set_title(Handle w, const std::string& title) {
    if (Window* win = find(w)) win->title = title;
    note("set_title " + h(w) + " \"" + title + "\"");
}
void FakeWindowSystem::set_content_size(Handle w, Size size) {
    note("set_content_size " + h(w) + " " + num(size.width) + "x" + num(size.height));
    if (!find(w)) return;
    // Stored before the view callback, which may read the size back. No window pointer is held
    // across that call.
    find(w)->content = size;
    cocoa::view_set_frame_size(w, size);  // the view follows its window
}
uint32_t FakeWindowSystem::style_mask(Handle w) {
    Window* win = find(w);
    return win ? win->style : 0;
}
void FakeWindowSystem::set_style_mask(Handle w, uint32_t mask) {
    if (Window* win = find(w)) win->style = mask;
    note("set_style_mask " + h(w) + " " + std::to_string(mask));
}
void FakeWindowSystem::set_titlebar_transparent(Handle w, bool on) {
    if (Window* win = find(w)) win->titlebar_transparent = on;
}
void FakeWindowSystem::set_title_visible(Handle w, bool visible) {
    if (Window* win = find(w)) win->title_visible = visible;
}
bool FakeWindowSystem::set_button_hidden(Handle w, int button, bool hidden) {
    Window* win = find(w);
    // The index is checked before it reaches the three-entry array; a bad index or an unknown
    // window answers false.
    if (!win || button < 0 || button > 2) return false;
    win->button_hidden[static_cast<size_t>(button)] = hidden;
    return true;
}
void FakeWindowSystem::set_movable_by_background(Handle w, bool on) {
    if (Window* win = find(w)) win->movable_by_background = on;
}
int64_t FakeWindowSystem::level(Handle w) {
    Window* win = find(w);
    return win ? win->level : 0;
}
void FakeWindowSystem::set_level(Handle w, int64_t level) {
    if (Window* win = find(w)) win->level = level;
    note("set_level " + h(w) + " " + std::to_string(level));
}
bool FakeWindowSystem::is_zoomed(Handle w) {
    Window* win = find(w);
    return win && win->zoomed;
}
void FakeWindowSystem::zoom(Handle w) {
    // A toggle, as a second zoom restores the first state; the content size is not touched.
    if (Window* win = find(w)) win->zoomed = !win->zoomed;
    note("zoom " + h(w));
}
bool FakeWindowSystem::is_miniaturized(Handle w) {
    Window* win = find(w);
    return win && win->miniaturized;
}
void FakeWindowSystem::miniaturize(Handle w) {
    if (Window* win = find(w)) win->miniaturized = true;
    note("miniaturize " + h(w));
}
void FakeWindowSystem::deminiaturize(Handle w) {
    if (Window* win = find(w)) win->miniaturized = false;
    note("deminiaturize " + h(w));
}
void FakeWindowSystem::order_out(Handle w) {
    if (Window* win = find(w)) win->visible = false;
    note("order_out " + h(w));
}
void FakeWindowSystem::center(Handle w) {
    Window* win = find(w);
    if (!win) return;
    double sw = 1920, sh = 1080;
    if (!display_list.empty()) sw = display_list[0].width, sh = display_list[0].height;
    // Whole coordinates, rounded down: an 801x600 window on a 1920x1080 display gets 559, 240. A
    // window larger than the display gets a negative origin.
    win->origin = Point{std::floor((sw - win->content.width) / 2), std::floor((sh - win->content.height) / 2)};
    note("center " + h(w));
}
void FakeWindowSystem::order_front(Handle w) {
    if (Window* win = find(w)) win->visible = true;
    note("order_front " + h(w));
}
void FakeWindowSystem::close(Handle w) {
    Window* win = find(w);
    note("close " + h(w));
    if (!win) return;
    win->visible = false;
    // The window is not yet marked closed here, so the handler can still query it by its handle.
    cocoa::window_will_close(w);
    win = find(w);  // the handler may have changed the map
    if (win) win->closed = true;
}
double FakeWindowSystem::backing_scale(Handle w) {
    Window* win = find(w);
    return win ? win->scale : 1.0;
}
bool FakeWindowSystem::start_drag(Handle w) {
    // The log tells a drag refused for want of an event from other calls, but does not show that a
    // handle was unknown.
    note("start_drag " + h(w) + (has_current_event ? "" : " (no event)"));
    return has_current_event && find(w);
}

// ---- the view ----

void FakeWindowSystem::set_needs_display(Handle view) {
    // Only a mark: run draws at the start of its next pass, so several marks before then cost one
    // draw.
    if (Window* win = find(view)) win->needs_display = true;
}
void FakeWindowSystem::show_buffer(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height,
                                   double scale) {
    Window* win = find(view);
    // Logs the size in pixels, then in points: 1600x1200 at scale 2 reads "1600x1200 at 800x600".
    note("show_buffer " + h(view) + " " + std::to_string(width) + "x" + std::to_string(height) + " at " +
         num(width / scale) + "x" + num(height / scale));
    if (!win) return;
    // The pixels are copied, so the caller's buffer may go after the call; it must hold width *
    // height values with no padding between rows. Widening to size_t first keeps the product from
    // wrapping at 32 bits.
    win->shown.assign(pixels, pixels + size_t{width} * height);
    win->shown_width = width;
    win->shown_height = height;
    win->shown_scale = scale;
}
void FakeWindowSystem::set_cursor(Cursor c) {
    // Indexed by the enum's value, so the names must follow the order of Cursor, and a new cursor
    // needs a name here.
    static const char* const NAMES[] = {"arrow", "ibeam", "pointing-hand", "resize-left-right", "resize-up-down"};
    cursor = c;
    note(std::string("set_cursor ") + NAMES[static_cast<int>(c)]);
}
std::optional<Point> FakeWindowSystem::view_to_screen(Handle view, Point p) {
    Window* win = find(view);
    if (!win) return std::nullopt;
    double sh = display_list.empty() ? 1080 : display_list[0].height;
    // View coordinates grow downwards and the result grows upwards, hence the subtraction: with a
    // height of 1080, an origin at y 100 and a point at y 20, the answer is 960.
    return Point{win->origin.x + p.x, sh - (win->origin.y + p.y)};
}
void FakeWindowSystem::interpret_key(Handle view, const KeyEvent& e) {
    note("interpret_key " + h(view) + " code=" + std::to_string(e.key_code));
    if (!ime.empty()) {
        // Copied before the pop, which destroys the queue's own element. Each key uses up one
        // scripted step, and the key's own text is then ignored.
        ImeStep step = ime.front();
        ime.pop_front();
        switch (step.kind) {
        case ImeStep::Mark: cocoa::view_set_marked_text(view, step.text); break;
        case ImeStep::Commit: cocoa::view_insert_text(view, step.text); break;
        case ImeStep::Unmark: cocoa::view_unmark_text(view); break;
        case ImeStep::Command: cocoa::view_do_command(view, step.text); break;
        }
        return;
    }
    // A plain keyboard layout: printable text is typed, control characters
    // become commands.
    if (e.chars.empty()) return;
    // Read as unsigned, because a UTF-8 lead byte such as 0xC3 would be negative in a signed char
    // and pass for a control character below.
    unsigned char c0 = static_cast<unsigned char>(e.chars[0]);
    // The first byte decides for the whole text: a carriage return sends insertNewline:, while Tab
    // or 0x7F sends noop:.
    if (c0 < 0x20 || c0 == 0x7F)
        cocoa::view_do_command(view, c0 == '\r' ? "insertNewline:" : "noop:");
    else
        cocoa::view_insert_text(view, e.chars);
}

// ---- pasteboard, displays, capture ----

std::optional<std::string> FakeWindowSystem::pasteboard_read(const std::string& type) {
    auto it = pasteboard.find(type);
    // A type that was never written gives nullopt, which differs from one written with empty
    // bytes.
    if (it == pasteboard.end()) return std::nullopt;
    return it->second;
}
void FakeWindowSystem::pasteboard_clear() {
    pasteboard.clear();
    note("pasteboard_clear");
}
bool FakeWindowSystem::pasteboard_write(const std::string& type, const std::string& bytes) {
    note("pasteboard_write " + type + " " + std::to_string(bytes.size()));
    // Refusal comes after the log line and before storing, so the attempt is visible but earlier
    // PNG data stays. Other types are still accepted.
    if (refuse_png && type == "public.png") return false;
    pasteboard[type] = bytes;
    return true;
}
std::optional<std::string> FakeWindowSystem::image_to_png(const std::string& bytes) {
    // Nothing is decoded: the answer comes from a table keyed by the exact image bytes, and an
    // image not in it counts as a failed conversion.
    auto it = png_of_image.find(bytes);
    if (it == png_of_image.end()) return std::nullopt;
    return it->second;
}
std::optional<std::vector<Display>> FakeWindowSystem::displays(size_t capacity) {
    std::vector<Display> out = display_list;
    // Keeps the first displays up to the capacity; a capacity of 0 gives an empty list, not
    // nullopt.
    if (out.size() > capacity) out.resize(capacity);
    return out;
}
Capture FakeWindowSystem::capture(double x, double y, double width, double height) {
    note("capture " + num(x) + "," + num(y) + " " + num(width) + "x" + num(height));
    // The same prepared answer whatever area was asked for; the area shows only in the log.
    return capture_answer;
}

bool FakeWindowSystem::launch_url_opener(const std::vector<std::string>& argv) {
    // No process is started: the arguments go into one log line and the call reports success.
    std::string line = "launch_url_opener";
    for (const std::string& a : argv) line += " " + a;
    note(std::move(line));
    return true;
}

}  // namespace tavun::ui::ws
