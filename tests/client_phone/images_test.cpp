// The phone composer's reference images through the harness at 390x844:
// the strip's cells and states, an album image from the file dialog with
// its upload's bytes, upload replies that reach the conversation they
// belong to (also while another one is open, and while the camera screen
// stands over their own), a stored draft's image still "uploading" coming
// back as failed with its retry, and the camera: its permission, its
// screen with back and cancel, a photo of the virtual camera's frames
// (from a PNG) decoded by djpeg, its private file kept when its record is
// removed or its message sent,
// the camera stopped by a shell rebuild, and a golden frame of the camera
// screen.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "golden_frames.h"
#include "phone_test.h"

using namespace phone_test;

namespace {

constexpr const char* UPLOAD = "/api/v1/attachments";

// Upload replies wait while the gate is closed (at most ten seconds), so
// that a test can move the client on before one arrives.
std::atomic<bool> g_gate_open{true};
std::atomic<int> g_upload_fails{0};

BackendReply service(const BackendRequest& r) {
    if (r.path == UPLOAD) {
        for (int i = 0; i < 2000 && !g_gate_open.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (g_upload_fails.load() > 0) {
            g_upload_fails--;
            return BackendReply::refusal(502, "\"upstream\"", "上传失败了");
        }
        return BackendReply::ok("{\"id\":\"att-" + r.header("idempotency-key").substr(0, 6) + "\"}");
    }
    if (r.path.rfind("/api/v1/conversations/", 0) == 0) {
        const std::string id = r.path.substr(std::strlen("/api/v1/conversations/"));
        return BackendReply::ok("{\"id\":\"" + id + "\",\"title\":\"" + id +
                                "\",\"messages\":[],\"latest_run\":{\"id\":\"run-" + id + "\",\"state\":\"delivered\"}}");
    }
    if (r.path == "/api/v1/apps") return BackendReply::ok("{\"items\":[]}");
    return BackendReply::ok("{}");
}

int file_mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

struct Chat {
    Chat() : app(service, Phone::on("android")) {
        g_gate_open = true;
        g_upload_fails = 0;
        app.sign_in_as("{\"id\":\"u1\"}");
        open("c1");
    }
    ~Chat() { g_gate_open = true; }
    void open(const std::string& id) {
        const size_t before = app.count("/api/v1/conversations/" + id);
        app.call("openConversation", {S(id)});
        ASSERT_TRUE(app.settle("/api/v1/conversations/" + id, before + 1));
    }
    std::string data_dir() const { return text(halvex::app::prop(g_config, "dataDirectory")); }
    Pval picked() const { return app.slot(d::C_PICKED); }
    std::string state(size_t i) const {
        return text(tavun_array_get_quiet(tavun_array_iter_val(picked(), i), S("state")));
    }
    // The picked images' records of the saved draft of `id`, as JSON.
    std::string draft_picked(const std::string& id) const {
        const Pval entry = tavun_array_get_quiet(app.slot(d::C_CONVERSATION_DRAFTS), S(id));
        return json(tavun_array_get_quiet(entry, S("picked")));
    }
    // An album image through the attach button, the sheet and the file
    // dialog's queued answer.
    void pick_album(const std::string& file) {
        app.client().answer_file_dialog(file);
        app.client().click("attach-image");
        app.client().click("image-album");
        ASSERT_TRUE(app.until([&] { return !tavun::std_lib::truthy(app.slot(d::C_PICKING_IMAGE)); }));
    }
    // The camera screen, through the sheet's "拍照".
    void open_camera() {
        app.client().click("attach-image");
        app.client().click("image-camera");
        ASSERT_TRUE(app.until([&] { return app.exists("camera-capture"); }));
    }
    Phone app;
};

}  // namespace

TEST(PhoneImages, TheStripsCellsFollowTheRecords) {
    Chat chat;
    auto& app = chat.app;
    auto& c = app.client();
    // No images: the strip is hidden and empty.
    app.call("renderPicked");
    const Pval strip = app.slot(d::C_ATTACHMENTS);
    EXPECT_FALSE(tavun::std_lib::truthy(halvex::ui::widget_call(strip, "isVisible", {})));
    EXPECT_EQ(tavun_array_count(halvex::ui::widget_call(strip, "getChildren", {})), 0);
    // Three records: one cell each, in order, labelled by state; a record
    // with no state counts as uploading.
    app.set(d::C_PICKED, J("{\"a\":{\"path\":\"/x/a.png\",\"state\":\"uploaded\",\"id\":\"att1\",\"key\":\"k1\"},"
                           "\"b\":{\"path\":\"/x/b.png\",\"state\":\"failed\",\"key\":\"k2\"},"
                           "\"c\":{\"path\":\"/x/c.png\",\"key\":\"k3\"}}"));
    app.call("renderPicked");
    EXPECT_TRUE(tavun::std_lib::truthy(halvex::ui::widget_call(strip, "isVisible", {})));
    const std::string tree = c.tree();
    const size_t done = tree.find("text=\"已上传\""), failed = tree.find("text=\"上传失败\""),
                 busy = tree.find("text=\"上传中…\"");
    ASSERT_NE(done, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    ASSERT_NE(busy, std::string::npos);
    EXPECT_LT(done, failed);
    EXPECT_LT(failed, busy);
    // "重试" in the failed cell only, "移除" in each; the buttons have no
    // widget id.
    const auto retries = client_test::widget_tree::labelled(tree, "重试");
    const auto removes = client_test::widget_tree::labelled(tree, "移除");
    ASSERT_EQ(retries.size(), 1u);
    ASSERT_EQ(removes.size(), 3u);
    EXPECT_GT(retries[0], failed);
    EXPECT_LT(retries[0], removes[1]);
    EXPECT_LT(removes[0], failed);
    for (size_t at : {retries[0], removes[0], removes[1], removes[2]}) {
        EXPECT_EQ(client_test::widget_tree::box_at(tree, at).height, 30);
        const std::string head = tree.substr(at, tree.find('>', at) - at);
        EXPECT_EQ(head.find(" id=\""), std::string::npos) << head;
    }
    EXPECT_NE(tree.find("<Image"), std::string::npos);
    // Sending waits while one is not uploaded; removing the first of three
    // keeps the other two in their order.
    halvex::ui::widget_call(app.slot(d::C_COMPOSER), "setText", {S("看图")});
    app.call("renderPicked");
    EXPECT_EQ(app.attr("send-pause", "enabled"), "false");
    // Removing drops the record and redraws, and leaves the saved draft as
    // it was.
    const std::string saved = chat.draft_picked("c1");
    c.click_label("移除", 0);
    EXPECT_EQ(chat.draft_picked("c1"), saved);
    EXPECT_EQ(c.count_label("移除"), 2u);
    ASSERT_EQ(tavun_array_count(chat.picked()), 2u);
    EXPECT_EQ(text(tavun_array_iter_key(chat.picked(), 0)), "b");
    EXPECT_EQ(text(tavun_array_iter_key(chat.picked(), 1)), "c");
    // With every image uploaded the send control allows sending.
    app.set(d::C_PICKED, J("{\"b\":{\"path\":\"/x/b.png\",\"state\":\"uploaded\",\"id\":\"att2\",\"key\":\"k2\"}}"));
    app.call("renderPicked");
    EXPECT_NE(app.attr("send-pause", "enabled"), "false");
    // The attach button toggles the sheet: open, closed, open.
    for (const char* hidden : {"", "1", ""}) {
        c.click("attach-image");
        EXPECT_EQ(app.attr("image-camera", "qv:hidden"), hidden);
    }
}

TEST(PhoneImages, AnAlbumImagesUploadAndItsReplyFindTheirConversation) {
    Chat chat;
    auto& app = chat.app;
    const std::string file = app.client().root() / "album.png";
    std::string bytes = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 4000; i++) bytes += static_cast<char>(i * 13 + 7);
    { std::ofstream(file, std::ios::binary) << bytes; }

    // The upload is held; meanwhile the user opens another conversation.
    g_gate_open = false;
    chat.pick_album(file);
    ASSERT_EQ(tavun_array_count(chat.picked()), 1u);
    const std::string id = text(tavun_array_iter_key(chat.picked(), 0));
    const std::string key = text(tavun_array_get_quiet(tavun_array_iter_val(chat.picked(), 0), S("key")));
    EXPECT_EQ(chat.state(0), "uploading");
    EXPECT_NE(app.client().tree().find("上传中…"), std::string::npos);
    ASSERT_TRUE(app.until([&] { return app.count(UPLOAD) == 1; }));
    chat.open("c2");
    EXPECT_EQ(json(chat.picked()), "[]");
    g_gate_open = true;
    ASSERT_TRUE(app.until([&] { return chat.draft_picked("c1").find("uploaded") != std::string::npos; }));
    EXPECT_EQ(json(chat.picked()), "[]") << "c2's images are untouched";
    EXPECT_EQ(chat.draft_picked("c2").find("path"), std::string::npos) << "nor c2's draft";
    // The request: the file's bytes whole in the multipart body, under the
    // record's key.
    const auto sent = app.client().backend().requests();
    const BackendRequest* upload = nullptr;
    for (const auto& r : sent)
        if (r.path == UPLOAD) upload = &r;
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->method, "POST");
    EXPECT_EQ(upload->header("idempotency-key"), key);
    EXPECT_NE(upload->header("content-type").find("multipart/form-data"), std::string::npos);
    EXPECT_NE(upload->body.find(bytes), std::string::npos);
    // Back in c1 the image shows as uploaded, with the backend's id.
    chat.open("c1");
    ASSERT_EQ(tavun_array_count(chat.picked()), 1u);
    EXPECT_EQ(text(tavun_array_iter_key(chat.picked(), 0)), id);
    EXPECT_EQ(chat.state(0), "uploaded");
    EXPECT_EQ(text(tavun_array_get_quiet(tavun_array_iter_val(chat.picked(), 0), S("id"))), "att-" + key.substr(0, 6));
    EXPECT_NE(app.client().tree().find("已上传"), std::string::npos);
    // A chosen album file is the user's own: removing its record keeps it.
    app.client().click_label("移除");
    EXPECT_EQ(file_bytes(file), bytes);
}

