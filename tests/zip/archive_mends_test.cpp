// ZipArchive beyond the oracle: extractTo never leaves its destination, a
// failed close leaves the old archive as it was and forgets the object's
// changes (as php-cli does), every path asks the sandbox, hostile entry names, members kept
// compressed until asked for, and an instance collected with unsaved
// changes has its archive written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "callable/callable.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gcheap/heap_fixture.h"
#include "objects/object.h"
#include "sandbox/sandbox.h"
#include "support.h"
#include "support/link_flip.h"
#include "support/php_cli.h"
#include "value/array.h"
#include "value/pval.h"
#include "zip/zip.h"
#include "zip/zip_archive.h"

using namespace tavun;
using namespace ziptest;

namespace {

Pval call(Pval z, std::string_view m, std::vector<Pval> args = {}) {
    return zip::call_method(z, m.data(), m.size(), args.data(), static_cast<uint32_t>(args.size()));
}
Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
int64_t prop_int(Pval z, const char* n) { return static_cast<int64_t>(objects::get_named(z, n).payload); }
std::string prop_text(Pval z, const char* n) {
    Pval v = objects::get_named(z, n);
    return std::string(value::string_bytes(v));
}
std::string status_text(Pval z) {
    Pval t = call(z, "getStatusString");
    return std::string(value::string_bytes(t));
}
bool truthy(Pval v) { return type_code(v) == TAVUN_T_BOOL && v.payload; }

std::string noise(size_t n) {
    std::mt19937 g(11);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
    return zip::write_files(files).value();
}

}  // namespace

// close writes through a link at the archive's path, as php-cli does: the
// file the link names gets the new archive and the link stays a link (a
// link into another folder too); links that never end are not replaced.
TEST(ZipArchiveMends, CloseWritesThroughALink) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    spit(dir / "sub/target.zip", archive({{"a.txt", "a"}}));
    ASSERT_EQ(::symlink("sub/target.zip", (dir / "link.zip").c_str()), 0);
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(dir / "link.zip")})));
    ASSERT_TRUE(truthy(call(z, "addFromString", {S("b.txt"), S("b")})));
    ASSERT_TRUE(truthy(call(z, "close")));
    struct stat st;
    ASSERT_EQ(::lstat((dir / "link.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    auto files = zip::read_files(slurp(dir / "sub/target.zip"));
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<std::pair<std::string, std::string>>{{"a.txt", "a"}, {"b.txt", "b"}}));

    // A link turned into a loop between open and close: close fails and
    // leaves both links as they are, with no file put in their place.
    Pval y = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(y, "open", {S(dir / "link.zip")})));
    ASSERT_TRUE(truthy(call(y, "addFromString", {S("c.txt"), S("c")})));
    ASSERT_EQ(::unlink((dir / "link.zip").c_str()), 0);
    ASSERT_EQ(::symlink("other.zip", (dir / "link.zip").c_str()), 0);
    ASSERT_EQ(::symlink("link.zip", (dir / "other.zip").c_str()), 0);
    EXPECT_FALSE(truthy(call(y, "close")));
    EXPECT_EQ(prop_int(y, "statusSys"), ELOOP);
    for (const char* l : {"link.zip", "other.zip"}) {
        ASSERT_EQ(::lstat((dir / l).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
    }
    EXPECT_EQ(zip::read_files(slurp(dir / "sub/target.zip"))->size(), 2u);
}

// A failed open answers its code and changes nothing: the archive opened
// before stays open with its entries, and the properties, the status among
// them, keep their values.
TEST(ZipArchiveMends, AFailedOpenLeavesTheObjectAsItWas) {
    TempDir dir;
    spit(dir / "a.zip", archive({{"x", "1"}, {"y", "2"}}));
    spit(dir / "t.txt", "not an archive");
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(dir / "a.zip")})));
    EXPECT_FALSE(truthy(call(z, "deleteIndex", {I(9)})));
    const int64_t status = prop_int(z, "status");
    EXPECT_NE(status, 0);
    const std::string text = status_text(z), filename = prop_text(z, "filename");
    struct Row {
        std::string path;
        int64_t flags, code;
    } rows[] = {
        {dir / "missing.zip", 0, 9},
        {dir / "nodir/missing.zip", 0, 5},
        {dir / "t.txt", 0, 19},
        {dir / "a.zip", 2, 10},
    };
    for (const Row& r : rows) {
        Pval got = call(z, "open", {S(r.path), I(r.flags)});
        EXPECT_EQ(type_code(got), TAVUN_T_INT) << r.path;
        EXPECT_EQ(static_cast<int64_t>(got.payload), r.code) << r.path;
        EXPECT_EQ(prop_int(z, "status"), status) << r.path;
        EXPECT_EQ(status_text(z), text) << r.path;
        EXPECT_EQ(prop_int(z, "numFiles"), 2) << r.path;
        EXPECT_EQ(prop_text(z, "filename"), filename) << r.path;
    }
    Pval y = call(z, "getFromName", {S("y")});
    EXPECT_EQ(std::string(value::string_bytes(y)), "2");
    EXPECT_TRUE(truthy(call(z, "close")));
    // A fresh object keeps status 0 after a failed open, as php-cli's does.
    Pval w = zip::construct(nullptr, 0);
    EXPECT_EQ(static_cast<int64_t>(call(w, "open", {S(dir / "missing.zip")}).payload), 9);
    EXPECT_EQ(prop_int(w, "status"), 0);
    EXPECT_EQ(status_text(w), "No error");
}

