// The X11 presenter's connection (see presenter.h): opening the display,
// the helper window and the input method, the event loop with its timer,
// and the dispatch of each event to the concern that takes it. A window's
// X size is its content size in points times the backing scale
// (Xft.dpi / 96), so frames are put 1:1 without scaling; a change of
// Xft.dpi in the root window's resources is followed while running.
#include "ui/window_system/x11/presenter.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "device/device.h"
#include "support/work_count.h"
#include "ui/cocoa/cocoa.h"

namespace tavun::ui::ws::x11 {

X11WindowSystem::X11WindowSystem(const Lib* x, XDisplay* d) : x_(x), d_(d) {
    x_->SetErrorHandler(ignore_error);
    screen_ = x_->DefaultScreen(d_);
    root_ = x_->RootWindow(d_, screen_);
    visual_ = x_->DefaultVisual(d_, screen_);
    depth_ = x_->DefaultDepth(d_, screen_);
    gc_ = x_->DefaultGC(d_, screen_);
    resource_manager_ = atom("RESOURCE_MANAGER");
    // The root's property changes tell of new resources (Xft.dpi).
    x_->SelectInput(d_, root_, PropertyChangeMask);
    scale_ = desktop_scale(true);
    wm_protocols_ = atom("WM_PROTOCOLS");
    wm_delete_ = atom("WM_DELETE_WINDOW");
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    net_wm_name_ = atom("_NET_WM_NAME");
    motif_hints_ = atom("_MOTIF_WM_HINTS");
    transfer_ = atom("TAVUN_SELECTION");
    // Frames go through a shared-memory segment per window when the
    // server offers MIT-SHM (TAVUN_X11_SHM=0 turns it off).
    const char* want = std::getenv("TAVUN_X11_SHM");
    if (!(want && std::strcmp(want, "0") == 0)) {
        const ShmLib* shm = load_shm();
        if (shm && shm->QueryExtension(d_)) shm_ = shm;
    }
    // A window that never shows: the clipboard's owner and requestor.
    helper_ = x_->CreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
    // Property changes carry the chunks of incremental transfers.
    x_->SelectInput(d_, helper_, PropertyChangeMask);
    incr_ = atom("INCR");
    drop_property_ = atom("TAVUN_DROP");
    open_input_method();
}

double X11WindowSystem::desktop_scale(bool at_start) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<double> scale;
    // At most 1 MiB of resources is read.
    if (x_->GetWindowProperty(d_, root_, resource_manager_, 0, 1L << 18, 0, 0, &actual, &format, &count, &after,
                              &data) == 0 &&
        data) {
        if (format == 8) scale = xft_dpi_scale(std::string_view(reinterpret_cast<const char*>(data), count));
        x_->Free(data);
    }
    if (!scale && at_start)
        if (const char* dpi = x_->GetDefault(d_, "Xft", "dpi"))
            scale = xft_dpi_scale(std::string("Xft.dpi:") + dpi);
    return scale.value_or(1.0);
}

void X11WindowSystem::rescale(double scale) {
    if (scale == scale_) return;
    const double was = scale_;
    scale_ = scale;
    std::vector<Handle> handles;
    for (const auto& [h, rec] : windows_) handles.push_back(h);
    for (Handle h : handles) {
        Win* rec = find(h);
        if (!rec) continue;
        set_content_size(h, Size{rec->width / was, rec->height / was});
        cocoa::view_backing_changed(h);
    }
}

X11WindowSystem::~X11WindowSystem() {
    for (auto& [h, w] : windows_) drop_ic(w);
    if (im_) xim_->CloseIM(im_);
    unwatch_im();
    if (compose_) {
        if (compose_state_) compose_->state_unref(compose_state_);
        if (compose_table_) compose_->table_unref(compose_table_);
        if (compose_context_) compose_->context_unref(compose_context_);
    }
    for (auto& [h, w] : windows_) {
        release_shm(w);
        x_->DestroyWindow(d_, h);
    }
    x_->DestroyWindow(d_, helper_);
    x_->CloseDisplay(d_);
}

