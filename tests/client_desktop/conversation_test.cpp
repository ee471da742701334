// The conversation page: opening with the composer state kept per
// conversation, the refresh pipeline and its change keys, sending with the
// pending message's keys, stopping, and the ids that reach request paths.
#include "conversation_fixture.h"
#include "golden_frames.h"
#include "ui/input/clipboard.h"

using namespace conversation_test;

namespace {

const std::string RUNNING = R"({"id":"r1","state":"running","progress":{"current":"coding"}})";

// Ticks until `path` has been requested `n` times and its replies are in.
void settle(Page& p, const std::string& path, size_t n) { p.app().settle(path, n); }

}  // namespace

TEST(Conversation, DraftsFollowEachConversationAcrossAToBToA) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open("ca");
    EXPECT_EQ(c.attr("composer", "text"), "");
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"creation\"");
    // The message list, the actions area and the attachments strip carry
    // no ids: the page's ids are the view's own.
    for (const char* id : {"chat-messages", "chat-actions", "composer-images"}) EXPECT_FALSE(c.exists(id)) << id;
    c.type("composer", "draft A");
    const std::string picked = R"({"0123456789abcdef0123456789abcdef":{"path":"/tmp/a.png","state":"uploaded","key":"k","id":"img1"}})";
    app.set(d::C_PICKED, J(picked));
    const int64_t before = app.revision();

    p.open("cb");
    EXPECT_GT(app.revision(), before);
    EXPECT_EQ(c.attr("composer", "text"), "");
    EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");
    EXPECT_EQ(app.slot_json(d::C_PENDING_MESSAGE), "[]");
    EXPECT_EQ(attachments_strip_attr(c, "visible"), "false");
    c.type("composer", "draft B");

    p.open("ca");
    EXPECT_EQ(c.attr("composer", "text"), "draft A");
    EXPECT_EQ(app.slot_json(d::C_PICKED), picked);
    EXPECT_EQ(attachments_strip_attr(c, "visible"), "");
    EXPECT_NE(c.tree().find("已上传"), std::string::npos);
    p.open("cb");
    EXPECT_EQ(c.attr("composer", "text"), "draft B");
    EXPECT_EQ(app.slot_json(d::C_DRAFTS), R"({"ca":"draft A","cb":"draft B"})");

    // The page right after opening: following, nothing shown yet to jump to.
    EXPECT_EQ(app.slot_json(d::C_FOLLOW_LATEST), "true");
    EXPECT_EQ(c.attr("chat-jump-latest", "visible"), "false");
    // The paste hint and callback exist on every desktop platform, with the
    // platform's own key name.
    const std::string platform = text(halvex::app::prop(app.config(), "platform"));
    EXPECT_NE(c.tree().find(platform == "macos" ? "⌘V 粘贴图片" : "Ctrl+V 粘贴图片"), std::string::npos);
}

