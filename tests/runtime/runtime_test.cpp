#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "dump/dump.h"
#include "errors/errors.h"
#include "gc/binding.h"
#include "objects/class_table.h"
#include "runtime/runtime.h"
#include "support/child.h"
#include "support/env.h"
#include "tavun.h"
#include "value/array.h"
#include "dump/export.h"
#include "support/php_cli.h"

using namespace tavun;

namespace {

std::string text(Pval v) { return std::string(value::string_bytes(v)); }
Pval S(std::string_view s) { return value::from_str(s); }

std::string exported(Pval v) {
    std::string out;
    dump::var_export_value(out, v);
    return out;
}

// The raised exception's class and message, or "" when nothing was raised.
std::string raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Raise& r) {
        return r.class_name() + ": " + r.message();
    }
    return "";
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        diag::set_test_sink(
            [](int level, std::string_view message, void* ctx) {
                static_cast<Runtime*>(ctx)->diagnostics.push_back(std::to_string(level) + ": " + std::string(message));
            },
            this);
    }
    void TearDown() override { diag::set_test_sink(nullptr, nullptr); }
    std::vector<std::string> diagnostics;
};

// Runs `body` in a child process with the given environment additions; its
// exit status is the number of failed checks it counted.
int in_child(const std::vector<std::pair<const char*, const char*>>& env, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) setenv(k, v, 1);
        std::_Exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(Runtime, DefineDefinedConstant) {
    EXPECT_TRUE(runtime::define_constant("X_ONCE", value::integer(1)));
    EXPECT_FALSE(runtime::define_constant("X_ONCE", value::integer(2)));
    EXPECT_EQ(value::int_of(runtime::lookup_constant("X_ONCE")), 1);  // the first value stays
    EXPECT_TRUE(runtime::constant_defined("X_ONCE"));
    EXPECT_TRUE(runtime::constant_defined("\\X_ONCE"));
    EXPECT_FALSE(runtime::constant_defined("x_once"));  // names are exact bytes

    // A\B: found as \A\B; constant("B") does not find it; C\B falls back to
    // B only once B itself exists.
    EXPECT_TRUE(runtime::define_constant("\\NsA\\Leaf", S("namespaced")));
    EXPECT_EQ(text(runtime::lookup_constant("\\NsA\\Leaf")), "namespaced");
    EXPECT_EQ(raised([] { runtime::lookup_constant("Leaf"); }), "Error: Undefined constant \"Leaf\"");
    EXPECT_EQ(raised([] { runtime::lookup_constant("NsC\\Leaf"); }), "Error: Undefined constant \"NsC\\Leaf\"");
    EXPECT_TRUE(runtime::define_constant("Leaf", S("global")));
    EXPECT_EQ(text(runtime::lookup_constant("NsC\\Leaf")), "global");
    EXPECT_FALSE(runtime::constant_defined("NsC\\Leaf"));  // defined() has no fallback

    EXPECT_TRUE(runtime::constant_defined("__public__"));
    EXPECT_FALSE(runtime::define_constant("__Public__", value::integer(1)));
    EXPECT_EQ(raised([] { runtime::constant_by_name("Foo::BAR"); }),
              "Error: constant(): class constants are resolved at compile time in Tavun, use Foo::BAR directly");
    EXPECT_EQ(diagnostics, (std::vector<std::string>{"2: Constant X_ONCE already defined",
                                                     "2: Constant __PUBLIC__ is built in and cannot be redefined"}));
}

TEST_F(Runtime, ArrayConstantsAreShared) {
    TavunArray a = TavunArray::with_capacity(0);
    a.push(value::integer(1));
    Pval arr = value::from_array(a);
    ASSERT_TRUE(runtime::define_constant("ARR_CONST", arr));
    EXPECT_EQ(value::array_block(arr)->shared, 1);
    Pval read = runtime::lookup_constant("ARR_CONST");
    EXPECT_EQ(read.payload, arr.payload);
    EXPECT_EQ(value::array_block(read)->shared, 1);
    std::vector<Pval> roots;
    objects::visit_constants(nullptr, [](Pval v, void* c) { static_cast<std::vector<Pval>*>(c)->push_back(v); },
                             &roots);
    bool found = false;
    for (Pval r : roots) found = found || r.payload == arr.payload;
    EXPECT_TRUE(found);
}

