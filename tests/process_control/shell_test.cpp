// The shell command built-ins: the line splitter, exec and shell_exec against
// php-cli, output arrays that already hold keys, system's echo, signals and
// exit codes, and the sandbox refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "sandbox/sandbox.h"
#include "process_control/shell.h"
#include "support/php_oracle.h"
#include "tavun.h"

using namespace tavun;
using namespace oracle;

namespace {

// Checks the built-ins by comparing typed dumps of their results, either with what php-cli gives
// for the same calls or with values written out here. Since the native functions have no
// by-reference parameters, results come back in one list: exec gives last line, output array and
// exit code, while system and passthru give result and code. This helper takes an element of such
// a list by position, so the index has to exist. The sandbox test changes process-wide state and
// undoes it at its end.
Pval item(Pval list, uint64_t i) { return value::array_block(list)->entries[i].value; }

TEST(SplitOutputLines, CutsTrimsAndDropsOneEmptyLastLine) {
    using L = std::vector<std::string>;
    // A newline ends a line and does not start one: "x\n" is one line, while "abc\n\n" is two, the
    // second empty. Trimming happens after the cut, so "a \t\r\nb\r" gives "a" and "b".
    struct Case {
        std::string in;
        L lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"abc\n\n", {"abc", ""}},
        {"a \t\r\nb\r", {"a", "b"}},
        {"a\r\nb  \n\nc", {"a", "b", "", "c"}},
        {"x\n", {"x"}},
        {"v\v \n", {"v\v"}},       // vertical tab stays
        {"  lead\n", {"  lead"}},  // leading white space stays
        {"a\f\n\n\n", {"a", "", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(process_control::split_output_lines(c.in), c.lines) << hexs(c.in);
}

// exec and shell_exec give what php-cli gives for the same commands.
TEST(ShellBuiltins, ExecAndShellExecMatchPhpCli) {
    if (!php_available()) GTEST_SKIP() << "no php-cli";
    // The doubled backslashes leave the escapes for the shell's printf to turn into bytes.
    const char* commands[] = {
        "printf 'a\\r\\n\\tb \\t\\r\\n\\r\\nc\\r'",
        "printf ''",
        "printf '\\n'",
        "printf 'abc\\n\\n'",
        "true",
        "exit 3",
        "echo err 1>&2",
        "printf 'one\\ntwo'; exit 7",
    };
    // Three expressions per command, in the order in which the second loop uses up their results
    // through k. Both loops have to change together.
    std::vector<std::string> exprs;
    for (const char* c : commands) {
        std::string lit = php_literal(c);
        // The closure gives each command fresh variables. $o already holds key 5, so the first
        // appended line gets key 6.
        exprs.push_back("(function(){ $o = ['x' => 1, 5 => 2]; $r = exec(" + lit + ", $o, $c); return tdump([$r, $o, $c]); })()");
        exprs.push_back("(function(){ $o = 'str'; $r = exec(" + lit + ", $o); return tdump([$r, $o]); })()");
        exprs.push_back("tdump(shell_exec(" + lit + "))");
    }
    std::vector<std::string> want = php_eval(exprs);
    // Stops the test here, because the loop below indexes want without a check.
    ASSERT_EQ(want.size(), exprs.size());
    size_t k = 0;
    for (const char* c : commands) {
        Pval cmd = S(c);
        Pval r = tavun_fn_exec(cmd, M({{S("x"), I(1)}, {I(5), I(2)}}));
        EXPECT_EQ(typed_dump(r), want[k++]) << c;
        // A string in place of the output array is replaced by a new array. Only elements 0 and 1
        // are compared, as the php expression leaves out the code.
        Pval r2 = tavun_fn_exec(cmd, S("str"));
        EXPECT_EQ(typed_dump(L({item(r2, 0), item(r2, 1)})), want[k++]) << c;
        EXPECT_EQ(typed_dump(tavun_fn_shell_exec(cmd)), want[k++]) << c;
    }
}

// Departure from php-cli: a command ended by a signal gives the exit code
// -1 (php-cli reports the signal number as the code), with its output.
TEST(ShellBuiltins, SignalEndedCommandGivesMinusOne) {
    // $$ is the shell's own process id, so the shell itself dies from the signal, after printf has
    // written its line.
    Pval r = tavun_fn_exec(S("printf 'x\\n'; kill -9 $$"), N());
    EXPECT_EQ(typed_dump(r), typed_dump(L({S("x"), L({S("x")}), I(-1)})));
    Pval p = tavun_fn_passthru(S("kill -15 $$"));
    EXPECT_EQ(value::int_of(item(p, 1)), -1);
}

TEST(ShellBuiltins, SystemAndPassthruEchoTheWholeOutput) {
    struct Case {
        Pval (*fn)(Pval);
        const char* command;
        std::string echoed;
        std::string result;  // typed dump of element 0
        int64_t code;
    } cases[] = {
        {&tavun_fn_system, "printf 'one\\nlast   \\n'", "one\nlast   \n", typed_dump(S("last")), 0},
        {&tavun_fn_system, "printf ''; exit 4", "", typed_dump(S("")), 4},
        {&tavun_fn_passthru, "printf 'p \\r\\n'; exit 2", "p \r\n", "N", 2},
    };
    for (const Case& c : cases) {
        // The buffer catches what the function echoes, and ob_get_clean closes it again before the
        // next case.
        tavun_fn_ob_start(value::absent());
        Pval r = c.fn(S(c.command));
        Pval out = tavun_fn_ob_get_clean();
        EXPECT_EQ(str(out), c.echoed) << c.command;
        EXPECT_EQ(typed_dump(item(r, 0)), c.result) << c.command;
        EXPECT_EQ(value::int_of(item(r, 1)), c.code) << c.command;
    }
}

// The command is the argument's string form.
TEST(ShellBuiltins, CommandIsTheStringForm) {
    EXPECT_EQ(typed_dump(tavun_fn_shell_exec(I(0))), "N");  // "0" is not a command the shell finds: empty output
    // The string form of true is "1", which the shell does not find either, hence its code 127.
    EXPECT_EQ(typed_dump(item(tavun_fn_exec(B(true), N()), 2)), typed_dump(I(127)));
}

TEST(ShellBuiltins, SandboxRefusesEveryCommandWithOneWarning) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/tavun_shell_sb_XXXXXX";
    std::string root = mkdtemp(tmpl);
    char real[PATH_MAX];
    // The refusal text is compared with the resolved path, which differs from the first one where
    // /tmp is a link.
    root = realpath(root.c_str(), real);
    std::string marker = root + "/ran";
    setenv("TAVUN_SANDBOX_DIR", root.c_str(), 1);
    sandbox::reload_root_for_tests();
    diag::clear_last_error();

    std::string command = "touch " + marker;
    std::string refusal = "[Tavun Sandbox Violation] 权限拒绝：安全沙箱模式下禁止执行系统外部子进程命令 (命令: " + command +
                          ") (工作空间: " + root + ")";
    Pval out = M({{I(3), S("kept")}});
    Pval r = tavun_fn_exec(S(command), out);
    EXPECT_EQ(typed_dump(r), typed_dump(L({B(false), M({{I(3), S("kept")}}), I(-1)})));
    auto d = diag::last_error();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->message, refusal);
    EXPECT_EQ(d->level, 2);
    diag::clear_last_error();
    EXPECT_EQ(typed_dump(tavun_fn_shell_exec(S(command))), "b0");
    EXPECT_EQ(typed_dump(tavun_fn_system(S(command))), typed_dump(L({B(false), I(-1)})));
    EXPECT_EQ(typed_dump(tavun_fn_passthru(S(command))), typed_dump(L({B(false), I(-1)})));
    // Checked after all four calls, so one look covers each of them. The missing file also leaves
    // the directory empty, which rmdir needs.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a refused command ran";

    // The reload has to follow the unsetenv; otherwise later tests in this process would still be
    // refused.
    unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    rmdir(root.c_str());
}

}  // namespace
