// The phone conversation history: bubbles kept across appends (the same
// widget handles), a rebuild on any other change with the unfold state kept,
// the fold rules (180 characters, 6 line feeds, never while the run awaits
// the user), the preview, the hint, the images and the question.
#include "phone_test.h"

using namespace phone_test;

namespace {

constexpr const char* HISTORY = "Halvex\\Client\\View\\Mobile\\ConversationHistory";

Pval shown(Pval id, Pval bubble) {
    seen().push_back("image " + json(id) + (TAVUN_TYPE_CODE(bubble) == TAVUN_T_INT ? " bubble" : " ?"));
    return tavun_pval_null();
}

struct History {
    History() : app([](const BackendRequest&) { return BackendReply::ok("{}"); }) {
        static bool registered = false;
        if (!registered) {
            tavun::compiled::register_function("__phone_test_image", shown, 2);
            registered = true;
        }
        app.set(d::C_USER, J("{\"id\":\"u1\"}"));
        app.call("base", {tavun_pval_bool(true), tavun_pval_bool(true), tavun_pval_bool(true)});
        g_held = tavun_new_dyn(S(HISTORY), nullptr, 0);
        list = halvex::ui::make_widget("Column", {tavun_pval_int(10), tavun_pval_int(0)});
        halvex::ui::widget_call(app.slot(d::C_PAGE), "add", {list});
        app.set(d::C_MESSAGE_LIST, list);
        seen().clear();
    }
    void render(const std::string& messages, const std::string& run = "[]") {
        halvex::app::call_method(g_held, "render",
                                 {app.slot(d::C_MESSAGE_LIST), J(messages), J(run),
                                  tavun_closure_new("__phone_test_image", 18, nullptr, 0)});
    }
    std::vector<uint64_t> children() const {
        std::vector<uint64_t> out;
        const Pval c = halvex::ui::widget_call(app.slot(d::C_MESSAGE_LIST), "getChildren", {});
        for (uint64_t i = 0; i < tavun_array_iter_len(c); i++) out.push_back(tavun_array_iter_val(c, i).payload);
        return out;
    }
    std::string xml() { return app.client().tree(); }
    // The markdown text of the service bubble at `index`.
    std::string md(uint64_t index) const {
        const Pval bubbles = halvex::ui::widget_call(app.slot(d::C_MESSAGE_LIST), "getChildren", {});
        const Pval parts = halvex::ui::widget_call(tavun_array_get_quiet(bubbles, tavun_pval_int(int64_t(index))),
                                                   "getChildren", {});
        return text(halvex::ui::widget_call(tavun_array_get_quiet(parts, tavun_pval_int(1)), "getContent", {}));
    }
    Phone app;
    Pval list{};
};

std::string service(const std::string& id, const std::string& text, const std::string& run_id = "") {
    return "{\"id\":\"" + id + "\",\"role\":\"assistant\"" + (run_id.empty() ? "" : ",\"run_id\":\"" + run_id + "\"") +
           ",\"content\":{\"text\":" + json(S(text)) + "}}";
}
std::string user(const std::string& id, const std::string& text) {
    return "{\"id\":\"" + id + "\",\"role\":\"user\",\"content\":{\"text\":" + json(S(text)) + "}}";
}
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

}  // namespace

TEST(PhoneHistory, AppendsKeepTheBubblesOtherChangesRebuild) {
    History h;
    const std::string long_reply = repeat("长", 200);
    const std::string three = user("m1", "做一个天气工具") + "," + service("m2", long_reply) + "," + service("m3", "好的");
    h.render("[" + three + "]");
    const std::vector<uint64_t> first = h.children();
    ASSERT_EQ(first.size(), 3u);
    const Pval rows = halvex::app::prop(g_held, "rows");
    ASSERT_EQ(tavun_array_count(rows), 3);
    EXPECT_EQ(text(tavun_array_iter_val(rows, 0)).size(), 64u);
    // The same messages: nothing changes.
    h.render("[" + three + "]");
    EXPECT_EQ(h.children(), first);
    // One more at the end: the three bubbles stay, one is appended.
    h.render("[" + three + "," + user("m4", "再加一个按钮") + "]");
    std::vector<uint64_t> four = h.children();
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(std::vector<uint64_t>(four.begin(), four.begin() + 3), first);
    // Unfold the long reply, then change an earlier message: all bubbles are
    // new, and the reply shows unfolded again.
    h.app.client().click("message-expand-m2");
    EXPECT_EQ(h.app.attr("message-expand-m2", "text"), "收起");
    h.render("[" + user("m1", "做一个天气工具吧") + "," + service("m2", long_reply) + "," + service("m3", "好的") + "]");
    const std::vector<uint64_t> rebuilt = h.children();
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_NE(rebuilt[0], first[0]);
    EXPECT_NE(rebuilt[2], first[2]);
    EXPECT_EQ(h.app.attr("message-expand-m2", "text"), "收起");
    // Fewer messages than shown: a rebuild.
    h.render("[" + user("m1", "做一个天气工具吧") + "]");
    EXPECT_EQ(h.children().size(), 1u);
    // No messages: the hint alone; messages again remove it.
    h.render("[]");
    EXPECT_EQ(h.children().size(), 1u);
    EXPECT_NE(h.xml().find("想做什么工具？写下你的第一个需求。"), std::string::npos);
    h.render("[" + service("m9", "你好") + "]");
    EXPECT_EQ(h.xml().find("想做什么工具？写下你的第一个需求。"), std::string::npos);
}

