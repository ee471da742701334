/*
 * Keeps one process-wide pointer to the UI's hook table and builds the backend's table from it.
 * Registration checks the slots first and stores the address after that, so a reader gets either a
 * checked table or a fatal error. It must therefore come before the first call of registered_hooks
 * or toolkit_from_hooks.
 */
#include "ui/mod/hooks.h"

#include <atomic>

#include "support/fatal.h"

namespace tavun::ui {

namespace {

// Written once per registration at start-up, before any UI thread runs.
std::atomic<const Hooks*> REGISTERED{nullptr};

// F is deduced as the slot's function type, so one template takes every signature; the name tells
// which slot was empty.
template <class F>
void require(F* slot, const char* name) {
    if (!slot) fatal(std::string("the UI record leaves its hook ") + name + " unset");
}

}  // namespace

void register_hooks(const Hooks& h) {
    // Nothing ties this list to the struct: a new slot needs its own line here, or its absence
    // goes unnoticed at registration.
    require(h.anim_tick, "anim_tick");
    require(h.drain_main_queue, "drain_main_queue");
    require(h.webview_sync, "webview_sync");
    require(h.poll_titles, "poll_titles");
    require(h.webview_shutdown, "webview_shutdown");
    require(h.safepoint, "safepoint");
    require(h.next_delay, "next_delay");
    require(h.render_if_needed, "render_if_needed");
    require(h.frame_of, "frame_of");
    require(h.pointer_down, "pointer_down");
    require(h.pointer_up, "pointer_up");
    require(h.pointer_move, "pointer_move");
    require(h.pointer_leave, "pointer_leave");
    require(h.wheel, "wheel");
    require(h.window_drop, "window_drop");
    require(h.key_down, "key_down");
    require(h.char_input, "char_input");
    require(h.ime_composition, "ime_composition");
    require(h.caret_rect, "caret_rect");
    require(h.cursor_kind, "cursor_kind");
    const feed::Handlers& f = h.feed;
    require(f.pointer_down_at, "feed.pointer_down_at");
    require(f.pointer_move, "feed.pointer_move");
    require(f.pointer_up, "feed.pointer_up");
    require(f.pointer_leave, "feed.pointer_leave");
    require(f.wheel, "feed.wheel");
    require(f.key_down, "feed.key_down");
    require(f.char_input, "feed.char_input");
    require(f.window_drop, "feed.window_drop");
    require(f.ime_composition, "feed.ime_composition");
    require(f.caret_rect, "feed.caret_rect");
    // Only the address is kept, so the record must stay alive and in place as long as hooks are
    // used.
    REGISTERED.store(&h);
    feed::set_handlers({});
}

const Hooks& registered_hooks() {
    const Hooks* h = REGISTERED.load();
    if (!h) fatal("the UI's hooks are used before the UI record was registered");
    return *h;
}

cocoa::Toolkit toolkit_from_hooks() {
    const Hooks& h = registered_hooks();
    // The pointers are copied: a toolkit made before a later registration keeps the earlier hooks.
    cocoa::Toolkit t;
    t.anim_tick = h.anim_tick;
    t.drain_main_queue = h.drain_main_queue;
    t.webview_sync = h.webview_sync;
    t.poll_titles = h.poll_titles;
    t.webview_shutdown = h.webview_shutdown;
    t.safepoint = h.safepoint;
    t.next_delay = h.next_delay;
    t.render_if_needed = h.render_if_needed;
    t.frame_of = h.frame_of;
    t.pointer_down = h.pointer_down;
    t.pointer_up = h.pointer_up;
    t.pointer_move = h.pointer_move;
    t.pointer_leave = h.pointer_leave;
    t.wheel = h.wheel;
    t.window_drop = h.window_drop;
    t.key_down = h.key_down;
    t.char_input = h.char_input;
    t.ime_composition = h.ime_composition;
    t.caret_rect = h.caret_rect;
    t.cursor_kind = h.cursor_kind;
    return t;
}

}  // namespace tavun::ui
