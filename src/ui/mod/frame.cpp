#include "ui/mod/frame.h"

#include <memory>

#include "gc/safepoint.h"
#include "support/fatal.h"
#include "support/script_local.h"
#include "ui/gc/retained.h"

namespace tavun::ui {

namespace {

// UI_CTX: 0 free, -1 borrowed exclusively, above 0 that many readers.
struct Cell {
    int64_t flag = 0;
    std::unique_ptr<UiContext> ctx;
    bool torn_down = false;
    ~Cell() {
        torn_down = true;
        ctx.reset();
    }
};
// The script thread's: a fiber works on its thread's widgets.
const support::ScriptLocal<Cell> t_cell;

// The cell when the thread made it, without making one (for the readers that
// may run while the thread ends, and at every safepoint of any thread).
Cell* made_cell() { return t_cell.find(); }

}  // namespace

namespace detail {

UiContext& acquire_context() {
    Cell& c = *t_cell;
    if (c.torn_down) fatal("UI context used after its thread's storage was torn down");
    if (c.flag != 0) fatal("UI context borrowed twice");
    if (!c.ctx) {
        c.ctx = std::make_unique<UiContext>();
        // From now on the thread drains its retained objects at every safepoint.
        tavun::gc::safepoint::want_ui_drain_here();
    }
    c.flag = -1;
    return *c.ctx;
}

void release_context() { t_cell->flag = 0; }

UiContext* unborrowed_context() {
    Cell* c = made_cell();
    return !c || c->torn_down ? nullptr : c->ctx.get();
}

}  // namespace detail

bool context_exists() {
    Cell* c = made_cell();
    return c && c->ctx != nullptr;
}
bool context_borrowed() {
    Cell* c = made_cell();
    return c && c->flag != 0;
}

ReadBorrow::ReadBorrow() {
    Cell* c = made_cell();
    if (!c || c->torn_down || c->flag < 0 || !c->ctx) return;
    c->flag++;
    ctx_ = c->ctx.get();
}

ReadBorrow::~ReadBorrow() {
    if (ctx_) made_cell()->flag--;
}

void drain_retained(UiContext& ctx) { gc::retained::drain_context(ctx); }

WidgetId insert_widget(KindData kind) {
    return with_context([&](UiContext& ctx) { return ctx.insert(std::move(kind)); });
}

Pval insert_widget_value(KindData kind) { return handle_value(insert_widget(std::move(kind))); }

bool contains_widget(WidgetId id) {
    return with_context([&](UiContext& ctx) { return ctx.find(id) != nullptr; });
}

}  // namespace tavun::ui
