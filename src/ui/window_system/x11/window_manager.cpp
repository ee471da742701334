// The X11 presenter's windows and what it asks the window manager for
// (see presenter.h): protocols, names, size hints, decorations, the
// above-others state, zooming, iconifying, placement, and moving a window
// by the pointer (_NET_WM_MOVERESIZE, or by itself without a window
// manager).
#include "ui/window_system/x11/presenter.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ui/cocoa/cocoa.h"
#include "ui/cocoa/mapping.h"

namespace tavun::ui::ws::x11 {

namespace {

constexpr Atom XA_CARDINAL = 6, XA_STRING = 31, XA_WM_CLIENT_MACHINE = 36, XA_WM_NAME = 39, XA_WM_CLASS = 67;

// The title as WM_NAME holds it: Latin-1 bytes (STRING) when every
// character is one, else COMPOUND_TEXT carrying the UTF-8 in one segment
// of the standard's UTF-8 escape (ESC % G ... ESC % @), which X11's text
// property readers decode. Bytes that are no UTF-8 become '?'.
std::string wm_name_bytes(const std::string& utf8, bool& compound) {
    std::string latin1;
    compound = false;
    for (size_t i = 0; i < utf8.size(); i++) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            latin1 += static_cast<char>(b);
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            latin1 += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            compound = true;
            break;
        }
    }
    if (!compound) return latin1;
    std::string out = "\x1b%G";
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = n > 0 && i + n <= utf8.size() && (n == 1 || b >= 0xC2);
        for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        if (!ok) {
            out += '?';
            i++;
            continue;
        }
        out.append(utf8, i, n);
        i += n;
    }
    return out + "\x1b%@";
}

// WM_CLASS's instance and class: RESOURCE_NAME when set, else the
// executable's name; the class is the instance up to its first '-' with a
// capital first letter ("halvex", "Halvex"; "halvex-phone", "Halvex").
std::string wm_class_bytes() {
    std::string instance;
    if (const char* env = std::getenv("RESOURCE_NAME"); env && *env) {
        instance = env;
    } else {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        instance = n > 0 && static_cast<size_t>(n) < sizeof buf
                       ? cocoa::app_name_from_path(std::string_view(buf, static_cast<size_t>(n)))
                       : "tavun";
    }
    std::string cls = instance.substr(0, std::min(instance.find('-'), instance.size()));
    if (cls.empty()) cls = instance;
    cls[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cls[0])));
    return instance + '\0' + cls + '\0';
}

}  // namespace

Handle X11WindowSystem::create_window(Size content, uint32_t style_mask) {
    unsigned w = px(content.width), h = px(content.height);
    Xid win = x_->CreateSimpleWindow(d_, root_, 0, 0, w, h, 0, 0, 0xFFFFFF);
    x_->SelectInput(d_, win, WINDOW_EVENTS);
    Atom protocols[] = {wm_delete_};
    x_->SetWMProtocols(d_, win, protocols, 1);
    // Files may be dropped on it (XDND version 5).
    const long version = 5;
    x_->ChangeProperty(d_, win, atom("XdndAware"), 4 /* ATOM */, 32, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(&version), 1);
    // What task bars and docks group and name it by, and whose it is.
    const std::string wm_class = wm_class_bytes();
    x_->ChangeProperty(d_, win, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(wm_class.data()), static_cast<int>(wm_class.size()));
    const long pid = static_cast<long>(::getpid());
    x_->ChangeProperty(d_, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(&pid), 1);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0])
        x_->ChangeProperty(d_, win, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(host), static_cast<int>(std::strlen(host)));
    Win rec;
    rec.style = style_mask;
    rec.width = w;
    rec.height = h;
    Win& added = windows_[win] = std::move(rec);
    create_ic(win, added);
    return win;
}