TEST(ZipArchiveMends, ExtractToSkipsNamesThatClimb) {
    TempDir dir;
    fs::create_directories(dir / "outside");
    spit(dir / "outside/victim", "keep");
    spit(dir / "a.zip", archive({{"../evil", "x"}, {"a/../b", "x"}, {"/etc/x", "x"}, {"a/./b", "ok"}, {"d/", ""}}));
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(dir / "a.zip")})));
    EXPECT_TRUE(truthy(call(z, "extractTo", {S(dir / "dest")})));
    EXPECT_EQ(slurp(dir / "dest/a/b"), "ok");
    EXPECT_TRUE(fs::is_directory(dir / "dest/d"));
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::exists(dir / "dest/b"));
    call(z, "close");
}

TEST(ZipArchiveMends, FailedRenameKeepsTheOldFileAndForgetsTheArchive) {
    TempDir dir;
    std::string path = dir / "a.zip";
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(path), I(1)})));
    call(z, "addFromString", {S("one"), S("1")});
    // Something that cannot be renamed over now stands at the archive's path.
    fs::create_directories(path + "/occupied");
    EXPECT_FALSE(truthy(call(z, "close")));
    EXPECT_EQ(prop_int(z, "status"), 2);
    EXPECT_EQ(prop_int(z, "statusSys"), EISDIR);
    EXPECT_EQ(status_text(z),
              std::string("Renaming temporary file failed: ") + std::strerror(EISDIR));
    EXPECT_EQ(prop_int(z, "numFiles"), 0);
    EXPECT_EQ(prop_text(z, "filename"), "");
    EXPECT_TRUE(fs::is_directory(path + "/occupied"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left
    fs::remove_all(path);
    EXPECT_FALSE(truthy(call(z, "close")));  // nothing is left to retry
    EXPECT_FALSE(fs::exists(path));
}

TEST(ZipArchiveMends, FullDiskCloseLeavesTheOldArchiveIntact) {
    TempDir dir;
    std::string mnt = dir / "small";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
        // Mounting needs CAP_SYS_ADMIN; an unprivileged container lacks it
        // whatever CI says, so only that refusal skips.
        int e = errno;
        if (ci() && e != EPERM) FAIL() << "mount tmpfs: " << std::strerror(e);
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(e) << "); needs root with CAP_SYS_ADMIN";
    }
    std::string path = mnt + "/a.zip";
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(path), I(1)})));
    call(z, "addFromString", {S("small.txt"), S("small")});
    ASSERT_TRUE(truthy(call(z, "close")));
    std::string before = slurp(path);
    ::chmod(path.c_str(), 0640);

    ASSERT_TRUE(truthy(call(z, "open", {S(path)})));
    call(z, "addFromString", {S("big.bin"), S(noise(100 * 1024))});
    EXPECT_FALSE(truthy(call(z, "close")));
    EXPECT_EQ(prop_int(z, "status"), 6);
    EXPECT_EQ(prop_int(z, "statusSys"), ENOSPC);
    EXPECT_EQ(status_text(z), "Write error: No space left on device");
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(mnt), fs::directory_iterator()), 1);
    EXPECT_EQ(prop_int(z, "numFiles"), 0);  // the changes are lost with the archive's state

    ASSERT_TRUE(truthy(call(z, "open", {S(path)})));
    EXPECT_EQ(prop_int(z, "numFiles"), 1);
    call(z, "addFromString", {S("second.txt"), S("2")});
    EXPECT_TRUE(truthy(call(z, "close")));
    auto back = zip::read_files(slurp(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 2u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the archive keeps its permissions
    ::umount(mnt.c_str());
}

TEST(ZipArchiveMends, MoreEntriesThanTheFormatHoldsAreRefusedNotTruncated) {
    TempDir dir;
    std::string path = dir / "many.zip";
    std::vector<zip::Entry> full(65535);
    for (size_t i = 0; i < full.size(); ++i) full[i].name = std::to_string(i) + "/";
    spit(path, zip::encode_entries(full).value());
    std::string before = slurp(path);
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(path)})));
    call(z, "addEmptyDir", {S("one more")});
    diag::clear_last_error();
    EXPECT_FALSE(truthy(call(z, "close")));
    EXPECT_EQ(prop_int(z, "status"), 28);
    ASSERT_TRUE(diag::last_error());
    EXPECT_NE(diag::last_error()->message.find("65536"), std::string::npos);
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(prop_int(z, "numFiles"), 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(path)})));
    call(z, "addEmptyDir", {S("one more")});
    call(z, "deleteIndex", {I(0)});
    EXPECT_TRUE(truthy(call(z, "close")));
    auto back = zip::parse_entries(slurp(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 65535u);
}

