// The UI drain hook a module record fills: every safepoint polls it, after
// the collection schedule ran, on a bound heap as on a thread without one.
#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace

TEST(UiDrain, EverySafepointPollsTheRegisteredDrain) {
    ASSERT_NE(gc::safepoint::ui_drain_hook(), nullptr) << "the UI record fills the drain";
    RegisteredDrain drain;
    EXPECT_EQ(gc::safepoint::ui_drain_hook(), &count_drain);
    tavun_gc_safepoint();  // no heap bound
    EXPECT_EQ(g_drains.load(), 1);
    {
        heapfix::Bound bound(true);
        for (int i = 0; i < 5; i++) tavun_gc_safepoint();
    }
    EXPECT_EQ(g_drains.load(), 6);
}
