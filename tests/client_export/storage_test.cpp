// The applet storage on fixture trees with symbolic and hard links, its
// sizes checked against du -b (apparent sizes of the regular files that
// find lists without following links, hard links counted each time), its
// root against sha256sum, and the clearing of package files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/harness.h"
#include "export.h"

using namespace client_test;
using tavun::std_lib::int_of;
namespace apps = halvex::apps;

namespace {

// Runs a shell command and returns its standard output as raw bytes, trailing newline included. If
// the pipe cannot be opened the result is empty, and the command's exit status is dropped, so
// callers judge by the text alone.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
// Creates missing parent directories first, so a test can lay out a deep tree by naming only its
// files. The content is a run of 'x'; only the length matters to the checks.
void put(const std::string& path, size_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, std::string(bytes, 'x'));
}
// Bytes of the regular files below `dir`, links not followed, by du -b.
int64_t du_size(const std::string& dir) {
    // Names pass NUL-separated, so blanks in them do no harm. With -r an empty list runs nothing;
    // otherwise du would measure the current directory. With -l a second hard link counts again.
    // The path sits in single quotes and must not contain one.
    const std::string out = sh("find '" + dir + "' -type f -print0 | xargs -0 -r du -b -l");
    int64_t total = 0;
    for (size_t at = 0; at < out.size();) {
        // Each line is size, tab, path: for "10\t/t/ten\n" the text before the tab gives 10, and
        // the next round starts after the newline. Empty output skips the loop and leaves 0.
        const size_t end = out.find('\n', at);
        total += std::stoll(out.substr(at, out.find('\t', at) - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return total;
}
std::string hex(char c, size_t n) { return std::string(n, c); }

// GoogleTest builds a new fixture object for each test, so every test works in its own scratch
// directory.
class Storage : public ::testing::Test {
protected:
    // The harness registers the client's classes once per process.
    Client client_{[](const BackendRequest&) { return BackendReply::refusal(404, "\"not_found\"", "no"); }};
    Scratch dir_;
    // Only names the path; the directories come into being when put() writes below it.
    std::string root() const { return dir_ / "user/applets"; }
};

// The numbers 8 and 6 are the byte lengths of the key names and must change with them.
Pval config_for(const std::string& platform, const std::string& origin) {
    Pval c = halvex::app::client_config_new(Pval{0, 0});
    tavun_object_set_named(c, "platform", 8, S(platform));
    tavun_object_set_named(c, "origin", 6, S(origin));
    return c;
}
// Folds both endings into one string, the JSON of the result or the message of the exception, so a
// test compares success and refusal the same way. A call that returns null gives "null".
std::string outcome(std::function<Pval()> f) {
    std::string got;
    Try t;
    TAVUN_TRY(t) {
        got = json(f());
        t.close();
    } else {
        got = text(tavun_exception_get_message(t.caught()));
    }
    return got;
}

}  // namespace

TEST_F(Storage, SizesCountRegularFilesOnlyAsDuDoes) {
    REQUIRE_TOOL("du");
    REQUIRE_TOOL("find");
    const std::string a = dir_ / "tree";
    put(a + "/ten", 10);
    put(a + "/sub/five", 5);
    put(dir_ / "outside/big", 1000);
    put(dir_ / "outside/dir/more", 333);
    // The link targets hold 1000 and 333 bytes, so following either link would show up clearly in
    // the total.
    symlink((dir_ / "outside/big").c_str(), (a + "/link-to-file").c_str());
    symlink((dir_ / "outside/dir").c_str(), (a + "/sub/link-to-dir").c_str());
    symlink((dir_ / "missing").c_str(), (a + "/dangling").c_str());
    // A second name for the same ten bytes, which adds another 10 to the expected sum.
    link((a + "/ten").c_str(), (a + "/sub/hard-ten").c_str());
    put(a + "/deep/a/b/c/d/e", 77);
    // A pipe is neither a regular file nor a link, so it must add nothing.
    mkfifo((a + "/pipe").c_str(), 0600);
    EXPECT_EQ(int_of(apps::applet_storage_size(S(a))), du_size(a));
    // The literal sum, 102, also guards du_size() itself: a mistake shared by both measurements
    // would still fail here.
    EXPECT_EQ(int_of(apps::applet_storage_size(S(a))), 10 + 5 + 10 + 77);
    // A link to a directory, a regular file and a missing path are 0.
    EXPECT_EQ(int_of(apps::applet_storage_size(S(a + "/sub/link-to-dir"))), 0);
    EXPECT_EQ(int_of(apps::applet_storage_size(S(a + "/ten"))), 0);
    EXPECT_EQ(int_of(apps::applet_storage_size(S(dir_ / "nowhere"))), 0);
}

TEST_F(Storage, ReportRowsAndPackages) {
    REQUIRE_TOOL("du");
    const std::string r = root();
    const std::string a1 = r + "/a1";
    put(a1 + "/app.qvo", 300);
    put(a1 + "/download-" + hex('a', 64) + ".qvo", 200);
    // Uppercase digits keep this name from being a package, as does the short "abc" below; both
    // still count towards the total.
    put(a1 + "/download-" + hex('A', 64) + ".qvo", 50);
    put(a1 + "/download-abc.qvo", 7);
    put(a1 + "/app.qvo.part", 9);
    put(a1 + "/install.json", 11);
    put(a1 + "/app/runtime/db", 40);
    put(a1 + "/app/runtime/cache/x", 2);
    put(a1 + "/app/code.js", 13);
    // The name fits a package but the entry is a link, so it is neither listed nor counted.
    symlink((a1 + "/app.qvo").c_str(), (a1 + "/download-" + hex('b', 64) + ".qvo").c_str());
    // An application whose "app" is a link: data 0, the rest counted.
    const std::string b2 = r + "/B_2-x";
    put(b2 + "/app.qvo", 25);
    put(dir_ / "elsewhere/runtime/data", 500);
    symlink((dir_ / "elsewhere").c_str(), (b2 + "/app").c_str());
    // Not applications: a name with a blank, a file, a link to a directory,
    // a directory named app.qvo inside one.
    put(r + "/with blank/app.qvo", 5);
    put(r + "/plain-file", 5);
    symlink(a1.c_str(), (r + "/linked").c_str());
    std::filesystem::create_directories(r + "/c3/app.qvo");

    EXPECT_EQ(json(apps::applet_storage_packages(S(a1))),
              json(J("[\"" + a1 + "/app.qvo\",\"" + a1 + "/download-" + hex('a', 64) + ".qvo\"]")));
    EXPECT_EQ(json(apps::applet_storage_packages(S(r + "/c3"))), "[]");
    // Rows come in byte order, uppercase first: B_2-x, a1, c3. For a1 the cache is 300 + 200 =
    // 500, while the total is 632 because every regular file counts.
    const std::string expected = "[{\"id\":\"B_2-x\",\"total\":" + std::to_string(du_size(b2)) +
                                 ",\"cache\":25,\"data\":0},{\"id\":\"a1\",\"total\":" + std::to_string(du_size(a1)) +
                                 ",\"cache\":500,\"data\":" + std::to_string(du_size(a1 + "/app/runtime")) +
                                 "},{\"id\":\"c3\",\"total\":0,\"cache\":0,\"data\":0}]";
    EXPECT_EQ(json(apps::applet_storage_inspect(S(r))), expected);
    EXPECT_EQ(du_size(a1 + "/app/runtime"), 42);

    // A missing root, a root that is a link or under a linked parent: no rows.
    EXPECT_EQ(json(apps::applet_storage_inspect(S(dir_ / "none/applets"))), "[]");
    // The target holds real applications, so an empty result can only come from refusing the link.
    symlink(r.c_str(), (dir_ / "user/linked-root").c_str());
    EXPECT_EQ(json(apps::applet_storage_inspect(S(dir_ / "user/linked-root"))), "[]");
    symlink((dir_ / "user").c_str(), (dir_ / "user-link").c_str());
    EXPECT_EQ(json(apps::applet_storage_inspect(S(dir_ / "user-link/applets"))), "[]");
}

TEST_F(Storage, ClearingDeletesOnlyPackageFiles) {
    const std::string r = root();
    const std::string a1 = r + "/a1";
    put(a1 + "/app.qvo", 3);
    put(a1 + "/download-" + hex('c', 64) + ".qvo", 3);
    put(a1 + "/install.json", 3);
    put(a1 + "/app/runtime/db", 3);
    put(a1 + "/other.qvo", 3);
    put(r + "/x/app.qvo", 3);
    // This link leads to a valid application, so the check after the loop shows that its packages
    // survived the refused call.
    symlink(a1.c_str(), (r + "/linked").c_str());
    const std::string unavailable = "应用缓存目录不可用";
    for (Pval id : {S("../a1"), S("a1/"), S(std::string(129, 'a')), S("missing"), S("linked"), S(""),
                    tavun_pval_bool(true)})
        EXPECT_EQ(outcome([&] { return apps::applet_storage_clear_packages(S(r), id); }), unavailable) << json(id);
    EXPECT_TRUE(std::filesystem::exists(a1 + "/app.qvo"));
    EXPECT_EQ(outcome([&] { return apps::applet_storage_clear_packages(S(r), S("a1")); }), "null");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(a1))
        if (e.is_regular_file()) left.push_back(e.path().string().substr(a1.size()));
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"/app/runtime/db", "/install.json", "/other.qvo"}));
    EXPECT_TRUE(std::filesystem::exists(r + "/x/app.qvo"));

    // A package that cannot be deleted stops the clearing with its text.
    if (geteuid() != 0) {
        put(r + "/x/download-" + hex('d', 64) + ".qvo", 3);
        // Deleting a file needs write permission on its directory; 0500 removes that but still
        // lets the entries be listed. Root ignores these bits, hence the guard.
        chmod((r + "/x").c_str(), 0500);
        EXPECT_EQ(outcome([&] { return apps::applet_storage_clear_packages(S(r), S("x")); }),
                  "部分安装包未能清理，请刷新后重试");
        // Gives back write permission so that the scratch tree can be removed.
        chmod((r + "/x").c_str(), 0700);
    }
}

TEST_F(Storage, TheRootNamesTheBackendByDigestAndTheUserById) {
    REQUIRE_TOOL("sha256sum");
    const std::string origin = "https://api.example.com:8443";
    // printf %s adds no newline, which would change the digest; the first 64 characters are the
    // hex digits, before the file name column of sha256sum.
    const std::string digest = sh("printf %s '" + origin + "' | sha256sum").substr(0, 64);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    setenv("HOME", "/home/ada", 1);
    EXPECT_EQ(text(apps::applet_storage_root(config_for("ios", origin), S("u-42"))),
              "/home/ada/Library/Application Support/" + digest + "/u-42/applets");
    // These platforms are rooted at the working directory instead of HOME, and the integer id 42
    // appears as plain digits.
    for (const char* platform : {"android", "macos"})
        EXPECT_EQ(text(apps::applet_storage_root(config_for(platform, origin), tavun_pval_int(42))),
                  std::string(cwd) + "/" + digest + "/42/applets")
            << platform;
    EXPECT_EQ(text(apps::applet_storage_root(config_for("macos", origin), S("42"))),
              text(apps::applet_storage_root(config_for("macos", origin), tavun_pval_int(42))));
    // A user id that is not a plain id never reaches the path.
    for (Pval user : {S("../other"), S("a/b"), S(""), S(std::string(129, 'u')), tavun_pval_null()})
        EXPECT_EQ(outcome([&] { return apps::applet_storage_root(config_for("macos", origin), user); }),
                  "应用缓存目录不可用")
            << json(user);
    // The environment belongs to the whole process, so later tests would otherwise see the made-up
    // home.
    setenv("HOME", saved_home.c_str(), 1);
}
