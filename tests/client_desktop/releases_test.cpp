// The release panel through the controller's loadReleases, as the
// conversation page calls it: one release request per revision, a list
// drawn only when it changed, late and failed replies, the application
// record of the bills and open actions, the market label, the publish key
// per drawing, and the package export (one per release and target, texts
// only for the page that started it). Opening an application goes through
// the real launcher.
#include "../client_connect/connect_test.h"
#include "export.h"
#include "support.h"

using namespace connect_test;

namespace {

const char* const RELEASES = "/api/v1/apps/app-1/releases";
const char* const LISTING = "/api/v1/apps/app-1/market-listing";
const std::string BUILD = "bld" + std::string(40, 'a');

std::string release(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","version":"1.)" + id.substr(1) +
           R"(","export_targets":["windows-x64","apk","ipa"])" + extra + "}";
}
std::string list(std::initializer_list<std::string> releases) {
    std::string out = R"({"items":[)";
    bool first = true;
    for (const auto& r : releases) {
        out += (first ? "" : ",") + r;
        first = false;
    }
    return out + "]}";
}

// A controller that records the calls the panel's actions make of it
// (publishRelease comes with the conversation page), then runs its own.
constexpr const char* RECORDER = "ReleasesTestController";
Pval record_render(Pval self, Pval app_id, Pval releases) {
    seen().push_back("render " + text(app_id) + " " + json(releases));
    return d::controller_render_release_list(self, app_id, releases);
}
Pval record_publish(Pval, Pval id, Pval key) {
    seen().push_back("publish " + json(id) + " " + json(key));
    return tavun_pval_null();
}
Pval record_open(Pval, Pval app, Pval) {
    seen().push_back("open " + json(app));
    return tavun_pval_null();
}
Pval record_market(Pval, Pval id) {
    seen().push_back("market " + json(id));
    return tavun_pval_null();
}
Pval record_account(Pval self, Pval id, Pval name) {
    seen().push_back("account " + json(id) + " " + json(name));
    return d::controller_account(self, id, name);
}
const halvex::app::Method RECORDER_METHODS[] = {
    halvex::app::method("renderReleaseList", record_render, 3, halvex::app::METHOD_INSTANCE),
    halvex::app::method("publishRelease", record_publish, 3, halvex::app::METHOD_INSTANCE),
    halvex::app::method("openApplication", record_open, 3, halvex::app::METHOD_INSTANCE),
    halvex::app::method("marketSubmission", record_market, 2, halvex::app::METHOD_INSTANCE),
    halvex::app::method("account", record_account, 3, halvex::app::METHOD_INSTANCE),
};
// A class id of its own: the other test controllers of this executable,
// registered in the same process, take 990 to 992.
const halvex::app::ClassRow RECORDER_ROW[] = {
    {993, RECORDER, static_cast<int32_t>(d::APP_CONTROLLER_CLASS), {}, RECORDER_METHODS,
     reinterpret_cast<const void*>(&d::controller_initialize)},
};

Desktop::Options recording() {
    static bool once = false;
    if (!once) {
        d::register_desktop_classes();
        halvex::app::register_classes(RECORDER_ROW);
        once = true;
    }
    Desktop::Options o;
    o.controller_class = RECORDER;
    return o;
}

// The signed-in state with a results column in the frame, as the
// conversation page has it.
void with_results(Connect& app) {
    app.sign_in_as(R"({"id":7})");
    app.call("base", {tavun_pval_bool(true)});
    Pval results = halvex::ui::make_widget("Column", {tavun_pval_int(8), tavun_pval_int(0)});
    halvex::ui::widget_call(app.slot(d::C_PAGE), "add", {results});
    app.set(d::C_RESULTS, results);
    app.set(d::C_DETAIL, J(R"({"id":"c1","title":"记账本","app_id":"app-1"})"));
}

std::vector<std::string> seen_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : seen())
        if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
}

void click_label(Connect& app, const std::string& label) {
    const std::string xml = app.tree();
    const size_t at = xml.find(" label=\"" + label + "\"");
    ASSERT_NE(at, std::string::npos) << "no " << label;
    const size_t b = xml.find("qv:box=\"", at);
    Box box;
    std::sscanf(xml.c_str() + b + 8, "%ld %ld %ld %ld", &box.x, &box.y, &box.width, &box.height);
    for (const char* kind : {"down", "up"})
        ui_pointer_event(app.client().window_value(), S(kind), tavun_pval_int(box.cx()), tavun_pval_int(box.cy()),
                         tavun_pval_int(0));
    ui_drain_main_queue();
}

}  // namespace

