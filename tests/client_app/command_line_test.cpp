// The executable's command line and its run modes: the parse as a table,
// the exit statuses of the executable itself, serve mode with a stand-in
// server (a failed bind, a request that reaches the top-level script), and
// the fatal end of a changed program descriptor after start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "app_test.h"
#include "gcheap/child.h"
#include "program.h"
#include "support/child.h"
#include "support/ports.h"

using namespace app_test;
using halvex::app::CommandLine;
using halvex::app::parse_command_line;

namespace {

struct ParseCase {
    std::vector<std::string> args;  // after the program name
    bool serve;
    unsigned port;
    const char* host;
    const char* error;  // empty: the command line is usable
    const char* departure = nullptr;  // a deliberate departure, and why
};

const ParseCase PARSE_CASES[] = {
    {{}, false, 8080, "0.0.0.0", ""},
    {{"-s"}, true, 8080, "0.0.0.0", ""},
    {{"--serve"}, true, 8080, "0.0.0.0", ""},
    {{"-p", "9000", "-s"}, true, 9000, "0.0.0.0", ""},
    {{"--serve", "--host", "127.0.0.1"}, true, 8080, "127.0.0.1", ""},
    {{"--port", "1"}, false, 1, "0.0.0.0", ""},
    {{"--port", "65535"}, false, 65535, "0.0.0.0", ""},
    {{"--port", "0080"}, false, 80, "0.0.0.0", ""},
    {{"-p", "9000", "-p", "9001"}, false, 9001, "0.0.0.0", ""},
    {{"--host", "a", "--host", "b"}, false, 8080, "b", ""},
    {{"--host"}, false, 8080, "0.0.0.0", ""},
    {{"--host", ""}, false, 8080, "", ""},
    // --port, -p and --host take the next argument whatever it is.
    {{"--host", "--serve"}, false, 8080, "--serve", ""},
    {{"--host", "-p", "9000"}, false, 8080, "-p", ""},
    // Forms that are not options are skipped.
    {{"-S", "--SERVE", "-sx", "--serve=1"}, false, 8080, "0.0.0.0", ""},
    {{"-p9000", "--port=9000", "-P", "9000"}, false, 8080, "0.0.0.0", ""},
    {{"extra", "-s", "words"}, true, 8080, "0.0.0.0", ""},
    // Ports outside 1 to 65535, or no number at all, stop the program.
    {{"--port", "70000"}, false, 8080, "0.0.0.0", "--port takes a port number from 1 to 65535, not \"70000\"",
     "not cut to 16 bits (4464)"},
    {{"-p", "65536"}, false, 8080, "0.0.0.0", "-p takes a port number from 1 to 65535, not \"65536\"",
     "not cut to 16 bits (0)"},
    {{"--port", "abc"}, false, 8080, "0.0.0.0", "--port takes a port number from 1 to 65535, not \"abc\"",
     "not an ephemeral port 0"},
    {{"--port", "-1"}, false, 8080, "0.0.0.0", "--port takes a port number from 1 to 65535, not \"-1\"",
     "not 65535"},
    {{"--port", "0"}, false, 8080, "0.0.0.0", "--port takes a port number from 1 to 65535, not \"0\""},
    {{"--port", "80x"}, false, 8080, "0.0.0.0", "--port takes a port number from 1 to 65535, not \"80x\""},
    {{"--port", " 80"}, false, 8080, "0.0.0.0", "--port takes a port number from 1 to 65535, not \" 80\""},
    {{"--port", ""}, false, 8080, "0.0.0.0", "--port takes a port number from 1 to 65535, not \"\""},
    // As the last argument --port, -p and --host are skipped.
    {{"--port"}, false, 8080, "0.0.0.0", ""},
    {{"-s", "-p"}, true, 8080, "0.0.0.0", ""},
    {{"-p", "9000", "--host"}, false, 9000, "0.0.0.0", ""},
    // --serve taken as the port value is no port (departure: not port 0).
    {{"--port", "--serve"}, false, 8080, "0.0.0.0", "--port takes a port number from 1 to 65535, not \"--serve\"",
     "not port 0"},
    {{"-s", "-p", "-s"}, true, 8080, "0.0.0.0", "-p takes a port number from 1 to 65535, not \"-s\""},
};

TEST(CommandLine, ParseTable) {
    for (const ParseCase& c : PARSE_CASES) {
        std::vector<char*> argv{const_cast<char*>("halvex")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        if (c.departure) label += " (departure: " + std::string(c.departure) + ")";
        CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(cl.failed, *c.error != 0) << label;
        EXPECT_EQ(std::string(cl.error), c.error) << label;
        if (cl.failed) continue;
        EXPECT_EQ(cl.serve, c.serve) << label;
        EXPECT_EQ(cl.port, c.port) << label;
        EXPECT_STREQ(cl.host, c.host) << label;
    }
}

TEST(CommandLine, TheHeadlessSwitch) {
    struct Case {
        std::vector<std::string> args;
        bool headless;
        const char* host;
    };
    const Case cases[] = {
        {{}, false, "0.0.0.0"},
        {{"--headless"}, true, "0.0.0.0"},
        {{"--host", "--headless"}, false, "--headless"},  // taken as the host
        {{"--HEADLESS", "-h", "--headless=1"}, false, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("halvex")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_FALSE(cl.failed);
        EXPECT_EQ(cl.headless, c.headless) << c.args.size();
        EXPECT_STREQ(cl.host, c.host);
    }
}

TEST(CommandLine, TheHelpSwitch) {
    struct Case {
        std::vector<std::string> args;
        bool help;
        const char* host;
    };
    const Case cases[] = {
        {{"--help"}, true, "0.0.0.0"},
        {{"-h"}, true, "0.0.0.0"},
        {{"--serve", "--help"}, true, "0.0.0.0"},
        {{"--host", "--help"}, false, "--help"},  // taken as the host
        {{"--HELP", "-help", "--help=1", "help"}, false, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("halvex")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_FALSE(cl.failed);
        EXPECT_EQ(cl.help, c.help) << c.args[0];
        EXPECT_STREQ(cl.host, c.host);
    }
    // Named by the executable's file name, with every variable the client reads.
    const std::string usage = halvex::app::usage_text("/opt/x/halvex-phone");
    EXPECT_EQ(usage.rfind("usage: halvex-phone [--headless]\n", 0), 0u) << usage;
    for (const char* name : {"--serve", "--port", "--host", "HALVEX_CLIENT_ORIGIN", "HALVEX_CLIENT_DATA", "TAVUN_UI_HEADLESS"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

TEST(CommandLine, TheHostIsTheArgumentItself) {
    char prog[] = "halvex", opt[] = "--host", host[] = "10.1.2.3";
    char* argv[] = {prog, opt, host};
    EXPECT_EQ(parse_command_line(3, argv).host, host);
}

// The executable's statuses and messages, in a clean environment of its own.
TEST(Executable, ExitStatusesAndMessages) {
    TempDir home;
    // A port already in use: serve mode reports the failed bind and ends.
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t alen = sizeof a;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &alen);
    const std::string busy_port = std::to_string(ntohs(a.sin_port));
    // Run once, the executable starts the desktop client: headless, its
    // window is rendered once and the loop returns at once.
    const std::map<std::string, std::string> env{{"HOME", home.path()},
                                                 {"TAVUN_SECURE_DIR", home / "secure"},
                                                 {"TAVUN_SECURE_KEY_DIR", home / "keys"},
                                                 {"TAVUN_UI_HEADLESS", "1"}};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{}, 0, ""},
        {{"unknown", "--port=1"}, 0, ""},
        {{"--port", "70000"}, 2, "--port takes a port number from 1 to 65535, not \"70000\"\n"},
        {{"--port", "--serve"}, 2, "--port takes a port number from 1 to 65535, not \"--serve\"\n"},
        {{"-s", "-p", busy_port, "--host", "127.0.0.1"},
         1,
         "Fatal error: Failed to bind to 127.0.0.1:" + busy_port + ": Address already in use (os error 98)\n"},
    };
    for (const Case& c : cases) {
        ClientRun r = run_client(c.args, env);
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(r.status, c.status) << label << " " << r.err;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label;
    }
    ::close(busy);
    // --help prints the usage on standard output and ends before the
    // runtime starts, without a display or a configuration.
    {
        ClientRun r = run_client({"--help"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("HALVEX_CLIENT_ORIGIN"), std::string::npos) << r.out;
    }
    // A run once built the configuration: the data directory with its device
    // id and migration marker.
    auto dirs = listing(home / "Halvex/client");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(exists(home / ("Halvex/client/" + dirs[0] + "/device-id")));
    EXPECT_EQ(read_file(home / ("Halvex/client/" + dirs[0] + "/.brand-migrated")), "halvex-v1");
}

// ---- serve mode with stand-in servers, in a child process each ----

// Every line the stand-ins and the client start write goes to standard
// error, which the child captures.
void say(const char* line) {
    ssize_t n = ::write(2, line, std::strlen(line));
    (void)n;
}
void recording_start(Pval) { say("client started\n"); }

int bind_fails(const char* host, size_t len, uint16_t port, const void*) {
    char line[128];
    std::snprintf(line, sizeof line, "Fatal error: Failed to bind to %.*s:%u: Address already in use\n",
                  static_cast<int>(len), host, port);
    say(line);
    return 1;
}

// One request as the server runs it: the script entry under the entry
// guard (here on the serving thread itself).
int serves_one_request(const char*, size_t, uint16_t, const void* entry) {
    uint32_t threw = 0;
    entry_guard(entry, nullptr, 0, &threw, entry);
    const bool config_built = tavun::compiled::type_of(current_globals()->slots[halvex::app::GLOBAL_CONFIG]) ==
                              TAVUN_T_OBJECT;
    say(threw ? "request threw\n" : "request done\n");
    if (config_built) say("configuration built\n");
    return 0;
}

// The case a start-up test runs in its new process (run_start_case).
size_t start_case() { return static_cast<size_t>(std::atoi(std::getenv("TAVUN_START_CASE"))); }
childproc::Result run_start_case(const char* test, size_t index) {
    return childproc::run(test, {"TAVUN_START_CASE=" + std::to_string(index)});
}

struct ServeCase {
    std::vector<std::string> args;
    halvex::app::ServeFn serve;
    int status;
    std::string err;
};

TEST(ServeMode, StatusesAndNoClientStart) {
    TempDir home;
    EnvScope env{{"HOME", home.path()},
                 {"TAVUN_SECURE_DIR", home / "secure"},
                 {"TAVUN_SECURE_KEY_DIR", home / "keys"},
                 {"HALVEX_CLIENT_ORIGIN", std::nullopt},
                 {"HALVEX_CLIENT_DATA", std::nullopt},
                 {"LOCALAPPDATA", std::nullopt}};
    const ServeCase cases[] = {
        // A failed bind ends the process with status 1 (departure: exiting 0
        // would report a server that never ran as a clean end).
        {{"-s", "-p", "9000"}, bind_fails, 1,
         "Fatal error: Failed to bind to 0.0.0.0:9000: Address already in use\n"},
        // A request runs the top-level script, which builds the
        // configuration but never starts the client (no window, no UI loop).
        {{"--serve"}, serves_one_request, 0, "request done\nconfiguration built\n"},
        // Run once: the client is started, and no server is asked for.
        {{}, bind_fails, 0, "client started\n"},
    };
    // Each case starts the client in a new process of this binary: an
    // earlier test of this process may have started the runtime already.
    if (childproc::in_child()) {
        const ServeCase& c = cases[start_case()];
        halvex::app::set_client_start(recording_start);
        std::vector<char*> argv{const_cast<char*>("halvex")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        ::_exit(halvex::app::client_main(static_cast<int>(argv.size()), argv.data(), c.serve));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ServeCase& c = cases[i];
        auto end = run_start_case("ServeMode.StatusesAndNoClientStart", i);
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_TRUE(WIFEXITED(end.status)) << label;
        EXPECT_EQ(WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1, c.status) << label;
        EXPECT_EQ(end.err, c.err) << label;
    }
}

// ---- the program descriptor after the client's start-up ----

TEST(ProgramDescriptor, AnyChangeAfterStartUpIsFatal) {
    static char other[16] __attribute__((aligned(8)));
    struct Change {
        const char* field;
        void (*apply)(TavunProgramDescriptor&);
    };
    const Change changes[] = {
        {"allocation mode 1", [](TavunProgramDescriptor& d) { d.allocation_mode = 1; }},
        {"allocation mode 0", [](TavunProgramDescriptor& d) { d.allocation_mode = 0; }},
        {"without compiler roots",
         [](TavunProgramDescriptor& d) {
             d.root_version = TAVUN_ROOT_ABI_NONE;
             d.fiber_version = 0;
             d.allocation_mode = 0;
             d.gc_features = 0;
         }},
        {"slot count",
         [](TavunProgramDescriptor& d) {
             d.globals_count = 41;
             d.globals_size = 41 * 16 + 8;
         }},
        {"program storage", [](TavunProgramDescriptor& d) { d.storage_identity = other; }},
        {"image identity", [](TavunProgramDescriptor& d) { d.image_identity = other; }},
    };
    // Each case starts the runtime in a new process of this binary (as the
    // serve cases do); the last one registers the unchanged descriptor.
    if (childproc::in_child()) {
        size_t i = start_case();
        halvex::app::start_runtime();
        if (i < std::size(changes)) {
            TavunProgramDescriptor changed = program_descriptor;
            changes[i].apply(changed);
            tavun_gc_register_program(&changed, sizeof changed);
        } else {
            register_program();
        }
        say("registration accepted\n");
        ::_exit(0);
    }
    for (size_t i = 0; i < std::size(changes); ++i) {
        auto end = run_start_case("ProgramDescriptor.AnyChangeAfterStartUpIsFatal", i);
        EXPECT_TRUE(end.aborted()) << changes[i].field;
        EXPECT_EQ(end.err, tavun_test::protocol_line("program startup contract changed after registration"))
            << changes[i].field;
    }
    // The unchanged descriptor is accepted again after start-up.
    auto same = run_start_case("ProgramDescriptor.AnyChangeAfterStartUpIsFatal", std::size(changes));
    EXPECT_TRUE(same.exited_ok());
    EXPECT_EQ(same.err, "registration accepted\n");
}

// The executable serves for real: its banner, then each request runs the
// top-level script on a worker without starting the client (which would
// open its window), answered by the runtime's server.
TEST(Executable, ServesRequestsWithoutStartingTheClient) {
    TempDir home;
    // The idle collector with no idle time and its log on: once the
    // requests are done it collects their garbage and says so.
    std::string envs[] = {"HOME=" + home.path(), "TAVUN_SECURE_DIR=" + (home / "secure"),
                          "TAVUN_SECURE_KEY_DIR=" + (home / "keys"), "TAVUN_WORKERS=2", "TAVUN_GC_IDLE_MS=0",
                          "TAVUN_GC_IDLE_LOG=1"};
    // Serve mode binds the port it is told: a candidate, tried again on
    // another when the bind fails, until the executable's own process holds
    // it (support/ports.h).
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    pid_t pid = -1;
    auto launch = [&](int on) {
        if (::pipe(out) != 0 || ::pipe(err) != 0) return -1;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            std::string p = std::to_string(on);
            char* argv[] = {const_cast<char*>(HALVEX_EXECUTABLE), const_cast<char*>("--serve"),
                            const_cast<char*>("--host"), const_cast<char*>("127.0.0.1"), const_cast<char*>("--port"),
                            p.data(), nullptr};
            char* envp[] = {envs[0].data(), envs[1].data(), envs[2].data(), envs[3].data(),
                            envs[4].data(), envs[5].data(), nullptr};
            ::execve(HALVEX_EXECUTABLE, argv, envp);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        return static_cast<int>(pid);
    };
    auto drop = [&](int) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
        ::close(err[0]);
    };
    const int bound = net_test::start_on_free_port(launch, drop);
    ASSERT_GT(bound, 0) << "the executable did not serve";
    const std::string port = std::to_string(bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(bound));
    std::string banner;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') banner += ch;
    EXPECT_EQ(banner, "Tavun HTTP server listening on http://127.0.0.1:" + port + " (2 workers)");
    for (int i = 0; i < 3; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string req = "GET /?n=" + std::to_string(i) + " HTTP/1.1\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        std::string resp;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
        ::close(fd);
        EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.1 200 OK") << resp;
        EXPECT_NE(resp.find("\r\nServer: Tavun-Native/0.1\r\n"), std::string::npos);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::string log;
    {
        char b[4096];
        ssize_t k;
        while ((k = ::read(err[0], b, sizeof b)) > 0) log.append(b, static_cast<size_t>(k));
        ::close(err[0]);
    }
    EXPECT_NE(log.find("[Tavun GC idle] collections="), std::string::npos) << log;
    EXPECT_NE(log.find(" before_bytes="), std::string::npos) << log;
    EXPECT_NE(log.find(" pause_us="), std::string::npos) << log;
    std::string rest;
    ssize_t n;
    char buf[4096];
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(rest, "") << "the client never started: nothing more on standard output";
}

}  // namespace
