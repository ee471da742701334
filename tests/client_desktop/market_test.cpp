// The market through the controller: cursor paging, late pages dropped by
// the load generation, search with its encoding (php-cli's rawurlencode as
// the oracle), failed pages and their retry, malformed replies, the detail
// page with its release check and screenshots through the image cache, and
// the install with its consent, one request at a time and the same key on
// a retry.
#include <atomic>
#include <mutex>

#include "desktop_test.h"
#include "launcher.h"
#include "support/php_cli.h"

using namespace desktop_test;

namespace {

const char* const CATALOGUE = "/api/v1/market/apps?q=&after=";

// A catalogue record offered for this build's device (its platform and
// processor).
std::string item(const std::string& id, const std::string& release = "r1") {
    const auto& build = halvex::app::build_settings();
    return R"({"id":")" + id + R"(","name":"应用)" + id + R"(","release_id":")" + release +
           R"(","publisher":"甲","version":"1.0","description":"说明","platforms":[")" + build.platform + "/" +
           build.arch + R"("]})";
}

bool has_text(Desktop& app, const std::string& text) { return app.client().tree().find(text) != std::string::npos; }

// A 1x1 PNG as the detail reply's screenshot record.
const char* const PNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

}  // namespace

TEST(DesktopMarket, CursorPagingFailuresAndRetry) {
    std::atomic<int> second_page_failures{1};
    Desktop app([&](const BackendRequest& r) {
        if (r.path == CATALOGUE) return BackendReply::ok("{\"items\":[" + item("a") + "," + item("b") + "],\"next_cursor\":0}");
        if (r.path == "/api/v1/market/apps?q=&after=0") {
            if (second_page_failures-- > 0) return BackendReply::refusal(503, "1", "暂不可用");
            return BackendReply::ok("{\"items\":[" + item("c") + "]}");
        }
        return BackendReply::ok("{}");
    });
    app.sign_in_as(R"({"id":3})");
    app.call("market");
    ASSERT_TRUE(app.settle(CATALOGUE));
    // A cursor of 0 is the cursor "0", and the more button shows.
    EXPECT_TRUE(app.exists("market-detail-a"));
    EXPECT_EQ(app.slot_json(d::C_MARKET_CURSOR), "\"0\"");
    EXPECT_EQ(app.client().attr("market-more", "visible"), "");
    EXPECT_EQ(app.client().attr("market-more", "label"), "加载更多");

    // A failed following page keeps the cards and offers the same page again.
    app.client().click("market-more");
    ASSERT_TRUE(app.settle("/api/v1/market/apps?q=&after=0"));
    EXPECT_TRUE(app.exists("market-detail-b"));
    EXPECT_EQ(app.client().attr("market-more", "label"), "重试加载");
    EXPECT_EQ(app.notice(), "暂不可用");
    app.client().click("market-more");
    ASSERT_TRUE(app.settle("/api/v1/market/apps?q=&after=0", 2));
    EXPECT_TRUE(app.exists("market-detail-a"));
    EXPECT_TRUE(app.exists("market-detail-c"));
    // No next cursor: the last page.
    EXPECT_EQ(app.slot_json(d::C_MARKET_CURSOR), "\"\"");
    EXPECT_EQ(app.client().attr("market-more", "visible"), "false");
    EXPECT_EQ(app.count(CATALOGUE), 1u);
}

TEST(DesktopMarket, FailedAndMalformedFirstPagesShowTheFailureText) {
    const char* const replies[] = {"\"items\":\"x\"", "\"items\":[{\"name\":\"无编号\"}]", "\"items\":[{\"id\":\"../x\",\"name\":\"n\"}]",
                                   ("\"items\":{\"a\":" /* not a list */ "{\"id\":\"a\",\"name\":\"n\"}}")};
    for (const char* body : replies) {
        SCOPED_TRACE(body);
        std::atomic<int> calls{0};
        Desktop app([&](const BackendRequest& r) {
            if (r.path == CATALOGUE && calls++ == 0) return BackendReply::ok(std::string("{") + body + "}");
            if (r.path == CATALOGUE) return BackendReply::ok("{\"items\":[" + item("a") + "]}");
            return BackendReply::ok("{}");
        });
        app.sign_in_as(R"({"id":3})");
        app.call("market");
        ASSERT_TRUE(app.settle(CATALOGUE));
        EXPECT_TRUE(has_text(app, "市场加载失败，请重试"));
        EXPECT_EQ(app.client().attr("market-more", "label"), "重试加载");
        // The client goes on: the retry reloads the listing from the start.
        app.client().click("market-more");
        ASSERT_TRUE(app.settle(CATALOGUE, 2));
        EXPECT_TRUE(app.exists("market-detail-a"));
    }
}

