// The Video widget's script methods through the UI's method dispatch: the
// answers without a player, the setters' clamps, and that every handled
// method has delivered its events when it returns.
#include <gtest/gtest.h>

#include "fake_source.h"
#include "ui/a11y/a11y.h"
#include "ui/api/dispatch.h"
#include "ui/mod/frame.h"
#include "ui/video/methods.h"
#include "ui/widgets/ops.h"

using namespace vtest;

namespace {

// Script calls run by method name against a widget id, and their answers are compared as debug
// text. The id also travels as the integer receiver, which is how a method that answers its
// receiver is recognised. One test leaves the widget without a player; the other attaches a
// headless one over the fake source and runs a single sequence, where later checks depend on the
// position and play state left by earlier calls. Events collect in one shared queue, looked at
// right after a call.
Pval call(ui::WidgetId id, std::string_view name, std::vector<Pval> args = {}) {
    return ui::api::call_method(id, name, args.data(), uint32_t(args.size()), value::integer(int64_t(id)));
}

// Gives values of different kinds one comparable form, so a single table can mix booleans,
// numbers, strings and null.
std::string text(Pval v) { return value::debug_form(v); }

// Inserts the widget only; a player exists for the id once create() has run.
ui::WidgetId video_widget() { return ui::insert_widget(ui::make_kind(ui::WidgetKind::Video)); }

TEST(VideoMethods, AnswersWithoutAPlayer) {
    ui::WidgetId id = video_widget();
    // 320 by 180 is also what natural_size() gives an id without a player, and frame -1 keeps "no
    // picture" apart from frame 0, the first one.
    struct {
        const char* name;
        Pval want;
    } cases[] = {
        {"isPlaying", value::boolean(false)}, {"isPaused", value::boolean(true)},
        {"getState", value::from_str("idle")}, {"getFrame", value::integer(-1)},
        {"getTime", value::floating(0)},       {"getDuration", value::floating(0)},
        {"getVolume", value::floating(1)},     {"getRate", value::floating(1)},
        {"getError", value::null()},           {"getInfo", value::null()},
        {"getSrc", value::empty_string()},     {"hasControls", value::boolean(false)},
        {"getVideoWidth", value::integer(320)}, {"getVideoHeight", value::integer(180)},
    };
    for (auto& c : cases) EXPECT_EQ(text(call(id, c.name)), text(c.want)) << c.name;
    // The widget's value is its player's position, null without a player.
    EXPECT_EQ(text(call(id, "getValue")), text(value::null()));
    // Setters answer the receiver and store nothing.
    EXPECT_EQ(value::int_of(call(id, "play")), int64_t(id));
    EXPECT_EQ(text(call(id, "isPlaying")), text(value::boolean(false)));
    // Unlike play, this takes effect without a player, and a missing argument counts as true.
    call(id, "setControls");
    EXPECT_EQ(text(call(id, "hasControls")), text(value::boolean(true)));
}

TEST(VideoMethods, SettersClampAndEventsArriveBeforeTheReturn) {
    Opener o(clip_of([&](Clip& s) { s.duration_ms = 8000; }));
    ui::WidgetId id = video_widget();
    // Headless, so the load completes inside create() and the source's information is there for
    // the calls below without a pump.
    create(id, "clip.mp4", std::nullopt, true);
    with_player(id, [](Player& p) { mark_slots(p); });
    call(id, "setRate", {value::floating(0)});
    EXPECT_EQ(text(call(id, "getPlaybackRate")), text(value::floating(0.0625)));
    call(id, "setSpeed", {value::integer(100)});
    EXPECT_EQ(text(call(id, "getRate")), text(value::floating(16)));
    call(id, "setVolume", {value::floating(7)});
    EXPECT_EQ(text(call(id, "getVolume")), text(value::floating(1)));
    call(id, "seek", {value::floating(2.5)});
    // An empty queue shows that whatever the seek raised went out within the call.
    EXPECT_TRUE(pending_events().empty());
    EXPECT_EQ(text(call(id, "getCurrentTime")), text(value::floating(2.5)));
    EXPECT_EQ(text(call(id, "getValue")), text(value::floating(2.5)));
    EXPECT_EQ(text(ui::widgets::get_value(id)), text(value::floating(2.5)));
    // Assistive tools read the file's name, the state and the times.
    const Pval label = tavun_array_get(ui::a11y::tree(id), value::from_str("label"));
    // Times are cut to whole seconds: 2.5 s reads 0:02.
    EXPECT_EQ(value::string_bytes(label), "clip.mp4, paused 0:02 / 0:08");
    // 2500 ms at 100 ms a picture is frame 25.
    EXPECT_EQ(text(call(id, "getFrame")), text(value::integer(25)));
    call(id, "seekFrame", {value::integer(-3)});
    // Frame -3 is clamped to the start.
    EXPECT_EQ(text(call(id, "getTime")), text(value::floating(0)));
    call(id, "play");
    EXPECT_TRUE(pending_events().empty());
    EXPECT_EQ(text(call(id, "getState")), text(value::from_str("playing")));
    call(id, "stop");
    EXPECT_EQ(text(call(id, "getState")), text(value::from_str("paused")));
    Pval size = call(id, "getVideoSize");
    ASSERT_EQ(tavun_array_count(size), 2u);
    EXPECT_EQ(value::int_of(tavun_array_get(size, value::integer(0))), 64);
    EXPECT_EQ(value::int_of(tavun_array_get(size, value::integer(1))), 36);
    Pval info = call(id, "getInfo");
    EXPECT_EQ(tavun_array_count(info), 7u);
    // 1000 / 100 ms gives 10 frames a second, and 8000 / 100 gives the 80 frames below.
    EXPECT_EQ(value::float_of(tavun_array_get(info, value::from_str("fps"))), 10.0);
    EXPECT_EQ(value::int_of(tavun_array_get(info, value::from_str("frames"))), 80);
    const Pval format = tavun_array_get(info, value::from_str("format"));
    EXPECT_EQ(value::string_bytes(format), "mp4");
    EXPECT_EQ(text(call(id, "isReady")), text(value::boolean(true)));
    // setAutoplay on a loaded video at 0 starts it; a reload goes back to
    // loading and is ready again (headless: at once).
    call(id, "setAutoplay");
    // Relies on seekFrame having left the position at 0 and stop having paused the player.
    EXPECT_EQ(text(call(id, "isPlaying")), text(value::boolean(true)));
    call(id, "setFps", {value::floating(0)});
    with_player(id, [](Player& p) {
        // A rate of 0 is raised to 0.1.
        EXPECT_EQ(*p.fps_option, 0.1);
        // The reload cleared the flag, and no tick has run since to fire ready again.
        EXPECT_FALSE(p.ready_fired);
    });
    call(id, "onReady", {value::null()});  // clears the slot
    with_player(id, [](Player& p) { EXPECT_FALSE(p.on_ready.set); });
    call(id, "setPoster", {value::from_str("/tmp/poster.png")});
    with_player(id, [](Player& p) { EXPECT_EQ(*p.poster, "/tmp/poster.png"); });
    // Without an argument the poster is cleared.
    call(id, "setPoster");
    with_player(id, [](Player& p) { EXPECT_FALSE(p.poster); });
    // The player table is shared between tests, and others count its entries.
    remove(id);
}

}  // namespace
