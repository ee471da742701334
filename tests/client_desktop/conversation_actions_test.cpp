// The run action area over state, error code, design and phone; its keys
// and busy marks under repeated clicks; design confirmation, publishing,
// and the attachment preview with its private cache file.
#include <dirent.h>

#include "conversation_fixture.h"
#include "support/chmod_refusal.h"

using namespace conversation_test;

namespace {

// Entries come in readdir order, without the names that start with a dot, among them "." and "..".
// A folder that can't be opened gives an empty list.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Counts the direct children by the widget's own getChildren, so the preview test can tell whether
// an image was added.
size_t children(Pval w) { return tavun_array_count(halvex::ui::widget_call(w, "getChildren", {})); }

}  // namespace

// Each row puts its run in the run slot, calls renderActions with a state and the latest design,
// then checks three things: whether the run was read from the service, whether the area is
// visible, and what it holds. The design rows depend on run_id matching the run's id in value and
// type: "r1" against "r2" shows nothing, and neither does 1 against "1". The failed rows depend on
// last_error_code first, then on the run as the service reports it.
TEST(ConversationActions, TheDecisionTable) {
    struct Case {
        const char* name;
        bool phone;
        const char* state;
        // The draft row holds an empty array here, which stands for having no run.
        const char* run;     // runState
        const char* design;  // the latest design, or null
        // A text here is both the scripted answer and the claim that exactly one read happens; ""
        // claims that none does.
        const char* reply;   // GET /api/v1/runs/r1, or "" when none is expected
        bool visible;
        // Each entry passes as a widget id or as a substring of the dumped tree, so a label can be
        // matched by its attribute text.
        std::vector<const char*> shown;   // ids or texts that must show
        // These are looked up by id alone, so a text put here would pass without testing anything.
        std::vector<const char*> absent;  // ids that must not
    };
    const char* design = R"({"id":"d1","run_id":"r1","content_hash":"h1","version":2,"content":"x"})";
    // Amounts are in millionths of a yuan: the row with available_minor 2500000 expects "¥2.50".
    // In the row whose reply says "running", the area stays visible but offers no continue-task,
    // because the fresh state counts and not the failed one in the slot.
    const Case cases[] = {
        {"preparing a web task, a design of the run beside it", false, "awaiting_client_tool",
         R"({"id":"r1","state":"awaiting_client_tool"})", design, "", true, {"正在准备网页读取任务…"}, {"confirm-design"}},
        {"a paused web task", false, "client_tool_paused", R"({"id":"r1","state":"client_tool_paused"})", "null", "",
         true, {"qv:label=\"继续任务\"", "网页结果会保留。余额充足后，点击继续任务恢复。"}, {"resume-paused-task"}},
        {"failed for the budget, confirmed by a balance reason", false, "failed",
         R"({"id":"r1","state":"failed","last_error_code":"budget_exhausted"})", "null",
         R"({"id":"r1","state":"failed","result":{"reason":"insufficient_balance"},"wallet":{"available_minor":2500000}})",
         true, {"continue-task", "recharge-for-task", "¥2.50"}, {}},
        {"the phone's card", true, "failed", R"({"id":"r1","state":"failed","last_error_code":"insufficient_balance"})",
         "null", R"({"id":"r1","state":"failed","result":{"reason":"creation_budget_unavailable"},"wallet":{"available_minor":1}})",
         true, {"continue-task"}, {}},
        {"failed for balance, but no longer failed", false, "failed",
         R"({"id":"r1","state":"failed","last_error_code":"insufficient_balance"})", "null",
         R"({"id":"r1","state":"running"})", true, {}, {"continue-task"}},
        {"failed for another reason", false, "failed", R"({"id":"r1","state":"failed","last_error_code":"crashed"})",
         "null", "", false, {}, {"continue-task"}},
        {"failed without a code", false, "failed", R"({"id":"r1","state":"failed"})", "null", "", false, {}, {}},
        {"a design of the run to review", false, "awaiting_review", R"({"id":"r1","state":"awaiting_review"})", design,
         "", true, {"confirm-design", "revise-design"}, {}},
        {"the phone leaves review to its own button", true, "awaiting_review", R"({"id":"r1","state":"awaiting_review"})",
         design, "", false, {}, {"confirm-design"}},
        {"a design of another run", false, "awaiting_review", R"({"id":"r2","state":"awaiting_review"})", design, "",
         false, {}, {"confirm-design"}},
        {"a numeric run id against a text one", false, "awaiting_review", R"({"id":"1","state":"awaiting_review"})",
         R"({"id":"d1","run_id":1,"content_hash":"h1"})", "", false, {}, {"confirm-design"}},
        {"the step limit", false, "awaiting_answer", R"({"id":"r1","state":"awaiting_answer"})", "null",
         R"({"id":"r1","state":"awaiting_answer","conversation_id":"c1","result":{"reason":"step_limit","question":"还要继续吗？","inquiry_id":"q1"}})",
         true, {"continue-creation", "还要继续吗？"}, {}},
        {"an answer for another reason", false, "awaiting_answer", R"({"id":"r1","state":"awaiting_answer"})", "null",
         R"({"id":"r1","state":"awaiting_answer","result":{"reason":"question"}})", false, {}, {"continue-creation"}},
        {"a draft", false, "draft", "[]", design, "", false, {}, {"confirm-design"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Desktop::Options o;
        o.mobile = k.phone;
        // A new page and service for each row keep the request counts starting from zero.
        Page p(o);
        auto& app = p.app();
        auto& c = p.client();
        // Set before the render, since the service answers a path it has no entry for with "{}",
        // which carries neither state nor reason.
        if (*k.reply) p.service().set("GET /api/v1/runs/r1", BackendReply::ok(k.reply));
        p.open();
        // Comes after open(), whose conversation record has no run, so that the row's run is the
        // one in place when the area is drawn.
        app.set(d::C_RUN_STATE, J(k.run));
        app.call("renderActions", {S(k.state), J(k.design)});
        // A row without a reply has nothing to wait for, so it lets 300 ms pass instead, giving an
        // unwanted read time to show up in the count below.
        if (*k.reply) EXPECT_TRUE(app.settle("/api/v1/runs/r1"));
        else c.advance(300);
        EXPECT_EQ(app.count("/api/v1/runs/r1"), *k.reply ? 1u : 0u);
        // A visible area carries no such attribute, which reads as ""; only a hidden one says
        // "false".
        EXPECT_EQ(actions_area_attr(c, "visible"), k.visible ? "" : "false");
        const std::string tree = c.tree();
        for (const char* s : k.shown)
            EXPECT_TRUE(c.exists(s) || tree.find(s) != std::string::npos) << s << "\n" << tree;
        for (const char* s : k.absent) EXPECT_FALSE(c.exists(s)) << s;
    }
}

// The parts share one page, so counts add up from part to part: the resume path reaches 2 with the
// paused task and 3 with the balance card, and the run's own path is read once for the card and
// once more for the continuation. A new part put between them shifts the later numbers.
TEST(ConversationActions, KeysAndBusyMarksUnderRepeatedClicks) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    // Two clicks on one rendering of "确认方案": two confirms, one key.
    app.set(d::C_RUN_STATE, J(R"({"id":"r1","state":"awaiting_review"})"));
    app.call("renderActions", {S("awaiting_review"), J(R"({"id":"d1","run_id":"r1","content_hash":"sha-1"})")});
    c.click("confirm-design");
    c.click("confirm-design");
    ASSERT_TRUE(app.settle("/api/v1/designs/d1/confirm", 2));
    auto confirms = app.requests("/api/v1/designs/d1/confirm");
    ASSERT_EQ(confirms.size(), 2u);
    // The design's content_hash travels as design_hash, tying the confirmation to the content that
    // was on show.
    EXPECT_EQ(confirms[0].body, R"({"design_hash":"sha-1"})");
    EXPECT_EQ(confirms[0].header("idempotency-key"), confirms[1].header("idempotency-key"));
    // "提出修改" puts the focus in the composer.
    c.click("revise-design");
    // The text goes to the window and not to a named widget, so it reaches the composer only if
    // the click moved the focus there.
    ui_canvas_type_text(c.window_value(), S("改成蓝色"));
    ui_drain_main_queue();
    EXPECT_EQ(c.attr("composer", "text"), "改成蓝色");

    // The paused web task: each click sends a resume of its own under a new
    // key, the button never disabled; a failure shows the reply's message.
    const std::string resume = "/api/v1/runs/r1/resume";
    // A queued answer is used once: the first resume to arrive gets the 502, the other falls
    // through to the default "{}" and succeeds.
    p.service().queue("POST " + resume, BackendReply::refusal(502, "\"upstream\"", "稍后再试"));
    app.set(d::C_RUN_STATE, J(R"({"id":"r1","state":"client_tool_paused"})"));
    app.call("renderActions", {S("client_tool_paused"), J("null")});
    c.click_label("继续任务");
    c.click_label("继续任务");
    {
        const std::string tree = c.tree();
        // Cuts out only the opening tag of the first element with this label, so a disabled widget
        // elsewhere in the tree can't affect the check.
        const size_t at = widget_tree::labelled(tree, "继续任务").at(0);
        EXPECT_EQ(tree.substr(at, tree.find('>', at) - at).find("enabled=\"false\""), std::string::npos);
    }
    ASSERT_TRUE(app.settle(resume, 2));
    auto resumes = app.requests(resume);
    ASSERT_EQ(resumes.size(), 2u);
    EXPECT_EQ(resumes[0].body, R"({"confirm_continue":true})");
    EXPECT_NE(resumes[0].header("idempotency-key"), resumes[1].header("idempotency-key"));
    EXPECT_EQ(app.notice(), "稍后再试");

    // The balance card: two quick clicks, one request; its success renders
    // the area again at the next refresh.
    p.service().set("GET /api/v1/runs/r1", BackendReply::ok(
        R"({"id":"r1","state":"failed","result":{"reason":"insufficient_balance"},"wallet":{"available_minor":100}})"));
    app.set(d::C_RUN_STATE, J(R"({"id":"r1","state":"failed","last_error_code":"insufficient_balance"})"));
    app.call("renderActions", {S("failed"), J("null")});
    // The card is drawn from this reply, so the button can't be clicked before it is in.
    ASSERT_TRUE(app.settle("/api/v1/runs/r1"));
    c.click("continue-task");
    c.click("continue-task");
    ASSERT_TRUE(app.settle(resume, 3));
    EXPECT_EQ(app.count(resume), 3u);
    // Its success rendered the area again from the refresh's reply (a
    // conversation without a run here).
    EXPECT_FALSE(c.exists("continue-task"));
    EXPECT_EQ(actions_area_attr(c, "visible"), "false");

    // The continuation posts "继续" to the run's conversation.
    p.service().set("GET /api/v1/runs/r1", BackendReply::ok(
        R"({"id":"r1","state":"awaiting_answer","conversation_id":"c1","result":{"reason":"step_limit","question":"q","inquiry_id":"q7"}})"));
    app.set(d::C_RUN_STATE, J(R"({"id":"r1","state":"awaiting_answer"})"));
    app.call("renderActions", {S("awaiting_answer"), J("null")});
    // Waits for the second read of this path; the first belongs to the balance card above.
    ASSERT_TRUE(app.settle("/api/v1/runs/r1", 2));
    c.click("continue-creation");
    ASSERT_TRUE(app.settle("/api/v1/conversations/c1/answers"));
    auto answers = app.requests("/api/v1/conversations/c1/answers");
    ASSERT_EQ(answers.size(), 1u);
    // The inquiry id q7 comes from the run reply, as the run in the slot has none.
    EXPECT_EQ(answers[0].body, R"({"inquiry_id":"q7","text":"继续"})");
}

TEST(ConversationActions, ConfirmationAndPublishing) {
    Page p;
    auto& app = p.app();
    p.open();
    // The second argument says whether the user confirmed; with false the call ends in a notice
    // asking for it.
    app.call("confirmDesign", {J(R"({"id":"d1","content_hash":"h"})"), tavun_pval_bool(false), S("k")});
    EXPECT_EQ(app.notice(), "请确认设计版本");
    EXPECT_EQ(app.notice_colour(), d::NOTICE_FAILURE);
    app.call("publishRelease", {S("rel-1"), S("0123456789abcdef0123456789abcdef")});
    ASSERT_TRUE(app.settle("/api/v1/releases/rel-1/deploy"));
    auto sent = app.requests("/api/v1/releases/rel-1/deploy");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"environment":"production"})");
    // The caller's key is sent unchanged as the header.
    EXPECT_EQ(sent[0].header("idempotency-key"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(app.notice(), "发布已进入队列，状态将在会话中更新");
    EXPECT_EQ(app.notice_colour(), d::NOTICE_SUCCESS);
    // Ids are percent-encoded into paths, or refused.
    app.call("confirmDesign", {J(R"({"id":"..","content_hash":"h"})"), tavun_pval_bool(true), S("k")});
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
    app.call("publishRelease", {S("a/../b"), S("k")});
    EXPECT_TRUE(app.settle("/api/v1/releases/a%2F..%2Fb/deploy"));
    for (const auto& r : p.client().backend().requests()) EXPECT_EQ(r.path.find("/../"), std::string::npos);
}

TEST(ConversationActions, ThePreviewDecodesStrictlyAndCachesPrivately) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    const std::string dir = p.data_dir();
    Pval target = halvex::ui::make_widget("Column", {tavun_pval_int(0), tavun_pval_int(0)});
    halvex::ui::widget_call(target, "setId", {S("preview-target")});
    halvex::ui::widget_call(app.slot(d::C_MESSAGE_LIST), "add", {target});
    g_held = target;

    // Ids of another form send nothing.
    for (const char* id : {"IMGab", "img", "imgAB", "ximg12", "img12\n", "img12/..", ""}) {
        // Each id misses the form of "img0a" in one way: upper case, nothing after the prefix,
        // something before it, or a newline or path behind it. The newline matters because a
        // pattern ending in "$" can match just before a final one.
        SCOPED_TRACE(id);
        app.call("imagePreview", {S(id), target});
    }
    c.advance(300);
    // Looks at the prefix over all requests, since a bad id could have been encoded into some
    // other path.
    for (const auto& r : c.backend().requests()) EXPECT_EQ(r.path.rfind("/api/v1/attachments/", 0), std::string::npos);

    // Refused and not cached: no comma, empty, undecodable.
    struct Bad {
        const char* id;
        const char* url;
    } bad[] = {{"img01", "data:image/png;base64"}, {"img02", "data:image/png;base64,"},
               {"img03", "data:image/png;base64,@@@@"}, {"img04", "data:image/png;base64,aGVsbG8=!"}};
    // The last entry is well-formed base64 with a stray character after the padding, which a
    // lenient decoder would skip over.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.id);
        p.service().set(std::string("GET /api/v1/attachments/") + b.id,
                        BackendReply::ok(std::string(R"({"data_url":")") + b.url + "\"}"));
        app.call("imagePreview", {S(b.id), target});
        ASSERT_TRUE(app.settle(std::string("/api/v1/attachments/") + b.id));
        // file_mode gives -1 when stat fails, so this means that no file was made.
        EXPECT_EQ(file_mode(dir + "/" + b.id + ".png"), -1);
    }
    EXPECT_EQ(children(target), 0u);

    // A JPEG is stored under the ".png" name, 0600, through no leftover.
    p.service().set("GET /api/v1/attachments/img0a",
                    BackendReply::ok(R"({"data_url":"data:image/jpeg;base64,/9j/4AAQSkZJRg=="})"));
    app.call("imagePreview", {S("img0a"), target});
    ASSERT_TRUE(app.settle("/api/v1/attachments/img0a"));
    // The length is given because the bytes contain a zero, where a plain C string would end: 4
    // marker bytes, 2 length bytes and "JFIF" make 10.
    EXPECT_EQ(file_bytes(dir + "/img0a.png"), std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10));
    EXPECT_EQ(file_mode(dir + "/img0a.png"), 0600);
    for (const std::string& f : files_in(dir)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    EXPECT_EQ(children(target), 1u);
    // Cached: shown at once, no request.
    app.call("imagePreview", {S("img0a"), target});
    c.advance(300);
    EXPECT_EQ(app.count("/api/v1/attachments/img0a"), 1u);
    // Showing the same image again adds a second child and does not replace the first.
    EXPECT_EQ(children(target), 2u);
    // A data folder that refuses chmod still takes the cache file.
    p.service().set("GET /api/v1/attachments/img0c", BackendReply::ok(R"({"data_url":"data:image/png;base64,aGk="})"));
    {
        // Lives until the block ends, so the wait for the reply must stay inside for the file to
        // be written under the refusal.
        chmod_refusal::Refused refused;
        app.call("imagePreview", {S("img0c"), target});
        ASSERT_TRUE(app.settle("/api/v1/attachments/img0c"));
    }
    EXPECT_EQ(file_bytes(dir + "/img0c.png"), "hi");

    // The page changes before the reply: nothing is written.
    p.service().set("GET /api/v1/attachments/img0b", BackendReply::ok(R"({"data_url":"data:image/png;base64,aGk="})"));
    app.call("imagePreview", {S("img0b"), target});
    app.call("home");
    // The wait comes before the check, so the missing file is judged after the reply arrived. The
    // image data is the same as img0c's, which was stored, so only the page change can account for
    // the difference.
    ASSERT_TRUE(app.settle("/api/v1/attachments/img0b"));
    EXPECT_EQ(file_mode(dir + "/img0b.png"), -1);
    g_held = tavun_pval_null();
}
