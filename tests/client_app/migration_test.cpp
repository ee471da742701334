// The carry-over of the former brand's data over temporary trees with
// links: what is copied, what is skipped or kept, the marker that makes it
// happen once, the failures and the Windows secure-storage file.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "app_test.h"

using namespace app_test;
namespace app = halvex::app;

namespace {

class Migration : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_client(); }
    TempDir root;
    const std::string origin = "https://api.example";
    std::string hash16() const { return sha256sum(origin).substr(0, 16); }
    std::string former() const { return root / ("base/Pemtor/client/" + hash16()); }
    std::string current() const { return root / ("base/Halvex/client/" + hash16()); }

    Result run(const std::string& platform = "macos", const std::string& base_suffix = "//") {
        return call(app::brand_migration_client_data,
                    {S(root / "base" + base_suffix), S("client"), S(origin), S(current()), S(platform)});
    }
    // Every entry below `dir` as "path kind [contents]" (kind f, d or l).
    static std::vector<std::string> tree(const std::string& dir) {
        std::vector<std::string> out;
        FILE* p = ::popen(("cd '" + dir + "' 2>/dev/null && find . -mindepth 1 | sort").c_str(), "r");
        char line[4096];
        while (p && std::fgets(line, sizeof line, p)) {
            std::string rel = line;
            rel.pop_back();
            const std::string full = dir + "/" + rel.substr(2);
            struct stat st;
            ::lstat(full.c_str(), &st);
            if (S_ISLNK(st.st_mode))
                out.push_back(rel + " l");
            else if (S_ISDIR(st.st_mode))
                out.push_back(rel + " d");
            else
                out.push_back(rel + " f " + read_file(full));
        }
        if (p) ::pclose(p);
        return out;
    }
};

TEST_F(Migration, CopiesTheTreeOnceWithoutLinks) {
    REQUIRE_TOOL("sha256sum");
    make_dirs(former() + "/apps/a1");
    make_dirs(former() + "/empty");
    make_dirs(root / "outside");
    write_file(root / "outside/secret", "outside");
    write_file(former() + "/device-id", "0123456789abcdef0123456789abcdef");
    write_file(former() + "/installed-x.json", "{}");
    write_file(former() + "/apps/a1/installed.json", "a1");
    write_file(former() + "/kept.txt", "former");
    ASSERT_EQ(::symlink((root / "outside/secret").c_str(), (former() + "/link-file").c_str()), 0);
    ASSERT_EQ(::symlink((root / "outside").c_str(), (former() + "/link-dir").c_str()), 0);
    ASSERT_EQ(::symlink((root / "outside").c_str(), (former() + "/apps/nested-link").c_str()), 0);
    make_dirs(current());
    write_file(current() + "/kept.txt", "current");

    Result r = run();
    ASSERT_FALSE(r.threw) << r.exception();
    const std::vector<std::string> want = {
        "./.brand-migrated f halvex-v1",
        "./apps d",
        "./apps/a1 d",
        "./apps/a1/installed.json f a1",
        "./device-id f 0123456789abcdef0123456789abcdef",
        "./empty d",
        "./installed-x.json f {}",
        "./kept.txt f current",
    };
    EXPECT_EQ(tree(current()), want);
    EXPECT_EQ(mode_of(current() + "/apps"), 0700u);
    // The former tree is left as it was.
    EXPECT_EQ(read_file(former() + "/kept.txt"), "former");
    EXPECT_EQ(tree(former()).size(), 10u);

    // A second run does nothing, whatever the former tree holds now.
    write_file(former() + "/late.txt", "late");
    write_file(former() + "/device-id", "changed");
    std::remove((current() + "/installed-x.json").c_str());
    ASSERT_FALSE(run().threw);
    auto after = want;
    after.erase(after.begin() + 6);
    EXPECT_EQ(tree(current()), after);
}

// A file link already in the target, even one pointing nowhere yet, is
// kept as it is: the copy never writes through it to wherever it points.
TEST_F(Migration, DanglingLinksInTheTargetAreNotWrittenThrough) {
    REQUIRE_TOOL("sha256sum");
    write_file(former() + "/device-id", "former id");
    make_dirs(current());
    make_dirs(root / "outside");
    ASSERT_EQ(::symlink((root / "outside/planted").c_str(), (current() + "/device-id").c_str()), 0);
    Result r = run();
    ASSERT_FALSE(r.threw) << r.exception();
    EXPECT_EQ(tree(root / "outside"), std::vector<std::string>{});
    const std::vector<std::string> want = {"./.brand-migrated f halvex-v1", "./device-id l"};
    EXPECT_EQ(tree(current()), want);
}

