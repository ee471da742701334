// The market submission page through the controller's marketSubmission:
// the page per listing state (its state line and the enabled state of
// every control), the screenshots with their size and count limits and
// their removal, the submit with its consent and its idempotency key kept
// per fingerprint (php-cli's sha256(suffix . json_encode(body)) as the
// oracle), the withdraw, and the submit button after a failed write.
#include <fstream>

#include "../client_connect/connect_test.h"
#include "golden_frames.h"
#include "market.h"

using namespace connect_test;

namespace {

const char* const LISTING = "/api/v1/apps/app-1/market-listing";
const char* const WITHDRAW = "/api/v1/apps/app-1/market-listing/withdraw";
const char* const ATTACHMENTS = "/api/v1/attachments";

// A 1x1 PNG as a screenshot record the service sends.
std::string shot(const std::string& id) {
    return R"({"id":")" + id +
           R"(","mime_type":"image/png","byte_size":70,"data_url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="})";
}

// The listing reply: the application, its delivery and its listing.
std::string reply(const std::string& listing, bool delivered = true) {
    std::string r = R"({"app_id":"app-1","name":"记账本")";
    if (delivered) r += R"(,"current_version":"1.2.0","current_release_id":"rel-2")";
    return r + R"(,"listing":)" + listing + "}";
}

// A window tall enough that the whole page shows without scrolling.
void tall_window(Connect& app) {
    halvex::ui::widget_call(app.client().window_value(), "setSize", {tavun_pval_int(1240), tavun_pval_int(1100)});
}

// Opens the page with `listing_reply` as the reply.
void open_page(Connect& app, const std::string& listing_reply) {
    answer_only(LISTING, BackendReply::ok(listing_reply));
    app.sign_in_as(R"({"id":7})");
    tall_window(app);
    const size_t n = app.count(LISTING);
    app.call("marketSubmission", {S("app-1")});
    ASSERT_TRUE(app.settle(LISTING, n + 1));
    ASSERT_TRUE(app.exists("market-submission-state")) << app.tree();
}

// A file of `size` bytes in the test's scratch folder.
std::string file_of(Connect& app, const std::string& name, size_t size) {
    const std::string path = app.client().root() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
}

// Picks `path` through the add button; waits for the upload to settle.
void add_screenshot(Connect& app, const std::optional<std::string>& path) {
    auto& c = app.client();
    const size_t n = app.count(ATTACHMENTS);
    c.answer_file_dialog(path);
    c.click("market-add-screenshot");
    app.until([&] { return app.count(ATTACHMENTS) > n; }, 1500);
    app.settle(ATTACHMENTS, n);
}

std::string enabled(Connect& app, const char* id) {
    return app.client().attr(id, "enabled") == "false" ? "off" : "on";
}

}  // namespace

