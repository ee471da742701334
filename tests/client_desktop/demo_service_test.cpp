// The main job's demonstration service (tests/demo/demo_backend.h) on the
// client suites' scripted backend: its sign-in, library, conversation and
// market replies in the service's shapes (the envelope {code, message,
// data} and the members the client reads), and the desktop client on it as
// the demonstration shows it: signed in through the form, the library with
// the three applications, the market's listings, and an application's
// conversation whose new run codes and then delivers its answer; a market
// copy's tile offering the recycle bin alone and a rename shown on its tile.
#include <memory>

#include "demo_backend.h"
#include "desktop_test.h"

using namespace desktop_test;

namespace {

BackendRequest request(const std::string& method, const std::string& path, const std::string& body = "") {
    BackendRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    return r;
}

Pval member(Pval v, const char* key) { return tavun_array_get_quiet(v, S(key)); }

// The reply's data, after checking the envelope.
Pval data_of(const BackendReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    const Pval envelope = J(reply.body);
    EXPECT_EQ(json(member(envelope, "code")), "0") << reply.body;
    EXPECT_EQ(json(member(envelope, "message")), "\"ok\"") << reply.body;
    return member(envelope, "data");
}

std::string demo_apps_json() {
    std::string want = "[";
    const char* versions[] = {"1.0", "1.1", "2.0"};
    for (int i = 0; i < 3; i++)
        want += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i + 1) + ",\"name\":\"" + demo::APPLICATIONS[i] +
                "\",\"state\":\"ready\",\"current_version\":\"" + versions[i] + "\"}";
    return want + "]";
}

