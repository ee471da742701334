/*
 * Checks URL percent-coding, the storing of nested query fields, URL splitting and the repair of
 * invalid UTF-8. Expected results are fixed text, and most arrays are compared as var_export
 * output, which shows nesting, order and key types at once. For inputs where PHP should agree, the
 * same data is also turned into a PHP script and its output compared with that text or with the
 * runtime's own output. The fixed expectations need no php-cli. In the codec and URL tests the PHP
 * script and its counterpart are built in step, so both must list their results in the same order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump/dump.h"
#include "value/utf8.h"
#include "support/php_cli.h"
#include "tavun.h"
#include "stdlib_str/url.h"
#include "value/array.h"
#include "dump/export.h"

using namespace tavun;
using tavun_test::php_available;
using tavun_test::php_oracle;
using tavun_test::php_quote;
using tavun_test::php_run;

namespace {

// Copies the bytes into a string of its own, so a result can be joined with others or compared by
// full length, NUL bytes included.
std::string bytes_of(Pval v) { return std::string(value::string_bytes(v)); }

// Text keeps integer and string keys apart: 7 prints bare while '012' prints quoted, so a wrongly
// converted key fails the comparison.
std::string exported(Pval v) {
    std::string out;
    dump::var_export_value(out, v);
    return out;
}

Pval str(const std::string& s) { return value::from_str(s); }

TEST(UrlCodecs, EncodeDecodeAgainstPhp) {
    // The NUL case passes its length, 8, because building from the bare literal would stop after
    // "nul". "%%41" checks that a stray percent does not swallow the next one: the first stays and
    // %41 still decodes.
    const std::vector<std::string> inputs = {
        "a b~*", "", "AZaz09-._", "100%", "%zz", "%4a%4A%", "a+b%41%4a", "%%41", "caf\xc3\xa9 \x80\xff",
        std::string("nul\0byte", 8), "/?#[]@!$&'()*+,;=", "%2", "%g1%1g",
    };
    std::string php;
    for (const std::string& in : inputs) {
        // Four output lines per input. The decoded ones go through bin2hex because they can hold
        // NUL or non-ASCII bytes, which would make a text comparison hard to read.
        php += "echo urlencode(" + php_quote(in) + "), \"\\n\", rawurlencode(" + php_quote(in) +
               "), \"\\n\", bin2hex(urldecode(" + php_quote(in) + ")), \"\\n\", bin2hex(rawurldecode(" +
               php_quote(in) + ")), \"\\n\";\n";
    }
    std::string ours;
    // Matches bin2hex with lowercase digits. The loop variable must be unsigned: 0xe9 gives
    // indexes 14 and 9, thus "e9", while a negative char would index before the table.
    auto hex = [](const std::string& b) {
        static const char h[] = "0123456789abcdef";
        std::string o;
        for (unsigned char c : b) o += {h[c >> 4], h[c & 15]};
        return o;
    };
    // Same four calls in the same order as the script above; a change to one loop needs the same
    // change in the other.
    for (const std::string& in : inputs) {
        ours += bytes_of(tavun_fn_urlencode(str(in))) + "\n";
        ours += bytes_of(tavun_fn_rawurlencode(str(in))) + "\n";
        ours += hex(bytes_of(tavun_fn_urldecode(str(in)))) + "\n";
        ours += hex(bytes_of(tavun_fn_rawurldecode(str(in)))) + "\n";
    }
    // The fixed cases, independent of php-cli.
    EXPECT_EQ(bytes_of(tavun_fn_urlencode(str("a b~*"))), "a+b%7E%2A");
    // The raw form differs from urlencode in two places here: a space becomes %20 instead of a
    // plus, and the tilde stays as it is.
    EXPECT_EQ(bytes_of(tavun_fn_rawurlencode(str("a b~*"))), "a%20b~%2A");
    EXPECT_EQ(bytes_of(tavun_fn_urlencode(str("\xe9"))), "%E9");
    EXPECT_EQ(bytes_of(tavun_fn_urldecode(str("a+b%41%4a"))), "a bAJ");
    // A plus is only a space to urldecode; the raw decoder leaves it alone.
    EXPECT_EQ(bytes_of(tavun_fn_rawurldecode(str("a+b"))), "a+b");
    EXPECT_EQ(bytes_of(tavun_fn_urldecode(str("100%"))), "100%");
    EXPECT_EQ(bytes_of(tavun_fn_urldecode(str("%zz"))), "%zz");
    // Non-strings by their string form.
    EXPECT_EQ(bytes_of(tavun_fn_urlencode(value::integer(-5))), "-5");
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(ours, php_run(php));
}

// query_set over a sequence of fields, shown as var_export text.
std::string query(const std::vector<std::pair<std::string, std::string>>& fields) {
    // All fields go into one array in order, so a later field meets what earlier ones left: "a"
    // then "a[x]" replaces the string with an array.
    TavunArray a = TavunArray::with_capacity(0);
    for (const auto& [k, v] : fields) stdlib_str::query_set(a, k, str(v));
    return exported(value::from_array(a));
}

// One row drives both sides: the fields are stored through query_set and, if php_agrees is set,
// also sent through parse_str, with the same expected text.
struct QueryCase {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
    bool php_agrees;  // parse_str gives the same (false: PHP drops the field)
};

TEST(QueryKeys, NestedKeysTable) {
    // Rules the rows pin down: dots and spaces in the base name become underscores; text after a
    // closing bracket that opens no new bracket is ignored, so "a[b]c[d]" stores under a, b; an
    // unclosed bracket turns into an underscore. Only plain decimal integers become integer keys,
    // so -3 does while 012, +1 and -0 stay strings. An empty bracket appends after the greatest
    // integer key: with 0 and 5 present, the next is 6.
    const std::vector<QueryCase> cases = {
        {{{"a[b][]", "1"}, {"a[b][]", "2"}}, "array (\n  'a' => \n  array (\n    'b' => \n    array (\n      0 => '1',\n      1 => '2',\n    ),\n  ),\n)", true},
        {{{"x.y z", "1"}}, "array (\n  'x_y_z' => '1',\n)", true},
        {{{"a[b]c[d]", "1"}}, "array (\n  'a' => \n  array (\n    'b' => '1',\n  ),\n)", true},
        {{{"a[", "1"}}, "array (\n  'a_' => '1',\n)", true},
        {{{"a[b", "1"}}, "array (\n  'a_b' => '1',\n)", true},
        {{{"7[x]", "1"}}, "array (\n  7 => \n  array (\n    'x' => '1',\n  ),\n)", true},
        {{{"a[012][-3][+1][-0][ 1]", "v"}},
         "array (\n  'a' => \n  array (\n    '012' => \n    array (\n      -3 => \n      array (\n        '+1' => \n"
         "        array (\n          '-0' => \n          array (\n            ' 1' => 'v',\n          ),\n        ),\n"
         "      ),\n    ),\n  ),\n)",
         true},
        {{{"a[b[c]]", "1"}}, "array (\n  'a' => \n  array (\n    'b[c' => '1',\n  ),\n)", true},
        {{{"a", "1"}, {"a[x]", "2"}}, "array (\n  'a' => \n  array (\n    'x' => '2',\n  ),\n)", true},
        {{{"a[x]", "1"}, {"a", "2"}}, "array (\n  'a' => '2',\n)", true},
        {{{"a[]", "1"}, {"a[5]", "2"}, {"a[]", "3"}},
         "array (\n  'a' => \n  array (\n    0 => '1',\n    5 => '2',\n    6 => '3',\n  ),\n)", true},
        {{{"a[][]", "1"}, {"a[][]", "2"}},
         "array (\n  'a' => \n  array (\n    0 => \n    array (\n      0 => '1',\n    ),\n    1 => \n    array (\n"
         "      0 => '2',\n    ),\n  ),\n)",
         true},
        // Once the next key is used up an append finds no room: the field is dropped.
        {{{"a[9223372036854775807]", "1"}, {"a[][x]", "2"}, {"a[]", "3"}},
         "array (\n  'a' => \n  array (\n    9223372036854775807 => '1',\n  ),\n)",
         true},
        // Keys PHP's parse_str drops; this runtime stores them as written.
        {{{"[a]", "1"}}, "array (\n  '_a]' => '1',\n)", false},
        {{{"", "1"}}, "array (\n  '' => '1',\n)", false},
    };
    for (const QueryCase& c : cases) {
        // Reads the first field unconditionally, so a row needs at least one.
        SCOPED_TRACE(c.fields[0].first);
        EXPECT_EQ(query(c.fields), c.expected);
        if (c.php_agrees && php_oracle()) {
            // The fields percent-encoded, as a query string carries them.
            std::string q = "$q = [];";
            // Without the encoding, the plus in "[+1]" would reach parse_str as a space and test
            // another key.
            for (const auto& [k, v] : c.fields)
                q += "$q[] = rawurlencode(" + php_quote(k) + ") . '=' . rawurlencode(" + php_quote(v) + ");";
            EXPECT_EQ(php_run(q + "parse_str(implode('&', $q), $r); var_export($r);"), c.expected);
        }
    }
}

TEST(QueryKeys, NestingLimitDropsFieldLikePhp) {
    std::string ok = "a", deep = "a";
    // Builds a key with exactly 64 brackets, the deepest one accepted; deep adds one more to cross
    // the limit.
    for (int i = 0; i < 64; i++) ok += "[x]";
    deep = ok + "[x]";
    TavunArray a = TavunArray::with_capacity(0);
    // "a" starts as a plain string that the nested key has to replace, and "b" is a bystander that
    // must survive when "a" is dropped later.
    EXPECT_TRUE(stdlib_str::query_set(a, "a", str("5")));
    EXPECT_TRUE(stdlib_str::query_set(a, "b", str("1")));
    EXPECT_TRUE(stdlib_str::query_set(a, ok, str("2")));
    // 64 levels are stored under a...
    Pval level = a.get(str("a"));
    int depth = 0;
    // Follows "x" until a value is no longer an array, so depth counts the levels really stored.
    while (type_code(level) == TAVUN_T_ARRAY) {
        level = value::array_block(level)->get(str("x"));
        depth++;
    }
    EXPECT_EQ(depth, 64);
    EXPECT_EQ(bytes_of(level), "2");
    // ...65 drop the field and remove what its base name held.
    EXPECT_FALSE(stdlib_str::query_set(a, deep, str("3")));
    // Exports a clone because from_array takes over the storage it is given, and the array is
    // still used below.
    EXPECT_EQ(exported(value::from_array(a.clone())), "array (\n  'b' => '1',\n)");
    // A hostile key with a million brackets is refused without descending.
    std::string huge = "h";
    for (int i = 0; i < 1000000; i++) huge += "[]";
    EXPECT_FALSE(stdlib_str::query_set(a, huge, str("x")));
    (void)value::from_array(a);  // the block takes over the storage

    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(php_run("parse_str('a=5&b=1&" + deep + "=3', $r); var_export($r);"), "array (\n  'b' => '1',\n)");
    EXPECT_EQ(php_run("parse_str('" + ok + "=2', $r); $d = 0; $l = $r['a']; while (is_array($l)) { $l = $l['x']; $d++; } echo $d;"),
              "64");
}

TEST(QueryKeys, AppendsEditInPlaceAndRespectSharing) {
    TavunArray a = TavunArray::with_capacity(0);
    stdlib_str::query_set(a, "list[]", str("first"));
    // Remembers the nested block's address; finding the same one after the appends shows that it
    // was never replaced.
    const TavunArray* block = value::array_block(a.get(str("list")));
    for (int i = 0; i < 1000; i++) stdlib_str::query_set(a, "list[]", value::integer(i));
    // The nested array was extended where it is, not copied per field.
    EXPECT_EQ(value::array_block(a.get(str("list"))), block);
    // One first element plus the 1000 appended in the loop.
    EXPECT_EQ(block->count(), 1001u);

    // An array that something else also holds (shared) is copied, never
    // changed under its other holder.
    TavunArray inner = TavunArray::with_capacity(0);
    inner.set(str("k"), str("old"));
    Pval shared = value::from_array(inner);
    // Marks the block as shared by hand; the local variable plays the other holder, whose view
    // must not change.
    value::array_block(shared)->shared = 1;
    TavunArray b = TavunArray::with_capacity(0);
    b.set(str("s"), shared);
    stdlib_str::query_set(b, "s[k2]", str("new"));
    // The original still has only 'k', while the array reached through b has both keys, so the
    // write went to a copy.
    EXPECT_EQ(value::array_block(shared)->count(), 1u);
    EXPECT_EQ(exported(b.get(str("s"))), "array (\n  'k' => 'old',\n  'k2' => 'new',\n)");
    (void)value::from_array(a);
    (void)value::from_array(b);
}

struct UrlCase {
    std::string url;
    std::string expected;  // var_export of parse_url's result
    bool php_agrees;       // php-cli 8.2 gives the same
};

TEST(ParseUrl, AwkwardUrlsTable) {
    // A few rules traced: "h:8080/a" is host and port, but "a:1x" is scheme and path, since its
    // digits run into a letter. The last @ ends the user part, so "a@b@c" gives user a@b and host
    // c. Ports from 0 to 65535 are kept, and 65536 makes the whole result false. An empty port is
    // left out, whereas an empty query or password is kept as ''.
    const std::vector<UrlCase> cases = {
        {"s://u:p@[::1]:8080/p/q?x=1#f",
         "array (\n  'scheme' => 's',\n  'host' => '[::1]',\n  'port' => 8080,\n  'user' => 'u',\n  'pass' => 'p',\n"
         "  'path' => '/p/q',\n  'query' => 'x=1',\n  'fragment' => 'f',\n)",
         true},
        {"s://h:99999", "false", true},
        {"s://h:/x", "array (\n  'scheme' => 's',\n  'host' => 'h',\n  'path' => '/x',\n)", true},
        {"s://h:+81", "array (\n  'scheme' => 's',\n  'host' => 'h',\n  'port' => 81,\n)", true},
        {"//h/a", "array (\n  'host' => 'h',\n  'path' => '/a',\n)", true},
        {"h:8080/a", "array (\n  'host' => 'h',\n  'port' => 8080,\n  'path' => '/a',\n)", true},
        {"a:1x", "array (\n  'scheme' => 'a',\n  'path' => '1x',\n)", true},
        {"s://h?", "array (\n  'scheme' => 's',\n  'host' => 'h',\n  'query' => '',\n)", true},
        {"s://h#a?b", "array (\n  'scheme' => 's',\n  'host' => 'h',\n  'fragment' => 'a?b',\n)", true},
        {"p", "array (\n  'path' => 'p',\n)", true},
        {"m:x", "array (\n  'scheme' => 'm',\n  'path' => 'x',\n)", true},
        {"http://a@b@c/d", "array (\n  'scheme' => 'http',\n  'host' => 'c',\n  'user' => 'a@b',\n  'path' => '/d',\n)", true},
        {"mailto:x@y.z", "array (\n  'scheme' => 'mailto',\n  'path' => 'x@y.z',\n)", true},
        {"http://h:0", "array (\n  'scheme' => 'http',\n  'host' => 'h',\n  'port' => 0,\n)", true},
        {"http://h:65535", "array (\n  'scheme' => 'http',\n  'host' => 'h',\n  'port' => 65535,\n)", true},
        {"http://h:65536", "false", true},
        {"http://h:-1", "false", true},
        {"http://h:+", "false", true},
        {"?q", "array (\n  'query' => 'q',\n)", true},
        {"#f", "array (\n  'fragment' => 'f',\n)", true},
        {"http://h/p?a#b?c",
         "array (\n  'scheme' => 'http',\n  'host' => 'h',\n  'path' => '/p',\n  'query' => 'a',\n  'fragment' => 'b?c',\n)",
         true},
        {"http://user:@h", "array (\n  'scheme' => 'http',\n  'host' => 'h',\n  'user' => 'user',\n  'pass' => '',\n)", true},
        // An authority must name a host; file:/// is a path.
        {"s:///p", "false", true},
        {"//", "false", true},
        {"file:///etc/passwd", "array (\n  'scheme' => 'file',\n  'path' => '/etc/passwd',\n)", true},
        // Where this runtime's parser departs from php-cli.
        {"s://h:8a", "false", false},                                     // PHP: port 8
        {"h:99999/a", "array (\n  'host' => 'h',\n  'port' => 99999,\n  'path' => '/a',\n)", false},  // PHP: false
        {"h:4294967296/a", "array (\n  'host' => 'h',\n  'path' => '/a',\n)", false},  // too large for 32 bits
        {"c:/dir", "array (\n  'path' => 'c:/dir',\n)", false},            // PHP: scheme c
        {"", "array (\n)", false},                                        // PHP: empty path
        {"http://[::1/x", "array (\n  'scheme' => 'http',\n  'host' => '[::1',\n  'path' => '/x',\n)", false},
        {"http://[::1]x:5/", "array (\n  'scheme' => 'http',\n  'host' => '[::1]',\n  'path' => '/',\n)", false},
        // Invalid UTF-8 is replaced before parsing.
        {"http://h/\xff", "array (\n  'scheme' => 'http',\n  'host' => 'h',\n  'path' => '/\xef\xbf\xbd',\n)", false},
    };
    // Script and expected output grow together, only for rows where PHP agrees, so one php-cli run
    // covers them all.
    std::string php, want_php;
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        // An absent component asks for the full array, unlike null, which is checked below to
        // select the scheme.
        EXPECT_EQ(exported(tavun_fn_parse_url(str(c.url), value::absent())), c.expected);
        if (c.php_agrees) {
            // The marker line separates results that span several lines, and must match the one
            // added to want_php.
            php += "var_export(parse_url(" + php_quote(c.url) + ")); echo \"\\n--\\n\";\n";
            want_php += c.expected + "\n--\n";
        }
    }
    // Components.
    EXPECT_EQ(bytes_of(tavun_fn_parse_url(str("s://h"), value::integer(1))), "h");
    // A component the URL does not have gives null, not false or an empty string.
    EXPECT_EQ(type_code(tavun_fn_parse_url(str("s://h"), value::integer(2))), TAVUN_T_NULL);
    EXPECT_EQ(type_code(tavun_fn_parse_url(str("s://h"), value::integer(7))), TAVUN_T_NULL);
    // A negative component returns the whole array, as if none had been given.
    EXPECT_EQ(type_code(tavun_fn_parse_url(str("s://h"), value::integer(-5))), TAVUN_T_ARRAY);
    EXPECT_EQ(bytes_of(tavun_fn_parse_url(str("s://h"), value::null())), "s");  // null counts as 0
    // The port comes back as an integer, not as its digits.
    EXPECT_EQ(value::int_of(tavun_fn_parse_url(str("s://h:81"), value::integer(2))), 81);
    // A URL that fails to parse yields false even when one component is asked for, which keeps it
    // distinct from a missing component.
    EXPECT_EQ(exported(tavun_fn_parse_url(str("s://h:99999"), value::integer(1))), "false");
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(php_run(php), want_php);
}

// Each longest prefix of a valid sequence, or else each single bad byte, becomes one U+FFFD (ef bf
// bd). This sets how many replacement characters a damaged URL shows.
TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
    EXPECT_EQ(value::utf8::lossy("ok\xc3\xa9"), "ok\xc3\xa9");
    EXPECT_EQ(value::utf8::lossy("\xe2\x82"), "\xef\xbf\xbd");           // truncated sequence: one
    EXPECT_EQ(value::utf8::lossy("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");  // two bad bytes: two
    // After ed, a0 is not a valid second byte, so no two of these bytes form a prefix and each is
    // replaced by itself: three replacements.
    EXPECT_EQ(value::utf8::lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
    // A complete four-byte sequence passes through unchanged.
    EXPECT_EQ(value::utf8::lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

}  // namespace
