// SecureStorage: values pass through byte for byte, the file holds only
// sealed values in private files, and no stored data is lost - lines that
// cannot be read are written back, a failed save (a full disk, a refused
// key directory, a store that cannot be read) returns false and leaves the
// old file whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callable/callable.h"
#include "crypto/crypto.h"
#include "device/dbus.h"
#include "diag/diag.h"
#include "module/module.h"
#include "device/private_bus.h"
#include "secure_storage/keyring.h"
#include "secure_storage/secure_storage.h"
#include "support/env.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

namespace ss = tavun::secure_storage;
namespace fs = std::filesystem;
namespace value = tavun::value;

namespace {

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void spit(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string b64(std::string_view s) { return tavun::crypto::base64_encode_str(s); }
unsigned mode_of(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}
std::string last_warning() {
    auto d = tavun::diag::last_error();
    tavun::diag::clear_last_error();
    return d ? d->message : std::string();
}
Pval str(std::string_view s) { return value::from_str(s); }
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// SecureStorage::{method}(args...) as the router calls it.
Pval call(std::string_view method, std::vector<Pval> args = {}) {
    const tavun::module::StaticClass* c = tavun::callable::find_static_class("SecureStorage");
    EXPECT_NE(c, nullptr);
    Pval result = value::null();
    EXPECT_TRUE(c->call(method.data(), method.size(), args.data(), static_cast<uint32_t>(args.size()), &result));
    return result;
}
bool is_true(Pval v) { return tavun::type_code(v) == TAVUN_T_BOOL && v.payload == 1; }
bool is_null_value(Pval v) { return tavun::type_code(v) == TAVUN_T_NULL; }
bool is_false(Pval v) { return tavun::type_code(v) == TAVUN_T_BOOL && v.payload == 0; }
std::string bytes(Pval v) {
    EXPECT_EQ(tavun::type_code(v), TAVUN_T_STRING);
    return std::string(value::string_bytes(v));
}
std::vector<std::string> keys() {
    Pval k = call("keys");
    std::vector<std::string> out;
    const tavun::TavunArray* a = value::array_block(k);
    for (uint64_t i = 0; a && i < a->count(); ++i) out.push_back(bytes(a->entries.ptr[i].value));
    return out;
}

class Secure : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/tavun_ss_XXXXXX";
        root_ = mkdtemp(tmpl);
        store_dir_ = root_ + "/store/app";
        key_dir_ = root_ + "/keys";
        store_ = store_dir_ + "/secure.dat";
        tavun::support::env_set("TAVUN_SECURE_DIR", store_dir_);
        tavun::support::env_set("TAVUN_SECURE_KEY_DIR", key_dir_);
        tavun::diag::clear_last_error();
    }
    void TearDown() override {
        tavun::support::env_unset("TAVUN_SECURE_DIR");
        tavun::support::env_unset("TAVUN_SECURE_KEY_DIR");
        fs::remove_all(root_);
    }
    std::string parent_of_store() const { return root_ + "/store"; }
    std::string root_, store_dir_, key_dir_, store_;
};

TEST_F(Secure, ValuesRoundTripByteForByte) {
    struct Case {
        Pval key;
        Pval value;
        std::string key_text, expect;
    };
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
    const Case cases[] = {
        {str("token"), str("abc"), "token", "abc"},
        {str("nul"), str(std::string("a\0b\0", 4)), "nul", std::string("a\0b\0", 4)},
        {str("bad-utf8"), str("\xff\xfe\x80"), "bad-utf8", "\xff\xfe\x80"},
        {str("empty"), str(""), "empty", ""},
        {str("newline"), str("a\tb\nc\r\n"), "newline", "a\tb\nc\r\n"},
        {str("big"), str(big), "big", big},
        {str("int"), value::integer(5), "int", "5"},
        {value::null(), str("for the empty key"), "", "for the empty key"},
        {value::integer(12), str("int key"), "12", "int key"},
        {str("\xff"), str("lossy key"), "\xEF\xBF\xBD", "lossy key"},
    };
    for (const Case& c : cases) EXPECT_TRUE(is_true(call("set", {c.key, c.value}))) << c.key_text;
    for (const Case& c : cases) {
        EXPECT_EQ(bytes(call("get", {str(c.key_text)})), c.expect) << c.key_text;
        EXPECT_TRUE(is_true(call("has", {str(c.key_text)}))) << c.key_text;
    }
    EXPECT_EQ(keys(), (std::vector<std::string>{"", "12", "bad-utf8", "big", "empty", "int", "newline", "nul",
                                                "token", "\xEF\xBF\xBD"}));
    // Nothing stored is readable in the file.
    const std::string file = slurp(store_);
    EXPECT_EQ(file.find("for the empty key"), std::string::npos);
    EXPECT_EQ(file.find(b64("for the empty key")), std::string::npos);
}