// The loop ticks every frame while something happens (input, a post from
// another thread, for a short while after either) and then only when the UI
// says something is due: an animation's next frame, a timer, the caret's
// blink, a tooltip's delay. An idle window costs no wake-ups; a post from
// another thread (device::wake) or an X event ends the sleep.
void X11WindowSystem::run() {
    constexpr uint64_t NEVER = UINT64_MAX;
    // Ticks go on this long after the last event or wake, whatever the UI
    // says is due: what an event started settles meanwhile.
    constexpr uint64_t ACTIVE_NS = 1000000000ull;
    stopped_ = false;
    const int wake = device::wake_fd();
    uint64_t active_until = monotonic_ns() + ACTIVE_NS;
    // A run nested in a sleeping one (a dialog's) starts with a tick.
    if (timer_ns_ && next_fire_ns_ == NEVER) next_fire_ns_ = monotonic_ns() + timer_ns_;
    while (!stopped_) {
        display_cycle();
        if (stopped_) break;
        x_->Flush(d_);
        int timeout = -1;
        if (timer_ns_ && next_fire_ns_ != NEVER) {
            uint64_t now = monotonic_ns();
            timeout = next_fire_ns_ > now ? static_cast<int>(std::min<uint64_t>(
                                                (next_fire_ns_ - now + 999999) / 1000000, INT32_MAX))
                                          : 0;
        }
        bool stirred = false;
        if (x_->Pending(d_) == 0) {
            pollfd p[2] = {{x_->ConnectionNumber(d_), POLLIN, 0}, {wake, POLLIN, 0}};
            ::poll(p, 2, timeout);
            if (p[1].revents & POLLIN) stirred = device::consume_wake() || stirred;
        }
        while (!stopped_ && x_->Pending(d_) > 0) {
            XEventBuf e{};
            x_->NextEvent(d_, &e);
            stirred = true;
            if (filter(e)) continue;  // the input method's
            dispatch(e);
        }
        if (im_lost_) {
            // The server went away: wait for one to come (back).
            im_lost_ = false;
            watch_for_im();
        }
        if (stirred && timer_ns_) {
            uint64_t now = monotonic_ns();
            active_until = now + ACTIVE_NS;
            if (next_fire_ns_ == NEVER || next_fire_ns_ > now + timer_ns_) next_fire_ns_ = now + timer_ns_;
        }
        if (!stopped_ && timer_ns_ && next_fire_ns_ != NEVER && monotonic_ns() >= next_fire_ns_) {
            uint64_t now = monotonic_ns();
            next_fire_ns_ += timer_ns_;
            if (next_fire_ns_ <= now) next_fire_ns_ = now + timer_ns_;  // late: no burst of ticks
            cocoa::tick();
            now = monotonic_ns();
            if (now >= active_until && timer_ns_) {
                std::optional<uint64_t> due = cocoa::next_tick_delay();
                next_fire_ns_ = due ? now + std::max<uint64_t>(timer_ns_, *due * 1000000ull) : NEVER;
            }
        }
    }
    stopped_ = false;
    x_->Flush(d_);
}

void X11WindowSystem::start_timer(double interval) {
    timer_ns_ = static_cast<uint64_t>(std::llround(interval * 1e9));
    next_fire_ns_ = monotonic_ns() + timer_ns_;
}