TEST(ZipArchiveMends, EveryPathAsksTheSandbox) {
    TempDir dir;
    fs::create_directories(dir / "ws");
    spit(dir / "outside.zip", archive({{"a", "1"}}));
    spit(dir / "outside.txt", "x");
    spit(dir / "ws/in.zip", archive({{"a", "1"}}));
    char real[PATH_MAX];
    std::string ws = ::realpath((dir / "ws").c_str(), real);
    setenv("TAVUN_SANDBOX_DIR", ws.c_str(), 1);
    sandbox::reload_root_for_tests();
    Pval z = zip::construct(nullptr, 0);
    EXPECT_EQ(call(z, "open", {S(dir / "outside.zip")}).payload, 11u);
    EXPECT_EQ(call(z, "open", {S(ws + "/new.zip"), I(1)}).payload, 1u);
    EXPECT_FALSE(truthy(call(z, "addFile", {S(dir / "outside.txt")})));
    call(z, "close");
    ASSERT_TRUE(truthy(call(z, "open", {S(ws + "/in.zip")})));
    EXPECT_FALSE(truthy(call(z, "extractTo", {S(dir / "out")})));
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(truthy(call(z, "extractTo", {S(ws + "/out")})));
    call(z, "close");
    unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
}

// "out" in the workspace flips between a folder inside and a link the
// script made inside and then moved so that it leads out: extractTo writes
// through what the sandbox judged, so whatever the timing nothing lands
// outside.
TEST(ZipArchiveMends, ExtractionThroughAFlippedLinkStaysInside) {
    TempDir dir;
    char real[PATH_MAX];
    const std::string base = ::realpath(dir.path.c_str(), real);
    const std::string ws = base + "/ws", outside = base + "/outside";
    for (const std::string& d : {ws, ws + "/in", ws + "/c", outside}) fs::create_directory(d);
    ASSERT_EQ(::symlink("../../outside", (ws + "/c/L").c_str()), 0);
    spit(ws + "/in.zip", archive({{"z.txt", "1"}, {"deep/er/y.txt", "2"}}));
    setenv("TAVUN_SANDBOX_DIR", ws.c_str(), 1);
    sandbox::reload_root_for_tests();
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(ws + "/in.zip")})));
    {
        tavun_test::LinkFlipper flip(ws + "/out", "c/L", "in");
        diag::silence_begin();
        for (int i = 0; i < 1000; i++) call(z, "extractTo", {S(ws + "/out")});
        diag::silence_end();
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "extractTo wrote outside the workspace";
    // Once the link holds still on the folder inside, extraction through it
    // works: during the race an attempt lands only when every judgement of
    // its walk meets that target, which may never happen in a given run.
    ASSERT_EQ(::unlink((ws + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("in", (ws + "/out").c_str()), 0);
    EXPECT_TRUE(truthy(call(z, "extractTo", {S(ws + "/out")})));
    call(z, "close");
    EXPECT_EQ(slurp(ws + "/in/z.txt"), "1");
    EXPECT_EQ(slurp(ws + "/in/deep/er/y.txt"), "2");
    // Reading a file into an archive, and writing an archive, through the
    // same flipped link.
    spit(outside + "/secret.txt", "outside");
    spit(ws + "/in/secret.txt", "inside");
    bool read_outside = false;
    {
        tavun_test::LinkFlipper flip(ws + "/out", "c/L", "in");
        diag::silence_begin();
        for (int i = 0; i < 300 && !read_outside; i++) {
            Pval w = zip::construct(nullptr, 0);
            if (!truthy(call(w, "open", {S(ws + "/out/w.zip"), I(1)}))) continue;
            call(w, "addFile", {S(ws + "/out/secret.txt"), S("s")});
            Pval got = call(w, "getFromName", {S("s")});
            read_outside = type_code(got) == TAVUN_T_STRING && value::string_bytes(got) == "outside";
            call(w, "close");
        }
        diag::silence_end();
    }
    unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    EXPECT_FALSE(read_outside) << "addFile read the file outside";
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"secret.txt"}) << "an archive was written outside the workspace";
}

