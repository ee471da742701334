#include "ui/gc/retained.h"

#include <new>

#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/roots.h"
#include "gc/trace.h"
#include "gc/world.h"
#include "support/script_local.h"
#include "ui/gc_widgets/references.h"
#include "ui/mod/frame.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets.h"
#include "ui/widgets/ops.h"

namespace tavun::ui::gc::retained {

namespace {

// The proxy block: one share of the record and the widget id. Built in the
// zeroed managed block by placement new; its release runs the destructor.
struct ProxyBlock {
    std::shared_ptr<WidgetGc> record;
    WidgetId id = 0;
};

void proxy_trace(void* block, tavun::gc::Tracer& tracer) {
    auto* p = static_cast<ProxyBlock*>(block);
    if (!p->record) return;
    std::vector<Pval> refs;
    {
        std::lock_guard<std::mutex> g(p->record->lock);
        refs = p->record->references;
    }
    // The registry lock (taken by the edges of handle values) is never held
    // together with the record's.
    for (Pval v : refs) tavun::gc::value_edge(tracer, v);
}

void proxy_release(void* block) {
    auto* p = static_cast<ProxyBlock*>(block);
    remove_widget_proxy_if(p->id, reinterpret_cast<uint64_t>(block));
    if (p->record && p->record->queue) {
        std::lock_guard<std::mutex> g(p->record->queue->lock);
        p->record->queue->ids.push_back(p->id);
    }
    p->~ProxyBlock();
}

uint64_t proxy_bytes(const void* block) {
    const auto* p = static_cast<const ProxyBlock*>(block);
    if (!p->record) return 0;
    std::lock_guard<std::mutex> g(p->record->lock);
    uint64_t list = p->record->references.capacity() * 16;
    uint64_t sum = list + p->record->extra_bytes;
    return sum < list ? UINT64_MAX : sum;
}

const tavun::gc::BlockOps PROXY_OPS{"widget proxy", proxy_trace, proxy_release, proxy_bytes, nullptr};

// The script thread's, as its context is.
const support::ScriptLocal<std::shared_ptr<DropQueue>> t_queue_local;

// The queue when the thread made it (null otherwise); never makes one.
DropQueue* made_queue() {
    std::shared_ptr<DropQueue>* q = t_queue_local.find();
    return q ? q->get() : nullptr;
}

}  // namespace

const std::shared_ptr<DropQueue>& thread_queue() {
    std::shared_ptr<DropQueue>& q = *t_queue_local;
    if (!q) q = std::make_shared<DropQueue>();
    return q;
}

std::shared_ptr<WidgetGc> attach(WidgetId id) {
    const void* heap = tavun::gc::allocation::active_heap_core();
    if (!heap) return nullptr;
    auto record = std::make_shared<WidgetGc>();
    record->queue = thread_queue();
    record->heap = heap;
    void* mem = tavun::gc::alloc_managed(PROXY_OPS, alignof(ProxyBlock), sizeof(ProxyBlock));
    auto* proxy = new (mem) ProxyBlock{record, id};
    set_widget_proxy(id, reinterpret_cast<uint64_t>(proxy));
    return record;
}

size_t pending_drops() {
    DropQueue* q = made_queue();
    if (!q) return 0;
    std::lock_guard<std::mutex> g(q->lock);
    return q->ids.size();
}

void drain_context(UiContext& ctx) {
    DropQueue* q = made_queue();
    if (!q) return;
    std::vector<WidgetId> ids;
    {
        std::lock_guard<std::mutex> g(q->lock);
        ids.swap(q->ids);
    }
    if (ids.empty()) return;
    for (WidgetId id : ids) {
        WidgetNode* n = ctx.find(id);
        if (!n) continue;  // destroyed by the script first
        if (n->parent)
            if (WidgetNode* p = ctx.find(*n->parent)) {
                widgets::remove_child_ref(p->kind, id);
                if (p->menu == id) p->menu.reset();
            }
        // Its children stay, without a parent: each is collected on its own.
        widgets::clear_children_in(ctx, id);
        widgets::destroy(ctx, id);
        std::erase(ctx.windows, id);
        ctx.hidden.erase(id);
        std::erase_if(ctx.keyed_widgets, [&](const auto& e) { return e.second == id; });
        if (ctx.current_window == id) ctx.current_window.reset();
        if (ctx.pressed_widget == id) ctx.pressed_widget.reset();
        if (ctx.captured_widget == id) ctx.captured_widget.reset();
        if (ctx.hovered == id) ctx.hovered.reset();
        if (ctx.last_click && ctx.last_click->widget == id) ctx.last_click.reset();
    }
    refresh::invalidate_layout();
}

void publish_thread_roots(tavun::gc::PublishedRoots& out) {
    if (!context_exists()) return;
    auto publish = [&](const UiContext& ctx) {
        const void* heap = tavun::gc::allocation::active_heap_core();
        std::vector<Pval> refs;
        for (const auto& [id, node] : ctx.widgets) {
            refs.clear();
            gc_widgets::node_references(node, refs);
            if (!node.gc) {
                for (Pval v : refs) out.pin(v);
            } else if (node.gc->heap == heap) {
                std::lock_guard<std::mutex> g(node.gc->lock);
                node.gc->references.assign(refs.begin(), refs.end());
            }
        }
        refs.clear();
        gc_widgets::context_references(ctx, refs);
        for (Pval v : refs) out.pin(v);
    };
    if (context_borrowed()) {
        // Published from inside a UI operation of this thread (which holds
        // the native borrow, so no collection can start): the tree is read
        // as it stands, without a drain.
        if (const UiContext* ctx = detail::unborrowed_context()) publish(*ctx);
        return;
    }
    ExclusiveBorrow b;
    drain_context(b.get());
    publish(b.get());
}

}  // namespace tavun::ui::gc::retained

namespace tavun::ui::gc {

void safepoint_drain() {
    if (!context_exists() || context_borrowed()) return;
    if (tavun::gc::world::Mutator* m = tavun::gc::current_mutator(); m && m->native_depth_hint() != 0) return;
    ExclusiveBorrow b;
    retained::drain_context(b.get());
}

bool holds_retained_proxy(WidgetId id) {
    const UiContext* ctx = detail::unborrowed_context();
    const WidgetNode* n = ctx ? ctx->find(id) : nullptr;
    return n && n->gc != nullptr;
}

}  // namespace tavun::ui::gc