uint64_t X11WindowSystem::monotonic_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void X11WindowSystem::dispatch(XEventBuf& e) {
    Handle w = e.at<Xid>(OFF_WINDOW);
    switch (e.type()) {
    case KeyPress: {
        Win* rec = find(w);
        if (!rec) return;
        // A press the server was handed and gives back unused: Xlib's
        // filter lets it pass once (and must see it to do so); the toolkit
        // had it already when it came first outside a composition.
        bool back = false, seen = false;
        if (rec->ic && e.at<unsigned>(OFF_DETAIL) != 0 && handed_ && handed_->is(e)) {
            back = true;
            seen = handed_->seen;
            handed_.reset();
            if (xim_->FilterEvent(&e, 0) != 0) return;
        }
        Xid sym = 0;
        std::string typed;  // what the input context hands over
        if (rec->ic) {
            typed = lookup_text(rec->ic, e, sym);
            if (e.at<unsigned>(OFF_DETAIL) == 0) {
                // No key: the input method committed text.
                if (!typed.empty()) cocoa::view_insert_text(w, typed);
                return;
            }
        } else {
            char buf[32];
            x_->LookupString(&e, buf, sizeof buf, &sym, nullptr);
        }
        last_sym_ = sym;  // the input method's compose machine reads it
        Xid plain = x_->LookupKeysym(&e, 0);
        unsigned state = e.at<unsigned>(OFF_STATE);
        KeyEvent k;
        k.key_code = mac_key_code(plain);
        k.flags = key_flags(state);
        k.chars = (state & ControlMask) ? keysym_text(plain) : keysym_text(sym);
        if (k.chars.empty() && !(state & ControlMask)) k.chars = typed;
        k.chars_ignoring = keysym_text(plain);
        if ((k.flags & (FLAG_CONTROL | FLAG_COMMAND)) && plain == 'q') {
            cocoa::quit_item();
            return;
        }
        // The toolkit's key entry first, then the server when the view
        // hands the key to the input method (interpret_key); a key held
        // with Control goes to the server too, which may be its switch.
        key_event_ = rec->ic && !back ? &e : nullptr;
        const bool given = cocoa::view_key_down(w, k, seen);
        if (key_event_ && (state & ControlMask))
            if (Win* still = find(w); still && still->ic) hand_to_server(*still, e);
        key_event_ = nullptr;
        if (handed_ && handed_->is(e)) handed_->seen = given;
        return;
    }
    case ButtonPress:
    case ButtonRelease: {
        if (!find(w)) return;
        unsigned button = e.at<unsigned>(OFF_DETAIL);
        Point p = points(e);
        bool press = e.type() == ButtonPress;
        if (button == 1) {
            pressed_ = press;
            press_root_x_ = e.at<int>(OFF_ROOT_X);
            press_root_y_ = e.at<int>(OFF_ROOT_Y);
            if (!press) dragging_ = 0;
        }
        if (button == 1 || button == 3) {
            // The view takes left and right presses only: the middle button
            // does nothing.
            cocoa::view_mouse(w, press ? cocoa::Phase::Press : cocoa::Phase::Release, button == 1 ? 0 : 2, p);
        } else if (press && button >= 4 && button <= 7) {
            // Wheel clicks are line steps: up and left are positive
            // deltas, as the view reads them.
            double dy = button == 4 ? 1 : button == 5 ? -1 : 0;
            double dx = button == 6 ? 1 : button == 7 ? -1 : 0;
            cocoa::view_wheel(w, p, false, dx, dy);
        }
        return;
    }
    case MotionNotify: {
        if (!find(w)) return;
        unsigned state = e.at<unsigned>(OFF_STATE);
        if ((state & Button3Mask) && !(state & Button1Mask)) return;  // right drags bring no moves
        if (dragging_ == w && (state & Button1Mask)) {
            x_->MoveWindow(d_, w, drag_origin_x_ + e.at<int>(OFF_ROOT_X) - press_root_x_,
                           drag_origin_y_ + e.at<int>(OFF_ROOT_Y) - press_root_y_);
            return;  // the view sees no moves while its window moves
        }
        cocoa::view_mouse(w, cocoa::Phase::Move, 0, points(e));
        return;
    }
    case LeaveNotify:
        if (find(w)) cocoa::view_exited(w);
        return;
    case FocusIn:
    case FocusOut:
        if (Win* rec = find(w); rec && rec->ic) {
            rec->ic_focused = e.type() == FocusIn;
            (rec->ic_focused ? xim_->SetICFocus : xim_->UnsetICFocus)(rec->ic);
        }
        return;
    case Expose:
        // The server lost what the window showed there: the next frame is
        // put whole.
        if (Win* rec = find(w)) {
            support::work::add(support::work::X11_EXPOSURES);
            rec->put_whole = true;
            if (e.at<int>(OFF_EXPOSE_COUNT) == 0) dirty_.insert(w);
        }
        return;
    case ConfigureNotify: {
        Win* rec = find(w);
        if (!rec) return;
        unsigned width = static_cast<unsigned>(e.at<int>(OFF_CONF_WIDTH));
        unsigned height = static_cast<unsigned>(e.at<int>(OFF_CONF_HEIGHT));
        if (width == rec->width && height == rec->height) return;
        rec->width = width;
        rec->height = height;
        cocoa::view_set_frame_size(w, Size{width / scale_, height / scale_});
        return;
    }
    case ClientMessage:
        if (find(w) && e.at<Atom>(OFF_CM_TYPE) == wm_protocols_ && e.at<int>(OFF_CM_FORMAT) == 32 &&
            static_cast<Atom>(e.at<long>(OFF_CM_DATA)) == wm_delete_) {
            if (cocoa::window_should_close(w)) close(w);
        }
        if (find(w) && e.at<int>(OFF_CM_FORMAT) == 32) drop_message(w, e);
        return;
    case SelectionNotify:
        if (find(w) && e.at<Atom>(56) == drop_property_) dropped(w, e);
        return;
    case DestroyNotify:
        if (Win* rec = find(w)) {
            drop_ic(*rec);
            windows_.erase(w);
            cocoa::window_will_close(w);
        }
        return;
    case SelectionRequest: answer_selection(e); return;
    case PropertyNotify:
        if (w == root_) {
            if (e.at<Atom>(OFF_PROP_ATOM) == resource_manager_) rescale(desktop_scale(false));
            return;
        }
        next_chunk(e);
        return;
    case SelectionClear:
        // Another program took the clipboard: window 32, selection 40.
        if (e.at<Xid>(32) == helper_ && e.at<Atom>(40) == clipboard_) owned_.clear();
        return;
    default: return;
    }
}

}  // namespace tavun::ui::ws::x11

