// The path, file and directory built-ins over temporary trees: stat fields,
// mkdir's mode and recursion, changes and their texts, directory handles and
// readdir order, glob's rules, and the sandbox applied by each built-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "support/php_cli.h"
#include "sandbox/sandbox.h"
#include "stdlib_io/files.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval S(const std::string& s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
// Stands for an argument the caller left out. It is a different value from value::null(), which
// the umask test passes as an argument in its own right.
const Pval NONE = value::absent();

std::string text(Pval v) { return std::string(value::string_bytes(v)); }
// The type is checked as well as the payload, so an integer 0, a null or an empty string does not
// pass for false. The readdir loops below depend on this to tell the end of a listing from a name.
bool is_false(Pval v) { return type_code(v) == TAVUN_T_BOOL && v.payload == 0; }
bool is_true(Pval v) { return type_code(v) == TAVUN_T_BOOL && v.payload == 1; }

// Entries are read by position, so comparing the vector also checks their order. A null block
// yields an empty vector, the same as an array without entries.
std::vector<std::string> strings(Pval list) {
    std::vector<std::string> out;
    const TavunArray* a = value::array_block(list);
    for (uint64_t i = 0; a && i < a->count(); i++) out.push_back(text(a->entries[i].value));
    return out;
}

// The message of the last diagnostic since the previous call, or "".
std::string last_warning() {
    // The record is fetched before it is cleared. Clearing it means a second call gives "" unless
    // something new was recorded in between, so each check sees just the calls made since the
    // previous one.
    auto d = diag::last_error();
    diag::clear_last_error();
    return d ? d->message : std::string();
}

// The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
// file, so its size and contents are settled before the next line runs. An existing file is
// truncated.
void make_file(const std::string& p, const std::string& bytes = "x") { std::ofstream(p) << bytes; }

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array. The
// result goes through realpath because tests compare it with the texts of getcwd and realpath,
// which would differ if /tmp were itself a link.
std::string fresh_dir() {
    char tmpl[] = "/tmp/tavun_files_XXXXXX";
    char real[PATH_MAX];
    return realpath(mkdtemp(tmpl), real);
}

void remove_tree(const std::string& d) {
    // Write permission comes back first, since rm cannot remove entries from a directory that
    // lacks it. The path sits between single quotes and so must not contain one.
    std::string cmd = "chmod -R u+w '" + d + "' 2>/dev/null; rm -rf '" + d + "'";
    (void)std::system(cmd.c_str());
}

// Runs each test with a new temporary directory as the working directory, so the tests can use
// short relative names. The working directory belongs to the whole process, so threads started by
// a test share it.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fresh_dir();
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        diag::clear_last_error();
    }
    void TearDown() override {
        // Leaves the directory before deleting it, so the process is not left with a working
        // directory that no longer exists.
        chdir("/");
        remove_tree(dir_);
    }
    std::string dir_;
};

