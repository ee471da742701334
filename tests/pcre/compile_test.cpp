// The compiler's error texts and offsets against php-cli, and the shape of
// compiled patterns.
#include <gtest/gtest.h>

#include "pcre/pcre.h"
#include "oracle.h"

using namespace tavun;

namespace {

// A row with only a pattern must give the same text as php-cli. A row that sets `departure` must
// set `ours` too, because the test compares a std::string with it and a null pointer there is
// undefined behaviour.
struct ErrorCase {
    // A std::string rather than a char pointer, so that a pattern can hold NUL bytes; such a row
    // has to give its length, or the literal would end at the first NUL.
    std::string pattern;
    // A deliberate departure: why, and our message ("" when we compile it).
    const char* departure = nullptr;
    const char* ours = nullptr;
};

// Offsets count from just after the opening delimiter: the body (?#abc is 6 bytes long, so an
// error at its end is at offset 6, and in (?<>a) the place after the > is offset 4. Patterns that
// compile belong here too and expect an empty text. Regex backslashes are doubled for C++, and a
// literal is split after a hex escape when the next character is itself a hex digit, as in "\x0b"
// "a/".
const std::vector<ErrorCase> ERRORS = {
    {""},
    {"   "},
    {"abc"},
    {"\\a\\"},
    {std::string("\0a\0", 3)},
    {"/abc"},
    {"(abc"},
    {"{abc"},
    {"[abc"},
    {"<abc"},
    {"\x0b" "a/"},
    {"\x0b/a/\x0b"},
    {"/a/e"},
    {"/a/\xe9"},
    {"/a/\t"},
    {"/a/k"},
    {"/a/ J"},
    {"/a/u\x0a"},
    {"/\xff/u", "one text for every UTF-8 fault of a pattern", "UTF-8 error: invalid pattern"},
    {"/a)/"},
    {"/(a/"},
    {"/((a)/"},
    {"/*a/"},
    {"/a**/"},
    {"/a*?+/"},
    {"/a|*/"},
    {"/(?:+)/"},
    {"/a{3,2}/"},
    {"/a{99,1}/"},
    {"/(?#abc/", "the comment error keeps its own wording", "missing ) at end of (?# comment at offset 6"},
    {"/(?/", "(? at the end is an unrecognized character at the body length",
     "unrecognized character after (? or (?- at offset 2"},
    {"/(?|a)/"},
    {"/(?|a/"},
    {"/(?|(?<n>a)|(?<m>b))/"},
    {"/(?|(?<n>a)|(?<n>b))/"},
    {"/(?|(a)|(b))\\2/"},
    {"/(?i|a)/"},
    {"/(?(1)a)/", "conditional groups are not supported", "unrecognized character after (? or (?- at offset 2"},
    {"/(?R)/", "recursion is not supported", "unrecognized character after (? or (?- at offset 2"},
    {"/(?1)(a)/", "subroutine calls are not supported", "unrecognized character after (? or (?- at offset 2"},
    {"/(?&n)/", "subroutine calls are not supported", "unrecognized character after (? or (?- at offset 2"},
    {"/(?iQ)/"},
    {"/(?i/", "an option setting cut off by the end is unrecognized", "unrecognized character after (? or (?- at offset 3"},
    {"/(?Pa)/"},
    {"/(?P/", "(?P at the end is unrecognized", "unrecognized character after (?P at offset 3"},
    {"/(?<n>a)(?<n>b)/"},
    {"/(?<n>a)(?<n>b)/J"},
    {"/(?<n>a)(?J)(?<n>b)/"},
    {"/(?:(?J)(?<n>a))(?<n>b)/"},
    {"/(?J)(?<n>a)(?-J)(?<n>b)/"},
    {"/(?J)(?:(?-J)(?<n>a))(?<n>b)/"},
    {"/(?<>a)/", "name errors point after the terminator", "subpattern name expected at offset 4"},
    {"/(?<a-b>x)/", "name errors point after the offending character",
     "syntax error in subpattern name (missing terminator?) at offset 5"},
    {"/(?<ab/"},
    {"/(?P=)/", "name errors point after the terminator", "subpattern name expected at offset 5"},
    {"/[a/"},
    {"/[^]/"},
    {"/[]/"},
    {"/[z-a]/"},
    {"/[\\x{41}-\\x{40}]/u"},
    {"/[[:foo:]]/"},
    {"/x[[:foobar:]]/"},
    {"/[[:^foo:]]/"},
    {"/[[:^alpha:]]/"},
    {"/\\/"},
    {"/a\\/"},
    {"/\\K/", "\\K is refused", "\\K is not supported at offset 2"},
    {"/\\kx/"},
    {"/\\x{41/", "a missing brace has its own text at the place the brace was expected",
     "missing terminating } in \\x{} at offset 5"},
    {"/\\x{123456789}/u", "more than 8 digits end where the brace was expected",
     "missing terminating } in \\x{} at offset 11"},
    {"/\\x{100}/"},
    {"/[\\x{100}]/"},
    {"/a{2}{3}/"},
    {"/a*{2}/"},
    {"/a{2}?{3,4}/"},
    {"/a{2} {3}/x"},
    {"/{2}b/"},
    {"/a|{2}/"},
    {"/(?i){2}/"},
    {"/(?#c){2}/"},
    {"/a * * /x"},
    {"/^*/"},
    {"/^{2}/"},
    {"/$?/"},
    {"/a\\b+/"},
    {"/\\A{1,}/"},
    {"/\\G*/"},
    {"/\\z # c\n */x"},
    {"/(?=a)*/"},
    {"/a{2}{,3}/"},
    {"/\\p{Thai}/u"},
    {"/\\p{}/"},
    {"/\\p{Xx}/"},
    {"/\\p/"},
    {"/\\p{L/"},
    {"/\\p{Letter}/u"},
    {"/\\p{ ^Lu}/u"},
    {"/\\p{^ Lu}/u"},
    {"/\\p{Hrkt}/u"},
    {"/\\p{xdigit}/u"},
    {"/\\p{bc=Left_To_Right}/u"},
    {"/\\p{Other_Alphabetic}/u"},
    {"/\\p{gc=Lu}/u"},
    {"/\\p{sc:Hira}/u"},
    {"/\\p{aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}/u"},
    {"/\\p{aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}/u"},
    {"/\\p{a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a}/u"},
    {"/\\p{aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/u"},
    {"/\xc3\xa9)/u"},
    {"/\xe4\xb8\xad\xc3\xa9(/u"},
    {"/\xf0\x9f\x98\x80[z-a]/u"},
    {"/\xc3\xa9\\/u"},
    {"/(?<1a>x)/"},
    {"/(?'9'x)/"},
    {"/(?P<a1>x)/"},
    {"/a{,3}/"},
    {"/\\9/"},
    {"/\\81/"},
    {"/(a)\\8/"},
    {"/\\400/"},
    {"/[\\400]/"},
    {"/\\400/u"},
    {"/\\o/"},
    {"/\\ox/"},
    {"/\\o{}/"},
    {"/\\o{18}/"},
    {"/\\o{12/"},
    {"/\\o{400}/"},
    {"/\\o{4200000}/u"},
    {"/ab\\9/"},
    {"/\\3\\2(a)/"},
    {"/(a)|\\2/"},
    {"/(a)\\g2/"},
    {"/(a)\\g{2}/"},
    {"/(a)\\g0/"},
    {"/(a)\\g{0}/"},
    {"/(a)\\k<bcd>/"},
    {"/(a)(?P=bcd)/"},
    {"/(a)\\k{bcd}x/"},
    {"/(?<n>a)\\k<n>\\k<m>/u"},
    {"/\xc3\xa9\\k<m>/u"},
    {"/\\1(a)/"},
    {"/\\Q/"},
    {"/\\E/"},
    {"/(?<=a+)b/", "lookbehind bodies may have any length", ""},
    {"/(?<=a|bc)d/"},
};

// php-cli's warning text for each pattern (without the "preg_match(): "
// label and "Compilation failed: "), "" when it compiles.
std::vector<std::string> php_messages() {
    // One script handles the whole table in a single php run. error_clear_last() before each call
    // keeps an earlier warning from being reported for a pattern that compiles; the @ hides the
    // warning from the output while error_get_last() still returns it. The empty subject is
    // enough, since the wanted warnings come from compiling. Each text is followed by a "--" line
    // that php_blocks splits on.
    std::string script;
    for (const ErrorCase& c : ERRORS)
        script += "error_clear_last(); @preg_match(" + tavun_test::php_quote(c.pattern) +
                  ", ''); $e = error_get_last(); echo $e ? $e['message'] : '', \"\\n--\\n\";\n";
    std::vector<std::string> out;
    for (std::string& b : pcre_test::php_blocks(tavun_test::php_run(script))) {
        // At most one newline is cut, the one echoed ahead of the "--" separator.
        if (!b.empty() && b.back() == '\n') b.pop_back();
        // The longer prefix has to be tried first: the shorter one is its beginning, and would
        // match first and leave "Compilation failed: " in the text. The break makes sure that just
        // one prefix is removed. Errors found before the body is compiled, such as a bad
        // delimiter, carry the short one alone.
        for (const char* prefix : {"preg_match(): Compilation failed: ", "preg_match(): "})
            if (b.rfind(prefix, 0) == 0) {
                b = b.substr(std::string(prefix).size());
                break;
            }
        out.push_back(b);
    }
    return out;
}

}  // namespace