TEST(PhoneHistory, TheFoldRules) {
    struct Case {
        std::string text;
        bool folds;
    };
    const Case cases[] = {
        {repeat("字", 180), false},
        {repeat("字", 181), true},
        {"a\nb\nc\nd\ne\nf\ng", false},                 // 6 line feeds
        {"a\nb\nc\nd\ne\nf\ng\nh", true},               // 7
        {repeat("字", 173) + "\n\n\n\n\n\n", false},   // 179 characters, 6 line feeds
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        History h;
        h.render("[" + service("m1", k.text) + "]");
        EXPECT_EQ(h.app.exists("message-expand-m1"), k.folds);
    }
    // While the run awaits the user, its replies show whole; when its state
    // moves on, the same messages rebuild folded.
    History h;
    const std::string msgs = "[" + service("m1", repeat("字", 300), "run1") + "," + service("m2", repeat("字", 300), "run0") + "]";
    h.render(msgs, "{\"id\":\"run1\",\"state\":\"awaiting_answer\"}");
    EXPECT_FALSE(h.app.exists("message-expand-m1"));
    EXPECT_TRUE(h.app.exists("message-expand-m2"));
    const std::vector<uint64_t> before = h.children();
    h.render(msgs, "{\"id\":\"run1\",\"state\":\"running\"}");
    EXPECT_TRUE(h.app.exists("message-expand-m1"));
    EXPECT_NE(h.children()[0], before[0]);
}

TEST(PhoneHistory, ThePreviewAndTheToggle) {
    History h;
    std::string ten;
    for (int i = 1; i <= 10; i++) ten += "\n第" + std::to_string(i) + "行  ";
    h.render("[" + service("m1", "\n\n" + ten) + "," + service("m2", repeat("x", 500)) + "]");
    EXPECT_EQ(h.md(0), "第1行  \n第2行  \n第3行  \n第4行…");
    EXPECT_EQ(h.md(1), repeat("x", 110) + "…");
    EXPECT_EQ(h.app.attr("message-expand-m1", "text"), "展开全文");
    EXPECT_EQ(h.app.attr("message-expand-m1", "color"), "#465BD4");
    h.app.client().click("message-expand-m2");
    EXPECT_EQ(h.md(1), repeat("x", 500));
    EXPECT_EQ(h.app.attr("message-expand-m2", "text"), "收起");
    h.app.client().click("message-expand-m2");
    EXPECT_EQ(h.md(1), repeat("x", 110) + "…");
    EXPECT_EQ(h.app.attr("message-expand-m2", "text"), "展开全文");
}

TEST(PhoneHistory, ImagesQuestionsAndLayouts) {
    History h;
    h.render(
        "[{\"id\":\"u1\",\"role\":\"user\",\"content\":{\"text\":\"\",\"attachment_ids\":[\"img1\",\"img2\"]}},"
        "{\"id\":\"s1\",\"content\":{\"reply\":\"要几天的预报？\",\"question\":\"要几天的预报？\"}},"
        "{\"id\":\"s2\",\"role\":\"system\",\"content\":{\"text\":\"\",\"question\":\"选一个颜色\"}},"
        "{\"id\":\"u2\",\"role\":\"user\",\"content\":{\"text\":\"**粗体**\"}}]");
    EXPECT_EQ(seen(), (std::vector<std::string>{"image \"img1\" bubble", "image \"img2\" bubble"}));
    const std::string xml = h.xml();
    // The question equal to the reply is not shown a second time.
    EXPECT_EQ(h.md(1), "要几天的预报？");
    EXPECT_EQ(xml.find("要几天的预报？"), std::string::npos);
    EXPECT_NE(xml.find("text=\"选一个颜色\""), std::string::npos);
    EXPECT_NE(xml.find("text=\"**粗体**\""), std::string::npos);
    size_t senders = 0;
    for (size_t at = xml.find("text=\"Halvex\" color=\"#657086\""); at != std::string::npos;
         at = xml.find("text=\"Halvex\" color=\"#657086\"", at + 1))
        senders++;
    EXPECT_EQ(senders, 2u);
    // A user bubble stands 34 pixels in.
    EXPECT_NE(xml.find("<Container width=\"34\" flex=\"0\""), std::string::npos);
}