TEST(ZipArchiveMends, CollectedWithChangesIsWritten) {
    TempDir dir;
    heapfix::Bound b;
    heapfix::Rooted r(1);
    size_t live = zip::live_states();
    r[0] = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(r[0], "open", {S(dir / "unsaved.zip"), I(1)})));
    call(r[0], "addFromString", {S("a"), S("b")});
    r[0] = value::null();
    diag::clear_last_error();
    b.collect();
    EXPECT_FALSE(diag::last_error());
    auto written = zip::read_files(slurp(dir / "unsaved.zip"));
    ASSERT_TRUE(written);
    ASSERT_EQ(written->size(), 1u);
    EXPECT_EQ(written->at(0), (std::pair<std::string, std::string>{"a", "b"}));
    EXPECT_EQ(zip::live_states(), live);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left

    // Two instances on one path each keep their own state; an unchanged one
    // is not rewritten, and a new instance starts empty.
    spit(dir / "kept.zip", archive({{"k", "v"}}));
    r[0] = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(r[0], "open", {S(dir / "kept.zip")})));
    Pval other = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(other, "open", {S(dir / "kept.zip")})));
    call(other, "addFromString", {S("k"), S("changed")});
    r[0] = zip::construct(nullptr, 0);
    EXPECT_EQ(prop_int(r[0], "numFiles"), 0);
    diag::clear_last_error();
    b.collect();
    EXPECT_FALSE(diag::last_error());
    EXPECT_EQ(zip::read_files(slurp(dir / "kept.zip"))->at(0).second, "changed");

    // A write that fails is reported with php-cli's text, and the old file
    // stays as it was.
    r[0] = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(r[0], "open", {S(dir / "blocked.zip"), I(1)})));
    call(r[0], "addFromString", {S("x"), S("y")});
    fs::create_directories(dir / "blocked.zip/occupied");
    r[0] = value::null();
    diag::clear_last_error();
    b.collect();
    auto warned = diag::last_error();
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->message, "Cannot destroy the zip context: Renaming temporary file failed: Is a directory");
    if (tavun_test::php_oracle()) {
        std::string p = dir / "php-blocked.zip";
        std::string err = run("php -r '$z = new ZipArchive; $z->open(\"" + p + "\", 1); $z->addFromString(\"x\", \"y\");"
                              " mkdir(\"" + p + "/occupied\", 0777, true); unset($z);' 2>&1");
        EXPECT_NE(err.find(warned->message), std::string::npos) << err;
    }
    EXPECT_TRUE(fs::is_directory(dir / "blocked.zip/occupied"));
    EXPECT_EQ(zip::live_states(), live + 0);
}

