// The workspace decisions over a real temporary tree: links inside the
// workspace that point inside and outside, relative and absolute targets,
// dangling links, sibling directories that share a prefix with the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <thread>

#include "runtime/runtime.h"
#include "sandbox/sandbox.h"
#include "tavun.h"

using namespace tavun;
using sandbox::Access;

namespace {

void make_file(const std::string& p) { std::ofstream(p) << "x"; }

// base/
//   w/            the workspace (root)
//     t/          a directory
//     p/q/l   ->  base/w/t (absolute)
//     out     ->  ../outside (relative, a directory outside)
//     abs_out ->  base/outside (absolute)
//     dangle  ->  ../outside/new.txt (missing target outside)
//     in      ->  t (relative, inside)
//     d1/d2/      a deeper working directory
//     chain   ->  in/../../outside
//   wx/           a sibling sharing the root's name as a prefix
//   outside/secret.txt
class Sandbox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tavun_sandbox_XXXXXX";
        base_ = mkdtemp(tmpl);
        char real[PATH_MAX];
        base_ = realpath(base_.c_str(), real);
        w_ = base_ + "/w";
        for (const char* d : {"/w", "/w/t", "/w/p", "/w/p/q", "/w/d1", "/w/d1/d2", "/wx", "/outside"})
            mkdir((base_ + d).c_str(), 0755);
        make_file(base_ + "/outside/secret.txt");
        make_file(base_ + "/w/t/file.txt");
        symlink((w_ + "/t").c_str(), (w_ + "/p/q/l").c_str());
        symlink("../outside", (w_ + "/out").c_str());
        symlink((base_ + "/outside").c_str(), (w_ + "/abs_out").c_str());
        symlink("../outside/new.txt", (w_ + "/dangle").c_str());
        symlink("t", (w_ + "/in").c_str());
        symlink("in/../../outside", (w_ + "/chain").c_str());
        setenv("TAVUN_SANDBOX_DIR", w_.c_str(), 1);
        sandbox::reload_root_for_tests();
        chdir(w_.c_str());
    }
    static void TearDownTestSuite() {
        unsetenv("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
        chdir("/");
        std::string cmd = "rm -rf '" + base_ + "'";
        (void)std::system(cmd.c_str());
    }
    void SetUp() override { chdir(w_.c_str()); }

    static bool allowed(const std::string& path, Access mode) { return !sandbox::check_access(path, mode); }

    static inline std::string base_, w_;
};

TEST_F(Sandbox, DecisionTable) {
    struct Case {
        std::string path;
        bool write;
        bool allowed;
        const char* why;
    };
    const std::string W = w_, B = base_;
    const Case cases[] = {
        {W, true, true, "the root itself"},
        {W + "/new/dir/file", true, true, "missing path under the root"},
        {"new/dir/file", true, true, "relative missing path"},
        {W + "/t/file.txt", false, true, "plain file inside"},
        {B + "/wx/a", false, false, "sibling sharing the root's prefix"},
        {W + "/../outside/secret.txt", false, false, "dot-dot out of the root"},
        {"../outside/secret.txt", false, false, "relative dot-dot out"},
        // a ".." after a link is taken from the link's target: l is w/t, so
        // l/../../x is base/x, not w/p/x
        {W + "/p/q/l/../../x", true, false, "dot-dot after a link"},
        {W + "/p/q/l/../x", true, true, "dot-dot after a link staying inside"},
        {W + "/out/secret.txt", false, false, "relative link to a directory outside"},
        {"out/secret.txt", false, false, "the same, relative"},
        {W + "/out/brand_new", true, false, "missing file through a link outside"},
        {W + "/abs_out/secret.txt", true, false, "absolute link outside"},
        {W + "/dangle", true, false, "dangling link whose target is outside"},
        {W + "/in/file.txt", false, true, "relative link inside"},
        {W + "/chain/secret.txt", false, false, "link whose relative target climbs out"},
        {W + "/chain", false, false, "that link itself, followed"},
        {" " + B + "/outside/secret.txt ", false, false, "surrounding spaces trimmed"},
        {"/dev/null", true, true, "null device"},
        {"php://memory", true, true, "memory stream"},
        {":memory:", true, true, "in-memory database"},
        {"https://example.com/x", false, true, "reading a URL"},
        {"https://example.com/x", true, false, "writing a URL"},
        {"/usr/share/zoneinfo/UTC", false, true, "time zones are readable"},
        {"/usr/share/zoneinfo/UTC", true, false, "... but not writable"},
        {"/etc/hosts", false, false, "system file"},
        // The read allowances are plain prefixes of the lower-case path, a
        // user font folder anywhere in it.
        {"/usr/lib", false, true, "library directory"},
        {"/usr/library_like/x", false, true, "a prefix needs no separator after it"},
        {"/Library/Fonts/x.ttf", false, true, "lower-cased, /Library begins with /lib"},
        {"/lib64x/y", false, true, "and so does /lib64x"},
        {"/System/Library/Fonts/x.ttf", false, false, "a prefix only at the start"},
        {"/home/u/.fonts/a.ttf", false, true, "user fonts"},
        {"/home/u/.fonts.conf", false, true, ".fonts anywhere"},
        {"/home/u/.fontsecret/a", false, true, "even as the start of a name"},
        {"/Users/u/.Local/Share/Fonts/a.ttf", false, true, "in any case"},
        {"/home/u/.fonts/a.ttf", true, false, "no allowance to write"},
        {"/etc/ld.so.cache", false, true, "the loader cache"},
        {"/etc/ld.so.preload", false, true, "any /etc/ld.so name"},
        {W + std::string("/t\0/../../../outside/secret.txt", sizeof "/t\0/../../../outside/secret.txt" - 1), false, false,
         "embedded NUL"},
    };
    for (const Case& c : cases) {
        const Access mode = c.write ? Access::Write : Access::Read;
        EXPECT_EQ(allowed(c.path, mode), c.allowed) << c.why << ": " << c.path;
        // The walk that the built-ins open through judges alike.
        EXPECT_EQ(!sandbox::place(c.path, mode).refused(), c.allowed) << "walked, " << c.why << ": " << c.path;
    }
}