TEST(MarketSubmission, TheListingStateTable) {
    struct Case {
        const char* name;
        std::string reply;
        const char* state;  // the state line
        const char* version;
        bool editable;
        bool submit;
        const char* withdraw;  // its label, or "" when there is none
        bool note;             // the published note
    };
    const Case cases[] = {
        {"never submitted", reply("null"), "状态：未提交 · 修订0", "本次提交版本：v1.2.0", true, true, "", false},
        {"never submitted, nothing delivered", reply("null", false), "状态：未提交 · 修订0", "本次提交版本：尚未交付",
         true, false, "", false},
        {"pending review", reply(R"({"state":"pending_review","revision":3,"release_id":"rel-2"})"),
         "状态：待审核 · 修订3", "本次提交版本：v1.2.0", true, true, "撤回申请", false},
        {"published", reply(R"({"state":"published","revision":4,"release_id":"rel-2"})"), "状态：已上架 · 修订4",
         "本次提交版本：v1.2.0", false, false, "下架应用", true},
        {"rejected", reply(R"({"state":"rejected","revision":"2","review_note":"截图不清晰"})"),
         "状态：已驳回 · 修订2", "本次提交版本：v1.2.0", true, true, "", false},
        {"withdrawn", reply(R"({"state":"withdrawn","revision":5})"), "状态：已下架 · 修订5", "本次提交版本：v1.2.0",
         true, true, "", false},
        {"another code", reply(R"({"state":"on_hold","revision":1})"), "状态：on_hold · 修订1",
         "本次提交版本：v1.2.0", true, true, "", false},
        {"no state, no revision", reply(R"({"description":"旧介绍"})"), "状态： · 修订0", "本次提交版本：v1.2.0", true,
         true, "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connect app;
        open_page(app, k.reply);
        auto& c = app.client();
        EXPECT_EQ(c.attr("market-submission-state", "text"), k.state);
        EXPECT_TRUE(app.shows(k.version));
        const char* on = k.editable ? "on" : "off";
        EXPECT_EQ(enabled(app, "market-description"), on);
        EXPECT_EQ(enabled(app, "market-add-screenshot"), on);
        EXPECT_EQ(enabled(app, "market-publish-consent"), on);
        EXPECT_EQ(enabled(app, "market-submit-review"), k.submit ? "on" : "off");
        EXPECT_EQ(c.attr("market-withdraw", "label"), k.withdraw);
        EXPECT_EQ(app.shows("修改介绍、截图或交付版本前，请先下架并重新提交审核。已有用户的使用授权保留。"), k.note);
        EXPECT_TRUE(c.exists("market-submission-refresh"));
        EXPECT_TRUE(c.exists("market-submission-back"));
    }
}

TEST(MarketSubmission, TheFormShowsWhatTheListingHolds) {
    Connect app;
    // Submitted with an older release, with a note and two screenshots.
    open_page(app, reply(R"({"state":"rejected","revision":2,"release_id":"rel-1","version":"1.0.0",)"
                         R"("description":"旧介绍","review_note":"截图不清晰","screenshots":[)" +
                         shot("s1") + "," + shot("s2") + "]}"));
    auto& c = app.client();
    EXPECT_TRUE(app.shows("申请上架 · 记账本"));
    EXPECT_TRUE(app.shows("原申请版本为 v1.0.0，重新提交将更换为当前交付版本。"));
    EXPECT_TRUE(app.shows("处理说明：截图不清晰"));
    EXPECT_EQ(c.attr("market-description", "text"), "旧介绍");
    EXPECT_EQ(c.attr("market-description", "placeholder"), "介绍应用用途与功能（5至2000字）");
    EXPECT_TRUE(c.exists("market-remove-screenshot-1"));
    const std::string tree = app.tree();
    size_t images = 0;
    for (size_t p = 0; (p = tree.find("<Image", p)) != std::string::npos; p++) images++;
    EXPECT_EQ(images, 2u);

    // The same release in value and type: no line about an older one; a
    // release id of another type counts as another release.
    open_page(app, reply(R"({"state":"rejected","release_id":"rel-2","version":"1.2.0"})"));
    EXPECT_FALSE(app.shows("原申请版本为"));
    open_page(app, R"({"app_id":"app-1","current_release_id":7,"listing":{"release_id":"7","version":"0.9"}})");
    EXPECT_TRUE(app.shows("原申请版本为 v0.9"));
}

TEST(MarketSubmission, ScreenshotsTheirLimitsAndRemoval) {
    Connect app;
    answer(ATTACHMENTS, BackendReply::ok(R"({"id":"att-1"})"));
    answer(ATTACHMENTS, BackendReply::ok(R"({"id":"att-2"})"));
    answer(ATTACHMENTS, BackendReply::ok(R"({"id":"att-3"})"));
    open_page(app, reply("null"));
    auto& c = app.client();
    // No screenshots: the strip is hidden.
    EXPECT_FALSE(c.exists("market-remove-screenshot-0"));

    // One byte above 1 MiB is refused before any upload.
    add_screenshot(app, file_of(app, "big.png", 1048577));
    EXPECT_EQ(app.notice(), "截图每张最多1MiB");
    EXPECT_EQ(app.count(ATTACHMENTS), 0u);
    // A missing file likewise; a cancelled dialog says nothing.
    add_screenshot(app, (app.client().root() / "none.png"));
    EXPECT_EQ(app.count(ATTACHMENTS), 0u);
    app.call("flash", {S("")});
    add_screenshot(app, std::nullopt);
    EXPECT_EQ(app.notice(), "");

    // Exactly 1 MiB is uploaded, as the request's file.
    const std::string exact = file_of(app, "exact.png", 1048576);
    add_screenshot(app, exact);
    ASSERT_EQ(app.count(ATTACHMENTS), 1u);
    const BackendRequest upload = app.requests(ATTACHMENTS)[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_NE(upload.header("content-type").find("multipart/form-data"), std::string::npos);
    EXPECT_NE(upload.body.find(std::string(1048576, 'x')), std::string::npos);
    EXPECT_EQ(app.notice(), "截图已添加，提交审核后才会用于公开展示");
    EXPECT_TRUE(c.exists("market-remove-screenshot-0"));
    EXPECT_EQ(enabled(app, "market-add-screenshot"), "on");

    add_screenshot(app, file_of(app, "two.png", 10));
    add_screenshot(app, file_of(app, "three.png", 10));
    ASSERT_EQ(app.count(ATTACHMENTS), 3u);
    EXPECT_TRUE(c.exists("market-remove-screenshot-2"));
    // A fourth is refused before any dialog opens.
    c.answer_file_dialog(file_of(app, "four.png", 10));
    c.click("market-add-screenshot");
    EXPECT_EQ(app.notice(), "最多添加3张截图");
    app.until([] { return false; }, 300);
    EXPECT_EQ(app.count(ATTACHMENTS), 3u);
    internals::clear_file_dialog_answers();

    // Removing the middle one renumbers the rest; the submit carries the
    // remaining ids in the strip's order.
    c.click("market-remove-screenshot-1");
    EXPECT_TRUE(c.exists("market-remove-screenshot-1"));
    EXPECT_FALSE(c.exists("market-remove-screenshot-2"));
    c.toggle("market-publish-consent");
    c.click("market-submit-review");
    ASSERT_TRUE(app.settle(LISTING, 2));
    const std::vector<BackendRequest> posts = [&] {
        std::vector<BackendRequest> out;
        for (const auto& r : app.requests(LISTING))
            if (r.method == "POST") out.push_back(r);
        return out;
    }();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json(J(posts[0].body)),
              R"({"revision":0,"release_id":"rel-2","description":"","screenshot_ids":["att-1","att-3"],"publish_consent":true})");
    // Removing the last ones hides the strip again.
    open_page(app, reply(R"({"state":"rejected","screenshots":[)" + shot("s1") + "]}"));
    c.click("market-remove-screenshot-0");
    EXPECT_FALSE(c.exists("market-remove-screenshot-0"));
}

TEST(MarketSubmission, TwoQuickClicksOpenOneDialogAndALatePickUploadsNothing) {
    Connect app;
    open_page(app, reply("null"));
    auto& c = app.client();
    c.answer_file_dialog(file_of(app, "a.png", 10));
    c.answer_file_dialog(file_of(app, "b.png", 10));
    c.click("market-add-screenshot");
    c.click("market-add-screenshot");
    ASSERT_TRUE(app.settle(ATTACHMENTS));
    app.until([] { return false; }, 300);
    EXPECT_EQ(app.count(ATTACHMENTS), 1u);
    internals::clear_file_dialog_answers();

    // The user leaves while the dialog is scheduled: nothing is uploaded.
    c.answer_file_dialog(file_of(app, "c.png", 10));
    c.click("market-add-screenshot");
    app.call("home");
    app.until([] { return false; }, 400);
    EXPECT_EQ(app.count(ATTACHMENTS), 1u);
    internals::clear_file_dialog_answers();
}

TEST(MarketSubmission, AnUnchangedRepeatReusesItsKey) {
    Connect app;
    open_page(app, reply(R"({"state":"pending_review","revision":2,"release_id":"rel-2"})"));
    answer_only(LISTING, BackendReply::refusal(409, "\"conflict\"", "修订已变化"));
    auto& c = app.client();
    c.type("market-description", "一个记账工具");

    // Without consent nothing is sent; ticked and unticked, neither.
    c.click("market-submit-review");
    EXPECT_EQ(app.notice(), "请先同意公开此版本、介绍与所选截图");
    c.toggle("market-publish-consent");
    c.toggle("market-publish-consent");
    app.call("flash", {S("")});
    c.click("market-submit-review");
    EXPECT_EQ(app.notice(), "请先同意公开此版本、介绍与所选截图");
    c.toggle("market-publish-consent");
    c.click("market-submit-review");
    // In flight: the button is off and a second click sends nothing.
    EXPECT_EQ(enabled(app, "market-submit-review"), "off");
    c.click("market-withdraw");
    ASSERT_TRUE(app.settle(LISTING, 2));
    EXPECT_EQ(app.notice(), "修订已变化");
    EXPECT_EQ(enabled(app, "market-submit-review"), "on");
    EXPECT_EQ(app.count(WITHDRAW), 0u);

    // The same write again: the same key. One character more: a new one.
    c.click("market-submit-review");
    ASSERT_TRUE(app.settle(LISTING, 3));
    c.type("market-description", "!");
    c.click("market-submit-review");
    ASSERT_TRUE(app.settle(LISTING, 4));
    auto posts = app.requests(LISTING);
    std::erase_if(posts, [](const BackendRequest& r) { return r.method != "POST"; });
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].header("idempotency-key").size(), 32u);
    EXPECT_EQ(posts[1].header("idempotency-key"), posts[0].header("idempotency-key"));
    EXPECT_NE(posts[2].header("idempotency-key"), posts[0].header("idempotency-key"));
    EXPECT_EQ(json(J(posts[2].body)), R"({"revision":2,"release_id":"rel-2","description":"一个记账工具!",)"
                                      R"("screenshot_ids":[],"publish_consent":true})");

    // A successful write reloads the page from a fresh reply.
    answer_only(LISTING, BackendReply::ok(reply(R"({"state":"withdrawn","revision":3})")));
    const int64_t revision = app.revision();
    c.click("market-withdraw");
    ASSERT_TRUE(app.settle(WITHDRAW));
    ASSERT_TRUE(app.until([&] { return c.attr("market-submission-state", "text") == "状态：已下架 · 修订3"; }));
    EXPECT_GT(app.revision(), revision);
    EXPECT_EQ(json(J(app.requests(WITHDRAW)[0].body)), R"({"revision":2})");
}

