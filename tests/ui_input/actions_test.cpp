// The entry protocol and the action runner: order, dropped callbacks, the
// change notification, borrows ended before any callback, and the one URL
// check with the argument vector the opener gets.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "fixture.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "ui/mod/notify.h"
#include "ui/platform/open_url.h"
#include "ui/refresh/refresh.h"
#include "ui/window_system/fake/fake.h"

namespace inputtest {
namespace {

using input::Action;
using input::Actions;
namespace cocoa = tavun::ui::cocoa;

// Nothing is executed while the list is built; run_actions consumes it front to back. Six entries
// go in, and the log and clipboard show four effects, because both null-like callbacks vanish
// without disturbing their neighbours.
TEST(InputActions, RunInOrderAndNullCallbacksAreDropped) {
    on_fresh_thread([] {
        Pval a = recorder<1>(2), b = recorder<2>(0);
        std::vector<std::string> clip;
        input::set_clipboard_writer([&](const std::string& s) { clip.push_back(s); });
        Actions list;
        list.push_back(Action::call(a, {input::int_arg(3), input::text_arg("x y")}));
        list.push_back(Action::call(value::null()));  // set but null: skipped
        // An absent value is a different tag from null, so it needs its own entry to show that
        // both are dropped.
        list.push_back(Action::call(Pval{0, TAVUN_T_ABSENT}));
        list.push_back(Action::clipboard("copied"));
        list.push_back(Action::call(b));
        list.push_back(Action::call(a, {input::float_arg(50.0), input::bool_arg(true)}));
        input::run_actions(std::move(list));
        EXPECT_EQ(take_log(), (std::vector<std::string>{"cb1(3, \"x y\")", "cb2()", "cb1(50f, true)"}));
        EXPECT_EQ(clip, (std::vector<std::string>{"copied"}));
        // The writer holds a reference to the local clip, so it is removed before clip goes out of
        // scope.
        input::set_clipboard_writer(nullptr);
    });
}

TEST(InputActions, ListArgumentIsMadeAsAPackedList) {
    on_fresh_thread([] {
        Pval a = recorder<3>(1);
        Actions list;
        list.push_back(Action::call(a, {input::Arg{std::vector<std::string>{"/tmp/a b", "/x+y"}}}));
        // An empty vector must still arrive as one argument, an empty list, so the log reads
        // cb3([]) and not cb3().
        list.push_back(Action::call(a, {input::Arg{std::vector<std::string>{}}}));
        input::run_actions(std::move(list));
        EXPECT_EQ(take_log(), (std::vector<std::string>{"cb3([\"/tmp/a b\", \"/x+y\"])", "cb3([])"}));
    });
}

// Two counters are told apart here: entering with Repaint::Mark moves the paint revision, while
// running a non-empty action list moves the layout revision.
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
        // The count of entries decides, not their effect: this single null callback calls nothing,
        // yet the layout revision still rises by one.
        one.push_back(Action::call(value::null()));
        input::run_actions(std::move(one));
        EXPECT_EQ(refresh::layout_revision(), layout + 1);
    });
}

// The callback checks that the context is free when it runs, and uses it.
thread_local bool g_borrowed_in_callback = true;
// Being thread-local, this must be set on the same thread that runs the actions, which is why the
// test assigns it inside its on_fresh_thread body.
thread_local WidgetId g_close_target = 0;
Pval closes_window() {
    // Sampled before with_context below, which takes a borrow of its own.
    g_borrowed_in_callback = context_borrowed();
    with_context([](UiContext& c) { std::erase(c.windows, g_close_target); });
    g_log.push_back("closed");
    return value::null();
}

TEST(InputActions, CallbacksRunAfterTheBorrowsEnd) {
    on_fresh_thread([] {
        testsupport::install_test_guards();
        callable::register_function("input_test_closes", reinterpret_cast<const void*>(&closes_window), 0, 0);
        // The callback value is the function's address held as an integer, the same address that
        // was registered just above.
        Pval cb = value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&closes_window)));
        WidgetId win = make(WidgetKind::Window);
        with_context([&](UiContext& c) { c.windows.push_back(win); });
        g_close_target = win;
        Pval later = recorder<4>(0);
        size_t seen = input::enter(input::Repaint::Mark, [&](UiContext& c, Actions& out) {
            out.push_back(Action::call(cb));
            // The second callback shows that the list carries on after the first one has changed
            // the context.
            out.push_back(Action::call(later));
            // The handler finishes with the window still open.
            return c.windows.size();
        });
        // The handler's result was computed before any callback ran, so it still counts the window
        // that is gone by the time enter returns.
        EXPECT_EQ(seen, 1u);
        // The flag starts out true, so this also fails if the callback never ran.
        EXPECT_FALSE(g_borrowed_in_callback);
        EXPECT_EQ(take_log(), (std::vector<std::string>{"closed", "cb4()"}));
        EXPECT_TRUE(with_context([](UiContext& c) { return c.windows.empty(); }));
    });
}