// What the walk opens through links that work: absolute and relative
// links inside, ".." from a deeper working directory, a link to a read
// allowance, and the system's time-zone link.
TEST_F(Sandbox, TheWalkOpensThroughTheLinksThatWork) {
    ASSERT_EQ(::symlink("/usr/share/zoneinfo", (w_ + "/zones").c_str()), 0);
    struct Case {
        std::string path;
        Access mode;
        int flags;
    };
    ASSERT_EQ(chdir((w_ + "/d1/d2").c_str()), 0);
    const Case cases[] = {
        {w_ + "/p/q/l/file.txt", Access::Read, O_RDONLY},
        {w_ + "/in/file.txt", Access::Write, O_WRONLY},
        {"../../t/file.txt", Access::Read, O_RDONLY},
        {"../../p/q/l/made.txt", Access::Write, O_WRONLY | O_CREAT},
        {w_ + "/zones/UTC", Access::Read, O_RDONLY},
        {"/etc/localtime", Access::Read, O_RDONLY},
        {w_ + "/in", Access::Read, O_RDONLY | O_DIRECTORY},
    };
    for (const Case& c : cases) {
        std::optional<std::string> refused;
        int fd = sandbox::open_path(c.path, c.mode, c.flags | O_CLOEXEC, 0644, &refused);
        EXPECT_GE(fd, 0) << c.path << ": " << std::strerror(errno) << " " << refused.value_or("");
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(std::ifstream(w_ + "/t/made.txt").good()) << "made through the absolute link, in its target";
    ::unlink((w_ + "/zones").c_str());
    ::unlink((w_ + "/t/made.txt").c_str());
}

TEST_F(Sandbox, InMemoryNameOnlyExactly) {
    // From a working directory outside the workspace, relative names are
    // outside: only the exact special names stay allowed.
    ASSERT_EQ(chdir((base_ + "/outside").c_str()), 0);
    EXPECT_TRUE(allowed("file::memory:", Access::Write));
    EXPECT_FALSE(allowed("file::memory:x", Access::Write));
    EXPECT_FALSE(allowed("file::memory:?cache=shared", Access::Write));
    EXPECT_FALSE(allowed("php://temp/x", Access::Write));
    EXPECT_FALSE(allowed("/dev/nullx", Access::Write));
    // Device names of another platform are ordinary file names here.
    EXPECT_FALSE(allowed("NUL", Access::Write));
    EXPECT_FALSE(allowed("con", Access::Write));
}

TEST_F(Sandbox, RefusalTextsExactly) {
    const std::string arg = " ../outside/secret.txt";
    EXPECT_EQ(*sandbox::check_access(arg, Access::Read),
              "[Tavun Sandbox Violation] 权限拒绝：安全沙箱禁止读取工作空间之外的文件！\n"
              "   目标路径:  ../outside/secret.txt\n"
              "   工作空间: " + w_);
    EXPECT_EQ(*sandbox::check_access("out/x", Access::Write),
              "[Tavun Sandbox Violation] 权限拒绝：安全沙箱禁止向工作空间之外写入文件！\n"
              "   目标路径: out/x\n"
              "   工作空间: " + w_);
    EXPECT_EQ(*sandbox::check_access("http://h/p ", Access::Write),
              "[Tavun Sandbox Violation] Write to remote URL disallowed: http://h/p ");
    EXPECT_EQ(*sandbox::check_exec("ls -l"),
              "[Tavun Sandbox Violation] 权限拒绝：安全沙箱模式下禁止执行系统外部子进程命令 (命令: ls -l) (工作空间: " + w_ +
                  ")");
}

TEST_F(Sandbox, LinksAndDirectories) {
    // A relative symbolic-link target is read from the link's directory:
    // from w/d1/d2 "../../y" is w/y, but a link at w/l reads it as base/../y.
    ASSERT_EQ(chdir((w_ + "/d1/d2").c_str()), 0);
    EXPECT_TRUE(sandbox::check_link("../../y", w_ + "/l"));
    EXPECT_FALSE(sandbox::check_link("../../y", w_ + "/d1/d2/l"));
    EXPECT_FALSE(sandbox::check_link("y", "l"));
    // A hard link's target is the caller's path, read from the working directory.
    EXPECT_FALSE(sandbox::check_link("../../t/file.txt", w_ + "/h", false));
    EXPECT_TRUE(sandbox::check_link(base_ + "/outside/secret.txt", w_ + "/h", false));
    // The link path is judged first, and as the new name itself.
    auto refused = sandbox::check_link(base_ + "/outside/secret.txt", base_ + "/outside/l");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("目标路径: " + base_ + "/outside/l"), std::string::npos);
    EXPECT_TRUE(sandbox::check_link(w_ + "/t", w_ + "/out/l"));
    // The link itself as an entry (unlink, rename) stands inside; followed it is outside.
    EXPECT_FALSE(sandbox::check_access(w_ + "/dangle", Access::Write, sandbox::Final::Entry));
    EXPECT_TRUE(sandbox::check_access(w_ + "/dangle/", Access::Write, sandbox::Final::Entry));
    EXPECT_TRUE(sandbox::check_chdir(base_ + "/outside"));
    EXPECT_FALSE(sandbox::check_chdir(w_ + "/in"));
    EXPECT_EQ(sandbox::normalize_path(w_ + "/p/q/l/../../x"), base_ + "/x");
    EXPECT_EQ(sandbox::normalize_path("/"), "/");
}