TEST(Conversation, TheFirstReplyRendersAndIdenticalRepliesDoNot) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.service().set_conversation(conversation_with(RUNNING, "[" + user_message("hello") + "]"));
    p.open();
    EXPECT_EQ(c.attr("run-status", "text"), "记账本 · " + text(halvex::ui::progress_title(J(RUNNING))));
    EXPECT_NE(c.tree().find("hello"), std::string::npos);
    EXPECT_EQ(app.slot_json(d::C_FIRST_HISTORY), "false");
    EXPECT_EQ(c.attr("send-pause", "icon"), "pause");
    EXPECT_EQ(c.attr("send-pause", "tooltip"), "暂停任务");
    // The keys, against an independent reading of the same reply.
    EXPECT_EQ(app.slot_json(d::C_PROGRESS_HASH), R"("[\"running\",\"r1\",\"coding\"]")");
    EXPECT_EQ(text(app.slot(d::C_MESSAGE_HASH)), sha256_hex_of(json(J("[" + user_message("hello") + "]"))));

    // A marker in the transcript survives an identical reply...
    Pval list = app.slot(d::C_MESSAGE_LIST);
    Pval marker = halvex::ui::ui_muted(S("marker"));
    halvex::ui::widget_call(marker, "setId", {S("marker")});
    halvex::ui::widget_call(list, "add", {marker});
    p.refresh();
    EXPECT_TRUE(c.exists("marker"));
    // ...and goes with the next change.
    p.service().set_conversation(conversation_with(RUNNING, "[" + user_message("hello") + "," + user_message("more") + "]"));
    p.refresh();
    EXPECT_FALSE(c.exists("marker"));
    EXPECT_NE(c.tree().find("more"), std::string::npos);

    // A reply without a run reads as a draft.
    p.service().set_conversation(R"({"id":"c1","title":"记账本","messages":[]})");
    p.refresh();
    EXPECT_EQ(c.attr("run-status", "text"), "记账本 · 等待需求");
    EXPECT_EQ(app.slot_json(d::C_RUN_STATE), "[]");
    EXPECT_EQ(c.attr("send-pause", "icon"), "arrow-up");

    // Nor does one whose run is not a record: the run state stays a record.
    p.service().set_conversation(R"({"id":"c1","title":"记账本","messages":[],"latest_run":"running"})");
    p.refresh();
    EXPECT_EQ(app.slot_json(d::C_RUN_STATE), "[]");
    EXPECT_EQ(c.attr("run-status", "text"), "记账本 · 等待需求");
}

TEST(Conversation, ARefreshFailureMarksTheProgressOfflineUntilTheNextReply) {
    Page p;
    auto& app = p.app();
    p.open();
    p.service().queue("GET /api/v1/conversations/c1", BackendReply::refusal(503, "\"unavailable\"", "服务暂不可用"));
    p.refresh();
    EXPECT_EQ(app.slot_json(d::C_PROGRESS_OFFLINE), "true");
    EXPECT_EQ(app.slot_json(d::C_POLLING), "false");
    EXPECT_EQ(app.notice(), "服务暂不可用");
    p.refresh();
    EXPECT_EQ(app.slot_json(d::C_PROGRESS_OFFLINE), "false");
}

// The backend goes away while a conversation is open: the refreshes retry
// without a word on the page, the answer that comes back changes nothing in
// the notice line, and when it stays away the notice that the retries are
// used up is shown; nothing was sent but the refreshes themselves.
TEST(Conversation, AnOutageIsToldOnlyWhenTheRetriesAreUsedUp) {
    const std::string poll = "GET /api/v1/conversations/c1";
    for (bool comes_back : {true, false}) {
        SCOPED_TRACE(comes_back ? "comes back" : "stays away");
        Page p;
        auto& app = p.app();
        p.open();
        const size_t before = app.client().backend().requests().size();
        p.service().set(poll, BackendReply::dropped());
        const size_t polls = app.count("/api/v1/conversations/c1");
        ASSERT_TRUE(app.until([&] { return app.count("/api/v1/conversations/c1") > polls + 3; }, 20000));
        EXPECT_EQ(app.notice(), "");
        if (comes_back) {
            p.service().set(poll, BackendReply::ok(p.service().conversation));
            const size_t now = app.count("/api/v1/conversations/c1");
            ASSERT_TRUE(app.until([&] { return app.count("/api/v1/conversations/c1") > now + 1; }, 20000));
            EXPECT_EQ(app.notice(), "");
        } else {
            ASSERT_TRUE(app.until([&] { return app.notice() == d::RETRIES_USED_NOTICE; }, 120000)) << app.notice();
            EXPECT_EQ(app.notice_colour(), "#AB394B");
        }
        // Only refreshes went out meanwhile: no change was sent, let alone twice.
        const auto& sent = app.client().backend().requests();
        for (size_t i = before; i < sent.size(); i++) EXPECT_EQ(sent[i].method, "GET") << sent[i].path;
    }
}

