// One whole session of the desktop client on a real window: the executable
// on an X server of the test's own (Xvfb) against the scripted backend,
// driven only as a person drives it (xdotool's pointer and keys, aimed by
// the boxes that the UI's loopback inspection service reports): sign in, see
// the library with three applications, sign out through the account page,
// quit with Control-Q. At the sign-in page and at the library page the
// window's picture (xwd, turned into PNG by ImageMagick's convert) is
// compared pixel for pixel (ImageMagick's compare) with a golden PNG kept in
// tests/client_program/golden; the sign-in page's picture also equals the
// renderer's own first frame, written by the export check.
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
#include "support/real_fonts.h"
#include "support/scripted_backend.h"
#include "support/xvfb.h"

using namespace program_test;
using testsupport::BackendReply;
using testsupport::BackendRequest;
using testsupport::ScriptedBackend;

namespace {

const std::string GOLDEN_DIR = std::string(TAVUN_TEST_SOURCE_DIR) + "/client_program/golden";

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The window's current tree from the inspection service: GET /CurUiXml with
// the token the service wrote into the private runtime folder.
struct Inspector {
    std::string runtime_dir;
    uint16_t port;

    std::string token() const {
        DIR* d = ::opendir(runtime_dir.c_str());
        std::string found;
        if (!d) return found;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 6 && name.substr(name.size() - 6) == ".token") {
                std::ifstream in(runtime_dir + "/" + name);
                std::getline(in, found);
            }
        }
        ::closedir(d);
        return found;
    }

    std::string xml() const {
        const std::string t = token();
        if (t.empty()) return "";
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
    // The pointer off the window, so that no hover colours the picture.
    void pointer_away() { run({"xdotool", "mousemove", "1390", "890"}); }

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
                      << ".new.png beside it";
    }
}

const char APPS[] =
    "{\"items\":[{\"id\":1,\"name\":\"记账本\",\"state\":\"ready\",\"current_version\":\"1.0\"},"
    "{\"id\":2,\"name\":\"番茄钟\",\"state\":\"ready\",\"current_version\":\"1.1\"},"
    "{\"id\":3,\"name\":\"读书清单\",\"state\":\"ready\",\"current_version\":\"2.0\"}]}";

TEST(Session, SignInSeeTheLibrarySignOutOnARealWindow) {
    REQUIRE_TOOLS("Xvfb", "xdotool", "xwd", "convert", "compare");
    EXPECT_REAL_FONTS();
    std::mutex lock;
    std::vector<std::string> seen;  // "METHOD path" of every request
    std::string login_body;
    ScriptedBackend backend([&](const BackendRequest& r) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(r.method + " " + r.path);
            if (r.path == "/api/v1/auth/login") login_body = r.body;
        }
        if (r.path == "/api/v1/auth/login")
            return BackendReply::ok("{\"token\":\"tok-9\",\"identity\":{\"id\":9,\"nickname\":\"Ada\"}}");
        if (r.path == "/api/v1/account") return BackendReply::ok("{\"id\":9,\"nickname\":\"Ada\"}");
        if (r.path == "/api/v1/apps") return BackendReply::ok(APPS);
        return BackendReply::ok("{}");
    });
    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start("1400x900x24"));
    TempHome home;
    const std::string runtime = home.path + "/run", frames = home.path + "/frames";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(frames.c_str(), 0700), 0);
    Session s;
    s.display = server.display();
    s.ui = Inspector{runtime, free_port()};
    Child c = spawn_client({}, environment({{"DISPLAY", s.display},
                                            {"HOME", home.path},
                                            {"XDG_RUNTIME_DIR", runtime},
                                            {"TAVUN_SECURE_DIR", home.path + "/secure"},
                                            {"TAVUN_SECURE_KEY_DIR", home.path + "/keys"},
                                            {"TAVUN_UI_PORT", std::to_string(s.ui.port)},
                                            {"TAVUN_UI_CHECK_EXPORT", frames},
                                            // Real text, from fonts named by path (packages of
                                            // scripts/requirements.txt), so that the pictures do
                                            // not follow fontconfig's choice on the machine.
                                            {"TAVUN_FONTS", tavun_test::REAL_FONTS},
                                            {"HALVEX_CLIENT_ORIGIN",
                                             "http://127.0.0.1:" + std::to_string(backend.port())}}));
    ASSERT_GT(c.pid, 0);
    s.window = find_window(s.display, "^Halvex ");
    ASSERT_FALSE(s.window.empty());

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
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(login_body,
                  "{\"email\":\"ada@example.com\",\"password\":\"secret-pass\",\"device_name\":\"Halvex 桌面\"}");
    }

    // Sign out: the account page, its settings, the sign-out button, and the
    // question answered with Return.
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
    std::lock_guard<std::mutex> g(lock);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /api/v1/auth/logout"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /api/v1/apps"), seen.end());
}

}  // namespace