TEST(ReleaseList, OneRequestPerRevisionAndOneDrawingPerChange) {
    Connect app(recording());
    answer(RELEASES, BackendReply::ok(list({release("r2"), release("r1")})));
    with_results(app);
    const Pval revision = app.slot(d::C_REVISION);
    // Two calls before the reply: one request.
    app.call("loadReleases", {S("app-1"), revision});
    app.call("loadReleases", {S("app-1"), revision});
    EXPECT_EQ(app.slot_json(d::C_RELEASE_REQUEST_REVISION), json(revision));
    ASSERT_TRUE(app.settle(RELEASES));
    EXPECT_EQ(app.count(RELEASES), 1u);
    EXPECT_EQ(app.slot_json(d::C_RELEASE_REQUEST_REVISION), "-1");
    ASSERT_EQ(seen_starting("render").size(), 1u);
    EXPECT_TRUE(app.exists("delivery-open-r2"));
    EXPECT_TRUE(app.exists("delivery-history"));

    // Answered: the same revision sends again; the same list draws nothing.
    app.call("loadReleases", {S("app-1"), revision});
    ASSERT_TRUE(app.settle(RELEASES, 2));
    EXPECT_EQ(seen_starting("render").size(), 1u);
    // A changed list is drawn.
    answer_only(RELEASES, BackendReply::ok(list({release("r3"), release("r2"), release("r1")})));
    app.call("loadReleases", {S("app-1"), revision});
    ASSERT_TRUE(app.settle(RELEASES, 3));
    EXPECT_EQ(seen_starting("render").size(), 2u);
    EXPECT_TRUE(app.exists("delivery-open-r3"));

    // A failure frees the revision, shows its message and keeps the panel.
    answer_only(RELEASES, BackendReply::refusal(500, "\"internal\"", "交付记录暂不可读"));
    app.call("loadReleases", {S("app-1"), revision});
    ASSERT_TRUE(app.settle(RELEASES, 4));
    EXPECT_EQ(app.notice(), "交付记录暂不可读");
    EXPECT_EQ(app.notice_colour(), "#AB394B");
    EXPECT_EQ(app.slot_json(d::C_RELEASE_REQUEST_REVISION), "-1");
    EXPECT_TRUE(app.exists("delivery-open-r3"));
    app.call("loadReleases", {S("app-1"), revision});
    ASSERT_TRUE(app.settle(RELEASES, 5));

    // An empty list after an empty list draws the empty state again.
    answer_only(RELEASES, BackendReply::ok(R"({"items":[]})"));
    app.call("loadReleases", {S("app-1"), revision});
    ASSERT_TRUE(app.settle(RELEASES, 6));
    app.call("loadReleases", {S("app-1"), revision});
    ASSERT_TRUE(app.settle(RELEASES, 7));
    EXPECT_EQ(seen_starting("render").size(), 4u);
    EXPECT_TRUE(app.shows("交付完成后，可在这里打开应用。"));

    // A reply for a page that is gone changes nothing, not even the
    // outstanding revision; a newer revision is not blocked by it.
    BackendReply slow = BackendReply::ok(list({release("r9")}));
    slow.fault = BackendReply::SLOW;
    slow.slow_gap_ms = 100;
    answer_only(RELEASES, slow);
    app.call("loadReleases", {S("app-1"), revision});
    app.call("base", {tavun_pval_bool(true)});
    ASSERT_TRUE(app.settle(RELEASES, 8));
    app.until([] { return false; }, 600);
    EXPECT_EQ(seen_starting("render").size(), 4u);
    EXPECT_EQ(app.slot_json(d::C_RELEASE_REQUEST_REVISION), json(revision));
    app.call("loadReleases", {S("app-1"), app.slot(d::C_REVISION)});
    EXPECT_TRUE(app.settle(RELEASES, 9));

    // An application id that is no plain id sends nothing.
    const size_t before = app.count(RELEASES);
    app.call("loadReleases", {S("../app-1"), tavun_pval_int(999)});
    app.until([] { return false; }, 200);
    for (const auto& r : app.client().backend().requests()) EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
    EXPECT_EQ(app.count(RELEASES), before);
}

