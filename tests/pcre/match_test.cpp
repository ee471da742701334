// preg_match and preg_match_all against php-cli over the edge cases of the
// matcher, the classes and the front end; the engine's deliberate
// departures are checked against their own expected outcomes.
#include <gtest/gtest.h>

#include "pcre/pcre.h"
#include "support.h"

using namespace pcre_test;

namespace {

struct Case {
    const char* pattern;
    std::string subject;
    int64_t flags = 0;
    int64_t offset = 0;
    bool all = false;
    // A deliberate departure from php-cli: why, and our outcome as a PHP
    // expression of [matches, result, preg_last_error(), warning] that
    // php-cli dumps for the comparison.
    const char* departure = nullptr;
    const char* ours = nullptr;
};

const std::vector<Case> CASES = {
    // front end: $matches shapes, flags, offsets, errors
    {"/(a)(b)?/", "a"},
    {"/(a)(b)?/", "a", 512},
    {"/(a)(b)?/", "a", 256},
    {"/(?<y>\\d+)/", "x12"},
    {"/a/u", "\xff"},
    {"/a/u", "\xc3\xa9" "a", 0, 1},
    {"/a/", "abc", 0, 10},
    {"/c/", "abc", 0, -1},
    // a subject searched from an offset must be valid UTF-8 only from the
    // character the pattern's lookbehind may reach back to (one for \b)
    {"/(a)/u", "\xff" "abc", 0, 1},
    {"/a/u", "\xff" "aa\xff", 0, 1, true},
    {"/a/u", "\xff\xff" "aa", 0, 2, true},
    {"/\\ba/u", "\xff" "a", 0, 1},
    {"/\\Ba/u", "\xff" "ba", 0, 2},
    {"/(?<=bc)x|(?<=a)x/u", "\xff" "bcx", 0, 3},
    {"/(?<=bc)x/u", "\xff" "bcx", 0, 2},
    {"/(?<=..)a/u", "\xff\xc3\xa9" "a", 0, 3},
    {"/(?<=.)a|\\Ga/u", "\xff\xc3\xa9" "a", 0, 3, true},
    {"/^a/mu", "\xff\na", 0, 2},
    {"/^a/mu", "\xff" "a", 0, 1},
    {"/.a/u", "\xff\xc3\xa9" "a", 0, 1},
    {"/a/u", "\xff\xc3\xa9" "a", 0, 2},
    {"/a/u", "\xc3\xa9\xff" "a", 0, 1, true},
    // the offset is checked before the subject's UTF-8
    {"/(a)/u", "\xff", 0, 5},
    {"/(a)/u", "\xff", 0, 5, true},
    {"/(a)/u", "\xc3\xa9", 0, 3, true},
    {"/(a)/u", "\xc3\xa9", 0, -1, true},
    {"/(/", "x"},
    {"abc", "x"},
    {"/\\d/", "a1b2", 0, 0, true},
    {"/\\d/", "abc", 0, 0, true},
    {"//", "ab", 0, 0, true},
    {"/(?<n>a)|b/", "ab", 2, 0, true},
    {"/(a)|b/", "ab", 256 | 2, 0, true},
    {"/(a)|(b)/", "ab", 512, 0, true},
    // flag bits above the low byte (the order) are ignored
    {"/a/", "aa", 1024 | 2, 0, true},
    {"/a/", "a", 0x10000 | 256},
    // the backtrack limit: false, with the matches found before it in the
    // order asked for
    {"/(?<n>x)|(a+)+[bc]/", "x x aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0, true},
    {"/(?<n>x)|(a+)+[bc]/", "x x aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 256 | 512, 0, true},
    {"/(?<n>x)|(a+)+[bc]/", "x x aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 2, 0, true},
    {"/(?<n>x)|(a+)+[bc]/", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0, true},
    {"/(?<n>x)|(a+)+[bc]/", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 2, 0, true},
    {"/x*/", "", 0, 0, true},
    {"/\\w+/u", "h\xc3\xa9llo w\xc3\xb6rld", 256, 0, true},
    // $matches built entry by entry: names before numbers, unset groups at
    // the end and in the middle, every flag form, empty matches, no match
    {"/(?<a>x)(?<b>y)?(z)?/", "xzx yx", 0, 0, true},
    {"/(?<a>x)(?<b>y)?(z)?/", "xzx yx", 256, 0, true},
    {"/(?<a>x)(?<b>y)?(z)?/", "xzx yx", 512, 0, true},
    {"/(?<a>x)(?<b>y)?(z)?/", "xzx yx", 256 | 512, 0, true},
    {"/(?<a>x)(?<b>y)?(z)?/", "xzx yx", 2, 0, true},
    {"/(?<a>x)(?<b>y)?(z)?/", "xzx yx", 2 | 256 | 512, 0, true},
    {"/(?<a>x)(?<b>y)?(z)?/", "xz"},
    {"/(?<a>x)(?<b>y)?(z)?/", "x", 256},
    {"/(?<a>x)(?<b>y)?(z)?/", "x", 512},
    {"/(?<a>a)(?<b>b)(?<c>c)(?<d>d)(?<e>e)/", "abcde"},
    {"/(?<a>a)(?<b>b)(?<c>c)(?<d>d)(?<e>e)/", "abcde abcde", 0, 0, true},
    {"/(?<a>a)(?<b>b)(?<c>c)(?<d>d)(?<e>e)/", "abcde abcde", 2, 0, true},
    {"/(a)(?<n>b)/", "zz", 0, 0, true},
    {"/(a)(?<n>b)/", "zz", 2, 0, true},
    {"/x*/u", "\xc3\xa9x\xc3\xa9", 256, 0, true},
    {"/(x)*/u", "\xc3\xa9x\xc3\xa9", 2 | 256 | 512, 0, true},
    {"/(\xc3\xa9)|(b)/u", "a\xc3\xa9" "b\xc3\xa9", 256, 1, true},
    {"/./u", "a\xc3\xa9" "b", 256, 1, true},
    {"/(\\d)(\\d)?/", "1 23 4", 2, -4, true},
    {"/\\w{8,}/", "short longer-than-seven abcdefgh", 256, 0, true},
    // a name given to several groups (J): one key, placed at its first
    // group, holding the last of its groups in the array; a back reference
    // compares the first of them that is set
    {"/(?<n>a)(?<m>c)?|(?<n>b)/J", "ab", 0, 0, true},
    {"/(?<n>a)(?<m>c)?|(?<n>b)/J", "ab", 2, 0, true},
    {"/(?<n>a)(?<m>c)?|(?<n>b)/J", "ab", 256 | 512, 0, true},
    {"/(?<n>a)(?<m>c)?|(?<n>b)/J", "b", 512},
    {"/(?J)(?<n>a)?(?<n>b)/", "b"},
    {"/(?<n>a)(?<n>b)\\k<n>/J", "abb aba", 0, 0, true},
    {"/(?:(?<n>a)|(?<n>b))\\k<n>/iJ", "bB ba aA", 0, 0, true},
    {"/(?:(?<n>a)|(?<n>b))(?P=n)\\g{n}/J", "bbb aaa", 0, 0, true},
    {"/(?<n>a)?(?<n>b)?\\k<n>/J", "x"},
    // branch reset groups: each branch numbers its groups from the same
    // number, those after go on from the highest
    {"/(?|(a)(c)|(b))(d)/", "acd bd", 0, 0, true},
    {"/(?|(?<n>a)|(b))\\1/", "aa bb", 0, 0, true},
    {"/(?|(?:(x)|(y))|(z))/", "xyz", 2, 0, true},
    {"/(?|a|(b)(c))\\1/", "bcb a"},
    // matcher
    {"/^b/m", "a\nb"},
    {"/^/m", "a\n", 0, 0, true},
    {"/^/m", "a\n\nb\n", 0, 0, true},
    {"/^$/m", "a\n\n", 0, 0, true},
    {"/^.*$/m", "x\ny\n", 0, 0, true},
    {"/a$/", "a\n"},
    {"/a$/D", "a\n"},
    {"/a$/mD", "a\nb"},
    {"/\\Aa/", "aa", 0, 1},
    {"/\\Ga/", "baa", 0, 1, true},
    {"/(a)|b/", "b"},
    {"/(a)*/", "aa"},
    {"/(?:a|)*x/", "aaay"},
    {"/(?!(a))b/", "b"},
    {"/(?=(a))a/", "a"},
    {"/(?>a*)a/", "aaa"},
    {"/a*+a/", "aaa"},
    {"/a*a/", "aaa"},
    {"/(a)\\1/i", "aA"},
    {"/(a)|b\\1/", "b"},
    {"/\\2(a)/", "aa"},
    {"/(/", "a", 0, 0, true},
    {"/(a)(?<n>b)/u", "\xff", 0, 0, true},
    {"/(a)/u", "\xff", 2, 0, true},
    {"/(a)/u", "\xc3\xa9", 0, 1, true},
    {"/(a)/", "abc", 0, 10, true},
    {"/\\x{e9}/iu", "\xc3\x89"},
    {"/\xc3\xa9/i", "\xc3\x89"},
    // caseless: without u only ASCII letters have cases; with u characters
    // match when they fold together (final sigma, micro sign, theta
    // symbol), in classes and back references too
    {"/\xc9|[\xe0-\xe9]|(\xc8)\\1/i", "\xe9\xc9\xc8\xe8", 0, 0, true},
    {"/\xcf\x83+/iu", "\xcf\x82\xce\xa3\xcf\x83"},
    {"/(\xcf\x82)\\1|\xc2\xb5/iu", "\xce\xa3\xcf\x83\xce\x9c", 0, 0, true},
    {"/[\xe1\xb2\x80][\xcf\xb4]/iu", "\xd0\x92\xcf\x91"},
    {"/[\xce\xb8]{3}/iu", "\xce\x98\xcf\x91\xcf\xb4"},
    {"/x*/", ""},
    {"/(a+|b+)*c/", "aabbabc"},
    {"/(\\w+)\\s(\\w+)/", "hello world foo"},
    {"/a{2,3}?b/", "aaab"},
    {"/(a|ab)(c|bcd)(d*)/", "abcd"},
    {"/[a-c]+?x|b/", "abcb"},
    {"/(?i)ab|c/", "ABC", 0, 0, true},
    {"/(a(?i)b)c/", "aBc"},
    {"/(a(?i)b)c/", "aBC"},
    {"/a.c/s", "a\nc"},
    {"/a.c/", "a\nc"},
    {"/\\bfoo\\b/", "a foo b"},
    {"/\\Bo\\B/", "foo"},
    {"/a\\Z/", "a\n"},
    {"/a\\z/", "a\n"},
    {"/\\R/", "a\r\nb", 0, 0, true},
    {"/(?<=a)b/", "ab cb", 0, 0, true},
    {"/(?<!a)b/", "ab cb", 0, 0, true},
    {"/(?P<w>o)(?P=w)/", "foo"},
    {"/(?<q>['\"]).*?\\k<q>/", "say 'hi' now"},
    {"/a(?#comment)b/", "ab"},
    {"/a b # c\n c/x", "abc"},
    // white space (x) and (?#) comments stand between an atom, its
    // quantifier and the suffix without separating them
    {"/a* +/x", "aa", 0, 0, true},
    {"/a* ?/x", "aa", 0, 0, true},
    {"/a+ # c\n +a/x", "aaa"},
    {"/a(?#c){2}(?#d)?b/", "aab"},
    {"/a*(?#c)+/", "aa", 0, 0, true},
    {"/ {2}b/x", "{2}b"},
    {"/a*? +/x", "aa"},
    {"/[[:upper:]]+/", "abCDe"},
    {"/[^[:alpha:]]/", "ab1"},
    {"/a{,3}/", "a{,3}"},
    {"/a{2}\\{3}/", "aa{3}"},
    {"/[[:^alpha:]]+/", "ab1-2c"},
    {"/[[:alpha:]]+/u", "1\xc3\xa9t\xc3\xa9"},
    {"/[[:^alpha:]]/u", "ab\xc3\xa9"},
    {"/[[:upper:]]/u", "a\xc3\x89"},
    {"/[[:alnum:]]+/u", "-\xc3\xa9" "1\xe4\xb8\xad-"},
    {"/[[:space:]]/u", "a\xe3\x80\x80"},
    {"/[[:word:]]+/u", "-\xe4\xb8\xad_x-"},
    {"/[[:blank:]]/u", "a\xc2\xa0"},
    // in u mode every POSIX class but xdigit is a Unicode one
    {"/[[:punct:]]/u", "!$\xc2\xa2\xc2\xa1\xe2\x80\x94\xe2\x82\xac", 0, 0, true},
    {"/[[:graph:]]/u", " a\xc2\xa0\xc2\xad\xe1\xa0\x8e\xe2\x81\xa6\xcc\x81", 0, 0, true},
    {"/[[:print:]]/u", "\x01 \xc2\xa0\xe1\xa0\x8e\xe2\x80\xa8", 0, 0, true},
    {"/[[:cntrl:]]/u", "\x01\xc2\x85\xe2\x80\x8b", 0, 0, true},
    {"/[[:xdigit:]]+/u", "f\xef\xbc\xa6", 0, 0, true},
    {"/[[:^alnum:]]+/u", "a\xc3\xa9-\xe4\xb8\xad\xd9\xa3_ ", 0, 0, true},
    {"/[[:^punct:][:digit:]]+/u", "\xd9\xa3\xc2\xb2!", 0, 0, true},
    {"/[[:upper:]][[:lower:]]/iu", "aA Aa", 0, 0, true},
    {"/[[:space:]]/u", "\xe1\xa0\x8e\x0b"},
    {"/[[:^digit:][:upper:]]+/i", "12aB-3"},
    {"/[]a]+/", "]a]"},
    {"{a{1}b}", "ab"},
    {"(a(b)c)", "abc"},
    // \N of two or more digits: a back reference when that many groups
    // were opened before it, otherwise octal (three digits at most)
    {"/\\x41\\101\\cA/", "AA\x01"},
    {"/(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10/", "abcdefghijj"},
    {"/(a)(b)(c)(d)(e)(f)(g)(h)(i)\\10(j)/", "abcdefghi\x08j"},
    {"/(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\19/", "abcdefghij\x01" "9"},
    {"/\\1234\\3777/", "S4\xff" "7"},
    {"/[\\1\\18\\9]+/", "\x01" "89"},
    {"/\\400\\o{777}/u", "\xc4\x80\xc7\xbf"},
    {"/[\\o{101}-\\o{103}]+/", "ABCD"},
    {"/\\0123/", "\n3"},
    {"/[\\d-z]+/", "1-z", 0, 0, false, "a - after a class escape is a literal", "[['1-z'], 1, 0, null]"},
    {"/(a)(?:b(c))?/", "a", 512},
    // classes and properties
    {"/\\d/", "\xc2\xb2"},
    {"/\\d/u", "\xc2\xb2\xd9\xa3", 0, 0, true},
    {"/\\w+/u", "a\xcd\x85\xe2\x85\xab_", 0, 0, true},
    {"/\\s/u", "\xe1\xa0\x8e\xe2\x80\xa8", 0, 0, true},
    {"/\\b\\w/u", "\xcd\x85" "a\xe2\x85\xab", 0, 0, true},
    {"/\\w/u", "\xc3\xa9\xe4\xb8\xad", 0, 0, true},
    {"/\\w/", "\xc3\xa9"},
    {"/\\s/", "\xa0"},
    {"/\\s/u", "\xc2\xa0\xe3\x80\x80", 0, 0, true},
    {"/\\h/u", "\xe1\xa0\x8e"},
    {"/\\p{Lu}/u", "\xc3\x89\xc3\xa9", 0, 0, true},
    {"/\\p{Han}/u", "\xe3\x80\x87\xf0\xa0\x80\x80", 0, 0, true},
    {"/\\p{S}/u", "\xf0\x9f\x98\x80"},
    {"/\\p{P}/", "_$"},
    {"/\\pL+/", "ab1"},
    {"/[[:upper:]]/i", "a"},
    {"/[[:alpha:]]/u", "\xc3\xa9"},
    {"/[^\\D]+/", "a12b"},
    {"/\\b\xc3\xa9/u", "\xc3\xa9"},
    {"/\\b\xc3\xa9/", "\xc3\xa9"},
    {"/\\p{Greek}+/u", "\xce\xb1\xce\xb2x"},
    // general categories, scripts (bare names among the script extensions),
    // loosely written names; properties keep their case under i
    {"/\\p{Lt}/u", "a\xc7\x85" "A", 0, 0, true},
    {"/\\p{Lt}/iu", "a\xc7\x85" "A\xc7\x86", 0, 0, true},
    {"/[\\p{Lu}x]/iu", "aA\xc3\xa9X", 0, 0, true},
    {"/\\p{Ll}/i", "aA\xb5\xdf", 0, 0, true},
    {"/\\P{Lu}/iu", "aA1", 0, 0, true},
    {"/\\p{Nd}+/u", "1\xc2\xb2\xd9\xa3\xe2\x85\xab", 0, 0, true},
    {"/\\p{Lm}|\\p{Mn}|\\p{Cf}/u", "a\xca\xb0" "e\xcc\x81\xe2\x80\x8b", 0, 0, true},
    {"/\\p{Arabic}/u", "\xd8\xa8\xd8\x8c\xd9\xa3", 0, 0, true},
    {"/\\p{sc=Arabic}/u", "\xd8\xa8\xd8\x8c\xd9\xa3", 0, 0, true},
    {"/\\p{Common}\\p{Hira}\\p{Kana}/u", "\xe3\x83\xbc\xe3\x83\xbc\xe3\x83\xbc"},
    {"/\\p{Thai}+\\p{old italic}/u", "\xe0\xb8\x81\xf0\x90\x8c\x80"},
    {"/\\p{Xan}\\p{Xwd}\\p{Xsp}\\p{Xuc}/u", "a_\t@"},
    {"/\\p{Xps}+/", "\x0b\x85\xa0"},
    {"/\\p{lu}\\p{L&}\\p{ascii}\\p{alpha}/u", "AaZb"},
    {"/\\p{Latin}/", "A\xaa\xd7", 0, 0, true},
    {"/\\p{Cn}\\p{Co}/u", "\xcd\xb8\xee\x80\x80"},
    // binary properties and bidirectional classes
    {"/\\p{Hex}+|\\p{Emoji}|\\p{Math}/u", "fF9\xef\xbc\xa6g+\xf0\x9f\x98\x80", 0, 0, true},
    {"/\\p{Bidi_M}/u", "(\xe2\x85\x80\xe2\x88\x81<", 0, 0, true},
    {"/\\p{bc=AL}+|\\p{bidi class=EN}/u", "\xd8\xa8\xd8\x8c" "1a", 0, 0, true},
    {"/[\\p{Lu}\\d]+/u", "AB12cd"},
};

}  // namespace

TEST(PregMatch, AgreesWithPhpCli) {
    TAVUN_REQUIRE_PHP();
    std::string script;
    for (const Case& c : CASES) {
        if (c.departure)
            script += std::string("var_dump(") + c.ours + "); echo \"--\\n\";\n";
        else
            script += php_line(c.all, c.pattern, c.subject, c.flags, c.offset);
    }
    std::vector<std::string> expect = php_blocks(tavun_test::php_run(script));
    ASSERT_EQ(expect.size(), CASES.size());
    for (size_t k = 0; k < CASES.size(); ++k) {
        const Case& c = CASES[k];
        EXPECT_EQ(ours(c.all, c.pattern, c.subject, c.flags, c.offset), expect[k])
            << (c.all ? "preg_match_all " : "preg_match ") << c.pattern << " on " << tavun_test::php_quote(c.subject)
            << (c.departure ? std::string(" (departure: ") + c.departure + ")" : std::string());
    }
}