TEST(PhoneImages, AReplyWhileTheCameraScreenStandsReachesTheStrip) {
    Chat chat;
    auto& app = chat.app;
    const std::string file = app.client().root() / "album.png";
    { std::ofstream(file, std::ios::binary) << "\x89PNG\r\n\x1a\nbytes"; }
    g_gate_open = false;
    chat.pick_album(file);
    ASSERT_TRUE(app.until([&] { return app.count(UPLOAD) == 1; }));
    halvex::ui::widget_call(app.slot(d::C_COMPOSER), "setText", {S("草稿")});
    chat.open_camera();
    EXPECT_EQ(text(app.slot(d::C_SECTION)), "camera");
    g_gate_open = true;
    ASSERT_TRUE(app.until([&] { return chat.state(0) == "uploaded"; }));
    EXPECT_NE(chat.draft_picked("c1").find("uploaded"), std::string::npos) << "the draft follows";
    app.client().click("camera-cancel");
    EXPECT_EQ(text(app.slot(d::C_SECTION)), "creation");
    EXPECT_EQ(app.attr("composer", "text"), "草稿");
    EXPECT_NE(app.client().tree().find("已上传"), std::string::npos);
    EXPECT_NE(app.attr("send-pause", "enabled"), "false");
}

TEST(PhoneImages, AStoredImageStillUploadingComesBackFailedWithItsRetry) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    std::string file;
    {
        Chat chat;
        file = chat.app.client().root() / "kept.png";
        { std::ofstream(file, std::ios::binary) << "\x89PNG\r\n\x1a\nkept"; }
        // What the client had stored when it ended with an upload under way.
        const Pval drafts = J("{\"c1\":{\"text\":\"带图\",\"picked\":{\"img1\":{\"path\":" + json(S(file)) +
                              ",\"state\":\"uploading\",\"key\":\"" + key +
                              "\"},\"img2\":{\"path\":\"/x/done.png\",\"state\":\"uploaded\",\"id\":\"att9\",\"key\":\"k\"}},"
                              "\"pending\":[]}}");
        halvex::app::call_method(chat.app.slot(d::C_DRAFT_STORE), "save", {S("u1"), drafts});
        // The next start of the client: a new controller on the same data.
        g_ctl = tavun_new_dyn(S("Halvex\\Client\\Controller\\MobileController"), &g_config, 1);
        chat.app.call("run");
        chat.app.sign_in_as("{\"id\":\"u1\"}");
        chat.open("c1");
        auto& app = chat.app;
        ASSERT_EQ(tavun_array_count(chat.picked()), 2u);
        EXPECT_EQ(chat.state(0), "failed");
        EXPECT_EQ(chat.state(1), "uploaded");
        EXPECT_EQ(app.attr("composer", "text"), "带图");
        const std::string tree = app.client().tree();
        const auto retries = client_test::widget_tree::labelled(tree, "重试");
        ASSERT_EQ(retries.size(), 1u);
        EXPECT_LT(retries[0], tree.find("已上传")) << "the retry is the first cell's";
        EXPECT_NE(tree.find("上传失败"), std::string::npos);
        EXPECT_EQ(app.count(UPLOAD), 0u) << "nothing is sent by itself";
        // The retry sends the record's own key; its reply makes it uploaded.
        app.client().click_label("重试");
        ASSERT_TRUE(app.until([&] { return chat.state(0) == "uploaded"; }));
        const auto sent = app.client().backend().requests();
        for (const auto& r : sent) {
            if (r.path != UPLOAD) continue;
            EXPECT_EQ(r.header("idempotency-key"), key);
        }
        EXPECT_EQ(app.client().count_label("重试"), 0u);
    }
}

