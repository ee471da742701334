// The runtime-side hooks of the client harness (harness_internals.h).
#include "harness_internals.h"

#include "datetime/datetime.h"
#include "device/files.h"
#include "gc/binding.h"
#include "gc/native_roots.h"
#include "gc/schedule.h"
#include "gc/shared_heap.h"
#include "parallel/parallel.h"
#include "support/script_local.h"
#include "ui/anim/anim.h"
#include "ui/api/methods.h"
#include "ui/mod/feed.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/tree.h"
#include "ui/platform/open_url.h"
#include "ui/refresh/refresh.h"
#include "ui/render/geometry.h"
#include "ui/window_system/fake/fake.h"
#include "value/utf8.h"

namespace client_test::internals {

void set_wall_time(std::optional<int64_t> nanoseconds) { tavun::datetime::set_test_wall_time(nanoseconds); }
void advance_wall_time(int64_t nanoseconds) { tavun::datetime::advance_test_wall_time(nanoseconds); }
void set_fixed_text_advance(int px) { tavun::ui::api::methods::set_fixed_text_advance(px); }

void input_method_commit(const std::string& marked, const std::string& committed) {
    tavun::ui::feed::ime_composition(marked);
    tavun::ui::feed::ime_composition("");
    std::vector<uint32_t> cps;
    tavun::value::utf8::decode(committed, cps);
    for (const uint32_t c : cps) tavun::ui::feed::char_input(c);
}

uint64_t current_window() {
    return tavun::ui::with_context([](tavun::ui::UiContext& ctx) { return ctx.current_window.value_or(0); });
}

std::optional<Point> dialog_button(uint64_t window, const std::string& label) {
    return tavun::ui::with_context([&](tavun::ui::UiContext& ctx) -> std::optional<Point> {
        auto it = ctx.overlays.find(window);
        if (it == ctx.overlays.end()) return std::nullopt;
        for (const tavun::ui::Overlay& o : it->second) {
            if (o.kind != tavun::ui::Overlay::Dialog || !o.widget) continue;
            const tavun::ui::WidgetNode* d = ctx.find(*o.widget);
            const auto* dk = d ? std::get_if<tavun::ui::kinds::Dialog>(&d->kind) : nullptr;
            if (!dk) continue;
            const auto spans = tavun::ui::render::dialog_buttons_at(ctx.scale, dk->buttons, d->rect.x, d->rect.width);
            // The buttons' row lies between 60 and 24 points above the
            // dialog's bottom edge (the input layer's hit test).
            for (size_t b = 0; b < spans.size() && b < dk->buttons.size(); b++)
                if (dk->buttons[b] == label)
                    return Point{spans[b].x + spans[b].width / 2, d->rect.y + d->rect.height - 42};
        }
        return std::nullopt;
    });
}

namespace {
// The stand-in for the client's heap is the script thread's, as the heap a
// fiber's thread is bound to: a callback a Fiber hands to a device call is
// captured for its thread.
const tavun::support::ScriptLocal<tavun::gc::native_roots::HeapRef> t_device_heap;
tavun::gc::native_roots::HeapRef device_heap() {
    const tavun::gc::native_roots::HeapRef* heap = t_device_heap.find();
    return heap ? *heap : nullptr;
}
}  // namespace

void bind_device_callbacks() {
    if (!*t_device_heap) *t_device_heap = std::make_shared<int>(0);
    tavun::gc::native_roots::set_heap_source(device_heap);
}

void queue_file_dialog_answer(std::optional<std::string> path) {
    tavun::device::files::queue_answer(path ? tavun::device::DVal(*path) : tavun::device::DVal());
}
void clear_file_dialog_answers() { tavun::device::files::clear_answers(); }
std::string last_file_dialog_name() { return tavun::device::files::last_default_name(); }

std::vector<std::string> recorded_urls() { return tavun::ui::platform::take_recorded_urls(); }

int64_t running_threads() { return tavun::parallel::running_threads(); }
uint64_t paint_revision() { return tavun::ui::refresh::paint_revision(); }

void drop_timers() { tavun::ui::anim::reset(); }

void forget_keyboard_focus() {
    tavun::ui::with_context([](tavun::ui::UiContext& ctx) { ctx.focus_visible = false; });
}

void run_loop_safepoint() { tavun::ui::gc_safepoint(); }

uint64_t live_bytes_after_collection() {
    tavun::gc::shared::SharedHeap* heap = tavun::gc::allocation::active_heap_core();
    if (!heap) return 0;
    // The collection comes at the run loop's step, where the program's own
    // collections come, and what follows one there follows this one too.
    tavun::gc::allocation::set_collect_at_every_safepoint(true);
    tavun::ui::gc_safepoint();
    tavun::gc::allocation::set_collect_at_every_safepoint(false);
    auto g = heap->lock();
    return heap->core().live_bytes();
}


}  // namespace client_test::internals