TEST(Conversation, ASendAcceptedMidFetchDropsThatFetch) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    const std::string path = "/api/v1/conversations/c1";
    // The next fetch answers slowly with a transcript from before the send.
    BackendReply slow = BackendReply::ok(conversation_with("", "[" + user_message("stale") + "]"));
    slow.fault = BackendReply::SLOW;
    // Slow enough that the send below is accepted first, also under the
    // sanitizers on a loaded machine.
    slow.slow_pieces = 3;
    slow.slow_gap_ms = 600;
    p.service().queue("GET " + path, slow);
    p.service().set("POST /api/v1/conversations/c1/messages", BackendReply::ok(RUNNING));
    const size_t gets = app.count(path);
    app.set(d::C_POLL_AT, tavun_pval_int(0));
    app.call("refreshConversation");
    ASSERT_TRUE(app.until([&] { return app.count(path) == gets + 1; }));
    c.type("composer", "go");
    c.click("send-pause");
    ASSERT_TRUE(app.until([&] { return app.slot_json(d::C_SENDING) == "false"; }));
    // Fetches after the send fail for now, so only the slow reply could
    // render anything.
    p.service().set("GET " + path, BackendReply::refusal(503, "\"unavailable\"", "服务暂不可用"));
    // The slow reply comes in and is dropped; the next tick fetches again.
    ASSERT_TRUE(app.until([&] { return app.count(path) >= gets + 2; }, 8000));
    settle(p, path, gets + 2);
    EXPECT_EQ(c.tree().find("stale"), std::string::npos);
    EXPECT_EQ(app.slot_json(d::C_DETAIL).find("stale"), std::string::npos);
    EXPECT_EQ(c.attr("composer", "text"), "");
    // Once the service answers again, its transcript shows.
    {
        std::lock_guard<std::mutex> lock(p.service().m);
        p.service().fixed.clear();
    }
    p.service().set_conversation(conversation_with(RUNNING, "[" + user_message("fresh") + "]"));
    p.refresh();
    EXPECT_NE(c.tree().find("fresh"), std::string::npos);
}

TEST(Conversation, AFailedSendKeepsItsKeysAndAnEditMakesNewOnes) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    const std::string path = "/api/v1/conversations/c1/messages";
    p.service().queue("POST " + path, BackendReply::refusal(502, "\"upstream\"", "网络不稳定"));
    p.service().queue("POST " + path, BackendReply::refusal(502, "\"upstream\"", "网络不稳定"));
    c.type("composer", "  hello  ");
    c.click("send-pause");
    // A second click while the first is in flight does nothing.
    c.click("send-pause");
    settle(p, path, 1);
    EXPECT_EQ(app.notice(), "网络不稳定");
    EXPECT_EQ(c.attr("composer", "text"), "  hello  ");
    EXPECT_EQ(c.attr("composer", "enabled"), "");
    c.click("send-pause");
    settle(p, path, 2);
    c.type("composer", "!");
    c.click("send-pause");
    settle(p, path, 3);
    auto sent = app.requests(path);
    ASSERT_EQ(sent.size(), 3u);
    const std::string id0 = text(tavun_array_get_quiet(J(sent[0].body), S("client_message_id")));
    EXPECT_EQ(sent[0].body, R"({"text":"hello","attachment_ids":[],"client_message_id":")" + id0 + "\"}");
    EXPECT_EQ(sent[1].body, sent[0].body);
    EXPECT_EQ(sent[1].header("idempotency-key"), sent[0].header("idempotency-key"));
    EXPECT_EQ(sent[0].header("idempotency-key").size(), 32u);
    EXPECT_NE(sent[0].header("idempotency-key"), id0);
    EXPECT_EQ(body_member(sent[2], "text"), "\"hello  !\"");
    EXPECT_NE(body_member(sent[2], "client_message_id"), "\"" + id0 + "\"");
    EXPECT_NE(sent[2].header("idempotency-key"), sent[0].header("idempotency-key"));
}

