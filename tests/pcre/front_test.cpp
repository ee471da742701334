// The preg front end: callbacks through the call guard, the compile cache,
// the last-error code and the filter_var test.
#include <gtest/gtest.h>

#include "cow/cow.h"
#include "pcre/pcre.h"
#include "support.h"
#include "support/test_guards.h"

using namespace pcre_test;
using testsupport::Rooted;

namespace {

Pval second(Pval pair) { return value::array_block(pair)->entries[1].value; }
Pval first(Pval pair) { return value::array_block(pair)->entries[0].value; }
std::string text(Pval v) { return std::string(value::string_bytes(v)); }

// A callback that searches itself: the count of digits in a longer text
// than the outer call's, after the first group of the match it was given.
Pval nested_search(Pval match) {
    Rooted digits = tavun_fn_preg_match_all(s("/\\d/"), s(std::string(500, '7')), value::null(), value::absent(),
                                          value::absent());
    std::string out = text(value::array_block(match)->get(i(1)));
    out += std::to_string(value::int_of(second(digits)));
    return value::from_str(out);
}

}  // namespace

TEST(PregFront, CallbackThatSearchesLeavesTheOuterMatchesAlone) {
    // The outer call's matches are all found before the first callback; the
    // callback's own searches must not reuse or disturb their slots.
    testsupport::install_test_guards();
    tavun_register_function("nested_search", 13, reinterpret_cast<const void*>(&nested_search), 1);
    Rooted r = tavun_fn_preg_replace_callback(s("/(\\w)(\\w)/"), s("nested_search"), s("ab cd ef gh"),
                                            value::absent(), value::null(), value::absent());
    EXPECT_EQ(value::int_of(first(r)), 4);
    EXPECT_EQ(text(second(r)), "a500 c500 e500 g500");
}

TEST(PregFront, ReplaceCallbackCallsThroughTheGuard) {
    testsupport::install_test_guards();
    Rooted r = tavun_fn_preg_replace_callback(s("/(\\w)(\\w)?/"), s("count"), s("ab c"), value::absent(),
                                            value::null(), value::absent());
    EXPECT_EQ(value::int_of(first(r)), 2);
    EXPECT_EQ(text(second(r)), "3 2");  // [0, 1, 2] and [0, 1]: the unset trailing group is left out
    Rooted nulls = tavun_fn_preg_replace_callback(s("/(\\w)(\\w)?/"), s("count"), s("c"), value::absent(),
                                                value::null(), i(512));
    EXPECT_EQ(text(second(nulls)), "3");
    Rooted limited = tavun_fn_preg_replace_callback(s("/\\w/"), s("count"), s("abc"), i(2), value::null(),
                                                  value::absent());
    EXPECT_EQ(text(second(limited)), "11c");
    // A callback that throws: the exception leaves the built-in as a PHP throw.
    bool thrown = false;
    try {
        tavun_fn_preg_replace_callback(s("/a/"), s("intdiv"), s("a"), value::absent(), value::null(),
                                       value::absent());
    } catch (const testsupport::TestThrown&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
}

TEST(PregFront, MatchArraysFindEveryKey) {
    // The arrays are written entry by entry with their index built at the
    // end: every name and number must be found by lookup, below and above
    // the size where the index starts, and absent keys must not be.
    struct Case {
        const char* pattern;
        const char* subject;
        bool all;
        std::vector<std::pair<std::string, std::string>> names;  // name -> text of the first match
        int64_t next_free;  // the key a push would take: one past the last group
    };
    const Case cases[] = {
        {"/(?<a>x)(y)/", "xy", false, {{"a", "x"}}, 3},
        {"/(?<a>a)(?<b>b)(?<c>c)(?<d>d)(?<e>e)/", "abcde", false,
         {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}}, 6},
        {"/(?<a>a)(?<b>b)(?<c>c)(?<d>d)(?<e>e)/", "abcde", true,
         {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}}, 6},
    };
    for (const Case& c : cases) {
        Rooted r = c.all ? tavun_fn_preg_match_all(s(c.pattern), s(c.subject), value::null(), value::absent(),
                                                 value::absent())
                       : tavun_fn_preg_match(s(c.pattern), s(c.subject), value::null(), value::absent(),
                                             value::absent());
        const TavunArray& m = *value::array_block(first(r));
        auto text_at = [&](Pval key) {
            Rooted v = m.get(key);
            if (c.all) v = value::array_block(v)->get(i(0));
            return text(v);
        };
        for (size_t k = 0; k < c.names.size(); ++k) {
            EXPECT_EQ(text_at(s(c.names[k].first)), c.names[k].second) << c.pattern << " " << c.names[k].first;
            EXPECT_EQ(text_at(i(static_cast<int64_t>(k) + 1)), c.names[k].second) << c.pattern << " " << k + 1;
        }
        EXPECT_EQ(text_at(i(0)), c.subject) << c.pattern;
        EXPECT_FALSE(m.key_exists(s("z"))) << c.pattern;
        EXPECT_FALSE(m.key_exists(i(99))) << c.pattern;
        EXPECT_EQ(m.next_free, c.next_free) << c.pattern;
    }
}

