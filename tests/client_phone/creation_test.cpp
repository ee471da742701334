// The creation list: the rows of a reply (titles and previews cut to the
// width's budgets, the badges and their colours, one distinct row id per
// conversation), the activity times at Shanghai time against php-cli with
// the same fixed clock, the empty and failed states, and a golden frame.
#include <atomic>

#include "golden_frames.h"
#include "phone_test.h"
#include "support/php_cli.h"

using namespace phone_test;

namespace {

// The view's class is addressed by name: call_static hands this string and its length to the
// runtime, so a renamed class fails when the test runs, not when it is built.
constexpr const char* LIST_VIEW = "Halvex\\Client\\View\\Mobile\\CreationListView";

// Shared by the reply handler and the tests. It is spliced unquoted into the reply, so it must
// hold a JSON array, and a test that lists conversations sets it before the request goes out.
// Nothing resets it between tests.
std::string g_items;
BackendReply replies(const BackendRequest& r) {
    // Paths are compared whole, so one conversation's own path, such as /api/v1/conversations/c2,
    // falls through to the empty object at the end.
    if (r.path == "/api/v1/conversations") return BackendReply::ok("{\"items\":" + g_items + "}");
    if (r.path == "/api/v1/apps") return BackendReply::ok("{\"items\":[]}");
    return BackendReply::ok("{}");
}

Pval call_static(const char* method, Pval arg) {
    return tavun_call_static_dynamic(LIST_VIEW, std::strlen(LIST_VIEW), method, std::strlen(method), &arg, 1);
}

// The element of `id` and everything inside it, as exported.
// The `n`-th element (from 0) with the widget id `id`: rows of one
// application share theirs.
size_t nth_of(const std::string& xml, const std::string& id, size_t n) {
    // The leading space and the closing quote make this match a whole id attribute:
    // "creation-open-a1" does not find "creation-open-a10". The result is the offset of that
    // space, inside the tag, not of the tag's '<'.
    size_t at = xml.find(" id=\"" + id + "\"");
    // Each step resumes one character past the last hit. With fewer than n + 1 matches the search
    // ends at npos, which callers must test for.
    for (; n > 0 && at != std::string::npos; n--) at = xml.find(" id=\"" + id + "\"", at + 1);
    return at;
}
// Gives an empty string when there is no n-th element, which lets a test check absence as well as
// content.
std::string element(Phone& app, const std::string& id, size_t n = 0) {
    const std::string xml = app.client().tree();
    const size_t at = nth_of(xml, id, n);
    if (at == std::string::npos) return "";
    const size_t start = xml.rfind('<', at);
    // A row is taken to end at the next container of height 1. If none follows, find returns npos,
    // the length stays larger than what is left, and substr stops at the end of the export.
    return xml.substr(start, xml.find("<Container height=\"1\"", at) - start);
}

// Opens the creation page on the given rows. The items are set in the body, after the phone is
// built but before signing in, so the first listing request already sees them.
struct List {
    explicit List(const std::string& items) : app(replies) {
        g_items = items;
        app.sign_in_as("{\"id\":\"u1\"}");
        EXPECT_TRUE(app.listed());
        app.client().click("nav-creation");
        app.settle("/api/v1/conversations");
    }
    Phone app;
};

}  // namespace