TEST(Conversation, TheSendRefusals) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    struct Case {
        const char* name;
        const char* text;
        const char* picked;
        const char* notice;
    } cases[] = {
        {"only spaces", "   ", "[]", "请输入文字或添加图片"},
        {"an upload still running", "x", R"({"a":{"path":"/p","state":"uploading","key":"k"}})", "请等待图片上传完成"},
        {"a failed upload", "x", R"({"a":{"path":"/p","state":"failed","key":"k"}})", "请等待图片上传完成"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        halvex::ui::widget_call(app.slot(d::C_COMPOSER), "setText", {S(k.text)});
        app.set(d::C_PICKED, J(k.picked));
        app.call("sendOrStop");
        EXPECT_EQ(app.notice(), k.notice);
        EXPECT_EQ(app.slot_json(d::C_PENDING_MESSAGE), "[]");
    }
    c.advance(500);
    EXPECT_EQ(app.count("/api/v1/conversations/c1/messages"), 0u);

    // An answer in "awaiting_answer" carries the inquiry only when it is text.
    app.set(d::C_PICKED, J(R"({"a":{"path":"/p","state":"uploaded","key":"k","id":"img1"}})"));
    halvex::ui::widget_call(app.slot(d::C_COMPOSER), "setText", {S("yes")});
    app.set(d::C_RUN_STATE, J(R"({"id":"r1","state":"awaiting_answer","inquiry_id":"q1"})"));
    app.call("sendOrStop");
    settle(p, "/api/v1/conversations/c1/messages", 1);
    auto sent = app.requests("/api/v1/conversations/c1/messages");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body_member(sent[0], "attachment_ids"), R"(["img1"])");
    EXPECT_EQ(body_member(sent[0], "inquiry_id"), "\"q1\"");
}

TEST(Conversation, StopPostsAnEmptyObjectToTheRunsStopPath) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.service().set_conversation(conversation_with(R"({"id":"r/1","state":"running"})"));
    p.open();
    // Submitting from the composer never stops a run.
    app.call("submitComposer");
    c.click("send-pause");
    EXPECT_EQ(c.attr("send-pause", "enabled"), "false");
    EXPECT_EQ(c.attr("send-pause", "tooltip"), "正在请求暂停");
    c.click("send-pause");
    const std::string stop = "/api/v1/runs/r%2F1/stop";
    settle(p, stop, 1);
    auto sent = app.requests(stop);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].header("idempotency-key").size(), 32u);
    EXPECT_EQ(app.slot_json(d::C_PAUSE_PENDING), "false");

    // "stop_requested" until the service says otherwise; the next fetch's
    // state is the service's.
    p.service().set_conversation(conversation_with(R"({"id":"r/1","state":"stop_requested"})"));
    p.refresh();
    EXPECT_EQ(c.attr("send-pause", "enabled"), "false");
    EXPECT_EQ(c.attr("send-pause", "tooltip"), "正在请求暂停");

    // A run id that is a step in the path is never sent.
    p.service().set_conversation(conversation_with(R"({"id":"..","state":"running"})"));
    p.refresh();
    const size_t before = c.backend().requests().size();
    c.click("send-pause");
    c.advance(500);
    EXPECT_EQ(c.backend().requests().size(), before);
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
}

TEST(Conversation, ConversationIdsArePercentEncodedOrRefused) {
    Page p;
    auto& app = p.app();
    p.open("a/b?c");
    EXPECT_GE(app.count("/api/v1/conversations/a%2Fb%3Fc"), 1u);
    app.call("openConversation", {S("..")});
    p.client().advance(500);
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
    for (const auto& r : p.client().backend().requests()) EXPECT_EQ(r.path.find("/.."), std::string::npos) << r.path;
}

