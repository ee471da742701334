// One whole session of the desktop client on a real window: the executable
// on an X server of the test's own (Xvfb) against the scripted backend,
// driven only as a person drives it (xdotool's pointer and keys, aimed by
// the boxes that the UI's loopback inspection service reports): sign in, see
// the library with three applications, create an application from an idea,
// follow its conversation through a run that delivers, open the delivered
// desktop application (a small program the backend serves as a package
// signed with a key the test makes, the one key the client trusts) and see
// it start, sign out through the account page, quit with Control-Q. At each
// page the window's picture (xwd, turned into PNG by ImageMagick's convert)
// is compared pixel for pixel (ImageMagick's compare) with a golden PNG kept
// in tests/client_program/golden, and with the renderer's own frame of the
// page: the export check's first frame for the sign-in page, a frame the
// executable writes on the test's request for the others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <mutex>
#include <regex>

#include "executable.h"
#include "../client_launcher/launcher_test.h"
#include "support/real_fonts.h"
#include "support/scripted_backend.h"
#include "support/xvfb.h"

using namespace program_test;
using testsupport::BackendReply;
using testsupport::BackendRequest;
using testsupport::ScriptedBackend;

namespace {

const std::string GOLDEN_DIR = std::string(TAVUN_TEST_SOURCE_DIR) + "/client_program/golden";

// The window's current tree from the inspection service: GET /CurUiXml with
// the token the service wrote into the private runtime folder. The service
// listens on a port the system gives it (TAVUN_UI_PORT=0), named in its
// token file's name, "tavun-ui-{pid}-{port}.token".
struct Inspector {
    std::string runtime_dir;