TEST_F(Runtime, ExportedConstantEntryPoints) {
    EXPECT_EQ(tavun_fn_define(S("VIA_EXPORT"), value::floating(2.5)).payload, 1u);
    EXPECT_EQ(tavun_fn_defined(S("VIA_EXPORT")).payload, 1u);
    EXPECT_EQ(value::float_of(tavun_fn_constant(S("\\VIA_EXPORT"))), 2.5);
    EXPECT_EQ(value::float_of(tavun_constant_get("VIA_EXPORT", 10)), 2.5);
    EXPECT_EQ(tavun_fn_define(value::integer(5), value::null()).payload, 1u);  // the name's string form
    EXPECT_EQ(tavun_fn_defined(S("5")).payload, 1u);
}

// ---- superglobals from a fake request ------------------------------------------

thread_local Pval t_slots[runtime::SG_COUNT];
Pval* slot_of(uint32_t i) { return i < runtime::SG_COUNT ? &t_slots[i] : nullptr; }

TEST_F(Runtime, SuperglobalsFromRequestState) {
    tavun_register_superglobals(slot_of);
    for (Pval& s : t_slots) s = S("untouched");

    runtime::RequestState req;
    req.cookies = {{"plain", "x"}, {"a[b]", "1"}, {"a[c]", "2"}, {"x y", "z"}, {"list[]", "p"}, {"list[]", "q"}};
    req.files = {
        {"doc", "a.txt", "text/plain", "/tmp/u1", 11, 0},
        {"many[]", "b.png", "image/png", "/tmp/u2", 22, 0},
        {"many[]", "c.png", "image/png", "/tmp/u3", 33, 4},
        {"doc2[a]", "d.bin", "application/octet-stream", "/tmp/u4", 44, 0},
    };
    TavunArray get = TavunArray::with_capacity(0), post = TavunArray::with_capacity(0);
    get.set(S("k"), S("from get"));
    get.set(S("g"), S("only get"));
    post.set(S("k"), S("from post"));
    post.set(S("p"), S("only post"));
    req.get = value::from_array(get);
    req.post = value::from_array(post);
    runtime::SessionState session{true, false};
    runtime::set_request_state(&req);
    runtime::set_session_state(&session);
    setenv("TAVUN_TEST_ENV_VALUE", "env-value", 1);

    tavun_init_superglobals();

    EXPECT_EQ(exported(t_slots[runtime::SG_COOKIE]),
              "array (\n  'plain' => 'x',\n  'a' => \n  array (\n    'b' => '1',\n    'c' => '2',\n  ),\n"
              "  'x_y' => 'z',\n  'list' => \n  array (\n    0 => 'p',\n    1 => 'q',\n  ),\n)");
    EXPECT_EQ(exported(t_slots[runtime::SG_FILES]),
              "array (\n"
              "  'doc' => \n  array (\n    'name' => 'a.txt',\n    'full_path' => 'a.txt',\n    'type' => 'text/plain',\n"
              "    'tmp_name' => '/tmp/u1',\n    'error' => 0,\n    'size' => 11,\n  ),\n"
              "  'many' => \n  array (\n"
              "    'name' => \n    array (\n      0 => 'b.png',\n      1 => 'c.png',\n    ),\n"
              "    'full_path' => \n    array (\n      0 => 'b.png',\n      1 => 'c.png',\n    ),\n"
              "    'type' => \n    array (\n      0 => 'image/png',\n      1 => 'image/png',\n    ),\n"
              "    'tmp_name' => \n    array (\n      0 => '/tmp/u2',\n      1 => '/tmp/u3',\n    ),\n"
              "    'error' => \n    array (\n      0 => 0,\n      1 => 4,\n    ),\n"
              "    'size' => \n    array (\n      0 => 22,\n      1 => 33,\n    ),\n  ),\n"
              "  'doc2' => \n  array (\n"
              "    'name' => \n    array (\n      'a' => 'd.bin',\n    ),\n"
              "    'full_path' => \n    array (\n      'a' => 'd.bin',\n    ),\n"
              "    'type' => \n    array (\n      'a' => 'application/octet-stream',\n    ),\n"
              "    'tmp_name' => \n    array (\n      'a' => '/tmp/u4',\n    ),\n"
              "    'error' => \n    array (\n      'a' => 0,\n    ),\n"
              "    'size' => \n    array (\n      'a' => 44,\n    ),\n  ),\n)");
    // POST over GET, in GET's order first.
    EXPECT_EQ(exported(t_slots[runtime::SG_REQUEST]),
              "array (\n  'k' => 'from post',\n  'g' => 'only get',\n  'p' => 'only post',\n)");
    Pval env_key = S("TAVUN_TEST_ENV_VALUE");
    EXPECT_EQ(text(value::array_block(t_slots[runtime::SG_ENV])->get(env_key)), "env-value");
    EXPECT_EQ(type_code(t_slots[runtime::SG_SESSION]), TAVUN_T_NULL);  // a session state, none active

    // $_GET and $_POST come from the request, shared so that writes separate.
    Pval g = tavun_get_global_get();
    EXPECT_EQ(g.payload, req.get.payload);
    EXPECT_EQ(value::array_block(g)->shared, 1);
    EXPECT_EQ(tavun_get_global_post().payload, req.post.payload);
    // No $_SERVER stored: the command line's.
    EXPECT_EQ(value::array_block(tavun_get_global_server())->count(), 9u);

    // An active session is left alone.
    session.active = true;
    t_slots[runtime::SG_SESSION] = S("session array");
    tavun_init_superglobals();
    EXPECT_EQ(text(t_slots[runtime::SG_SESSION]), "session array");

    runtime::set_request_state(nullptr);
    runtime::set_session_state(nullptr);
    tavun_register_superglobals(nullptr);
}