TEST_F(Files, StatArrayFields) {
    // These lines set up the numbers checked below: five bytes for size, 0640 plus the
    // regular-file bits for mode 0100640, and a second hard link for nlink 2.
    make_file("f", "hello");
    chmod("f", 0640);
    link("f", "f2");
    EXPECT_TRUE(is_true(tavun_fn_touch(S("f"), I(0), NONE)));
    Pval st = tavun_fn_stat(S("f"));
    const TavunArray* a = value::array_block(st);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->count(), 26u);
    // The 13 numbered entries come first, then the same values by name.
    const char* names[] = {"dev", "ino", "mode", "nlink", "uid", "gid", "rdev",
                           "size", "atime", "mtime", "ctime", "blksize", "blocks"};
    // Entry i and entry 13 + i describe the same field. For i = 7, entry 7 has the integer key 7
    // and entry 20 the key "size", and both hold 5.
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(type_code(a->entries[i].key), TAVUN_T_INT);
        EXPECT_EQ(value::int_of(a->entries[i].key), i);
        EXPECT_EQ(text(a->entries[13 + i].key), names[i]);
        EXPECT_EQ(a->entries[13 + i].value.payload, a->entries[i].value.payload) << names[i];
    }
    EXPECT_EQ(value::int_of(a->entries[2].value), 0100640);  // regular file, rw-r-----
    EXPECT_EQ(value::int_of(a->entries[3].value), 2);        // two names
    EXPECT_EQ(value::int_of(a->entries[4].value), static_cast<int64_t>(getuid()));
    EXPECT_EQ(value::int_of(a->entries[7].value), 5);
    EXPECT_EQ(value::int_of(a->get(S("size"))), 5);  // named keys are found by lookup
    EXPECT_EQ(value::int_of(a->get(S("blocks"))), value::int_of(a->get(I(12))));
    EXPECT_EQ(value::int_of(a->entries[9].value), 0);   // touched to 1970
    EXPECT_EQ(value::int_of(a->entries[10].value), 0);  // ctime is the modification time
    EXPECT_EQ(value::int_of(tavun_fn_filectime(S("f"))), value::int_of(tavun_fn_filemtime(S("f"))));
    EXPECT_EQ(value::int_of(tavun_fn_filesize(S("f"))), 5);
    EXPECT_EQ(value::int_of(tavun_fn_fileperms(S("f"))), 0100640);
    EXPECT_EQ(value::int_of(tavun_fn_fileinode(S("f"))), value::int_of(a->entries[1].value));
    // A link: stat follows it, lstat and filetype do not.
    symlink("f", "l");
    symlink("missing", "dangling");
    // 0170000 selects the file-type bits of the mode, and 0120000 is the type of a symbolic link.
    // Had lstat followed the link, the type would be that of a regular file, 0100000.
    EXPECT_EQ(value::int_of(value::array_block(tavun_fn_lstat(S("l")))->entries[2].value) & 0170000, 0120000);
    EXPECT_EQ(text(tavun_fn_filetype(S("l"))), "link");
    EXPECT_EQ(text(tavun_fn_filetype(S("f"))), "file");
    EXPECT_EQ(text(tavun_fn_filetype(S("."))), "dir");
    mkfifo("fifo", 0600);
    EXPECT_EQ(text(tavun_fn_filetype(S("fifo"))), "unknown");
    EXPECT_TRUE(is_true(tavun_fn_is_readable(S("fifo"))));  // answers without waiting for a writer
    EXPECT_TRUE(is_true(tavun_fn_is_link(S("dangling"))));
    // The link is there but its target is not. file_exists follows the link and finds nothing,
    // while is_link above looks at the link itself.
    EXPECT_TRUE(is_false(tavun_file_exists(S("dangling"))));
    // readlink gives the text stored in the link, "f", whereas realpath gives the absolute path of
    // the file it leads to.
    EXPECT_EQ(text(tavun_fn_readlink(S("l"))), "f");
    EXPECT_EQ(text(tavun_fn_realpath(S("l"))), dir_ + "/f");
    EXPECT_TRUE(is_false(tavun_fn_stat(S("missing"))));
    EXPECT_EQ(last_warning(), "stat(): stat failed for missing");
    EXPECT_TRUE(is_false(tavun_fn_lstat(S("missing"))));
    EXPECT_EQ(last_warning(), "lstat(): Lstat failed for missing");
    // Write bits decide is_writable, not the caller's rights; exec bits is_executable.
    chmod("f", 0200);
    EXPECT_TRUE(is_true(tavun_fn_is_writable(S("f"))));
    EXPECT_TRUE(is_false(tavun_fn_is_executable(S("f"))));
    chmod("f", 0500);
    // 0500 has no write bit, so the answer must be false even when the tests run as root, to whom
    // the system would grant the write.
    EXPECT_TRUE(is_false(tavun_fn_is_writable(S("f"))));
    EXPECT_TRUE(is_true(tavun_fn_is_executable(S("f"))));
    // A NUL byte reaches no system call: "f\0x" is not "f".
    EXPECT_TRUE(is_false(tavun_file_exists(S(std::string("f\0x", 3)))));
    // The explicit length 3 keeps the NUL and the byte after it. Built from the literal alone, the
    // string would end at "f" and the call would delete the real file, which the next line expects
    // to find.
    EXPECT_TRUE(is_false(tavun_unlink(S(std::string("f\0x", 3)), NONE)));
    EXPECT_TRUE(is_true(tavun_file_exists(S("f"))));
    EXPECT_EQ(type_code(tavun_fn_disk_total_space(S("."))), TAVUN_T_FLOAT);
    EXPECT_EQ(text(tavun_fn_getcwd()), dir_);
}