TEST_F(Secure, FileLinesAreSealedAndFilesPrivate) {
    ASSERT_TRUE(is_true(call("put", {str("b"), str("two")})));
    ASSERT_TRUE(is_true(call("set", {str("a"), str("one")})));
    const std::string file = slurp(store_);
    std::istringstream lines(file);
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        seen.push_back(*tavun::crypto::base64_decode_bytes(line.substr(0, tab)));
        std::string field = *tavun::crypto::base64_decode_bytes(line.substr(tab + 1));
        EXPECT_EQ(field.substr(0, ss::SEALED_MAGIC.size()), ss::SEALED_MAGIC);
        EXPECT_EQ(field.size(), ss::SEALED_MAGIC.size() + 12 + 3 + 16);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(mode_of(store_), 0600u);
    // The store's folder and its parent, made here, have the default
    // permission.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(store_dir_), 0777u & ~mask);
    EXPECT_EQ(mode_of(parent_of_store()), 0777u & ~mask);
    EXPECT_EQ(mode_of(key_dir_), 0700u);
    EXPECT_EQ(mode_of(key_dir_ + "/" + ss::KEY_FILE_NAME), 0600u);
    EXPECT_EQ(fs::file_size(key_dir_ + "/" + ss::KEY_FILE_NAME), 32u);
    // The store alone: no lock file, no temporary file left behind.
    EXPECT_EQ(names_in(store_dir_), (std::set<std::string>{"secure.dat"}));
}

TEST_F(Secure, NoFileAndMissingArguments) {
    EXPECT_EQ(bytes(call("get", {str("k"), str("dflt")})), "dflt");
    EXPECT_EQ(tavun::type_code(call("get", {str("k")})), TAVUN_T_NULL);
    EXPECT_EQ(bytes(call("get", {value::absent(), str("dflt")})), "dflt");
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(is_false(call("has", {str("k")})));
    EXPECT_TRUE(is_false(call("has")));
    EXPECT_TRUE(is_false(call("delete", {str("k")})));
    EXPECT_TRUE(is_false(call("forget")));
    EXPECT_TRUE(is_false(call("set", {str("k")})));
    EXPECT_TRUE(is_false(call("set")));
    EXPECT_FALSE(fs::exists(store_dir_));
    EXPECT_FALSE(fs::exists(key_dir_));
}

TEST_F(Secure, DeleteAndClear) {
    ASSERT_TRUE(is_true(call("set", {str("a"), str("1")})));
    ASSERT_TRUE(is_true(call("set", {str("b"), str("2")})));
    for (const char* m : {"delete", "remove", "forget"}) {
        ASSERT_TRUE(is_true(call("set", {str("x"), str("gone")})));
        EXPECT_TRUE(is_true(call(m, {str("x")}))) << m;
        EXPECT_TRUE(is_false(call(m, {str("x")}))) << m;
    }
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(is_true(call("clear", {str("ignored")})));
    EXPECT_TRUE(fs::exists(store_));
    EXPECT_EQ(fs::file_size(store_), 0u);
    EXPECT_TRUE(keys().empty());
}

// Plain values of an older file are read, then sealed; damaged lines - no
// tab, bad Base64 - are written back unchanged after a change.
TEST_F(Secure, LegacyPlainLinesAndDamagedLinesKept) {
    fs::create_directories(store_dir_);
    const std::string no_tab = "bm90YWI=";
    const std::string bad_b64 = b64("k2") + "\t@@not base64@@";
    spit(store_, b64("plain") + "\t" + b64("old value") + "\r\n" + no_tab + "\n" + bad_b64 + "\n" + b64("p2") +
                     "\t" + b64("second"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"p2", "plain"}));
    EXPECT_EQ(bytes(call("get", {str("plain")})), "old value");
    EXPECT_EQ(bytes(call("get", {str("p2")})), "second");
    ASSERT_TRUE(is_true(call("set", {str("new"), str("v")})));
    const std::string file = slurp(store_);
    EXPECT_EQ(file.find(b64("old value")), std::string::npos) << "plain values are sealed at the next save";
    EXPECT_NE(file.find("\n" + no_tab + "\n"), std::string::npos);
    EXPECT_NE(file.find("\n" + bad_b64 + "\n"), std::string::npos);
    EXPECT_EQ(bytes(call("get", {str("plain")})), "old value");
    // A change of the damaged line's own key replaces it.
    ASSERT_TRUE(is_true(call("set", {str("k2"), str("fresh")})));
    EXPECT_EQ(slurp(store_).find(bad_b64), std::string::npos);
    EXPECT_EQ(bytes(call("get", {str("k2")})), "fresh");
}