void X11WindowSystem::set_title(Handle w, const std::string& title) {
    if (!find(w)) return;
    bool compound = false;
    const std::string name = wm_name_bytes(title, compound);
    x_->ChangeProperty(d_, w, XA_WM_NAME, compound ? atom("COMPOUND_TEXT") : XA_STRING, 8, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    x_->ChangeProperty(d_, w, net_wm_name_, utf8_, 8, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
}

void X11WindowSystem::set_content_size(Handle w, Size size) {
    Win* rec = find(w);
    if (!rec) return;
    rec->width = px(size.width);
    rec->height = px(size.height);
    x_->ResizeWindow(d_, w, rec->width, rec->height);
    size_hints(w, *rec);
    cocoa::view_set_frame_size(w, size);
}

uint32_t X11WindowSystem::style_mask(Handle w) {
    Win* rec = find(w);
    return rec ? rec->style : 0;
}

void X11WindowSystem::set_style_mask(Handle w, uint32_t mask) {
    if (Win* rec = find(w)) {
        rec->style = mask;
        size_hints(w, *rec);
    }
}

void X11WindowSystem::set_titlebar_transparent(Handle w, bool on) {
    // Without a title bar of its own the window asks the window
    // manager for no decorations (the Motif hints' decorations word).
    if (!find(w)) return;
    long hints[5] = {2, 0, on ? 0 : 1, 0, 0};
    x_->ChangeProperty(d_, w, motif_hints_, motif_hints_, 32, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(hints), 5);
}

int64_t X11WindowSystem::level(Handle w) {
    Win* rec = find(w);
    return rec ? rec->level : 0;
}

void X11WindowSystem::set_level(Handle w, int64_t level) {
    Win* rec = find(w);
    if (!rec) return;
    rec->level = level;
    // Above the normal level the window manager keeps the window above
    // the others: the state property for a window it has not managed
    // yet, and the state request for one it has.
    const bool above = level > 0;
    const Atom state = atom("_NET_WM_STATE"), on_top = atom("_NET_WM_STATE_ABOVE");
    if (above) {
        const long value = static_cast<long>(on_top);
        x_->ChangeProperty(d_, w, state, 4 /* ATOM */, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(&value), 1);
    } else {
        x_->DeleteProperty(d_, w, state);
    }
    XEventBuf e{};
    e.put<int>(0, ClientMessage);
    e.put<int>(16, 1);
    e.put<Xid>(32, w);
    e.put<Atom>(40, state);
    e.put<int>(48, 32);
    e.put<long>(56, above ? 1 : 0);  // add or remove
    e.put<long>(64, static_cast<long>(on_top));
    e.put<long>(80, 1);  // asked by an application
    x_->SendEvent(d_, root_, 0, (1L << 19) | (1L << 20), &e);  // substructure notify and redirect
    x_->Flush(d_);
}

bool X11WindowSystem::is_zoomed(Handle w) {
    Win* rec = find(w);
    return rec && rec->zoomed;
}

void X11WindowSystem::zoom(Handle w) {
    Win* rec = find(w);
    if (!rec) return;
    if (!rec->zoomed) {
        rec->saved_width = rec->width;
        rec->saved_height = rec->height;
        x_->MoveWindow(d_, w, 0, 0);
        x_->ResizeWindow(d_, w, static_cast<unsigned>(x_->DisplayWidth(d_, screen_)),
                         static_cast<unsigned>(x_->DisplayHeight(d_, screen_)));
    } else {
        x_->ResizeWindow(d_, w, rec->saved_width, rec->saved_height);
    }
    rec->zoomed = !rec->zoomed;
}

bool X11WindowSystem::is_miniaturized(Handle w) {
    Win* rec = find(w);
    return rec && rec->miniaturized;
}

void X11WindowSystem::miniaturize(Handle w) {
    if (Win* rec = find(w)) {
        rec->miniaturized = true;
        x_->IconifyWindow(d_, w, screen_);
    }
}

void X11WindowSystem::deminiaturize(Handle w) {
    if (Win* rec = find(w)) {
        rec->miniaturized = false;
        x_->MapWindow(d_, w);
    }
}

void X11WindowSystem::order_out(Handle w) {
    if (find(w)) x_->UnmapWindow(d_, w);
    x_->Flush(d_);
}

void X11WindowSystem::center(Handle w) {
    Win* rec = find(w);
    if (!rec) return;
    int x = (x_->DisplayWidth(d_, screen_) - static_cast<int>(rec->width)) / 2;
    int y = (x_->DisplayHeight(d_, screen_) - static_cast<int>(rec->height)) / 2;
    x_->MoveWindow(d_, w, x < 0 ? 0 : x, y < 0 ? 0 : y);
}

void X11WindowSystem::order_front(Handle w) {
    if (find(w)) x_->MapRaised(d_, w);
    x_->Flush(d_);
}

void X11WindowSystem::close(Handle w) {
    Win* rec = find(w);
    if (!rec) return;
    release_shm(*rec);
    drop_ic(*rec);
    windows_.erase(w);
    dirty_.erase(w);
    x_->DestroyWindow(d_, w);
    x_->Flush(d_);
    cocoa::window_will_close(w);
}

bool X11WindowSystem::start_drag(Handle w) {
    if (!find(w) || !pressed_) return false;
    if (wm_supports("_NET_WM_MOVERESIZE")) {
        // The window manager moves the window; it takes the pointer,
        // which the press's implicit grab must give up first.
        x_->UngrabPointer(d_, 0);
        XEventBuf m{};
        m.put<int>(0, ClientMessage);
        m.put<Xid>(OFF_WINDOW, w);
        m.put<Atom>(OFF_CM_TYPE, atom("_NET_WM_MOVERESIZE"));
        m.put<int>(OFF_CM_FORMAT, 32);
        const long data[5] = {press_root_x_, press_root_y_, 8 /* move */, 1 /* button */, 1 /* application */};
        for (int k = 0; k < 5; ++k) m.put<long>(OFF_CM_DATA + 8 * static_cast<size_t>(k), data[k]);
        x_->SendEvent(d_, root_, 0, SubstructureRedirectMask | SubstructureNotifyMask, &m);
        x_->Flush(d_);
        return true;
    }
    // No window manager to ask: the window follows the pointer until
    // the button is released.
    int ox = 0, oy = 0;
    Xid child = 0;
    x_->TranslateCoordinates(d_, w, root_, 0, 0, &ox, &oy, &child);
    dragging_ = w;
    drag_origin_x_ = ox;
    drag_origin_y_ = oy;
    return true;
}

bool X11WindowSystem::wm_supports(const char* hint) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom want = atom(hint);
    bool found = false;
    if (x_->GetWindowProperty(d_, root_, atom("_NET_SUPPORTED"), 0, 4096, 0, 4 /* ATOM */, &actual, &format,
                              &count, &after, &data) == 0 &&
        data) {
        if (format == 32) {
            const long* items = reinterpret_cast<const long*>(data);
            for (unsigned long k = 0; k < count && !found; ++k) found = static_cast<Atom>(items[k]) == want;
        }
        x_->Free(data);
    }
    return found;
}

void X11WindowSystem::size_hints(Handle w, const Win& rec) {
    long hints[18] = {};
    if (!(rec.style & STYLE_RESIZABLE) && rec.width > 0 && rec.height > 0) {
        hints[0] = (1L << 4) | (1L << 5);  // PMinSize | PMaxSize
        hints[5] = hints[7] = static_cast<long>(rec.width);
        hints[6] = hints[8] = static_cast<long>(rec.height);
    }
    x_->ChangeProperty(d_, w, 40 /* WM_NORMAL_HINTS */, 41 /* WM_SIZE_HINTS */, 32, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(hints), 18);
    x_->Flush(d_);
}

}  // namespace tavun::ui::ws::x11
