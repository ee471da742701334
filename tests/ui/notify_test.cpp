// Change notification, application hooks, script callbacks fired by UI code
// with their exception capture, the shared capture slot and the tick's safe
// point.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "device/events.h"
#include "errors/capture_slot.h"
#include "fixture.h"
#include "support/test_guards.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets/ops.h"

using namespace uitest;
namespace ex = tavun::ui::exceptions;

namespace {

// Snapshot of the three revision counters. Tests compare the growth between two snapshots, never
// absolute values, because the counters keep whatever earlier notifications added to them.
struct Counters {
    uint64_t data, layout, paint;
    static Counters now() { return {refresh::data_revision(), refresh::layout_revision(), refresh::paint_revision()}; }
    Counters minus(const Counters& o) const { return {data - o.data, layout - o.layout, paint - o.paint}; }
    bool operator==(const Counters&) const = default;
};

// Taking a flag is what lowers it, so the results are thrown away here. Call it before a check so
// that flags raised earlier are not counted, and at the end of a test that raised some.
void clear_flags() {
    take_render_dirty();
    take_mobile_dirty();
}

struct FlagsSeen {
    bool render, mobile;
};
// Lowers both flags as it reads them, so a second call in a row would report false for both. Keep
// the result in a variable when each flag is checked on its own.
FlagsSeen take_flags() { return {take_render_dirty(), take_mobile_dirty()}; }

TEST(UiNotify, EachNotificationRaisesItsCountersAndFlags) {
    struct Row {
        const char* name;
        std::function<void()> run;
        Counters delta;  // data, layout, paint
        bool render, mobile;
    };
    // Never added to a parent, so a walk up from it finds no window. The rows with this id and the
    // rows with id 0 expect the same fallback: the shared counters move instead of one window's.
    WidgetId loose = make(WidgetKind::Text);
    const Row rows[] = {
        {"mark_render_dirty", [] { mark_render_dirty(); }, {0, 0, 1}, true, false},
        {"notify_paint_updated", [] { notify_paint_updated(); }, {0, 0, 1}, true, true},
        {"notify_ui_updated", [] { notify_ui_updated(); }, {1, 1, 1}, true, true},
        // Nothing to damage: the paint revision instead.
        {"notify_widget_paint, no window", [&] { notify_widget_paint(loose); }, {0, 0, 1}, true, true},
        {"notify_widget_paint, unknown id", [] { notify_widget_paint(0); }, {0, 0, 1}, true, true},
        {"notify_widget_updated, unknown id", [] { notify_widget_updated(0); }, {1, 1, 1}, true, true},
        {"notify_widget_updated, no window", [&] { notify_widget_updated(loose); }, {1, 1, 1}, true, true},
    };
    for (const Row& r : rows) {
        // The previous row leaves its effects behind, so the flags are lowered and the counters
        // read afresh before each run. Otherwise a row that raises nothing could pass on its
        // neighbour's flag.
        clear_flags();
        Counters before = Counters::now();
        r.run();
        EXPECT_EQ(Counters::now().minus(before), r.delta) << r.name;
        FlagsSeen f = take_flags();
        EXPECT_EQ(f.render, r.render) << r.name;
        EXPECT_EQ(f.mobile, r.mobile) << r.name;
    }
    // The last row's take_flags already lowered the flag, so this starts from false without
    // another clear.
    EXPECT_FALSE(render_dirty());
    mark_render_dirty();
    EXPECT_TRUE(render_dirty());
    EXPECT_TRUE(render_dirty());  // reading does not clear it
    clear_flags();
}

// The walk goes from the text through the column to the window. Finding a window moves the data
// counter by one and leaves the shared layout and paint counters alone; the window's own two
// revisions grow instead.
TEST(UiNotify, WidgetInsideAWindowRelaysOutOnlyThatWindow) {
    WidgetId win = make(WidgetKind::Window), col = make(WidgetKind::Column), text = make(WidgetKind::Text);
    ASSERT_TRUE(widgets::add_child(win, col));
    ASSERT_TRUE(widgets::add_child(col, text));
    Counters before = Counters::now();
    // Only the second member of each pair is compared below: it is the part that grows by one for
    // each change to this window.
    auto win_layout = refresh::window_layout_revision(win), win_paint = refresh::window_revision(win);
    notify_widget_updated(text);
    EXPECT_EQ(Counters::now().minus(before), (Counters{1, 0, 0}));
    EXPECT_EQ(refresh::window_layout_revision(win).second, win_layout.second + 1);
    EXPECT_EQ(refresh::window_revision(win).second, win_paint.second + 1);

    // A repaint of a widget in a window adds damage and leaves the counters.
    before = Counters::now();
    notify_widget_paint(text);
    EXPECT_EQ(Counters::now().minus(before), (Counters{0, 0, 0}));
    // Measured from the value read before both calls: one step came from notify_widget_updated and
    // one from notify_widget_paint.
    EXPECT_EQ(refresh::window_revision(win).second, win_paint.second + 2);
    clear_flags();
}

TEST(UiNotify, ParentCycleEndsAsNoWindow) {
    WidgetId a = make(WidgetKind::Column), b = make(WidgetKind::Column);
    // A cycle the tree operations refuse, made by hand: the walk still ends.
    with_context([&](UiContext& c) {
        // Each column is made the other's parent, so following parents from either one never
        // reaches a root or a window. notify_widget_updated must give up on such a chain and fall
        // back to {1, 1, 1}, as it does for a widget without a window.
        c.find(a)->parent = b;
        c.find(b)->parent = a;
    });
    Counters before = Counters::now();
    notify_widget_updated(a);
    EXPECT_EQ(Counters::now().minus(before), (Counters{1, 1, 1}));
    with_context([&](UiContext& c) {
        // The cycle is undone before the test ends, so that a later walk over parents in this
        // context does not meet it.
        c.find(a)->parent.reset();
        c.find(b)->parent.reset();
    });
    clear_flags();
}

// ---- callbacks ----

std::vector<Pval> g_seen;
// Counts entries into the callbacks below. It is shared by the tests, so each one sets it to 0
// before it relies on the count.
int g_calls = 0;

Pval four_args(Pval a, Pval b, Pval c, Pval d) {
    g_calls++;
    g_seen = {a, b, c, d};
    return value::integer(42);
}
Pval no_args() {
    g_calls++;
    return value::integer(1);
}
// The counter goes up before the throw, so the text tells which call threw: "first" for call 1,
// "later" for the following ones. A test can then tell a kept exception from one that replaced it.
Pval throws_text() {
    g_calls++;
    testsupport::test_throw_routine(value::from_str(g_calls == 1 ? "first" : "later"));
}

// Makes the three functions known by name and by address. An integer callback is called only if
// its value is a registered address, so tests that pass such addresses run this first. The count
// after each address equals the function's number of parameters.
void register_entries() {
    testsupport::install_test_guards();
    callable::register_function("ui_notify_four", reinterpret_cast<const void*>(&four_args), 4, 0);
    callable::register_function("ui_notify_none", reinterpret_cast<const void*>(&no_args), 0, 0);
    callable::register_function("ui_notify_throws", reinterpret_cast<const void*>(&throws_text), 0, 0);
}

Pval entry_value(Pval (*f)()) { return value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(f))); }