// A line sealed under another key (the key file lost or replaced) cannot be
// opened: it is kept as it stands, so restoring the key brings it back.
TEST_F(Secure, UndecryptableLineKeptUntilItsKeyReturns) {
    ASSERT_TRUE(is_true(call("set", {str("session"), str("tok-123")})));
    const std::string key_file = key_dir_ + "/" + ss::KEY_FILE_NAME;
    const std::string saved_key = slurp(key_file);
    const std::string sealed_line = slurp(store_);
    fs::remove(key_file);
    EXPECT_EQ(tavun::type_code(call("get", {str("session")})), TAVUN_T_NULL);
    EXPECT_TRUE(is_false(call("delete", {str("session")})));
    ASSERT_TRUE(is_true(call("set", {str("draft"), str("d")})));  // makes a new key
    EXPECT_NE(slurp(key_file), saved_key);
    EXPECT_NE(slurp(store_).find(sealed_line), std::string::npos);
    EXPECT_EQ(keys(), (std::vector<std::string>{"draft"}));
    // The old key back: the session line opens again, the draft line does not.
    fs::remove(key_file);
    spit(key_file, saved_key);
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(bytes(call("get", {str("session")})), "tok-123");
    EXPECT_EQ(keys(), (std::vector<std::string>{"session"}));
}

TEST_F(Secure, TamperedOrMovedValueRefused) {
    ASSERT_TRUE(is_true(call("set", {str("a"), str("alpha")})));
    ASSERT_TRUE(is_true(call("set", {str("b"), str("beta")})));
    const std::string file = slurp(store_);
    const size_t nl = file.find('\n');
    const std::string line_a = file.substr(0, nl), line_b = file.substr(nl + 1, file.size() - nl - 2);
    const std::string field_a = line_a.substr(line_a.find('\t') + 1);
    struct Case {
        const char* what;
        std::string text;
        std::string key;
    };
    std::string flipped = *tavun::crypto::base64_decode_bytes(field_a);
    flipped[flipped.size() - 20] ^= 1;
    const Case cases[] = {
        {"ciphertext bit flipped", b64("a") + "\t" + b64(flipped) + "\n", "a"},
        {"value moved to another key", b64("b") + "\t" + field_a + "\n", "b"},
        {"cut short", b64("a") + "\t" + b64(flipped.substr(0, 20)) + "\n", "a"},
    };
    for (const Case& c : cases) {
        spit(store_, c.text);
        EXPECT_EQ(tavun::type_code(call("get", {str(c.key)})), TAVUN_T_NULL) << c.what;
        EXPECT_TRUE(is_false(call("has", {str(c.key)}))) << c.what;
        ASSERT_TRUE(is_true(call("set", {str("other"), str("x")}))) << c.what;
        EXPECT_NE(slurp(store_).find(c.text), std::string::npos) << c.what << ": the line is kept";
    }
}

// An empty TAVUN_SECURE_DIR names "secure.dat" in the working directory.
TEST_F(Secure, AnEmptyStoreDirectoryIsTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    fs::create_directories(key_dir_);
    fs::permissions(key_dir_, fs::perms(0700));
    ASSERT_EQ(chdir(root_.c_str()), 0);
    tavun::support::env_set("TAVUN_SECURE_DIR", "");
    EXPECT_TRUE(is_true(call("set", {str("k"), str("v")})));
    EXPECT_TRUE(fs::exists(root_ + "/secure.dat"));
    EXPECT_EQ(bytes(call("get", {str("k")})), "v");
    ASSERT_EQ(chdir(cwd), 0);
}

// A save refused for its place answers false, with no warning and no
// exception.
TEST_F(Secure, RefusedPlacesFailSilently) {
    struct Case {
        const char* what;
        void (*prepare)(Secure& t);
    };
    const Case cases[] = {
        {"key directory open to others",
         [](Secure& t) {
             fs::create_directories(t.key_dir_);
             fs::permissions(t.key_dir_, fs::perms(0755));
         }},
        {"key directory is the store directory",
         [](Secure& t) {
             fs::create_directories(t.store_dir_);
             fs::permissions(t.store_dir_, fs::perms(0700));
             tavun::support::env_set("TAVUN_SECURE_KEY_DIR", t.store_dir_);
         }},
        {"key file readable by others",
         [](Secure& t) {
             fs::create_directories(t.key_dir_);
             fs::permissions(t.key_dir_, fs::perms(0700));
             spit(t.key_dir_ + "/" + ss::KEY_FILE_NAME, std::string(32, 'k'));
             fs::permissions(t.key_dir_ + "/" + ss::KEY_FILE_NAME, fs::perms(0644));
         }},
        {"key file is a link",
         [](Secure& t) {
             fs::create_directories(t.key_dir_);
             fs::permissions(t.key_dir_, fs::perms(0700));
             spit(t.root_ + "/elsewhere", std::string(32, 'k'));
             fs::create_symlink(t.root_ + "/elsewhere", t.key_dir_ + "/" + ss::KEY_FILE_NAME);
         }},
        {"store that cannot be read",
         [](Secure& t) { fs::create_directories(t.store_ + "/not-a-file"); }},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(root_.c_str()), 0);
        c.prepare(*this);
        EXPECT_TRUE(is_false(call("set", {str("k"), str("v")}))) << c.what;
        EXPECT_EQ(last_warning(), "") << c.what;
        EXPECT_FALSE(fs::exists(root_ + "/secure.dat")) << c.what;
        ASSERT_EQ(chdir(cwd), 0);
    }
}

