// Drafts: captured from an open composer, written through the draft store,
// restored by a client started again, dropped when emptied, replaced when
// another user signs in; and the clipboard files only the client's own
// pasted images may delete.
#include <sys/stat.h>

#include <fstream>

#include "conversation_fixture.h"

using namespace conversation_test;

namespace {

BackendReply empty_list(const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); }

std::string stored(Pval config, const char* user) {
    return json(halvex::app::draft_store_load(halvex::app::draft_store_new(config), S(user)));
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(DesktopDrafts, StoredAndRestoredAcrossARestart) {
    // The default build's platform (the Linux desktop): drafts are kept
    // between runs there, the session is not.
    Desktop app(empty_list);
    EXPECT_EQ(json(halvex::app::prop(halvex::app::session_store_new(app.config(), S("user")), "persistent")), "false");
    app.sign_in_as("{\"id\":7}");
    app.set(d::C_CONVERSATION, S("c1"));
    app.set(d::C_SECTION, S("creation"));
    app.set(d::C_COMPOSER, halvex::ui::make_widget("TextArea", {S("hello")}));
    app.set(d::C_PICKED, J("{\"0123456789abcdef0123456789abcdef\":{\"path\":\"/tmp/p.png\",\"state\":\"uploaded\",\"key\":\"k\"}}"));
    app.call("saveDraft");
    EXPECT_EQ(app.slot_json(d::C_DRAFT_USER), "\"7\"");
    EXPECT_EQ(app.slot_json(d::C_DRAFTS), "{\"c1\":\"hello\"}");
    // The same conversation while another section is on show: nothing.
    halvex::ui::widget_call(app.slot(d::C_COMPOSER), "setText", {S("changed")});
    app.set(d::C_SECTION, S("apps"));
    app.call("saveDraft");
    EXPECT_EQ(app.slot_json(d::C_DRAFTS), "{\"c1\":\"hello\"}");

    // A client started again on the same data restores them lazily.
    g_held = d::controller_new(halvex::app::client_config_new(Pval{0, 0}));
    tavun_object_set_prop(g_held.payload, g_held.tag, d::C_USER, J("{\"id\":7}"));
    tavun_call_method_dynamic(g_held, "saveDraft", 9, nullptr, 0);
    EXPECT_EQ(json(tavun_object_get_prop(g_held.payload, g_held.tag, d::C_DRAFTS)), "{\"c1\":\"hello\"}");
    EXPECT_EQ(json(tavun_object_get_prop(g_held.payload, g_held.tag, d::C_CONVERSATION_DRAFTS)),
              "{\"c1\":{\"picked\":{\"0123456789abcdef0123456789abcdef\":{\"path\":\"/tmp/p.png\",\"state\":"
              "\"uploaded\",\"key\":\"k\"}},\"pending\":[]}}");
    g_held = tavun_pval_null();

    // Another user: that user's drafts replace the maps; the first user's
    // unsaved change is written nowhere.
    app.set(d::C_SECTION, S("creation"));
    app.call("changeDraft", {S("second")});
    EXPECT_NE(stored(app.config(), "7").find("second"), std::string::npos);
    app.set(d::C_USER, J("{\"id\":8}"));
    app.call("saveDraft");
    EXPECT_EQ(app.slot_json(d::C_DRAFT_USER), "\"8\"");
    EXPECT_EQ(stored(app.config(), "8"), "{\"c1\":{\"text\":\"changed\",\"picked\":{\"0123456789abcdef0123456789abcdef\":{\"path\":\"/tmp/p.png\",\"state\":\"uploaded\",\"key\":\"k\"}},\"pending\":[]}}");

    // Emptied of text, images and the pending message: the conversation
    // leaves the store, and with it the user's last draft.
    app.set(d::C_USER, J("{\"id\":7}"));
    app.call("saveDraft");
    app.set(d::C_PICKED, J("[]"));
    app.call("changeDraft", {S("")});
    EXPECT_EQ(stored(app.config(), "7"), "[]");
    EXPECT_EQ(app.slot_json(d::C_DRAFTS), "{\"c1\":\"\"}");
}

TEST(DesktopDrafts, OnlyTheClientsOwnClipboardFilesAreDeleted) {
    Desktop app(empty_list);
    const std::string data = text(halvex::app::prop(app.config(), "dataDirectory"));
    std::system(("mkdir -p '" + data + "'").c_str());
    const std::string own = "0123456789abcdef0123456789abcdef";
    const std::string upper = "0123456789ABCDEF0123456789abcdef";
    const std::string short_id = own.substr(1);
    const std::string other = "fedcba9876543210fedcba9876543210";
    auto clip = [&](const std::string& id) { return data + "/clipboard-" + id + ".png"; };
    const std::string picked_from_disk = data + "/photo.png";
    for (const std::string& p : {clip(own), clip(upper), clip(short_id), clip(other), picked_from_disk})
        std::ofstream(p) << "png";
    EXPECT_EQ(text(app.call("pastedImagePath", {S(own)})), clip(own));
    std::string images = "{";
    images += "\"" + own + "\":{\"path\":\"" + clip(own) + "\"},";
    images += "\"" + upper + "\":{\"path\":\"" + clip(upper) + "\"},";
    images += "\"" + short_id + "\":{\"path\":\"" + clip(short_id) + "\"},";
    images += "\"" + other + "\":{\"path\":\"" + picked_from_disk + "\"},";
    images += "\"" + other + "x\":{},";
    images += "\"abc\":{\"path\":\"" + clip(other) + "\"}}";
    app.call("releasePastedImages", {J(images)});
    EXPECT_FALSE(file_exists(clip(own)));
    for (const std::string& p : {clip(upper), clip(short_id), clip(other), picked_from_disk})
        EXPECT_TRUE(file_exists(p)) << p;
    // A pasted id without a path, and a file already gone: nothing.
    app.call("releasePastedImages", {J("{\"" + other + "\":{}}")});
    app.call("releasePastedImages", {J("{\"" + own + "\":{\"path\":\"" + clip(own) + "\"}}")});
    EXPECT_TRUE(file_exists(clip(other)));
}

// What a user does: sign in on the sign-in page, open the conversation,
// type into the composer and paste an image with the primary modifier and
// V; then quit and start again. This build's platform (the Linux desktop,
// as the macOS one) keeps no session, so the start shows the sign-in page
// and asks the backend nothing; the draft is kept: after signing in again,
// the text, the uploaded image and its file come back. Signing out keeps
// the next start on the sign-in page too.
TEST(DesktopDrafts, TypedTextAndAPastedImageSurviveQuittingAndStartingAgain) {
    constexpr uint32_t MOD_PRIMARY = 2;
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.service().set("POST /api/v1/auth/login",
                    BackendReply::ok(R"({"token":"tok-7","identity":{"id":7,"nickname":"Ada"}})"));
    p.service().set("POST /api/v1/attachments", BackendReply::ok(R"({"id":"img07"})"));
    p.service().set("GET /api/v1/account", BackendReply::ok(R"({"id":7,"nickname":"Ada"})"));
    EXPECT_EQ(json(halvex::app::prop(halvex::app::session_store_new(app.config(), S("user")), "persistent")), "false");
    auto sign_in = [&](size_t logins) {
        c.type("auth-email", "ada@example.com");
        c.type("auth-password", "pw");
        c.click("auth-submit");
        ASSERT_TRUE(app.settle("/api/v1/auth/login", logins));
        ASSERT_EQ(app.slot_json(d::C_USER), R"({"id":7,"nickname":"Ada"})");
        const size_t before = app.count("/api/v1/conversations/c1");
        app.call("openConversation", {S("c1")});
        ASSERT_TRUE(app.settle("/api/v1/conversations/c1", before + 1));
    };
    sign_in(1);
    c.type("composer", "记得加上月度汇总");
    Pval image = tavun::compiled::call("imagecreate", {tavun_pval_int(64), tavun_pval_int(48)});
    tavun::compiled::call("imagecolorallocate", {image, tavun_pval_int(40), tavun_pval_int(90), tavun_pval_int(200)});
    tavun_call_static_dynamic("Clipboard", 9, "setImage", 8, &image, 1);
    c.focus("composer");
    ui_key_event(c.window_value(), S("V"), tavun_pval_int(MOD_PRIMARY));
    ui_drain_main_queue();
    ASSERT_TRUE(app.settle("/api/v1/attachments"));
    Pval picked = app.slot(d::C_PICKED);
    ASSERT_EQ(tavun_array_count(picked), 1u);
    const std::string id = text(tavun_array_iter_key(picked, 0));
    const std::string path = p.data_dir() + "/clipboard-" + id + ".png";
    const std::string before = app.slot_json(d::C_PICKED);
    EXPECT_NE(before.find("\"state\":\"uploaded\""), std::string::npos) << before;
    EXPECT_NE(before.find("\"id\":\"img07\""), std::string::npos) << before;
    const std::string png = file_bytes(path);
    EXPECT_EQ(png.substr(1, 3), "PNG");

    app.restart();
    EXPECT_TRUE(c.exists("auth-submit")) << c.tree();
    EXPECT_EQ(app.count("/api/v1/account"), 0u);
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
    sign_in(2);
    EXPECT_EQ(c.attr("composer", "text"), "记得加上月度汇总");
    EXPECT_EQ(app.slot_json(d::C_PICKED), before);
    EXPECT_EQ(file_bytes(path), png);
    EXPECT_NE(c.tree().find("已上传"), std::string::npos);

    // Signing out clears the kept session: the next start is the sign-in
    // page, with no request.
    app.call("account");
    ASSERT_TRUE(c.exists("account-settings"));
    c.click("account-settings");
    c.click("logout");
    ASSERT_TRUE(c.answer_dialog("退出"));
    app.settle("/api/v1/auth/logout");
    app.restart();
    EXPECT_TRUE(c.exists("auth-submit")) << c.tree();
    EXPECT_EQ(app.count("/api/v1/account"), 0u);
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
}

// A message whose send was handed to the transport is no draft: a client
// ended before the reply (kill -9) starts again without the text in the
// composer, so nothing invites a duplicate beside the message the service
// got; the history settles it. Where the service never got it, the text
// comes back into the composer, and a refused send keeps it as a draft:
// nothing typed is lost.
TEST(DesktopDrafts, ASendHandedOverIsNoDraftAndAFailedOneComesBack) {
    const std::string path = "/api/v1/conversations/c1/messages";
    struct Case {
        const char* label;
        bool service_got_it;
        const char* composer_after_refresh;
    };
    const Case cases[] = {{"the service got it", true, ""}, {"the service never got it", false, "hello"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Page p;
        auto& app = p.app();
        auto& c = p.client();
        p.open();
        // The reply is slow enough that the client ends before it comes.
        BackendReply slow = BackendReply::ok(R"({"id":"r1","state":"running"})");
        slow.fault = BackendReply::SLOW;
        slow.slow_pieces = 2;
        slow.slow_gap_ms = 1500;
        p.service().set("POST " + path, slow);
        c.type("composer", "hello");
        c.click("send-pause");
        ASSERT_TRUE(app.until([&] { return app.count(path) == 1; }));
        const std::string id = text(tavun_array_get_quiet(J(app.requests(path)[0].body), S("client_message_id")));
        if (k.service_got_it)
            p.service().set_conversation(conversation_with("", "[" + user_message("hello", id) + "]"));
        // What a client ended now leaves: the pending message, no text.
        const std::string kept = stored(app.config(), "1");
        EXPECT_NE(kept.find("\"text\":\"\""), std::string::npos) << kept;
        EXPECT_NE(kept.find(id), std::string::npos) << kept;

        app.restart();
        app.sign_in_as("{\"id\":1}");
        const size_t gets = app.count("/api/v1/conversations/c1");
        app.call("openConversation", {S("c1")});
        EXPECT_EQ(c.attr("composer", "text"), "");
        app.settle("/api/v1/conversations/c1", gets + 1);
        EXPECT_EQ(c.attr("composer", "text"), k.composer_after_refresh);
        if (k.service_got_it) {
            const std::string xml = c.tree(), shown = "<Text text=\"hello\"";
            EXPECT_NE(xml.find(shown), std::string::npos) << xml;
            EXPECT_EQ(xml.find(shown, xml.find(shown) + 1), std::string::npos) << xml;
            EXPECT_EQ(app.slot_json(d::C_PENDING_MESSAGE), "[]");
        } else {
            EXPECT_NE(stored(app.config(), "1").find("\"text\":\"hello\""), std::string::npos);
        }
    }
    // A send the service takes: nothing of it stays in the store.
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    p.service().set("POST " + path, BackendReply::ok(R"({"id":"r1","state":"running"})"));
    c.type("composer", "taken");
    c.click("send-pause");
    app.settle(path);
    EXPECT_EQ(c.attr("composer", "text"), "");
    EXPECT_EQ(stored(app.config(), "1"), "[]");
    // A send the service refuses: the composer keeps the text, and so does
    // the stored draft.
    p.service().set("POST " + path, BackendReply::refusal(422, "\"invalid\"", "内容不合规"));
    c.type("composer", "again");
    c.click("send-pause");
    app.settle(path);
    EXPECT_EQ(c.attr("composer", "text"), "again");
    EXPECT_NE(stored(app.config(), "1").find("\"text\":\"again\""), std::string::npos);
}
