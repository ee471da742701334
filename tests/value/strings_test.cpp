#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ops/types.h"
#include "value/pval.h"
#include "value/utf8.h"

using namespace tavun;

namespace {

AppendBuffer* buffer_of(Pval v) { return value::append_buffer_of(v); }

TEST(Strings, TagWordsAndBlockLayout) {
    Pval s7 = tavun_pval_string("abcdefg", 7);
    EXPECT_EQ(s7.tag, 0x70100000005ULL);
    EXPECT_EQ(std::memcmp(&s7.payload, "abcdefg", 7), 0);
    EXPECT_EQ(s7.payload >> 56, 0u);  // the spare payload byte is zero

    Pval s8 = tavun_pval_string("abcdefgh", 8);
    EXPECT_EQ(s8.tag, 5u);
    const TavunString* h = value::string_block(s8);
    EXPECT_EQ(h->length, 8u);
    EXPECT_EQ(h->buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<const char*>(h) + 24, h->data);  // bytes at offset 24
    EXPECT_EQ(sizeof(TavunString), 24u);                         // three words
    EXPECT_EQ(value::string_bytes(s8), "abcdefgh");

    Pval empty = tavun_pval_string("x", 0);
    EXPECT_EQ(empty.tag, 0x100000005ULL);
    EXPECT_EQ(empty.payload, 0u);
    EXPECT_EQ(value::string_bytes(empty), "");

    // NUL bytes are ordinary bytes, inline and in blocks.
    Pval nul = value::from_str(std::string_view("a\0b", 3));
    EXPECT_EQ(value::string_bytes(nul), std::string_view("a\0b", 3));
    Pval nul_long = value::from_str(std::string_view("a\0b\0c\0d\0e", 9));
    EXPECT_EQ(value::string_length(nul_long), 9u);
}

TEST(Strings, InlineBytesTakeNothingFromNeighbours) {
    // Each short length, cut from the middle of a larger buffer whose other
    // bytes are all set: the payload holds exactly the bytes, zeros above.
    const char buf[] = "\xff\xfe\x01\x02\x03\x04\x05\x06\x07\xfd\xfc";
    for (size_t n = 1; n <= 7; ++n) {
        Pval v = value::from_str(std::string_view(buf + 2, n));
        ASSERT_TRUE(value::is_inline_string(v)) << n;
        uint64_t want = 0;
        std::memcpy(&want, buf + 2, n);
        EXPECT_EQ(v.payload, want) << n;
        EXPECT_EQ(v.tag, make_tag(TAVUN_T_STRING, TAVUN_AUX_INLINE_STRING | static_cast<uint32_t>(n) << 8)) << n;
        EXPECT_EQ(value::string_bytes(v), std::string_view(buf + 2, n)) << n;
    }
}

TEST(Strings, ReadersClampInlineLength) {
    // A hand-made inline tag with an impossible length reads as 7 bytes.
    Pval v{0x0706050403020100ULL, make_tag(TAVUN_T_STRING, 1 | (200u << 8))};
    EXPECT_EQ(value::string_bytes(v).size(), 7u);
    Pval null_block{0, TAVUN_T_STRING};
    EXPECT_EQ(value::string_bytes(null_block), "");
    Pval five = value::integer(5);
    EXPECT_EQ(value::string_bytes(five), "");
}

TEST(Strings, AppendBufferGrowth) {
    Pval s = value::from_str("1234567");
    s = value::concat_values(s, "8");
    ASSERT_EQ(s.tag, 5u);
    EXPECT_EQ(buffer_of(s), nullptr);  // one piece, no buffer yet

    s = value::concat_values(s, "9");
    ASSERT_NE(buffer_of(s), nullptr);
    // Made by appending: a header of its own pointing into the buffer.
    EXPECT_EQ(s.tag, 5u);
    EXPECT_EQ(value::string_block(s)->data, buffer_of(s)->bytes());
    EXPECT_EQ(value::string_length(s), 9u);
    EXPECT_EQ(buffer_of(s)->capacity, 9u);

    s = value::concat_values(s, "a");
    AppendBuffer* b = buffer_of(s);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 20u);
    for (int i = 0; i < 10; i++) {
        const Pval before = s;
        s = value::concat_values(s, "x");
        EXPECT_EQ(buffer_of(s), b) << "append " << i << " should be in place";
        EXPECT_NE(s.payload, before.payload) << "every appended result is a new header";
        EXPECT_EQ(value::string_length(before), 10u + i) << "the left value keeps its length";
    }
    EXPECT_EQ(b->used.load(), 20u);
    s = value::concat_values(s, "y");
    EXPECT_EQ(buffer_of(s)->capacity, 42u);
    EXPECT_EQ(value::string_bytes(s), "123456789axxxxxxxxxxy");
}

TEST(Strings, TwoAppendsToOneValueGetSeparateBytes) {
    Pval base = value::concat_values(value::concat_values(value::from_str("abcdefgh"), "i"), "j");
    Pval first = value::concat_values(base, "1");
    Pval second = value::concat_values(base, "2");
    EXPECT_EQ(value::string_bytes(base), "abcdefghij");
    EXPECT_EQ(value::string_bytes(first), "abcdefghij1");
    EXPECT_EQ(value::string_bytes(second), "abcdefghij2");
    EXPECT_EQ(buffer_of(first), buffer_of(base));
    EXPECT_NE(buffer_of(second), buffer_of(base));
}

