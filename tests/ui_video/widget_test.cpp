// Video widget painting and input: the control bar's pixels in each state
// against a golden frame, the progress row's hit test, clicks on the bar and
// the playback keys.
#include <gtest/gtest.h>

#include <future>

#include "fake_source.h"
#include "support/golden.h"
#include "ui_render/scene.h"
#include "ui/video/widget.h"

using namespace vtest;
using namespace tavun::ui;
using scene::Scene;
using Events = std::vector<std::string>;

namespace {

constexpr int32_t CW = 200, CH = 130, COLS = 3;

Rect cell(int i) { return {(i % COLS) * CW + 8, (i / COLS) * CH + 8, CW - 16, CH - 16}; }

struct Widget {
    Scene s;
    WidgetId root;
    Widget() { root = s.add(kinds::Stack{}, {0, 0, 400, 300}).id; }
    WidgetNode& add(Rect r, bool controls = true) {
        kinds::Video v;
        v.controls = controls;
        return s.add(v, r, root);
    }
    ~Widget() {
        for (auto& [id, n] : s.ctx.widgets) remove(id);
    }
};

Player& player_of(WidgetId id) {
    Player* out = nullptr;
    with_player(id, [&](Player& p) { out = &p; });
    return *out;
}

TEST(VideoWidget, ControlBarStatesGolden) {
    font::use_fonts("none");
    Opener o(clip_of([&](Clip& s) { s.duration_ms = 125000; s.frame_ms = 1000; s.width = 32; s.height = 18; }));
    Scene s;
    WidgetId root = s.add(kinds::Stack{}, {0, 0, CW * COLS, CH * 2}).id;
    std::vector<WidgetId> ids;
    for (int i = 0; i < 6; ++i) {
        kinds::Video v;
        v.controls = i != 5;
        ids.push_back(s.add(v, cell(i), root).id);
    }
    // 0: paused at the start (big play button, a 4-pixel progress stub).
    create(ids[0], "a.mp4", std::nullopt, true);
    // 1: paused at 62.5 s: half the track, the decoded picture.
    create(ids[1], "a.mp4", std::nullopt, true).seek_to(true, 62500);
    // 2: playing and hovered: the bar with the pause icon; muted.
    {
        Player& p = create(ids[2], "a.mp4", std::nullopt, true);
        p.play();
        p.tick(30000);
        p.muted = true;
        s.ctx.hovered = ids[2];
    }
    // 3: playing, not hovered, focused with the ring: the bar shows.
    {
        Player& p = create(ids[3], "a.mp4", std::nullopt, true);
        p.play();
        p.tick(3725);
        s.ctx.focus = ids[3];
        s.ctx.focus_visible = true;
    }
    // 5: no controls, paused mid-way: only the picture.
    create(ids[5], "a.mp4", std::nullopt, true).seek_to(true, 9000);
    // 4: an error overlay.
    {
        Opener bad(clip_of([&](Clip& s) { s.open_error = "no decoder"; }));
        create(ids[4], "/videos/broken clip.mp4", std::nullopt, true);
    }
    take_events();
    for (float scale : {1.0f, 2.0f}) {
        canvas::Framebuffer fb = scene::canvas_of(int32_t(CW * COLS * scale), int32_t(CH * 2 * scale));
        scene::paint_at(s, fb, scale, root);
        tavun_test::expect_golden(fb.pixels, fb.width, fb.height, std::string(TAVUN_TEST_SOURCE_DIR) + "/ui_video/golden",
                                  scale == 1.0f ? "video_x1" : "video_x2");
    }
    for (WidgetId id : ids) remove(id);
}

TEST(VideoWidget, LoadingShowsItsTextAndAPlayingVideoWithoutHoverNoBar) {
    font::use_fonts("none");
    std::promise<void> release;
    Opener o(clip_of([&](Clip& s) { s.gate = release.get_future().share(); }));
    Widget w;
    WidgetNode& n = w.add({0, 0, 200, 120});
    create(n.id, "a.mp4", std::nullopt, false);
    canvas::Framebuffer fb = scene::canvas_of(200, 120);
    scene::paint_at(w.s, fb, 1.0f, w.root);
    // The loading text is light grey on black, in the middle band only.
    auto lit = [&](int32_t y0, int32_t y1) {
        int count = 0;
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < 200; ++x) count += (fb.pixels[size_t(y) * 200 + x] & 0xFFFFFF) > 0x404040;
        return count;
    };
    EXPECT_GT(lit(50, 60), 0);
    EXPECT_EQ(lit(0, 45), 0);
    EXPECT_EQ(lit(70, 120), 0);
    release.set_value();
    player_of(n.id).pump(true);
    player_of(n.id).play();
    fb = scene::canvas_of(200, 120);
    scene::paint_at(w.s, fb, 1.0f, w.root);
    EXPECT_EQ(lit(76, 120), 0);  // no bar: the picture is black
    w.s.ctx.hovered = n.id;
    fb = scene::canvas_of(200, 120);
    scene::paint_at(w.s, fb, 1.0f, w.root);
    EXPECT_GT(lit(76, 120), 0);
    take_events();
}

