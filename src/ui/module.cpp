// The UI module's record: the widget handle kind (ints with the handle mark,
// whose edge is the widget's collector proxy from the handle registry), the
// root sources (the thread's UI context publishes its widgets' references
// into their retained records and pins what the context keeps; the
// application hooks and animations hold their places until those exist) and
// the drain the collector's safepoint runs, the capture call through which
// compiled calls made inside a native UI frame keep their exceptions, the
// static classes (Clipboard, and the router's classes of
// ui/api/static_calls.h), the constructor of the widget classes with a
// construction step, and the hooks the UI's own layers reach each other
// through (ui/mod/hooks.h: the desktop backend's tick, frames and input, the
// input entries' handlers).
#include <array>
#include <optional>
#include <utility>

#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "ui/anim/anim.h"
#include "ui/api/construct.h"
#include "ui/api/dispatch.h"
#include "ui/api/static_calls.h"
#include "ui/exceptions/exceptions.h"
#include "ui/gc/retained.h"
#include "ui/input/clipboard.h"
#include "ui/input/keyboard.h"
#include "ui/input/pointer.h"
#include "ui/media_player/media_player.h"
#include "ui/mod/headless.h"
#include "ui/mod/hooks.h"
#include "ui/mod/notify.h"
#include "ui/mod/queue.h"
#include "ui/mod/run.h"
#include "ui/uixml/uixml.h"
#include "ui/video/player.h"
#include "ui/webview/webview.h"
#include "ui/widgets.h"

namespace tavun::ui {

namespace {

// Timers, tweens, the web views' plain state (their callbacks, bound
// functions and posted messages) and the video players' callbacks and
// pending events, the media players' callbacks are all per-thread UI state outside the widget tree.
void publish_timed_state(tavun::gc::PublishedRoots& roots) {
    anim::publish_roots(roots);
    webview::publish_roots(roots);
    video::publish_roots(roots);
    media_player::publish_roots(roots);
}

uint64_t widget_handle_proxy(Pval v) { return widget_proxy(v.payload); }

// Device handles carry the same mark with ids from 2^40 up; widget ids stay
// below (the id counter would need 2^40 widgets to reach them).
constexpr uint64_t FIRST_DEVICE_ID = uint64_t{1} << 40;
bool names_widget(Pval v) { return v.payload != 0 && v.payload < FIRST_DEVICE_ID; }

// Widget handles: ints with the widget mark, after the curl handles' exact
// marker among the kinds of type 3.
const module::ResourceKind KINDS[] = {
    {.order = 200,
     .name = "widget handle",
     .type_code = TAVUN_T_INT,
     .aux = TAVUN_AUX_WIDGET_HANDLE,
     .aux_mask = TAVUN_AUX_WIDGET_HANDLE,
     .names = names_widget,
     .proxy = widget_handle_proxy},
};

bool clipboard_call(const char* method, size_t method_len, const Pval* args, uint32_t count, Pval* result) {
    return input::call_clipboard_static(std::string_view(method, method_len), args, count, *result);
}

// One static class row per name of the router; a handled call that is not
// a query marks the UI changed. Clipboard is the input layer's.
template <size_t I>
bool static_row(const char* method, size_t method_len, const Pval* args, uint32_t count, Pval* result) {
    std::string_view m(method, method_len);
    std::optional<Pval> r = api::call_static(api::STATIC_CLASS_NAMES[I], m, args, count);
    if (!r) return false;
    *result = *r;
    if (!api::is_query_method(m)) notify_ui_updated();
    return true;
}
template <size_t I>
const char* static_row_method_at(size_t index) {
    return api::static_method_at(api::STATIC_CLASS_NAMES[I], index);
}
template <size_t... I>
constexpr std::array<module::StaticClass, sizeof...(I) + 1> static_rows(std::index_sequence<I...>) {
    return {module::StaticClass{api::STATIC_CLASS_NAMES[I], &static_row<I>, &static_row_method_at<I>}...,
            module::StaticClass{"Clipboard", &clipboard_call, input::clipboard_static_method_at}};
}
constexpr auto CLASSES = static_rows(std::make_index_sequence<api::STATIC_CLASS_COUNT>());

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_UI_CONTEXT, "UI context", gc::retained::publish_thread_roots},
    {module::order::ROOTS_UI_APP_HOOKS, "UI application hooks", publish_app_hooks},
    {module::order::ROOTS_UI_ANIMATIONS, "UI animations", publish_timed_state},
};
const module::HeapRootSource HEAP_ROOTS[] = {
    {module::order::HEAP_ROOTS_UI_MAIN_QUEUE, "UI main queue", queue::heap_roots},
};

