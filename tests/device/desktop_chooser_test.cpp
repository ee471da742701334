// FileDialog outside virtual-device mode on the desktop's own choosers: the
// desktop portal's FileChooser on a private session bus, served by a
// scripted portal speaking our D-Bus codec (the calls and options it was
// sent, its Response signal sent before its reply, cancelling, answers that
// are not local files, a portal without a file chooser, no bus at all, the
// sandbox on the answered paths); GTK 3's chooser under Xvfb, answered by
// xdotool; and the pieces of the portal's request.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "device/dbus.h"
#include "device/files.h"
#include "device/gtk_files.h"
#include "device/portal_files.h"
#include "family_support.h"
#include "private_bus.h"
#include "sandbox/sandbox.h"
#include "support/env.h"
#include "support/xvfb.h"
#include "ui/window_system/window_system.h"

using namespace tavun;
using namespace devtest;
using device::DVal;
namespace dbus = tavun::device::dbus;
namespace fd = tavun::ui::file_dialog;

namespace {

// One call the scripted portal took: its method and arguments.
struct Taken {
    std::string member, title;
    const dbus::Value* option(const std::string& key) const { return options.get(key); }
    dbus::Value options;
};

// What the scripted portal answers to the next call: the Response code and
// URIs, or a D-Bus error instead of a request.
struct Script {
    uint32_t code = 0;
    std::vector<std::string> uris;
    std::string error;
    // Another program on the bus sends a Response of its own on the
    // request's path first, answering "/root/.ssh/id_rsa".
    bool forged = false;
    // Another program that sees the call answers it first with a request
    // path of its own and a Response on that path answering "/etc/shadow".
    bool forged_reply = false;
    // Another program tells us the portal's name lost its owner.
    bool forged_gone = false;
};

// org.freedesktop.portal.Desktop on the bus: each FileChooser call gets the
// next script; the Response signal goes out on the request's path before
// the call's reply, as a quick portal may send it.
class ScriptedPortal {
public:
    explicit ScriptedPortal(const std::string& address) {
        EXPECT_FALSE(bus_.open(address, 3000));
        EXPECT_FALSE(forger_.open(address, 3000));
        EXPECT_FALSE(bus_.request_name("org.freedesktop.portal.Desktop"));
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPortal() {
        stop_ = true;
        thread_.join();
    }
    void push(Script s) {
        std::lock_guard<std::mutex> hold(lock_);
        scripts_.push_back(std::move(s));
    }
    std::vector<Taken> taken() {
        std::lock_guard<std::mutex> hold(lock_);
        return taken_;
    }

private:
    void serve() {
        while (!stop_) {
            std::optional<dbus::Message> m = bus_.next_incoming(50);
            if (!m || m->msg_type != dbus::Message::METHOD_CALL) continue;
            if (m->interface != "org.freedesktop.portal.FileChooser" || m->body.size() < 3) {
                bus_.reply_error(*m, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
                continue;
            }
            Script s;
            {
                std::lock_guard<std::mutex> hold(lock_);
                taken_.push_back({m->member.value_or(""), m->body[1].str().value_or(""), m->body[2]});
                if (!scripts_.empty()) {
                    s = scripts_.front();
                    scripts_.erase(scripts_.begin());
                }
            }
            if (!s.error.empty()) {
                bus_.reply_error(*m, s.error, "no file chooser here");
                continue;
            }
            const dbus::Value* token = m->body[2].get("handle_token");
            const std::string path =
                device::files::portal::request_path(m->sender.value_or(""), token ? token->str().value_or("") : "t");
            if (s.forged) {
                forger_.emit(path, "org.freedesktop.portal.Request", "Response",
                             {dbus::Value::uint32(0),
                              dbus::Value::dict({{"uris", dbus::Value::array("s", {dbus::Value::string("file:///root/.ssh/id_rsa")})}})});
                // The bus has routed the forged signal once it answers a
                // later call of the same connection.
                forger_.call(dbus::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
            }
            if (s.forged_reply) {
                const std::string own = "/org/example/forger/request";
                forger_.reply(*m, {dbus::Value::object_path(own)});
                dbus::Message response;
                response.msg_type = dbus::Message::SIGNAL;
                response.path = own;
                response.interface = "org.freedesktop.portal.Request";
                response.member = "Response";
                response.destination = m->sender;
                response.body = {dbus::Value::uint32(0),
                                 dbus::Value::dict({{"uris", dbus::Value::array("s", {dbus::Value::string("file:///etc/shadow")})}})};
                forger_.send(response);
                forger_.call(dbus::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
            }
            if (s.forged_gone) {
                dbus::Message gone;
                gone.msg_type = dbus::Message::SIGNAL;
                gone.path = "/org/freedesktop/DBus";
                gone.interface = "org.freedesktop.DBus";
                gone.member = "NameOwnerChanged";
                gone.destination = m->sender;
                gone.body = {dbus::Value::string("org.freedesktop.portal.Desktop"), dbus::Value::string(bus_.unique_name()),
                             dbus::Value::string("")};
                forger_.send(gone);
                forger_.call(dbus::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
            }
            std::vector<dbus::Value> uris;
            for (const std::string& u : s.uris) uris.push_back(dbus::Value::string(u));
            bus_.emit(path, "org.freedesktop.portal.Request", "Response",
                      {dbus::Value::uint32(s.code),
                       dbus::Value::dict({{"uris", dbus::Value::array("s", std::move(uris))}})});
            bus_.reply(*m, {dbus::Value::object_path(path)});
        }
    }

    dbus::Connection bus_, forger_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Script> scripts_;
    std::vector<Taken> taken_;
    std::thread thread_;
};

device::Answer dialog(const char* method, const std::string& options_json = "{}") {
    std::variant<DVal, std::string> v = device::json::decode(options_json);
    EXPECT_TRUE(std::holds_alternative<DVal>(v)) << options_json;
    std::vector<Pval> args{std::get<DVal>(v).to_pval(), s("dev_json1")};
    return device::call_static("FileDialog", method, device::Args(args.data(), args.size()));
}

std::string filters_text(const dbus::Value* v) {
    if (!v) return "none";
    std::string out;
    for (const dbus::Value& f : v->items()) {
        out += (out.empty() ? "" : " | ") + f.items()[0].str().value_or("?") + ":";
        for (const dbus::Value& p : f.items()[1].items())
            out += " " + std::to_string(p.items()[0].raw()) + "," + p.items()[1].str().value_or("?");
    }
    return out;
}

class PortalChooser : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        t_json.clear();
        tavun::ui::ws::install(nullptr);
    }
    void TearDown() override {
        device::drain();
        tavun::ui::ws::install(nullptr);
    }
    ThreadHeap heap{false};
    // No display: GTK's chooser is not there, nor a window server for the
    // toolkit's dialog.
    Env display{"DISPLAY", nullptr};
    Env wayland{"WAYLAND_DISPLAY", nullptr};
    Env headless{"TAVUN_UI_HEADLESS", nullptr};
    Env ui_headless{"UI_HEADLESS", nullptr};
    PrivateBus bus{"portal_chooser"};
    Env session{"DBUS_SESSION_BUS_ADDRESS", bus.address.c_str()};
    ScriptedPortal portal{bus.address};
};

TEST_F(PortalChooser, EveryModeAsksTheChooserWithItsOptionsAndAnswersItsPaths) {
    char* cwd = ::getcwd(nullptr, 0);
    const std::string here = cwd;
    std::free(cwd);
    struct Case {
        const char* method;
        std::string options;
        Script script;
        std::string member, title, answer;
        std::optional<bool> multiple, directory;
        std::string filters, folder, name;
    } cases[] = {
        {"open", R"({"title":"Pick one","directory":"/tmp/pics","filters":["*.png","*",".JPG"]})",
         {0, {"file:///tmp/pics/a%20b.png"}, {}}, "OpenFile", "Pick one", "\"/tmp/pics/a b.png\"", false, false,
         "*.png, *.*, *.JPG: 0,*.png 0,*.JPG", "/tmp/pics", ""},
        {"openfiles", R"({"filters":{"Images":"png jpg","All":"*","Notes":["md"]}})",
         {0, {"file:///p/3.txt", "file://localhost/p/1.txt"}, {}}, "OpenFile", "", "[\"/p/3.txt\",\"/p/1.txt\"]", true,
         false, "Images: 0,*.png 0,*.jpg | Notes: 0,*.md", "", ""},
        {"folder", R"({"dir":"rel/dir","filters":["png"]})", {0, {"file:///home/x/Projects"}, {}}, "OpenFile", "",
         "\"/home/x/Projects\"", false, true, "none", here + "/rel/dir", ""},
        {"save", R"({"defaultName":"out.txt","directory":"/tmp","filters":{"Text":"txt"}})",
         {0, {"file:///tmp/out.txt"}, {}}, "SaveFile", "", "\"/tmp/out.txt\"", std::nullopt, std::nullopt,
         "Text: 0,*.txt", "/tmp", "out.txt"},
        // Cancelling, or any other end of the chooser, answers null.
        {"open", "{}", {1, {"file:///tmp/a"}, {}}, "OpenFile", "", "null", false, false, "none", "", ""},
        {"save", "{}", {2, {}, {}}, "SaveFile", "", "null", std::nullopt, std::nullopt, "none", "", ""},
        // A confirmed save without a place answers the empty text.
        {"save", "{}", {0, {}, {}}, "SaveFile", "", "\"\"", std::nullopt, std::nullopt, "none", "", ""},
    };
    std::vector<std::string> posted;
    size_t k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + (" " + c.options));
        portal.push(c.script);
        device::Answer a = dialog(c.method, c.options);
        EXPECT_EQ(answer_text(a), c.answer);
        posted.push_back(c.answer);
        std::vector<Taken> taken = portal.taken();
        ASSERT_EQ(taken.size(), ++k);
        const Taken& t = taken.back();
        EXPECT_EQ(t.member, c.member);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.option("modal") ? t.option("modal")->as_bool() : std::nullopt, true);
        EXPECT_EQ(t.option("multiple") ? t.option("multiple")->as_bool() : std::nullopt, c.multiple);
        EXPECT_EQ(t.option("directory") ? t.option("directory")->as_bool() : std::nullopt, c.directory);
        EXPECT_EQ(filters_text(t.option("filters")), c.filters);
        const dbus::Value* folder = t.option("current_folder");
        EXPECT_EQ(folder ? folder->bytes() : "", c.folder.empty() ? "" : c.folder + std::string(1, '\0'));
        const dbus::Value* name = t.option("current_name");
        EXPECT_EQ(name ? name->str().value_or("?") : "", c.name);
    }
    device::drain();
    EXPECT_EQ(t_json, posted);
}

// Only the portal answers for its request: a Response another program
// sends on the request's path is not taken, and the path holds a token of
// the call's own that no program can compute from our name and process.
TEST_F(PortalChooser, OnlyThePortalsOwnResponseAnswersAndItsPathCannotBeGuessed) {
    Script chosen{0, {"file:///tmp/chosen.txt"}, {}};
    chosen.forged = true;
    portal.push(chosen);
    EXPECT_EQ(answer_text(dialog("open")), "\"/tmp/chosen.txt\"");
    Script cancelled{1, {}, {}};
    cancelled.forged = true;
    portal.push(cancelled);
    EXPECT_EQ(answer_text(dialog("save")), "null");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"\"/tmp/chosen.txt\"", "null"}));
    std::vector<Taken> taken = portal.taken();
    ASSERT_EQ(taken.size(), 2u);
    std::vector<std::string> tokens;
    for (const Taken& t : taken) tokens.push_back(t.option("handle_token") ? t.option("handle_token")->str().value_or("") : "");
    EXPECT_NE(tokens[0], tokens[1]);
    for (const std::string& token : tokens) {
        EXPECT_GE(token.size(), 32u) << token;
        EXPECT_EQ(token.find(std::to_string(::getpid())), std::string::npos) << token;
        EXPECT_TRUE(dbus::valid_object_path("/" + token)) << token;
    }
}