TEST(UiCallbacks, CompiledCallbackGetsTheFirstTwoArguments) {
    register_entries();
    g_calls = 0;
    // Built by hand because entry_value accepts only functions without parameters.
    Pval cb = value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&four_args)));
    // The last two are floats on purpose: had they been passed on, their type code would be
    // TAVUN_T_FLOAT, which the checks below rule out.
    Pval args[] = {value::from_str("payload"), value::integer(3), value::floating(1.5), value::floating(-2.0)};
    Pval r = invoke_ui_callback_n(cb, args, 4);
    EXPECT_EQ(value::int_of(r), 42);
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(value::string_bytes(g_seen[0]), "payload");
    EXPECT_EQ(value::int_of(g_seen[1]), 3);
    // The last two never reach it: they read as not passed.
    EXPECT_NE(type_code(g_seen[2]), TAVUN_T_FLOAT);
    EXPECT_NE(type_code(g_seen[3]), TAVUN_T_FLOAT);
    EXPECT_EQ(g_calls, 1);
    // A callable of another kind gets all of them.
    const Pval three[] = {value::integer(1), value::integer(2), value::integer(7)};
    // The 7 stands third, so the result proves that three arguments arrived; with just the first
    // two, max would give 2.
    EXPECT_EQ(value::int_of(invoke_ui_callback_n(value::from_str("max"), three, 3)), 7);
}

TEST(UiCallbacks, ValuesThatAreNotCallbacksAreNotCalled) {
    register_entries();
    g_calls = 0;
    Pval registered = entry_value(&no_args);
    const Pval not_called[] = {
        value::null(),
        value::integer(5),  // a number that names no registered function is never jumped to
        value::integer(0),
        handle_value(registered.payload),  // the handle mark: a widget, never code
        value::from_str("no_such_function_anywhere"),
    };
    for (Pval v : not_called) EXPECT_EQ(type_code(invoke_ui_callback(v)), TAVUN_T_NULL) << v.payload;
    // The handle in the list carries the very address of no_args, so a dispatcher that looked at
    // the payload and not at the tag would have raised this count. The next check passes the same
    // address as an integer, and it runs.
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(value::int_of(invoke_ui_callback(registered)), 1);
    EXPECT_EQ(value::int_of(invoke_ui_callback_1(value::from_str("strlen"), value::from_str("abcd"))), 4);
}

