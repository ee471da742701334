// ui/gc/retained: how widgets take part in collection.
//
// Each widget made while the thread has a collector heap gets a retained
// record (`WidgetGc`), shared by its node and by a small collector-managed
// proxy block. The widget handle registry (ui/widgets.h) maps the id to the
// proxy, and the UI module's resource kind makes every reachable handle
// value an edge to it, so the collector names no UI type. At each root
// publication of the UI thread the record's reference list is refreshed
// with the widget's outgoing references (parent and child handles,
// callbacks, stored values); tracing the proxy reports them. So an open
// window keeps its tree, every widget keeps its parent and children, a
// handle held only in script data keeps its widget, and a tree nothing names
// becomes unreachable as a whole.
//
// When the collector frees a proxy (on whichever thread sweeps), its release
// removes the id from the registry and appends it to the retained-drop queue
// of the thread that made the widget; the context itself is never touched
// there. The owning thread drains the queue as the first act of every
// context borrow and at its safepoints, destroying those widgets.
//
// Locks: the registry lock, a record's lock and a queue's lock are each
// taken alone, never two at once. The queue is swapped out whole, so its
// lock is held only for the swap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::gc {
class PublishedRoots;
}

namespace tavun::ui::gc::retained {

struct DropQueue {
    std::mutex lock;
    std::vector<WidgetId> ids;
};

struct WidgetGc {
    std::shared_ptr<DropQueue> queue;
    const void* heap = nullptr;  // the collector heap active at creation
    std::mutex lock;             // guards the two below
    std::vector<Pval> references;
    uint64_t extra_bytes = 0;
};

// The calling thread's retained-drop queue (made on first use).
const std::shared_ptr<DropQueue>& thread_queue();

// For a new widget: the record and its registered proxy when the thread has
// a collector heap, else null.
std::shared_ptr<WidgetGc> attach(WidgetId id);

// Destroys the widgets queued by freed proxies (the context is borrowed).
void drain_context(UiContext& ctx);

// The UI thread's part of a root publication.
void publish_thread_roots(tavun::gc::PublishedRoots& out);

// Queued ids not yet drained on the calling thread (for tests).
size_t pending_drops();

}  // namespace tavun::ui::gc::retained

namespace tavun::ui::gc {
// The UI part of a collector safepoint: drains unless the mutator is
// natively borrowed or the context is borrowed.
void safepoint_drain();
// Whether the calling thread's widget exists and holds a retained proxy
// (so what it keeps is reached through that proxy). Reads no borrow: root
// publication asks while the context is borrowed.
bool holds_retained_proxy(WidgetId id);
}  // namespace tavun::ui::gc