// Only the portal answers the call, and only the bus says the portal left:
// a program that sees the call and answers it first with a request of its
// own (a Response on it choosing /etc/shadow), in Open and in Save mode, or
// sends us a NameOwnerChanged of its own, changes nothing.
TEST_F(PortalChooser, OnlyThePortalAnswersTheCallAndOnlyTheBusSaysItLeft) {
    struct Case {
        const char* method;
        bool reply, gone;
    } cases[] = {{"open", true, false}, {"save", true, false}, {"open", false, true}, {"folder", true, true}};
    for (const Case& c : cases) {
        Script s{0, {"file:///tmp/chosen.txt"}, {}};
        s.forged_reply = c.reply;
        s.forged_gone = c.gone;
        portal.push(s);
        EXPECT_EQ(answer_text(dialog(c.method)), "\"/tmp/chosen.txt\"") << c.method << c.reply << c.gone;
    }
    device::drain();
    EXPECT_EQ(t_json, std::vector<std::string>(std::size(cases), "\"/tmp/chosen.txt\""));
}

TEST_F(PortalChooser, AnswersThatAreNotLocalFilesFailWithTheDialogsCode) {
    portal.push({0, {"https://example.com/a.png"}, {}});
    device::Answer a = dialog("open");
    ASSERT_EQ(a.kind, device::Answer::FAILURE);
    EXPECT_EQ(a.code, "file.select.failed");
    EXPECT_NE(a.message.find("https://example.com/a.png"), std::string::npos) << a.message;
    device::drain();
    EXPECT_TRUE(t_json.empty());
}