TEST(PcreCompile, ErrorTableAgreesWithPhpCli) {
    TAVUN_REQUIRE_PHP();
    std::vector<std::string> php = php_messages();
    // Texts and rows are paired by index, so one block too many or too few would shift the rows
    // after it; the test stops here instead of reporting a false mismatch for each.
    ASSERT_EQ(php.size(), ERRORS.size());
    for (size_t k = 0; k < ERRORS.size(); ++k) {
        const ErrorCase& c = ERRORS[k];
        pcre::Regex::Compiled r = pcre::Regex::compile(c.pattern);
        // An empty string stands for a successful compile on our side, the same sign php_messages
        // uses for no warning.
        std::string ours = r.regex ? "" : r.error;
        if (c.departure) {
            EXPECT_EQ(ours, c.ours) << tavun_test::php_quote(c.pattern) << " (departure: " << c.departure << ")";
            // The second half of a departure: php-cli must still say something else. For the
            // lookbehind (?<=a+) our text is empty, so php-cli has to report an error there; once
            // both agree, the row fails until its departure is removed.
            EXPECT_NE(php[k], c.ours) << tavun_test::php_quote(c.pattern) << ": php-cli now agrees; drop the departure";
        } else {
            EXPECT_EQ(ours, php[k]) << tavun_test::php_quote(c.pattern);
        }
    }
}

TEST(PcreCompile, TreeShapeAndHint) {
    using pcre::NodeKind;
    // Each literal character becomes a child of its own, so abc gives a Concat with 3 kids. The
    // hint is the character a match has to begin with, here 'a'.
    auto abc = pcre::Regex::compile("/abc/");
    ASSERT_TRUE(abc.regex);
    EXPECT_EQ(abc.regex->root->kind, NodeKind::Concat);
    EXPECT_EQ(abc.regex->root->kids.size(), 3u);
    EXPECT_TRUE(abc.regex->has_hint);
    EXPECT_EQ(abc.regex->hint, uint32_t('a'));
    // With the i modifier a match could begin with 'A' as well, so a single first character would
    // skip valid starts.
    EXPECT_FALSE(pcre::Regex::compile("/abc/i").regex->has_hint);
    // Bracket-style delimiters nest: the body is a{1}b, whose first kid is the Repeat. Ending at
    // the first closing brace would leave a{1 as the body and read b} as modifiers.
    auto braces = pcre::Regex::compile("{a{1}b}");
    ASSERT_TRUE(braces.regex);
    EXPECT_EQ(braces.regex->root->kids[0]->kind, NodeKind::Repeat);
    // The outer parentheses are delimiters and x is a modifier, so only (b) counts as a group.
    auto paren = pcre::Regex::compile("(a(b)c)x");
    ASSERT_TRUE(paren.regex);
    EXPECT_EQ(paren.regex->group_count, 1u);
    // A pattern made of one element has no Concat around it: the root is the class itself, and the
    // POSIX name adds two items to it.
    auto posix = pcre::Regex::compile("/[[:alpha:]]/");
    ASSERT_TRUE(posix.regex);
    EXPECT_EQ(posix.regex->root->items.size(), 2u);
    // Without a closing :] there is no POSIX name, so the class has five single members: [, :, a,
    // b and c.
    auto notposix = pcre::Regex::compile("/[[:abc]/");
    ASSERT_TRUE(notposix.regex);
    EXPECT_EQ(notposix.regex->root->items.size(), 5u);
    // Named and unnamed groups share one numbering. The plain (b) takes number 2, which makes z
    // group 3. Names are case-sensitive, so Y is not found.
    auto named = pcre::Regex::compile("/(?<y>a)(b)(?'z'c)/");
    ASSERT_TRUE(named.regex);
    EXPECT_EQ(named.regex->group_of("y"), std::optional<uint32_t>(1));
    EXPECT_EQ(named.regex->group_of("z"), std::optional<uint32_t>(3));
    EXPECT_EQ(named.regex->group_of("Y"), std::nullopt);
}