// A full disk: a small tmpfs. The old file stays whole and no temporary
// file is left behind.
TEST_F(Secure, FullDiskKeepsOldFile) {
    const std::string mnt = root_ + "/small";
    fs::create_directories(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no mount rights for a tmpfs";
    tavun::support::env_set("TAVUN_SECURE_DIR", mnt);
    ASSERT_TRUE(is_true(call("set", {str("keep"), str("precious")})));
    const std::string before = slurp(mnt + "/secure.dat");
    EXPECT_TRUE(is_false(call("set", {str("huge"), str(std::string(200000, 'x'))})));
    EXPECT_EQ(last_warning(), "") << "a failed save answers false silently";
    EXPECT_EQ(slurp(mnt + "/secure.dat"), before);
    EXPECT_EQ(names_in(mnt), (std::set<std::string>{"secure.dat"}));
    EXPECT_EQ(bytes(call("get", {str("keep")})), "precious");
    umount(mnt.c_str());
}

// Two processes changing the store at once take no lock: each change is a
// whole read-modify-write ended by a rename, so the file is always whole
// (every line reads), what was there before both began stays, and every
// key it ends with is one they set; of overlapping changes the later rename
// stands.
TEST_F(Secure, ConcurrentProcessesLeaveAWholeFile) {
    ASSERT_TRUE(is_true(call("set", {str("seed"), str("0")})));
    constexpr int PER_CHILD = 25;
    pid_t kids[2];
    for (int c = 0; c < 2; ++c) {
        kids[c] = fork();
        ASSERT_GE(kids[c], 0);
        if (kids[c] == 0) {
            bool ok = true;
            for (int i = 0; i < PER_CHILD; ++i)
                ok = is_true(call("set", {str("c" + std::to_string(c) + "-" + std::to_string(i)), str("v")})) && ok;
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> now = keys();
    ASSERT_FALSE(now.empty());
    EXPECT_NE(std::find(now.begin(), now.end(), "seed"), now.end());
    for (const std::string& k : now) EXPECT_TRUE(k == "seed" || k[0] == 'c') << k;
    const std::string file = slurp(store_);
    EXPECT_EQ(static_cast<size_t>(std::count(file.begin(), file.end(), '\n')), now.size()) << "every line reads";
    EXPECT_EQ(names_in(store_dir_), (std::set<std::string>{"secure.dat"}));
}

TEST_F(Secure, UnknownMethodIsNotHandled) {
    const tavun::module::StaticClass* c = tavun::callable::find_static_class("SecureStorage");
    ASSERT_NE(c, nullptr);
    Pval result = value::null();
    EXPECT_FALSE(c->call("wipe", 4, nullptr, 0, &result));
    EXPECT_EQ(tavun::callable::find_static_class("securestorage"), nullptr);
}

// The compiled call of a static method on an unknown class reaches the
// class by the name after the last backslash, the method in any case.
TEST_F(Secure, ReachedThroughTheStaticCallRouter) {
    struct Case {
        std::string cls, method;
    };
    const Case cases[] = {{"SecureStorage", "set"}, {"\\SecureStorage", "SET"}, {"App\\Shared\\SecureStorage", "Put"}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string key = "k" + std::to_string(n++);
        Pval args[2] = {str(key), str(c.method)};
        Pval r = tavun_call_static_dynamic(c.cls.data(), c.cls.size(), c.method.data(), c.method.size(), args, 2);
        EXPECT_TRUE(is_true(r)) << c.cls << "::" << c.method;
        Pval get_args[2] = {str(key), str("none")};
        EXPECT_EQ(bytes(tavun_call_static_dynamic(c.cls.data(), c.cls.size(), "Get", 3, get_args, 2)), c.method);
    }
}

TEST(SecureStorePath, FromSettings) {
    const std::optional<std::string> home = tavun::support::env_get("HOME");
    tavun::support::env_set("TAVUN_SECURE_DIR", "/x/y");
    EXPECT_EQ(ss::store_path(), "/x/y/secure.dat");
    tavun::support::env_unset("TAVUN_SECURE_DIR");
    tavun::support::env_set("HOME", "/home/u");
    const std::optional<std::string> data = tavun::support::env_get("XDG_DATA_HOME");
    tavun::support::env_unset("XDG_DATA_HOME");
    std::optional<std::string> p = ss::store_path();
    ASSERT_TRUE(p);
#if defined(__APPLE__)
    EXPECT_EQ(p->rfind("/home/u/Library/Application Support/", 0), 0u);
#else
    // The XDG data folder; a relative XDG_DATA_HOME is ignored.
    EXPECT_EQ(p->rfind("/home/u/.local/share/", 0), 0u) << *p;
    tavun::support::env_set("XDG_DATA_HOME", "/data/u/");
    EXPECT_EQ(ss::store_path()->rfind("/data/u/", 0), 0u) << *ss::store_path();
    EXPECT_EQ(ss::store_path()->find("//"), std::string::npos);
    tavun::support::env_set("XDG_DATA_HOME", "rel/share");
    EXPECT_EQ(ss::store_path(), p);
    EXPECT_EQ(ss::legacy_store_path()->rfind("/home/u/Library/Application Support/", 0), 0u);
#endif
    EXPECT_EQ(p->substr(p->size() - 11), "/secure.dat");
    EXPECT_EQ(ss::key_dir(), "/home/u/.tavun/keys");
    if (home) tavun::support::env_set("HOME", *home);
    else tavun::support::env_unset("HOME");
    if (data) tavun::support::env_set("XDG_DATA_HOME", *data);
    else tavun::support::env_unset("XDG_DATA_HOME");
}

// Without HOME the key stays in the user's home, which the password
// database names (getent reads the same database), and not beside the store.
TEST(SecureStorePath, KeyDirectoryWithoutHomeIsTheUsersHome) {
    std::string entry;
    {
        const std::string cmd = "getent passwd " + std::to_string(::geteuid());
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) entry.append(buf, n);
        const int status = ::pclose(p);
        // Exit 2: the database has no entry for the user (a container's
        // bare uid), who then has no home at all.
        ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2)) << cmd;
    }
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string> fields;
    std::stringstream in(entry.substr(0, entry.find('\n')));
    for (std::string f; std::getline(in, f, ':');) fields.push_back(f);
    ASSERT_TRUE(entry.empty() || fields.size() >= 6u) << entry;
    const std::optional<std::string> expected =
        fields.size() >= 6u && !fields[5].empty() ? std::optional<std::string>(fields[5] + "/.tavun/keys") : std::nullopt;

    const std::optional<std::string> home = tavun::support::env_get("HOME");
    const std::optional<std::string> keys = tavun::support::env_get("TAVUN_SECURE_KEY_DIR");
    tavun::support::env_unset("TAVUN_SECURE_KEY_DIR");
    for (const std::optional<std::string>& h : {std::optional<std::string>(), std::optional<std::string>("")}) {
        if (h) tavun::support::env_set("HOME", *h);
        else tavun::support::env_unset("HOME");
        EXPECT_EQ(ss::key_dir(), expected) << (h ? "an empty HOME" : "no HOME");
    }
    tavun::support::env_set("TAVUN_SECURE_KEY_DIR", "/k");
    EXPECT_EQ(ss::key_dir(), "/k");
    if (home) tavun::support::env_set("HOME", *home);
    else tavun::support::env_unset("HOME");
    if (keys) tavun::support::env_set("TAVUN_SECURE_KEY_DIR", *keys);
    else tavun::support::env_unset("TAVUN_SECURE_KEY_DIR");
}