TEST(PregFront, GrepResultDoesNotWriteThroughToTheInput) {
    // An array element (read as "Array") kept by preg_grep: a write to it
    // through the result must leave the input's element as it was.
    TavunArray inner = TavunArray::with_capacity(0);
    inner.push(i(1));
    TavunArray outer = TavunArray::with_capacity(0);
    outer.push(cow::new_array(inner));
    Rooted input = cow::new_array(outer);
    Rooted r = tavun_fn_preg_grep(s("/^Array$/"), input, value::absent());
    ASSERT_EQ(value::array_block(r)->count(), 1u);
    Rooted kept = value::array_block(r)->get(i(0));
    cow::writable(*kept.slot())->push(i(2));
    EXPECT_EQ(value::array_block(value::array_block(input)->get(i(0)))->count(), 1u);
    EXPECT_EQ(value::array_block(kept)->count(), 2u);
}

TEST(PregFront, CacheKeepsOneCompilePerPatternAndFlushesWhenFull) {
    pcre::clear_cache();
    auto a = pcre::compile_cached("t", "/cached/");
    auto b = pcre::compile_cached("t", "/cached/");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(pcre::cache_size(), 1u);
    EXPECT_FALSE(pcre::compile_cached("t", "/(/"));  // failures are not kept
    EXPECT_EQ(pcre::cache_size(), 1u);
    for (int k = 0; k < 4096; ++k) pcre::compile_cached("t", "/p" + std::to_string(k) + "/");
    EXPECT_EQ(pcre::cache_size(), 4097u);
    pcre::compile_cached("t", "/one more/");
    EXPECT_EQ(pcre::cache_size(), 1u);
    EXPECT_TRUE(a);  // a regex dropped from the cache lives while it is held
    EXPECT_EQ(a->group_count, 0u);
}

TEST(PregFront, LastErrorCodes) {
    struct Case {
        const char* pattern;
        std::string subject;
        int64_t offset;
        int expect;
    };
    const Case cases[] = {
        {"/a/", "a", 0, 0},
        {"/(/", "a", 0, 1},
        {"/a/", "abc", 10, 1},
        {"/(?:a+)+[bc]/", std::string(40, 'a'), 0, 2},
        {"/a/u", "\xff", 0, 4},
        {"/a/u", "\xc3\xa9" "a", 1, 5},
        {"/a/u", "\xc3\xa9" "a", 2, 0},
    };
    for (const Case& c : cases) {
        diag::clear_last_error();
        tavun_fn_preg_match(s(c.pattern), s(c.subject), value::null(), value::absent(), i(c.offset));
        EXPECT_EQ(value::int_of(tavun_fn_preg_last_error()), c.expect) << c.pattern;
        // The limit error gives no warning.
        if (c.expect == 2) {
            EXPECT_FALSE(diag::last_error().has_value());
        }
    }
    // Every preg entry resets the code.
    tavun_fn_preg_match(s("/(/"), s("a"), value::null(), value::absent(), value::absent());
    tavun_fn_preg_split(s("/a/"), s("a"), value::absent(), value::absent());
    EXPECT_EQ(value::int_of(tavun_fn_preg_last_error()), 0);
}

// The flags are checked once the pattern compiled: a pattern that does not
// compile is reported whatever the flags; a flag the function refuses (an
// order byte other than 0 for preg_match, other than 0, 1 or 2 for
// preg_match_all) throws ValueError and leaves the previous call's last
// error; bits above the order byte are ignored. php-cli prints, per call,
// "throw" or the result and then preg_last_error().
TEST(PregFront, FlagsAreCheckedAfterTheCompile) {
    TAVUN_REQUIRE_PHP();
    testsupport::install_test_guards();
    struct Case {
        bool all;
        const char* pattern;
        int64_t flags;
    };
    const Case cases[] = {
        {false, "/(/", 2},     {false, "/a/", 2},      {false, "/a/", 1},     {false, "/a/", 513},
        {false, "/a/", 1024},  {true, "/(/", 3},       {true, "/a/", 3},      {true, "/a/", 4},
        {true, "/a/", 255},    {true, "/a/", 258},     {true, "/a/", 0x10001}, {false, "/a/", -1},
    };
    std::string script;
    for (const Case& c : cases)
        script += std::string("try { $r = @") + (c.all ? "preg_match_all(" : "preg_match(") +
                  tavun_test::php_quote(c.pattern) + ", 'a', $m, " + std::to_string(c.flags) +
                  "); echo json_encode($r); } catch (ValueError $e) { echo 'throw'; } echo ' ', preg_last_error(), "
                  "\"\\n\";\n";
    std::vector<std::string> expect = tavun_test::lines(tavun_test::php_run(script));
    ASSERT_EQ(expect.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        std::string got;
        try {
            Rooted r = c.all ? tavun_fn_preg_match_all(s(c.pattern), s("a"), value::null(), i(c.flags), value::absent())
                             : tavun_fn_preg_match(s(c.pattern), s("a"), value::null(), i(c.flags), value::absent());
            Pval v = second(r);
            got = tavun::type_code(v) == TAVUN_T_BOOL ? (v.payload ? "true" : "false") : std::to_string(value::int_of(v));
        } catch (const testsupport::TestThrown&) {
            got = "throw";
        }
        got += " " + std::to_string(value::int_of(tavun_fn_preg_last_error()));
        EXPECT_EQ(got, expect[k]) << c.pattern << " flags " << c.flags;
    }
}

