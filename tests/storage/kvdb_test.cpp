// The key-value file: its exact bytes and mode, the lenient reader, and that
// no stored data is lost - a damaged file is kept aside by the first save, a
// failed save (a full disk, a missing directory) is reported and the old
// file stays whole.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "diag/diag.h"
#include "module/module.h"
#include "storage/kvdb.h"
#include "tavun.h"
#include "value/pval.h"

namespace tavun::module {
extern const Module STORAGE_MODULE;
}  // namespace tavun::module

using tavun::storage::KvDb;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void spit(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string last_warning() {
    auto d = tavun::diag::last_error();
    tavun::diag::clear_last_error();
    return d ? d->message : std::string();
}

class Kv : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavun_kv_XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/settings.json";
        tavun::diag::clear_last_error();
    }
    void TearDown() override { fs::remove_all(dir_); }
    size_t files_in_dir() const {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }
    std::string dir_, path_;
};

TEST_F(Kv, FileBytesAreExact) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string file;
    };
    const Case cases[] = {
        {{{"k", "v"}}, "{\n  \"k\": \"v\"\n}\n"},
        {{{"a", "1"}, {"B", "2"}, {"b", "3"}}, "{\n  \"B\": \"2\",\n  \"a\": \"1\",\n  \"b\": \"3\"\n}\n"},
        {{{"q\"\\", "x\"\\\n\r\ty"}}, "{\n  \"q\\\"\\\\\": \"x\\\"\\\\\\n\\r\ty\"\n}\n"},
        {{{"k\nl", "é✓"}}, "{\n  \"k\nl\": \"é✓\"\n}\n"},
    };
    for (const Case& c : cases) {
        fs::remove(path_);
        KvDb db = KvDb::open(path_);
        for (auto& [k, v] : c.entries) EXPECT_FALSE(db.set(k, v).has_value());
        EXPECT_EQ(slurp(path_), c.file);
        KvDb again = KvDb::open(path_);
        for (auto& [k, v] : c.entries) EXPECT_EQ(again.get(k).value_or("<none>"), v) << k;
        EXPECT_EQ(again.size(), c.entries.size());
    }
    KvDb db = KvDb::open(path_);
    for (auto& k : db.keys()) db.remove(k);
    EXPECT_EQ(slurp(path_), "{\n}\n");
    EXPECT_EQ(files_in_dir(), 1u) << "no temporary file is left behind";
}

TEST_F(Kv, LenientReader) {
    struct Case {
        std::string file;
        std::map<std::string, std::string> entries;
    };
    const Case cases[] = {
        {"{\"a\": \"x\", \"b\": 1}", {{"a", "x"}}},
        {"{\"k\": \"1\", \"k\": \"2\"}", {{"k", "2"}}},
        {"{\"k\": \"\\u0041\\/\"}", {{"k", "u0041/"}}},
        {"\u2003{\"k\": [1, true, null, {\"z\": \"y\"}], \"m\": \"n\"} trailing", {{"m", "n"}}},
        {"{\"k\": \"a\tb\nc\"}", {{"k", "a\tb\nc"}}},
        // 512 containers deep, the most the reader takes.
        {"{\"k\": " + std::string(511, '[') + std::string(511, ']') + ", \"m\": \"n\"}", {{"m", "n"}}},
    };
    for (const Case& c : cases) {
        spit(path_, c.file);
        KvDb db = KvDb::open(path_);
        EXPECT_EQ(db.size(), c.entries.size()) << c.file;
        for (auto& [k, v] : c.entries) EXPECT_EQ(db.get(k).value_or("<none>"), v) << c.file;
        EXPECT_TRUE(db.kept_aside().empty()) << c.file;
    }
}