TEST(VideoWidget, ProgressRowHitTestAndScrub) {
    Opener o(clip_of([&](Clip& s) { s.duration_ms = 10000; }));
    Widget w;
    WidgetNode& n = w.add({10, 20, 224, 100});  // track 200 long from x 22
    EXPECT_EQ(track_width(224), 200);
    EXPECT_EQ(track_width(20), 1);
    EXPECT_EQ(track_width(26), 2);
    EXPECT_FALSE(pointer_down(n, true, 100, 80));  // no player yet
    create(n.id, "a.mp4", std::nullopt, true);
    mark_slots(player_of(n.id));
    struct {
        int32_t x, y;
        bool hit;
        double position;
    } cases[] = {
        {16, 74, true, 0},       // left bound x + 6, top bound y + h - 46
        {15, 80, false, -1},     // left of the row
        {122, 90, true, 5000},   // the middle, bottom bound y + h - 30
        {122, 91, false, -1},    // below the row
        {122, 73, false, -1},    // above it
        {228, 80, true, 10000},  // right bound x + tw + 18, clamped
        {229, 80, false, -1},
    };
    for (auto& c : cases) {
        player_of(n.id).seek_to(false, 1234);
        EXPECT_EQ(pointer_down(n, true, c.x, c.y), c.hit) << c.x << "," << c.y;
        EXPECT_EQ(player_of(n.id).position_ms, c.hit ? c.position : 1234) << c.x << "," << c.y;
    }
    EXPECT_FALSE(pointer_down(n, false, 122, 80));  // without controls
    take_events();
    seek_from_x(n, 72);  // a scrub move: a quarter
    EXPECT_EQ(player_of(n.id).position_ms, 2500);
    EXPECT_EQ(take_events(), Events{"time:2.5"});
}

TEST(VideoWidget, ClicksOnTheWidgetAndItsBar) {
    Opener o(clip_of([&](Clip& s) { s.duration_ms = 10000; }));
    Widget w;
    WidgetNode& n = w.add({0, 0, 200, 100});
    create(n.id, "a.mp4", std::nullopt, true);
    Player& p = player_of(n.id);
    mark_slots(p);
    click(n, true, 100, 55);  // above the bar (y < 56): play
    EXPECT_TRUE(p.playing);
    click(n, true, 100, 56);  // the progress row: nothing
    click(n, true, 100, 70);
    EXPECT_TRUE(p.playing);
    click(n, true, 4, 71);  // the play button of the lower row: pause
    EXPECT_FALSE(p.playing);
    click(n, true, 32, 71);  // just right of it: nothing
    EXPECT_FALSE(p.playing);
    click(n, true, 164, 80);  // the volume button: mute
    EXPECT_TRUE(p.muted);
    click(n, true, 192, 80);  // past it
    EXPECT_TRUE(p.muted);
    click(n, true, 191, 80);  // its last pixel: unmute
    EXPECT_FALSE(p.muted);
    click(n, false, 100, 20);  // without controls: nothing
    EXPECT_FALSE(p.playing);
    EXPECT_EQ(take_events(), (Events{"play", "state:playing", "pause", "state:pause"}));
}

TEST(VideoWidget, PlaybackKeys) {
    Opener o(clip_of([&](Clip& s) { s.duration_ms = 60000; s.frame_ms = 40; }));
    Widget w;
    WidgetNode& n = w.add({0, 0, 200, 100});
    EXPECT_FALSE(key(n.id, "k"));  // no player
    create(n.id, "a.mp4", std::nullopt, true);
    Player& p = player_of(n.id);
    mark_slots(p);
    struct {
        const char* key;
        double position;
        bool playing;
    } steps[] = {
        {"l", 10000, false},    {"L", 20000, false},  {"Right", 25000, false}, {"j", 15000, false},
        {"Left", 10000, false}, {".", 10040, false},  {".", 10080, false},     {",", 10040, false},
        {"End", 60000, false},  {"Home", 0, false},   {"Left", 0, false},      {"k", 0, true},
        {"Space", 0, false},    {"Enter", 0, true},   {",", -1, false},
    };
    for (auto& s : steps) {
        EXPECT_TRUE(key(n.id, s.key)) << s.key;
        if (s.position >= 0) {
            EXPECT_EQ(p.position_ms, s.position) << s.key;
        }
        EXPECT_EQ(p.playing, s.playing) << s.key;
    }
    EXPECT_TRUE(key(n.id, "m"));
    EXPECT_TRUE(p.muted);
    EXPECT_TRUE(key(n.id, "M"));
    EXPECT_FALSE(p.muted);
    for (int i = 0; i < 3; ++i) key(n.id, "Down");
    EXPECT_NEAR(p.volume, 0.7, 1e-9);
    for (int i = 0; i < 5; ++i) key(n.id, "Up");
    EXPECT_EQ(p.volume, 1.0);
    EXPECT_FALSE(key(n.id, "x"));
    EXPECT_FALSE(key(n.id, "K "));
    Events ev = take_events();
    EXPECT_EQ(ev.front(), "time:10");
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "state:playing"), 2);
}

// "End" goes to the duration known when it is pressed: while the
// information is still on its way that is 0, so the seek waits for the
// information and lands at the start.
TEST(VideoWidget, EndKeyWhileLoadingLandsAtTheStart) {
    Opener o(clip_of([&](Clip& s) { s.duration_ms = 4000; }));
    Widget w;
    WidgetNode& n = w.add({0, 0, 200, 100});
    create(n.id, "a.mp4", std::nullopt, false);
    Player& p = player_of(n.id);
    ASSERT_FALSE(p.info);
    EXPECT_TRUE(key(n.id, "End"));
    EXPECT_TRUE(p.info);
    EXPECT_EQ(p.position_ms, 0);
    p.pump(true);
    EXPECT_EQ(o.log->snapshot(), std::vector<uint64_t>{0});
}

}  // namespace
