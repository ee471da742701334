// The client executable as a person starts it, timed whole: start to the
// first frame of the sign-in page, on a window of an X server of its own
// (Xvfb) and headless beside it; and sign-in to the painted library page
// with 100 applications against the scripted backend, on the window
// (xdotool types the form; the time runs from the click on the submit
// button until the inspection service's tree, which renders the window
// first, shows the hundred tiles). The first frame is the one the export
// check writes (window1.png), the same moment in both modes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "client_program.h"
#include "client_program/executable.h"
#include "desktop.h"
#include "entry.h"
#include "module/module.h"
#include "program.h"
#include "std_lib.h"
#include "ui.h"
#include "support/scripted_backend.h"
#include "support/xvfb.h"

using namespace program_test;
using testsupport::BackendReply;
using testsupport::BackendRequest;
using testsupport::ScriptedBackend;

namespace {

// One colon-separated list, joined by the compiler from adjacent literals.
const char FONTS[] =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:"
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// Starts the X server on first use and shares it among the benchmarks. A failed start leaves a
// null pointer that is kept and not retried, so callers test for null before they use the display.
tavun_test::Xvfb* server() {
    static std::unique_ptr<tavun_test::Xvfb> x = [] {
        auto s = std::make_unique<tavun_test::Xvfb>();
        if (!s->start("1400x900x24")) s.reset();
        return s;
    }();
    return x.get();
}

// The scripted service that every client here talks to, built on first use. The handler can read
// `apps` without capturing it because that string is static.
ScriptedBackend& backend() {
    static std::string apps = [] {
        std::string items;
        // Ids run from 1 to 100, with a comma before each item but the first. The last one is what
        // puts `open-100` in the tree, which the benchmarks wait for.
        for (int i = 1; i <= 100; i++)
            items += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"应用 " +
                     std::to_string(i) + "\",\"state\":\"ready\",\"current_version\":\"1.0\"}";
        return "{\"items\":[" + items + "]}";
    }();
    static ScriptedBackend b([](const BackendRequest& r) {
        if (r.path == "/api/v1/auth/login")
            return BackendReply::ok("{\"token\":\"tok-9\",\"identity\":{\"id\":9,\"nickname\":\"Ada\"}}");
        // Creating an application shares its path with the list, so the POST is tested first;
        // otherwise it would be answered with the hundred items. Its reply names conversation c9,
        // which the routes below serve, and that in turn names application a9.
        if (r.path == "/api/v1/apps" && r.method == "POST") return BackendReply::ok("{\"conversation_id\":\"c9\"}");
        if (r.path == "/api/v1/apps") return BackendReply::ok(apps);
        if (r.path == "/api/v1/conversations") return BackendReply::ok("{\"items\":[]}");
        if (r.path == "/api/v1/conversations/c9/messages" && r.method == "POST")
            return BackendReply::ok("{\"id\":\"run9\",\"state\":\"delivered\"}");
        if (r.path == "/api/v1/conversations/c9")
            return BackendReply::ok("{\"id\":\"c9\",\"title\":\"记账助手\",\"app_id\":\"a9\",\"messages\":[{\"id\":\"m1\","
                                    "\"role\":\"user\",\"content\":{\"text\":\"记账\"}}],\"latest_run\":{\"id\":\"run9\","
                                    "\"state\":\"delivered\"}}");
        if (r.path == "/api/v1/apps/a9/releases") return BackendReply::ok("{\"items\":[]}");
        if (r.path == "/api/v1/apps/a9/market-listing") return BackendReply::ok("{\"listing\":null}");
        // Any other request succeeds with an empty object, so a call the script does not know is
        // not answered with an error.
        return BackendReply::ok("{}");
    });
    return b;
}

// Binding with port 0 left in the address makes the kernel choose an unused port, which
// `getsockname` then reads back. The socket is closed before returning so that the client can bind
// the number itself.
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

// Home, secure storage and keys all sit under the given temporary home, so a client started with a
// fresh one finds no session from an earlier run. With `window` set, `server()` must not be null,
// since its display is read here.
std::map<std::string, std::string> base_env(const TempHome& home, bool window) {
    std::map<std::string, std::string> env{{"HOME", home.path},
                                           {"TAVUN_SECURE_DIR", home.path + "/secure"},
                                           {"TAVUN_SECURE_KEY_DIR", home.path + "/keys"},
                                           {"TAVUN_FONTS", FONTS},
                                           {"TAVUN_UI_CHECK_EXPORT", home.path},
                                           {"HALVEX_CLIENT_ORIGIN",
                                            "http://127.0.0.1:" + std::to_string(backend().port())}};
    if (window) env["DISPLAY"] = server()->display();
    return env;
}

// Polls every half millisecond, up to 60000 times, so it gives up after at least 30 seconds. The
// short step keeps the delay between the file appearing and its being noticed small against the
// start time measured.
bool wait_file(const std::string& path) {
    for (int i = 0; i < 60000; i++) {
        if (::access(path.c_str(), R_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

// Stops a client that is still running and then collects it. The result of `finish` is ignored
// here because the process was ended by a signal, while a headless run that ends by itself is
// checked for 0.
void end(Child& c) {
    ::kill(c.pid, SIGTERM);
    finish(c);
}

// Arg 1: on the window; 0: headless (--headless), where the run ends by
// itself after its first frame.
void BM_StartToFirstFrame(benchmark::State& state) {
    const bool window = state.range(0) == 1;
    if (window && !server()) return state.SkipWithError("Xvfb is not installed");
    for (auto _ : state) {
        // Making the home directory and the environment is kept out of the time; the clock starts
        // again right before the process is spawned.
        state.PauseTiming();
        TempHome home;
        const std::vector<std::string> env = environment(base_env(home, window));
        state.ResumeTiming();
        Child c = spawn_client(window ? std::vector<std::string>{} : std::vector<std::string>{"--headless"}, env);
        if (!wait_file(home.path + "/window1.png")) return state.SkipWithError("no first frame");
        // The file has appeared, so the measured part is over. Closing the client is not counted.
        state.PauseTiming();
        if (window)
            end(c);
        else if (finish(c) != 0)
            return state.SkipWithError(("the headless run failed: " + c.err).c_str());
        // The timer must be running again when the loop takes its next step or ends, because the
        // library stops it there itself.
        state.ResumeTiming();
    }
}
// The work happens in another process, so real time is reported instead of this process's CPU
// time. The number of runs is fixed, as each one starts a whole client.
BENCHMARK(BM_StartToFirstFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Fetches the window's tree over HTTP from the client's inspection port, using the token the
// client leaves in its runtime directory. Returns an empty string while there is no token or no
// connection, which the polling caller takes as not ready yet.
std::string ui_xml(uint16_t port, const std::string& runtime) {
    std::string token;
    if (DIR* d = ::opendir(runtime.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            // The length test keeps the `substr` start in range and skips a file named just
            // `.token`.
            if (name.size() > 6 && name.substr(name.size() - 6) == ".token") std::ifstream(runtime + "/" + name) >> token;
        }
        ::closedir(d);
    }
    if (token.empty()) return "";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Asking for the connection to be closed lets the loop below read until end of file
        // without parsing a length. The reply therefore still holds the HTTP headers, which do no
        // harm to a text search.
        const std::string req = "GET /CurUiXml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// Asks again until the tree contains the text, with a millisecond between tries. After 20000 tries
// it returns an empty string, which callers test for as a timeout.
std::string wait_xml(uint16_t port, const std::string& runtime, const std::string& needle) {
    for (int i = 0; i < 20000; i++) {
        std::string x = ui_xml(port, runtime);
        if (x.find(needle) != std::string::npos) return x;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}

// Clicks the middle of an element found by id in a tree fetched earlier, so the layout must not
// have moved since. Returns false without clicking if the id is absent.
bool click(const std::string& display, const std::string& window, const std::string& xml, const std::string& id) {
    std::smatch m;
    // `[^>]*` keeps the match within one tag, and the id has to come before the box. The id goes
    // into the pattern unescaped, which suits the plain letters, digits and hyphens used here.
    const std::regex re("id=\"" + id + "\"[^>]*qv:box=\"(-?\\d+) (-?\\d+) (\\d+) (\\d+)\"");
    if (!std::regex_search(xml, m, re)) return false;
    // The box is read as left, top, width and height: `100 40 80 30` gives the point (140, 55),
    // relative to the window.
    output_of({"xdotool", "mousemove", "--window", window, std::to_string(std::stoi(m[1]) + std::stoi(m[3]) / 2),
               std::to_string(std::stoi(m[2]) + std::stoi(m[4]) / 2), "click", "1"},
              display);
    return true;
}

void BM_SignInToLibrary100(benchmark::State& state) {
    if (!server()) return state.SkipWithError("Xvfb is not installed");
    const std::string display = server()->display();
    for (auto _ : state) {
        state.PauseTiming();
        TempHome home;
        // A runtime directory of its own for each client means that `ui_xml` finds the token of
        // this client and not of another one.
        const std::string runtime = home.path + "/run";
        ::mkdir(runtime.c_str(), 0700);
        const uint16_t port = free_port();
        std::map<std::string, std::string> env = base_env(home, true);
        env["XDG_RUNTIME_DIR"] = runtime;
        env["TAVUN_UI_PORT"] = std::to_string(port);
        Child c = spawn_client({}, environment(env));
        const std::string window = find_window(display, "^Halvex ");
        std::string x = wait_xml(port, runtime, "id=\"auth-submit\"");
        if (window.empty() || x.empty()) return state.SkipWithError("no sign-in page");
        // One tree serves all three clicks on the form, so the time from submit on includes no
        // extra fetch before the click.
        click(display, window, x, "auth-email");
        output_of({"xdotool", "type", "ada@example.com"}, display);
        click(display, window, x, "auth-password");
        output_of({"xdotool", "type", "secret-pass"}, display);
        state.ResumeTiming();
        click(display, window, x, "auth-submit");
        const bool painted = !wait_xml(port, runtime, "id=\"open-100\"").empty();
        state.PauseTiming();
        // The client is stopped before the result is judged, so a timeout does not leave it
        // running.
        end(c);
        if (!painted) return state.SkipWithError("the library never showed 100 applications");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SignInToLibrary100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same step headless, in this process: the whole client registered as
// the top-level script registers it, the desktop controller run headless,
// the form typed and clicked through the UI's input entries, and the UI
// ticked in 50 ms steps until the window's tree (exported, so rendered
// first, as the inspection service does) shows the hundred tiles. Sign-out
// between iterations is the controller's own clearSession.
Pval g_ctl{};

// Reads the property from the controller on every call, so a window object is not held across a
// tick or a sign-out.
Pval window_of() { return tavun_object_get_prop(g_ctl.payload, g_ctl.tag, halvex::desktop::C_WINDOW); }
std::string tree() {
    Pval x = halvex::ui::widget_call(window_of(), "exportXml", {});
    return std::string(tavun::compiled::string_bytes(x));
}
Pval S(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }
// The in-process counterpart of `click`: a press and a release at the middle of the element, then
// a drain of the main queue so that work posted by the handlers runs before returning. An unknown
// id does nothing.
void press(const std::string& xml, const std::string& id) {
    std::smatch m;
    const std::regex re("id=\"" + id + "\"[^>]*qv:box=\"(-?\\d+) (-?\\d+) (\\d+) (\\d+)\"");
    if (!std::regex_search(xml, m, re)) return;
    const int64_t x = std::stoi(m[1]) + std::stoi(m[3]) / 2, y = std::stoi(m[2]) + std::stoi(m[4]) / 2;
    ui_pointer_event(window_of(), S("down"), tavun_pval_int(x), tavun_pval_int(y), tavun_pval_int(0));
    ui_pointer_event(window_of(), S("up"), tavun_pval_int(x), tavun_pval_int(y), tavun_pval_int(0));
    ui_drain_main_queue();
}

void BM_SignInToLibrary100Headless(benchmark::State& state) {
    static TempHome home;
    // Registration and the environment belong to the whole process, while the library may call
    // this function more than once, so the setup sits in a static initialiser that runs a single
    // time. `home` is static for the same reason: its paths stay in use.
    static bool ready = [] {
        // The variables are set before any registration or the controller's start, so code that
        // reads them there sees these values. The final 1 replaces what the shell had set.
        setenv("HOME", home.path.c_str(), 1);
        setenv("TAVUN_SECURE_DIR", (home.path + "/secure").c_str(), 1);
        setenv("TAVUN_SECURE_KEY_DIR", (home.path + "/keys").c_str(), 1);
        setenv("TAVUN_FONTS", FONTS, 1);
        setenv("HALVEX_CLIENT_ORIGIN", ("http://127.0.0.1:" + std::to_string(backend().port())).c_str(), 1);
        tavun::module::register_all();
        register_program();
        halvex::app::set_client_modules(halvex::program::register_client_modules);
        halvex::app::register_client_code();
        // The global is made known to the collector as a root before the controller is stored in
        // it, since nothing else here keeps that object reachable.
        tavun_gc_roots_static(&g_ctl);
        ui_set_headless(tavun_pval_int(1));
        Pval config = halvex::app::client_config_new(Pval{0, 0});
        g_ctl = tavun_new_dyn(S("Halvex\\Client\\Controller\\AppController"), &config, 1);
        halvex::app::call_method(g_ctl, "run");
        return true;
    }();
    (void)ready;
    for (auto _ : state) {
        state.PauseTiming();
        std::string x = tree();
        press(x, "auth-email");
        ui_canvas_type_text(window_of(), S("ada@example.com"));
        press(x, "auth-password");
        ui_canvas_type_text(window_of(), S("secret-pass"));
        ui_drain_main_queue();
        state.ResumeTiming();
        press(x, "auth-submit");
        bool painted = false;
        // Each turn moves the UI on by 50 ms but sleeps for just 1 ms, so animations and timers
        // pass quickly while the backend's reply still gets real time to arrive. Exporting the
        // tree on each turn is part of the measured time.
        for (int i = 0; i < 20000 && !painted; i++) {
            ui_tick(tavun_pval_null(), tavun_pval_int(50));
            ui_drain_main_queue();
            painted = tree().find("id=\"open-100\"") != std::string::npos;
            if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.PauseTiming();
        if (!painted) return state.SkipWithError("the library never showed 100 applications");
        // Signing out brings back the form that the next iteration reads at its top. The drain
        // lets the queued work finish first, outside the timing.
        halvex::app::call_method(g_ctl, "clearSession");
        ui_drain_main_queue();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SignInToLibrary100Headless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);


// Wake-ups of an idle window: the client signed in on the window, on the
// library page (arg 0) or a conversation whose run was delivered (arg 1),
// the pointer off the window; after two seconds of settling, the UI
// thread's context switches over ten seconds (voluntary and not, from
// /proc), per second. Nothing moves on either page: no animation, no caret
// (the conversation's composer has no focus), no poll due but the
// conversation's own refreshes.
long switches_of(int pid) {
    // On Linux the main thread's id equals the process id, so this path is the status of that
    // thread alone. A file that cannot be read gives 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += std::stol(line.substr(line.find(':') + 1));
    return n;
}

void BM_IdleWakeUps(benchmark::State& state) {
    if (!server()) return state.SkipWithError("Xvfb is not installed");
    const std::string display = server()->display();
    const bool conversation = state.range(0) == 1;
    // The timer is left running, since the figure of interest is the counter and not the
    // iteration's time, which is mostly waiting.
    for (auto _ : state) {
        TempHome home;
        const std::string runtime = home.path + "/run";
        ::mkdir(runtime.c_str(), 0700);
        const uint16_t port = free_port();
        std::map<std::string, std::string> env = base_env(home, true);
        env["XDG_RUNTIME_DIR"] = runtime;
        env["TAVUN_UI_PORT"] = std::to_string(port);
        Child c = spawn_client({}, environment(env));
        const std::string window = find_window(display, "^Halvex ");
        std::string x = wait_xml(port, runtime, "id=\"auth-submit\"");
        if (window.empty() || x.empty()) return state.SkipWithError("no sign-in page");
        click(display, window, x, "auth-email");
        output_of({"xdotool", "type", "ada@example.com"}, display);
        click(display, window, x, "auth-password");
        output_of({"xdotool", "type", "secret-pass"}, display);
        click(display, window, x, "auth-submit");
        x = wait_xml(port, runtime, "id=\"open-100\"");
        if (x.empty()) return state.SkipWithError("the library never showed");
        if (conversation) {
            // Each step changes the page, so the tree is fetched again before the next click. A
            // step that fails is not reported on its own; it shows when the conversation's title
            // does not appear.
            click(display, window, x, "nav-creation");
            x = wait_xml(port, runtime, "id=\"first-creation\"");
            click(display, window, x, "first-creation");
            x = wait_xml(port, runtime, "id=\"first-app-idea\"");
            click(display, window, x, "first-app-idea");
            output_of({"xdotool", "type", "ledger"}, display);
            click(display, window, x, "create-from-idea");
            x = wait_xml(port, runtime, "记账助手");
            if (x.empty()) return state.SkipWithError("the conversation never showed");
            // Its composer, focused by the page, loses the focus to a click on
            // the message list's empty space: no caret blinks.
            output_of({"xdotool", "key", "Escape"}, display);
        }
        // Given without a window, these are screen coordinates, ten pixels in from the corner of
        // the 1400 by 900 screen.
        output_of({"xdotool", "mousemove", "1390", "890"}, display);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long before = switches_of(c.pid);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long after = switches_of(c.pid);
        // The difference over the ten seconds slept: 30 switches in between would read as 3.0 per
        // second.
        state.counters["wakeups_per_s"] = static_cast<double>(after - before) / 10.0;
        end(c);
    }
}
// One run per page, since each sleeps for twelve seconds on top of the sign-in.
BENCHMARK(BM_IdleWakeUps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
