// The native video player on a virtual clock: the headless player is
// synchronous, so every tick of a given length gives the same pictures and
// events; the windowed player is checked for never waiting on the decoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include "fake_source.h"
#include "sandbox/sandbox.h"

using namespace vtest;
using Events = std::vector<std::string>;

namespace {

std::unique_ptr<Player> headless_player(bool marked = true) {
    auto p = std::make_unique<Player>("clip.mp4", std::nullopt, true);
    if (marked) mark_slots(*p);
    p->load();
    return p;
}

uint64_t shown_pts(const Player& p) { return p.shown_frame ? p.shown_frame->pts_ms : UINT64_MAX; }

TEST(VideoPlayer, LoadKnowsTheSourceAndShowsTheFirstPicture) {
    Opener o(Clip{});
    auto p = headless_player();
    ASSERT_TRUE(p->info);
    EXPECT_EQ(p->duration_ms(), 1000);
    EXPECT_EQ(p->frame_ms(), 100);
    EXPECT_STREQ(p->state_word(), "paused");
    EXPECT_EQ(shown_pts(*p), 0u);
    ASSERT_TRUE(p->pending_frame);
    EXPECT_EQ(p->pending_frame->pts_ms, 100u);
    EXPECT_EQ(p->state_text(), "paused 0:00 / 0:01");
    EXPECT_EQ(take_events(), Events{});
}

TEST(VideoPlayer, PlayToTheEndOnAVirtualClock) {
    Opener o(Clip{});
    auto p = headless_player();
    p->play();
    for (int i = 0; i < 10; ++i) p->tick(100);
    EXPECT_EQ(take_events(), (Events{"play", "state:playing", "ready", "time:0.3", "time:0.6", "time:0.9", "time:1",
                                     "ended", "state:ended"}));
    EXPECT_STREQ(p->state_word(), "ended");
    EXPECT_EQ(p->position_ms, 1000);
    EXPECT_EQ(shown_pts(*p), 900u);  // the last picture stays
    p->tick(100);
    EXPECT_EQ(take_events(), Events{});
    // Play on an ended player starts again from 0.
    p->play();
    EXPECT_EQ(take_events(), (Events{"play", "state:playing"}));
    EXPECT_EQ(p->position_ms, 0);
    EXPECT_EQ(shown_pts(*p), 0u);
    EXPECT_EQ(o.log->snapshot().back(), 0u);
}

TEST(VideoPlayer, LoopingKeepsTheOvershoot) {
    Opener o(Clip{});
    auto p = headless_player();
    p->looping = true;
    p->play();
    for (int i = 0; i < 4; ++i) p->tick(300);
    EXPECT_EQ(take_events(), (Events{"play", "state:playing", "ready", "time:0.3", "time:0.6", "time:0.9", "time:0.2"}));
    EXPECT_TRUE(p->playing);
    EXPECT_EQ(p->position_ms, 200);
    EXPECT_EQ(shown_pts(*p), 200u);
    EXPECT_EQ(o.log->snapshot().back(), 200u);
}

TEST(VideoPlayer, SeekTargetsAreClampedAndStalePicturesDropped) {
    Opener o(Clip{});
    auto p = headless_player();
    struct Case {
        double target, position;
        uint64_t decoder, shown;
    } cases[] = {
        {450, 450, 450, 400},   // between pictures: the earlier one shows
        {5000, 1000, 999, 900}, // past the end: the last millisecond is decoded
        {-20, 0, 0, 0},
        {std::nan(""), 0, 0, 0},
        {std::numeric_limits<double>::infinity(), 1000, 999, 900},  // "the end"
    };
    for (const Case& c : cases) {
        p->seek_to(true, c.target);
        EXPECT_EQ(p->position_ms, c.position) << c.target;
        EXPECT_EQ(o.log->snapshot().back(), c.decoder) << c.target;
        EXPECT_EQ(shown_pts(*p), c.shown) << c.target;
    }
    EXPECT_EQ(take_events(), (Events{"time:0.45", "time:1", "time:0", "time:0", "time:1"}));
    // A script seek is not a user seek only when asked so: no time update.
    p->seek_to(false, 300);
    EXPECT_EQ(take_events(), Events{});
    EXPECT_STREQ(p->state_word(), "paused");
}

TEST(VideoPlayer, SeekOnAnEndedPlayerPausesThere) {
    Opener o(Clip{});
    auto p = headless_player();
    p->play();
    p->tick(2000);
    EXPECT_STREQ(p->state_word(), "ended");
    take_events();
    p->seek_to(true, 500);
    EXPECT_STREQ(p->state_word(), "paused");
    EXPECT_EQ(shown_pts(*p), 500u);
    EXPECT_EQ(take_events(), Events{"time:0.5"});
}

TEST(VideoPlayer, PlayPauseAndRate) {
    Opener o(clip_of([&](Clip& s) { s.duration_ms = 10000; }));
    auto p = headless_player();
    p->pause();  // paused already: nothing
    EXPECT_EQ(take_events(), Events{});
    p->play();
    p->play();  // playing already: nothing more
    p->rate = 3;
    p->tick(100);
    EXPECT_EQ(p->position_ms, 300);
    EXPECT_EQ(shown_pts(*p), 300u);
    p->rate = 0.5;
    p->tick(100);
    EXPECT_EQ(p->position_ms, 350);
    p->toggle();
    p->tick(100);
    EXPECT_EQ(p->position_ms, 350);  // the clock stands while paused
    EXPECT_EQ(take_events(), (Events{"play", "state:playing", "ready", "time:0.3", "pause", "state:pause"}));
}

TEST(VideoPlayer, AutoplayStartsWhenTheInformationArrives) {
    Opener o(Clip{});
    Player p("clip.mp4", std::nullopt, true);
    mark_slots(p);
    p.autoplay = true;
    p.load();
    EXPECT_TRUE(p.playing);
    EXPECT_EQ(take_events(), (Events{"play", "state:playing"}));
}

TEST(VideoPlayer, ReloadClearsStateAndFiresReadyAgain) {
    Opener o(Clip{});
    auto p = headless_player();
    p->play();
    p->tick(400);
    p->load();
    EXPECT_FALSE(p->playing);
    EXPECT_EQ(p->position_ms, 0);
    EXPECT_FALSE(p->ready_fired);
    p->tick(0);
    EXPECT_EQ(take_events(), (Events{"play", "state:playing", "ready", "time:0.4", "ready"}));
}

TEST(VideoPlayer, ErrorsCountOnceAndStopPlayback) {
    {
        Opener o(clip_of([&](Clip& s) { s.open_error = "no such file"; }));
        auto p = headless_player();
        EXPECT_STREQ(p->state_word(), "error");
        EXPECT_EQ(*p->error, "no such file");
        p->play();
        p->set_error("later");
        EXPECT_EQ(*p->error, "no such file");
        EXPECT_EQ(take_events(), (Events{"error:no such file", "state:error"}));
        EXPECT_FALSE(p->playing);
    }
    {
        Opener o(clip_of([&](Clip& s) { s.live = true; }));
        auto p = headless_player();
        EXPECT_EQ(p->duration_ms(), 0);
        p->play();
        p->tick(5000);  // no duration: never ends by position
        EXPECT_TRUE(p->playing);
        p->seek_to(true, 2000);
        EXPECT_EQ(*p->error, "a live stream cannot seek");
        EXPECT_STREQ(p->state_word(), "error");
        EXPECT_EQ(take_events(), (Events{"play", "state:playing", "ready", "time:5", "error:a live stream cannot seek",
                                         "state:error", "time:2"}));
    }
}

// A local source outside the sandbox is refused before any decoder opens it
// (the fake opener would answer any name); one inside it plays as before.
TEST(VideoPlayer, LocalSourcesAskTheSandbox) {
    Opener o(Clip{});
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("video-sandbox-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::ofstream(root / "clip.mp4") << "x";
    setenv("TAVUN_SANDBOX_DIR", fs::canonical(root).c_str(), 1);
    tavun::sandbox::reload_root_for_tests();
    Player outside("/etc/passwd", std::nullopt, true);
    Player inside((fs::canonical(root) / "clip.mp4").string(), std::nullopt, true);
    outside.load();
    inside.load();
    unsetenv("TAVUN_SANDBOX_DIR");
    tavun::sandbox::reload_root_for_tests();
    fs::remove_all(root);
    EXPECT_STREQ(outside.state_word(), "error");
    EXPECT_FALSE(outside.info);
    EXPECT_TRUE(outside.error && !outside.error->empty());
    EXPECT_STREQ(inside.state_word(), "paused");
    EXPECT_TRUE(inside.info);
}

TEST(VideoPlayer, TimeTexts) {
    struct {
        double ms;
        const char* text;
    } cases[] = {{0, "0:00"},          {999, "0:00"},        {5000, "0:05"},        {754000, "12:34"},
                 {3599999, "59:59"},   {3600000, "1:00:00"}, {3725000, "1:02:05"},  {-5000, "0:00"},
                 {std::nan(""), "0:00"}, {1e30, "5124095576030431:00:15"}};
    for (auto& c : cases) EXPECT_EQ(fmt_time(c.ms), c.text) << c.ms;
}

// Windowed, two seeks in a row while the decoder has pictures of the first
// generation in hand: only pictures of the last seek reach the screen.
TEST(VideoPlayer, WindowedSeeksDropEarlierGenerations) {
    Opener o(clip_of([&](Clip& s) { s.duration_ms = 100000; }));
    Player p("clip.mp4", std::nullopt, false);
    p.load();
    p.pump(true);  // the information and the first picture
    ASSERT_TRUE(p.info);
    p.seek_to(true, 5000);
    p.seek_to(true, 2000);
    p.pump(true);
    EXPECT_EQ(shown_pts(p), 2000u);
    ASSERT_TRUE(p.pending_frame);
    EXPECT_EQ(p.pending_frame->pts_ms, 2100u);
    auto seeks = o.log->snapshot();
    ASSERT_GE(seeks.size(), 2u);
    EXPECT_EQ(seeks.back(), 2000u);
}

// A seek takes off the queue only what it holds, never the pictures an
// endless, fast source keeps decoding meanwhile.
TEST(VideoPlayer, WindowedSeekPurgesOnlyWhatIsQueued) {
    Opener o(clip_of([&](Clip& s) { s.live = true; }));
    Player p("rtmp://127.0.0.1:9/live", std::nullopt, false);
    p.load();
    p.pump(true);
    ASSERT_TRUE(p.info);
    for (int i = 0; i < 50; ++i) {
        p.seek_to(true, 0);
        EXPECT_LE(p.backlog.size(), 4u);
    }
    EXPECT_FALSE(p.error);
}

// Windowed, a seek asked for before the source information has arrived
// waits for it and clamps against the real duration at once; the player
// plays from there.
TEST(VideoPlayer, WindowedSeekBeforeTheInformationWaitsForIt) {
    Opener o(clip_of([&](Clip&) {}));
    Player p("clip.mp4", std::nullopt, false);
    mark_slots(p);
    p.load();
    ASSERT_FALSE(p.info) << "a windowed load waits for nothing";
    p.seek_to(true, 7000);
    ASSERT_TRUE(p.info);
    EXPECT_FALSE(p.error);
    EXPECT_EQ(p.position_ms, 1000);
    EXPECT_STREQ(p.state_word(), "paused");
    p.pump(true);
    EXPECT_EQ(o.log->snapshot(), std::vector<uint64_t>{999});
    p.seek_to(true, 250);
    p.play();
    p.tick(100);
    EXPECT_EQ(p.position_ms, 350);
    EXPECT_EQ(take_events(), (Events{"time:1", "time:0.25", "play", "state:playing", "ready"}));
}

TEST(VideoTable, CreateRemoveAndNaturalSize) {
    Opener o(clip_of([&](Clip& s) { s.width = 640; s.height = 360; }));
    EXPECT_EQ(natural_size(77), (std::pair<int32_t, int32_t>{320, 180}));
    Player& p = create(77, "a.mp4", std::nullopt, true);
    EXPECT_TRUE(p.info);
    EXPECT_EQ(natural_size(77), (std::pair<int32_t, int32_t>{640, 360}));
    EXPECT_EQ(player_count(), 1u);
    create(77, "b.mp4", std::nullopt, true);  // replaces
    EXPECT_EQ(player_count(), 1u);
    bool seen = with_player(77, [](Player& q) { EXPECT_EQ(q.src, "b.mp4"); });
    EXPECT_TRUE(seen);
    EXPECT_FALSE(needs_ticks());  // loaded, paused, its picture shown
    with_player(77, [](Player& q) { q.play(); });
    EXPECT_TRUE(needs_ticks());
    advance(100);
    with_player(77, [](Player& q) { EXPECT_EQ(q.position_ms, 100); });
    remove(77);
    remove(77);
    EXPECT_EQ(player_count(), 0u);
    EXPECT_FALSE(with_player(77, [](Player&) {}));
}

}  // namespace