// A link whose resolved form passes PATH_MAX: the kernel still follows the
// short path the caller gives, link by link, so the judgement must not fall
// back to reading the rest as text once its own resolved form grows too
// long for lstat.
TEST_F(Sandbox, LinksPastPathMaxAreNotJudgedAsText) {
    // w/D: a chain of 200-byte directory names, w/D at most PATH_MAX - 1
    // bytes long so it can still be a link's target, with no room for one
    // more component.
    std::string deep = w_;
    ASSERT_EQ(chdir(w_.c_str()), 0);
    while (deep.size() < PATH_MAX - 1 - 2) {
        const size_t room = PATH_MAX - 1 - deep.size() - 1;
        const std::string name(std::min<size_t>(200, room), 'd');
        ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << deep.size();
        ASSERT_EQ(chdir(name.c_str()), 0);
        deep += "/" + name;
    }
    ASSERT_LE(deep.size(), static_cast<size_t>(PATH_MAX - 1));
    // Inside w/D (made relative to it: the full names are too long):
    // r -> w, esc -> r/../outside/secret.txt, new -> r/../outside/new.txt.
    ASSERT_EQ(symlink(w_.c_str(), "r"), 0);
    ASSERT_EQ(symlink("r/../outside/secret.txt", "esc"), 0);
    ASSERT_EQ(symlink("r/../outside/new.txt", "new"), 0);
    ASSERT_EQ(chdir(w_.c_str()), 0);
    ASSERT_EQ(symlink(deep.c_str(), "s"), 0);
    // The kernel reads the file outside through the short path.
    std::ifstream through("s/esc");
    std::string got;
    through >> got;
    ASSERT_EQ(got, "x");
    EXPECT_FALSE(allowed("s/esc", Access::Read));
    EXPECT_FALSE(allowed("s/new", Access::Write));
    EXPECT_FALSE(allowed(w_ + "/s/esc", Access::Read));
    // What lies plainly inside stays allowed.
    EXPECT_TRUE(allowed("s", Access::Read));
    EXPECT_TRUE(allowed("t/file.txt", Access::Read));
}

TEST(SandboxRoot, PathWithinComparesComponents) {
    EXPECT_TRUE(sandbox::path_within("/work/ab", "/work/ab"));
    EXPECT_TRUE(sandbox::path_within("/work/ab/x/y", "/work/ab"));
    EXPECT_TRUE(sandbox::path_within("/work/ab/x", "/work/ab/"));
    EXPECT_FALSE(sandbox::path_within("/work/abc/x", "/work/ab"));
    EXPECT_FALSE(sandbox::path_within("/work", "/work/ab"));
    EXPECT_FALSE(sandbox::path_within("./work/ab", "/work/ab"));
    EXPECT_TRUE(sandbox::path_within("/anything", "/"));
}

