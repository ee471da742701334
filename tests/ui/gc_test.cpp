// Widgets and the collector, on two threads: the UI thread builds trees and
// parks; another mutator of the same world collects; the UI thread's next
// UI call destroys what the collection freed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"
#include "gc/safepoint.h"
#include "gcheap/heap_fixture.h"
#include "support/rooted.h"
#include "ui/mod/style.h"
#include "ui/gc/retained.h"
#include "ui/refresh/refresh.h"
#include "ui/webview/fake_host.h"
#include "ui/webview/webview.h"
#include "ui/widgets.h"
#include "ui/widgets/content.h"
#include "ui/widgets/ops.h"
#include "value/array.h"

using namespace uitest;
using heapfix::Bound;

namespace {

// Parks the calling thread with its roots published while a second mutator
// of the same world stops the world and collects.
void collect_from_another_thread(Bound& b) {
    tavun::gc::world::Mutator& m = *tavun::gc::current_mutator();
    tavun::gc::world::ParkResult parked = m.park(tavun::gc::publish_current_thread_roots());
    ASSERT_TRUE(parked) << (parked.error ? parked.error : "");
    std::thread collector([&] {
        tavun::gc::COMPILER_MUTATOR.emplace(b.world->register_mutator());
        tavun::gc::allocation::bind_heap(b.heap);
        b.collect();
        tavun::gc::allocation::take_heap();
        tavun::gc::COMPILER_MUTATOR.reset();
    });
    collector.join();
    parked.parked.reset();
}

Pval array_holding(Pval v) {
    TavunArray a = TavunArray::with_capacity(1);
    a.push(v);
    return value::from_array(a);
}

TEST(UiCollector, UnreachableTreesGoAndReachableOnesStay) {
    on_fresh_thread([] {
        Bound b;
        heapfix::Rooted roots(2);
        // An open window with a tree the script no longer names.
        WidgetId win = make(WidgetKind::Window), col = make(WidgetKind::Column), text = make(WidgetKind::Text);
        ASSERT_TRUE(widgets::add_child(win, col));
        ASSERT_TRUE(widgets::add_child(col, text));
        with_context([&](UiContext& c) { c.windows.push_back(win); });
        // A widget named only from script data, with a callback of its own.
        WidgetId kept = make(WidgetKind::Button);
        roots[0] = array_holding(handle_value(kept));
        widgets::set_click_callback(kept, value::from_str("a callback only the widget keeps"));
        // An unattached tree whose handles are dropped.
        WidgetId loose = make(WidgetKind::Column), x = make(WidgetKind::Text), y = make(WidgetKind::Row);
        WidgetId z = make(WidgetKind::Text);
        ASSERT_TRUE(widgets::add_child(loose, x));
        ASSERT_TRUE(widgets::add_child(loose, y));
        ASSERT_TRUE(widgets::add_child(y, z));
        EXPECT_NE(widget_proxy(loose), 0u);

        for (int round = 0; round < 3; round++) {
            collect_from_another_thread(b);
            if (round == 0) {
                // Freed, queued, and still in the context until the next UI call.
                EXPECT_EQ(ui::gc::retained::pending_drops(), 4u);
                EXPECT_EQ(widget_proxy(loose), 0u);
                uint64_t layout = refresh::layout_revision(), data = refresh::data_revision();
                EXPECT_FALSE(exists(loose));
                EXPECT_EQ(refresh::layout_revision(), layout + 1);  // one drain, one raise
                EXPECT_EQ(refresh::data_revision(), data + 1);
                for (WidgetId gone : {x, y, z}) EXPECT_FALSE(exists(gone));
            }
            for (WidgetId live : {win, col, text, kept}) EXPECT_TRUE(exists(live)) << "round " << round;
            EXPECT_EQ(node(text).parent, col);
            Pval cb = *widgets::click_callback(kept);
            EXPECT_EQ(value::string_bytes(cb), "a callback only the widget keeps");
        }
        // Closing the window and dropping the script's array frees the rest.
        with_context([&](UiContext& c) { c.windows.clear(); });
        roots[0] = value::null();
        collect_from_another_thread(b);
        for (WidgetId gone : {win, col, text, kept}) EXPECT_FALSE(exists(gone));
        EXPECT_EQ(ui::gc::retained::pending_drops(), 0u);
    });
}

TEST(UiCollector, AWidgetDestroyedFirstIsSkippedByTheDrain) {
    on_fresh_thread([] {
        Bound b;
        WidgetId a = make(WidgetKind::Column), c = make(WidgetKind::Text);
        ASSERT_TRUE(widgets::add_child(a, c));
        with_context([&](UiContext& ctx) { widgets::destroy(ctx, a); });  // a and its child
        EXPECT_EQ(widget_proxy(a), 0u);
        WidgetId other = make(WidgetKind::Text);
        collect_from_another_thread(b);
        EXPECT_FALSE(exists(other));
        EXPECT_FALSE(exists(a));
    });
}

TEST(UiCollector, ACollectedMainWindowIsForgotten) {
    on_fresh_thread([] {
        Bound b;
        WidgetId win = make(WidgetKind::Window);
        with_context([&](UiContext& c) {
            c.current_window = win;
            c.pressed_widget = win;
            c.focus = win;
        });
        collect_from_another_thread(b);
        with_context([&](UiContext& c) {
            EXPECT_FALSE(c.find(win));
            EXPECT_FALSE(c.current_window);
            EXPECT_FALSE(c.pressed_widget);
            EXPECT_FALSE(c.focus);
        });
    });
}

// The collector's safepoint drains too, but not under a native borrow or
// while the context is borrowed.
TEST(UiCollector, TheSafepointDrains) {
    on_fresh_thread([] {
        Bound b;
        WidgetId text = make(WidgetKind::Text);
        EXPECT_TRUE(ui::gc::holds_retained_proxy(text));
        EXPECT_FALSE(ui::gc::holds_retained_proxy(text + 1000));
        collect_from_another_thread(b);
        ASSERT_EQ(ui::gc::retained::pending_drops(), 1u);
        tavun::gc::with_native_borrow([] { tavun_gc_safepoint(); });
        EXPECT_EQ(ui::gc::retained::pending_drops(), 1u);
        {
            ExclusiveBorrow borrowed;
            ui::gc::safepoint_drain();
        }
        EXPECT_EQ(ui::gc::retained::pending_drops(), 1u);
        tavun_gc_safepoint();
        EXPECT_EQ(ui::gc::retained::pending_drops(), 0u);
    });
}

// Only a thread that made a UI context asks for the drain at every
// safepoint; any other thread keeps the collection schedule's countdown.
TEST(UiCollector, AThreadDrainsAtEverySafepointOnceItHasAContext) {
    on_fresh_thread([] {
        Bound b;
        EXPECT_FALSE(tavun::gc::safepoint::ui_drain_wanted_here());
        make(WidgetKind::Text);
        EXPECT_TRUE(tavun::gc::safepoint::ui_drain_wanted_here());
    });
    on_fresh_thread([] { EXPECT_FALSE(tavun::gc::safepoint::ui_drain_wanted_here()); });
}

// A web view goes with its widget on every path that destroys one: its
// record leaves the table with its callbacks, its host is closed on the
// next pump, and the loop stops waking for the engine.
TEST(UiDestroy, EveryPathStopsAWebView) {
    namespace wv = tavun::ui::webview;
    struct Path {
        const char* name;
        bool on_heap;  // the widgets are made on a bound collector heap
        void (*run)(WidgetId view, Bound* b);
    };
    const Path paths[] = {
        // Unattached and unnamed: the collection frees it, the next UI call
        // destroys it.
        {"collected tree", true, [](WidgetId, Bound* b) { collect_from_another_thread(*b); }},
        {"list invalidated", false,
         [](WidgetId view, Bound*) {
             WidgetId list = make(WidgetKind::ListView);
             with_context([&](UiContext& c) {
                 widgets::store_list_item(c, list, 3, view);
                 widgets::invalidate_list(c, list);
             });
         }},
        // One row past the cache's limit trims the rows far from the scroll
        // position, the view's among them.
        {"list rows trimmed", false,
         [](WidgetId view, Bound*) {
             WidgetId list = make(WidgetKind::ListView);
             std::vector<WidgetId> rows;
             for (uint64_t row = 0; row < widgets::LIST_CACHE_LIMIT; row++) rows.push_back(make(WidgetKind::Text));
             with_context([&](UiContext& c) {
                 widgets::store_list_item(c, list, widgets::LIST_CACHE_LIMIT, view);
                 for (uint64_t row = 0; row < rows.size(); row++) widgets::store_list_item(c, list, row, rows[row]);
             });
         }},
    };
    for (const Path& path : paths) {
        on_fresh_thread([&] {
            wv::FakeEngine engine;
            wv::set_engine(&engine);
            {
                std::optional<Bound> b;
                if (path.on_heap) b.emplace();
                WidgetId view = make(WidgetKind::WebView);
                with_context([&](UiContext& c) { wv::view(c, view); });
                auto host = std::make_shared<wv::FakeHost>();
                wv::attach_host(view, wv::find(view)->epoch, host);
                ASSERT_TRUE(wv::needs_pumping());
                path.run(view, b ? &*b : nullptr);
                EXPECT_FALSE(exists(view)) << path.name;
                EXPECT_EQ(wv::find(view), nullptr) << path.name;
                wv::sync_native(0, 0);
                EXPECT_TRUE(host->closed()) << path.name;
                EXPECT_FALSE(wv::needs_pumping()) << path.name;
            }
            wv::end_native();
            wv::set_engine(nullptr);
        });
    }
}

// Without a collector heap a widget has no record and no proxy, and lives
// until it is destroyed.
TEST(UiCollector, NoHeapNoRecord) {
    on_fresh_thread([] {
        WidgetId id = make(WidgetKind::Text);
        EXPECT_EQ(node(id).gc, nullptr);
        EXPECT_FALSE(ui::gc::holds_retained_proxy(id));
        EXPECT_EQ(widget_proxy(id), 0u);
        tavun_gc_safepoint();
        EXPECT_TRUE(exists(id));
    });
}

}  // namespace