TEST(PhoneImages, ThePermissionTheLimitAndTheScreensWayBack) {
    Chat chat;
    auto& app = chat.app;
    auto& c = app.client();
    // Six images, or a message on its way: the notice, and no permission
    // is asked.
    std::string six = "{";
    for (int i = 0; i < 6; i++)
        six += std::string(i ? "," : "") + "\"i" + std::to_string(i) + "\":{\"path\":\"/x\",\"state\":\"uploaded\"}";
    app.set(d::C_PICKED, J(six + "}"));
    device("clearLog", {});
    c.click("attach-image");
    c.click("image-camera");
    app.client().advance(200);
    EXPECT_EQ(app.notice(), "最多添加6张图片");
    EXPECT_EQ(app.notice_colour(), "#AE3044");
    app.set(d::C_PICKED, J("[]"));
    app.set(d::C_SENDING, tavun_pval_bool(true));
    app.call("flash", {S("")});
    app.call("takeReferencePhoto");
    app.client().advance(200);
    EXPECT_EQ(app.notice(), "最多添加6张图片");
    app.set(d::C_SENDING, tavun_pval_bool(false));
    const Pval asked = device("log", {});
    for (uint64_t i = 0; i < tavun_array_iter_len(asked); i++)
        EXPECT_EQ(text(tavun_array_iter_val(asked, i)).rfind("permissions:", 0), std::string::npos);
    // A denied permission: its notice, no camera, the screen as it was.
    simulate("permission.camera", S("denied"));
    app.call("flash", {S("")});
    app.call("takeReferencePhoto");
    app.client().advance(200);
    EXPECT_EQ(app.notice(), "未授予相机权限，可改为从相册选择");
    EXPECT_FALSE(app.exists("camera-capture"));
    EXPECT_TRUE(app.exists("composer"));
    EXPECT_EQ(TAVUN_TYPE_CODE(app.slot(p::P_REFERENCE_CAMERA)), TAVUN_T_NULL);
    simulate("permission.camera", S("granted"));
    // The camera screen: title, preview, status, the two buttons, and no
    // shell around them; back and "取消" both return to the composer as
    // it was left.
    halvex::ui::widget_call(app.slot(d::C_COMPOSER), "setText", {S("留着")});
    for (int way = 0; way < 2; way++) {
        SCOPED_TRACE(way);
        chat.open_camera();
        EXPECT_EQ(text(app.slot(d::C_SECTION)), "camera");
        EXPECT_NE(c.tree().find("<CameraView"), std::string::npos);
        EXPECT_TRUE(app.exists("camera-cancel"));
        EXPECT_FALSE(app.exists("composer"));
        EXPECT_FALSE(app.exists("notice"));
        EXPECT_NE(c.tree().find("text=\"拍摄参考图片\""), std::string::npos);
        EXPECT_EQ(app.attr("camera-capture", "label"), "拍摄并添加");
        app.client().advance(1500);  // the preview stands a while
        if (way == 0) {
            EXPECT_TRUE(app.back());
        } else {
            c.click("camera-cancel");
        }
        EXPECT_FALSE(app.exists("camera-capture"));
        EXPECT_EQ(app.attr("composer", "text"), "留着");
        EXPECT_EQ(text(app.slot(d::C_SECTION)), "creation");
        EXPECT_EQ(TAVUN_TYPE_CODE(app.slot(p::P_REFERENCE_CAMERA)), TAVUN_T_NULL);
        const std::vector<std::string> log = [] {
            std::vector<std::string> out;
            const Pval l = device("log", {});
            for (uint64_t i = 0; i < tavun_array_iter_len(l); i++) out.push_back(text(tavun_array_iter_val(l, i)));
            return out;
        }();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "camera: stop");
        // The conversation shown again is refreshed again: its timers run.
        const size_t polled = app.count("/api/v1/conversations/c1");
        EXPECT_TRUE(app.until([&] { return app.count("/api/v1/conversations/c1") > polled; }, 20000));
    }
    // Back on the conversation screen, back leaves it for the list.
    EXPECT_TRUE(app.back());
    EXPECT_TRUE(app.until([&] { return app.exists("mobile-bottom-nav"); }));
}