TEST(ReleaseList, TheActionsAndTheMarketLabel) {
    Connect app(recording());
    answer(RELEASES, BackendReply::ok(list({release("r2", R"(,"requires_backend":1)"), release("r1")})));
    answer(LISTING, BackendReply::ok(R"({"listing":null})"));
    with_results(app);
    auto& c = app.client();
    app.call("loadReleases", {S("app-1"), app.slot(d::C_REVISION)});
    ASSERT_TRUE(app.settle(RELEASES));
    ASSERT_TRUE(app.settle(LISTING));
    EXPECT_EQ(c.attr("market-submission-open", "label"), "申请上架");

    // The open action reads the title at the click.
    app.set(d::C_DETAIL, J(R"({"title":"新名字"})"));
    c.click("delivery-open-r2");
    EXPECT_EQ(seen_starting("open"), std::vector<std::string>{R"(open {"id":"app-1","name":"新名字"})"});
    // Two clicks on one drawn publish button: one key.
    click_label(app, "发布服务");
    click_label(app, "发布服务");
    auto publishes = seen_starting("publish");
    ASSERT_EQ(publishes.size(), 2u);
    EXPECT_EQ(publishes[0], publishes[1]);
    EXPECT_EQ(publishes[0].size(), std::string("publish \"r2\" \"\"").size() + 32) << publishes[0];
    c.click("market-submission-open");
    EXPECT_EQ(seen_starting("market"), std::vector<std::string>{"market \"app-1\""});
    // Bills: the application id and the conversation's title at the render.
    c.click("delivery-bills");
    EXPECT_EQ(seen_starting("account"), std::vector<std::string>{R"(account "app-1" "记账本")"});
    EXPECT_TRUE(app.shows("消费账单"));  // the account centre's bill history for the application

    // Drawn again (another list, an application in `apps`, a listing):
    // a new publish key, the entry's own name, "管理市场展示".
    with_results(app);
    app.set(d::C_APPS, J(R"([{"id":"app-0","name":"别的"},{"id":"app-1","name":"我的记账"}])"));
    answer_only(RELEASES, BackendReply::ok(list({release("r3", R"(,"requires_backend":1)")})));
    answer_only(LISTING, BackendReply::ok(R"({"listing":{"state":"published"}})"));
    app.call("loadReleases", {S("app-1"), app.slot(d::C_REVISION)});
    ASSERT_TRUE(app.settle(RELEASES, 2));
    ASSERT_TRUE(app.settle(LISTING, 2));
    EXPECT_EQ(c.attr("market-submission-open", "label"), "管理市场展示");
    click_label(app, "发布服务");
    publishes = seen_starting("publish");
    ASSERT_EQ(publishes.size(), 3u);
    EXPECT_NE(publishes[2].substr(13), publishes[0].substr(13));
    c.click("delivery-bills");
    EXPECT_EQ(seen_starting("account").back(), R"(account "app-1" "我的记账")");

    // A failed listing read keeps the panel's label and shows nothing.
    with_results(app);
    app.call("flash", {S("")});
    answer_only(RELEASES, BackendReply::ok(list({release("r4")})));
    answer_only(LISTING, BackendReply::refusal(500, "\"internal\"", "不该显示"));
    app.call("loadReleases", {S("app-1"), app.slot(d::C_REVISION)});
    ASSERT_TRUE(app.settle(LISTING, 3));
    EXPECT_EQ(c.attr("market-submission-open", "label"), "市场上架");
    EXPECT_EQ(app.notice(), "");
}

