// The toolkit's file dialog inside the application's loop: its nested loop
// keeps the UI's ticks going, its window's events never reach the toolkit's
// input entries, closing it does not end the application, and a quit
// during the dialog ends both loops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "ui/file_dialog/file_dialog.h"

using namespace cocoatest;
namespace fd = tavun::ui::file_dialog;

namespace {

std::string make_folder() {
    const std::string dir = ::testing::TempDir() + "cocoa_file_dialog_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/one.txt") << "1";
    return dir;
}

void click(Bench& b, const std::string& id) {
    fd::Dialog* d = fd::current();
    ASSERT_NE(d, nullptr);
    std::optional<fd::Rect> r = d->rect_of(id);
    ASSERT_TRUE(r.has_value()) << id;
    b.fake->click(fd::current_window(), r->x + r->width / 2, r->y + r->height / 2);
}

}  // namespace

TEST(CocoaFileDialog, ANestedLoopInsideTheApplicationsLoop) {
    const std::string dir = make_folder();
    on_bench([&](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        std::optional<fd::Ending> out;
        size_t ticks_inside = 0;
        b.fake->at(20, [&] {
            b.fake->at(60, [&] { ticks_inside = b.take_calls().size(); });
            b.fake->at(80, [&] { click(b, "entry:0"); });
            b.fake->at(100, [&] { click(b, "ok"); });
            out = fd::run(fd::Request{fd::Mode::Open, "Pick", {}, dir, ""});
        });
        bool after = false;
        b.fake->at(200, [&] {
            after = true;
            cocoa::quit();
        });
        cocoa::run(w);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->kind, fd::Ending::Chosen);
        EXPECT_EQ(out->paths, (std::vector<std::string>{dir + "/one.txt"}));
        // The application's ticks ran inside the dialog's loop, and its
        // loop went on after the dialog closed.
        EXPECT_GT(ticks_inside, 0u);
        EXPECT_TRUE(after);
        for (const std::string& c : b.calls) EXPECT_EQ(c.rfind("down ", 0), std::string::npos) << c;
    });
    std::filesystem::remove_all(dir);
}

TEST(CocoaFileDialog, AQuitDuringTheDialogEndsBothLoops) {
    const std::string dir = make_folder();
    on_bench([&](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        std::optional<fd::Ending> out;
        b.fake->at(20, [&] {
            b.fake->at(40, [&] { b.fake->choose_quit(); });
            out = fd::run(fd::Request{fd::Mode::Save, "", {}, dir, "x.txt"});
        });
        bool after = false;
        b.fake->at(500, [&] { after = true; });
        cocoa::run(w);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->kind, fd::Ending::Failed);
        EXPECT_FALSE(after);
    });
    std::filesystem::remove_all(dir);
}