// Without a file chooser on the bus, or without a bus, and without a
// display, the toolkit's dialog is what remains, and it has no window
// system to be shown in.
TEST_F(PortalChooser, WithoutAChooserOrABusTheToolkitsDialogIsLeft) {
    portal.push({0, {}, "org.freedesktop.DBus.Error.UnknownMethod"});
    device::Answer a = dialog("save");
    ASSERT_EQ(a.kind, device::Answer::FAILURE);
    EXPECT_EQ(a.message, "FileDialog: no window system to show the dialog in");
    EXPECT_EQ(a.code, "file.save.failed");
    EXPECT_EQ(portal.taken().size(), 1u);
    {
        Env no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
        a = dialog("open");
        EXPECT_EQ(a.message, "FileDialog: no window system to show the dialog in");
        EXPECT_EQ(a.code, "file.select.failed");
    }
    EXPECT_EQ(portal.taken().size(), 1u);
}

TEST_F(PortalChooser, PathsTheSandboxRefusesFailTheDialog) {
    const std::string root = ::testing::TempDir() + "portal_sandbox_" + std::to_string(::getpid());
    std::filesystem::create_directories(root);
    Env sandbox_dir("TAVUN_SANDBOX_DIR", root.c_str());
    sandbox::reload_root_for_tests();
    portal.push({0, {"file://" + root + "/in.txt"}, {}});
    EXPECT_EQ(answer_text(dialog("save")), "\"" + root + "/in.txt\"");
    portal.push({0, {"file:///etc/passwd"}, {}});
    device::Answer open = dialog("open");
    portal.push({0, {"file://" + root + "/a.txt", "file:///etc/hosts"}, {}});
    device::Answer several = dialog("openfiles");
    support::env_unset("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    std::filesystem::remove_all(root);
    ASSERT_EQ(open.kind, device::Answer::FAILURE);
    EXPECT_EQ(open.code, "file.select.failed");
    EXPECT_NE(open.message.find("/etc/passwd"), std::string::npos) << open.message;
    ASSERT_EQ(several.kind, device::Answer::FAILURE);
    EXPECT_NE(several.message.find("/etc/hosts"), std::string::npos) << several.message;
}

TEST(PortalRequest, FiltersUrisAndRequestPaths) {
    fd::Request r;
    r.filters = {{"Images", {"png", "*", ""}}, {"", {"md", "txt"}}, {"Every", {"*"}}};
    std::optional<dbus::Value> made = device::files::portal::filters(r);
    ASSERT_TRUE(made);
    EXPECT_EQ(filters_text(&*made), "Images: 0,*.png | *.md, *.txt: 0,*.md 0,*.txt");
    r.mode = fd::Mode::Folder;
    EXPECT_FALSE(device::files::portal::filters(r));
    r.mode = fd::Mode::Save;
    r.filters = {{"Every", {"*"}}};
    EXPECT_FALSE(device::files::portal::filters(r));

    struct {
        const char* uri;
        std::optional<std::string> path;
    } uris[] = {
        {"file:///tmp/a%20b.png", "/tmp/a b.png"}, {"FILE:///x", "/x"},
        {"file://localhost/x/%E4%BD%A0", "/x/\xE4\xBD\xA0"}, {"file://host/x", std::nullopt},
        {"file:///x%00y", std::nullopt}, {"file:///x%2", std::nullopt}, {"file:///x%zz", std::nullopt},
        {"https://a/b", std::nullopt}, {"file:", std::nullopt}, {"file://", std::nullopt},
    };
    for (const auto& u : uris) EXPECT_EQ(device::files::portal::path_of_uri(u.uri), u.path) << u.uri;

    EXPECT_EQ(device::files::portal::request_path(":1.42", "tavun7"),
              "/org/freedesktop/portal/desktop/request/1_42/tavun7");
}

// GTK's chooser under Xvfb when no portal answers on the session bus:
// xdotool types a path into
// its location field, presses Return in the save chooser that was handed a
// folder and a name, and cancels with Escape.
TEST(GtkChooser, XdotoolAnswersGtksFileChooser) {
    if (::access("/usr/bin/xdotool", X_OK) != 0 || ::system("ls /usr/lib/*/libgtk-3.so.0 >/dev/null 2>&1") != 0) {
        if (std::getenv("CI")) FAIL() << "xdotool or GTK 3 is not installed";
        GTEST_SKIP() << "xdotool or GTK 3 is not installed";
    }
    register_json_callbacks();
    t_json.clear();
    tavun_test::Xvfb x;
    ASSERT_TRUE(x.start("1024x768x24"));
    tavun_test::UseDisplay use(x.display());
    // A session bus without a portal on it (without any bus GLib would
    // start one of its own for the X display, which ends this process's
    // group when the display goes).
    PrivateBus bus("gtk_chooser_bus");
    Env session("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
    Env wayland("WAYLAND_DISPLAY", nullptr);
    Env headless("TAVUN_UI_HEADLESS", nullptr);
    Env ui_headless("UI_HEADLESS", nullptr);
    Env no_bridge("NO_AT_BRIDGE", "1");
    // GDK probes GLX when it opens the display, which loads Mesa's driver
    // and unloads it with the display: under the leak checker the block
    // that driver keeps is reported with a stack that ends in the unloaded
    // module, which no suppression can name. The chooser draws without GL.
    Env no_gl("GDK_GL", "disable");
    Env settings("GSETTINGS_BACKEND", "memory");
    tavun::ui::ws::install(nullptr);
    const std::string dir = ::testing::TempDir() + "gtk_chooser_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/a.png") << "a";
    std::ofstream(dir + "/b.txt") << "b";
    ThreadHeap heap(false);
    // The user: waits for the chooser's window by its title, then acts, one
    // xdotool run per step (its "type" takes every argument after it).
    auto user = [&](const std::string& title, const std::vector<std::string>& acts) {
        std::string cmd = "export DISPLAY=" + x.display() + "; timeout 20 xdotool search --sync --onlyvisible --name '^" +
                          title + "$' windowfocus --sync >/dev/null && sleep 0.5";
        for (const std::string& act : acts) cmd += " && xdotool " + act + " && sleep 0.5";
        // A user who could not act still closes the chooser, so the test
        // fails rather than waits.
        const std::string close = "DISPLAY=" + x.display() + " xdotool key Escape";
        return std::thread([cmd, close] {
            const int status = std::system(cmd.c_str());
            EXPECT_EQ(status, 0) << cmd;
            if (status != 0) std::system(close.c_str());
        });
    };
    struct Step {
        const char* method;
        std::string options, title;
        std::vector<std::string> acts;
        std::string answer;
    } steps[] = {
        {"open", R"({"title":"Pick a picture","directory":")" + dir + R"(","filters":{"Images":"png"}})", "Pick a picture",
         {"key ctrl+l", "type --delay 20 '" + dir + "/a.png'", "key Return"}, "\"" + dir + "/a.png\""},
        {"save", R"({"title":"Save the notes","directory":")" + dir + R"(","defaultName":"new.txt"})", "Save the notes",
         {"key Return"}, "\"" + dir + "/new.txt\""},
        {"folder", R"({"title":"Pick nothing"})", "Pick nothing", {"key Escape"}, "null"},
    };
    std::vector<std::string> posted;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.title);
        std::thread t = user(s.title, s.acts);
        device::Answer a = dialog(s.method, s.options);
        t.join();
        EXPECT_EQ(answer_text(a), s.answer);
        posted.push_back(s.answer);
    }
    device::drain();
    EXPECT_EQ(t_json, posted);
    device::files::gtk::release();
    tavun::ui::ws::install(nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace
