// Device values: conversions from and to script values, the text and float
// readings, options and the argument readers.
#include <cmath>

#include "device_support.h"
#include "media_image/image_value.h"

using namespace tavun;
using namespace devtest;
using device::DList;
using device::DMap;
using device::DVal;
using testsupport::str;

namespace {

// Entries are set one by one in the order given, so a case can choose the insertion order as well
// as the keys; the "keys 1, 0" case below depends on that.
Pval array_of(std::initializer_list<std::pair<Pval, Pval>> entries) {
    Pval a = value::from_array(TavunArray::with_capacity(0));
    for (const auto& [k, v] : entries) value::array_block(a)->set(k, v);
    return a;
}

// The kind is decided by the keys and their order together: 0, 1 gives a list, while the same two
// keys inserted as 1, 0 give a map. An empty array counts as a list.
TEST(DeviceValues, ArraysBecomeListsOnlyWithKeysZeroToN) {
    struct Case {
        const char* what;
        Pval array;
        DVal::Kind kind;
    };
    const std::vector<Case> cases = {
        {"[10, 20]", array_of({{value::integer(0), value::integer(10)}, {value::integer(1), value::integer(20)}}),
         DVal::LIST},
        {"empty", array_of({}), DVal::LIST},
        {"single key 1", array_of({{value::integer(1), value::integer(10)}}), DVal::MAP},
        {"keys 1, 0", array_of({{value::integer(1), value::integer(1)}, {value::integer(0), value::integer(0)}}),
         DVal::MAP},
        {"string key", array_of({{value::integer(0), value::integer(1)}, {str("x"), value::integer(2)}}), DVal::MAP},
    };
    for (const Case& c : cases) EXPECT_EQ(DVal::from_pval(c.array).kind(), c.kind) << c.what;
    // A map's int keys are their decimal text; back in a script array a
    // canonical integer text is an int key again.
    DVal m = DVal::from_pval(array_of({{value::integer(0), str("a")}, {str("x"), str("b")}}));
    // Fatal on mismatch, because the next line dereferences the DMap that as() returns.
    ASSERT_EQ(m.kind(), DVal::MAP);
    EXPECT_EQ(m.as<DMap>()->at(0).first, "0");
    Pval back = m.to_pval();
    const TavunArray* a = value::array_block(back);
    ASSERT_EQ(a->count(), 2u);
    // Key 0 went in as an int, was held as the text "0" and comes back as an int; "x" is no
    // integer text and stays a string.
    EXPECT_EQ(type_code(a->entries[0].key), TAVUN_T_INT);
    EXPECT_EQ(type_code(a->entries[1].key), TAVUN_T_STRING);
    // A repeated key keeps its first place and its last value.
    Pval dup = DVal::map({{"k", DVal(1)}, {"j", DVal(2)}, {"k", DVal(3)}}).to_pval();
    // The map is built from three pairs, two of them with key k. In the script array k=3
    // overwrites k=1 in place, so k still comes before j.
    EXPECT_EQ(testsupport::pairs_of(dup), (std::vector<std::string>{"k=3", "j=2"}));
    // Scalars, handles and other values.
    EXPECT_EQ(DVal::from_pval(value::absent()).kind(), DVal::NUL);
    EXPECT_EQ(DVal::from_pval(value::integer(5)).kind(), DVal::INT);
    // The id decides the kind: FIRST_OBJECT_ID + 3 reads as a device handle, whereas 7, wrapped by
    // the same handle_value, reads as a plain INT.
    EXPECT_EQ(DVal::from_pval(device::handle_value(device::FIRST_OBJECT_ID + 3)).kind(), DVal::HANDLE);
    EXPECT_EQ(DVal::from_pval(device::handle_value(7)).kind(), DVal::INT);  // a widget handle
    Pval h = DVal(device::ObjectId{device::FIRST_OBJECT_ID + 3}).to_pval();
    EXPECT_TRUE(device::is_device_handle(h));
    // Bytes that are not UTF-8 pass through from_pval unchanged; it is str() that replaces them,
    // as the next test shows.
    EXPECT_EQ(*DVal::from_pval(str("\xff bytes")).as<std::string>(), "\xff bytes");
}

TEST(DeviceValues, TextAndFloatReadings) {
    // Doubles are written without an exponent, however large or small. Booleans, null and lists
    // have no text at all, which differs from an empty string.
    const std::vector<std::pair<DVal, std::optional<std::string>>> texts = {
        {DVal(0.1), "0.1"},
        {DVal(1e20), "100000000000000000000"},
        {DVal(2.0), "2"},
        {DVal(-0.5), "-0.5"},
        {DVal(1.5e-7), "0.00000015"},
        {DVal(int64_t{-42}), "-42"},
        {DVal(true), std::nullopt},
        {DVal(), std::nullopt},
        {DVal(DList{}), std::nullopt},
        {DVal(std::string("a\xff")), "a\xef\xbf\xbd"},
    };
    for (const auto& [v, expected] : texts) EXPECT_EQ(v.str(), expected);
    // Spaces around the number are accepted, but the rest must be a number to its end: "12abc" and
    // "1e" give nothing rather than 12 or 1.
    const std::vector<std::pair<const char*, std::optional<double>>> floats = {
        {" 12.5 ", 12.5}, {"-3", -3.0}, {"1e3", 1000.0}, {".5", 0.5}, {"INF", HUGE_VAL},
        {"-Infinity", -HUGE_VAL}, {"12abc", std::nullopt}, {"", std::nullopt}, {"e5", std::nullopt},
        {"1e", std::nullopt},
    };
    for (const auto& [s, expected] : floats) EXPECT_EQ(DVal(std::string(s)).f64(), expected) << s;
    // NaN compares unequal to itself, so it cannot be a row in the table above.
    EXPECT_TRUE(std::isnan(*DVal(std::string("nan")).f64()));
    // A boolean has a float reading although it has no text reading.
    EXPECT_EQ(DVal(true).f64(), 1.0);
    EXPECT_FALSE(DVal(DList{}).f64());
    // list(): null none, a map its values, a scalar itself.
    EXPECT_TRUE(DVal().list().empty());
    EXPECT_EQ(DVal::map({{"a", DVal(1)}, {"b", DVal(2)}}).list().size(), 2u);
    EXPECT_EQ(DVal(7).list().size(), 1u);
}

TEST(DeviceValues, Options) {
    Pval arr = array_of({{str("Foo"), value::null()},
                         {str("foo"), value::integer(1)},
                         {str("Baud"), value::integer(9600)},
                         {str("zero"), str("0")},
                         {str("twozeros"), str("00")},
                         {str("empty"), str("")},
                         {str("big"), value::floating(1e30)},
                         {str("mixed"), str("12abc")},
                         {str("nan"), value::floating(std::nan(""))},
                         {str("list"), DVal(DList{DVal("a"), DVal(1), DVal(true)}).to_pval()}});
    device::Opts o = device::Opts::from(arr);
    // Names match without regard to case, so "foo" finds "Foo" first. Its null ends the search
    // with no value; the later "foo" => 1 is not used.
    EXPECT_FALSE(o.get("foo"));  // the first match is the null one
    EXPECT_EQ(o.i("baud", 0), 9600);
    // In these boolean checks the default is the opposite of the expected result, so falling back
    // to it would fail the test. Only "0" and the empty string read as false here; "00" and NaN
    // are true.
    EXPECT_FALSE(o.b("zero", true));
    EXPECT_TRUE(o.b("twozeros", false));
    EXPECT_FALSE(o.b("empty", true));
    EXPECT_TRUE(o.b("nan", false));
    // An option too large for 64 bits is clamped, unlike i_arg, which wraps the same 1e30.
    EXPECT_EQ(o.i("big", 0), INT64_MAX);
    // Text that is not wholly a number gives the default, where i_arg would read the leading 12.
    EXPECT_EQ(o.i("mixed", 77), 77);
    EXPECT_EQ(o.s_or("missing", "dflt"), "dflt");
    // The int 1 becomes "1", and true is dropped, in line with booleans having no text.
    EXPECT_EQ(o.strings("list"), (std::vector<std::string>{"a", "1"}));
    EXPECT_TRUE(device::Opts::from(array_of({})).empty());
    // A list array carries no named options, so it gives an empty set.
    EXPECT_TRUE(device::Opts::from(DVal(DList{DVal(1)}).to_pval()).empty());
}

TEST(DeviceValues, ArgumentReaders) {
    std::vector<Pval> args = {str("12abc"), value::floating(1e30), value::null(), str("a\xff"),
                              value::boolean(true), str("0")};
    device::Args a(args.data(), args.size());
    // The leading digits are enough for an argument: "12abc" reads as 12, not as the default 5.
    EXPECT_EQ(device::i_arg(a, 0, 5), 12);
    EXPECT_EQ(device::i_arg(a, 1, 5), value::float_to_int_wrapping(1e30));  // wraps modulo 2^64
    EXPECT_EQ(device::i_arg(a, 2, 5), 5);                                   // null gives the default
    EXPECT_EQ(device::i_arg(a, 9, 5), 5);                                   // out of range
    EXPECT_EQ(device::bytes_arg(a, 3), "a\xff");
    // The same argument read as text has its invalid byte replaced by the three UTF-8 bytes of
    // U+FFFD, while bytes_arg keeps it raw.
    EXPECT_EQ(device::s_arg(a, 3, ""), "a\xef\xbf\xbd");
    EXPECT_EQ(device::s_arg(a, 2, "d"), "d");
    EXPECT_TRUE(device::b_arg(a, 4, false));
    EXPECT_FALSE(device::b_arg(a, 5, true));
    // Like i_arg, this takes the numeric prefix, although f64() on the same text gives nothing.
    EXPECT_EQ(device::f_arg(a, 0, 0.0), 12.0);
    // An argument that is not an array reads as no options.
    EXPECT_TRUE(device::opts_arg(a, 0).empty());
}

TEST(DeviceValues, ImagesBecomeGdImages) {
    // w and h are the declared size and pixels is how many are really supplied; gw, gh and first
    // are what the resulting image must show.
    struct Case {
        uint32_t w, h;
        size_t pixels;
        int32_t gw, gh;
        uint32_t first;
    };
    // The second row declares 3 x 2, which needs 6 pixels, but supplies 5, so the image is black
    // instead of partly filled.
    const std::vector<Case> cases = {
        {2, 2, 4, 2, 2, 0x11223344u},       // matching pixels are taken
        {3, 2, 5, 3, 2, 0xff000000u},       // too few: opaque black
        {0, 5, 0, 1, 5, 0xff000000u},       // a zero side becomes 1
    };
    for (const Case& c : cases) {
        // Every supplied pixel has the same non-black value, so checking pixels[0] is enough to
        // tell copied data from the black fill.
        device::Image img{c.w, c.h, std::vector<uint32_t>(c.pixels, 0x11223344u)};
        Pval g = device::image_pval(img);
        const media_image::GdImage* gd = media_image::image_of(g);
        ASSERT_TRUE(gd);
        EXPECT_EQ(gd->width, c.gw);
        EXPECT_EQ(gd->height, c.gh);
        EXPECT_EQ(gd->pixels[0], c.first);
        EXPECT_TRUE(gd->is_truecolor());
        // And back.
        DVal d = DVal::from_pval(g);
        ASSERT_EQ(d.kind(), DVal::IMAGE);
        // The way back reports the adjusted width: the image declared 0 wide returns as 1 wide.
        EXPECT_EQ((*d.as<std::shared_ptr<const device::Image>>())->width, static_cast<uint32_t>(c.gw));
    }
}

}  // namespace