    // The token and the port of the service's token file; "" and 0 before
    // it is written.
    std::string token(uint16_t* port) const {
        DIR* d = ::opendir(runtime_dir.c_str());
        std::string found;
        *port = 0;
        if (!d) return found;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 6 && name.substr(name.size() - 6) == ".token" && name.rfind("tavun-ui-", 0) == 0) {
                std::ifstream in(runtime_dir + "/" + name);
                std::getline(in, found);
                const std::string stem = name.substr(0, name.size() - 6);
                *port = static_cast<uint16_t>(std::atoi(stem.c_str() + stem.rfind('-') + 1));
            }
        }
        ::closedir(d);
        return found;
    }

    std::string xml() const {
        uint16_t port = 0;
        const std::string t = token(&port);
        if (t.empty() || port == 0) return "";
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string req = "GET /CurUiXml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAuthorization: Bearer " + t + "\r\nConnection: close\r\n\r\n";
            if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
                char buf[8192];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        const size_t body = reply.find("\r\n\r\n");
        return reply.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? reply.substr(body + 4) : "";
    }

    // Waits (up to 30 s) until the tree holds `needle`; the tree seen last.
    std::string wait_for(const std::string& needle) const {
        std::string x;
        for (int i = 0; i < 300; i++) {
            x = xml();
            if (x.find(needle) != std::string::npos) return x;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return x;
    }
};

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};
// The box of the element with the widget id `id`.
std::optional<Box> box_of(const std::string& xml, const std::string& id) {
    std::smatch m;
    const std::regex re("id=\"" + id + "\"[^>]*qv:box=\"(-?\\d+) (-?\\d+) (\\d+) (\\d+)\"");
    if (!std::regex_search(xml, m, re)) return std::nullopt;
    return Box{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

struct Session {
    std::string display, window;
    Inspector ui;
    const Child* child = nullptr;

    void run(const std::vector<std::string>& args) { output_of(args, display); }
    // A click in the middle of the widget, as the pointer gives it.
    bool click(const std::string& id) {
        const std::string x = ui.wait_for("id=\"" + id + "\"");
        std::optional<Box> b = box_of(x, id);
        if (!b || b->w == 0) return false;
        run({"xdotool", "mousemove", "--window", window, std::to_string(b->x + b->w / 2),
             std::to_string(b->y + b->h / 2), "click", "1"});
        return true;
    }
    void type(const std::string& text) { run({"xdotool", "type", "--delay", "5", text}); }
    // Text beyond the keyboard's own keys, as a person enters it without an
    // input method: put on the clipboard (xclip), pasted with Control-V.
    // xdotool's typing of such text maps each character to a spare key code
    // for a moment, and a character is lost whenever the window reads its
    // key after the mapping is gone.
    void paste(const std::string& text) {
        const std::string cmd = "DISPLAY=" + display + " xclip -selection clipboard -i";
        if (FILE* f = ::popen(cmd.c_str(), "w")) {
            std::fwrite(text.data(), 1, text.size(), f);
            ::pclose(f);
        }
        run({"xdotool", "key", "ctrl+v"});
    }
    // The pointer off the window, so that no hover colours the picture.
    void pointer_away() { run({"xdotool", "mousemove", "1390", "890"}); }
    // What a person would look at when the window does not look right: the
    // server's windows with their places, the one with the focus, and what
    // the program wrote to standard error.
    std::string situation() {
        return "the windows:\n" + output_of({"xwininfo", "-root", "-tree"}, display) +
               "the focus: " + output_of({"xdotool", "getwindowfocus"}, display) +
               "standard error so far:\n" + (child ? child->err_so_far() : std::string());
    }

    // The window's picture as PNG at `path`.
    bool picture(const std::string& path) {
        const std::string xwd = path + ".xwd";
        run({"xwd", "-silent", "-id", window, "-out", xwd});
        run({"convert", xwd, path});
        ::unlink(xwd.c_str());
        return ::access(path.c_str(), R_OK) == 0;
    }
};

// ImageMagick's count of differing pixels ("-1" when the images cannot be
// compared, a different size among others).
std::string differing_pixels(const std::string& a, const std::string& b) {
    std::string cmd = "compare -metric AE '" + a + "' '" + b + "' null: 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "-1" : out;
}

// The window's picture against its golden; on a difference the picture is
// kept as <name>.new.png beside the golden for a person to look at. The
// page may still be on its way to the screen when its tree is complete, so
// the picture is taken again (up to 25 times, 200 ms apart) until it
// matches.
void expect_golden_picture(Session& s, const std::string& picture, const std::string& name) {
    const std::string golden = GOLDEN_DIR + "/" + name + ".png";
    std::string diff;
    for (int i = 0; i < 25; i++) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!s.picture(picture)) continue;
        diff = differing_pixels(picture, golden);
        if (diff == "0") return;
    }
    {
        std::system(("cp '" + picture + "' '" + GOLDEN_DIR + "/" + name + ".new.png'").c_str());
        ADD_FAILURE() << name << ": " << diff << " pixels differ from " << golden << "; the picture is " << name
                      << ".new.png beside it\n"
                      << s.situation();
    }
}

const char APPS[] =
    "{\"items\":[{\"id\":1,\"name\":\"记账本\",\"state\":\"ready\",\"current_version\":\"1.0\"},"
    "{\"id\":2,\"name\":\"番茄钟\",\"state\":\"ready\",\"current_version\":\"1.1\"},"
    "{\"id\":3,\"name\":\"读书清单\",\"state\":\"ready\",\"current_version\":\"2.0\"}]}";

const char IDEA[] = "做一个记录每天开支的工具";

// The service of the whole session. The new application's conversation
// goes through three states: no message yet; once the idea is sent, a run
// that is coding (for two reads); then the run delivered, with the
// assistant's answer and one release whose launch ticket answers with the
// release, the grant and the runtime configuration signed by the test's
// key, and the program in pieces.
struct Service {
    std::mutex lock;
    std::vector<std::string> seen;  // "METHOD path" of every request
    std::string login_body, create_body, message_body, ticket_body;
    bool sent = false;
    int running_reads = 2;
    launcher_test::Release release;
    std::string answer;