namespace {

// The page's request callable in the fingerprint test: records the path,
// the key and the JSON of the body, and keeps the failure callback.
Pval g_on_error{};
Pval record_request(Pval method, Pval path, Pval body, Pval, Pval key, Pval on_error, Pval) {
    seen().push_back(text(method) + " " + text(path) + " " + text(key) + " " + json(body));
    g_on_error = on_error;
    return tavun_pval_null();
}
Pval nothing(Pval) { return tavun_pval_null(); }
Pval nothing0() { return tavun_pval_null(); }
Pval yes0() { return tavun_pval_bool(true); }

}  // namespace

TEST(MarketSubmission, TheFingerprintIsSha256OfSuffixAndJsonEncode) {
    TAVUN_REQUIRE_PHP();
    static bool once = false;
    if (!once) {
        tavun::compiled::register_function("market_test_request", record_request, 7);
        tavun::compiled::register_function("market_test_nothing", nothing, 1);
        tavun::compiled::register_function("market_test_nothing0", nothing0, 0);
        tavun::compiled::register_function("market_test_yes0", yes0, 0);
        tavun_gc_roots_static(&g_on_error);
        once = true;
    }
    Connect app;
    app.sign_in_as(R"({"id":7})");
    tall_window(app);
    app.call("base", {tavun_pval_bool(true)});
    // The page built straight on an empty frame, with callables of the
    // test's own.
    Pval args[8] = {app.slot(d::C_PAGE), app.config(),
                    J(reply(R"({"state":"pending_review","revision":2,"release_id":"rel-2"})")),
                    closure_of("market_test_request"), closure_of("market_test_nothing"),
                    closure_of("market_test_nothing0"), closure_of("market_test_nothing0"),
                    closure_of("market_test_yes0")};
    g_held = tavun_new_dyn(S("Halvex\\Client\\Controller\\MarketSubmissionController"), args, 8);
    auto& c = app.client();
    // Characters json_encode escapes by default: "/", non-ASCII, quotes.
    const std::string description = "记账/\"预算\" é <b>&'";
    c.type("market-description", description);
    c.toggle("market-publish-consent");
    c.click("market-submit-review");
    ASSERT_EQ(seen().size(), 1u);
    // The failure frees the page; then the withdraw.
    tavun_call_callable(g_on_error, &(const Pval&)J(R"({"ok":false,"status":500})"), 1);
    c.click("market-withdraw");
    ASSERT_EQ(seen().size(), 2u);

    const std::string body = "['revision'=>2,'release_id'=>'rel-2','description'=>" + tavun_test::php_quote(description) +
                             ",'screenshot_ids'=>[],'publish_consent'=>true]";
    const std::string submit = tavun_test::php_run("echo hash('sha256', '' . json_encode(" + body + "));");
    const std::string withdraw = tavun_test::php_run("echo hash('sha256', '/withdraw' . json_encode(['revision'=>2]));");
    ASSERT_EQ(submit.size(), 64u);
    const Pval keys = tavun_object_get_prop(g_held.payload, g_held.tag, halvex::market::MS_KEYS);
    ASSERT_EQ(tavun_array_count(keys), 2u) << json(keys);
    const std::string submit_key = text(tavun_array_get_quiet(keys, S(submit)));
    const std::string withdraw_key = text(tavun_array_get_quiet(keys, S(withdraw)));
    EXPECT_EQ(submit_key.size(), 32u) << json(keys);
    EXPECT_EQ(withdraw_key.size(), 32u) << json(keys);
    EXPECT_EQ(seen()[0].rfind("POST /api/v1/apps/app-1/market-listing " + submit_key + " {", 0), 0u) << seen()[0];
    EXPECT_EQ(seen()[1], "POST /api/v1/apps/app-1/market-listing/withdraw " + withdraw_key + " {\"revision\":2}");
    g_held = tavun_pval_null();
    g_on_error = tavun_pval_null();
}

TEST(MarketSubmission, AFailedWriteEnablesSubmitForAnUnpublishedListing) {
    struct Case {
        const char* name;
        std::string reply;
        bool submit;
    };
    const Case cases[] = {
        {"pending, delivered", reply(R"({"state":"pending_review","revision":1})"), true},
        {"pending, nothing delivered", reply(R"({"state":"pending_review","revision":1})", false), true},
        {"published", reply(R"({"state":"published","revision":1})"), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connect app;
        answer_only(WITHDRAW, BackendReply::refusal(500, "\"internal\"", "暂不可用"));
        open_page(app, k.reply);
        app.client().click("market-withdraw");
        ASSERT_TRUE(app.settle(WITHDRAW));
        EXPECT_EQ(app.notice(), "暂不可用");
        EXPECT_EQ(enabled(app, "market-submit-review"), k.submit ? "on" : "off");
        // The page is free again: a second withdraw is sent.
        app.client().click("market-withdraw");
        EXPECT_TRUE(app.settle(WITHDRAW, 2));
    }
}

TEST(MarketSubmission, IdsReachPathsOnlyAsPlainIds) {
    Connect app;
    app.sign_in_as(R"({"id":7})");
    app.call("marketSubmission", {S("../auth/logout")});
    app.until([] { return false; }, 300);
    for (const auto& r : app.client().backend().requests()) {
        EXPECT_EQ(r.path.find("logout"), std::string::npos);
        EXPECT_EQ(r.path.find("market-listing"), std::string::npos);
    }
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);

    // A listing reply whose own id is no plain id: the page shows, its
    // writes are not sent.
    answer_only("/api/v1/apps/app-2/market-listing",
                BackendReply::ok(R"({"app_id":"app-2/../x","current_release_id":"r","listing":{"state":"pending_review"}})"));
    app.call("marketSubmission", {S("app-2")});
    ASSERT_TRUE(app.settle("/api/v1/apps/app-2/market-listing"));
    app.client().click("market-withdraw");
    app.until([] { return false; }, 300);
    for (const auto& r : app.client().backend().requests()) EXPECT_EQ(r.method, "GET") << r.path;
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
    EXPECT_EQ(enabled(app, "market-submit-review"), "on");
}

TEST(MarketSubmission, RefreshBackAndLateReplies) {
    Connect app;
    open_page(app, reply("null"));
    auto& c = app.client();
    // The page opened from a conversation: no conversation stays open.
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"apps\"");
    EXPECT_EQ(app.slot_json(d::C_CONVERSATION), "\"\"");
    const int64_t revision = app.revision();
    BackendReply slow = BackendReply::ok(reply(R"({"state":"rejected"})"));
    slow.fault = BackendReply::SLOW;
    slow.slow_gap_ms = 150;
    answer_only(LISTING, slow);
    c.click("market-submission-refresh");
    EXPECT_EQ(app.revision(), revision + 1);
    // The new frame shows no page until the listing comes.
    EXPECT_FALSE(c.exists("market-submission-state"));
    // A second refresh before the first reply: the late first reply builds nothing.
    answer_only(LISTING, BackendReply::ok(reply(R"({"state":"withdrawn"})")));
    app.call("marketSubmission", {S("app-1")});
    app.until([] { return false; }, 1500);
    EXPECT_EQ(c.attr("market-submission-state", "text"), "状态：已下架 · 修订0");
    size_t pages = 0;
    const std::string tree = c.tree();
    for (size_t p = 0; (p = tree.find("id=\"market-submission-state\"", p)) != std::string::npos; p++) pages++;
    EXPECT_EQ(pages, 1u);
    c.click("market-submission-back");
    EXPECT_TRUE(c.exists("my-apps")) << c.tree();
}