namespace {

std::vector<WidgetId> held_ids(Pval array) {
    std::vector<WidgetId> out;
    for (Pval v : ui::array_values(array)) out.push_back(v.payload);
    return out;
}

// Widgets named only from a script array, linked by random adds, while
// every store passes a safepoint (under collector stress each one collects
// and verifies the heap). Every held widget survives; with a collector heap
// every widget of the test that survives a final collection is reachable
// from a held one through parent and child links.
TEST(UiCollector, HandlesHeldInScriptDataKeepTheirWidgets) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
        std::mt19937 rng(seed);
        testsupport::Rooted holder = testsupport::array_of({});
        std::vector<WidgetId> made;
        for (int step = 0; step < 250; step++) {
            std::vector<WidgetId> held = held_ids(holder);
            uint32_t op = rng() % 4;
            if (op == 0 || held.size() < 2) {
                const WidgetKind kinds_pool[] = {WidgetKind::Column, WidgetKind::Container, WidgetKind::Text,
                                                 WidgetKind::Button};
                WidgetId id = make(kinds_pool[rng() % 4]);
                made.push_back(id);
                widgets::set_click_callback(id, value::from_str("callback of a widget, kept by its record"));
                holder = tavun_array_push_cow(holder, handle_value(id));
            } else if (op == 1) {
                WidgetId a = held[rng() % held.size()], b = held[rng() % held.size()];
                widgets::add_child(a, b);
                tavun_gc_safepoint();
            } else if (op == 2) {
                // Drop one handle: its widget lives on only through its links.
                held.erase(held.begin() + static_cast<long>(rng() % held.size()));
                std::vector<Pval> values;
                for (WidgetId id : held) values.push_back(handle_value(id));
                holder = testsupport::array_of(values);
            } else {
                tavun_gc_safepoint();
            }
            for (WidgetId id : held_ids(holder)) ASSERT_TRUE(exists(id)) << "seed " << seed << " step " << step;
        }
        tavun_gc_safepoint();
        with_context([&](UiContext& c) {
            std::set<WidgetId> reach;
            std::vector<WidgetId> todo = held_ids(holder);
            while (!todo.empty()) {
                WidgetId id = todo.back();
                todo.pop_back();
                const WidgetNode* n = c.find(id);
                if (!n || !reach.insert(id).second) continue;
                if (n->parent) todo.push_back(*n->parent);
                for (WidgetId k : n->children()) todo.push_back(k);
            }
            for (WidgetId id : held_ids(holder)) EXPECT_TRUE(c.find(id)) << id;
            if (!tavun::gc::allocation::active_heap_core()) return;
            for (WidgetId id : made) {
                if (c.find(id)) {
                    EXPECT_TRUE(reach.count(id)) << "unreachable widget " << id << " kept";
                }
            }
        });
        for (WidgetId id : held_ids(holder)) {
            std::optional<Pval> cb = widgets::click_callback(id);
            ASSERT_TRUE(cb);
            EXPECT_EQ(value::string_bytes(*cb), "callback of a widget, kept by its record");
        }
    }
}

}  // namespace