TEST(DemoService, RepliesInTheServiceShapes) {
    demo::Service service;
    // Any e-mail and password sign in, as one account.
    for (const char* body : {R"({"email":"ada@example.com","password":"x","device_name":"Halvex 桌面"})",
                             R"({"email":"b@example.org","password":"y"})"}) {
        const Pval login = data_of(service(request("POST", "/api/v1/auth/login", body)));
        EXPECT_EQ(json(member(login, "token")), "\"demo-token\"");
        EXPECT_EQ(json(member(member(login, "identity"), "id")), "\"u1\"");
        EXPECT_EQ(json(member(member(login, "identity"), "nickname")), "\"Ada\"");
    }
    EXPECT_EQ(json(member(data_of(service(request("GET", "/api/v1/account"))), "id")), "\"u1\"");
    // Two devices, this one first; the other one can be signed out.
    auto devices = [&] { return member(data_of(service(request("GET", "/api/v1/account/devices"))), "items"); };
    ASSERT_EQ(tavun_array_iter_len(devices()), 2u);
    EXPECT_EQ(json(member(tavun_array_iter_val(devices(), 0), "is_current")), "true");
    EXPECT_EQ(service(request("POST", "/api/v1/account/devices/d2/revoke")).status, 200);
    EXPECT_EQ(tavun_array_iter_len(devices()), 1u);
    // The library: three ready applications, each with its conversation.
    EXPECT_EQ(json(member(data_of(service(request("GET", "/api/v1/apps"))), "items")), demo_apps_json());
    const Pval conversations = member(data_of(service(request("GET", "/api/v1/conversations"))), "items");
    ASSERT_EQ(tavun_array_iter_len(conversations), 3u) << json(conversations);
    for (uint64_t i = 0; i < 3; i++) {
        const Pval c = tavun_array_iter_val(conversations, i);
        EXPECT_EQ(json(member(c, "id")), "\"c" + std::to_string(i + 1) + "\"");
        EXPECT_EQ(json(member(c, "app_id")), std::to_string(i + 1));
        // What a row of the phone's creation list shows: the last message,
        // when it came, the run's state.
        EXPECT_EQ(text(member(c, "preview")), std::string(demo::APPLICATIONS[i]) + "已经做好了，可以打开试试。");
        EXPECT_EQ(text(member(c, "run_state")), "delivered");
        EXPECT_TRUE(tavun_fn_strtotime(member(c, "activity_at"), tavun::std_lib::absent()).tag == TAVUN_T_INT)
            << json(member(c, "activity_at"));
    }
    // A conversation: delivered; after a message, running for two reads,
    // then delivered with the answer.
    auto state = [&] {
        const Pval c = data_of(service(request("GET", "/api/v1/conversations/c1")));
        return text(member(member(c, "latest_run"), "state")) + " " +
               std::to_string(tavun_array_iter_len(member(c, "messages")));
    };
    EXPECT_EQ(state(), "delivered 2");
    const Pval run = data_of(service(request("POST", "/api/v1/conversations/c1/messages",
                                             R"({"content":{"text":"加一个\"月度\"汇总"}})")));
    EXPECT_EQ(json(member(run, "state")), "\"running\"");
    EXPECT_EQ(state(), "running 3");
    EXPECT_EQ(state(), "running 3");
    EXPECT_EQ(state(), "delivered 4");
    EXPECT_EQ(state(), "delivered 4");
    const Pval messages = member(data_of(service(request("GET", "/api/v1/conversations/c1"))), "messages");
    EXPECT_EQ(json(member(member(tavun_array_iter_val(messages, 2), "content"), "text")), R"("加一个\"月度\"汇总")");
    EXPECT_EQ(json(member(tavun_array_iter_val(messages, 3), "role")), "\"assistant\"");
    // The history repeats the client's message id; the same id again adds
    // nothing.
    service(request("POST", "/api/v1/conversations/c2/messages", R"({"text":"快一点","client_message_id":"k-1"})"));
    service(request("POST", "/api/v1/conversations/c2/messages", R"({"text":"快一点","client_message_id":"k-1"})"));
    const Pval second = member(data_of(service(request("GET", "/api/v1/conversations/c2"))), "messages");
    ASSERT_EQ(tavun_array_iter_len(second), 3u);
    EXPECT_EQ(json(member(tavun_array_iter_val(second, 2), "client_message_id")), "\"k-1\"");
    EXPECT_EQ(service(request("GET", "/api/v1/conversations/c404")).status, 404);
    // An application made from an idea joins the library with an empty
    // conversation.
    const Pval made = data_of(service(request("POST", "/api/v1/apps", R"({"name":"天气","ui_profile":"desktop"})")));
    EXPECT_EQ(json(made), R"({"conversation_id":"c4"})");
    EXPECT_EQ(tavun_array_iter_len(member(data_of(service(request("GET", "/api/v1/apps"))), "items")), 4u);
    EXPECT_EQ(state(), "delivered 4");
    // The market: three listings on one page, and each one's detail.
    const Pval page = member(data_of(service(request("GET", "/api/v1/market/apps?q=&after="))), "items");
    ASSERT_EQ(tavun_array_iter_len(page), 3u);
    for (uint64_t i = 0; i < 3; i++) {
        const Pval l = tavun_array_iter_val(page, i);
        const std::string id = text(member(l, "id"));
        for (const char* key : {"name", "release_id", "publisher", "version", "description"})
            EXPECT_TRUE(tavun::std_lib::is_str(member(l, key))) << key;
        EXPECT_EQ(json(member(data_of(service(request("GET", "/api/v1/market/apps/" + id))), "release_id")),
                  json(member(l, "release_id")));
    }
    EXPECT_EQ(json(member(data_of(service(request("GET", "/api/v1/market/apps?q=x&after="))), "items")), "[]");
    // The recycle bin: empty, as a list. An application moved there leaves
    // the library and is listed in the bin, ready; restored it comes back,
    // deleted for good it is gone from both. Unknown ones are not moved.
    auto bin = [&] { return member(data_of(service(request("GET", "/api/v1/trash"))), "items"); };
    auto library = [&] { return tavun_array_iter_len(member(data_of(service(request("GET", "/api/v1/apps"))), "items")); };
    EXPECT_EQ(json(bin()), "[]");
    EXPECT_EQ(json(data_of(service(request("DELETE", "/api/v1/apps/2")))), "[]");
    EXPECT_EQ(library(), 3u);
    ASSERT_EQ(tavun_array_iter_len(bin()), 1u);
    const Pval trashed = tavun_array_iter_val(bin(), 0);
    EXPECT_EQ(json(member(trashed, "name")), "\"" + std::string(demo::APPLICATIONS[1]) + "\"");
    EXPECT_EQ(json(member(trashed, "phase")), "\"trash_ready\"");
    service(request("POST", "/api/v1/apps/2/restore"));
    EXPECT_EQ(library(), 4u);
    EXPECT_EQ(json(bin()), "[]");
    service(request("DELETE", "/api/v1/apps/4"));
    service(request("DELETE", "/api/v1/apps/4/trash", R"({"confirmed":true})"));
    service(request("DELETE", "/api/v1/apps/99"));
    EXPECT_EQ(library(), 3u);
    EXPECT_EQ(json(bin()), "[]");
    // A listing added from the market is listed with the listing as its
    // source, in the library and as its own record.
    const Pval added = data_of(service(request("POST", "/api/v1/market/apps/m2/install", R"({"release_id":"r-m2"})")));
    const std::string added_id = text(member(added, "id"));
    auto listed = [&](const std::string& id) {
        const Pval items = member(data_of(service(request("GET", "/api/v1/apps"))), "items");
        for (uint64_t i = 0; i < tavun_array_iter_len(items); i++)
            if (const std::string got = json(member(tavun_array_iter_val(items, i), "id")); got == id || got == "\"" + id + "\"")
                return tavun_array_iter_val(items, i);
        return tavun_pval_null();
    };
    EXPECT_EQ(json(member(listed(added_id), "source_app_id")), "\"m2\"");
    EXPECT_EQ(json(member(data_of(service(request("GET", "/api/v1/apps/" + added_id))), "source_app_id")), "\"m2\"");
    EXPECT_EQ(json(member(listed("1"), "source_app_id")), "null");
    // A rename: trimmed, 1 to 100 characters (escapes count as one), the
    // reply the renamed record, the library and the bin with the new name.
    struct Rename {
        std::string body;
        int status;
        const char* name;  // the name listed afterwards
    };
    std::string escaped, plain;
    for (int i = 0; i < 50; i++) {
        escaped += "\\u65b0";
        plain += "新";
    }
    const std::string hundred = "\"" + std::string(50, 'a') + escaped + "\"";
    const Rename renames[] = {
        {R"({"name":"  日记本 "})", 200, "日记本"},
        {R"({"name":"   "})", 422, "日记本"},
        {R"({"name":)" + hundred + "}", 200, nullptr},
        {R"({"name":"x)" + hundred.substr(1) + "}", 422, nullptr},
    };
    for (const Rename& k : renames) {
        SCOPED_TRACE(k.body);
        const BackendReply reply = service(request("PATCH", "/api/v1/apps/1", k.body));
        EXPECT_EQ(reply.status, k.status) << reply.body;
        if (k.status == 200) {
            EXPECT_EQ(json(member(data_of(reply), "name")), json(member(listed("1"), "name")));
        }
        if (k.name) {
            EXPECT_EQ(text(member(listed("1"), "name")), k.name);
        }
    }
    EXPECT_EQ(text(member(listed("1"), "name")), std::string(50, 'a') + plain);
    EXPECT_EQ(service(request("PATCH", "/api/v1/apps/99", R"({"name":"x"})")).status, 404);
    // The account signs in with its e-mail address, which is bound.
    const Pval connections = data_of(service(request("GET", "/api/v1/account/connections")));
    EXPECT_EQ(json(member(connections, "email")), "\"ada@example.com\"");
    EXPECT_EQ(json(member(connections, "email_verified")), "true");
}