    bool delivered() const { return sent && running_reads <= 0; }
    std::string conversation() {
        const std::string user =
            "{\"id\":\"m1\",\"role\":\"user\",\"content\":{\"text\":\"" + std::string(IDEA) + "\"}}";
        if (!sent) return "{\"id\":\"c9\",\"title\":\"记账助手\",\"app_id\":\"a9\",\"messages\":[]}";
        if (running_reads > 0) {
            running_reads--;
            return "{\"id\":\"c9\",\"title\":\"记账助手\",\"app_id\":\"a9\",\"messages\":[" + user +
                   "],\"latest_run\":{\"id\":\"run9\",\"state\":\"running\",\"progress\":{\"current\":\"coding\"}}}";
        }
        return "{\"id\":\"c9\",\"title\":\"记账助手\",\"app_id\":\"a9\",\"messages\":[" + user +
               ",{\"id\":\"m2\",\"role\":\"assistant\",\"run_id\":\"run9\",\"content\":{\"text\":\"记账助手已经做好了。\"}}]"
               ",\"latest_run\":{\"id\":\"run9\",\"state\":\"delivered\"}}";
    }

    BackendReply operator()(const BackendRequest& r) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(r.method + " " + r.path);
        const std::string& p = r.path;
        if (p == "/api/v1/auth/login") {
            login_body = r.body;
            return BackendReply::ok("{\"token\":\"tok-9\",\"identity\":{\"id\":\"u9\",\"nickname\":\"Ada\"}}");
        }
        if (p == "/api/v1/account") return BackendReply::ok("{\"id\":\"u9\",\"nickname\":\"Ada\"}");
        if (p == "/api/v1/apps" && r.method == "POST") {
            create_body = r.body;
            return BackendReply::ok("{\"conversation_id\":\"c9\"}");
        }
        if (p == "/api/v1/apps") return BackendReply::ok(APPS);
        if (p == "/api/v1/conversations") return BackendReply::ok("{\"items\":[]}");
        if (p == "/api/v1/conversations/c9/messages" && r.method == "POST") {
            message_body = r.body;
            sent = true;
            return BackendReply::ok("{\"id\":\"run9\",\"state\":\"running\",\"progress\":{\"current\":\"coding\"}}");
        }
        if (p == "/api/v1/conversations/c9" && r.method == "GET") return BackendReply::ok(conversation());
        if (p == "/api/v1/apps/a9/releases")
            return BackendReply::ok(delivered() ? "{\"items\":[{\"id\":\"rel9\",\"version\":\"1.0.0\"}]}"
                                                : "{\"items\":[]}");
        if (p == "/api/v1/apps/a9/market-listing") return BackendReply::ok("{\"listing\":null}");
        if (p == "/api/v1/apps/a9/launch-ticket" && r.method == "POST") {
            ticket_body = r.body;
            return BackendReply::ok(answer);
        }
        if (p == "/api/v1/apps/a9/runtime-config") return BackendReply::ok("{}");
        const launcher_test::Artifact& a = release.artifact;
        if (r.method == "GET" && p.rfind("/api/v1/artifacts/" + a.id + "/download?offset=", 0) == 0) {
            if (r.header("authorization") != "Bearer dl-ticket-" + a.id)
                return BackendReply::refusal(401, "\"invalid_launch_ticket\"", "过期");
            return BackendReply::ok(
                launcher_test::piece_json(a, static_cast<size_t>(launcher_test::offset_of(r)), 6000));
        }
        return BackendReply::ok("{}");
    }
    bool asked(const std::string& request) {
        std::lock_guard<std::mutex> g(lock);
        return std::find(seen.begin(), seen.end(), request) != seen.end();
    }
};

// The pid on the first line of the started program's record ("pid N").
int pid_in(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    int pid = 0;
    in >> word >> pid;
    return word == "pid" ? pid : 0;
}

bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 300; i++) {
        if (::access(path.c_str(), R_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The renderer's frame of the page now showing, asked of the executable
// through its request file (it writes the export check's next windowN.png),
// against the window's picture taken last.
struct RendererFrames {
    std::string request, dir;
    int written = 1;  // window1.png: the first frame, at start
    void expect_equal_to(const std::string& picture) {
        { std::ofstream(request) << "frame\n"; }
        const std::string frame = dir + "/window" + std::to_string(++written) + ".png";
        ASSERT_TRUE(wait_for_file(frame)) << "no frame written for " << picture;
        EXPECT_EQ(differing_pixels(picture, frame), "0") << "the window's picture " << picture
                                                         << " is not the renderer's frame";
    }
};

TEST(Session, AWholeSessionOnARealWindow) {
    REQUIRE_TOOLS("Xvfb", "xdotool", "xclip", "xwd", "convert", "compare", "openssl", "cc");
    EXPECT_REAL_FONTS();
    TempHome home;
    const std::string runtime = home.path + "/run", frames = home.path + "/frames", records = home.path + "/records";
    for (const std::string& d : {runtime, frames, records}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;

    // The delivered application: a program that records its start, in a
    // release signed by the test's key.
    launcher_test::Signer signer;
    Service service;
    {
        launcher_test::Scratch work;
        service.release.app = "a9";
        service.release.user = "u9";
        service.release.release = "rel9";
        service.release.grant_expires = "2099-01-01T00:00:00Z";
        service.release.config_expires = "2099-01-01T00:00:00Z";
        service.release.artifact = launcher_test::artifact_of(
            "art9", launcher_test::read_file(launcher_test::build_program(work, "1.0.0", records)));
        // The executable's own platform: the build's.
        service.release.artifact.os = halvex::app::build_settings().platform;
        service.answer = service.release.answer_json(signer);
    }
    ScriptedBackend backend([&](const BackendRequest& r) { return service(r); });

    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start("1400x900x24"));
    Session s;
    s.display = server.display();
    s.ui = Inspector{runtime};
    Child c = spawn_client({}, environment({{"DISPLAY", s.display},
                                            {"HOME", home.path},
                                            {"XDG_RUNTIME_DIR", runtime},
                                            {"TAVUN_SECURE_DIR", home.path + "/secure"},
                                            {"TAVUN_SECURE_KEY_DIR", home.path + "/keys"},
                                            {"TAVUN_UI_PORT", "0"},
                                            {"TAVUN_UI_CHECK_EXPORT", frames},
                                            // Real text, from fonts named by path (packages of
                                            // scripts/requirements.txt), so that the pictures do
                                            // not follow fontconfig's choice on the machine.
                                            {"TAVUN_FONTS", tavun_test::REAL_FONTS},
                                            {"HALVEX_TEST_TRUSTED_KEYS", signer.key_set()},
                                            {"HALVEX_TEST_FRAME_REQUEST", home.path + "/frame.request"},
                                            {"HALVEX_CLIENT_ORIGIN",
                                             "http://127.0.0.1:" + std::to_string(backend.port())}}),
                           HALVEX_SESSION_EXECUTABLE);
    ASSERT_GT(c.pid, 0);
    s.child = &c;
    s.window = find_window(s.display, "^Halvex ");
    ASSERT_FALSE(s.window.empty());
    RendererFrames renderer{home.path + "/frame.request", frames};

    // The sign-in page: no session was saved.
    std::string x = s.ui.wait_for("id=\"auth-submit\"");
    ASSERT_NE(x.find("欢迎回来"), std::string::npos) << x;
    s.pointer_away();
    expect_golden_picture(s, home.path + "/sign_in.png", "sign_in");
    EXPECT_EQ(differing_pixels(home.path + "/sign_in.png", frames + "/window1.png"), "0")
        << "the window's picture is not the renderer's first frame";

    // Sign in through the form.
    ASSERT_TRUE(s.click("auth-email"));
    s.type("ada@example.com");
    ASSERT_TRUE(s.click("auth-password"));
    s.type("secret-pass");
    ASSERT_TRUE(s.click("auth-submit"));

    // The library with the three applications.
    x = s.ui.wait_for("全部应用 · 3");
    for (const char* name : {"记账本", "番茄钟", "读书清单"}) EXPECT_NE(x.find(name), std::string::npos) << name;
    for (const char* id : {"open-1", "open-2", "open-3"}) EXPECT_TRUE(box_of(x, id)) << id;
    s.pointer_away();
    expect_golden_picture(s, home.path + "/library.png", "library");
    renderer.expect_equal_to(home.path + "/library.png");
    {
        std::lock_guard<std::mutex> g(service.lock);
        EXPECT_EQ(service.login_body,
                  "{\"email\":\"ada@example.com\",\"password\":\"secret-pass\",\"device_name\":\"Halvex 桌面\"}");
    }

    // A new application from an idea: the creation section, the button of
    // its empty list, the idea page.
    ASSERT_TRUE(s.click("nav-creation"));
    ASSERT_TRUE(s.click("first-creation")) << s.situation() << s.ui.xml();
    x = s.ui.wait_for("id=\"first-app-idea\"");
    ASSERT_TRUE(box_of(x, "create-from-idea")) << x;
    s.pointer_away();
    expect_golden_picture(s, home.path + "/idea.png", "idea");
    renderer.expect_equal_to(home.path + "/idea.png");
    ASSERT_TRUE(s.click("first-app-idea"));
    s.paste(IDEA);
    ASSERT_TRUE(s.click("create-from-idea"));

    // Its conversation: the idea goes out as the first message, the run
    // codes and delivers, and the delivered release can be opened.
    x = s.ui.wait_for("id=\"delivery-open-rel9\"");
    ASSERT_TRUE(box_of(x, "delivery-open-rel9")) << x;
    x = s.ui.wait_for("记账助手已经做好了。");
    EXPECT_NE(x.find("记账助手已经做好了。"), std::string::npos) << x;
    EXPECT_NE(x.find(IDEA), std::string::npos);
    {
        std::lock_guard<std::mutex> g(service.lock);
        EXPECT_EQ(service.create_body, "{\"name\":\"" + std::string(IDEA) + "\",\"ui_profile\":\"desktop\"}");
        EXPECT_NE(service.message_body.find(IDEA), std::string::npos) << service.message_body;
    }
    s.pointer_away();
    expect_golden_picture(s, home.path + "/conversation.png", "conversation");
    renderer.expect_equal_to(home.path + "/conversation.png");

    // Opening it: the ticket, the verified download, the program started.
    ASSERT_TRUE(s.click("delivery-open-rel9"));
    const std::string record = records + "/record-1.0.0";
    ASSERT_TRUE(wait_for_file(record)) << "the delivered program did not start";
    const int pid = pid_in(record);
    EXPECT_GT(pid, 0);
    {
        // Started as a verified launch: with its launch-context file.
        std::ifstream in(record);
        std::string line;
        std::getline(in, line);
        std::getline(in, line);
        EXPECT_EQ(line, "arg --halvex-launch-context");
    }
    if (pid > 0) ::kill(pid, SIGTERM);
    {
        std::lock_guard<std::mutex> g(service.lock);
        EXPECT_EQ(service.ticket_body.find(std::string("\"os\":\"") + halvex::app::build_settings().platform + "\""), 1u)
            << service.ticket_body;
    }
    EXPECT_TRUE(service.asked("GET /api/v1/artifacts/art9/download?offset=0"));

    // Sign out: the account page, its settings, the sign-out button, and the
    // question answered with Return, which gives the dialog's last button,
    // "退出".
    ASSERT_TRUE(s.click("nav-account"));
    ASSERT_TRUE(s.click("account-settings"));
    ASSERT_TRUE(s.click("logout"));
    s.ui.wait_for("<Dialog title=\"退出登录\"");
    s.run({"xdotool", "key", "Return"});
    x = s.ui.wait_for("id=\"auth-submit\"");
    EXPECT_NE(x.find("id=\"auth-submit\""), std::string::npos) << "not back on the sign-in page";
    EXPECT_EQ(x.find("id=\"nav-account\""), std::string::npos);

    // Control-Q ends the program.
    s.run({"xdotool", "key", "ctrl+q"});
    EXPECT_EQ(finish(c), 0) << c.err;
    EXPECT_TRUE(service.asked("POST /api/v1/auth/logout"));
    EXPECT_TRUE(service.asked("GET /api/v1/apps"));
}

}  // namespace
