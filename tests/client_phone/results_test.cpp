// The results face of the phone conversation screen, on the screen's
// widgets as the controller holds them: switching faces, the delivery page
// rendered only while the results show, the market row's label asked for
// once per conversation, a failed read with its retry, the delivery card,
// and the export sheet with its back panel.
#include <atomic>

#include "phone_test.h"

using namespace phone_test;

namespace {

// Process-wide, so a count would carry over from one test to the next; Screen's constructor sets
// it back to zero.
std::atomic<int> g_listings{0};
std::atomic<bool> g_releases_fail{false};
// Paths are matched whole, so the listing and releases replies exist for application a1 only. Any
// other request, including the ones made while the controller starts, gets an empty item list.
BackendReply replies(const BackendRequest& r) {
    if (r.path == "/api/v1/apps/a1/market-listing") {
        g_listings++;
        return BackendReply::ok("{\"listing\":null}");
    }
    if (r.path == "/api/v1/apps/a1/releases") {
        if (g_releases_fail.load()) return BackendReply::refusal(500, "1", "读不到");
        return BackendReply::ok("{\"items\":[{\"id\":\"r1\",\"version\":\"1.2\",\"state\":\"verified\"}]}");
    }
    return BackendReply::ok("{\"items\":[]}");
}

Pval column() { return halvex::ui::make_widget("Column", {tavun_pval_int(6), tavun_pval_int(0)}); }

// Sets the screen up by hand instead of opening a conversation: base runs first, C_PAGE is read
// after it, and the widgets added to that page are also stored in the controller's slots. No
// detail or releases are set, so each test supplies its own before it calls the controller.
struct Screen {
    Screen() : app(replies, Phone::on("android")) {
        g_listings = 0;
        g_releases_fail = false;
        app.set(d::C_USER, J("{\"id\":\"u1\"}"));
        app.call("base", {tavun_pval_bool(true), tavun_pval_bool(true), tavun_pval_bool(true)});
        const Pval page = app.slot(d::C_PAGE);
        struct Part {
            uint32_t slot;
            const char* id;
        };
        // One widget goes both into the page and into the slot, so what a controller method does
        // through the slot can be read back by id. The five columns are siblings here: hiding
        // "results-face" sets nothing on "results".
        for (const Part& k : {Part{p::P_MOBILE_CHAT, "chat"}, Part{p::P_MOBILE_RESULTS, "results-face"},
                              Part{d::C_RESULTS, "results"}, Part{p::P_DELIVERY_STATUS, "status"},
                              Part{p::P_DELIVERY_CARD, "card"}}) {
            const Pval w = column();
            halvex::ui::widget_call(w, "setId", {S(k.id)});
            halvex::ui::widget_call(page, "add", {w});
            app.set(k.slot, w);
        }
        const Pval toggle = halvex::ui::mobile_button(S("成果"), tavun_pval_null(), S("quiet"), S("results-toggle"));
        halvex::ui::widget_call(page, "add", {toggle});
        app.set(p::P_RESULTS_TOGGLE, toggle);
        // Starts on the chat face, so that the first showResults(true) has a visible change to
        // make.
        halvex::ui::widget_call(app.slot(p::P_MOBILE_RESULTS), "setVisible", {tavun_pval_bool(false)});
        app.set(d::C_CONVERSATION, S("c1"));
    }
    bool hidden(const std::string& id) { return app.attr(id, "qv:hidden") == "1"; }
    Phone app;
};

// The same release as in the script's reply, but as the bare array that C_RELEASES and
// renderReleaseList are given, without the "items" wrapper.
const char* RELEASES = "[{\"id\":\"r1\",\"version\":\"1.2\",\"state\":\"verified\"}]";

}  // namespace

TEST(PhoneResults, ThePageShowsOnlyWithTheResultsAndAsksTheListingOnce) {
    Screen s;
    // No detail yet: the faces switch, nothing is rendered.
    s.app.call("showResults", {tavun_pval_bool(true)});
    EXPECT_TRUE(s.hidden("chat"));
    EXPECT_FALSE(s.hidden("results-face"));
    EXPECT_TRUE(s.hidden("results-toggle"));
    EXPECT_FALSE(s.app.exists("delivery-open-r1"));
    s.app.call("showResults", {tavun_pval_bool(false)});
    EXPECT_FALSE(s.hidden("chat"));
    // Releases while the chat shows: no page.
    s.app.set(d::C_DETAIL, J("{\"app_id\":\"a1\",\"title\":\"天气\"}"));
    s.app.set(d::C_RELEASES, J(RELEASES));
    // The slot and the argument both hold a verified release, so the face being hidden is the only
    // thing that keeps the page from being drawn.
    s.app.call("renderReleaseList", {S("a1"), J(RELEASES)});
    EXPECT_FALSE(s.app.exists("delivery-open-r1"));
    // The results: the page, under the conversation's title, and one
    // listing request whose reply labels the market row.
    s.app.call("showResults", {tavun_pval_bool(true)});
    EXPECT_TRUE(s.app.exists("delivery-open-r1"));
    EXPECT_NE(s.app.client().tree().find("text=\"天气\""), std::string::npos);
    ASSERT_TRUE(s.app.until([&] { return s.app.client().tree().find("text=\"申请上架\"") != std::string::npos; }));
    s.app.call("showResults", {tavun_pval_bool(true)});
    // The first request already satisfies the count, so this is used for its 20 further ticks of
    // 50 ms: a second listing request would have time to arrive before the counter is read.
    s.app.settle("/api/v1/apps/a1/market-listing");
    EXPECT_EQ(g_listings.load(), 1);
    EXPECT_NE(s.app.client().tree().find("text=\"申请上架\""), std::string::npos);
    // An application id that is no plain id never reaches a path.
    s.app.set(p::P_MARKET_TITLE_REQUESTED, tavun_pval_bool(false));
    // With the requested flag cleared, the once-only rule cannot be what holds the request back;
    // the id "../x" itself has to be refused.
    s.app.call("renderReleaseList", {S("../x"), J(RELEASES)});
    s.app.client().advance(200);
    for (const auto& r : s.app.client().backend().requests()) EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
}

