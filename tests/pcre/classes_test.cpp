// Class members and Unicode properties: the kind tests one code point at a
// time, in byte and utf mode.
#include <gtest/gtest.h>

#include <vector>

#include "pcre/pcre.h"

using namespace tavun::pcre;

namespace {

// Each byte goes through unsigned char before it widens to uint32_t; a plain char that is signed
// would turn a byte above 0x7F into a huge code point. The walk stops at the first NUL.
std::vector<uint32_t> name(const char* s) {
    std::vector<uint32_t> out;
    for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
    return out;
}

// EXPECT_TRUE reports an unknown name but does not stop the test, so the default Item stands in
// and the rest of the table is still built and run. The row that used the bad name then tests that
// default item.
Item prop(const char* n, bool negated = false) {
    std::optional<Item> it = property_item(name(n), negated);
    EXPECT_TRUE(it) << n;
    return it.value_or(Item{});
}

// `expect` is the answer after the item's own negation has been applied, so the negated L row
// expects true for '1'.
struct KindCase {
    Item item;
    uint32_t c;
    bool utf;
    bool expect;
};

}  // namespace

TEST(PcreClasses, KindTests) {
    const Item DIGIT{Kind::Digit}, WORD{Kind::Word}, SPACE{Kind::Space}, HSPACE{Kind::HorizontalSpace},
        VSPACE{Kind::VerticalSpace};
    // Digit, Word and Space depend on the mode: 0xE9 is a word character in utf mode and not in
    // byte mode. Properties answer from the code point's value in byte mode too, so 0xB2 is No
    // there. A bare script name also takes in script extensions where `sc=` does not: 0x60C
    // matches Arabic but not sc=Arabic.
    const KindCase cases[] = {
        {DIGIT, 0xB2, false, false},  {DIGIT, 0xB2, true, false},     {DIGIT, 0x663, true, true},   {WORD, 0x345, true, false},
        {DIGIT, '7', false, true},    {prop("N"), 0xB2, false, true}, {WORD, 0xE9, true, true},
        {WORD, 0x4E2D, true, true},   {WORD, 0xE9, false, false},    {WORD, '_', false, true},
        {SPACE, 0xA0, false, false},  {SPACE, 0xA0, true, true},     {SPACE, 0x3000, true, true},
        {SPACE, 0x180E, true, true}, {HSPACE, 0x180E, true, true},  {HSPACE, 0xA0, false, true},
        {VSPACE, 0x85, false, true},  {VSPACE, 0x2029, true, true},  {prop("Lt"), 'a', true, false},
        {prop("Lt"), 0x1C5, true, true}, {prop("Nd"), 0xB2, true, false}, {prop("No"), 0xB2, false, true},
        {prop("Greek"), 0x3B, true, false}, {prop("Arabic"), 0x60C, true, true}, {prop("sc=Arabic"), 0x60C, true, false},
        {prop("Common"), 0x30FC, true, true}, {prop("Hira"), 0x30FC, true, true}, {prop("Mn"), 0x301, true, true},
        {prop("Xuc"), '@', false, true}, {prop("Xuc"), 'a', false, false}, {prop("Xsp"), 0x85, false, true},
        {prop("Xwd"), '_', true, true}, {prop("Xan"), '_', true, false}, {prop("Cn"), 0x378, true, true},
        {prop("Lu"), 0xC9, true, true}, {prop("Lu"), 0xE9, true, false}, {prop("Ll"), 0xE9, true, true},
        {prop("L"), 0xE9, false, true}, {prop("Latin"), 0xDF, true, true}, {prop("Latin"), '@', true, false},
        {prop("Latin"), '[', true, false}, {prop("Greek"), 0x3B1, true, true}, {prop("Han"), 0x3007, true, true},
        {prop("Han"), 0x20000, true, true}, {prop("Han"), 'a', true, false}, {prop("S"), 0x1F600, true, true},
        {prop("P"), '_', false, true}, {prop("P"), '$', false, false}, {prop("S"), '$', false, true},
        {prop("Z"), 0x2028, true, true}, {prop("Z"), '\t', true, false}, {prop("Any"), 0x10FFFF, true, true},
        {prop("L", true), '1', true, true}, {prop("Hangul"), 0xAC00, true, true},
    };
    // One item is passed as a span of length 1. std::hex comes after the kind and the negation are
    // printed, so just the code point is in hex.
    for (const KindCase& k : cases)
        EXPECT_EQ(item_matches(std::span<const Item>(&k.item, 1), k.c, k.utf), k.expect)
            << "kind " << int(k.item.kind) << " negated " << k.item.negated << " U+" << std::hex << k.c
            << (k.utf ? " utf" : " bytes");
}

