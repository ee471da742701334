// The entry protocol and the action runner: order, dropped callbacks, the
// change notification, borrows ended before any callback, and the one URL
// check with the argument vector the opener gets.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "ui/input/url_check.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"

namespace inputtest {
namespace {

using input::Action;
using input::Actions;

TEST(InputActions, RunInOrderAndNullCallbacksAreDropped) {
    on_fresh_thread([] {
        Pval a = recorder<1>(2), b = recorder<2>(0);
        std::vector<std::string> clip;
        input::set_clipboard_writer([&](const std::string& s) { clip.push_back(s); });
        Actions list;
        list.push_back(Action::call(a, {input::int_arg(3), input::text_arg("x y")}));
        list.push_back(Action::call(value::null()));  // set but null: skipped
        list.push_back(Action::call(Pval{0, TAVUN_T_ABSENT}));
        list.push_back(Action::clipboard("copied"));
        list.push_back(Action::call(b));
        list.push_back(Action::call(a, {input::float_arg(50.0), input::bool_arg(true)}));
        input::run_actions(std::move(list));
        EXPECT_EQ(take_log(), (std::vector<std::string>{"cb1(3, \"x y\")", "cb2()", "cb1(50f, true)"}));
        EXPECT_EQ(clip, (std::vector<std::string>{"copied"}));
        input::set_clipboard_writer(nullptr);
    });
}

TEST(InputActions, ListArgumentIsMadeAsAPackedList) {
    on_fresh_thread([] {
        Pval a = recorder<3>(1);
        Actions list;
        list.push_back(Action::call(a, {input::Arg{std::vector<std::string>{"/tmp/a b", "/x+y"}}}));
        list.push_back(Action::call(a, {input::Arg{std::vector<std::string>{}}}));
        input::run_actions(std::move(list));
        EXPECT_EQ(take_log(), (std::vector<std::string>{"cb3([\"/tmp/a b\", \"/x+y\"])", "cb3([])"}));
    });
}

TEST(InputActions, OnlyANonEmptyListNotifiesAChange) {
    on_fresh_thread([] {
        uint64_t layout = refresh::layout_revision();
        input::run_actions(Actions{});
        EXPECT_EQ(refresh::layout_revision(), layout);
        // An entry that queued nothing still asked for its repaint.
        uint64_t paint = refresh::paint_revision();
        int r = input::enter(input::Repaint::Mark, [](UiContext&, Actions&) { return 7; });
        EXPECT_EQ(r, 7);
        EXPECT_EQ(refresh::paint_revision(), paint + 1);
        EXPECT_EQ(refresh::layout_revision(), layout);
        Actions one;
        one.push_back(Action::call(value::null()));
        input::run_actions(std::move(one));
        EXPECT_EQ(refresh::layout_revision(), layout + 1);
    });
}

// The callback checks that the context is free when it runs, and uses it.
thread_local bool g_borrowed_in_callback = true;
thread_local WidgetId g_close_target = 0;
Pval closes_window() {
    g_borrowed_in_callback = context_borrowed();
    with_context([](UiContext& c) { std::erase(c.windows, g_close_target); });
    g_log.push_back("closed");
    return value::null();
}

TEST(InputActions, CallbacksRunAfterTheBorrowsEnd) {
    on_fresh_thread([] {
        testsupport::install_test_guards();
        callable::register_function("input_test_closes", reinterpret_cast<const void*>(&closes_window), 0, 0);
        Pval cb = value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&closes_window)));
        WidgetId win = make(WidgetKind::Window);
        with_context([&](UiContext& c) { c.windows.push_back(win); });
        g_close_target = win;
        Pval later = recorder<4>(0);
        size_t seen = input::enter(input::Repaint::Mark, [&](UiContext& c, Actions& out) {
            out.push_back(Action::call(cb));
            out.push_back(Action::call(later));
            // The handler finishes with the window still open.
            return c.windows.size();
        });
        EXPECT_EQ(seen, 1u);
        EXPECT_FALSE(g_borrowed_in_callback);
        EXPECT_EQ(take_log(), (std::vector<std::string>{"closed", "cb4()"}));
        EXPECT_TRUE(with_context([](UiContext& c) { return c.windows.empty(); }));
    });
}

TEST(InputActions, UrlCheckTakesWebAndMailSchemesOnly) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.org/a b?q=1;rm -rf ~", true},
        {"HTTP://example.org", true},
        {"mailto:someone@example.org", true},
        {"http:", false},
        {"", false},
        {"-a", false},
        {"--args https://x", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org", false},
        {"/usr/bin/open", false},
        {"https://x/\ninjected", false},
        {"https://x/\x7f", false},
        {"httpsx://x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(input::openable_url(c.url), c.ok) << c.url;
}

TEST(InputActions, OpenerGetsOneUnchangedArgumentAfterTheOptionsEnd) {
    on_fresh_thread([] {
        std::vector<std::vector<std::string>> started;
        input::set_url_launcher([&](const std::vector<std::string>& argv) { started.push_back(argv); });
        Actions list;
        list.push_back(Action::open("https://example.org/a b;$(touch x)|y"));
        list.push_back(Action::open("-W https://x"));
        list.push_back(Action::open("file:///tmp"));
        list.push_back(Action::open("mailto:a@b.c"));
        input::run_actions(std::move(list));
        ASSERT_EQ(started.size(), 2u);
        EXPECT_EQ(started[0], (std::vector<std::string>{"open", "--", "https://example.org/a b;$(touch x)|y"}));
        EXPECT_EQ(started[1], (std::vector<std::string>{"open", "--", "mailto:a@b.c"}));
        input::set_url_launcher(nullptr);
    });
}

// The real start: an "open" of our own first on PATH writes its arguments,
// one per line, to a file; the URL's shell characters stay inert.
TEST(InputActions, DetachedStartPassesTheArgumentVector) {
    on_fresh_thread([] {
        std::string dir = ::testing::TempDir() + "input_open_" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        std::string out = dir + "/args.txt";
        {
            std::ofstream script(dir + "/open");
            script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << out << ".tmp\"\n"
                   << "mv \"" << out << ".tmp\" \"" << out << "\"\n";
        }
        std::filesystem::permissions(dir + "/open", std::filesystem::perms::owner_all);
        const char* old_path = getenv("PATH");
        std::string saved = old_path ? old_path : "";
        setenv("PATH", (dir + ":" + saved).c_str(), 1);
        input::open_url("https://example.org/$(touch " + dir + "/pwned)");
        setenv("PATH", saved.c_str(), 1);
        std::string text;
        for (int i = 0; i < 500 && text.empty(); ++i) {
            std::ifstream in(out);
            std::stringstream ss;
            ss << in.rdbuf();
            text = ss.str();
            if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(text, "--\nhttps://example.org/$(touch " + dir + "/pwned)\n");
        EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
        std::filesystem::remove_all(dir);
    });
}

TEST(InputActions, WebViewFocusGoesToItsHook) {
    on_fresh_thread([] {
        std::vector<WidgetId> focused;
        input::set_webview_focus([&](WidgetId id) { focused.push_back(id); });
        Actions list;
        list.push_back(Action::focus_webview(42));
        input::run_actions(std::move(list));
        EXPECT_EQ(focused, (std::vector<WidgetId>{42}));
        input::set_webview_focus(nullptr);
    });
}

}  // namespace
}  // namespace inputtest