// A data directory, or a folder in it, that is a link to a folder is copied
// into: the files reach the folder it names.
TEST_F(Migration, ATargetFolderThatIsALinkIsCopiedInto) {
    REQUIRE_TOOL("sha256sum");
    make_dirs(former() + "/sub");
    write_file(former() + "/device-id", "former id");
    write_file(former() + "/sub/file", "former file");
    make_dirs(root / "elsewhere/data");
    make_dirs(root / "elsewhere/sub");
    make_dirs(root / "base/Halvex/client");
    ASSERT_EQ(::symlink((root / "elsewhere/data").c_str(), current().c_str()), 0);
    ASSERT_EQ(::symlink((root / "elsewhere/sub").c_str(), (root / "elsewhere/data/sub").c_str()), 0);
    Result r = run();
    ASSERT_FALSE(r.threw) << r.exception();
    const std::vector<std::string> want = {"./.brand-migrated f halvex-v1", "./device-id f former id", "./sub l"};
    EXPECT_EQ(tree(root / "elsewhere/data"), want);
    EXPECT_EQ(tree(root / "elsewhere/sub"), std::vector<std::string>{"./file f former file"});
}

TEST_F(Migration, FreshInstallAndLinkedFormerDirectory) {
    REQUIRE_TOOL("sha256sum");
    // No former directory: the data directory and the marker only.
    ASSERT_FALSE(run().threw);
    EXPECT_EQ(tree(current()), std::vector<std::string>{"./.brand-migrated f halvex-v1"});
    EXPECT_EQ(mode_of(current()), 0700u);

    // A former directory that is itself a link: not copied, marker written.
    TempDir other;
    const std::string cur2 = root / ("base/Halvex/client/" + sha256sum("https://b.example").substr(0, 16));
    const std::string former2 = root / ("base/Pemtor/client/" + sha256sum("https://b.example").substr(0, 16));
    make_dirs(other / "real");
    write_file(other / "real/file", "x");
    make_dirs(root / "base/Pemtor/client");
    ASSERT_EQ(::symlink((other / "real").c_str(), former2.c_str()), 0);
    Result r = call(app::brand_migration_client_data,
                    {S(root / "base"), S("client"), S("https://b.example"), S(cur2), S("macos")});
    ASSERT_FALSE(r.threw) << r.exception();
    EXPECT_EQ(tree(cur2), std::vector<std::string>{"./.brand-migrated f halvex-v1"});
}

TEST_F(Migration, FailuresAndTheRunAfterThem) {
    REQUIRE_TOOL("sha256sum");
    make_dirs(former() + "/sub");
    write_file(former() + "/a.txt", "a");
    write_file(former() + "/sub/b.txt", "b");
    // "sub" exists as a file in the target: its folder cannot be created.
    make_dirs(current());
    write_file(current() + "/sub", "in the way");
    Result r = run();
    EXPECT_EQ(r.exception(), "RuntimeException: 无法迁移旧客户端缓存");
    EXPECT_EQ(read_file(current() + "/a.txt"), "a") << "files copied before the failure stay";
    EXPECT_FALSE(exists(current() + "/.brand-migrated"));

    // Out of the way: the next run copies what is missing and marks.
    std::remove((current() + "/sub").c_str());
    write_file(current() + "/a.txt", "kept");
    ASSERT_FALSE(run().threw);
    EXPECT_EQ(read_file(current() + "/a.txt"), "kept");
    EXPECT_EQ(read_file(current() + "/sub/b.txt"), "b");
    EXPECT_EQ(read_file(current() + "/.brand-migrated"), "halvex-v1");

    // A marker that is a folder never counts, and its write fails each time.
    std::system(("rm -rf '" + current() + "'").c_str());
    make_dirs(current() + "/.brand-migrated");
    for (int i = 0; i < 2; i++) {
        Result m = run();
        EXPECT_EQ(m.exception(), "RuntimeException: 无法保存客户端迁移状态");
        EXPECT_EQ(read_file(current() + "/sub/b.txt"), "b");
    }

    // A target folder that is a file, and an entry that cannot be copied (a
    // socket file cannot be opened for reading, even by root).
    TempDir t;
    make_dirs(t / "src");
    write_file(t / "src/f", "f");
    write_file(t / "dst", "a file, not a folder");
    EXPECT_EQ(call(app::brand_migration_copy_tree, {S(t / "src"), S(t / "dst")}).exception(),
              "RuntimeException: 无法迁移旧客户端缓存");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = t / "src/sock";
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(call(app::brand_migration_copy_tree, {S(t / "src"), S(t / "dst2")}).exception(),
              "RuntimeException: 无法迁移旧客户端文件");
    EXPECT_EQ(read_file(t / "dst2/f"), "f") << "copied before the failure";
    ::close(fd);
}