// The error is handed to the controller directly, with no failed request behind it. That is why
// the releases path can be expected at zero requests until the retry is clicked.
TEST(PhoneResults, AFailedReadHoldsReloadsUntilItsRetry) {
    Screen s;
    s.app.set(d::C_DETAIL, J("{\"app_id\":\"a1\",\"title\":\"天气\"}"));
    s.app.call("showResults", {tavun_pval_bool(true)});
    EXPECT_TRUE(tavun::std_lib::truthy(s.app.call("releaseReadError", {S("a1"), S("读不到")})));
    EXPECT_NE(s.app.client().tree().find("text=\"交付记录读取失败 · 读不到\""), std::string::npos);
    EXPECT_FALSE(s.hidden("status"));
    // Passes the current revision, so the load is not dropped as outdated; it is the standing
    // error that stops it.
    s.app.call("loadReleases", {S("a1"), tavun_pval_int(s.app.revision())});
    s.app.client().advance(300);
    EXPECT_EQ(s.app.count("/api/v1/apps/a1/releases"), 0u);
    // The retry reads again for the current revision and clears the line.
    const std::string xml = s.app.client().tree();
    const size_t at = xml.find("label=\"重新读取交付记录\"");
    ASSERT_NE(at, std::string::npos);
    halvex::ui::widget_call(s.app.slot(p::P_DELIVERY_STATUS), "setId", {S("status")});
    const Pval kids = halvex::ui::widget_call(s.app.slot(p::P_DELIVERY_STATUS), "getChildren", {});
    // The retry button has no id to click by, so it is given one through its place in the status
    // row: index 1, after the message at index 0.
    halvex::ui::widget_call(tavun_array_get_quiet(kids, tavun_pval_int(1)), "setId", {S("retry-releases")});
    s.app.client().click("retry-releases");
    ASSERT_TRUE(s.app.settle("/api/v1/apps/a1/releases"));
    EXPECT_TRUE(s.hidden("status"));
    EXPECT_TRUE(s.app.until([&] { return s.app.exists("delivery-open-r1"); }));
}

TEST(PhoneResults, TheDeliveryCard) {
    Screen s;
    s.app.set(d::C_DETAIL, J("{\"app_id\":\"a1\",\"title\":\"天气\"}"));
    // The run is delivered but its release is still building, which is not enough for a card.
    s.app.set(d::C_RELEASES, J("[{\"id\":\"r1\",\"version\":\"1.2\",\"state\":\"building\"}]"));
    s.app.set(d::C_RUN_STATE, J("{\"state\":\"delivered\"}"));
    s.app.call("updateDeliveryCard");
    EXPECT_TRUE(s.hidden("card"));
    s.app.set(d::C_RELEASES, J(RELEASES));
    s.app.call("updateDeliveryCard");
    EXPECT_FALSE(s.hidden("card"));
    EXPECT_NE(s.app.client().tree().find("text=\"天气 · v1.2\""), std::string::npos);
    // The payload of the first child serves as its identity. If it is equal after a second update
    // with the same release, the card was kept and not built again.
    const uint64_t first = tavun_array_iter_val(halvex::ui::widget_call(s.app.slot(p::P_DELIVERY_CARD), "getChildren", {}), 0).payload;
    s.app.call("updateDeliveryCard");
    EXPECT_EQ(tavun_array_iter_val(halvex::ui::widget_call(s.app.slot(p::P_DELIVERY_CARD), "getChildren", {}), 0).payload, first);
    // A newer verified release rebuilds it; "版本详情" opens the results.
    s.app.set(d::C_RELEASES, J("[{\"id\":\"r2\",\"version\":\"1.3\",\"state\":\"verified\"}]"));
    s.app.call("updateDeliveryCard");
    EXPECT_NE(s.app.client().tree().find("text=\"天气 · v1.3\""), std::string::npos);
    s.app.client().click("chat-delivery-details");
    EXPECT_TRUE(tavun::std_lib::truthy(s.app.slot(p::P_SHOWING_RESULTS)));
}

TEST(PhoneResults, TheExportSheetClosesByBack) {
    Screen s;
    s.app.set(d::C_DETAIL, J("{\"app_id\":\"a1\",\"title\":\"天气\"}"));
    // The sheet's entry id joins target and release: "apk" and "r1" give "export-apk-r1".
    s.app.set(d::C_RELEASES, J("[{\"id\":\"r1\",\"version\":\"1.2\",\"state\":\"verified\",\"export_targets\":[\"apk\"]}]"));
    s.app.call("showResults", {tavun_pval_bool(true)});
    s.app.client().click("delivery-export");
    EXPECT_TRUE(tavun::std_lib::truthy(s.app.slot(p::P_EXPORT_SHEET_OPEN)));
    EXPECT_TRUE(s.app.exists("export-apk-r1"));
    // True means the client used the back action itself, here to close the sheet. back() also
    // drains the main queue, so the closed state can be checked at once.
    EXPECT_TRUE(s.app.back());
    EXPECT_FALSE(tavun::std_lib::truthy(s.app.slot(p::P_EXPORT_SHEET_OPEN)));
    EXPECT_FALSE(s.app.exists("export-apk-r1"));
}