// Hostile entry names, read from an archive and added by a script: a NUL
// is refused (the kernel would cut the name there), other control bytes
// are written as they are, "..", absolute names are skipped, and a name
// through a link already in the destination is written through it, as
// php-cli writes it. Under a workspace the sandbox judges where the file
// lands, its links followed: a link out of the workspace is refused.
TEST(ZipArchiveMends, HostileNamesTable) {
    struct Case {
        std::string what;
        std::string name;
        bool extracts;            // extractTo answers true (unsandboxed)
        const char* warning;      // the warning when it does not
        const char* written;      // the file made, below the temporary directory
        bool leaves_workspace;    // the file lands outside the workspace
    };
    const std::string outside_abs = "/tmp/tavun-zip-abs-never-written";
    const Case cases[] = {
        {"NUL then a climb", std::string("..\0/x", 4), false, "NUL byte", nullptr, false},
        {"NUL hiding a climb", std::string("a\0/../x", 7), false, "NUL byte", nullptr, false},
        {"NUL climb as a directory", std::string("..\0/", 4), false, "NUL byte", nullptr, false},
        {"escape in a name", "a\x1b]x", true, nullptr, "/ws/base/dest/a\x1b]x", false},
        {"a tab and DEL", "t\tb\x7f", true, nullptr, "/ws/base/dest/t\tb\x7f", false},
        {"a plain climb", "../x", true, nullptr, nullptr, false},
        {"the parent itself", "..", true, nullptr, nullptr, false},
        {"an absolute name", outside_abs, true, nullptr, nullptr, false},
        {"through a link in the workspace", "link/x", true, nullptr, "/ws/elsewhere/x", false},
        {"through a link out of it", "out/x", true, nullptr, "/outside/x", true},
        {"a file link out of it", "victim", true, nullptr, "/outside/victim", true},
    };
    for (bool sandboxed : {false, true}) {
        TempDir dir;
        fs::create_directories(dir / "ws/base");
        char real[PATH_MAX];
        std::string ws = ::realpath((dir / "ws").c_str(), real);
        if (sandboxed) setenv("TAVUN_SANDBOX_DIR", ws.c_str(), 1);
        sandbox::reload_root_for_tests();
        for (const Case& c : cases) {
            std::string label = c.what + (sandboxed ? " (sandboxed)" : "");
            std::string dest = ws + "/base/dest";
            fs::remove_all(dest);
            fs::remove_all(ws + "/elsewhere");
            fs::remove_all(dir / "outside");
            fs::create_directories(dest);
            fs::create_directories(ws + "/elsewhere");
            fs::create_directories(dir / "outside");
            spit(dir / "outside/victim", "keep");
            fs::create_symlink(ws + "/elsewhere", dest + "/link");
            fs::create_symlink(dir / "outside", dest + "/out");
            fs::create_symlink(dir / "outside/victim", dest + "/victim");
            spit(ws + "/h.zip", archive({{c.name, "pwned"}}));
            Pval z = zip::construct(nullptr, 0);
            ASSERT_TRUE(truthy(call(z, "open", {S(ws + "/h.zip")}))) << label;
            call(z, "addFromString", {S(c.name), S("pwned")});  // replaces the member read
            diag::clear_last_error();
            const bool refused = sandboxed && c.leaves_workspace;
            EXPECT_EQ(truthy(call(z, "extractTo", {S(dest)})), c.extracts && !refused) << label;
            auto warned = diag::last_error();
            if (c.warning || refused) {
                ASSERT_TRUE(warned) << label;
                const char* expected = refused ? "Sandbox" : c.warning;
                EXPECT_NE(warned->message.find(expected), std::string::npos) << label << ": " << warned->message;
            } else {
                EXPECT_FALSE(warned) << label << ": " << warned->message;
            }
            // The links, the victim, and the one file the entry makes.
            std::vector<std::string> found;
            for (auto it = fs::recursive_directory_iterator(dir.path); it != fs::recursive_directory_iterator(); ++it)
                found.push_back(it->path().string().substr(dir.path.size()));
            std::vector<std::string> expected = {"/outside", "/outside/victim", "/ws", "/ws/base", "/ws/base/dest",
                                                 "/ws/base/dest/link", "/ws/base/dest/out", "/ws/base/dest/victim",
                                                 "/ws/elsewhere", "/ws/h.zip"};
            const bool written = c.written && !refused;
            if (written && std::find(expected.begin(), expected.end(), c.written) == expected.end())
                expected.push_back(c.written);
            std::sort(found.begin(), found.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(found, expected) << label;
            EXPECT_EQ(slurp(dir / "outside/victim"), written && std::string(c.written) == "/outside/victim" ? "pwned" : "keep")
                << label;
            if (written) {
                EXPECT_EQ(slurp(dir.path + c.written), "pwned") << label;
            }
            EXPECT_TRUE(fs::is_symlink(dest + "/victim")) << label;
            EXPECT_FALSE(fs::exists(outside_abs)) << label;
            call(z, "close");
        }
        unsetenv("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
    }
}

// The central directory's (flags, name bytes) per member.
std::vector<std::pair<uint32_t, std::string>> recorded_names(const std::string& b) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (size_t at = central(b); at + 46 <= b.size() && u32(b, at) == 0x02014B50;) {
        uint32_t n = u16(b, at + 28);
        out.emplace_back(u16(b, at + 8), b.substr(at + 46, n));
        at += 46 + n + u16(b, at + 30) + u16(b, at + 32);
    }
    return out;
}

// A write-back keeps the name bytes and the UTF-8 flag of every member the
// script did not rename, as php-cli keeps them: names in code page 437
// without the flag, an ASCII one without it, a flagged UTF-8 one. A renamed
// or added member is written as UTF-8 and flagged so.
TEST(ZipArchiveMends, WriteBackKeepsTheNamesItDidNotChange) {
    TempDir dir;
    std::string b = archive({{"cafX.txt", "1"}, {"plain.txt", "2"}, {"ascii.txt", "3"}, {"\xC3\xA9.txt", "4"}});
    auto patch = [&](const std::string& from, const std::string& to) {
        for (size_t at = b.find(from); at != std::string::npos; at = b.find(from, at + 1)) b.replace(at, from.size(), to);
    };
    patch("cafX.txt", "caf\x82.txt");
    // Every header but the last member's loses its UTF-8 flag.
    const size_t keep_local = b.rfind(std::string("PK\x03\x04", 4)), keep_central = b.rfind(std::string("PK\x01\x02", 4));
    for (size_t at = 0; at + 4 <= b.size(); ++at) {
        if (u32(b, at) == 0x04034B50 && at != keep_local) set16(b, at + 6, u16(b, at + 6) & ~0x0800u);
        if (u32(b, at) == 0x02014B50 && at != keep_central) set16(b, at + 8, u16(b, at + 8) & ~0x0800u);
    }
    const auto before = recorded_names(b);
    ASSERT_EQ(before.size(), 4u);
    ASSERT_EQ(before[0], (std::pair<uint32_t, std::string>{0, "caf\x82.txt"}));
    ASSERT_EQ(before[3], (std::pair<uint32_t, std::string>{0x0800, "\xC3\xA9.txt"}));
    spit(dir / "in.zip", b);
    spit(dir / "ours.zip", b);
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(dir / "ours.zip")})));
    // What the script sees stays the lossy reading.
    Pval shown = call(z, "getNameIndex", {I(0)});
    EXPECT_EQ(std::string(value::string_bytes(shown)), "caf\xEF\xBF\xBD.txt");
    ASSERT_TRUE(truthy(call(z, "addFromString", {S("new.txt"), S("5")})));
    ASSERT_TRUE(truthy(call(z, "renameName", {S("plain.txt"), S("moved.txt")})));
    ASSERT_TRUE(truthy(call(z, "close")));
    const std::string written = slurp(dir / "ours.zip");
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        before[0], {0x0800, "moved.txt"}, before[2], before[3], {0x0800, "new.txt"}};
    EXPECT_EQ(recorded_names(written), expected);
    // Each local header agrees with its central one.
    auto names = recorded_names(written);
    for (size_t at = central(written), i = 0; i < names.size(); ++i) {
        size_t local = u32(written, at + 42);
        EXPECT_EQ(u16(written, local + 6), names[i].first) << i;
        EXPECT_EQ(written.substr(local + 30, u16(written, local + 26)), names[i].second) << i;
        at += 46 + u16(written, at + 28) + u16(written, at + 30) + u16(written, at + 32);
    }
    auto back = zip::read_files(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).second, "1");
    EXPECT_EQ(back->at(4).second, "5");
    if (tavun_test::php_oracle()) {
        // php-cli reads the same names, decoded and raw, from both archives
        // (the renamed member aside: php-cli renames it in its own run).
        const std::string probe =
            "foreach ([\"in.zip\", \"ours.zip\"] as $f) { $z = new ZipArchive; $z->open(\"" + dir.path +
            "/$f\"); foreach ([0, 2, 3] as $i) echo bin2hex($z->getNameIndex($i)), \" \", "
            "bin2hex($z->getNameIndex($i, ZipArchive::FL_ENC_RAW)), \" \", $z->getFromIndex($i), \"\\n\"; }";
        const std::string out = tavun_test::php_file_output("<?php\n" + probe, "-d display_errors=stderr").value_or("");
        std::vector<std::string> lines = tavun_test::lines(out);
        ASSERT_EQ(lines.size(), 6u) << out;
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i + 3], lines[i]) << i;
        EXPECT_EQ(lines[0].substr(0, 18), "636166c3a92e747874");  // php-cli reads code page 437: "café.txt"
    }
}

