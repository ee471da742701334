// A window's text is its title: changing it through the widget operations
// retitles the native window while one is open, and only the record before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixture.h"
#include "ui/widgets/ops.h"

using namespace cocoatest;

namespace {

TEST(CocoaTitles, SetTextRetitlesAnOpenWindow) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Old", 200, 100);
        widgets::set_text(w, "Before");  // no native window yet: the record only
        EXPECT_TRUE(b.fake->log.empty());
        b.fake->at(2, [&] {
            widgets::set_text(w, "New");
            cocoa::quit();
        });
        cocoa::run(w);
        ASSERT_EQ(b.fake->windows.size(), 1u);
        EXPECT_EQ(b.fake->windows.begin()->second.title, "New");
        const std::string handle = std::to_string(b.fake->windows.begin()->first);
        EXPECT_EQ(std::count(b.fake->log.begin(), b.fake->log.end(), "set_title " + handle + " \"New\""), 1);
        EXPECT_EQ(*widgets::get_text(w), "New");
    });
}

}  // namespace
