// The UI drain hook a module record fills: every safepoint of a thread that
// holds a UI context polls it, after the collection schedule ran, on a bound
// heap as on a thread without one; any other thread polls it only when its
// safepoint makes the full pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gc/safepoint.h"
#include "heap_fixture.h"
#include "module/module.h"
#include "tavun.h"

using namespace tavun;

namespace {

std::atomic<int> g_drains{0};
void count_drain() { g_drains.fetch_add(1); }

const module::Module DRAINING_UI{.name = "draining ui", .ui_drain = count_drain};

// Fills the hook through a record for the test's length, then puts the
// UI record's drain back.
struct RegisteredDrain {
    gc::safepoint::UiDrainFn previous = gc::safepoint::ui_drain_hook();
    RegisteredDrain() {
        g_drains = 0;
        module::register_record(DRAINING_UI);
    }
    ~RegisteredDrain() { gc::safepoint::set_ui_drain(previous); }
};

// The drain count after one safepoint without a heap and five on a bound
// heap with its schedule, run on a thread of its own (the mark a UI context
// leaves on a thread lasts as long as the thread).
int drains_on_fresh_thread(bool ui_context) {
    int drains = 0;
    std::thread t([&] {
        RegisteredDrain drain;
        if (ui_context) gc::safepoint::want_ui_drain_here();
        tavun_gc_safepoint();  // no heap bound
        {
            heapfix::Bound bound(true);
            for (int i = 0; i < 5; i++) tavun_gc_safepoint();
        }
        drains = g_drains.load();
    });
    t.join();
    return drains;
}

}  // namespace

TEST(UiDrain, EverySafepointOfAThreadWithAUiContextPollsTheDrain) {
    ASSERT_NE(gc::safepoint::ui_drain_hook(), nullptr) << "the UI record fills the drain";
    EXPECT_EQ(drains_on_fresh_thread(true), 6);
    EXPECT_NE(gc::safepoint::ui_drain_hook(), &count_drain) << "the UI record's drain is back";
}

TEST(UiDrain, AThreadWithoutAUiContextPollsTheDrainOnlyAtFullPasses) {
    // The thread's first safepoint and the first after the heap binding make
    // the full pass; the other four go by on the poll word's countdown.
    EXPECT_EQ(drains_on_fresh_thread(false), 2);
}
