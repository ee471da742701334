// Creating an application: the idea page's name rule beside php-cli's
// preg_replace and mb_substr, the creation key kept while the body is the
// same and renewed when it changes, one conversation opened and one first
// message sent for two presses, the phone profile, the naming form; and the
// creation list with its rows, empty state, failure and retry.
#include "desktop_test.h"
#include "support.h"
#include "support/php_cli.h"

using namespace desktop_test;

namespace {

// A controller whose conversation page is a frame with a composer (so a
// page change moves the revision on, as the real page does) and whose send
// records the composer's text.
constexpr char RECORDER[] = "DesktopCreationRecorder";

Pval r_open_conversation(Pval self, Pval id) {
    seen().push_back("openConversation " + json(id));
    Pval args[] = {tavun_pval_bool(true)};
    tavun_call_method_dynamic(self, "base", 4, args, 1);
    tavun_object_set_prop(self.payload, self.tag, d::C_CONVERSATION, tavun::std_lib::strval(id));
    Pval composer = halvex::ui::make_widget("TextArea", {});
    halvex::ui::widget_call(composer, "setId", {S("composer")});
    halvex::ui::widget_call(tavun_object_get_prop(self.payload, self.tag, d::C_PAGE), "add", {composer});
    tavun_object_set_prop(self.payload, self.tag, d::C_COMPOSER, composer);
    return tavun_pval_null();
}
Pval r_submit(Pval self) {
    Pval composer = tavun_object_get_prop(self.payload, self.tag, d::C_COMPOSER);
    seen().push_back("submitComposer " + json(halvex::ui::widget_call(composer, "getText", {})));
    return tavun_pval_null();
}

using halvex::app::method;
const halvex::app::Method RECORDER_METHODS[] = {
    method("openConversation", r_open_conversation, 2, halvex::app::METHOD_INSTANCE),
    method("submitComposer", r_submit, 1, halvex::app::METHOD_INSTANCE),
};
const halvex::app::ClassRow RECORDER_ROW[] = {
    {991, RECORDER, static_cast<int32_t>(d::APP_CONTROLLER_CLASS), {}, RECORDER_METHODS,
     reinterpret_cast<const void*>(&d::controller_initialize)},
};

Desktop::Options recording(bool mobile = false) {
    static bool once = false;
    if (!once) {
        d::register_desktop_classes();
        halvex::app::register_classes(RECORDER_ROW);
        once = true;
    }
    Desktop::Options o;
    o.controller_class = RECORDER;
    o.mobile = mobile;
    return o;
}

// The creation POSTs the backend saw, in order.
std::vector<BackendRequest> creations(Desktop& app) {
    std::vector<BackendRequest> out;
    for (const auto& r : app.requests("/api/v1/apps"))
        if (r.method == "POST") out.push_back(r);
    return out;
}

std::string body_field(const BackendRequest& r, const char* key) {
    return text(tavun_array_get_quiet(J(r.body), S(key)));
}

BackendReply created(const BackendRequest& r) {
    if (r.path == "/api/v1/apps" && r.method == "POST") return BackendReply::ok("{\"conversation_id\":\"c9\"}");
    return BackendReply::ok("{\"items\":[]}");
}

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Types `text` into the text area `id`, each line break as an Enter press
// (a text area without a submit callable inserts one).
void enter_text(Client& c, const std::string& id, const std::string& text) {
    c.focus(id);
    size_t at = 0;
    for (;;) {
        const size_t nl = text.find('\n', at);
        ui_canvas_type_text(c.window_value(), S(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at)));
        ui_drain_main_queue();
        if (nl == std::string::npos) break;
        c.press_key("Enter");
        at = nl + 1;
    }
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

TEST(DesktopCreation, TheIdeasNameIsPhpsPregReplaceAndMbSubstr) {
    TAVUN_REQUIRE_PHP();
    // Runs of white space of any kind (tabs, line breaks, the ideographic
    // and the no-break space) become one space; the name is the first 24
    // characters, not bytes; the first message is the trimmed idea whole.
    const std::string ideas[] = {
        "  记录  每天的   开支 abcdefghijklmnopqrstuvwxyz  ",
        "做一个\t\t记账\n\n工具",
        "全角\u3000\u3000空格与\u00a0不换行空格",
        "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀",
        "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十",
        "short",
    };
    std::string php = "foreach ([";
    for (const std::string& idea : ideas) php += tavun_test::php_quote(idea) + ",";
    php += "] as $idea) { $t = trim($idea); echo bin2hex(mb_substr(preg_replace('/\\s+/u', ' ', $t), 0, 24)), ' ', "
           "bin2hex($t), \"\\n\"; }";
    // php-cli with its configuration, which loads mbstring.
    const std::vector<std::string> want =
        tavun_test::lines(tavun_test::php_file_output("<?php\n" + php, "-d display_errors=stderr").value_or(""));
    ASSERT_EQ(want.size(), std::size(ideas));

    Desktop app(created, recording());
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    for (size_t i = 0; i < std::size(ideas); i++) {
        SCOPED_TRACE(ideas[i]);
        seen().clear();
        app.call("createFromIdea");
        enter_text(c, "first-app-idea", ideas[i]);
        c.click("create-from-idea");
        ASSERT_TRUE(app.until([&] { return seen().size() >= 2; }));
        const BackendRequest post = creations(app).back();
        const size_t space = want[i].find(' ');
        EXPECT_EQ(hex(body_field(post, "name")), want[i].substr(0, space));
        EXPECT_EQ(body_field(post, "ui_profile"), "desktop");
        EXPECT_EQ(seen()[1], "submitComposer " + json(S(unhex(want[i].substr(space + 1)))));
    }
}

TEST(DesktopCreation, TwoPressesOneApplicationAndOneFirstMessage) {
    // The replies wait until both presses are on their way, so that both
    // reach the service before the first reply opens the conversation.
    std::atomic<int> posts{0};
    Desktop app(
        [&](const BackendRequest& r) {
            if (r.method == "POST") {
                posts++;
                for (int i = 0; i < 200 && posts.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return created(r);
        },
        recording());
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("createFromIdea");
    c.type("first-app-idea", "做一个记账工具");
    c.click("create-from-idea");
    c.click("create-from-idea");
    ASSERT_TRUE(app.until([&] { return posts.load() == 2 && seen().size() >= 2; }));
    c.advance(500);
    const auto sent = creations(app);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
    EXPECT_EQ(sent[0].header("idempotency-key").size(), 32u);
    // The first reply opened the conversation and sent the idea; the second
    // found the page left and did nothing.
    EXPECT_EQ(seen(), (std::vector<std::string>{"openConversation \"c9\"", "submitComposer \"做一个记账工具\""}));
    EXPECT_EQ(app.slot_json(d::C_DRAFTS), "{\"c9\":\"做一个记账工具\"}");
}

TEST(DesktopCreation, OneKeyForEveryPressOfAPage) {
    // Every creation fails, so the page stays and each press is a retry.
    Desktop app(
        [](const BackendRequest& r) {
            if (r.method == "POST") return BackendReply::refusal(503, "\"busy\"", "服务繁忙");
            return BackendReply::ok("{\"items\":[]}");
        },
        recording());
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    for (const char* page : {"createFromIdea", "createForm"}) {
        SCOPED_TRACE(page);
        const bool idea = std::string(page) == "createFromIdea";
        const char* field = idea ? "first-app-idea" : "new-app-name";
        const char* button = idea ? "create-from-idea" : "create-app-submit";
        const size_t before = creations(app).size();
        app.call(page);
        EXPECT_EQ(c.box(button).width, c.box(field).width);  // a plain button of the column
        auto press = [&](const std::string& extra) {
            if (!extra.empty()) c.type(field, extra);
            // Counted before the press: the press starts its worker at once.
            const size_t want = creations(app).size() + 1;
            c.click(button);
            EXPECT_TRUE(app.until([&] { return creations(app).size() >= want && app.notice() == "服务繁忙"; }));
            app.call("flash", {S("")});
            return creations(app).back().header("idempotency-key");
        };
        const std::string first = press("客户管理");
        // A retry of the same name, and one with spaces the trim removes.
        EXPECT_EQ(press(""), first);
        EXPECT_EQ(press("  "), first);
        // An edited name keeps the page's key: the first attempt may have
        // created the application with its reply lost, and the retry under
        // the new name must not create a second one.
        const std::string second = press("系统");
        EXPECT_EQ(second, first);
        EXPECT_EQ(press(""), first);
        EXPECT_EQ(creations(app).size(), before + 5);
        // The idea's name folds the typed spaces, the naming form keeps them.
        EXPECT_EQ(body_field(creations(app).back(), "name"), idea ? "客户管理 系统" : "客户管理  系统");
        // A new page makes a new key for the same name.
        app.call(page);
        EXPECT_NE(press("客户管理系统"), second);
    }
}

TEST(DesktopCreation, ThePhoneIdeaAsksForAMobileApplication) {
    Desktop app(created, recording(true));
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("createFromIdea");
    c.type("first-app-idea", "x");
    c.click("create-from-idea");
    ASSERT_TRUE(app.until([&] { return creations(app).size() == 1; }));
    EXPECT_EQ(body_field(creations(app)[0], "ui_profile"), "mobile");
    // The naming form is the desktop's and asks for a desktop application,
    // a name of any length whole.
    const std::string long_name(300, 'n');
    app.call("createForm");
    c.type("new-app-name", long_name);
    c.click("create-app-submit");
    ASSERT_TRUE(app.until([&] { return creations(app).size() == 2; }));
    EXPECT_EQ(body_field(creations(app)[1], "ui_profile"), "desktop");
    EXPECT_EQ(body_field(creations(app)[1], "name"), long_name);
}

// The naming form takes no keys of its own: its field is not focused for
// the user and Enter in it creates nothing; the button creates.
TEST(DesktopCreation, OnlyTheButtonCreates) {
    Desktop app(created, recording());
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("createForm");
    EXPECT_EQ(c.attr("new-app-name", "qv:focused"), "");
    c.focus("new-app-name");
    ui_canvas_type_text(c.window_value(), S("客户管理"));
    ui_drain_main_queue();
    c.press_key("Enter");
    c.advance(300);
    EXPECT_EQ(creations(app).size(), 0u);
    c.click("create-app-submit");
    ASSERT_TRUE(app.until([&] { return creations(app).size() == 1; }));
    EXPECT_EQ(body_field(creations(app)[0], "name"), "客户管理");
}

TEST(DesktopCreationList, RowsEmptyStateFailureAndRetry) {
    std::atomic<int> answer{0};
    Desktop app(
        [&](const BackendRequest& r) {
            if (r.path != "/api/v1/conversations") return BackendReply::ok("{\"items\":[]}");
            switch (answer.load()) {
            case 0:
                return BackendReply::ok(
                    "{\"items\":[{\"id\":\"c1\",\"app_id\":1,\"title\":\"记账\"},{\"id\":\"c2\",\"app_id\":1,"
                    "\"title\":\"记账二\"}]}");
            case 1: return BackendReply::ok("{\"items\":[]}");
            default: return BackendReply::refusal(500, "\"internal\"", "列表读取失败");
            }
        },
        recording());
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    c.click("nav-creation");
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"creation\"");
    EXPECT_NE(c.tree().find("正在加载创作记录…"), std::string::npos);
    EXPECT_EQ(c.attr("first-creation", "qv:hidden"), "1");
    ASSERT_TRUE(app.until([&] { return c.exists("creation-open-1"); }));
    // Two conversations of one application: both rows carry its id, and
    // each opens its own conversation.
    EXPECT_EQ(app.slot_json(d::C_CONVERSATIONS).find("\"c1\"") != std::string::npos, true);
    seen().clear();
    {
        // The second row, pressed at its title.
        const std::string xml = c.tree();
        const size_t at = xml.rfind('<', xml.find(" text=\"记账二\""));
        Box b;
        std::sscanf(xml.c_str() + xml.find("qv:box=\"", at) + 8, "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height);
        ui_pointer_event(c.window_value(), S("down"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
        ui_pointer_event(c.window_value(), S("up"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
        ui_drain_main_queue();
    }
    EXPECT_EQ(seen().front(), "openConversation \"c2\"");

    // An empty list: the empty state, whose button starts a creation.
    answer = 1;
    app.call("creationList");
    ASSERT_TRUE(app.until([&] { return c.attr("first-creation", "qv:hidden") != "1"; }));
    EXPECT_EQ(app.slot_json(d::C_CONVERSATIONS), "[]");
    EXPECT_EQ(c.attr("new-creation", "qv:hidden"), "1");
    c.click("first-creation");
    EXPECT_TRUE(c.exists("first-app-idea"));

    // A failure: the retry button and the message; the retry rebuilds the
    // page with its loading text.
    answer = 2;
    app.call("creationList");
    ASSERT_TRUE(app.until([&] { return c.exists("retry-creations"); }));
    EXPECT_EQ(app.notice(), "列表读取失败");
    const int64_t revision = app.revision();
    answer = 0;
    c.click("retry-creations");
    EXPECT_EQ(app.revision(), revision + 1);
    EXPECT_NE(c.tree().find("正在加载创作记录…"), std::string::npos);
    ASSERT_TRUE(app.until([&] { return c.exists("creation-open-1"); }));

    // A reply after the page was left changes nothing, not even the list.
    answer = 1;
    const size_t asked = app.count("/api/v1/conversations");
    app.call("creationList");
    app.call("home");
    ASSERT_TRUE(app.settle("/api/v1/conversations", asked + 1));
    EXPECT_NE(app.slot_json(d::C_CONVERSATIONS), "[]");
    EXPECT_FALSE(c.exists("first-creation"));
}