// The items' texts are not checked: a missing or numeric name, platforms
// that are no list and a cursor that is no text still build the page (the
// ids go into paths and stay checked).
TEST(DesktopMarket, ItemsWithOddTextsStillBuildThePage) {
    Desktop app([&](const BackendRequest& r) {
        if (r.path == CATALOGUE)
            return BackendReply::ok(R"({"items":[{"id":"a1"},{"id":"a2","name":7,"platforms":"linux"},)"
                                    R"({"id":"a3","name":"三","platforms":{"x":1}}],"next_cursor":[1]})");
        return BackendReply::ok("{}");
    });
    app.sign_in_as(R"({"id":3})");
    app.call("market");
    ASSERT_TRUE(app.settle(CATALOGUE));
    for (const char* id : {"market-detail-a1", "market-detail-a2", "market-detail-a3"}) EXPECT_TRUE(app.exists(id)) << id;
    EXPECT_FALSE(has_text(app, "市场加载失败，请重试"));
    EXPECT_NE(app.notice(), d::GENERIC_FAILURE);
    EXPECT_TRUE(has_text(app, "7"));
    EXPECT_EQ(app.client().attr("market-more", "label"), "加载更多");
}

TEST(DesktopMarket, SearchWhileAPageLoadsWinsAndIsEncodedAsRawurlencode) {
    TAVUN_REQUIRE_PHP();
    const std::string query = "记账 a+b/c~&x=1";
    const std::string encoded = tavun_test::php_run("echo rawurlencode(" + tavun_test::php_quote(query) + ");");
    const std::string search_path = "/api/v1/market/apps?q=" + encoded + "&after=";
    Desktop app([&](const BackendRequest& r) {
        if (r.path == CATALOGUE) return BackendReply::ok("{\"items\":[" + item("a") + "],\"next_cursor\":\"n 2\"}");
        if (r.path == "/api/v1/market/apps?q=&after=n%202") {
            BackendReply slow = BackendReply::ok("{\"items\":[" + item("late") + "],\"next_cursor\":\"z\"}");
            slow.fault = BackendReply::SLOW;
            slow.slow_gap_ms = 150;
            return slow;
        }
        if (r.path == search_path) return BackendReply::ok("{\"items\":[]}");
        return BackendReply::ok("{}");
    });
    app.sign_in_as(R"({"id":3})");
    app.call("market");
    ASSERT_TRUE(app.settle(CATALOGUE));
    app.client().click("market-more");
    ASSERT_TRUE(app.until([&] { return app.count("/api/v1/market/apps?q=&after=n%202") == 1; }));
    app.client().type("market-search", "  " + query + " ");
    app.client().click("market-search-submit");
    ASSERT_TRUE(app.settle(search_path));
    // Let the late page arrive: it changes nothing.
    app.until([] { return false; }, 1200);
    EXPECT_FALSE(app.exists("market-detail-late"));
    EXPECT_FALSE(app.exists("market-detail-a"));
    EXPECT_EQ(app.client().attr("market-empty", "text"), "没有找到匹配的应用");
    EXPECT_EQ(app.client().attr("market-more", "visible"), "false");
    // Clearing the search lists the whole catalogue again.
    app.client().click("clear-market-search");
    ASSERT_TRUE(app.settle(CATALOGUE, 2));
    EXPECT_TRUE(app.exists("market-detail-a"));
    EXPECT_EQ(app.client().attr("market-search", "text"), "");
}

TEST(DesktopMarket, DetailChecksTheReleaseAndShowsScreenshots) {
    const std::string shot = std::string(R"({"mime_type":"image/png","byte_size":70,"data_url":"data:image/png;base64,)") + PNG + "\"}";
    Desktop app([&](const BackendRequest& r) {
        if (r.path == "/api/v1/market/apps/a")
            return BackendReply::ok(R"({"release_id":"r1","screenshots":[)" + shot + R"(,{"mime_type":"image/png","data_url":"bad"},)" + shot + "]}");
        if (r.path == "/api/v1/market/apps/b") return BackendReply::ok(R"({"release_id":"r9","screenshots":[)" + shot + "]}");
        return BackendReply::ok("{}");
    });
    app.sign_in_as(R"({"id":3})");
    app.call("marketDetail", {J(item("a"))});
    ASSERT_TRUE(app.settle("/api/v1/market/apps/a"));
    const std::string tree = app.client().tree();
    size_t images = 0;
    for (size_t p = 0; (p = tree.find("<Image", p)) != std::string::npos; p++) images++;
    EXPECT_EQ(images, 2u) << tree;
    app.call("marketDetail", {J(item("b"))});
    ASSERT_TRUE(app.settle("/api/v1/market/apps/b"));
    EXPECT_EQ(app.notice(), "市场版本已变化，请返回市场重新查看");
    EXPECT_EQ(app.client().tree().find("<Image"), std::string::npos);
    // An id that is no plain id never reaches a path.
    const size_t before = app.client().backend().requests().size();
    app.call("marketDetail", {J(R"({"id":"../../auth/logout","name":"x","release_id":"r1"})")});
    app.until([] { return false; }, 300);
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
    for (size_t i = before; i < app.client().backend().requests().size(); i++)
        EXPECT_EQ(app.client().backend().requests()[i].path.find("market/apps/.."), std::string::npos);
}

