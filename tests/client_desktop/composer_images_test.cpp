// Composer images: the file dialog, the clipboard's image with its limits
// and private file, six images at most, the upload's multipart bytes (read
// back by python3's email parser), the strip's states, results that arrive
// after a page change, and a result that arrives after a sign-out.
#include "conversation_fixture.h"
#define CHMOD_REFUSAL_DEFINES_CHMOD
#include "support/chmod_refusal.h"
#include "device/files.h"
#include "ui/input/clipboard.h"

using namespace conversation_test;

namespace {

constexpr const char* UPLOAD = "/api/v1/attachments";

// A PNG of random pixels, written by python3, as the clipboard's image:
// incompressible, so the client's own PNG of it is larger than 10 MiB.
void clipboard_noise(const std::string& dir) {
    const std::string file = dir + "/noise.png";
    const std::string cmd = "python3 -c \"import zlib,struct,os\n"
                            "w=h=1900\n"
                            "raw=b''.join(b'\\\\x00'+os.urandom(w*3) for _ in range(h))\n"
                            "c=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                            "open('" + file + "','wb').write(b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))+c(b'IDAT',zlib.compress(raw,1))+c(b'IEND',b''))\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Pval image = tavun::compiled::call("imagecreatefrompng", {S(file)});
    tavun_call_static_dynamic("Clipboard", 9, "setImage", 8, &image, 1);
}

}  // namespace

TEST(ComposerImages, PastedImagesWithTheirLimits) {
    REQUIRE_TOOL("python3");
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    const std::string dir = p.data_dir();
    struct Case {
        int64_t width, height;
        const char* notice;
    } refused[] = {{8193, 1, "图片尺寸超过限制"}, {1, 8193, "图片尺寸超过限制"}, {8000, 4001, "图片尺寸超过限制"}};
    for (const Case& k : refused) {
        SCOPED_TRACE(k.width * 100000 + k.height);
        clipboard_image(k.width, k.height);
        app.call("pasteImage");
        EXPECT_EQ(app.notice(), k.notice);
        EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");
    }
    // 8192 x 3906 is 31,997,952 pixels: within both limits.
    clipboard_image(8192, 3906);
    app.call("flash", {S("")});
    app.call("pasteImage");
    EXPECT_EQ(app.notice(), "");
    ASSERT_EQ(tavun_array_count(app.slot(d::C_PICKED)), 1u);
    ASSERT_TRUE(app.settle(UPLOAD));
    c.click_label("移除");
    EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");
    tavun::ui::input::reset_in_process_clipboard();
    app.call("pasteImage");
    EXPECT_EQ(app.notice(), "剪贴板中的图片无法读取");
    clipboard_noise(dir);
    app.call("pasteImage");
    EXPECT_EQ(app.notice(), "图片超过10MiB");
    EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");

    // An image within the limits: a file of the client's own with the
    // default mode, in the strip, uploading.
    clipboard_image(64, 48);
    app.call("pasteImage");
    Pval picked = app.slot(d::C_PICKED);
    ASSERT_EQ(tavun_array_count(picked), 1u);
    const std::string id = text(tavun_array_iter_key(picked, 0));
    const std::string path = dir + "/clipboard-" + id + ".png";
    EXPECT_EQ(text(tavun_array_get_quiet(tavun_array_iter_val(picked, 0), S("path"))), path);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(file_mode(path), static_cast<int>(0666 & ~mask));
    EXPECT_EQ(file_bytes(path).substr(1, 3), "PNG");
    EXPECT_NE(c.tree().find("上传中…"), std::string::npos);
    // Nothing else was left in the data directory by the refusals.
    EXPECT_EQ(std::system(("test $(ls '" + dir + "' | grep -c clipboard-) -eq 1").c_str()), 0);
    const std::string id_key = json(tavun_array_get_quiet(tavun_array_iter_val(picked, 0), S("key")));
    EXPECT_NE(id_key, "\"" + id + "\"") << "the upload key is not the local id";
    ASSERT_TRUE(app.settle(UPLOAD, 2));

    // A second paste: its own id, file and upload key.
    app.call("pasteImage");
    picked = app.slot(d::C_PICKED);
    ASSERT_EQ(tavun_array_count(picked), 2u);
    const std::string id2 = text(tavun_array_iter_key(picked, 1));
    EXPECT_NE(id2, id);
    EXPECT_EQ(file_mode(dir + "/clipboard-" + id2 + ".png"), static_cast<int>(0666 & ~mask));
    EXPECT_NE(json(tavun_array_get_quiet(tavun_array_iter_val(picked, 1), S("key"))),
              json(tavun_array_get_quiet(tavun_array_iter_val(picked, 0), S("key"))));
    ASSERT_TRUE(app.settle(UPLOAD, 3));
    c.click_label("移除", 1);
    // A data folder that refuses chmod takes the paste the same way.
    app.call("flash", {S("")});
    {
        chmod_refusal::Refused refused;
        app.call("pasteImage");
    }
    EXPECT_EQ(app.notice(), "");
    ASSERT_EQ(tavun_array_count(app.slot(d::C_PICKED)), 2u);
    ASSERT_TRUE(app.settle(UPLOAD, 4));
    c.click_label("移除", 1);

    // Removing a pasted image deletes its file.
    c.click_label("移除");
    EXPECT_EQ(file_mode(path), -1);
    EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");
    EXPECT_EQ(attachments_strip_attr(c, "visible"), "false");
}