// What the opener was handed, from the fake window system's log.
std::vector<std::string> launched(const ws::FakeWindowSystem& fake) {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    for (const std::string& line : fake.log)
        if (line.rfind("launch_url_opener", 0) == 0) out.push_back(line);
    return out;
}

// Builds the expected log line from url_opener_argv itself, so the tests don't hard-code the
// opener's name or options. Joining with spaces hides where one argument ends; the spawning test
// below checks those boundaries.
std::string launch_line(std::string_view url) {
    std::string line = "launch_url_opener";
    for (const std::string& a : platform::url_opener_argv(url)) line += " " + a;
    return line;
}

TEST(InputActions, OpeningsGoThroughTheOneUrlCheck) {
    on_fresh_thread([] {
        auto owned = std::make_unique<ws::FakeWindowSystem>();
        // Ownership moves into install, so this raw pointer is how the log is reached; it must be
        // read before the fake is uninstalled.
        ws::FakeWindowSystem* fake = owned.get();
        ws::install(std::move(owned));
        Actions list;
        // Of six strings only the https one with shell characters and the mailto one get through.
        // The leading dash, the file and javascript schemes and the embedded newline each stop an
        // opening.
        for (const char* url : {"https://example.org/?q=$(id)|y;z&`ls`", "-W https://x", "file:///tmp",
                                "javascript:alert(1)", "mailto:a@b.c", "https://x/\ninjected"})
            list.push_back(Action::open(url));
        input::run_actions(std::move(list));
        EXPECT_EQ(launched(*fake), (std::vector<std::string>{launch_line("https://example.org/?q=$(id)|y;z&`ls`"),
                                                             launch_line("mailto:a@b.c")}));
        ws::install(nullptr);
    });
}

// The window system's own opener (no fake): the opener found on PATH, a
// script here that writes down its arguments, gets a URL with spaces and
// shell characters as its one last argument, byte for byte.
class SpawningWindowSystem : public ws::FakeWindowSystem {
public:
    bool launch_url_opener(const std::vector<std::string>& argv) override {
        // The qualified name bypasses virtual dispatch and runs the base class opener, while the
        // rest of the window system stays fake.
        return ws::WindowSystem::launch_url_opener(argv);
    }
};

TEST(InputActions, TheOpenerGetsTheUrlAsOneUnchangedArgument) {
    const std::string url = "https://example.org/a b/?q=$(id) x|y;z&`ls` 'c' \"d\"";
    ASSERT_TRUE(platform::url_allowed(url));
    const std::vector<std::string> argv = platform::url_opener_argv(url);
    ASSERT_FALSE(argv.empty());
    const std::string dir = tavun_test::fresh_scratch_dir("opener");
    const std::string seen = dir + "/seen";
    {
        // The script takes the opener's own name, argv[0], so a PATH lookup finds it. The
        // enclosing block closes the stream, and so flushes it, before the script can be run.
        std::ofstream script(dir + "/" + argv[0]);
        // Each argument is ended by a NUL byte, which no argument can contain, so spaces and
        // quotes can't blur the boundaries. Writing to a .part file and renaming it means that
        // once the final name exists, its content is complete.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << seen << ".part'\nmv '" << seen
               << ".part' '" << seen << "'\n";
    }
    ASSERT_EQ(::chmod((dir + "/" + argv[0]).c_str(), 0755), 0);
    const std::optional<std::string> path = support::env_get("PATH");
    // The scratch directory goes first so that the script wins the lookup; the old entries stay
    // because the script itself needs mv.
    support::env_set("PATH", dir + ":" + path.value_or("/usr/bin:/bin"));
    on_fresh_thread([&] {
        ws::install(std::make_unique<SpawningWindowSystem>());
        Actions list;
        list.push_back(Action::open(url));
        input::run_actions(std::move(list));
        ws::install(nullptr);
    });
    if (path) support::env_set("PATH", *path);
    // The opener is a separate process that may finish after run_actions has returned, so the
    // result is polled for.
    ASSERT_TRUE(tavun_test::eventually([&] { return std::filesystem::exists(seen); }));
    std::ifstream in(seen, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string want;
    // Starts at 1 because "$@" leaves out the program name. The terminator is a char, since
    // appending the literal "\0" would add nothing.
    for (size_t k = 1; k < argv.size(); k++) want += argv[k] + '\0';
    EXPECT_EQ(got, want);
    EXPECT_EQ(argv.back(), url);
}

TEST(InputActions, WebViewFocusGoesToItsHook) {
    on_fresh_thread([] {
        std::vector<WidgetId> focused;
        input::set_webview_focus([&](WidgetId id) { focused.push_back(id); });
        Actions list;
        list.push_back(Action::focus_webview(42));
        input::run_actions(std::move(list));
        EXPECT_EQ(focused, (std::vector<WidgetId>{42}));
        // The hook refers to the local vector, so it is cleared while that vector is still alive.
        input::set_webview_focus(nullptr);
    });
}

}  // namespace
}  // namespace inputtest
