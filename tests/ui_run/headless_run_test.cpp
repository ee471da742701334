// Headless runs start no program: an allowed link is recorded, a refused
// one is neither recorded nor opened; a run on a headless thread answers at
// once.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ui/mod/headless.h"
#include "ui/mod/run.h"
#include "ui/platform/open_url.h"
#include "ui/window_system/window_system.h"

using namespace runtest;
namespace platform = tavun::ui::platform;

namespace {

TEST(UiHeadlessRun, LinksAreRecordedNotOpened) {
    on_fresh_thread([] {
        run::set_headless(true);
        platform::take_recorded_urls();
        EXPECT_TRUE(platform::open_url("https://example.com/a?b=1"));
        EXPECT_TRUE(platform::open_url("mailto:someone@example.com"));
        EXPECT_FALSE(platform::open_url("file:///etc/passwd"));
        EXPECT_FALSE(platform::open_url("https://example.com/\nx"));
        EXPECT_TRUE(platform::open_url("https://example.com/ x"));
        EXPECT_EQ(platform::take_recorded_urls(), (std::vector<std::string>{"https://example.com/a?b=1",
                                                                            "mailto:someone@example.com",
                                                                            "https://example.com/ x"}));
        EXPECT_TRUE(platform::take_recorded_urls().empty());
        // A long run keeps the newest 1024.
        for (int i = 0; i < 1030; i++) platform::open_url("https://example.com/" + std::to_string(i));
        std::vector<std::string> kept = platform::take_recorded_urls();
        ASSERT_EQ(kept.size(), 1024u);
        EXPECT_EQ(kept.front(), "https://example.com/6");
        EXPECT_EQ(kept.back(), "https://example.com/1029");
    });
}

TEST(UiHeadlessRun, NoWindowServerAnswersAtOnceAsHeadless) {
    on_fresh_thread([] {
        // No display to open and no headless request: the window system
        // chosen is the fake after the notice, and the run returns at once
        // with the thread headless from then on (no loop on a fake clock).
        testing::internal::CaptureStderr();
        std::optional<std::string> display, headless1, headless2;
        if (const char* v = getenv("DISPLAY")) display = v;
        if (const char* v = getenv("UI_HEADLESS")) headless1 = v;
        if (const char* v = getenv("TAVUN_UI_HEADLESS")) headless2 = v;
        unsetenv("DISPLAY");
        unsetenv("UI_HEADLESS");
        unsetenv("TAVUN_UI_HEADLESS");
        tavun::ui::ws::install(nullptr);
        run::set_headless(false);
        WidgetId w = make(WidgetKind::Window);
        uint64_t clock = with_context([](UiContext& c) { return c.clock; });
        ui_app_run(handle_value(w));
        EXPECT_TRUE(tavun::ui::ws::window_server_missing());
        EXPECT_TRUE(tavun::ui::thread_headless());
        EXPECT_EQ(with_context([](UiContext& c) { return c.clock; }), clock);
        tavun::ui::ws::install(nullptr);
        if (display) setenv("DISPLAY", display->c_str(), 1);
        if (headless1) setenv("UI_HEADLESS", headless1->c_str(), 1);
        if (headless2) setenv("TAVUN_UI_HEADLESS", headless2->c_str(), 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("no window server"), std::string::npos);
    });
}

}  // namespace