TEST(SandboxRoot, UnsetEmptyOrBlankMeansNoSandbox) {
    for (const char* v : {(const char*)nullptr, "", "  \t ", "\u3000"}) {
        if (v) setenv("TAVUN_SANDBOX_DIR", v, 1);
        else unsetenv("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
        EXPECT_FALSE(sandbox::is_sandbox_active());
        EXPECT_FALSE(sandbox::check_access("/etc/hosts", Access::Write));
        EXPECT_FALSE(sandbox::check_exec("ls"));
        EXPECT_FALSE(sandbox::check_link("/etc/hosts", "/tmp/l"));
        EXPECT_FALSE(sandbox::get_sandbox_root());
    }
    unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
}

// A root that cannot be canonicalised stays as written and the sandbox
// stays on: a relative one holds no normalised path, so only the
// always-allowed names and the read allowances pass; an absolute one holds
// the paths under it. A root that is no directory cannot be entered.
TEST(SandboxRoot, RootThatCannotBeCanonicalisedStaysAsWritten) {
    struct Case {
        const char* root;
        bool under_root_written;  // whether /nonexistent/tavun/box/x may be written
    } cases[] = {{"/nonexistent/tavun/box", true}, {"relative/box", false}, {"/etc/hosts", false}, {"\xff\xfe", false}};
    for (const Case& c : cases) {
        setenv("TAVUN_SANDBOX_DIR", c.root, 1);
        sandbox::reload_root_for_tests();
        const std::string v = c.root;
        EXPECT_TRUE(sandbox::is_sandbox_active()) << v;
        EXPECT_FALSE(sandbox::activate()) << v;
        if (v[0] != '\xff') {
            EXPECT_EQ(sandbox::get_sandbox_root(), v);
        }
        EXPECT_EQ(!sandbox::check_access("/nonexistent/tavun/box/x", Access::Write), c.under_root_written) << v;
        EXPECT_TRUE(sandbox::check_access("relative/box/x", Access::Read)) << v;
        EXPECT_TRUE(sandbox::check_access("/etc/passwd", Access::Read)) << v;
        EXPECT_FALSE(sandbox::check_access("/dev/null", Access::Write)) << v;
        EXPECT_FALSE(sandbox::check_access("/usr/share/zoneinfo/UTC", Access::Read)) << v;
    }
    unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
}

// Start-up enters the workspace once per process, before the application
// root is computed (so a relative root is found inside it); a later thread's
// start does not move the working directory back.
TEST(SandboxRoot, StartUpEntersTheWorkspaceOnce) {
    char tmpl[] = "/tmp/tavun_start_XXXXXX";
    char real[PATH_MAX];
    const std::string box = realpath(mkdtemp(tmpl), real);
    mkdir((box + "/app").c_str(), 0755);
    mkdir((box + "/elsewhere").c_str(), 0755);
    EXPECT_EXIT(
        {
            setenv("TAVUN_SANDBOX_DIR", box.c_str(), 1);
            setenv("TAVUN_APP_ROOT", "app", 1);
            unsetenv("ZURAV_PROJECT_DIR");
            sandbox::reload_root_for_tests();
            tavun_init();
            char cwd[PATH_MAX];
            int bad = 0;
            if (!getcwd(cwd, sizeof cwd) || cwd != box) bad |= 1;
            if (runtime::public_dir() != box + "/app/public") bad |= 2;
            if (chdir("elsewhere") != 0) bad |= 4;
            std::thread([] { tavun_init(); }).join();
            if (!getcwd(cwd, sizeof cwd) || cwd != box + "/elsewhere") bad |= 8;
            std::_Exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
    std::string cmd = "rm -rf '" + box + "'";
    (void)std::system(cmd.c_str());
}

// A workspace that cannot be entered does not stop the start: the working
// directory stays where it was and the checks go on refusing.
TEST(SandboxRoot, StartUpGoesOnWithAWorkspaceThatCannotBeEntered) {
    EXPECT_EXIT(
        {
            if (chdir("/tmp") != 0) std::_Exit(9);
            setenv("TAVUN_SANDBOX_DIR", "/nonexistent/tavun/box", 1);
            sandbox::reload_root_for_tests();
            tavun_init();
            char cwd[PATH_MAX];
            int bad = 0;
            if (!getcwd(cwd, sizeof cwd) || std::string(cwd) != "/tmp") bad |= 1;
            if (!sandbox::check_access("/etc/hosts", Access::Read)) bad |= 2;
            std::_Exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