const module::MainQueue MAIN_QUEUE{queue::take_heap_tasks, queue::drop_taken};

// The hooks of the UI's layers: the desktop backend's tick, frames and
// input, and the input entries' handlers (ui/mod/hooks.h).
const Hooks HOOKS{
    .anim_tick = run::backend_anim_tick,
    .drain_main_queue = run::backend_drain_main_queue,
    .webview_sync = webview::sync_native,
    .poll_titles = webview::poll_native_titles,
    .webview_shutdown = webview::end_native,
    .safepoint = run::backend_safepoint,
    .next_delay = run::backend_next_delay,
    .render_if_needed = run::backend_render_if_needed,
    .frame_of = run::backend_frame_of,
    .pointer_down = [](WidgetId w, int32_t x, int32_t y, uint8_t b) { input::pointer_down(w, x, y, b); },
    .pointer_up = [](WidgetId w, int32_t x, int32_t y, uint8_t b) { input::pointer_up(w, x, y, b); },
    .pointer_move = [](WidgetId w, int32_t x, int32_t y) { input::pointer_move(w, x, y); },
    .pointer_leave = [](WidgetId w) { input::pointer_leave(w); },
    .wheel = [](WidgetId w, int32_t x, int32_t y, int32_t dx, int32_t dy) { input::wheel(w, x, y, dx, dy); },
    .window_drop = [](WidgetId w, const std::vector<std::string>& items) { input::window_drop(w, items); },
    .key_down = [](WidgetId w, const std::string& name, uint32_t mods) { input::key_down(w, name, mods); },
    .char_input = [](uint32_t c) { input::char_input(0, c); },
    .ime_composition = [](const std::string& text) { input::ime_composition(0, text); },
    .caret_rect = [](UiContext& ctx) -> std::optional<cocoa::Caret> {
        std::optional<input::CaretRect> r = input::caret_rect(ctx);
        if (!r) return std::nullopt;
        return cocoa::Caret{r->x, r->y, r->height};
    },
    .cursor_kind = [](UiContext& ctx, WidgetId w) { return input::cursor_kind(ctx, w); },
    .feed = feed::INPUT_HANDLERS,
};

using module::Builtin;
const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/ui.def"
#include "tavun/rows_end.h"
};
}  // namespace

}  // namespace tavun::ui

namespace tavun::module {

extern const Module UI_MODULE;
const Module UI_MODULE{
    .name = "ui",
    .builtins = tavun::ui::BUILTINS,
    .root_sources = tavun::ui::ROOTS,
    .heap_root_sources = tavun::ui::HEAP_ROOTS,
    .resource_kinds = tavun::ui::KINDS,
    .static_classes = tavun::ui::CLASSES,
    .ui_drain = tavun::ui::gc::safepoint_drain,
    .ui_capture_call = tavun::ui::exceptions::capture_call,
    .ui_capture_active = tavun::ui::exceptions::capture_active,
    .ui_headless = tavun::ui::thread_headless,
    .ui_redraw = tavun::ui::notify_ui_updated,
    .ui_hooks = &tavun::ui::HOOKS,
    .main_queue = &tavun::ui::MAIN_QUEUE,
    .handle_method = tavun::ui::api::method_hook,
    // Widget handles are ints (or values marked as handles): objects never.
    .handle_method_types = 1u << TAVUN_T_INT,
    .handle_method_aux = TAVUN_AUX_WIDGET_HANDLE,
    .new_builtin = tavun::ui::api::new_builtin_object,
    // A host message of the applet path is offered to the media players as
    // a page message that came from no widget's own page.
    .page_message = [](Pval message) { return tavun::ui::media_player::on_bridge_message(false, 0, message); },
};

}  // namespace tavun::module
