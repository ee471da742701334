// The UI record's hooks: every slot filled, an empty one refused at
// registration, each thread's backend table and the input entries' handlers
// taken from them.
#include <gtest/gtest.h>

#include "fixture.h"
#include "module/module.h"
#include "ui/cocoa/cocoa.h"
#include "ui/mod/feed.h"
#include "ui/mod/hooks.h"

using namespace runtest;

namespace {

using HooksDeathTest = ::testing::Test;

// Each row copies the full registered record, empties one slot and expects the registration to end
// the process with a message naming that slot. EXPECT_DEATH runs the call in a child process, so
// the parent's own registration stays as it was.
TEST(HooksDeathTest, ARecordThatLeavesAHookUnsetFailsItsRegistration) {
    // slot is the text the failure message must contain, with the "feed." prefix for the nested
    // input handlers; clear empties that same slot.
    struct Row {
        const char* slot;
        void (*clear)(Hooks&);
    };
    const Row rows[] = {
        {"anim_tick", [](Hooks& h) { h.anim_tick = nullptr; }},
        {"webview_sync", [](Hooks& h) { h.webview_sync = nullptr; }},
        {"frame_of", [](Hooks& h) { h.frame_of = nullptr; }},
        {"cursor_kind", [](Hooks& h) { h.cursor_kind = nullptr; }},
        {"feed.pointer_down_at", [](Hooks& h) { h.feed.pointer_down_at = nullptr; }},
        {"feed.caret_rect", [](Hooks& h) { h.feed.caret_rect = nullptr; }},
    };
    for (const Row& r : rows) {
        static Hooks partial;
        // Copying afresh for each row fills the slot the previous row cleared, so one slot at a
        // time is empty.
        partial = registered_hooks();
        r.clear(partial);
        module::Module record{.name = "ui-test", .ui_hooks = &partial};
        EXPECT_DEATH(module::register_record(record), std::string("leaves its hook ") + r.slot + " unset")
            << r.slot;
    }
}

TEST(UiHooks, EveryThreadsBackendTableStartsFilled) {
    on_fresh_thread([] {
        const cocoa::Toolkit& t = cocoa::toolkit();
        EXPECT_TRUE(t.anim_tick && t.drain_main_queue && t.webview_sync && t.poll_titles && t.webview_shutdown &&
                    t.safepoint && t.render_if_needed && t.frame_of);
        EXPECT_TRUE(t.pointer_down && t.pointer_up && t.pointer_move && t.pointer_leave && t.wheel &&
                    t.window_drop && t.key_down && t.char_input && t.ime_composition && t.caret_rect &&
                    t.cursor_kind);
    });
}

// Packs both coordinates into the answer, so swapped arguments would show: 7 and 9 give 7009, not
// 9007.
int64_t recorded_move(WidgetId, int32_t x, int32_t y) { return x * 1000 + y; }

// Sets pointer_move alone, then checks that pointer_up still comes from INPUT_HANDLERS and that an
// empty Handlers brings pointer_move back.
TEST(UiHooks, ATestsHandlersFillOnlyTheirSlotsAndEmptyOnesRestoreTheRecords) {
    on_fresh_thread([] {
        feed::Handlers h;
        h.pointer_move = recorded_move;
        feed::set_handlers(h);
        EXPECT_EQ(feed::pointer_move(1, 7, 9), 7009);
        EXPECT_EQ(feed::handlers().pointer_up, feed::INPUT_HANDLERS.pointer_up);
        feed::set_handlers({});
        EXPECT_EQ(feed::handlers().pointer_move, feed::INPUT_HANDLERS.pointer_move);
        EXPECT_EQ(registered_hooks().feed.wheel, feed::INPUT_HANDLERS.wheel);
    });
}

}  // namespace