TEST(MarketSubmission, GoldenFrames) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"market_submission_new", reply("null")},
        {"market_submission_published",
         reply(R"({"state":"published","revision":4,"release_id":"rel-1","version":"1.0.0","description":"记录每天的收支。",)"
               R"("review_note":"已通过审核","screenshots":[)" + shot("s1") + "]}")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connect app;
        open_page(app, k.reply);
        expect_widget_golden(app.client().window(), k.name);
    }
}

TEST(MarketSubmission, NothingMovesWhileAWriteOrAnUploadIsInFlight) {
    Connect app;
    BackendReply slow_upload = BackendReply::ok(R"({"id":"att-9"})");
    slow_upload.fault = BackendReply::SLOW;
    slow_upload.slow_gap_ms = 100;
    answer(ATTACHMENTS, slow_upload);
    BackendReply slow_write = BackendReply::refusal(500, "\"internal\"", "暂不可用");
    slow_write.fault = BackendReply::SLOW;
    slow_write.slow_gap_ms = 100;
    answer(WITHDRAW, slow_write);
    open_page(app, reply(R"({"state":"pending_review","revision":1,"screenshots":[)" + shot("s1") + "," + shot("s2") +
                         "]}"));
    auto& c = app.client();

    // During an upload: the add button is off, removing does nothing, a
    // submit does nothing, and the withdraw is still sent.
    c.answer_file_dialog(file_of(app, "a.png", 10));
    c.click("market-add-screenshot");
    ASSERT_TRUE(app.until([&] { return app.count(ATTACHMENTS) == 1; }));
    EXPECT_EQ(app.notice(), "正在上传截图…");
    EXPECT_EQ(enabled(app, "market-add-screenshot"), "off");
    c.click("market-remove-screenshot-0");
    EXPECT_TRUE(c.exists("market-remove-screenshot-1"));
    c.toggle("market-publish-consent");
    c.click("market-submit-review");
    // Two quick presses of the withdraw button: one request.
    c.click("market-withdraw");
    c.click("market-withdraw");
    ASSERT_TRUE(app.settle(WITHDRAW));
    ASSERT_TRUE(app.until([&] { return c.exists("market-remove-screenshot-2"); }));
    app.until([] { return false; }, 600);
    EXPECT_EQ(app.count(WITHDRAW), 1u);
    size_t posts = 0;
    for (const auto& r : app.requests(LISTING)) posts += r.method == "POST";
    EXPECT_EQ(posts, 0u);
    // The upload landed as the third screenshot.
    EXPECT_TRUE(c.exists("market-remove-screenshot-2"));
    EXPECT_EQ(enabled(app, "market-add-screenshot"), "on");
}