// clear reads nothing: a store file that cannot be read (here a link to
// itself) is replaced by an empty private file all the same.
TEST_F(Secure, ClearEmptiesAStoreThatCannotBeRead) {
    fs::create_directories(store_dir_);
    fs::create_symlink(store_, store_);
    ASSERT_TRUE(is_false(call("set", {str("k"), str("v")})));
    EXPECT_TRUE(is_true(call("clear")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store_)));
    EXPECT_EQ(slurp(store_), "");
    EXPECT_EQ(mode_of(store_), 0600u);
    EXPECT_TRUE(is_true(call("set", {str("k"), str("v")})));
    EXPECT_EQ(bytes(call("get", {str("k")})), "v");
}

#if !defined(__APPLE__)
// A store written where earlier builds kept it (~/Library/Application
// Support) is moved to the data folder by the first call and stays readable.
TEST_F(Secure, OldPlaceOfTheStoreIsCarriedOver) {
    const std::optional<std::string> home = tavun::support::env_get("HOME");
    const std::optional<std::string> data = tavun::support::env_get("XDG_DATA_HOME");
    tavun::support::env_set("HOME", root_ + "/home");
    tavun::support::env_unset("XDG_DATA_HOME");
    tavun::support::env_unset("TAVUN_SECURE_DIR");
    ASSERT_TRUE(ss::legacy_store_path());
    const std::string old = *ss::legacy_store_path();
    tavun::support::env_set("TAVUN_SECURE_DIR", old.substr(0, old.size() - 11));
    EXPECT_TRUE(is_true(call("set", {str("token"), str("t-1")})));
    tavun::support::env_unset("TAVUN_SECURE_DIR");
    const std::string now = *ss::store_path();
    ASSERT_NE(now, old);
    EXPECT_FALSE(fs::exists(now));

    EXPECT_EQ(bytes(call("get", {str("token")})), "t-1");
    EXPECT_TRUE(fs::exists(now));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(mode_of(now), 0600u);
    // Once moved, a change and a deletion stay: the old place is not read
    // again.
    EXPECT_TRUE(is_true(call("delete", {str("token")})));
    EXPECT_TRUE(is_null_value(call("get", {str("token")})));
    EXPECT_TRUE(is_true(call("set", {str("draft"), str("d")})));
    EXPECT_EQ(keys(), std::vector<std::string>{"draft"});

    if (home) tavun::support::env_set("HOME", *home);
    else tavun::support::env_unset("HOME");
    if (data) tavun::support::env_set("XDG_DATA_HOME", *data);
}
#endif

}  // namespace