// The library as the client shows the demonstration's applications: a
// market copy's tile offers the recycle bin alone, and a rename of an own
// application shows the new name on its tile.
TEST(DemoService, TheLibraryOffersAMarketCopyTheBinAloneAndShowsARename) {
    auto service = std::make_shared<demo::Service>();
    (*service)(request("POST", "/api/v1/market/apps/m1/install", R"({"release_id":"r-m1"})"));
    Desktop app([service](const BackendRequest& r) { return (*service)(r); });
    auto& c = app.client();
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "demo-password");
    c.click("auth-submit");
    ASSERT_TRUE(app.until([&] { return c.exists("open-app4"); })) << c.tree();
    c.click("manage-app4");
    EXPECT_TRUE(c.exists("delete-app4"));
    EXPECT_FALSE(c.exists("resume-app4"));
    EXPECT_FALSE(c.exists("rename-app4"));
    c.press_key("Escape");
    c.click("manage-1");
    ASSERT_TRUE(c.exists("resume-1"));
    c.click("rename-1");
    ASSERT_TRUE(app.until([&] { return c.exists("rename-app-name"); })) << c.tree();
    EXPECT_EQ(c.attr("rename-app-name", "text"), demo::APPLICATIONS[0]);
    halvex::ui::widget_call(halvex::ui::widget_call(app.slot(d::C_PAGE), "findById", {S("rename-app-name")}), "setText",
                            {S("")});
    c.type("rename-app-name", "日记本");
    c.click("rename-app-save");
    ASSERT_TRUE(app.until([&] { return app.notice() == "应用名称已更新"; })) << app.notice();
    ASSERT_TRUE(app.until([&] { return c.attr("open-1", "a11yLabel") == "打开日记本"; })) << c.tree();
    EXPECT_NE(c.tree().find("日记本"), std::string::npos);
    EXPECT_EQ(c.tree().find(demo::APPLICATIONS[0]), std::string::npos);
}