TEST(Conversation, APendingMessageSettlesOnTheTrimmedComposerText) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    const std::string path = "/api/v1/conversations/c1/messages";
    // The send fails, but reached the service.
    p.service().queue("POST " + path, BackendReply::refusal(504, "\"timeout\"", "超时"));
    c.type("composer", "x");
    halvex::ui::widget_call(app.slot(d::C_COMPOSER), "setText", {S("  hi there \t\n")});
    c.click("send-pause");
    settle(p, path, 1);
    const std::string id = text(tavun_array_get_quiet(app.slot(d::C_PENDING_MESSAGE), S("client_message_id")));
    ASSERT_EQ(id.size(), 32u);
    // A reply without it changes nothing.
    p.service().set_conversation(conversation_with("", "[" + user_message("other", "0123") + "]"));
    p.refresh();
    EXPECT_EQ(text(halvex::ui::widget_call(app.slot(d::C_COMPOSER), "getText", {})), "  hi there \t\n");
    EXPECT_NE(app.slot_json(d::C_PENDING_MESSAGE), "[]");
    // The service's history shows it: the composer, which still holds the
    // sent text untrimmed, is emptied and nothing is sent twice.
    p.service().set_conversation(conversation_with("", "[" + user_message("hi there", id) + "]"));
    p.refresh();
    EXPECT_EQ(c.attr("composer", "text"), "");
    EXPECT_EQ(app.slot_json(d::C_PENDING_MESSAGE), "[]");
    EXPECT_EQ(app.slot_json(d::C_DRAFTS), R"({"c1":""})");

    // Typed something new meanwhile: the composer keeps it.
    p.service().queue("POST " + path, BackendReply::refusal(504, "\"timeout\"", "超时"));
    c.type("composer", "second");
    c.click("send-pause");
    settle(p, path, 2);
    const std::string id2 = text(tavun_array_get_quiet(app.slot(d::C_PENDING_MESSAGE), S("client_message_id")));
    c.type("composer", " and more");
    p.service().set_conversation(conversation_with("", "[" + user_message("second", id2) + "]"));
    p.refresh();
    EXPECT_EQ(c.attr("composer", "text"), "second and more");
    EXPECT_EQ(app.slot_json(d::C_PENDING_MESSAGE), "[]");
}

// The same with images: the strip, the pasted files and the rest of the
// pipeline (the transcript, the run state) follow the settled message.
TEST(Conversation, APendingMessageWithImagesSettles) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.service().set("POST /api/v1/attachments", BackendReply::ok(R"({"id":"img1"})"));
    p.open();
    const std::string path = "/api/v1/conversations/c1/messages";
    const std::string dir = p.data_dir();
    auto paste = [&](size_t uploads) {
        clipboard_image(8, 6);
        app.call("pasteImage");
        EXPECT_TRUE(app.settle("/api/v1/attachments", uploads));
        Pval picked = app.slot(d::C_PICKED);
        return dir + "/clipboard-" + text(tavun_array_iter_key(picked, tavun_array_count(picked) - 1)) + ".png";
    };
    auto send_unanswered = [&](size_t sends) {
        p.service().queue("POST " + path, BackendReply::refusal(504, "\"timeout\"", "超时"));
        c.click("send-pause");
        EXPECT_TRUE(app.settle(path, sends));
        return text(tavun_array_get_quiet(app.slot(d::C_PENDING_MESSAGE), S("client_message_id")));
    };
    struct Case {
        const char* name;
        bool edited;  // an image and more text added after the send
    } cases[] = {{"the composer as sent", false}, {"edited after the send", true}};
    size_t uploads = 0, sends = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string file = paste(++uploads);
        c.type("composer", "look");
        const std::string id = send_unanswered(++sends);
        ASSERT_EQ(id.size(), 32u);
        std::string added;
        if (k.edited) {
            added = paste(++uploads);
            c.type("composer", " again");
        }
        app.call("flash", {S("")});
        p.service().set_conversation(conversation_with(R"({"id":"r1","state":"running"})",
                                                       "[" + user_message("look", id) + "," +
                                                           user_message(k.edited ? "answer2" : "answer1") + "]"));
        p.refresh();
        EXPECT_EQ(app.notice(), "");
        EXPECT_EQ(app.slot_json(d::C_PENDING_MESSAGE), "[]");
        EXPECT_NE(c.tree().find(k.edited ? "answer2" : "answer1"), std::string::npos);
        EXPECT_EQ(c.attr("send-pause", "tooltip"), "暂停任务");
        if (!k.edited) {
            EXPECT_EQ(c.attr("composer", "text"), "");
            EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");
            EXPECT_EQ(attachments_strip_attr(c, "visible"), "false");
            EXPECT_EQ(file_mode(file), -1);
            EXPECT_EQ(app.slot_json(d::C_DRAFTS), R"({"c1":""})");
        } else {
            EXPECT_EQ(c.attr("composer", "text"), "look again");
            EXPECT_EQ(tavun_array_count(app.slot(d::C_PICKED)), 2u);
            EXPECT_EQ(attachments_strip_attr(c, "visible"), "");
            EXPECT_NE(file_mode(file), -1);
            EXPECT_NE(file_mode(added), -1);
        }
        p.service().set_conversation(conversation_with(""));
        p.refresh();
    }
}

