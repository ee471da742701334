// ui_app_run in headless mode, the window it resolves to, the headless
// switch, and the first loads it queues for web views.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/hosts.h"
#include "ui/mod/present.h"
#include "ui/mod/run.h"
#include "ui/uixml/uixml.h"
#include "ui/webview/webview.h"

using namespace runtest;

namespace {

bool headless() {
    return with_context([](UiContext& c) { return c.headless; });
}
bool rendered(WidgetId w) {
    return with_context([&](UiContext& c) { return present::frame_of(c, w) != nullptr; });
}

TEST(UiRun, OnlyTheIntZeroSwitchesHeadlessOff) {
    on_fresh_thread([] {
        const std::pair<Pval, bool> rows[] = {
            {value::integer(0), false}, {value::boolean(false), true}, {value::null(), true},
            {Pval{0, TAVUN_T_ABSENT}, true}, {value::from_str("0"), true}, {value::integer(2), true},
            {value::floating(0.0), true},
        };
        for (auto [arg, want] : rows) {
            ui_set_headless(value::integer(0));
            ui_set_headless(arg);
            EXPECT_EQ(headless(), want) << type_code(arg);
        }
    });
}

TEST(UiRun, HeadlessRunRendersTheResolvedWindowOnceAndReturns) {
    on_fresh_thread([] {
        ui_set_headless(value::boolean(true));
        EXPECT_EQ(value::int_of(ui_app_run(value::integer(0))), 0);  // no window at all
        WidgetId text = make(WidgetKind::Text);
        WidgetId second = make(WidgetKind::Window);
        WidgetId main = make(WidgetKind::Window);
        // Not a Window: the first Window of the map (smallest id) without a main window ...
        EXPECT_EQ(value::int_of(ui_app_run(handle_value(text))), 0);
        EXPECT_TRUE(rendered(second));
        EXPECT_FALSE(rendered(main));
        // ... and the main window once there is one.
        with_context([&](UiContext& c) { c.current_window = main; });
        ui_app_run(handle_value(text));
        EXPECT_TRUE(rendered(main));
        auto windows = with_context([](UiContext& c) { return c.windows; });
        EXPECT_EQ(windows, (std::vector<WidgetId>{second, main}));
        // Registered once; the check export is written by each run.
        std::string dir = testing::TempDir() + "ui_run_check";
        std::filesystem::create_directories(dir);
        setenv("TAVUN_UI_CHECK_EXPORT", dir.c_str(), 1);
        uint64_t exports = uixml::check_export_count();
        ui_app_run(handle_value(main));
        unsetenv("TAVUN_UI_CHECK_EXPORT");
        EXPECT_EQ(with_context([](UiContext& c) { return c.windows.size(); }), 2u);
        EXPECT_EQ(uixml::check_export_count(), exports + 1);
        EXPECT_TRUE(std::filesystem::exists(dir + "/window" + std::to_string(exports + 1) + ".png"));
        std::filesystem::remove_all(dir);
    });
}

// The host entries: the phone hosts name the window on standard output
// and render it once; on Linux the Linux entry runs as ui_app_run does
// (here headless: the first Window rendered, nothing written). Kept so
// rather than the line that says it was called on a host that is not
// Linux: Linux is this build's desktop host, where that line would be
// false and the window would never run.
TEST(UiRun, HostEntries) {
    on_fresh_thread([] {
        ui_set_headless(value::boolean(true));
        WidgetId text = make(WidgetKind::Text);
        WidgetId win = make(WidgetKind::Window);
        with_context([&](UiContext& c) {
            auto& k = std::get<kinds::Window>(c.find(win)->kind);
            k.title = "Notes";
            k.width = 320;
            k.height = 480;
        });
        const std::string id = std::to_string(win), other = std::to_string(text);
        struct Case {
            void (*run)(WidgetId);
            WidgetId window;
            std::string line;
        };
        const Case cases[] = {
            {ios_backend::run_ios_gui, win,
             "[Tavun Native UI] iOS UIKit backend stub called for Window " + id + " ('Notes', 320x480).\n"},
            {ios_backend::run_ios_gui, text,
             "[Tavun Native UI] iOS UIKit backend stub called for Window " + other +
                 " ('Tavun iOS Application', 390x844).\n"},
            {android_backend::run_android_gui, win,
             "[Tavun Native UI] Android NDK backend stub called for Window " + id + " ('Notes', 320x480).\n"},
            {android_backend::run_android_gui, text,
             "[Tavun Native UI] Android NDK backend stub called for Window " + other +
                 " ('Tavun Mobile Application', 400x800).\n"},
        };
        for (const Case& c : cases) {
            testing::internal::CaptureStdout();
            c.run(c.window);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        }
        EXPECT_TRUE(rendered(win));
        WidgetId later = make(WidgetKind::Window);
        testing::internal::CaptureStdout();
        linux_backend::run_linux_gui();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(with_context([](UiContext& c) { return c.windows; }), std::vector<WidgetId>{win});
        EXPECT_FALSE(rendered(later));
    });
}

TEST(UiRun, AnExceptionWaitingIsRaisedBeforeTheRun) {
    on_fresh_thread([] {
        ui_set_headless(value::boolean(true));
        WidgetId w = make(WidgetKind::Window);
        ui::exceptions::capture_thrown(value::from_str("earlier"));
        EXPECT_THROW(ui_app_run(handle_value(w)), testsupport::TestThrown);
        EXPECT_FALSE(rendered(w));
        EXPECT_FALSE(ui::exceptions::pending());
    });
}

TEST(UiRun, FirstLoadsOfTheWindowsWebViews) {
    struct Row {
        const char* url;
        const char* html;
        bool queued_before;  // a load already queued: only the mark goes
        std::optional<webview::Op> first;
    };
    const Row rows[] = {
        {"", "<b>x</b>", false, webview::Op::LoadHtml},
        {"about:blank", "<b>x</b>", false, webview::Op::LoadHtml},
        {"", "", false, std::nullopt},
        {"https://example.test/", "", false, webview::Op::Navigate},
        {"about:blank", "", false, webview::Op::Navigate},
        {"https://example.test/", "<b>x</b>", false, webview::Op::Navigate},
        {"", "<b>x</b>", true, webview::Op::Navigate},
    };
    for (const Row& r : rows) {
        on_fresh_thread([&] {
            ui_set_headless(value::boolean(true));
            WidgetId w = make(WidgetKind::Window), v = make(WidgetKind::WebView), outside = make(WidgetKind::WebView);
            with_context([&](UiContext& c) {
                std::get<kinds::Window>(c.find(w)->kind).content = v;
                c.find(v)->parent = w;
                for (WidgetId id : {v, outside}) {
                    webview::View* view = webview::view(c, id);
                    view->url = r.url;
                    view->html = r.html;
                    if (r.queued_before) view->commands.push_back({webview::Op::Navigate, "https://q.test/", {}});
                }
            });
            ui_app_run(handle_value(w));
            const webview::View* view = webview::find(v);
            ASSERT_NE(view, nullptr);
            EXPECT_FALSE(view->initial_load);
            if (r.first) {
                ASSERT_FALSE(view->commands.empty()) << r.url << "|" << r.html;
                EXPECT_EQ(view->commands.front().op, *r.first) << r.url << "|" << r.html;
            } else {
                EXPECT_TRUE(view->commands.empty());
            }
            EXPECT_EQ(view->commands.size(), (r.first ? 1u : 0u)) << r.url << "|" << r.html;
            EXPECT_TRUE(webview::find(outside)->initial_load);  // another window's view waits
            ui_app_run(handle_value(w));                         // a second run queues nothing more
            EXPECT_EQ(webview::find(v)->commands.size(), (r.first ? 1u : 0u));
        });
    }
}

}  // namespace