TEST(ComposerImages, SixImagesAtMostAndOneDialogAtATime) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    const std::string file = p.client().root() / "chosen.png";
    write_file(file, "png bytes");
    // Picking twice in a row opens one dialog; pasting meanwhile does nothing.
    c.answer_file_dialog(file);
    c.answer_file_dialog(file);
    app.call("pickImage");
    app.call("pickImage");
    clipboard_image(4, 4);
    app.call("pasteImage");
    EXPECT_EQ(tavun::device::files::queued_answers(), 1u) << "one dialog";
    tavun::device::files::clear_answers();
    ASSERT_TRUE(app.until([&] { return app.slot_json(d::C_PICKING_IMAGE) == "false"; }));
    EXPECT_EQ(tavun_array_count(app.slot(d::C_PICKED)), 1u);
    // Cancelling leaves the images as they are and allows picking again.
    c.answer_file_dialog(std::nullopt);
    c.click("attach-image");
    ASSERT_TRUE(app.until([&] { return app.slot_json(d::C_PICKING_IMAGE) == "false"; }));
    EXPECT_EQ(tavun_array_count(app.slot(d::C_PICKED)), 1u);
    for (int i = 0; i < 4; i++) {
        c.answer_file_dialog(file);
        c.click("attach-image");
        ASSERT_TRUE(app.until([&] { return app.slot_json(d::C_PICKING_IMAGE) == "false"; }));
    }
    app.call("pasteImage");
    EXPECT_EQ(tavun_array_count(app.slot(d::C_PICKED)), 6u);
    app.call("flash", {S("")});
    c.click("attach-image");
    EXPECT_EQ(app.notice(), "最多添加6张图片");
    app.call("flash", {S("")});
    app.call("pasteImage");
    EXPECT_EQ(app.notice(), "最多添加6张图片");
    // A chosen file is never deleted with its record.
    c.click_label("移除");
    EXPECT_EQ(file_bytes(file), "png bytes");
    // While a message is on its way the add action says the same.
    app.set(d::C_SENDING, tavun_pval_bool(true));
    app.call("flash", {S("")});
    c.click("attach-image");
    EXPECT_EQ(app.notice(), "最多添加6张图片");
    app.set(d::C_SENDING, tavun_pval_bool(false));
    // A dialog answer after the page changed adds nothing anywhere.
    c.answer_file_dialog(file);
    app.call("pickImage");
    app.call("openConversation", {S("c2")});
    ASSERT_TRUE(app.until([&] { return app.slot_json(d::C_PICKING_IMAGE) == "false"; }));
    EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");
}

TEST(ComposerImages, TheUploadsMultipartBytes) {
    REQUIRE_TOOL("python3");
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.service().queue("POST /api/v1/attachments", BackendReply::refusal(502, "\"upstream\"", "上传失败了"));
    p.service().set("POST /api/v1/attachments", BackendReply::ok(R"({"id":"img0f"})"));
    p.open();
    const std::string file = c.root() / "photo.jpg";
    std::string bytes = "\xff\xd8\xff";
    for (int i = 0; i < 3000; i++) bytes += static_cast<char>(i * 7);
    write_file(file, bytes);
    c.answer_file_dialog(file);
    c.click("attach-image");
    ASSERT_TRUE(app.settle(UPLOAD));
    EXPECT_NE(c.tree().find("上传失败"), std::string::npos);
    EXPECT_EQ(c.count_label("重试"), 1u);
    EXPECT_EQ(app.notice(), "上传失败了");
    // Sending waits for the images.
    c.type("composer", "look");
    c.click("send-pause");
    EXPECT_EQ(app.notice(), "请等待图片上传完成");
    c.click_label("重试");
    ASSERT_TRUE(app.settle(UPLOAD, 2));
    EXPECT_NE(c.tree().find("已上传"), std::string::npos);
    EXPECT_EQ(c.count_label("重试"), 0u);

    auto sent = app.requests(UPLOAD);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
    EXPECT_EQ(sent[0].header("idempotency-key").size(), 32u);
    // python3's email parser reads the body as the content type says.
    Scratch dir;
    write_file(dir / "body", "Content-Type: " + sent[1].header("content-type") + "\r\n\r\n" + sent[1].body);
    const std::string cmd =
        "python3 -c \"import email,sys\n"
        "m=email.message_from_bytes(open(sys.argv[1],'rb').read())\n"
        "assert m.is_multipart()\n"
        "ps=m.get_payload()\n"
        "assert len(ps)==1\n"
        "p=ps[0]\n"
        "assert p.get_param('name',header='content-disposition')=='file'\n"
        "assert p.get_filename()=='image.bin'\n"
        "assert p.get_content_type()=='application/octet-stream'\n"
        "open(sys.argv[2],'wb').write(p.get_payload(decode=True))\" '" +
        dir / "body" + "' '" + dir / "part" + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << sent[1].header("content-type");
    EXPECT_EQ(file_bytes(dir / "part"), bytes);

    // The message carries the attachment id.
    c.click("send-pause");
    ASSERT_TRUE(app.settle("/api/v1/conversations/c1/messages"));
    EXPECT_EQ(body_member(app.requests("/api/v1/conversations/c1/messages")[0], "attachment_ids"), R"(["img0f"])");
}