TEST(PhoneImages, ACameraPhotoIsAPrivateJpegOfTheFrameThatOutlivesItsRecord) {
    REQUIRE_TOOL("djpeg");
    Chat chat;
    auto& app = chat.app;
    auto& c = app.client();
    // The virtual camera's frames: a PNG, red on the left, blue on the
    // right, 64 x 48.
    const std::string png = c.root() / "frame.png";
    {
        Pval image = tavun::compiled::call("imagecreatetruecolor", {tavun_pval_int(64), tavun_pval_int(48)});
        const Pval red = tavun::compiled::call("imagecolorallocate", {image, tavun_pval_int(220), tavun_pval_int(30), tavun_pval_int(40)});
        const Pval blue = tavun::compiled::call("imagecolorallocate", {image, tavun_pval_int(20), tavun_pval_int(60), tavun_pval_int(230)});
        tavun::compiled::call("imagefilledrectangle", {image, tavun_pval_int(0), tavun_pval_int(0), tavun_pval_int(31), tavun_pval_int(47), red});
        tavun::compiled::call("imagefilledrectangle", {image, tavun_pval_int(32), tavun_pval_int(0), tavun_pval_int(63), tavun_pval_int(47), blue});
        ASSERT_TRUE(tavun::std_lib::truthy(tavun::compiled::call("imagepng", {image, S(png)})));
    }
    simulate("camera", S(png));
    chat.open_camera();
    c.advance(200);
    expect_window_golden(c.window(), "camera_screen");
    // A photo that cannot be written (its folder is gone): the status line
    // says so, the screen stays and the camera runs on; a later press works.
    const std::string data = chat.data_dir();
    tavun_object_set_named(g_config, "dataDirectory", 13, S(c.root() / "no-such-folder"));
    c.click("camera-capture");
    EXPECT_NE(c.tree().find("text=\"相机尚未准备好，请稍后再试\""), std::string::npos);
    EXPECT_TRUE(app.exists("camera-capture"));
    EXPECT_EQ(json(chat.picked()), "[]");
    EXPECT_TRUE(tavun::std_lib::truthy(halvex::app::call_method(app.slot(p::P_REFERENCE_CAMERA), "isRunning")));
    tavun_object_set_named(g_config, "dataDirectory", 13, S(data));
    c.click("camera-capture");
    EXPECT_FALSE(app.exists("camera-capture"));
    EXPECT_EQ(text(app.slot(d::C_SECTION)), "creation");
    ASSERT_EQ(tavun_array_count(chat.picked()), 1u);
    const std::string id = text(tavun_array_iter_key(chat.picked(), 0));
    const Pval record = tavun_array_iter_val(chat.picked(), 0);
    const std::string path = text(tavun_array_get_quiet(record, S("path")));
    // "camera-" and 32 lower-case hex digits, in the data directory; the
    // file's name, the image's id and the upload's key are three keys.
    const std::string key = text(tavun_array_get_quiet(record, S("key")));
    const std::string prefix = chat.data_dir() + "/camera-";
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    const std::string named = path.substr(prefix.size());
    ASSERT_EQ(named.size(), 32u + 4);
    EXPECT_EQ(named.substr(32), ".jpg");
    for (const std::string& k : {named.substr(0, 32), id, key}) {
        ASSERT_EQ(k.size(), 32u) << k;
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    }
    EXPECT_NE(named.substr(0, 32), id);
    EXPECT_NE(named.substr(0, 32), key);
    EXPECT_NE(key, id);
    EXPECT_EQ(file_mode(path), 0600);
    EXPECT_EQ(sh("ls -a '" + chat.data_dir() + "' | grep -c part"), "0\n") << "no temporary file is left";
    EXPECT_NE(c.tree().find("上传中…"), std::string::npos);
    // djpeg reads it as a 64 x 48 colour JPEG of the frame.
    const std::string ppm = sh("djpeg -pnm '" + path + "'");
    ASSERT_EQ(ppm.rfind("P6\n64 48\n255\n", 0), 0u) << ppm.substr(0, 20);
    const std::string pixels = ppm.substr(std::strlen("P6\n64 48\n255\n"));
    ASSERT_EQ(pixels.size(), 64u * 48 * 3);
    auto near = [&](int x, int y, int r, int g, int b) {
        const size_t at = (static_cast<size_t>(y) * 64 + x) * 3;
        const int d = std::abs(static_cast<unsigned char>(pixels[at]) - r) +
                      std::abs(static_cast<unsigned char>(pixels[at + 1]) - g) +
                      std::abs(static_cast<unsigned char>(pixels[at + 2]) - b);
        return d < 40;
    };
    EXPECT_TRUE(near(8, 24, 220, 30, 40)) << "the left half is red";
    EXPECT_TRUE(near(56, 24, 20, 60, 230)) << "the right half is blue";
    // Its upload carries the file's bytes.
    ASSERT_TRUE(app.until([&] { return chat.state(0) == "uploaded"; }));
    const std::string jpeg = file_bytes(path);
    bool carried = false;
    for (const auto& r : c.backend().requests()) carried = carried || (r.path == UPLOAD && r.body.find(jpeg) != std::string::npos);
    EXPECT_TRUE(carried);
    // Removing the record keeps the photo in the data directory.
    c.click_label("移除");
    EXPECT_EQ(json(chat.picked()), "[]");
    EXPECT_EQ(file_mode(path), 0600);
    // So does sending a message with a second photo, and a release of the
    // sent images as a sign-out makes: only pasted clipboard files go.
    chat.open_camera();
    c.click("camera-capture");
    ASSERT_EQ(tavun_array_count(chat.picked()), 1u);
    const std::string second = text(tavun_array_get_quiet(tavun_array_iter_val(chat.picked(), 0), S("path")));
    EXPECT_EQ(file_mode(second), 0600);
    ASSERT_TRUE(app.until([&] { return chat.state(0) == "uploaded"; }));
    const Pval sent = tavun_share(chat.picked());
    c.type("composer", "看这张");
    c.click("send-pause");
    ASSERT_TRUE(app.until([&] { return app.count("/api/v1/conversations/c1/messages") == 1 && json(chat.picked()) == "[]"; }));
    EXPECT_EQ(file_mode(second), 0600);
    app.call("releasePastedImages", {sent});
    EXPECT_EQ(file_mode(second), 0600);
    EXPECT_EQ(file_mode(path), 0600);
}