TEST_F(Runtime, RunOnceWithoutRequest) {
    tavun_register_superglobals(slot_of);
    for (Pval& s : t_slots) s = S("untouched");
    tavun_init_superglobals();
    for (uint32_t i : {runtime::SG_COOKIE, runtime::SG_FILES, runtime::SG_REQUEST}) {
        ASSERT_EQ(type_code(t_slots[i]), TAVUN_T_ARRAY) << i;
        EXPECT_EQ(value::array_block(t_slots[i])->count(), 0u) << i;
    }
    EXPECT_GT(value::array_block(t_slots[runtime::SG_ENV])->count(), 0u);
    EXPECT_EQ(text(t_slots[runtime::SG_SESSION]), "untouched");  // no session state
    EXPECT_EQ(value::array_block(tavun_get_global_get())->count(), 0u);
    EXPECT_EQ(value::array_block(tavun_get_global_post())->count(), 0u);
    // Without a registered routine nothing is stored and nothing fails.
    tavun_register_superglobals(nullptr);
    tavun_init_superglobals();
}

// $_ENV is built for every request from one kept copy of the environment,
// made again only when the environment changed: every kind of change is
// seen (the runtime's own, the C library's setenv and unsetenv, a new
// value and the old one again), and with none the same copy comes back.
TEST_F(Runtime, EnvFollowsEveryChangeOfTheEnvironment) {
    tavun_register_superglobals(slot_of);
    auto env_value = [&]() -> std::string {
        tavun_init_superglobals();
        Pval v = value::array_block(t_slots[runtime::SG_ENV])->get(S("TAVUN_TEST_ENV_KEPT"));
        return type_code(v) == TAVUN_T_STRING ? text(v) : "(unset)";
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* want;
    } steps[] = {
        {"the runtime sets it", [] { support::env_set("TAVUN_TEST_ENV_KEPT", "one"); }, "one"},
        {"setenv changes it", [] { ::setenv("TAVUN_TEST_ENV_KEPT", "two", 1); }, "two"},
        {"the old value again", [] { ::setenv("TAVUN_TEST_ENV_KEPT", "one", 1); }, "one"},
        {"another one before it goes", [] { ::unsetenv("TAVUN_TEST_ENV_OTHER_BEFORE"); }, "one"},
        {"unsetenv", [] { ::unsetenv("TAVUN_TEST_ENV_KEPT"); }, "(unset)"},
        {"the runtime sets it again", [] { support::env_set("TAVUN_TEST_ENV_KEPT", "three"); }, "three"},
        {"the runtime unsets it", [] { support::env_unset("TAVUN_TEST_ENV_KEPT"); }, "(unset)"},
    };
    ::setenv("TAVUN_TEST_ENV_OTHER_BEFORE", "x", 1);
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(env_value(), step.want) << step.name;
        // Unchanged since: no copy made.
        std::shared_ptr<const support::Assignments> a = support::env_assignments();
        EXPECT_EQ(support::env_assignments(), a) << step.name;
        EXPECT_EQ(env_value(), step.want) << step.name;
        EXPECT_EQ(support::env_assignments(), a) << step.name;
    }
    tavun_register_superglobals(nullptr);
}