// Every field php-cli reports for the same file, in the same order, except
// ctime, which here is the modification time.
TEST_F(Files, StatAgreesWithPhpCli) {
    TAVUN_REQUIRE_PHP();
    make_file("f", "twelve bytes");
    mkdir("d", 0750);
    for (const char* name : {"f", "d", "/dev/null"}) {
        // The name is made absolute so that php-cli and the built-in look at the same file
        // whatever directory the php process runs in.
        const std::string path = name[0] == '/' ? std::string(name) : dir_ + "/" + name;
        // Prints each entry as "key=value;" in array order. The loop below builds the same form
        // from our array, so one string comparison covers keys, values and order together.
        std::string php = tavun_test::php_run("foreach (stat('" + path + "') as $k => $v) echo $k, '=', $v, ';';");
        std::string ours;
        const TavunArray* a = value::array_block(tavun_fn_stat(S(path)));
        ASSERT_TRUE(a) << path;
        for (uint64_t i = 0; i < a->count(); i++) {
            const Entry& e = a->entries[i];
            ours += type_code(e.key) == TAVUN_T_INT ? std::to_string(value::int_of(e.key)) : text(e.key);
            ours += "=" + std::to_string(value::int_of(e.value)) + ";";
        }
        // Put php's ctime (10 and "ctime") to its mtime before comparing.
        auto field = [](const std::string& all, const std::string& key) {
            // The leading ";" makes the key match as a whole, so that a short key is not found at
            // the end of a longer one.
            size_t at = all.find(";" + key + "=");
            // The first key has no ";" before it. Setting the position to the largest size_t makes
            // at + 1 wrap to 0, so the search for "=" starts at the beginning. In "0=64;1=7;" the
            // key "0" then gives start 2 and length 2.
            if (all.rfind(key + "=", 0) == 0) at = static_cast<size_t>(-1);
            size_t start = all.find('=', at + 1) + 1;
            return std::make_pair(start, all.find(';', start) - start);
        };
        for (auto [ctime, mtime] : {std::pair<std::string, std::string>{"10", "9"}, {"ctime", "mtime"}}) {
            auto c = field(php, ctime);
            auto m = field(php, mtime);
            // Both fields are located anew in each round, because a replacement of a different
            // length shifts everything after it. The numbered ctime comes before the named one, so
            // fixing "10" can move "ctime".
            php.replace(c.first, c.second, php.substr(m.first, m.second));
        }
        EXPECT_EQ(ours, php) << path;
    }
}

