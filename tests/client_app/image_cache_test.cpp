// The content-addressed image cache: file names from sha256sum of the
// decoded bytes, modes, the records it refuses, the size limits, reuse only
// of intact files and the repair of damaged ones.
#include <fcntl.h>
#include <sys/stat.h>

#include "app_test.h"

using namespace app_test;
namespace app = halvex::app;

namespace {

std::string base64(const std::string& bytes) {
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
    }
    return out;
}

// An image record; a member given as nullopt is left out.
Pval record(std::optional<std::string> type, std::optional<std::string> data_url, std::optional<Pval> size) {
    Pval r = tavun_new_array();
    if (type) r = tavun_array_set(r, S("mime_type"), S(*type));
    if (data_url) r = tavun_array_set(r, S("data_url"), S(*data_url));
    if (size) r = tavun_array_set(r, S("byte_size"), *size);
    return r;
}
Pval record_of(const std::string& type, const std::string& bytes) {
    return record(type, "data:" + type + ";base64," + base64(bytes), tavun_pval_int((int64_t)bytes.size()));
}

class ImageCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_client(); }
    TempDir data;
    Pval config = config_of("https://api.example", "macos", false, data.path());
    std::string folder() const { return data / "market-images"; }
    std::string file(Pval image) { return text(app::image_cache_file(config, image)); }
    std::string expected(const std::string& bytes, const char* ext) {
        return folder() + "/" + sha256sum(bytes) + "." + ext;
    }
};

TEST_F(ImageCache, NamesModesAndReuse) {
    REQUIRE_TOOL("sha256sum");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x01');
    const std::string path = file(record_of("image/png", png));
    EXPECT_EQ(path, expected(png, "png"));
    EXPECT_EQ(read_file(path), png);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(listing(folder()), std::vector<std::string>{sha256sum(png) + ".png"});

    // A second call returns the same path and writes nothing (the same file).
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_EQ(file(record_of("image/png", png)), path);
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The same bytes as JPEG and WebP: one digest, two extensions.
    EXPECT_EQ(file(record_of("image/jpeg", png)), expected(png, "jpg"));
    EXPECT_EQ(file(record_of("image/webp", png)), expected(png, "webp"));
    EXPECT_EQ(listing(folder()).size(), 3u);

    // byte_size as decimal text counts as its number; extra members are ignored.
    const std::string two_k(2048, 'z');
    Pval r = record("image/png", "data:image/png;base64," + base64(two_k), S("2048"));
    r = tavun_array_set(r, S("name"), S("ignored"));
    EXPECT_EQ(file(r), expected(two_k, "png"));
}

TEST_F(ImageCache, RefusedRecords) {
    const std::string bytes = "image bytes";
    const std::string url = "data:image/png;base64," + base64(bytes);
    const Pval size = tavun_pval_int((int64_t)bytes.size());
    struct Case {
        const char* label;
        Pval image;
    };
    Pval null_url = tavun_array_set(record("image/png", std::nullopt, size), S("data_url"), tavun_pval_null());
    Pval int_url = tavun_array_set(record("image/png", std::nullopt, size), S("data_url"), tavun_pval_int(5));
    const Case cases[] = {
        {"gif", record_of("image/gif", bytes)},
        {"upper-case type", record("IMAGE/PNG", "data:IMAGE/PNG;base64," + base64(bytes), size)},
        {"no type", record(std::nullopt, url, size)},
        {"prefix names another type", record("image/png", "data:image/jpeg;base64," + base64(bytes), size)},
        {"no base64 marker", record("image/png", "data:image/png," + base64(bytes), size)},
        {"no data URL", record("image/png", std::nullopt, size)},
        {"null data URL", null_url},
        {"number as data URL", int_url},
        {"size absent", record("image/png", url, std::nullopt)},
        {"size null", record("image/png", url, tavun_pval_null())},
        {"size off by one", record("image/png", url, tavun_pval_int((int64_t)bytes.size() + 1))},
        {"empty image", record("image/png", "data:image/png;base64,", tavun_pval_int(0))},
        {"not an array", S("x")},
    };
    for (const Case& c : cases) EXPECT_EQ(file(c.image), "") << c.label;
    EXPECT_FALSE(exists(folder())) << "nothing is created for a refused record";
}

TEST_F(ImageCache, SizeLimits) {
    REQUIRE_TOOL("sha256sum");
    const std::string prefix = "data:image/png;base64,";
    // A data URL of exactly 1,500,000 bytes: the image's base64 text, then
    // filler outside the base64 alphabet, which decoding passes over.
    const std::string small(1000, 's');
    std::string url = prefix + base64(small);
    url.resize(1500000, '*');
    EXPECT_EQ(file(record("image/png", url, tavun_pval_int(1000))), expected(small, "png"));
    url.push_back('*');
    EXPECT_EQ(file(record("image/png", url, tavun_pval_int(1000))), "");

    const std::string max(1048576, 'm');
    EXPECT_EQ(file(record_of("image/webp", max)), expected(max, "webp"));
    EXPECT_EQ(file(record_of("image/webp", max + "m")), "");
}