// A file where a directory is needed is that, not a link: `f` then `f/x`
// fails without the link warning. A failed extraction leaves the status
// as it was, as a failed addFile does.
TEST(ZipArchiveMends, FileOnTheWayIsNotALink) {
    TempDir dir;
    spit(dir / "f.zip", archive({{"f", "file"}, {"f/x", "under"}}));
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(dir / "f.zip")})));
    diag::clear_last_error();
    EXPECT_FALSE(truthy(call(z, "extractTo", {S(dir / "out")})));
    EXPECT_FALSE(diag::last_error());
    EXPECT_EQ(prop_int(z, "status"), 0);
    EXPECT_EQ(prop_int(z, "statusSys"), 0);
    EXPECT_EQ(status_text(z), "No error");
    EXPECT_EQ(slurp(dir / "out/f"), "file");
    EXPECT_FALSE(truthy(call(z, "addFile", {S(dir / "absent.txt")})));
    EXPECT_EQ(prop_int(z, "status"), 0);
    EXPECT_EQ(prop_int(z, "numFiles"), 2);
    call(z, "close");
}

// The collector's estimate of an archive: 56, 64 per entry slot, the path's
// capacity and each entry's buffers.
TEST(ZipArchiveMends, HeldBytesStartFromTheArchivesAndEntrysBases) {
    TempDir dir;
    Pval z = zip::construct(nullptr, 0);
    EXPECT_EQ(zip::held_bytes(z.payload), 56u);
    ASSERT_TRUE(truthy(call(z, "open", {S(dir / "n.zip"), I(1)})));
    const uint64_t opened = zip::held_bytes(z.payload);
    EXPECT_GE(opened, 56u + (dir / "n.zip").size());
    call(z, "addFromString", {S("a"), S(std::string(1000, 'x'))});
    EXPECT_GE(zip::held_bytes(z.payload), opened + 64 + 1000);
    EXPECT_LT(zip::held_bytes(z.payload), opened + 64 * 4 + 1000 + 64);
}