// At 800 x 600 the open "成果" drawer covers the right part of the page,
// the send button included, but leaves the composer's left part in view:
// a press there focuses the composer and its keys work as anywhere (typed
// text, Backspace, Ctrl+V, an input method's commit), while Tab passes the
// covered send button by. Closed, the drawer covers nothing; beside the
// chat on a wide page it covers nothing either.
TEST(Conversation, KeysFollowTheFocusBesideTheOpenDrawer) {
    constexpr uint32_t MOD_PRIMARY = 2;
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    halvex::ui::widget_call(c.window_value(), "setSize", {tavun_pval_int(800), tavun_pval_int(600)});
    c.advance(500);
    ASSERT_EQ(c.attr("show-delivery", "qv:hidden"), "");
    c.click("show-delivery");
    ASSERT_EQ(c.attr("desktop-delivery-panel", "qv:hidden"), "");
    const Box composer = c.box("composer"), drawer = c.box("desktop-delivery-panel");
    ASSERT_GT(drawer.x, composer.x + 40);
    ASSERT_GT(composer.x + composer.width, drawer.x);
    const int64_t x = composer.x + 20, y = composer.cy();
    ui_pointer_event(c.window_value(), S("down"), tavun_pval_int(x), tavun_pval_int(y), tavun_pval_int(0));
    ui_pointer_event(c.window_value(), S("up"), tavun_pval_int(x), tavun_pval_int(y), tavun_pval_int(0));
    ui_drain_main_queue();
    EXPECT_EQ(c.attr("composer", "qv:focused"), "1");
    ui_canvas_type_text(c.window_value(), S("做一个记账本"));
    ui_drain_main_queue();
    EXPECT_EQ(c.attr("composer", "text"), "做一个记账本");
    c.press_key("Backspace");
    EXPECT_EQ(c.attr("composer", "text"), "做一个记账");
    // The clipboard holds text alone (an earlier test may have left an
    // image there, which the composer would take instead).
    tavun::ui::input::reset_in_process_clipboard();
    Pval pasted = S("簿");
    tavun_call_static_dynamic("Clipboard", 9, "setText", 7, &pasted, 1);
    ui_key_event(c.window_value(), S("V"), tavun_pval_int(MOD_PRIMARY));
    ui_drain_main_queue();
    EXPECT_EQ(c.attr("composer", "text"), "做一个记账簿");
    c.commit_composition("ben", "本");
    EXPECT_EQ(c.attr("composer", "text"), "做一个记账簿本");

    c.press_key("Tab");
    EXPECT_EQ(c.attr("attach-image", "qv:focused"), "1");
    c.press_key("Tab");
    EXPECT_EQ(c.attr("send-pause", "qv:focused"), "");
    EXPECT_EQ(c.attr("hide-delivery", "qv:focused"), "1");
    c.press_key("Enter");
    c.advance(500);
    EXPECT_EQ(app.count("/api/v1/conversations/c1/messages"), 0u);
    EXPECT_EQ(c.attr("composer", "text"), "做一个记账簿本");
    // Enter pressed the focused "收起成果": the drawer is closed and the
    // send button is in view again.
    EXPECT_EQ(c.attr("desktop-delivery-panel", "qv:hidden"), "1");
    EXPECT_EQ(c.attr("show-delivery", "qv:focused"), "1");
    c.click("composer");
    c.press_key("Tab");
    c.press_key("Tab");
    EXPECT_EQ(c.attr("send-pause", "qv:focused"), "1");

    halvex::ui::widget_call(c.window_value(), "setSize", {tavun_pval_int(1240), tavun_pval_int(600)});
    c.advance(500);
    ASSERT_EQ(c.attr("desktop-delivery-panel", "qv:hidden"), "");
    c.click("composer");
    c.press_key("Tab");
    c.press_key("Tab");
    EXPECT_EQ(c.attr("send-pause", "qv:focused"), "1");
}