TEST(ComposerImages, AResultFollowsItsConversationAndNeverReachesTheNextUser) {
    Page p;
    auto& app = p.app();
    auto& c = p.client();
    p.open();
    const std::string file = c.root() / "a.png";
    write_file(file, "png");
    BackendReply slow = BackendReply::ok(R"({"id":"img0a"})");
    slow.fault = BackendReply::SLOW;
    slow.slow_pieces = 3;
    slow.slow_gap_ms = 150;
    // Left for another conversation: the saved draft of the first gets it.
    p.service().queue("POST /api/v1/attachments", slow);
    c.answer_file_dialog(file);
    c.click("attach-image");
    ASSERT_TRUE(app.until([&] { return app.count(UPLOAD) == 1; }));
    p.open("c2");
    EXPECT_TRUE(app.until([&] { return app.slot_json(d::C_CONVERSATION_DRAFTS).find("img0a") != std::string::npos; }));
    EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");
    EXPECT_NE(app.slot_json(d::C_CONVERSATION_DRAFTS).find(R"("state":"uploaded","key")"), std::string::npos);
    p.open("c1");
    EXPECT_NE(c.tree().find("已上传"), std::string::npos);
    c.click_label("移除");

    // Signed out while an upload is on its way; the next user opens the
    // same conversation id: the late result lands nowhere.
    p.service().queue("POST /api/v1/attachments", slow);
    c.answer_file_dialog(file);
    c.click("attach-image");
    ASSERT_TRUE(app.until([&] { return app.count(UPLOAD) == 2; }));
    app.call("clearSession");
    p.open("c1", "{\"id\":2}");
    for (int i = 0; i < 30; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.advance(50);
    }
    EXPECT_EQ(app.slot_json(d::C_PICKED), "[]");
    EXPECT_EQ(app.slot_json(d::C_CONVERSATION_DRAFTS).find("img0a"), std::string::npos);
    EXPECT_EQ(json(halvex::app::draft_store_load(halvex::app::draft_store_new(app.config()), S("2"))).find("img0a"),
              std::string::npos);
}

TEST(ComposerImages, AnUploadCutShortByQuittingComesBackAsFailed) {
    Page p;
    auto& app = p.app();
    p.open();
    app.set(d::C_PICKED, J(R"({"0123456789abcdef0123456789abcdef":{"path":"/tmp/a.png","state":"uploading","key":"k"}})"));
    app.call("renderPicked");
    // The client starts again on the same data and the user signs in.
    g_held = d::controller_new(halvex::app::client_config_new(Pval{0, 0}));
    tavun_object_set_prop(g_held.payload, g_held.tag, d::C_USER, J("{\"id\":1}"));
    Pval id = S("c1");
    tavun_call_method_dynamic(g_held, "openConversation", 16, &id, 1);
    EXPECT_EQ(json(tavun_object_get_prop(g_held.payload, g_held.tag, d::C_PICKED)),
              R"({"0123456789abcdef0123456789abcdef":{"path":"/tmp/a.png","state":"failed","key":"k"}})");
    Pval strip = tavun_object_get_prop(g_held.payload, g_held.tag, d::C_ATTACHMENTS);
    const std::string xml = text(halvex::ui::widget_call(strip, "exportXml", {}));
    EXPECT_NE(xml.find("上传失败"), std::string::npos) << xml;
    EXPECT_NE(xml.find("\"重试\""), std::string::npos) << xml;
    g_held = tavun_pval_null();
}