// Searches over a subject of 10,500,000 bytes where no match can begin end
// without the backtrack-limit error, as in php-cli.
TEST(PregFront, LargeSubjectsWithoutAPossibleStartEndPlainly) {
    const std::string big(10'500'000, 'a');
    const char* const patterns[] = {"/^foo/", "/^foo/m", "/[xy]z/", "/\\Afoo/", "/[xy]z/u", "/^foo/mu"};
    std::string ours, script = "$s = str_repeat('a', 10500000);\n";
    for (const char* p : patterns) {
        diag::clear_last_error();
        // The result beside the by-reference matches.
        Rooted r = second(tavun_fn_preg_match(s(p), s(big), value::null(), value::absent(), value::absent()));
        const int64_t code = value::int_of(tavun_fn_preg_last_error());
        EXPECT_EQ(value::int_of(r), 0) << p;
        EXPECT_EQ(code, 0) << p;
        ours += std::to_string(value::int_of(r)) + " " + std::to_string(code) + "\n";
        script += std::string("echo preg_match('") + p + "', $s), ' ', preg_last_error(), \"\\n\";\n";
    }
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours, tavun_test::php_run(script));
    }
}

// A search whose every match takes a literal the subject lacks ends at
// once with no match instead of backtracking into the limit, as php-cli's
// interpreter decides (its JIT keeps limits of its own, hence pcre.jit=0):
// caseless literals, literals inside groups and repeats count, those of
// alternatives and lookarounds do not; an anchored search looks only within
// 5000 bytes.
TEST(PregFront, MissingRequiredLiteralEndsTheSearch) {
    struct Case {
        const char* pattern;
        std::string subject;
    };
    const std::string r30(30, 'R'), a40(40, 'a');
    const Case cases[] = {
        {"/(\\w.?)+g/", r30},          {"/(\\w.?)+(?:g|h)/", r30},      {"/(?=.*g)(\\w.?)+/", r30},
        {"/(?<=g)(\\w.?)+h/", "g" + r30}, {"/(a+)+B/i", a40},             {"/(a+)+B/i", a40 + "b"},
        {"/(a+)+b/", a40 + "b" + a40},   {"/(?:(a+)+b)+/", a40},          {"/(a+)+[bc]/", a40},
        {"/^(?:a+)+b/", std::string(4999, 'a')}, {"/^(?:a+)+b/", std::string(5000, 'a')},
        {"/(?:a+)+b/", std::string(6000, 'a')},  {"/(\\w.?)+\\x{e9}/u", r30 + "\xc3\xa8"},
    };
    std::string ours, script;
    for (const Case& c : cases) {
        Rooted r = second(tavun_fn_preg_match(s(c.pattern), s(c.subject), value::null(), value::absent(), value::absent()));
        ours += std::string(c.pattern) + " " + (type_code(r) == TAVUN_T_INT ? std::to_string(value::int_of(r)) : "false") +
                " " + std::to_string(value::int_of(tavun_fn_preg_last_error())) + "\n";
        script += std::string("$r = @preg_match('") + c.pattern + "', " + tavun_test::php_quote(c.subject) +
                  "); echo '" + c.pattern + " ', var_export($r, true), ' ', preg_last_error(), \"\\n\";\n";
    }
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours, tavun_test::php_file_output("<?php\n" + script, "-n -d pcre.jit=0").value_or(""));
    }
}

TEST(PregFront, FilterVarTest) {
    EXPECT_EQ(pcre::is_match("/^\\d+$/", "123"), 1);
    EXPECT_EQ(pcre::is_match("/^\\d+$/", "12a"), 0);
    EXPECT_EQ(pcre::is_match("/(/", "x"), 2);
    EXPECT_EQ(pcre::is_match("/x/u", "\xff"), 2);
    pcre::set_last_error(0);
    EXPECT_EQ(pcre::is_match("/(a+)+[bc]/", std::string(40, 'a')), 0);
    EXPECT_EQ(pcre::last_error(), 2);
}