// A camera that fails to start says so wherever the user now is: on the
// conversation screen it was asked from, and also after the page changed.
TEST(PhoneImages, ACameraThatFailsToStartIsToldOfAfterAPageChangeToo) {
    Chat chat;
    auto& app = chat.app;
    struct Case {
        const char* name;
        bool page_changed;
    } cases[] = {{"the same page", false}, {"the page changed since", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        chat.open("c1");
        // The camera the flow made, and the revision it captured.
        Pval options = J(R"({"facing":"back","width":1280,"height":720})");
        g_held = tavun_new_builtin_object("Camera", 6, &options, 1);
        app.set(p::P_REFERENCE_CAMERA, g_held);
        const int64_t asked = app.revision();
        if (k.page_changed) {
            app.call("creationList");
            ASSERT_NE(app.revision(), asked);
        }
        app.call("flash", {S("")});
        Pval args[] = {tavun_pval_bool(false), S("no camera found"), g_held, tavun_pval_int(asked), app.ctl()};
        tavun_call_callable(S("__halvex_phone_images_started"), args, 5);
        EXPECT_EQ(app.notice(), "相机不可用，请从相册选择");
        EXPECT_FALSE(app.exists("camera-capture"));
        EXPECT_EQ(TAVUN_TYPE_CODE(app.slot(p::P_REFERENCE_CAMERA)), TAVUN_T_NULL);
    }
    g_held = tavun_pval_null();
}

TEST(PhoneImages, AShellRebuildStopsTheReferenceCamera) {
    Chat chat;
    auto& app = chat.app;
    // On the camera screen: the rebuild of another screen stops it.
    chat.open_camera();
    const Pval camera = app.slot(p::P_REFERENCE_CAMERA);
    ASSERT_NE(TAVUN_TYPE_CODE(camera), TAVUN_T_NULL);
    EXPECT_TRUE(tavun::std_lib::truthy(halvex::app::call_method(camera, "isRunning")));
    app.call("creationList");
    EXPECT_FALSE(tavun::std_lib::truthy(halvex::app::call_method(camera, "isRunning")));
    EXPECT_EQ(TAVUN_TYPE_CODE(app.slot(p::P_REFERENCE_CAMERA)), TAVUN_T_NULL);
    EXPECT_FALSE(app.exists("camera-capture"));
    // A rebuild while the permission is still awaited: the flow ends at its
    // next step and no camera starts.
    chat.open("c1");
    device("clearLog", {});
    app.client().click("attach-image");
    app.client().click("image-camera");
    app.call("creationList");
    app.client().advance(300);
    EXPECT_FALSE(app.exists("camera-capture"));
    const Pval log = device("log", {});
    for (uint64_t i = 0; i < tavun_array_iter_len(log); i++)
        EXPECT_EQ(text(tavun_array_iter_val(log, i)).rfind("camera: start", 0), std::string::npos);
    EXPECT_EQ(TAVUN_TYPE_CODE(app.slot(p::P_REFERENCE_CAMERA)), TAVUN_T_NULL);
}