TEST(UiCallbacks, ThrowsInsideANativeFrameAreCapturedFirstWins) {
    register_entries();
    on_fresh_thread([] {
        g_calls = 0;
        Pval thrower = entry_value(&throws_text);
        {
            // While this object lives, a throw from a callback is stored instead of travelling on.
            // The inner braces end its life before take_pending is tried again, which returns
            // nothing as long as the frame is open.
            ex::Scope frame;
            Pval r1 = invoke_ui_callback(thrower);
            Pval r2 = invoke_ui_callback(thrower);  // skipped: one waits already
            // A captured or skipped call answers false, not null, which sets it apart from a value
            // that is no callback at all.
            EXPECT_EQ(r1.tag, TAVUN_T_BOOL);
            EXPECT_EQ(r1.payload, 0u);
            EXPECT_EQ(r2.tag, TAVUN_T_BOOL);
            EXPECT_EQ(g_calls, 1);
            EXPECT_FALSE(ex::take_pending());  // inside the frame it waits
        }
        auto e = ex::take_pending();
        ASSERT_TRUE(e);
        EXPECT_EQ(value::string_bytes(*e), "first");
        EXPECT_FALSE(ex::take_pending());
        // Outside a native frame the exception travels to the caller.
        EXPECT_THROW(invoke_ui_callback(thrower), callable::ScriptThrow);
    });
}

TEST(UiCallbacks, DeviceAndUiShareOneCaptureSlot) {
    on_fresh_thread([] {
        // The two halves of this test store through one module and take through the other, in both
        // directions. Taking on one side must also leave the other side empty.
        device::capture_thrown(value::from_str("from a device callback"));
        EXPECT_TRUE(ex::pending());
        ex::capture_thrown(value::from_str("from a UI callback"));  // dropped: the first wins
        auto e = ex::take_pending();
        ASSERT_TRUE(e);
        EXPECT_EQ(value::string_bytes(*e), "from a device callback");
        EXPECT_FALSE(device::has_captured());

        ex::capture_thrown(value::from_str("ui first"));
        EXPECT_TRUE(device::has_captured());
        auto d = device::take_pending();
        ASSERT_TRUE(d);
        EXPECT_EQ(value::string_bytes(*d), "ui first");
        EXPECT_FALSE(errors::capture_slot::holds());
    });
}

// ---- application hooks ----

TEST(UiHooks, RegisterReplaceRemoveAndFire) {
    register_entries();
    on_fresh_thread([] {
        g_calls = 0;
        Pval cb = entry_value(&no_args);
        EXPECT_FALSE(fire_app_hook("resume"));
        set_app_hook("resume", cb);
        set_app_hook("resume", cb);  // replaced, not added
        set_app_hook("Resume", cb);  // another name: case counts
        EXPECT_EQ(app_hook_count(), 2u);
        clear_flags();
        // Read after the hooks are set, so only the effect of firing is measured. A hook that ran
        // moves all three counters by one; a name without a hook moves none.
        Counters before = Counters::now();
        EXPECT_TRUE(fire_app_hook("resume"));
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(Counters::now().minus(before), (Counters{1, 1, 1}));
        EXPECT_TRUE(take_render_dirty());

        set_app_hook("resume", value::null());  // unregisters
        EXPECT_EQ(app_hook_count(), 1u);
        before = Counters::now();
        EXPECT_FALSE(fire_app_hook("resume"));
        EXPECT_EQ(Counters::now().minus(before), (Counters{0, 0, 0}));
        EXPECT_TRUE(fire_app_hook("Resume"));
        // One call came from "resume" and one from "Resume"; the firing after the removal added
        // nothing.
        EXPECT_EQ(g_calls, 2);
        set_app_hook("Resume", value::null());
        clear_flags();
    });
}

// ---- the tick's safe point ----

TEST(UiSafepoint, StepsAsideWhileAnExceptionWaitsOrTheContextIsBorrowed) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Text);
        // With nothing waiting and no borrow held, the safe point may do its work, and a live
        // widget must survive it.
        gc_safepoint();
        EXPECT_TRUE(exists(w));
        // Under the borrow a second borrow would be fatal: the safe point
        // returns at once instead.
        { ExclusiveBorrow b; gc_safepoint(); }
        ex::capture_thrown(value::from_str("waiting"));
        gc_safepoint();
        EXPECT_TRUE(ex::pending());  // nothing taken, nothing rethrown
        EXPECT_TRUE(ex::take_pending());
    });
}

}  // namespace