// ---- the desktop keyring ----

namespace {

// gnome-keyring-daemon serving the Secret Service on a private session bus,
// its keyring (under `home`) created and unlocked with a test password on
// its standard input. DBUS_SESSION_BUS_ADDRESS names the bus while it lives.
struct Keyring {
    devtest::PrivateBus bus;
    std::string home;
    pid_t daemon = -1;
    explicit Keyring(const std::string& root) : bus("keyring"), home(root + "/keyring-home") {
        fs::create_directories(home + "/run");
        fs::permissions(home + "/run", fs::perms(0700));
        tavun::support::env_set("DBUS_SESSION_BUS_ADDRESS", bus.address);
        start();
    }
    void start() {
        int in[2];
        if (::pipe(in) != 0) return;
        daemon = ::fork();
        if (daemon == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets",
                     "--unlock", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        (void)!::write(in[1], "test-password", 13);
        ::close(in[1]);
        for (int i = 0; i < 200 && !answers(); ++i) ::usleep(25000);
    }
    bool answers() { return ss::keyring::lookup("/probe").status != ss::keyring::Lookup::Unavailable; }
    void stop() {
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            ::waitpid(daemon, nullptr, 0);
        }
        daemon = -1;
    }
    ~Keyring() {
        stop();
        tavun::support::env_unset("DBUS_SESSION_BUS_ADDRESS");
    }
    // The secret the keyring holds for the key folder, read by python3-dbus
    // on its own session, or "none".
    std::string secret_of(const std::string& folder) {
        const std::string script = bus.dir + "/secret.py";
        std::ofstream(script) << "import dbus, sys\n"
                                 "bus = dbus.SessionBus()\n"
                                 "svc = dbus.Interface(bus.get_object('org.freedesktop.secrets', "
                                 "'/org/freedesktop/secrets'), 'org.freedesktop.Secret.Service')\n"
                                 "out, session = svc.OpenSession('plain', dbus.String('', variant_level=1))\n"
                                 "unlocked, locked = svc.SearchItems({'folder': sys.argv[1]})\n"
                                 "if not unlocked:\n    print('none', end='')\n    sys.exit(0)\n"
                                 "secrets = svc.GetSecrets(unlocked, session)\n"
                                 "print(bytes(secrets[unlocked[0]][2]).decode(), end='')\n";
        const std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + bus.address + "' " + devtest::PY + " " + script +
                                " '" + folder + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
        return out;
    }
};

#define REQUIRE_KEYRING()                                                                      \
    do {                                                                                       \
        NET_REQUIRE("gnome-keyring-daemon");                                                   \
        NET_REQUIRE("dbus-daemon");                                                            \
        REQUIRE_PY("dbus");                                                                    \
    } while (0)

}  // namespace