// A file that holds no readable store opens empty and silently, where it
// is; the first save moves it aside, without a warning, rather than
// overwrite it.
TEST_F(Kv, DamagedFileIsKeptAsideByTheFirstSave) {
    const std::string cases[] = {
        "[\"a\", \"b\"]", "\"bare\"", "{\"a\": }", "\xEF\xBB\xBF{\"k\": \"v\"}", "{\"k\": \"\xC3\x28\"}", "{\"k\": \"never closed",
        // One container past the depth limit, and brackets deep enough to
        // overflow the stack of a reader that nests without bound.
        "{\"k\": " + std::string(512, '[') + std::string(512, ']') + "}", "{\"k\": " + std::string(200000, '['),
    };
    for (const std::string& bytes : cases) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        spit(path_, bytes);
        KvDb db = KvDb::open(path_);
        EXPECT_EQ(db.size(), 0u);
        EXPECT_EQ(last_warning(), "") << bytes;
        EXPECT_TRUE(db.kept_aside().empty()) << bytes;
        EXPECT_EQ(slurp(path_), bytes) << "open leaves the file where it is";
        EXPECT_FALSE(db.set("new", "1").has_value());
        EXPECT_EQ(last_warning(), "") << bytes;
        EXPECT_EQ(slurp(path_), "{\n  \"new\": \"1\"\n}\n");
        ASSERT_FALSE(db.kept_aside().empty()) << bytes;
        EXPECT_EQ(slurp(db.kept_aside()), bytes) << "the damaged file survives the save";
        EXPECT_FALSE(db.set("new", "2").has_value());
        EXPECT_EQ(files_in_dir(), 2u) << "set aside once";
    }
}

// The file is created 0666 less the process's file-creation mask; a save
// over a file that is there keeps that file's mode (one its owner made
// private stays private, though each save writes a new file).
TEST_F(Kv, TheFileModeFollowsTheUmask) {
    const mode_t old = ::umask(027);
    KvDb db = KvDb::open(path_);
    EXPECT_FALSE(db.set("a", "b").has_value());
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    for (const mode_t kept : {0600, 0664}) {
        ASSERT_EQ(::chmod(path_.c_str(), kept), 0);
        EXPECT_FALSE(db.set("a", std::to_string(kept)).has_value());
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, kept) << std::oct << kept;
        EXPECT_EQ(KvDb::open(path_).get("a"), std::to_string(kept));
    }
    ::umask(old);
}

TEST_F(Kv, MissingFileAndMemoryStore) {
    KvDb db = KvDb::open(path_);
    EXPECT_EQ(db.size(), 0u);
    EXPECT_FALSE(db.remove("nope"));
    EXPECT_EQ(files_in_dir(), 0u);
    KvDb mem = KvDb::open(":memory:");
    EXPECT_FALSE(mem.set("a", "b").has_value());
    EXPECT_EQ(mem.get("a").value_or(""), "b");
    EXPECT_FALSE(fs::exists(":memory:"));
}

TEST_F(Kv, FailedSaveIsReportedAndKeepsTheOldFile) {
    std::string nodir = dir_ + "/missing/settings.json";
    KvDb db = KvDb::open(nodir);
    auto err = db.set("a", "b");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(last_warning().find("key-value store: cannot create"), std::string::npos);
    EXPECT_EQ(db.get("a").value_or(""), "b") << "the change stays in memory";
}

// A full disk: a 64 KiB tmpfs. The old file must stay whole, no temporary
// file may be left, and the failure must be reported.
TEST_F(Kv, FullDiskKeepsTheOldFile) {
    std::string mnt = dir_ + "/small";
    fs::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no mount rights for a small tmpfs";
    std::string p = mnt + "/s.json";
    {
        KvDb db = KvDb::open(p);
        ASSERT_FALSE(db.set("keep", "me").has_value());
        std::string before = slurp(p);
        std::optional<std::string> err = db.set("big", std::string(200 * 1024, 'x'));
        EXPECT_TRUE(err.has_value());
        EXPECT_NE(err.value_or("").find("No space left on device"), std::string::npos) << err.value_or("");
        EXPECT_EQ(slurp(p), before);
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(mnt)) ++n;
        EXPECT_EQ(n, 1u);
    }
    umount(mnt.c_str());
}

}  // namespace

// The collector is charged for a store: 72, and 48 per entry with the
// capacities of its key and value.
TEST(KvBytes, TheStoresResourceKindCountsItsEntries) {
    const auto& kinds = tavun::module::STORAGE_MODULE.resource_kinds;
    ASSERT_EQ(kinds.size(), 1u);
    ASSERT_NE(kinds[0].external_bytes, nullptr);
    Pval store = tavun_kv_open(tavun::value::from_str(":memory:"));
    EXPECT_EQ(kinds[0].external_bytes(store.payload), 72u);
    const std::string key(100, 'k'), value(1000, 'v');
    tavun_kv_set(store, tavun::value::from_str(key), tavun::value::from_str(value));
    const uint64_t one = kinds[0].external_bytes(store.payload);
    EXPECT_GE(one, 72u + 48 + key.size() + value.size());
    EXPECT_LT(one, 72u + 48 + 2 * (key.size() + value.size()));
}
