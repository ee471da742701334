// process_run: exit codes, the time-out, the output cap, input, the option
// readers' errors and the isolation rule; process_spawn: output files, and
// children reaped without a zombie; process_info and process_signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "process_control/process.h"
#include "sandbox/sandbox.h"
#include "support/php_oracle.h"
#include "tavun.h"
#include "support/eventually.h"

using namespace tavun;
using namespace oracle;

namespace {

// r must be an array, as the block is read without a check.
Pval field(Pval r, const char* key) { return value::array_block(r)->get(S(key)); }
// Gives the error text only when ok is false and error is a string. Otherwise the whole result is
// dumped behind "(no error)", so a failed comparison shows what came back.
std::string error_of(Pval r) {
    if (typed_dump(field(r, "ok")) != "b0" || !value::is_string(field(r, "error"))) return "(no error) " + typed_dump(r);
    return str(field(r, "error"));
}
Pval run(Pval cmd, Pval args, Pval opts = value::absent()) { return tavun_fn_process_run(cmd, args, opts); }

TEST(ProcessRun, ExitCodesOutputAndInput) {
    // ok stays true with exit code 3: it tells that the program ran to its end within the limits,
    // not that it succeeded.
    Pval r = run(S("sh"), L({S("-c"), S("printf out; printf err >&2; exit 3")}));
    EXPECT_EQ(typed_dump(r), typed_dump(M({{S("ok"), B(true)}, {S("exit_code"), I(3)}, {S("stdout"), S("out")},
                                           {S("stderr"), S("err")}, {S("timed_out"), B(false)}, {S("truncated"), B(false)}})));
    // args: strings and ints; input reaches standard input, then its end.
    r = run(S("sh"), L({S("-c"), S("printf '%s-' \"$0\" \"$1\"; cat"), S("a"), I(5)}), M({{S("input"), S("in put")}}));
    // After sh -c the first extra argument is $0, so "a" is $0 and 5 is $1. printf repeats its
    // format for each one, giving "a-5-", and cat then copies the input until it ends.
    EXPECT_EQ(str(field(r, "stdout")), "a-5-in put");
    // A program that never reads its input still ends the call.
    r = run(S("true"), N(), M({{S("input"), S(std::string(1 << 20, 'x'))}}));
    // 1 << 20 bytes is more than a pipe holds by default, so the write cannot finish without a
    // reader, and the call must still return.
    EXPECT_EQ(value::int_of(field(r, "exit_code")), 0);
    // One that closes its input while it still runs: the write meets a closed
    // pipe (EPIPE), which must not raise SIGPIPE and end this process.
    r = run(S("sh"), L({S("-c"), S("exec 0<&-; sleep 0.3; exit 4")}),
            M({{S("input"), S(std::string(1 << 20, 'x'))}}));
    EXPECT_EQ(value::int_of(field(r, "exit_code")), 4);
    // Killed by a signal: -1, not timed out.
    r = run(S("sh"), L({S("-c"), S("kill -9 $$")}));
    EXPECT_EQ(value::int_of(field(r, "exit_code")), -1);
    EXPECT_EQ(typed_dump(field(r, "timed_out")), "b0");
    // env and clear_env, cwd.
    r = run(S("sh"), L({S("-c"), S("printf '%s|%s' \"$TV_X\" \"$HOME\"; pwd")}),
            M({{S("env"), M({{S("TV_X"), S("1")}, {S("PATH"), S("/bin:/usr/bin")}})}, {S("clear_env"), B(true)}, {S("cwd"), S("/")}}));
    // clear_env drops the inherited HOME, which leaves nothing after the '|'; the "/" comes from
    // pwd and shows that cwd was applied.
    EXPECT_EQ(str(field(r, "stdout")), "1|/\n");
}

// The shell leaves one sleep in the background and waits for another, and both inherit its
// standard output. Killing the shell alone would leave that pipe open for up to 20 s, so the 5 s
// bound shows that the whole group was ended. What was printed before the time-out is still
// returned.
TEST(ProcessRun, TimeOutKillsTheSessionAndReportsIt) {
    auto begin = std::chrono::steady_clock::now();
    Pval r = run(S("sh"), L({S("-c"), S("printf early; sleep 20 & sleep 20")}), M({{S("timeout_ms"), I(300)}}));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(value::int_of(field(r, "exit_code")), -1);
    EXPECT_EQ(typed_dump(field(r, "timed_out")), "b1");
    EXPECT_EQ(typed_dump(field(r, "ok")), "b0");
    EXPECT_EQ(str(field(r, "stdout")), "early");
}

// The program writes 2097152 bytes. Without an option 1048576 are kept, a limit of 10 is raised to
// 1024, and a limit of 100000000 cuts nothing.
TEST(ProcessRun, OutputBeyondTheLimitIsDroppedAndReported) {
    struct Case {
        Pval opts;
        size_t kept;
    } cases[] = {{value::absent(), 1048576}, {M({{S("output_limit"), I(10)}}), 1024},
                 {M({{S("output_limit"), I(100000000)}}), 2097152}};
    for (const Case& c : cases) {
        Pval r = run(S("head"), L({S("-c"), I(2097152), S("/dev/zero")}), c.opts);
        EXPECT_EQ(str(field(r, "stdout")).size(), c.kept);
        bool cut = c.kept < 2097152;
        EXPECT_EQ(typed_dump(field(r, "truncated")), cut ? "b1" : "b0");
        EXPECT_EQ(typed_dump(field(r, "ok")), cut ? "b0" : "b1");
        // The code is 0 even when output was cut: the excess is read and thrown away, so the
        // writer neither blocks nor dies on a closed pipe. Only ok and truncated report the loss.
        EXPECT_EQ(value::int_of(field(r, "exit_code")), 0);
    }
}

// Each row has one thing wrong. An int command is taken as the name "5" and then not found, while
// a float is refused by type. A uid alone breaks the rule that isolation options come together,
// whereas rootfs alone is answered by pointing to spawn.
TEST(ProcessRun, RequestErrors) {
    struct Case {
        Pval command, args, opts;
        std::string error;
    } cases[] = {
        {S("true"), L({F(1.5)}), value::absent(), "Expected string"},
        {S("true"), S("a"), value::absent(), "Arguments must be an array"},
        {S("true"), L({S(std::string("a\0b", 3))}), value::absent(), "NUL in process argument"},
        {I(5), N(), N(), "No such file or directory (os error 2)"},
        {F(1.0), N(), N(), "Expected string"},
        {S("\xff"), N(), N(), "Paths and names must be valid UTF-8"},
        {S("true"), N(), M({{S("env"), S("x")}}), "Environment/mounts must be an array"},
        {S("true"), N(), M({{S("env"), M({{S("A=B"), S("1")}})}}), "Invalid environment name"},
        {S("true"), N(), M({{S("env"), M({{S(""), S("1")}})}}), "Invalid environment name"},
        {S("true"), N(), M({{S("env"), M({{S("A"), S(std::string("1\0", 2))}})}}), "NUL in process argument"},
        {S("true"), N(), M({{S("uid"), I(1000)}}), "Isolation options require rootfs, cgroup, netns and non-root uid/gid together"},
        {S("true"), N(), M({{S("files"), M({{S("/f"), I(1)}})}}), "File contents must be strings"},
        {S("true"), N(), M({{S("rootfs"), S("/r")}}), "Use tavun_process_spawn for isolated services"},
        {S("tavun-no-such-program"), N(), N(), "No such file or directory (os error 2)"},
        {S("/no/such/dir/prog"), N(), N(), "No such file or directory (os error 2)"},
        {S(""), N(), N(), "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(run(c.command, c.args, c.opts)), c.error) << typed_dump(c.args) << typed_dump(c.opts);
    // Options that are not an array are no options; a null option is not given.
    EXPECT_EQ(typed_dump(field(run(S("true"), N(), S("junk")), "ok")), "b1");
    EXPECT_EQ(typed_dump(field(run(S("true"), N(), M({{S("uid"), N()}})), "ok")), "b1");
    // Spawn gets the same rootfs option that run turned away with a pointer to it, and answers
    // with a refusal of its own.
    EXPECT_EQ(error_of(tavun_fn_process_spawn(S("true"), N(), M({{S("rootfs"), S("/r")}}))), "Process namespaces require Linux");
}

TEST(ProcessControl, InfoAndSignalAnswerWithTheirRefusals) {
    // Process 1 exists, so these errors cannot come from a missing target.
    EXPECT_EQ(error_of(tavun_fn_process_info(I(1))), "Process identity inspection currently requires Linux");
    EXPECT_EQ(error_of(tavun_fn_process_signal(I(1), I(9))), "Identity-safe signaling requires Linux pidfd support");
}

bool is_zombie_or_gone(int64_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (!f) return true;
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one that ends it. The state letter follows after one space: in "7 (sh) Z 1" the ')'
    // is at index 5 and the 'Z' at 7.
    size_t close = s.rfind(')');
    return close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z';
}
// A zombie keeps its /proc entry until its parent collects it, so this turns false only once the
// child has been reaped.
bool exists(int64_t pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

TEST(ProcessSpawn, ChildrenAppendToTheirFilesAndAreReaped) {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a literal.
    char tmpl[] = "/tmp/tavun_spawn_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string out = dir + "/out.log";
    std::vector<int64_t> pids;
    // The first child is waited for before the second starts, which fixes the order of the two
    // lines in the shared file.
    for (const char* word : {"one", "two"}) {
        // cat ends only when its input does, so a child left with an open input would never exit.
        // Both words are expected in full despite the time-out of 1 ms.
        Pval r = tavun_fn_process_spawn(S("sh"), L({S("-c"), S(std::string("echo ") + word + "; cat")}),
                                        M({{S("stdout"), S(out)}, {S("timeout_ms"), I(1)}}));
        ASSERT_EQ(typed_dump(field(r, "ok")), "b1") << typed_dump(r);
        pids.push_back(value::int_of(field(r, "pid")));
        // The reaper collects it: gone (not a zombie) within a few periods.
        tavun_test::eventually([&] { return !exists(pids.back()); }, std::chrono::milliseconds(20));
        EXPECT_FALSE(exists(pids.back())) << "child left behind, zombie: " << is_zombie_or_gone(pids.back());
    }
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    // Both lines survive only because the file is opened for appending; truncating it would leave
    // just "two".
    EXPECT_EQ(ss.str(), "one\ntwo\n");  // cat saw the end of its input at once
    EXPECT_EQ(process_control::watched_children(), 0u);
    // An output file that cannot be opened comes back as an error result, with the same text as a
    // program that is not found.
    Pval bad = tavun_fn_process_spawn(S("true"), N(), M({{S("stdout"), S(dir + "/missing/x.log")}}));
    EXPECT_EQ(error_of(bad), "No such file or directory (os error 2)");
    // rmdir removes only an empty directory, so the log has to go first.
    unlink(out.c_str());
    rmdir(dir.c_str());
}

TEST(ProcessControl, SandboxRefusesBeforeReadingOptions) {
    char tmpl[] = "/tmp/tavun_proc_sb_XXXXXX";
    std::string root = mkdtemp(tmpl);
    char real[PATH_MAX];
    // The refusal text is expected to name the resolved path, which differs from the one made
    // above if /tmp is a symbolic link.
    root = realpath(root.c_str(), real);
    setenv("TAVUN_SANDBOX_DIR", root.c_str(), 1);
    // The new root is put into effect by this call, so it has to follow the change of the
    // variable.
    sandbox::reload_root_for_tests();
    std::string refusal = "[Tavun Sandbox Violation] 权限拒绝：安全沙箱模式下禁止执行系统外部子进程命令 (命令: true) (工作空间: " + root + ")";
    // The arguments and the uid option are both invalid here. Getting the refusal instead of
    // "Arguments must be an array" or the isolation error shows that the sandbox check comes
    // first.
    EXPECT_EQ(error_of(run(S("true"), S("not an array"), M({{S("uid"), I(5)}}))), refusal);
    EXPECT_EQ(error_of(tavun_fn_process_spawn(S("true"), N(), N())), refusal);
    EXPECT_EQ(error_of(tavun_fn_process_signal(I(1), I(9))), "Host process signaling is forbidden in a sandbox");
    // Unsetting the variable and reloading lets later tests in this process start programs again.
    unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    rmdir(root.c_str());
}

}  // namespace