TEST(Strings, NonStringLeftCountsAsEmptyAndShortResultsStayInline) {
    Pval r = value::concat_values(value::integer(9), "abc");
    EXPECT_TRUE(value::is_inline_string(r));
    EXPECT_EQ(value::string_bytes(r), "abc");
    Pval joined = value::concat_bytes("abc", "defg");
    EXPECT_TRUE(value::is_inline_string(joined));
    EXPECT_EQ(value::string_bytes(joined), "abcdefg");
}

// An inline string and a few bytes: the result is exactly the value made
// from the joined bytes (inline with zero spare bytes up to 7, a block from
// 8), whatever the left value's spare payload bytes hold.
TEST(Strings, ShortConcatenationsAreTheJoinedBytes) {
    const std::string pool("k\0y-9\xff" "78ab", 11);
    for (size_t n = 0; n <= 7; n++)
        for (size_t m = 0; m <= 9; m++) {
            const std::string a = pool.substr(0, n), b = pool.substr(11 - m, m);
            Pval left = value::from_str(a);
            if (n) left.payload |= ~uint64_t{0} << (8 * n) & ~(uint64_t{0xFF} << 56);  // stray spare bytes
            Pval r = value::concat_values(left, b);
            EXPECT_EQ(value::string_bytes(r), a + b) << n << "+" << m;
            if (n + m <= 7) {
                Pval want = value::from_str(a + b);
                EXPECT_EQ(r.tag, want.tag) << n << "+" << m;
                EXPECT_EQ(r.payload, want.payload) << n << "+" << m;
            } else {
                EXPECT_FALSE(value::is_inline_string(r)) << n << "+" << m;
            }
        }
}

TEST(Strings, ThreadsAppendingToSharedBufferLoseNoBytes) {
    // Every thread appends its own letter to the same base value again and
    // again; the compare-and-swap lets exactly one extension win per mark,
    // the others copy, and no result may contain another thread's bytes.
    Pval base = value::concat_values(value::concat_values(value::from_str("basebase"), "+"), "+");
    constexpr int THREADS = 8, ROUNDS = 2000;
    std::vector<std::thread> threads;
    std::vector<int> bad(THREADS, 0);
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            char c = static_cast<char>('a' + t);
            for (int i = 0; i < ROUNDS; i++) {
                Pval s = base;
                std::string expect(value::string_bytes(base));
                for (int k = 0; k < 5; k++) {
                    s = value::concat_values(s, std::string_view(&c, 1));
                    expect += c;
                }
                if (value::string_bytes(s) != expect) bad[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
    EXPECT_EQ(value::string_bytes(base), "basebase++");
}

// The one White_Space trim the header, query, path, curl and date readers
// share: every White_Space character at either end goes, well-formed only.
TEST(Strings, WhiteSpaceTrim) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {" \t\n\v\f\rabc \t", "abc"},
        {"\xC2\x85\xC2\xA0" "a b\xE1\x9A\x80", "a b"},
        {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
        {"   ", ""},
        {"", ""},
        // No White_Space: NUL, U+200B, U+FEFF.
        {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
        {"\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF"},
        // An overlong space and a cut U+3000 are ill-formed, not spaces.
        {"\xC0\xA0k\xE3\x80", "\xC0\xA0k\xE3\x80"},
        {"\x80 m \x80", "\x80 m \x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(value::utf8::trim_white_space(c.in), c.out) << c.in;
}

TEST(Strings, TypeNames) {
    EXPECT_STREQ(ops::operand_type_name(9), "object");
    EXPECT_STREQ(value::type_name_or_value(9), "value");
    EXPECT_STREQ(ops::operand_type_name(0), "null");
    EXPECT_STREQ(value::type_name_or_value(6), "array");
}

TEST(Strings, ReferenceCells) {
    Pval* cell = tavun_ref_new(value::integer(7));
    Pval r = tavun_pval_reference(cell);
    EXPECT_EQ(type_code(r), 21u);
    EXPECT_EQ(value::int_of(*cell), 7);
}

TEST(Strings, DebugForm) {
    struct Case {
        Pval v;
        const char* text;
    } cases[] = {
        {value::null(), "null"},
        {value::boolean(true), "bool(true)"},
        {value::integer(-3), "int(-3)"},
        {value::floating(0.1), "float(0.1)"},
        {value::floating(1e25), "float(1.0E+25)"},
        {value::from_str("hi"), "string(\"hi\")"},
        {Pval{0, TAVUN_T_ARRAY}, "array(0)"},
        {Pval{0, TAVUN_T_OBJECT}, "object(null)"},
        {Pval{77, TAVUN_T_STREAM}, "Pval(type=26, payload=77)"},
        {value::absent(), "Pval(type=0, payload=0)"},
    };
    for (const Case& c : cases) EXPECT_EQ(value::debug_form(c.v), c.text);
}

}  // namespace