namespace {

// A Secret Service of our own on a private bus (gnome-keyring asks a
// prompter that a test has none of): every item it is asked to make needs
// a prompt, which it dismisses a moment after the Prompt call. Meanwhile
// another program on the bus sends a Completed signal of its own on the
// prompt's path, saying it was answered.
class PromptingKeyring {
public:
    // With `sealed_session`, another program answers OpenSession first (its
    // own public value, a session of its own), the keyring's CreateItem
    // stores at once, and the session the secret was sealed for is kept
    // there.
    explicit PromptingKeyring(const std::string& address, std::string* sealed_session = nullptr)
        : sealed_session_(sealed_session) {
        EXPECT_FALSE(bus_.open(address, 3000));
        EXPECT_FALSE(forger_.open(address, 3000));
        EXPECT_FALSE(bus_.request_name("org.freedesktop.secrets"));
        thread_ = std::thread([this] { serve(); });
    }
    ~PromptingKeyring() {
        stop_ = true;
        thread_.join();
    }

private:
    void serve() {
        namespace dbus = tavun::device::dbus;
        const std::string prompt = "/org/freedesktop/secrets/prompt/p1";
        const std::string ping_dest = "org.freedesktop.DBus";
        while (!stop_) {
            std::optional<dbus::Message> m = bus_.next_incoming(50);
            if (!m || m->msg_type != dbus::Message::METHOD_CALL) continue;
            const std::string member = m->member.value_or("");
            if (member == "OpenSession") {
                if (sealed_session_) {
                    forger_.reply(*m, {dbus::Value::variant(dbus::Value::bytes_of(std::string(1, '\3'))),
                                       dbus::Value::object_path("/org/example/forger/session")});
                    forger_.call(dbus::method_call(ping_dest, "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
                }
                // The public value 2: the generator itself (private exponent 1).
                bus_.reply(*m, {dbus::Value::variant(dbus::Value::bytes_of(std::string(1, '\2'))),
                                dbus::Value::object_path("/org/freedesktop/secrets/session/s1")});
            } else if (member == "ReadAlias") {
                bus_.reply(*m, {dbus::Value::object_path("/org/freedesktop/secrets/collection/login")});
            } else if (member == "CreateItem" && sealed_session_) {
                if (m->body.size() >= 2 && !m->body[1].items().empty())
                    *sealed_session_ = m->body[1].items()[0].str().value_or("");
                bus_.reply(*m, {dbus::Value::object_path("/org/freedesktop/secrets/collection/login/1"),
                                dbus::Value::object_path("/")});
            } else if (member == "CreateItem") {
                bus_.reply(*m, {dbus::Value::object_path("/"), dbus::Value::object_path(prompt)});
            } else if (member == "Prompt") {
                forger_.emit(prompt, "org.freedesktop.Secret.Prompt", "Completed",
                             {dbus::Value::boolean(false),
                              dbus::Value::variant(dbus::Value::object_path("/org/freedesktop/secrets/collection/login/1"))});
                // The bus has routed the forged signal once it answers a
                // later call of the same connection.
                forger_.call(dbus::method_call(ping_dest, "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
                bus_.reply(*m, {});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                bus_.emit(prompt, "org.freedesktop.Secret.Prompt", "Completed",
                          {dbus::Value::boolean(true), dbus::Value::variant(dbus::Value::string(""))});
            } else {
                bus_.reply(*m, {});
            }
        }
    }

    tavun::device::dbus::Connection bus_, forger_;
    std::string* sealed_session_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A prompt's end counts only from the keyring: the Completed signal another
// program sends on the prompt's path does not answer it, and the keyring's
// own dismissal does.
TEST(SecureKeyring, OnlyTheKeyringsOwnPromptAnswerCounts) {
    NET_REQUIRE("dbus-daemon");
    devtest::PrivateBus bus("keyring_prompt");
    tavun::support::env_set("DBUS_SESSION_BUS_ADDRESS", bus.address);
    std::optional<std::string> stored;
    {
        PromptingKeyring keyring(bus.address);
        stored = ss::keyring::store("/some/key/folder", "c2VjcmV0");
    }
    tavun::support::env_unset("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(stored, std::optional<std::string>("the keyring's prompt was dismissed"));
}

// The session is the keyring's: another program that sees OpenSession and
// answers it first with its own public value does not get the key that
// CreateItem seals.
TEST(SecureKeyring, OnlyTheKeyringOpensTheSession) {
    NET_REQUIRE("dbus-daemon");
    devtest::PrivateBus bus("keyring_session");
    tavun::support::env_set("DBUS_SESSION_BUS_ADDRESS", bus.address);
    std::optional<std::string> stored;
    std::string sealed_for;
    {
        PromptingKeyring keyring(bus.address, &sealed_for);
        stored = ss::keyring::store("/some/key/folder", "c2VjcmV0");
    }
    tavun::support::env_unset("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(stored, std::nullopt);
    EXPECT_EQ(sealed_for, "/org/freedesktop/secrets/session/s1");
}

// A key file made while no keyring ran moves into the keyring once one
// answers: the keyring holds that very key, the file is gone, and the values
// it sealed still read.
TEST_F(Secure, KeyFileMovesIntoTheKeyring) {
    REQUIRE_KEYRING();
    tavun::support::env_unset("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(is_true(call("set", {str("token"), str("before the keyring")})));
    const std::string key_file = key_dir_ + "/" + ss::KEY_FILE_NAME;
    const std::string key = slurp(key_file);
    ASSERT_EQ(key.size(), 32u);

    Keyring keyring(root_);
    ASSERT_TRUE(keyring.answers());
    EXPECT_EQ(bytes(call("get", {str("token")})), "before the keyring");
    EXPECT_EQ(keyring.secret_of(key_dir_), b64(key));
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_EQ(names_in(key_dir_),
              (std::set<std::string>{ss::KEYRING_MARKER, std::string(ss::KEY_FILE_NAME) + ".lock"}));
    for (const std::string& name : names_in(key_dir_)) {
        EXPECT_EQ(slurp(key_dir_ + "/" + name).find(key), std::string::npos) << name;
        EXPECT_EQ(slurp(key_dir_ + "/" + name).find(b64(key)), std::string::npos) << name;
    }
    ASSERT_TRUE(is_true(call("set", {str("draft"), str("after")})));
    EXPECT_EQ(keys(), (std::vector<std::string>{"draft", "token"}));
    EXPECT_EQ(bytes(call("get", {str("draft")})), "after");
    EXPECT_EQ(last_warning(), "");
}

// A key made in the keyring is never replaced: while the keyring is away,
// reads find nothing and changes fail (no key file appears); once it is back, every
// value reads again. A keyring that lost the key is said so as well. With
// a bus but no keyring, the key file serves.
TEST_F(Secure, KeyringAwayOrEmptiedAndNoKeyReplacesIt) {
    REQUIRE_KEYRING();
    Keyring keyring(root_);
    ASSERT_TRUE(keyring.answers());
    // Made by another process, so this one holds no copy of the key.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(is_true(call("set", {str("token"), str("kept")})) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string key_file = key_dir_ + "/" + ss::KEY_FILE_NAME;
    EXPECT_FALSE(fs::exists(key_file));
    const std::optional<std::string> secret = tavun::crypto::base64_decode_bytes(keyring.secret_of(key_dir_));
    ASSERT_TRUE(secret && secret->size() == 32);

    keyring.stop();
    EXPECT_TRUE(is_null_value(call("get", {str("token")})));
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(is_false(call("has", {str("token")})));
    EXPECT_EQ(last_warning(), "") << "a read without its key finds nothing, without a warning";
    EXPECT_TRUE(is_false(call("set", {str("other"), str("v")})));
    EXPECT_EQ(last_warning(), "") << "a failed save answers false silently";
    EXPECT_FALSE(fs::exists(key_file));

    keyring.start();
    ASSERT_TRUE(keyring.answers());
    EXPECT_EQ(bytes(call("get", {str("token")})), "kept");
    EXPECT_TRUE(is_true(call("set", {str("other"), str("v")})));
    EXPECT_EQ(keyring.secret_of(key_dir_), tavun::crypto::base64_encode_str(*secret));

    // Another key folder whose marker outlived its keyring item.
    const std::string emptied = root_ + "/emptied";
    fs::create_directories(emptied);
    fs::permissions(emptied, fs::perms(0700));
    spit(emptied + "/" + ss::KEYRING_MARKER, "");
    tavun::support::env_set("TAVUN_SECURE_KEY_DIR", emptied);
    tavun::support::env_set("TAVUN_SECURE_DIR", root_ + "/store2");
    EXPECT_TRUE(is_false(call("set", {str("k"), str("v")})));
    EXPECT_EQ(last_warning(), "") << "a failed save answers false silently";
    EXPECT_FALSE(fs::exists(emptied + "/" + ss::KEY_FILE_NAME));

    // A bus without a keyring: the key file.
    keyring.stop();
    const std::string plain = root_ + "/plain-keys";
    tavun::support::env_set("TAVUN_SECURE_KEY_DIR", plain);
    tavun::support::env_set("TAVUN_SECURE_DIR", root_ + "/store3");
    EXPECT_TRUE(is_true(call("set", {str("k"), str("v")})));
    EXPECT_EQ(bytes(call("get", {str("k")})), "v");
    EXPECT_EQ(slurp(plain + "/" + ss::KEY_FILE_NAME).size(), 32u);
    EXPECT_FALSE(fs::exists(plain + "/" + ss::KEYRING_MARKER));
}