TEST(PhoneCreations, ActivityTimesAtShanghaiTime) {
    TAVUN_REQUIRE_PHP();
    Phone app(replies);
    // The instants sit on both sides of Shanghai's midnight and new year. 2025-12-31T16:30Z is
    // 00:30 on 1 January 2026 there, so it counts as this year, while 15:00Z is still 23:00 on 31
    // December 2025. The two values at the end of 2026 are one instant written with different
    // offsets.
    const std::vector<std::string> values = {
        "2026-01-02T01:00:00Z", "2026-01-01T17:00:00Z", "2026-01-01T15:59:59Z", "2025-12-31T16:30:00Z",
        "2025-12-31T15:00:00Z", "2026-12-31T16:00:00+00:00", "2027-01-01T00:00:00+08:00", "2024-02-29T12:00:00Z",
        "not a time", ""};
    // PHP's date functions take whole seconds, so the client's start time is divided down from
    // nanoseconds. Both sides then judge "today" and "this year" from the same moment.
    std::string script =
        "date_default_timezone_set('Asia/Shanghai'); $now = " + std::to_string(Client::START_NS / 1000000000) +
        ";\nforeach ([";
    for (const auto& v : values) script += tavun_test::php_quote(v) + ",";
    // The day is compared before the year, since a time of today also matches the year. The
    // brackets keep an empty result visible as "[]" on a line of its own.
    script +=
        "] as $v) { $r = ''; $t = $v === '' ? false : strtotime($v);\n"
        "if ($t === false) $r = ''; elseif (date('Y-m-d', $t) === date('Y-m-d', $now)) $r = date('H:i', $t);\n"
        "elseif (date('Y', $t) === date('Y', $now)) $r = date('m-d', $t); else $r = date('Y-m-d', $t);\n"
        "echo '[', $r, \"]\\n\"; }";
    const std::vector<std::string> want = tavun_test::lines(tavun_test::php_run(script));
    // This has to stop the test on a mismatch, because the loop below indexes want by the
    // positions of values.
    ASSERT_EQ(want.size(), values.size());
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ("[" + text(call_static("activityTime", S(values[i]))) + "]", want[i]) << values[i];
    // The pinned clock: 2026-01-02 11:04 in Shanghai.
    EXPECT_EQ(text(call_static("activityTime", S("2026-01-01T17:00:00Z"))), "01:00");
    // 15:59:59Z is 23:59:59 on 1 January in Shanghai, one second before the clock's own day
    // begins, so the date appears instead of the time.
    EXPECT_EQ(text(call_static("activityTime", S("2026-01-01T15:59:59Z"))), "01-01");
}