// A routine that has no slot for an index skips that store.
Pval* only_cookie(uint32_t i) { return i == runtime::SG_COOKIE ? &t_slots[i] : nullptr; }

TEST_F(Runtime, NullSlotsAreSkipped) {
    for (Pval& s : t_slots) s = S("untouched");
    tavun_register_superglobals(only_cookie);
    tavun_init_superglobals();
    EXPECT_EQ(type_code(t_slots[runtime::SG_COOKIE]), TAVUN_T_ARRAY);
    EXPECT_EQ(text(t_slots[runtime::SG_ENV]), "untouched");
    tavun_register_superglobals(nullptr);
}

// ---- directories (computed once per process: each case in a child) -----------

TEST(RuntimeDirs, MagicDirAndFile) {
    int failures = in_child({{"TAVUN_MAGIC_DIR", "/base/dir"}}, [] {
        int bad = 0;
        auto expect = [&](Pval v, const char* want) {
            if (text(v) != want) {
                fprintf(stderr, "got %s want %s\n", text(v).c_str(), want);
                bad++;
            }
        };
        expect(tavun_get_magic_dir("/sub/", 5), "/base/dir/sub");
        expect(tavun_get_magic_dir("sub", 3), "/base/dir/sub");
        expect(tavun_get_magic_dir("/", 1), "/base/dir");
        expect(tavun_get_magic_dir(nullptr, 0), "/base/dir");
        expect(tavun_get_magic_dir("\\a\\b\\", 5), "/base/dir/a/b");  // both separators
        expect(tavun_get_magic_dir("a/../b", 6), "/base/dir/b");
        expect(tavun_get_magic_dir("bad\xff", 4), "/base/dir");  // not UTF-8
        expect(tavun_get_magic_file("src/x.php", 9), "/base/dir/src/x.php");
        // Without a usable path, __FILE__ is the running executable.
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = 0;
            expect(tavun_get_magic_file("//", 2), exe);
        }
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(RuntimeDirs, PublicDirAndSandbox) {
    char tmpl[] = "/tmp/tavun_root_XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string sandbox = root + "/box";
    mkdir(sandbox.c_str(), 0700);
    int failures = in_child({{"ZURAV_PROJECT_DIR", root.c_str()}, {"TAVUN_SANDBOX_DIR", (" " + sandbox + " ").c_str()}},
                            [&] {
                                int bad = 0;
                                tavun_init();
                                Pval dir = tavun_get_public_dir();
                                if (text(dir) != root + "/public") bad++;
                                Pval c = runtime::lookup_constant("__PUBLIC__");
                                if (text(c) != root + "/public") bad++;
                                char cwd[4096];
                                if (!getcwd(cwd, sizeof cwd) || cwd != sandbox) bad++;
                                if (!runtime::thread_initialised()) bad++;
                                return bad;
                            });
    EXPECT_EQ(failures, 0);

    // An application root that is not a directory: Error with the message,
    // on every use.
    std::string file = root + "/plain_file";
    FILE* f = fopen(file.c_str(), "w");
    fclose(f);
    failures = in_child({{"ZURAV_PROJECT_DIR", file.c_str()}}, [&] {
        int bad = 0;
        tavun_init();  // installs __PUBLIC__, keeps the failure for it
        std::string want = "Error: Application root is not a directory: " + file;
        if (raised([] { runtime::public_dir(); }) != want) bad++;
        if (raised([] { runtime::lookup_constant("__public__"); }) != want) bad++;
        return bad;
    });
    EXPECT_EQ(failures, 0);
    // A missing root is not a directory, named as it was given; a relative
    // one is taken against the working directory; blank variables do not
    // count, so the next choice decides.
    failures = in_child({{"ZURAV_PROJECT_DIR", (root + "/missing").c_str()}}, [&] {
        return raised([] { runtime::public_dir(); }) == "Error: Application root is not a directory: " + root + "/missing"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(failures, 0);
    mkdir((root + "/app").c_str(), 0700);
    failures = in_child({{"ZURAV_PROJECT_DIR", " \t"}, {"TAVUN_APP_ROOT", "app//"}}, [&] {
        if (chdir(root.c_str()) != 0) return 1;
        return runtime::public_dir() == root + "/app/public" ? 0 : 1;
    });
    EXPECT_EQ(failures, 0);
    // The value is used untrimmed: with its spaces it is a relative path.
    failures = in_child({{"TAVUN_APP_ROOT", (" " + root + " ").c_str()}}, [&] {
        if (chdir(root.c_str()) != 0) return 1;
        return raised([] { runtime::public_dir(); }) ==
                       "Error: Application root is not a directory: " + root + "/ " + root + " "
                   ? 0
                   : 1;
    });
    EXPECT_EQ(failures, 0);
    failures = in_child({{"TAVUN_APP_ROOT", "/"}}, [&] { return runtime::public_dir() == "/public" ? 0 : 1; });
    EXPECT_EQ(failures, 0);
    unlink(file.c_str());
    rmdir(sandbox.c_str());
    rmdir((root + "/app").c_str());
    rmdir(root.c_str());
}

// Outside serve mode $_SERVER is the command line's, with php-cli's keys in
// php-cli's order (php-cli puts the environment before them; here it stays
// in $_ENV), made anew at each call so that a script's write to one is not
// seen by the next.
TEST(RuntimeArgv, CommandLineServerArray) {
    runtime::set_request_state(nullptr);
    std::vector<std::string> keys;
    Pval server = tavun_get_global_server();
    ASSERT_EQ(type_code(server), TAVUN_T_ARRAY);
    const TavunArray* a = value::array_block(server);
    for (uint64_t i = 0; i < a->count(); i++) keys.push_back(text(a->entries[i].key));
    if (tavun_test::php_oracle()) {
        std::string theirs = tavun_test::php_run(
            "$env = getenv(); foreach ($_SERVER as $k => $v) if (!array_key_exists($k, $env)) echo $k, ' ', "
            "gettype($v), \"\\n\";");
        std::string ours;
        for (uint64_t i = 0; i < a->count(); i++) {
            const char* type = "string";
            switch (type_code(a->entries[i].value)) {
                case TAVUN_T_INT: type = "integer"; break;
                case TAVUN_T_FLOAT: type = "double"; break;
                case TAVUN_T_ARRAY: type = "array"; break;
                default: break;
            }
            ours += keys[i] + " " + type + "\n";
        }
        EXPECT_EQ(ours, theirs);
    }
    Pval argv = tavun_get_argv();
    const TavunArray* args = value::array_block(argv);
    ASSERT_GT(args->count(), 0u);
    auto get = [&](const char* key) { return a->get(S(key)); };
    for (const char* key : {"PHP_SELF", "SCRIPT_NAME", "SCRIPT_FILENAME", "PATH_TRANSLATED"})
        EXPECT_EQ(text(get(key)), text(args->entries[0].value)) << key;
    EXPECT_EQ(text(get("DOCUMENT_ROOT")), "");
    EXPECT_EQ(value::int_of(get("argc")), static_cast<int64_t>(args->count()));
    EXPECT_EQ(exported(get("argv")), exported(argv));
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    EXPECT_LE(std::llabs(value::int_of(get("REQUEST_TIME")) - now), 1);
    EXPECT_EQ(static_cast<int64_t>(value::float_of(get("REQUEST_TIME_FLOAT"))), value::int_of(get("REQUEST_TIME")));

    value::array_block(server)->set(S("PHP_SELF"), S("changed"));
    Pval again = tavun_get_global_server();
    EXPECT_NE(again.payload, server.payload);
    EXPECT_EQ(text(value::array_block(again)->get(S("PHP_SELF"))), text(args->entries[0].value));
}

// What a shell command writes to its output, and its status from pclose.
std::string command_output(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int end = pclose(p);
    if (status) *status = end;
    return out;
}

TEST(RuntimeArgv, ProgramPathAndArguments) {
    if (getenv("TAVUN_ARGV_CHILD")) {
        Pval argv = tavun_get_argv();
        const TavunArray* a = value::array_block(argv);
        printf("ARGC=%llu LAST=%s\n", static_cast<unsigned long long>(a->count()),
               text(a->entries[a->count() - 1].value).c_str());
        return;
    }
    const std::string out = command_output(std::string("TAVUN_ARGV_CHILD=1 ") + TAVUN_TEST_BINARY +
                                           " --gtest_filter=RuntimeArgv.ProgramPathAndArguments second 2>&1");
    // Started with two arguments: the program path and both arguments.
    EXPECT_NE(out.find("ARGC=3 LAST=second"), std::string::npos) << out;
}

// A test program run with TAVUN_TEST_TIME_LIMIT fails a test that runs
// past it (here one that never ends) with the test's name and its threads'
// stacks, instead of hanging: CI's race-detector stage relies on it.
TEST(TestTimeLimit, AHangingTestFailsItsProgramWithItsName) {
    if (getenv("TAVUN_HANG_CHILD")) {
        for (;;) ::pause();
    }
    int status = -1;
    const std::string out =
        command_output(std::string("TAVUN_HANG_CHILD=1 TAVUN_TEST_TIME_LIMIT=1 ") + TAVUN_TEST_BINARY +
                           " --gtest_filter=TestTimeLimit.AHangingTestFailsItsProgramWithItsName 2>&1",
                       &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_NE(out.find("the test TestTimeLimit.AHangingTestFailsItsProgramWithItsName did not end within 1 s; its "
                       "threads:"),
              std::string::npos)
        << out;
}

// The time limit's watch starts no thread of its own: with one, every fork
// a test makes would be the fork of a many-threaded process, which the race
// detector refuses (its stage is where the limit is set).
TEST(TestTimeLimit, TheWatchAddsNoThread) {
    if (getenv("TAVUN_COUNT_THREADS")) {
        size_t tasks = 0;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') tasks++;
            ::closedir(d);
        }
        std::printf("threads=%zu\n", tasks);
        return;
    }
    const std::string run = std::string(TAVUN_TEST_BINARY) + " --gtest_filter=TestTimeLimit.TheWatchAddsNoThread";
    int status = -1;
    const std::string unwatched = command_output("TAVUN_COUNT_THREADS=1 " + run, &status);
    const std::string watched = command_output("TAVUN_COUNT_THREADS=1 TAVUN_TEST_TIME_LIMIT=600 " + run, &status);
    const size_t at = unwatched.find("threads="), watched_at = watched.find("threads=");
    ASSERT_NE(at, std::string::npos) << unwatched;
    ASSERT_NE(watched_at, std::string::npos) << watched;
    EXPECT_EQ(watched.substr(watched_at, watched.find('\n', watched_at) - watched_at),
              unwatched.substr(at, unwatched.find('\n', at) - at));
}

}  // namespace

namespace {

TEST(RuntimeInit, RefusedAfterParentCollectorFinished) {
    tavun_test::ChildEnd end = tavun_test::run_in_child([] {
        gc::startup::session::set_parent_shutdown();
        tavun_init();
        std::_Exit(0);
    });
    EXPECT_FALSE(end.exited && end.status == 0);
    EXPECT_NE(end.err.find("PHP entry after parent GC shutdown"), std::string::npos) << end.err;
}

}  // namespace