namespace tavun::ui::ws {

std::optional<double> xft_dpi_scale(std::string_view text) {
    std::optional<double> scale;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        auto trim = [](std::string_view v) {
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
            return v;
        };
        if (trim(name) != "Xft.dpi") continue;
        value = trim(value);
        if (value.empty() || value.size() > 32) continue;
        const std::string digits(value);
        char* stop = nullptr;
        const double dpi = std::strtod(digits.c_str(), &stop);
        if (stop == digits.c_str() || *stop != '\0' || !(dpi > 0) || !std::isfinite(dpi)) continue;
        scale = std::clamp(dpi / 96.0, 0.5, 4.0);
    }
    return scale;
}

std::unique_ptr<WindowSystem> open_x11(std::string& why) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        why = "DISPLAY is not set";
        return nullptr;
    }
    const x11::Lib* x = x11::load_lib(why);
    if (!x) return nullptr;
    x11::XDisplay* d = x->OpenDisplay(name);
    if (!d) {
        why = std::string("cannot open display ") + name;
        return nullptr;
    }
    return std::make_unique<x11::X11WindowSystem>(x, d);
}

bool x11_uses_shared_memory(const WindowSystem& ws) {
    auto* x = dynamic_cast<const x11::X11WindowSystem*>(&ws);
    return x && x->uses_shared_memory();
}

}  // namespace tavun::ui::ws