TEST(ReleaseList, OneExportPerReleaseAndTarget) {
    Connect app;
    const std::string exports = "/api/v1/releases/r2/exports";
    const std::string poll = "/api/v1/builds/" + BUILD + "?app_id=app-1";
    answer(RELEASES, BackendReply::ok(list({release("r2")})));
    answer(exports, BackendReply::ok(R"({"state":"queued","build_id":")" + BUILD + "\"}"));
    answer(poll, BackendReply::ok(R"({"state":"building","build_id":")" + BUILD + "\"}"));
    with_results(app);
    app.set(d::C_DETAIL, J(R"({"id":"c1"})"));
    auto& c = app.client();
    app.call("loadReleases", {S("app-1"), app.slot(d::C_REVISION)});
    ASSERT_TRUE(app.settle(RELEASES));
    auto pick = [&](const std::string& target) {
        c.click("delivery-export");
        c.click("export-" + target + "-r2");
    };
    auto posts = [&] {
        size_t n = 0;
        for (const auto& r : app.requests(exports)) n += r.method == "POST";
        return n;
    };

    // The first text shows at once, before any reply.
    pick("windows-x64");
    EXPECT_EQ(c.attr("export-progress", "text"), "正在检查 Windows x64 导出条件");
    EXPECT_EQ(c.attr("export-progress", "visible"), "");
    ASSERT_TRUE(app.settle(exports));
    EXPECT_EQ(c.attr("export-progress", "text"), "正在准备 Windows x64 安装包");
    // Picked again while it runs: nothing, not even a text.
    pick("windows-x64");
    app.until([] { return false; }, 300);
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(c.attr("export-progress", "text"), "正在准备 Windows x64 安装包");
    // Other targets of the same release run beside it.
    pick("apk");
    pick("ipa");
    ASSERT_TRUE(app.settle(exports, 3));
    EXPECT_EQ(posts(), 3u);
    EXPECT_EQ(json(tavun_array_keys(app.slot(d::C_PACKAGE_EXPORTS))), R"(["r2-windows-x64","r2-apk","r2-ipa"])");
    // A conversation without a title exports under "App".
    const Pval running = tavun_array_get_quiet(app.slot(d::C_PACKAGE_EXPORTS), S("r2-apk"));
    EXPECT_EQ(json(tavun_object_get_prop(running.payload, running.tag, halvex::apps::EXPORT_NAME)), "\"App\"");

    // A failed build ends them: the keys are free and the text shows.
    answer_only(poll, BackendReply::ok(R"({"state":"failed"})"));
    ASSERT_TRUE(app.until([&] { return tavun_array_count(app.slot(d::C_PACKAGE_EXPORTS)) == 0; }, 6000));
    EXPECT_EQ(c.attr("export-progress", "text"), "安装包构建失败，请重新导出");
    pick("windows-x64");
    ASSERT_TRUE(app.settle(exports, 4));
    EXPECT_EQ(posts(), 4u);

    // An export whose page is gone frees its key and writes nowhere.
    ASSERT_TRUE(app.until([&] { return tavun_array_count(app.slot(d::C_PACKAGE_EXPORTS)) == 0; }, 6000));
    answer_only(poll, BackendReply::ok(R"({"state":"building","build_id":")" + BUILD + "\"}"));
    pick("apk");
    ASSERT_TRUE(app.settle(exports, 5));
    app.call("home");
    app.call("flash", {S("")});
    answer_only(poll, BackendReply::ok(R"({"state":"failed"})"));
    ASSERT_TRUE(app.until([&] { return tavun_array_count(app.slot(d::C_PACKAGE_EXPORTS)) == 0; }, 6000));
    EXPECT_EQ(app.notice(), "");
    EXPECT_FALSE(app.exists("export-progress"));
}

TEST(OpeningAnApplication, OneLauncherAndItsTextsForThePageThatAsked) {
    Connect app;
    const std::string ticket = "/api/v1/apps/app-1/launch-ticket";
    BackendReply slow = BackendReply::refusal(403, "\"forbidden\"", "无权打开此应用");
    slow.fault = BackendReply::SLOW;
    slow.slow_gap_ms = 100;
    answer(ticket, slow);
    app.sign_in_as(R"({"id":"u7"})");
    // The library's list reply empties the notice line: let it land first.
    ASSERT_TRUE(app.listed());
    const Pval rec = J(R"({"id":"app-1","name":"记账本"})");
    // Without a notice callback the texts go to the notice line, a step on
    // its way in the success colour and the refusal in the failure colour
    // (departure: all in the success colour, see DesktopMarket's notice
    // colours); the same application again only says it is busy.
    app.call("openApplication", {rec});
    const Pval launcher = app.slot(d::C_LAUNCHER);
    EXPECT_EQ(app.notice(), "正在获取可用版本…");
    EXPECT_EQ(app.notice_colour(), d::NOTICE_SUCCESS);
    app.call("openApplication", {rec});
    EXPECT_EQ(app.notice(), "正在准备应用，请稍候");
    EXPECT_TRUE(tavun_identical(app.slot(d::C_LAUNCHER), launcher).payload);
    ASSERT_TRUE(app.settle(ticket));
    ASSERT_TRUE(app.until([&] { return app.notice() == "无权打开此应用"; }));
    EXPECT_EQ(app.notice_colour(), d::NOTICE_FAILURE);

    // With a notice callback the texts go only to it.
    answer_only(ticket, BackendReply::refusal(403, "\"forbidden\"", "无权打开此应用"));
    app.call("flash", {S("")});
    app.call("openApplication", {rec, closure_of("desktop_test_ok")});
    ASSERT_TRUE(app.settle(ticket, 2));
    EXPECT_EQ(app.notice(), "");
    EXPECT_EQ(seen(), (std::vector<std::string>{"ok \"正在获取可用版本…\"", "ok \"无权打开此应用\""}));

    // A text for a page that is gone is shown nowhere.
    answer_only(ticket, slow);
    app.call("openApplication", {rec});
    app.call("home");
    app.call("flash", {S("")});
    ASSERT_TRUE(app.settle(ticket, 3));
    app.until([] { return false; }, 800);
    EXPECT_EQ(app.notice(), "");
    EXPECT_TRUE(tavun_identical(app.slot(d::C_LAUNCHER), launcher).payload);
}
