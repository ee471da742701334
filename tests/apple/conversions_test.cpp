// Conversions between native values and Foundation objects.
#include <unistd.h>

#include <filesystem>

#include "apple_support.h"

namespace appletest {
namespace {

TEST_F(Bridge, StringsDropNulsAndTreatNilAsEmpty) {
    using namespace std::string_literals;
    apple::id s = apple::nsstring("a\0b"s);
    EXPECT_EQ(apple::send<unsigned long>(s, "length"), 2u);
    EXPECT_EQ(apple::string(s), "ab");
    EXPECT_EQ(apple::string(nullptr), "");
    EXPECT_EQ(apple::string(apple::send(apple::cls("NSString"), "stringWithNullUTF8String")), "");
    EXPECT_EQ(apple::string(apple::nsstring("\xFF" "ok")), "\xEF\xBF\xBD" "ok");
    EXPECT_EQ(apple::string(apple::nsstring("中文")), "中文");
}

TEST_F(Bridge, NumbersDataArraysAndDictionaries) {
    EXPECT_EQ(apple::f64_of(apple::nsnumber_f64(2.5)), 2.5);
    EXPECT_EQ(apple::i64_of(apple::nsnumber_i64(-(1LL << 40))), -(1LL << 40));
    EXPECT_EQ(apple::i64_of(apple::nsnumber_u32(4000000000u)), 4000000000LL);
    EXPECT_EQ(apple::f64_of(nullptr), 0.0);
    EXPECT_EQ(apple::i64_of(nullptr), 0);

    EXPECT_EQ(apple::data_bytes(apple::nsdata(std::string_view("\0\1\2", 3))), (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_TRUE(apple::data_bytes(apple::nsdata("")).empty());
    EXPECT_TRUE(apple::data_bytes(nullptr).empty());

    apple::id a = apple::nsstring("a"), b = apple::nsstring("b");
    EXPECT_EQ(apple::array_items(apple::nsarray({a, b, a})), (std::vector<apple::id>{a, b, a}));
    EXPECT_TRUE(apple::array_items(nullptr).empty());
    EXPECT_TRUE(apple::collection_items(nullptr).empty());
    apple::id set = apple::send(apple::cls("NSSet"), "setWithArray:", apple::nsarray({a, b}));
    EXPECT_EQ(apple::collection_items(set).size(), 2u);

    apple::id v1 = apple::nsnumber_i64(1), v2 = apple::nsnumber_i64(2);
    for (bool reversed : {false, true}) {
        std::vector<std::pair<apple::id, apple::id>> pairs{{apple::nsstring("k1"), v1}, {apple::nsstring("k2"), v2}};
        if (reversed) std::swap(pairs[0], pairs[1]);
        apple::id d = apple::nsdict(pairs);
        EXPECT_EQ(apple::dict_get(d, apple::nsstring("k1")), v1);
        EXPECT_EQ(apple::dict_get(d, apple::nsstring("k2")), v2);
        EXPECT_EQ(apple::dict_get(d, apple::nsstring("k3")), nullptr);
    }
    EXPECT_EQ(apple::dict_get(nullptr, a), nullptr);
}

TEST_F(Bridge, ErrorsAndUrls) {
    EXPECT_EQ(apple::error_text(nullptr), "unknown error");
    EXPECT_EQ(apple::error_text(apple::send(apple::cls("NSError"), "errorWithDescription:", apple::nsstring("denied"))),
              "denied");
    EXPECT_EQ(apple::url_path(nullptr), "");

    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("tavun_apple_" + std::to_string(::getpid()));
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    fs::path canonical_dir = fs::canonical(dir);
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    EXPECT_EQ(apple::url_path(apple::file_url("notes/a.txt")), (canonical_dir / "notes/a.txt").string());
    EXPECT_EQ(apple::url_path(apple::file_url("link")), (canonical_dir / "real").string());
    EXPECT_EQ(apple::url_path(apple::file_url("/no/such/place")), "/no/such/place");
    fs::current_path(cwd);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace appletest