TEST(DesktopMarket, InstallNeedsConsentSendsOnceAndReusesTheKey) {
    std::atomic<int> installs{0};
    Desktop app([&](const BackendRequest& r) {
        if (r.path == "/api/v1/market/apps/a/install") {
            if (installs++ == 0) return BackendReply::refusal(500, "1", "稍后再试");
            return BackendReply::ok(R"({"id":"app7"})");
        }
        if (r.path == "/api/v1/apps/app7")
            return BackendReply::ok(R"({"id":"app7","name":"记账","state":"active","deployment_state":"failed","installed_release_id":"rel5"})");
        if (r.path == "/api/v1/market/apps/a") return BackendReply::ok(R"({"release_id":"r1"})");
        return BackendReply::ok("{}");
    });
    app.sign_in_as(R"({"id":3})");
    app.call("marketDetail", {J(item("a"))});
    app.client().click("market-install");
    EXPECT_EQ(app.notice(), "请先确认版本、权限及使用授权");
    app.client().toggle("market-consent");
    app.client().click("market-install");
    // The step is flashed as a plain notice, in the failure colour.
    EXPECT_EQ(app.notice(), "正在添加应用…");
    EXPECT_EQ(app.notice_colour(), "#AB394B");
    app.client().click("market-install");
    ASSERT_TRUE(app.settle("/api/v1/market/apps/a/install"));
    EXPECT_EQ(app.count("/api/v1/market/apps/a/install"), 1u);
    EXPECT_EQ(app.notice(), "稍后再试");
    app.client().click("market-install");
    ASSERT_TRUE(app.settle("/api/v1/apps/app7"));
    const auto posts = app.requests("/api/v1/market/apps/a/install");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].header("idempotency-key").size(), 32u);
    EXPECT_EQ(posts[0].header("idempotency-key"), posts[1].header("idempotency-key"));
    EXPECT_EQ(posts[0].body, R"({"release_id":"r1","accept_license":true})");
    // The installation page with the failed deployment's retry.
    EXPECT_TRUE(app.exists("installation-retry"));
    EXPECT_FALSE(app.exists("installation-open"));
    app.client().click("installation-retry");
    ASSERT_TRUE(app.settle("/api/v1/apps/app7", 2));
    const auto deploys = app.requests("/api/v1/releases/rel5/deploy");
    ASSERT_EQ(deploys.size(), 1u);
    EXPECT_EQ(deploys[0].body, R"({"environment":"production","app_id":"app7"})");
}

// The launcher's texts in the notice line: a step on its way and an opening
// that went ahead in the success colour, a refusal or failure in the
// failure colour (departure: the launcher's texts were all shown in the
// success colour, so "应用标识无效" looked like a success).
TEST(DesktopMarket, TheLaunchersNoticesShowInTheirColours) {
    Desktop app([](const BackendRequest& r) {
        if (r.path == "/api/v1/apps/a7/launch-ticket") return BackendReply::refusal(503, "\"busy\"", "服务繁忙");
        return BackendReply::ok("{}");
    });
    app.sign_in_as(R"({"id":"u3"})");
    // The library's list reply empties the notice line: let it land first.
    ASSERT_TRUE(app.listed());
    // An id that is no string never reaches a path.
    app.call("openApplication", {J(R"({"id":7,"name":"记账"})")});
    EXPECT_EQ(app.notice(), "应用标识无效");
    EXPECT_EQ(app.notice_colour(), d::NOTICE_FAILURE);
    // The ticket asked for, then refused.
    app.call("openApplication", {J(R"({"id":"a7","name":"记账"})")});
    EXPECT_EQ(app.notice(), "正在获取可用版本…");
    EXPECT_EQ(app.notice_colour(), d::NOTICE_SUCCESS);
    ASSERT_TRUE(app.settle("/api/v1/apps/a7/launch-ticket"));
    ASSERT_TRUE(app.until([&] { return app.notice() != "正在获取可用版本…"; })) << app.notice();
    EXPECT_EQ(app.notice_colour(), d::NOTICE_FAILURE) << app.notice();
    // An opening that went ahead is a success.
    EXPECT_EQ(halvex::launcher::notice_kind(halvex::launcher::STARTED_NOTICE), halvex::launcher::NoticeKind::Done);
}