TEST_F(Files, MkdirModeAndRecursion) {
    // The mask is fixed so the expected modes do not depend on the environment: 0700 less 022
    // stays 0700, and 0777 less 022 is 0755. The old mask is kept to be restored on the last line.
    const mode_t mask = umask(022);
    // Recursive: every missing parent, each with the mode asked for.
    EXPECT_TRUE(is_true(tavun_mkdir(S("a/b/c"), I(0700), value::boolean(true), NONE)));
    for (const char* d : {"a", "a/b", "a/b/c"}) {
        struct stat st;
        ASSERT_EQ(stat(d, &st), 0) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    EXPECT_TRUE(is_true(tavun_mkdir(S("a/b/c"), I(0700), value::boolean(true), NONE)));  // exists: fine
    // Not recursive: a mode alone creates no parents, whatever its value.
    EXPECT_TRUE(is_false(tavun_mkdir(S("x/y"), I(0700), NONE, NONE)));
    EXPECT_TRUE(is_false(tavun_mkdir(S("x/y"), I(0700), value::boolean(false), NONE)));
    // The same path succeeds with recursion and fails without it, so recursion also decides
    // whether an existing directory counts as success.
    EXPECT_TRUE(is_false(tavun_mkdir(S("a"), NONE, NONE, NONE)));  // exists
    EXPECT_TRUE(is_true(tavun_mkdir(S("d"), NONE, NONE, NONE)));
    struct stat st;
    ASSERT_EQ(stat("d", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // 0777 less the mask
    EXPECT_TRUE(is_true(tavun_rmdir(S("d"), NONE)));
    EXPECT_TRUE(is_false(tavun_rmdir(S("a"), NONE)));  // not empty
    // The mkdir and rmdir calls that failed above return false and record no message, unlike
    // rename, copy and touch in the next test.
    EXPECT_EQ(last_warning(), "");
    umask(mask);
}

TEST_F(Files, ChangesAndTheirTexts) {
    EXPECT_TRUE(is_false(tavun_fn_rename(S("a"), S("b"), NONE)));
    EXPECT_EQ(last_warning(), "rename(a,b): No such file or directory");
    EXPECT_TRUE(is_false(tavun_fn_copy(S("a"), S("b"), NONE)));
    EXPECT_EQ(last_warning(), "copy(a): Failed to open stream: No such file or directory");
    make_file("src", "payload");
    // A newly created ordinary file would not get execute bits, so finding 0751 on dst shows that
    // copy carries the source's permissions over.
    chmod("src", 0751);
    EXPECT_TRUE(is_true(tavun_fn_copy(S("src"), S("dst"), NONE)));
    struct stat st;
    ASSERT_EQ(stat("dst", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_size, 7);
    EXPECT_TRUE(is_true(tavun_fn_rename(S("dst"), S("moved"), NONE)));
    EXPECT_TRUE(is_true(tavun_file_exists(S("moved"))));
    EXPECT_TRUE(is_true(tavun_unlink(S("moved"), NONE)));
    EXPECT_TRUE(is_false(tavun_unlink(S("."), NONE)));  // directories are rmdir's
    // The file is removed before each round, so touch has to create it, which is why its size is
    // 0. A negative time is raised to 0: both 0 and -5 give a modification time of 0.
    for (int64_t t : {int64_t{0}, int64_t{-5}}) {
        unlink("t");
        EXPECT_TRUE(is_true(tavun_fn_touch(S("t"), I(t), NONE)));
        ASSERT_EQ(stat("t", &st), 0);
        EXPECT_EQ(st.st_mtime, 0);
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_TRUE(is_false(tavun_fn_touch(S("no/such/dir/t"), NONE, NONE)));
    EXPECT_EQ(last_warning(), "touch(): Unable to create file no/such/dir/t because No such file or directory");
    // The mode has the form fileperms returns, with the file-type bits included. Just the
    // permission part is applied: 0100604 & 07777 is 0604.
    EXPECT_TRUE(is_true(tavun_fn_chmod(S("t"), I(0100604))));
    ASSERT_EQ(stat("t", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_TRUE(is_true(tavun_fn_symlink(S("t"), S("sl"))));
    EXPECT_TRUE(is_true(tavun_fn_link(S("t"), S("hl"))));
    EXPECT_EQ(text(tavun_fn_readlink(S("sl"))), "t");
    // The touch message was taken above, so this covers the calls after it: success leaves no
    // message.
    EXPECT_EQ(last_warning(), "");
}

TEST_F(Files, UmaskIsPerThread) {
    std::thread([] {
        // A fresh thread starts at 18, which is octal 022. Setting a mask returns the previous
        // one, so the second call still gives 18. The third shows what was stored: 01777 cut to
        // its low nine bits, 0777.
        EXPECT_EQ(value::int_of(tavun_fn_umask(NONE)), 18);
        EXPECT_EQ(value::int_of(tavun_fn_umask(I(01777))), 18);
        EXPECT_EQ(value::int_of(tavun_fn_umask(value::null())), 0777);
    }).join();
    // The first thread ended with its mask at 0777. A new one starts at 18 again, so the setting
    // did not carry over.
    std::thread([] { EXPECT_EQ(value::int_of(tavun_fn_umask(NONE)), 18); }).join();
}

TEST_F(Files, TempnamAndTempDir) {
    const std::string prefix(100, 'p');
    Pval p = tavun_fn_tempnam(S(dir_), S(prefix));
    std::string name = text(p);
    // rfind with position 0 can match at the start alone, so a result of 0 means the name begins
    // with the directory. It has to hold before substr cuts that part off.
    ASSERT_EQ(name.rfind(dir_ + "/", 0), 0u);
    std::string leaf = name.substr(dir_.size() + 1);
    // The 100-byte prefix is cut to 63 bytes and six characters follow, 69 in all. The next line
    // checks that those from position 63 on are uppercase hexadecimal digits.
    ASSERT_EQ(leaf.size(), 63u + 6u);
    EXPECT_EQ(leaf.find_first_not_of("0123456789ABCDEF", 63), std::string::npos);
    struct stat st;
    EXPECT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // A prefix naming a directory keeps only its last name.
    std::string other = text(tavun_fn_tempnam(S(dir_), S("../../escape")));
    EXPECT_EQ(other.rfind(dir_ + "/escape", 0), 0u);
    // A missing directory falls back to the temporary directory.
    setenv("TMPDIR", (dir_ + "//").c_str(), 1);
    // The trailing slashes of TMPDIR are dropped here, but tempnam's fallback below keeps both:
    // its name starts with the directory, "//" and then the prefix.
    EXPECT_EQ(text(tavun_fn_sys_get_temp_dir()), dir_);
    std::string fallback = text(tavun_fn_tempnam(S(dir_ + "/missing"), S("t")));
    EXPECT_EQ(fallback.rfind(dir_ + "//t", 0), 0u);
    // The environment is shared by the whole process, so the variable is removed both to test the
    // default and to keep it from reaching later tests.
    unsetenv("TMPDIR");
    EXPECT_EQ(text(tavun_fn_sys_get_temp_dir()), "/tmp");
}

TEST_F(Files, DirectoryHandlesAndOrder) {
    mkdir("e", 0755);
    Pval h = tavun_fn_opendir(S("e"), NONE);
    ASSERT_EQ(type_code(h), TAVUN_T_INT);
    EXPECT_GE(value::int_of(h), stdlib_io::DIR_HANDLE_BASE);
    // An empty directory still lists "." and "..", then gives false. The second round shows that
    // rewinddir makes a used-up handle readable from the start again.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(text(tavun_fn_readdir(h)), ".");
        EXPECT_EQ(text(tavun_fn_readdir(h)), "..");
        EXPECT_TRUE(is_false(tavun_fn_readdir(h)));
        EXPECT_EQ(type_code(tavun_fn_rewinddir(h)), TAVUN_T_NULL);
    }
    make_file("a");
    make_file("B");
    make_file("\xff.bin");
    Pval h2 = tavun_fn_opendir(S("."), NONE);
    // h is still open, and the next handle is simply one higher.
    EXPECT_EQ(value::int_of(h2), value::int_of(h) + 1);  // slots in order
    std::vector<std::string> seen;
    for (Pval n = tavun_fn_readdir(h2); !is_false(n); n = tavun_fn_readdir(h2)) seen.push_back(text(n));
    // Names come in byte order, so "B" (0x42) precedes "a" (0x61). The byte 0xFF is not valid
    // UTF-8 and is returned as U+FFFD, the bytes EF BF BD, so the text does not equal the name on
    // disk.
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "B", "a", "e", "\xEF\xBF\xBD.bin"}));
    tavun_fn_closedir(h2);
    EXPECT_TRUE(is_false(tavun_fn_readdir(h2)));
    EXPECT_TRUE(is_false(tavun_fn_readdir(I(0))));
    EXPECT_TRUE(is_false(tavun_fn_readdir(value::floating(3.5))));
    EXPECT_TRUE(is_false(tavun_fn_readdir(S("x"))));
    // A new slot is never an old one.
    Pval h3 = tavun_fn_opendir(S("."), NONE);
    // h2 was closed, yet its number is not handed out again. A stale handle therefore keeps giving
    // false instead of reading some other directory.
    EXPECT_EQ(value::int_of(h3), value::int_of(h2) + 1);
    // Handles belong to their thread.
    std::thread([&] { EXPECT_TRUE(is_false(tavun_fn_readdir(h3))); }).join();
    EXPECT_TRUE(is_false(tavun_fn_opendir(S("missing"), NONE)));
    EXPECT_EQ(last_warning(), "opendir(missing): Failed to open directory: No such file or directory");
}

TEST_F(Files, GlobRules) {
    // Parents are listed before their children because mkdir creates one level at a time, and the
    // files made next need src to exist.
    for (const char* d : {"c1", "src", "src/x", "src/y"}) mkdir(d, 0755);
    // The names are chosen for the cases below. "q" is the one single-character name at the top
    // level, so it is the whole answer to "[!]". The name starting with C3 A4 tests that "?" takes
    // one code point, here two bytes, and that such names sort after ASCII.
    for (const char* f : {".env", "a.txt", "b.txt", "B.md", "\xC3\xA4.txt", "src/z.txt", "q"}) make_file(f);
    using L = std::vector<std::string>;
    // The expected lists are compared in order. Names starting with a dot need a dot in the
    // pattern, which is why "*" omits .env. A file reached by two brace alternatives is listed
    // once.
    struct Case {
        const char* pattern;
        int64_t flags;
        L want;
    };
    // Recorded from php-cli 8.2 in the same tree, except where noted.
    const Case cases[] = {
        {"*", 0, {"B.md", "a.txt", "b.txt", "c1", "q", "src", "\xC3\xA4.txt"}},
        {".*", 0, {".env"}},  // php-cli also lists "." and ".."
        {"[a-c]*", 0, {"a.txt", "b.txt", "c1"}},
        {"[!a]*", 0, {"B.md", "b.txt", "c1", "q", "src", "\xC3\xA4.txt"}},
        {"?.txt", 0, {"a.txt", "b.txt", "\xC3\xA4.txt"}},
        {"{a,b,a}.txt", stdlib_io::GLOB_BRACE, {"a.txt", "b.txt"}},  // php-cli lists a.txt twice
        {"{x,}*.md", stdlib_io::GLOB_BRACE, {"B.md"}},
        {"src/*/", 0, {"src/x", "src/y"}},  // php-cli keeps the trailing "/"
        {"src/*/", stdlib_io::GLOB_MARK, {"src/x/", "src/y/"}},
        {"src/*", stdlib_io::GLOB_ONLYDIR, {"src/x", "src/y"}},
        {"src/*", stdlib_io::GLOB_ONLYDIR_ALT, {"src/x", "src/y"}},
        {"*", stdlib_io::GLOB_MARK, {"B.md", "a.txt", "b.txt", "c1/", "q", "src/", "\xC3\xA4.txt"}},
        {"*/*", 0, {"src/x", "src/y", "src/z.txt"}},
        {"src\\z.txt", 0, {"src/z.txt"}},  // backslashes are separators
        {"[]x", 0, {}},
        {"[!]", 0, {"q"}},  // php-cli matches nothing
        {"[a", 0, {}},
        {"nomatch*", 0, {}},
        {"/", 0, {"/"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strings(tavun_fn_glob(S(c.pattern), I(c.flags))), c.want) << c.pattern << " " << c.flags;
    }
    // The leftmost group varies slowest, so both endings of "ab" come before those of "ac". The
    // next lines show that an empty alternative yields an empty string and an unclosed brace stays
    // literal.
    EXPECT_EQ(stdlib_io::glob_expand_braces("a{b,c}d{e,f}"), (L{"abde", "abdf", "acde", "acdf"}));
    EXPECT_EQ(stdlib_io::glob_expand_braces("{x,}"), (L{"x", ""}));
    EXPECT_EQ(stdlib_io::glob_expand_braces("{x"), (L{"{x"}));
    EXPECT_TRUE(stdlib_io::glob_match("a*b*c", "aXbYbZc"));
    // A pattern must cover the whole text: the star can reach "b", but the "Y" after it is left
    // over.
    EXPECT_FALSE(stdlib_io::glob_match("a*b", "aXbY"));
    EXPECT_TRUE(stdlib_io::glob_match("[a-]", "-"));
    // For the matcher a backslash is an ordinary character. Treating it as a separator, as in the
    // src\z.txt case above, belongs to tavun_fn_glob.
    EXPECT_TRUE(stdlib_io::glob_match("a\\b", "a\\b"));
    EXPECT_FALSE(stdlib_io::glob_match("A", "a"));
    // Malformed UTF-8 is never read as a wildcard: "\xE0j" would decode to
    // U+002A ("*") if continuation bytes were taken as they are.
    EXPECT_FALSE(stdlib_io::glob_match("\xE0j", ""));
    EXPECT_FALSE(stdlib_io::glob_match("\xE0j", "anything"));
    EXPECT_TRUE(stdlib_io::glob_match("\xE0j", "\xE0j"));
    // A byte that does not form valid UTF-8 counts as one character, so "?" takes 0xE0 alone and
    // leaves "j" to match itself. On the next line it takes the stray 0xFF in the same way.
    EXPECT_TRUE(stdlib_io::glob_match("?j", "\xE0j"));
    EXPECT_TRUE(stdlib_io::glob_match("\xC3\xA9?", "\xC3\xA9\xFF"));
}

// The sandbox as each built-in applies it: a workspace with links that lead
// out of it, and a directory outside.
class SandboxedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fresh_dir();
        w_ = base_ + "/w";
        mkdir(w_.c_str(), 0755);
        mkdir((base_ + "/outside").c_str(), 0755);
        make_file(base_ + "/outside/secret.txt");
        make_file(w_ + "/own.txt");
        // A relative target is read from the directory holding the link, so "../outside" in w
        // leads to base/outside. The links and files are made with system calls, not the
        // built-ins, so the sandbox plays no part in setting them up.
        symlink("../outside", (w_ + "/out").c_str());
        symlink("../outside/secret.txt", (w_ + "/leak.txt").c_str());
        setenv("TAVUN_SANDBOX_DIR", w_.c_str(), 1);
        // The root is reloaded after the variable is set, so the built-ins judge paths against
        // this test's workspace and not an earlier root.
        sandbox::reload_root_for_tests();
        ASSERT_EQ(chdir(w_.c_str()), 0);
        diag::clear_last_error();
    }
    void TearDown() override {
        // The variable is removed before the root is reloaded. In the other order this workspace
        // would stay in force, and later tests working in other temporary directories would be
        // refused.
        unsetenv("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
        chdir("/");
        remove_tree(base_);
    }
    std::string read_refusal(const std::string& arg) const {
        return "[Tavun Sandbox Violation] 权限拒绝：安全沙箱禁止读取工作空间之外的文件！\n   目标路径: " + arg +
               "\n   工作空间: " + w_;
    }
    // The counterpart for refused changes. Where a link's target is what leads out, the argument
    // is that target's text, not the path of the link.
    std::string write_refusal(const std::string& arg) const {
        return "[Tavun Sandbox Violation] 权限拒绝：安全沙箱禁止向工作空间之外写入文件！\n   目标路径: " + arg +
               "\n   工作空间: " + w_;
    }
    std::string base_, w_;
};

TEST_F(SandboxedFiles, PredicatesAreSilent) {
    EXPECT_TRUE(is_false(tavun_is_file(S("out/secret.txt"))));
    // The file behind leak.txt exists, so false here comes from the sandbox and not from a missing
    // target.
    EXPECT_TRUE(is_false(tavun_file_exists(S("leak.txt"))));
    EXPECT_TRUE(is_false(tavun_is_dir(S("out"))));
    EXPECT_TRUE(is_false(tavun_fn_is_readable(S("../outside/secret.txt"))));
    EXPECT_TRUE(is_false(tavun_fn_is_writable(S("out/secret.txt"))));
    EXPECT_EQ(last_warning(), "");
    EXPECT_TRUE(is_true(tavun_is_file(S("own.txt"))));
}

TEST_F(SandboxedFiles, ChangesThroughLinksAreRefused) {
    // The flag write selects the expected message. The side that is read decides it: copying from
    // outside, chdir and opendir give the read text, while a path that would be created, changed
    // or removed gives the write text.
    struct Case {
        const char* name;
        Pval (*call)(const std::string& arg);
        std::string arg;
        bool write;
    };
    const Case cases[] = {
        {"mkdir through a link", [](const std::string& a) { return tavun_mkdir(S(a), I(0700), value::boolean(true), NONE); },
         "out/newdir", true},
        {"touch through a link", [](const std::string& a) { return tavun_fn_touch(S(a), NONE, NONE); }, "out/new.txt", true},
        {"chmod a linked file", [](const std::string& a) { return tavun_fn_chmod(S(a), I(0777)); }, "leak.txt", true},
        {"copy onto a linked file", [](const std::string& a) { return tavun_fn_copy(S("own.txt"), S(a), NONE); }, "leak.txt", true},
        {"copy from outside", [](const std::string& a) { return tavun_fn_copy(S(a), S("mine.txt"), NONE); }, "out/secret.txt", false},
        {"rename out", [](const std::string& a) { return tavun_fn_rename(S("own.txt"), S(a), NONE); }, "out/taken.txt", true},
        {"unlink outside", [](const std::string& a) { return tavun_unlink(S(a), NONE); }, "out/secret.txt", true},
        {"chdir out", [](const std::string& a) { return tavun_fn_chdir(S(a)); }, "out", false},
        {"opendir out", [](const std::string& a) { return tavun_fn_opendir(S(a), NONE); }, "out", false},
        {"tempnam outside", [](const std::string& a) { return tavun_fn_tempnam(S(a), S("t")); }, "out", true},
    };
    for (const Case& c : cases) {
        // Cleared before each call, so a case that recorded nothing cannot pass on the message of
        // the case before it.
        diag::clear_last_error();
        Pval r = c.call(c.arg);
        EXPECT_TRUE(is_false(r)) << c.name;
        EXPECT_EQ(last_warning(), c.write ? write_refusal(c.arg) : read_refusal(c.arg)) << c.name;
    }
    // Nothing happened outside.
    EXPECT_NE(access((base_ + "/outside/newdir").c_str(), F_OK), 0);
    EXPECT_NE(access((base_ + "/outside/new.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access((base_ + "/outside/secret.txt").c_str(), F_OK), 0);
    // The link itself is the workspace's own entry: removing or renaming it is allowed.
    EXPECT_TRUE(is_true(tavun_fn_rename(S("leak.txt"), S("leak2.txt"), NONE)));
    // Unlink removes the directory entry and does not follow it, so the outside file is still
    // there on the next line. "out/secret.txt" was refused above because its parent directory is
    // reached through a link.
    EXPECT_TRUE(is_true(tavun_unlink(S("leak2.txt"), NONE)));
    EXPECT_EQ(access((base_ + "/outside/secret.txt").c_str(), F_OK), 0);
}

TEST_F(SandboxedFiles, LinksMayNotPointOut) {
    mkdir("sub", 0755);
    // "../../outside" is inside from nowhere: from sub it climbs out of w.
    EXPECT_TRUE(is_false(tavun_fn_symlink(S("../../outside"), S("sub/l"))));
    EXPECT_EQ(last_warning(), write_refusal("../../outside"));
    // The existing file given to link is judged as well as the new name. A hard link inside the
    // workspace would otherwise give access to the outside file under an allowed path.
    EXPECT_TRUE(is_false(tavun_fn_link(S(base_ + "/outside/secret.txt"), S("hard"))));
    EXPECT_EQ(last_warning(), write_refusal(base_ + "/outside/secret.txt"));
    // The target is resolved from the link's own directory: from sub it is w/own.txt, inside.
    // Resolved from the working directory w, it would be base/own.txt and be refused.
    EXPECT_TRUE(is_true(tavun_fn_symlink(S("../own.txt"), S("sub/ok"))));
    EXPECT_TRUE(is_true(tavun_is_file(S("sub/ok"))));
}

TEST_F(SandboxedFiles, LinksMovedShallowerMayNotPointOut) {
    // d/e/l reads "../../own.txt" as w/own.txt; moved to w/l it would read
    // base/../own.txt, outside. Renaming it there or hard-linking it there
    // is refused; moving it beside itself is not.
    mkdir("d", 0755);
    mkdir("d/e", 0755);
    ASSERT_EQ(symlink("../../own.txt", "d/e/l"), 0);
    EXPECT_TRUE(is_true(tavun_is_file(S("d/e/l"))));
    EXPECT_TRUE(is_false(tavun_fn_rename(S("d/e/l"), S("l"), NONE)));
    // The message names the target stored in the link, not the source or destination passed to
    // rename, because that text is what would lead out after the move.
    EXPECT_EQ(last_warning(), write_refusal("../../own.txt"));
    EXPECT_TRUE(is_false(tavun_fn_link(S("d/e/l"), S("l"))));
    EXPECT_EQ(last_warning(), write_refusal("../../own.txt"));
    // The new name is in the same directory, so the stored target still resolves to w/own.txt.
    EXPECT_TRUE(is_true(tavun_fn_rename(S("d/e/l"), S("d/e/m"), NONE)));
    EXPECT_EQ(access((w_ + "/l").c_str(), F_OK), -1);
}

TEST_F(SandboxedFiles, ListingsHideWhatLeadsOut) {
    std::vector<std::string> seen;
    Pval h = tavun_fn_opendir(S("."), NONE);
    for (Pval n = tavun_fn_readdir(h); !is_false(n); n = tavun_fn_readdir(h)) seen.push_back(text(n));
    // "out" and "leak.txt" are entries of the workspace itself, but they resolve outside it and
    // are left out of the listing. The entry ".." is still given.
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "own.txt"}));
    EXPECT_EQ(strings(tavun_fn_glob(S("*"), I(0))), (std::vector<std::string>{"own.txt"}));
    // The pattern itself is judged too.
    EXPECT_TRUE(strings(tavun_fn_glob(S("out/*"), I(0))).empty());
    EXPECT_TRUE(strings(tavun_fn_glob(S("../outside/*"), I(0))).empty());
    // A refused pattern gives an empty list plus the read message, which quotes the pattern as
    // written, wildcard included.
    EXPECT_EQ(last_warning(), read_refusal("../outside/*"));
}

}  // namespace