TEST_F(Migration, WindowsSecureStorageCarryOver) {
    REQUIRE_TOOL("sha256sum");
    struct Case {
        const char* label;
        std::string platform, edition;
        std::optional<std::string> secure_dir, no_restore, client_data, appdata;
        bool copied;
        const char* folder = "halvex-client";
    };
    TempDir appdata;
    const std::string ad = appdata.path();
    const Case cases[] = {
        {"windows", "windows", "client", std::nullopt, std::nullopt, std::nullopt, ad, true},
        {"macos never", "macos", "client", std::nullopt, std::nullopt, std::nullopt, ad, false},
        {"linux never", "linux", "client", std::nullopt, std::nullopt, std::nullopt, ad, false},
        {"secure dir set, even empty", "windows", "client", "", std::nullopt, std::nullopt, ad, false},
        {"no restore 0", "windows", "client", std::nullopt, "0", std::nullopt, ad, false},
        {"client data", "windows", "client", std::nullopt, std::nullopt, "x", ad, false},
        {"appdata empty", "windows", "client", std::nullopt, std::nullopt, std::nullopt, "", false},
        {"appdata unset", "windows", "client", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"admin", "windows", "admin", std::nullopt, std::nullopt, std::nullopt, ad, true, "halvex-admin"},
        {"other edition uses client", "windows", "beta", std::nullopt, std::nullopt, std::nullopt, ad, true},
    };
    for (const Case& c : cases) {
        std::system(("rm -rf '" + ad + "'/*").c_str());
        const std::string from = c.edition == "admin" ? "pemtor-admin" : "pemtor-client";
        make_dirs(ad + "/" + from);
        write_file(ad + "/" + from + "/secure.dat", "sealed store");
        EnvScope e{{"TAVUN_SECURE_DIR", c.secure_dir},
                   {"HALVEX_NO_RESTORE", c.no_restore},
                   {"PEMTOR_NO_RESTORE", std::nullopt},
                   {"HALVEX_CLIENT_DATA", c.client_data},
                   {"PEMTOR_CLIENT_DATA", std::nullopt},
                   {"APPDATA", c.appdata}};
        TempDir data;
        Result r = call(app::brand_migration_client_data,
                        {S(data.path()), S(c.edition), S(origin), S(data / "Halvex/x"), S(c.platform)});
        ASSERT_FALSE(r.threw) << c.label << " " << r.exception();
        const std::string to = ad + "/" + c.folder + "/secure.dat";
        EXPECT_EQ(exists(to), c.copied) << c.label;
        if (c.copied) {
            EXPECT_EQ(read_file(to), "sealed store") << c.label;
        }
    }

    // The fallback name of HALVEX_NO_RESTORE counts; an existing current file
    // is never replaced; a former file that is a link is not copied.
    EnvScope e{{"TAVUN_SECURE_DIR", std::nullopt}, {"HALVEX_CLIENT_DATA", std::nullopt}, {"APPDATA", ad}};
    auto windows_run = [&] {
        TempDir data;
        return call(app::brand_migration_client_data,
                    {S(data.path()), S("client"), S(origin), S(data / "Halvex/x"), S("windows")});
    };
    std::system(("rm -rf '" + ad + "'/*").c_str());
    make_dirs(ad + "/pemtor-client");
    write_file(ad + "/pemtor-client/secure.dat", "former");
    {
        EnvScope n{{"HALVEX_NO_RESTORE", std::nullopt}, {"PEMTOR_NO_RESTORE", "1"}};
        ASSERT_FALSE(windows_run().threw);
        EXPECT_FALSE(exists(ad + "/halvex-client/secure.dat"));
    }
    EnvScope n{{"HALVEX_NO_RESTORE", std::nullopt}, {"PEMTOR_NO_RESTORE", std::nullopt}};
    make_dirs(ad + "/halvex-client");
    write_file(ad + "/halvex-client/secure.dat", "current");
    ASSERT_FALSE(windows_run().threw);
    EXPECT_EQ(read_file(ad + "/halvex-client/secure.dat"), "current");
    std::remove((ad + "/halvex-client/secure.dat").c_str());
    std::remove((ad + "/pemtor-client/secure.dat").c_str());
    write_file(ad + "/elsewhere", "elsewhere");
    ASSERT_EQ(::symlink((ad + "/elsewhere").c_str(), (ad + "/pemtor-client/secure.dat").c_str()), 0);
    ASSERT_FALSE(windows_run().threw);
    EXPECT_FALSE(exists(ad + "/halvex-client/secure.dat"));
}

}  // namespace