TEST(PcreClasses, PropertyNames) {
    // Written loosely: any case, spaces, underscores and hyphens ignored.
    for (const char* n : {"l", "L u", "old_italic", "Old-Italic", "scx=Latn", "Script:Latin", "L&", "lc", "Zyyy",
                          "Hex", "hex_digit", "space", "bc=AL", "Bidi_Class:ON"})
        EXPECT_TRUE(property_item(name(n), false)) << n;
    // Near misses of accepted spellings: bc=AL is known but its long value name is not, Hex is
    // known but xdigit is not, and sc= does not take a general category such as Lu.
    for (const char* n : {"", "Letter", "Letters", "LatinExtended", "Xx", "Hrkt", "gc=Lu", "isLu", "sc=Lu", "xdigit",
                          "bc=Arabic_Letter", "Other_Alphabetic"})
        EXPECT_FALSE(property_item(name(n), false)) << n;
}

TEST(PcreClasses, CaselessClassRetriesBothForms) {
    // The arguments of class_matches after the items are: class negated, caseless, code point,
    // utf. 0xE9 has the uppercase form 0xC9, which is Lu, yet the caseless call must still fail.
    std::vector<Item> upper{prop("Lu")};
    EXPECT_FALSE(class_matches(upper, false, true, 0xE9, true));  // [\p{Lu}] with i: properties keep their case
    EXPECT_FALSE(class_matches(upper, false, false, 0xE9, true));
    // Unlike \p{Lu}, [[:upper:]] does follow the caseless flag: 'a' matches through its other case
    // 'A'.
    std::vector<Item> posix;
    ASSERT_TRUE(posix_items(name("upper"), posix));
    EXPECT_TRUE(class_matches(posix, false, true, 'a', false));
    std::vector<Item> alpha;
    ASSERT_TRUE(posix_items(name("alpha"), alpha));
    EXPECT_FALSE(class_matches(alpha, false, false, 0xE9, true));  // POSIX classes stay ASCII
    EXPECT_FALSE(posix_items(name("foo"), alpha));
    // The fourth member negates the item, and the class is negated as well. For '5' the item fails
    // and the class turns that into a match; for 'x' the item holds and the class refuses it.
    std::vector<Item> not_digit{Item{Kind::Digit, 0, 0, true}};
    EXPECT_TRUE(class_matches(not_digit, true, false, '5', false));  // [^\D]
    EXPECT_FALSE(class_matches(not_digit, true, false, 'x', false));
}

TEST(PcreClasses, CaseMappingAndWordChars) {
    EXPECT_EQ(to_lower(0xC9), 0xE9u);
    EXPECT_EQ(to_upper(0xE9), 0xC9u);
    // The mapping gives one code point for one code point, so U+0130 becomes a plain 'i' with no
    // combining dot after it.
    EXPECT_EQ(to_lower(0x130), 0x69u);
    EXPECT_EQ(to_upper(0x101), 0x100u);  // the alternating runs of Latin Extended-A
    EXPECT_EQ(to_lower(0x100), 0x101u);
    EXPECT_EQ(to_lower(0x3A3), 0x3C3u);
    EXPECT_EQ(to_lower(0x4E2D), 0x4E2Du);
    // The two values differ only in bit 0x20, as 'A' and 'a' do, so a fold that flipped that bit
    // outside the letters would join them.
    EXPECT_EQ(fold(0xA9), 0xA9u);  // byte 0xA9 and 0x89 do not fold together
    EXPECT_EQ(fold(0x89), 0x89u);
    EXPECT_TRUE(is_word_char(0xE9, true));
    // U+00C3 is a letter, but in byte mode 0xC3 is just a byte and not a word character.
    EXPECT_FALSE(is_word_char(0xC3, false));
    EXPECT_TRUE(is_word_char('_', false));
}