// Open keeps the members compressed: a megabyte-per-kilobyte archive costs
// its own bytes, not its content, until a member is asked for; extracting
// writes them one at a time.
TEST(ZipArchiveMends, OpenHoldsTheArchiveNotItsContent) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 8; ++i) files.emplace_back("z" + std::to_string(i), std::string(1 << 20, static_cast<char>(i)));
    std::string bytes = archive(files);
    spit(dir / "z.zip", bytes);
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(dir / "z.zip")})));
    EXPECT_LT(zip::held_bytes(z.payload), 4 * bytes.size());
    Pval st = call(z, "statIndex", {I(3)});
    EXPECT_EQ(static_cast<int64_t>(value::array_block(st)->entries[3].value.payload), 1 << 20);  // size
    Pval got = call(z, "getFromIndex", {I(3)});
    EXPECT_EQ(std::string(value::string_bytes(got)), files[3].second);
    EXPECT_TRUE(truthy(call(z, "extractTo", {S(dir / "out")})));
    EXPECT_EQ(slurp(dir / "out/z7"), files[7].second);
    EXPECT_LT(zip::held_bytes(z.payload), 4 * bytes.size());
    call(z, "addFromString", {S("new"), S("n")});
    ASSERT_TRUE(truthy(call(z, "close")));
    auto back = zip::read_files(slurp(dir / "z.zip"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 9u);
    EXPECT_EQ(back->at(5).second, files[5].second);
}

TEST(ZipArchiveMends, ClassDispatchAndTheDesignedResults) {
    // Reached as the runtime's own class: `new` by name in any case, methods
    // in any case; an unknown method is an Error naming it as written.
    const module::InstanceClass* c = callable::find_instance_class("\\zipARCHIVE");
    ASSERT_NE(c, nullptr);
    Pval z = c->construct(nullptr, 0);
    EXPECT_EQ(callable::instance_class_of(z), c);
    EXPECT_TRUE(zip::is_zip(z));
    EXPECT_TRUE(objects::is_object(z));
    try {
        call(z, "FrobNicate");
        ADD_FAILURE() << "no Error";
    } catch (const errors::Raise& e) {
        EXPECT_EQ(e.class_name(), "Error");
        EXPECT_EQ(e.message(), "Call to undefined method ZipArchive::FrobNicate()");
    }
    TempDir dir;
    ASSERT_TRUE(truthy(call(z, "OPEN", {S(dir / "x.zip"), I(1)})));
    call(z, "addFromString", {S("a.txt"), S("one")});
    call(z, "addFromString", {S("a.txt"), S("two")});
    call(z, "addEmptyDir", {S("")});
    call(z, "addFile", {S(dir / "x.zip")});  // missing: false, nothing added
    // lastId is the entry count less one; a fresh entry's stat reports
    // method 8 and its data length (php-cli: the last added index, and 0 and
    // the length before close).
    EXPECT_EQ(prop_int(z, "lastId"), 1);
    EXPECT_EQ(prop_int(z, "numFiles"), 2);
    Pval st = call(z, "statIndex", {I(0)});
    ASSERT_EQ(type_code(st), TAVUN_T_ARRAY);
    const TavunArray* a = value::array_block(st);
    EXPECT_EQ(a->entries.len, 8u);
    Pval name = call(z, "getNameIndex", {I(1)});
    EXPECT_EQ(value::string_bytes(name), "/");
    Pval content = call(z, "getFromIndex", {I(0)});
    EXPECT_EQ(value::string_bytes(content), "two");
    spit(dir / "back\\slash.txt", "b");
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    EXPECT_TRUE(truthy(call(z, "addFile", {S("back\\slash.txt")})));
    Pval added = call(z, "getNameIndex", {I(2)});
    EXPECT_EQ(value::string_bytes(added), "back/slash.txt");
    EXPECT_TRUE(truthy(call(z, "close")));
    EXPECT_FALSE(truthy(call(z, "close")));
    EXPECT_EQ(prop_text(z, "filename"), "");
    ASSERT_EQ(::chdir("/"), 0);
}