TEST_F(ImageCache, DamagedFilesAreReplaced) {
    REQUIRE_TOOL("sha256sum");
    const std::string bytes(5000, 'q');
    const std::string path = file(record_of("image/jpeg", bytes));
    ASSERT_EQ(path, expected(bytes, "jpg"));
    const std::string damages[] = {bytes.substr(0, 100), std::string(5000, 'x'), ""};
    for (const std::string& d : damages) {
        write_file(path, d);
        EXPECT_EQ(file(record_of("image/jpeg", bytes)), path);
        EXPECT_EQ(sha256sum(read_file(path)), sha256sum(bytes));
        EXPECT_EQ(mode_of(path), 0600u);
    }
    // A folder where the cache file should be: the rename fails, no
    // temporary file is left.
    std::remove(path.c_str());
    make_dirs(path + "/inner");
    EXPECT_EQ(file(record_of("image/jpeg", bytes)), "");
    EXPECT_EQ(listing(folder()), std::vector<std::string>{sha256sum(bytes) + ".jpg"});
    // A stale temporary file of an interrupted run is left alone.
    std::system(("rm -rf '" + path + "'").c_str());
    write_file(path + ".0123456789abcdef.tmp", "partial");
    EXPECT_EQ(file(record_of("image/jpeg", bytes)), path);
    EXPECT_EQ(listing(folder()).size(), 2u);
}

// hash_file as the library registers it, and a stand-in for it that counts
// its calls, so a test sees how often the cache reads a file back.
using HashFile = Pval (*)(Pval, Pval, Pval, Pval);
HashFile g_hash_file = nullptr;
int g_hash_file_calls = 0;
Pval counted_hash_file(Pval algo, Pval filename, Pval binary, Pval options) {
    g_hash_file_calls++;
    return g_hash_file(algo, filename, binary, options);
}
void register_hash_file(const void* entry) {
    tavun_register_library_function_gc("hash_file", 9, entry, 4, 2, TAVUN_FUNCTION_GC_ABI);
}
struct CountedHashFile {
    CountedHashFile() {
        const tavun::std_lib::Entry* e = nullptr;
        const size_t n = tavun::std_lib::file_entries(&e);
        for (size_t i = 0; i < n; i++)
            if (std::string_view(e[i].name) == "hash_file") g_hash_file = reinterpret_cast<HashFile>(e[i].entry);
        g_hash_file_calls = 0;
        register_hash_file(reinterpret_cast<const void*>(counted_hash_file));
    }
    ~CountedHashFile() { register_hash_file(reinterpret_cast<const void*>(g_hash_file)); }
};

// A cache file found in place is read and hashed again on every call, with
// nothing remembered from an earlier one, and used again as it is while it
// holds its digest; damage of the same size whose modification time is put
// back is found and repaired.
TEST_F(ImageCache, FoundFilesAreHashedAgainOnEveryCall) {
    REQUIRE_TOOL("sha256sum");
    CountedHashFile counted;
    ASSERT_NE(g_hash_file, nullptr);
    const std::string bytes(3000, 'k');
    const std::string path = file(record_of("image/png", bytes));
    ASSERT_EQ(path, expected(bytes, "png"));
    EXPECT_EQ(g_hash_file_calls, 0) << "a file written fresh is not read back";
    struct stat before {};
    ::stat(path.c_str(), &before);
    for (int call = 1; call <= 3; call++) {
        EXPECT_EQ(file(record_of("image/png", bytes)), path);
        EXPECT_EQ(g_hash_file_calls, call) << "one hash per call that finds the file";
    }
    struct stat again {};
    ::stat(path.c_str(), &again);
    EXPECT_EQ(again.st_ino, before.st_ino) << "reused, not written again";
    write_file(path, std::string(3000, 'X'));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    EXPECT_EQ(file(record_of("image/png", bytes)), path);
    EXPECT_EQ(read_file(path), bytes);
}

TEST_F(ImageCache, DataDirectoryThatCannotBeWritten) {
    // The data directory is a file: the folder cannot be created.
    write_file(data / "file", "x");
    Pval cfg = config_of("https://api.example", "macos", false, data / "file");
    EXPECT_EQ(text(app::image_cache_file(cfg, record_of("image/png", "abc"))), "");
    EXPECT_EQ(listing(data.path()), std::vector<std::string>{"file"});
}

}  // namespace