TEST(Conversation, HistoryFollowsWithin48PixelsOfTheEnd) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    std::vector<std::string> lines;
    auto transcript = [&] {
        std::string out = "[";
        for (size_t i = 0; i < lines.size(); i++) out += (i ? "," : "") + user_message(lines[i]);
        return conversation_with(RUNNING, out + "]");
    };
    for (int i = 0; i < 40; i++) lines.push_back("line" + std::to_string(i));
    p.service().set_conversation(transcript());
    p.open();
    Pval scroll = app.slot(d::C_MESSAGE_SCROLL);
    struct Case {
        int64_t above_end;
        bool follows;
    } cases[] = {{48, true}, {49, false}, {0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.above_end);
        ui_canvas_render(c.window_value());
        const int64_t content = tavun::std_lib::intval(tavun_array_get_quiet(
            halvex::ui::widget_call(app.slot(d::C_HISTORY_CONTENT), "getBounds", {}), S("height")));
        const int64_t viewport =
            tavun::std_lib::intval(tavun_array_get_quiet(halvex::ui::widget_call(scroll, "getBounds", {}), S("height")));
        ASSERT_GT(content - viewport, 100);
        halvex::ui::widget_call(scroll, "setScroll", {tavun_pval_int(content - viewport - k.above_end)});
        lines.push_back("line" + std::to_string(lines.size()));
        p.service().set_conversation(transcript());
        p.refresh();
        EXPECT_EQ(app.slot_json(d::C_FOLLOW_LATEST), k.follows ? "true" : "false");
        EXPECT_EQ(c.attr("chat-jump-latest", "visible"), k.follows ? "false" : "");
    }
    // The jump button hides itself and follows again.
    app.set(d::C_FOLLOW_LATEST, tavun_pval_bool(false));
    app.call("historyChanged");
    EXPECT_EQ(c.attr("chat-jump-latest", "visible"), "");
    c.click("chat-jump-latest");
    EXPECT_EQ(c.attr("chat-jump-latest", "visible"), "false");
    EXPECT_EQ(app.slot_json(d::C_FOLLOW_LATEST), "true");
}

TEST(Conversation, GoldenFrames) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    const std::string messages = "[" + user_message("做一个记账本，可以按月份统计支出") +
                                 R"(,{"id":"m2","role":"assistant","content":{"text":"好的，我先给出方案：按月份汇总、分类统计和导出表格。"}}])";
    p.service().set_conversation(conversation_with(R"({"id":"r1","state":"awaiting_review","progress":{"current":"design"}})",
                                                   messages, R"({"id":"d1","run_id":"r1","content_hash":"h1","version":1})"));
    p.open();
    // One uploaded image in the strip: a small PNG of the client's own kind.
    const std::string image = c.root() / "ref.png";
    Pval gd = tavun::compiled::call("imagecreatetruecolor", {tavun_pval_int(40), tavun_pval_int(40)});
    tavun::compiled::call("imagefill", {gd, tavun_pval_int(0), tavun_pval_int(0), tavun_pval_int(0x4664D2)});
    tavun::compiled::call("imagepng", {gd, S(image)});
    app.set(d::C_PICKED, J(R"({"0123456789abcdef0123456789abcdef":{"path":")" + image +
                           R"(","state":"uploaded","key":"k","id":"img1"}})"));
    app.call("renderPicked");
    c.type("composer", "把分类改成可自定义");
    expect_widget_golden(app.slot(d::C_ROOT).payload, "conversation_review");

    // A running run: the pause control, the progress box and no actions.
    p.service().set_conversation(conversation_with(RUNNING, messages));
    p.refresh();
    app.set(d::C_PICKED, J("[]"));
    app.call("renderPicked");
    app.call("flash", {S("发布已进入队列，状态将在会话中更新"), tavun_pval_bool(true)});
    expect_widget_golden(app.slot(d::C_ROOT).payload, "conversation_running");
}