// An archive whose members lie past 2 GiB (a sparse gap before them, the
// offsets absolute, as after a self-extracting stub) opens, lists, reads a
// member, takes a new one and closes, as php-cli does; Info-ZIP's unzip
// tests the file before and after. Only the directory and the members read
// are held, never the file.
TEST(ZipArchiveMends, AnArchivePastTwoGibibytesOpensReadsAndCloses) {
    ZIP_REQUIRE_TOOL("unzip -v", "unzip");
    ZIP_REQUIRE_TOOL("php -r 'exit(extension_loaded(\"zip\") ? 0 : 1);'", "php-cli with php8.2-zip");
    TempDir dir;
    const std::string path = dir / "big.zip";
    const uint64_t gap = (uint64_t{2} << 30) + (uint64_t{100} << 20);
    std::string gamma;
    for (int i = 0; i < 40; ++i) gamma += "gamma ";
    std::string b = archive({{"a.txt", "alpha"}, {"b/c.txt", gamma}});
    const size_t cd = central(b);
    for (size_t pos = cd, i = 0; i < 2; ++i) {
        set32(b, pos + 42, static_cast<uint32_t>(u32(b, pos + 42) + gap));
        pos += 46 + u16(b, pos + 28) + u16(b, pos + 30) + u16(b, pos + 32);
    }
    set32(b, end_record(b) + 16, static_cast<uint32_t>(cd + gap));
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(gap)), 0);
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(gap)), static_cast<ssize_t>(b.size()));
        ::close(fd);
    }
    ASSERT_GT(fs::file_size(path), uint64_t{2} << 30);
    int status = -1;
    std::string tested = run("unzip -t " + path + " 2>&1", &status);
    ASSERT_EQ(status, 0) << tested;
    const std::string probe = "$z = new ZipArchive; $o = $z->open(\"" + path +
                              "\"); $s = $z->statIndex(1);"
                              " echo $o === true ? \"opened\" : \"failed $o\", \" \", $z->numFiles, \" \","
                              " $s[\"name\"], \" \", $s[\"size\"], \" \", $z->getFromName(\"a.txt\");";
    const std::string theirs = run("php -r '" + probe + "'");

    Pval z = zip::construct(nullptr, 0);
    Pval opened = call(z, "open", {S(path)});
    ASSERT_TRUE(truthy(opened)) << static_cast<int64_t>(opened.payload);
    EXPECT_LT(zip::held_bytes(z.payload), uint64_t{1} << 20);
    Pval st = call(z, "statIndex", {I(1)});
    ASSERT_EQ(type_code(st), TAVUN_T_ARRAY);
    const auto& fields = value::array_block(st)->entries;
    std::string name(value::string_bytes(fields[0].value));
    Pval got = call(z, "getFromName", {S("a.txt")});
    const std::string ours = "opened " + std::to_string(prop_int(z, "numFiles")) + " " + name + " " +
                             std::to_string(static_cast<int64_t>(fields[3].value.payload)) + " " +
                             std::string(value::string_bytes(got));
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours, "opened 2 b/c.txt 240 alpha");
    ASSERT_TRUE(truthy(call(z, "addFromString", {S("new.txt"), S("added")})));
    ASSERT_TRUE(truthy(call(z, "close"))) << status_text(z);
    tested = run("unzip -t " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << tested;
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
    EXPECT_EQ(run("unzip -p " + path + " b/c.txt"), gamma);
    EXPECT_EQ(run("php -r '$z = new ZipArchive; $z->open(\"" + path +
                  "\"); echo $z->numFiles, \" \", $z->getFromName(\"new.txt\"), \" \", $z->getFromName(\"a.txt\");'"),
              "3 added alpha");
}

// The archive's file shrinking or being rewritten in place after open gives
// a read error (status 5), not another archive's bytes: reading a member
// answers false, and close writes nothing and leaves no temporary file.
TEST(ZipArchiveMends, AnArchiveChangedUnderItFailsCleanly) {
    TempDir dir;
    const std::string path = dir / "a.zip";
    const std::string bytes = archive({{"n", noise(10000)}, {"s", "small"}});
    spit(path, bytes);
    Pval z = zip::construct(nullptr, 0);
    ASSERT_TRUE(truthy(call(z, "open", {S(path)})));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
    EXPECT_FALSE(truthy(call(z, "getFromName", {S("s")})));
    EXPECT_EQ(prop_int(z, "status"), 5);
    call(z, "addFromString", {S("x"), S("y")});
    EXPECT_FALSE(truthy(call(z, "close")));
    EXPECT_EQ(prop_int(z, "status"), 5);
    EXPECT_EQ(fs::file_size(path), bytes.size() / 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left

    // Rewritten in place, the same length: its time says it changed.
    spit(path, bytes);
    ASSERT_TRUE(truthy(call(z, "open", {S(path)})));
    std::string other = bytes;
    other[40] ^= 1;
    spit(path, other);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_FALSE(truthy(call(z, "getFromIndex", {I(0)})));
    EXPECT_EQ(prop_int(z, "status"), 5);
    EXPECT_FALSE(truthy(call(z, "extractTo", {S(dir / "out")})));
    EXPECT_FALSE(fs::exists(dir / "out/n"));
    call(z, "close");  // unchanged: nothing to write
}