TEST(PhoneCreations, StatusLabels) {
    Phone app(replies);
    struct Case {
        const char* record;
        const char* label;
    };
    // A record without run_state has no label, yet one whose run_state is null or empty is waiting
    // to be created. While running, run_stage picks the label; an unknown stage "x" gives way to
    // run_phase, and with neither the general label is used. An unknown state yields an empty
    // label.
    const Case cases[] = {
        {"{}", ""},
        {"{\"run_state\":null}", "待创作"},
        {"{\"run_state\":\"\"}", "待创作"},
        {"{\"run_state\":\"awaiting_review\"}", "待你确认"},
        {"{\"run_state\":\"awaiting_answer\"}", "待你回答"},
        {"{\"run_state\":\"verifying\"}", "验证中"},
        {"{\"run_state\":\"running\",\"run_stage\":\"planning\"}", "设计中"},
        {"{\"run_state\":\"running\",\"run_stage\":\"testing\"}", "测试中"},
        {"{\"run_state\":\"running\",\"run_stage\":\"building\"}", "构建中"},
        {"{\"run_state\":\"running\",\"run_stage\":\"healing\"}", "修复中"},
        {"{\"run_state\":\"running\",\"run_stage\":\"developing\"}", "开发中"},
        {"{\"run_state\":\"running\",\"run_stage\":\"x\",\"run_phase\":\"develop\"}", "开发中"},
        {"{\"run_state\":\"running\"}", "执行中"},
        {"{\"run_state\":\"failed\"}", "失败"},
        {"{\"run_state\":\"queued\"}", "等待处理"},
        {"{\"run_state\":\"no_such_state\"}", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(text(call_static("status", J(k.record))), k.label) << k.record;
}

TEST(PhoneCreations, RowsOfTheReply) {
    // The three records differ in what they lack: c2 has a title instead of a name and updated_at
    // instead of activity_at, and c3 has no run_state and an unreadable time.
    List list(
        "[{\"id\":\"c1\",\"app_id\":\"a1\",\"name\":\"天气小工具与出行提醒合集v23\",\"run_state\":\"running\","
        "\"preview\":\"  第一行\\n\\n  第二行\\t很长很长很长很长很长很长很长很长 \",\"activity_at\":\"2026-01-02T01:00:00Z\"},"
        "{\"id\":\"c2\",\"app_id\":\"a1\",\"title\":\"同一应用的第二个\",\"run_state\":\"awaiting_review\","
        "\"updated_at\":\"2025-12-01T00:00:00Z\"},"
        "{\"id\":\"c3\",\"app_id\":\"a3\",\"name\":\"无状态\",\"preview\":\"一二三四五六七八九十一二三四五六七八九十一二三四\","
        "\"activity_at\":\"bad\"}]");
    Phone& app = list.app;
    // One row per conversation, its id naming its application: two of one
    // application share it.
    EXPECT_NE(element(app, "creation-open-a1", 1), "");
    // Index 2 asks for a third row of a1, which must not exist.
    EXPECT_EQ(element(app, "creation-open-a1", 2), "");
    EXPECT_TRUE(app.exists("creation-open-a3"));
    EXPECT_FALSE(app.exists("creation-open-c1"));
    // Width 358: titles of 14 characters, previews of 22 (19 beside a badge
    // of three characters).
    const std::string r1 = element(app, "creation-open-a1");
    // The accessibility label keeps the full name of 15 characters; the visible title is cut to 14
    // and given an ellipsis, so it ends in "v2…".
    EXPECT_NE(r1.find("a11yLabel=\"天气小工具与出行提醒合集v23\""), std::string::npos) << r1;
    EXPECT_NE(r1.find("text=\"天气小工具与出行提醒合集v2…\""), std::string::npos) << r1;
    EXPECT_NE(r1.find("text=\"09:00\""), std::string::npos) << r1;
    EXPECT_NE(r1.find("text=\"执行中\" padding=\"1 5\" background=\"#EFF2F6\" color=\"#58677D\""), std::string::npos) << r1;
    // Runs of white space shrink to one space and the ends are trimmed before counting. The cut
    // then falls after 19 characters because the badge beside it has three.
    EXPECT_NE(r1.find("text=\"第一行 第二行 很长很长很长很长很长很…\""), std::string::npos) << r1;
    const std::string r2 = element(app, "creation-open-a1", 1);
    EXPECT_NE(r2.find("text=\"同一应用的第二个\""), std::string::npos) << r2;
    // With no activity_at the row uses updated_at, and a date in another year is written in full.
    EXPECT_NE(r2.find("text=\"2025-12-01\""), std::string::npos) << r2;
    EXPECT_NE(r2.find("background=\"#FFF0DA\" color=\"#865324\""), std::string::npos) << r2;
    const std::string r3 = element(app, "creation-open-a3");
    EXPECT_EQ(r3.find("#EFF2F6"), std::string::npos) << r3;
    // No badge takes room here, so 22 of the preview's 24 characters remain before the ellipsis.
    EXPECT_NE(r3.find("text=\"一二三四五六七八九十一二三四五六七八九十一二…\""), std::string::npos) << r3;
    EXPECT_EQ(app.attr("creation-open-a1", "height"), "75");
    // A row opens its own conversation: the second of a1's, at its place.
    const std::string xml = app.client().tree();
    const size_t at = nth_of(xml, "creation-open-a1", 1);
    ASSERT_NE(at, std::string::npos);
    Box b;
    // The search goes back to the row's own '<' first, so the box read is that element's wherever
    // the attribute stands in the tag. The 8 skips the characters of qv:box=" up to the first
    // number.
    std::sscanf(xml.c_str() + xml.find("qv:box=\"", xml.rfind('<', at)) + 8, "%ld %ld %ld %ld", &b.x, &b.y, &b.width,
                &b.height);
    // The shared id cannot tell the two rows apart, so the second is pressed and released at the
    // centre of its box.
    ui_pointer_event(app.client().window_value(), S("down"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()),
                     tavun_pval_int(0));
    ui_pointer_event(app.client().window_value(), S("up"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()),
                     tavun_pval_int(0));
    ui_drain_main_queue();
    ASSERT_TRUE(app.settle("/api/v1/conversations/c2"));
}

TEST(PhoneCreations, EmptyAndFailedStates) {
    {
        // The block ends this phone before the next one is built and g_items changes.
        List list("[]");
        EXPECT_EQ(list.app.attr("new-creation", "qv:hidden"), "1");
        EXPECT_FALSE(list.app.attr("first-creation", "qv:hidden") == "1");
        EXPECT_NE(list.app.client().tree().find("想做什么工具？从一句话开始。"), std::string::npos);
    }
    // Declared before the phone because the handler refers to it: locals are destroyed in reverse
    // order, so the counter outlives the handler's owner.
    std::atomic<int> calls{0};
    Phone app([&](const BackendRequest& r) {
        // The path is tested first, so other requests do not advance the counter. The first
        // listing is refused and later ones get the normal reply.
        if (r.path == "/api/v1/conversations" && calls++ == 0) return BackendReply::refusal(500, "1", "服务暂时不可用");
        return replies(r);
    });
    g_items = "[{\"id\":\"c1\",\"app_id\":\"a1\",\"name\":\"甲\"}]";
    app.sign_in_as("{\"id\":\"u1\"}");
    app.client().click("nav-creation");
    ASSERT_TRUE(app.until([&] { return app.exists("retry-creations"); }));
    EXPECT_EQ(app.notice(), "服务暂时不可用");
    // A failed listing is not shown as an empty one: the button hidden for an empty list stays
    // visible here.
    EXPECT_FALSE(app.attr("new-creation", "qv:hidden") == "1");
    app.client().click("retry-creations");
    ASSERT_TRUE(app.until([&] { return app.exists("creation-open-a1"); }));
}

TEST(PhoneCreations, CreationListFrame) {
    // One time falls on the fixed clock's day and the other in the previous year, so the frame
    // holds both a clock time and a full date, beside two differently coloured badges.
    List list(
        "[{\"id\":\"c1\",\"app_id\":\"a1\",\"name\":\"Weather helper\",\"run_state\":\"running\",\"preview\":\"Plan the "
        "forecast cards\",\"activity_at\":\"2026-01-02T01:00:00Z\"},"
        "{\"id\":\"c2\",\"app_id\":\"a2\",\"name\":\"Budget\",\"run_state\":\"awaiting_review\",\"preview\":\"Check the "
        "design\",\"activity_at\":\"2025-11-20T01:00:00Z\"}]");
    expect_window_golden(list.app.client().window(), "creation_list");
}

TEST(PhoneCreations, TheCreationForm) {
    std::atomic<bool> fail{true};
    Phone app([&](const BackendRequest& r) {
        // Creating and listing applications share a path; the method separates them, and other
        // requests go on to the common replies.
        if (r.path == "/api/v1/apps" && r.method == "POST") {
            if (fail.load()) return BackendReply::refusal(500, "1", "稍后再试");
            return BackendReply::ok("{\"conversation_id\":\"c9\"}");
        }
        return replies(r);
    });
    g_items = "[]";
    app.sign_in_as("{\"id\":\"u1\"}");
    auto& c = app.client();
    // "＋ 创建" opens the naming form, "创建第一个应用" the idea page.
    ASSERT_TRUE(app.listed());
    c.click("create-first-app");
    EXPECT_TRUE(app.exists("first-app-idea"));
    app.call("createForm");
    EXPECT_TRUE(app.exists("new-app-name"));
    EXPECT_EQ(app.attr("nav-apps", "a11yLabel"), "应用");
    c.click("create-app-submit");
    EXPECT_EQ(app.notice(), "请输入应用名称");
    c.type("new-app-name", "   ");
    c.click("create-app-submit");
    EXPECT_EQ(app.notice(), "请输入应用名称");
    // Reads the recorded requests afresh on each call and keeps the creations in the order sent,
    // leaving out listings of the same path.
    const auto posts = [&] {
        std::vector<BackendRequest> out;
        for (const auto& r : c.backend().requests())
            if (r.path == "/api/v1/apps" && r.method == "POST") out.push_back(r);
        return out;
    };
    // Neither the empty name nor the one of spaces may reach the server.
    EXPECT_TRUE(posts().empty());
    // A failed attempt, then the same name, then a changed name: all with
    // the form's one key (the first attempt may have reached the server).
    c.type("new-app-name", " 天气 ");
    c.click("create-app-submit");
    // Waiting for the notice as well as the count makes sure the refusal has been handled before
    // the button is pressed again.
    ASSERT_TRUE(app.until([&] { return posts().size() == 1 && app.notice() == "稍后再试"; }));
    // The field still holds the spaces typed earlier, and the name is sent with both ends trimmed.
    EXPECT_EQ(posts()[0].body, "{\"name\":\"天气\",\"ui_profile\":\"mobile\"}");
    c.click("create-app-submit");
    ASSERT_TRUE(app.until([&] { return posts().size() == 2; }));
    // Typing adds to what the field holds, so the space after the first word ends up inside the
    // name and survives trimming: "天气 卡".
    c.type("new-app-name", "卡");
    fail = false;
    c.click("create-app-submit");
    ASSERT_TRUE(app.until([&] { return posts().size() == 3; }));
    const auto sent = posts();
    EXPECT_EQ(sent[0].header("idempotency-key").size(), 32u);
    EXPECT_EQ(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
    EXPECT_EQ(sent[1].header("idempotency-key"), sent[2].header("idempotency-key"));
    EXPECT_EQ(sent[2].body, "{\"name\":\"天气 卡\",\"ui_profile\":\"mobile\"}");
    // The reply opens the new application's conversation.
    ASSERT_TRUE(app.settle("/api/v1/conversations/c9"));
    EXPECT_TRUE(app.exists("composer"));
    // The creation list's buttons lead to the idea page.
    app.call("creationList");
    app.settle("/api/v1/conversations");
    c.click("first-creation");
    EXPECT_TRUE(app.exists("first-app-idea"));
}
