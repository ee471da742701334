// The X11 presenter's windows and what it asks the window manager for
// (see presenter.h): protocols, names, size hints, decorations, the
// above-others state, zooming, iconifying, placement, and moving a window
// by the pointer (_NET_WM_MOVERESIZE, or by itself without a window
// manager).
#include "ui/window_system/x11/presenter.h"

#include "ui/cocoa/cocoa.h"

namespace tavun::ui::ws::x11 {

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
    x_->StoreName(d_, w, title.c_str());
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