TEST(DemoService, TheDesktopClientSignsInAndFollowsADelivery) {
    auto service = std::make_shared<demo::Service>();
    Desktop app([service](const BackendRequest& r) { return (*service)(r); });
    auto& c = app.client();
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "demo-password");
    c.click("auth-submit");
    ASSERT_TRUE(app.settle("/api/v1/auth/login"));
    ASSERT_TRUE(app.listed());
    EXPECT_NE(app.slot_json(d::C_USER).find("\"nickname\":\"Ada\""), std::string::npos) << app.slot_json(d::C_USER);
    std::string tree = c.tree();
    EXPECT_NE(tree.find("全部应用 · 3"), std::string::npos) << tree;
    for (const char* name : demo::APPLICATIONS) EXPECT_NE(tree.find(name), std::string::npos) << name;
    for (const char* id : {"open-1", "open-2", "open-3"}) EXPECT_TRUE(c.exists(id)) << id;

    // The recycle bin says it is empty below its buttons.
    app.call("showRecycleBin");
    ASSERT_TRUE(app.settle("/api/v1/trash"));
    ASSERT_TRUE(app.until([&] { return c.tree().find("回收站为空") != std::string::npos; })) << c.tree();

    // 账号与安全 shows the e-mail address as bound.
    app.call("connections");
    ASSERT_TRUE(app.settle("/api/v1/account/connections"));
    ASSERT_TRUE(app.until([&] { return c.tree().find("邮箱：ada@example.com") != std::string::npos; })) << c.tree();
    EXPECT_EQ(c.tree().find("发送邮箱验证链接"), std::string::npos) << c.tree();

    // The market's listings.
    app.call("market");
    ASSERT_TRUE(app.settle("/api/v1/market/apps?q=&after="));
    for (const char* id : {"market-detail-m1", "market-detail-m2", "market-detail-m3"}) EXPECT_TRUE(c.exists(id)) << id;

    // A listing is built for this client's platform, so it can be added
    // (from the market tab, as a person goes there): it joins the library
    // as a deployed application, once.
    app.call("home");
    ASSERT_TRUE(app.listed());
    c.click("market-tab");
    ASSERT_TRUE(app.settle("/api/v1/market/apps?q=&after=", 2));
    c.click("market-detail-m1");
    ASSERT_TRUE(app.settle("/api/v1/market/apps/m1"));
    EXPECT_NE(c.tree().find("免费添加到我的应用"), std::string::npos) << c.tree();
    c.toggle("market-consent");
    c.click("market-install");
    ASSERT_TRUE(app.settle("/api/v1/market/apps/m1/install"));
    ASSERT_TRUE(app.until([&] { return c.exists("installation-open"); })) << c.tree();
    // Opening it asks for a package the demonstration does not have: said
    // in the failure colour.
    c.click("installation-open");
    ASSERT_TRUE(app.settle("/api/v1/apps/app4/launch-ticket"));
    ASSERT_TRUE(app.until([&] { return app.notice() == "演示服务不提供应用的安装包"; })) << app.notice();
    EXPECT_EQ(app.notice_colour(), d::NOTICE_FAILURE);
    app.call("home");
    ASSERT_TRUE(app.until([&] { return c.tree().find("全部应用 · 4") != std::string::npos; })) << c.tree();
    EXPECT_NE(c.tree().find("每日天气"), std::string::npos);
    c.click("market-tab");
    ASSERT_TRUE(app.settle("/api/v1/market/apps?q=&after=", 3));
    c.click("market-detail-m1");
    ASSERT_TRUE(app.settle("/api/v1/market/apps/m1", 2));
    EXPECT_NE(c.tree().find("已拥有此应用"), std::string::npos) << c.tree();

    // The first application opens its conversation; a message starts a run
    // that delivers its answer.
    app.call("home");
    ASSERT_TRUE(app.listed());
    c.click("open-1");
    ASSERT_TRUE(app.until([&] { return c.exists("composer"); })) << c.tree();
    ASSERT_TRUE(app.until([&] { return c.tree().find("记账本已经做好了") != std::string::npos; })) << c.tree();
    c.type("composer", "加一个月度汇总");
    c.click("send-pause");
    ASSERT_TRUE(app.settle("/api/v1/conversations/c1/messages"));
    // The progress box words the run's step as the service reports it.
    EXPECT_TRUE(app.until([&] { return c.attr("execution-progress-current", "text") == "正在编写项目文件"; }))
        << c.tree();
    auto answers = [&] {
        const std::string t = c.tree();
        size_t n = 0;
        for (size_t at = t.find("记账本已经做好了"); at != std::string::npos; at = t.find("记账本已经做好了", at + 1)) n++;
        return n;
    };
    ASSERT_TRUE(app.until([&] { return answers() == 2; }, 30000)) << c.tree();
    EXPECT_NE(c.tree().find("加一个月度汇总"), std::string::npos);
}

}  // namespace
