// The matcher on its own: search options, the step limit, and long subjects
// with nested groups on a small thread stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "pcre/pcre.h"

using namespace tavun::pcre;

namespace {

Exec run(const std::string& pattern, const std::string& subject, size_t start = 0,
         std::optional<size_t> not_empty = std::nullopt) {
    Regex::Compiled c = Regex::compile(pattern);
    EXPECT_TRUE(c.regex) << pattern << ": " << c.error;
    if (!c.regex) return Exec{};
    std::optional<Subject> s = Subject::make(subject, c.regex->utf);
    EXPECT_TRUE(s);
    return exec(*c.regex, *s, start, start, not_empty);
}

// Runs f on a thread with a 2 MiB stack.
template <class F>
void on_small_stack(F f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(2) << 20);
    pthread_t t;
    auto body = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, body, &f), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace

TEST(PcreMatcher, StepLimit) {
    struct Case {
        std::string pattern, subject;
        Exec::Status expect;
    };
    const Case cases[] = {
        {"/a*[bc]/", std::string(1000, 'a'), Exec::NoMatch},
        {"/a*[bc]/", std::string(100000, 'a'), Exec::Limit},
        {"/(a+)+[bc]/", std::string(30, 'a'), Exec::Limit},
        {"/(?:a|aa)*[cd]/", std::string(60, 'a'), Exec::Limit},
        {"/(\\w+\\s?)*$/", std::string(40, 'a') + "!", Exec::Limit},
        {"/(?:x+x+)+[yz]/", std::string(40, 'x'), Exec::Limit},
        // Repeats run possessively where the next character can never be
        // one they accept; the giving-back they skip and the starts inside
        // their run are still charged, so these end at the limit too.
        // (A departure: php-cli's limit counts calls of its matcher, which
        // these cost few of, and it answers 0 after seconds of work.)
        {"/a+[bc]/", std::string(100000, 'a'), Exec::Limit},
        {"/(\\w+)\\s[xy]/", std::string(10000, 'a'), Exec::Limit},
        {"/[^,]*[,;]/", std::string(100000, 'a'), Exec::Limit},
        // A literal every match takes, missing from the subject, ends the
        // search before any start.
        {"/(a+)+b/", std::string(30, 'a'), Exec::NoMatch},
        {"/(\\w.?)+g/", std::string(30, 'R'), Exec::NoMatch},
        // An anchored search looks for it only within 5000 code points.
        {"/^(?:a+)+b/", std::string(4999, 'a'), Exec::NoMatch},
        {"/^(?:a+)+b/", std::string(5000, 'a'), Exec::Limit},
        {"/[a-z]+,/", std::string(4000, 'a'), Exec::NoMatch},
        {"/[a-z]+,/", std::string(4000, 'a') + ",", Exec::Match},
    };
    for (const Case& c : cases) {
        Exec e = run(c.pattern, c.subject);
        EXPECT_EQ(e.status, c.expect) << c.pattern << " on " << c.subject.size() << " bytes";
        if (c.expect == Exec::Limit) {
            EXPECT_STREQ(e.error, "Backtrack limit exhausted");
        }
    }
}

TEST(PcreMatcher, LongSubjectsOnASmallStack) {
    on_small_stack([] {
        std::string ab;
        for (int k = 0; k < 500000; ++k) ab += "ab";  // 1 MB
        Exec m = run("/^(?:(a)|(b))*$/", ab);
        EXPECT_EQ(m.status, Exec::Match);
        if (m.status == Exec::Match) {
            EXPECT_EQ(m.slots[1], int64_t(ab.size()));
            EXPECT_EQ(m.slots[4], int64_t(ab.size() - 1));  // group 2: the last "b"
        }
        Exec l = run("/((a|b)(?:c|))*d/", ab);
        EXPECT_NE(l.status, Exec::Match);
        Exec nested = run("/(((((a|b)))))*x/", ab);
        EXPECT_NE(nested.status, Exec::Match);
        Exec lazy = run("/^(?:a|b)*?$/", ab);
        EXPECT_EQ(lazy.status, Exec::Match);
        Exec look = run("/(?:(?=a)ab)+$/", ab);
        EXPECT_EQ(look.status, Exec::Match);
    });
}

TEST(PcreMatcher, SearchOptions) {
    // The not-empty option refuses the empty match at its position only.
    Exec e = run("/x*/", "ab", 0, 0);
    EXPECT_EQ(e.status, Exec::NoMatch);  // one attempt when the option is at the start
    Exec f = run("/a|/", "ba", 0, 0);
    EXPECT_EQ(f.status, Exec::NoMatch);
    Exec g = run("/\\Ga/", "baa", 1);
    ASSERT_EQ(g.status, Exec::Match);
    EXPECT_EQ(g.slots[0], 1);
    Exec anchored = run("/a/A", "ba");
    EXPECT_EQ(anchored.status, Exec::NoMatch);
    Exec beyond = run("/a/", "a", 2);
    EXPECT_EQ(beyond.status, Exec::NoMatch);
    Exec start = run("/\\Aa/", "aa", 1);
    EXPECT_EQ(start.status, Exec::NoMatch);
    Exec behind = run("/(?<=a+)b/", "aaab");
    ASSERT_EQ(behind.status, Exec::Match);
    EXPECT_EQ(behind.slots[0], 3);
    Exec utf = run("/\\x{e9}+/iu", "x\xc3\x89\xc3\xa9");
    ASSERT_EQ(utf.status, Exec::Match);
    EXPECT_EQ(utf.slots[0], 1);  // code-point indexes
    EXPECT_EQ(utf.slots[1], 3);
}

TEST(PcreMatcher, SubjectOffsets) {
    std::optional<Subject> s = Subject::make("a\xc3\xa9z", true);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 3u);
    EXPECT_EQ(s->index_at(1), std::optional<size_t>(1));
    EXPECT_EQ(s->index_at(2), std::nullopt);
    EXPECT_EQ(s->index_at(4), std::optional<size_t>(3));
    EXPECT_EQ(s->text(1, 2), "\xc3\xa9");
    EXPECT_FALSE(Subject::make("\xed\xa0\x80", true));  // a surrogate
    EXPECT_FALSE(Subject::make("\xc0\x80", true));      // an overlong form
    EXPECT_TRUE(Subject::make("\xff", false));
}

// A literal prefix is found wherever it lies: at each place of a 32-byte
// block, in the tail after the last full block, after many near misses (the
// subject dense in the prefix's rare bytes), and not at all.
TEST(PcreMatcher, LiteralPrefixAnywhere) {
    std::string filler;
    while (filler.size() < 4096) filler += "lorem ipsum dolor sit amet ";
    std::string dense;
    for (int k = 0; k < 3000; ++k) dense += "dl";
    struct Case {
        std::string subject;
        int64_t at;  // -1: no match
    };
    std::vector<Case> cases;
    for (size_t p : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(31), size_t(32), size_t(33), size_t(100)})
        cases.push_back({filler.substr(0, p) + "needle" + filler.substr(0, 200), int64_t(p)});
    cases.push_back({filler + "needle", int64_t(filler.size())});
    cases.push_back({filler + "needl", -1});
    cases.push_back({dense + "needle" + dense, int64_t(dense.size())});
    cases.push_back({dense + "needdle", -1});
    cases.push_back({"needle", 0});
    cases.push_back({"needl", -1});
    for (const Case& c : cases) {
        Exec e = run("/needle/", c.subject);
        if (c.at < 0) {
            EXPECT_EQ(e.status, Exec::NoMatch) << c.subject.size();
        } else {
            ASSERT_EQ(e.status, Exec::Match) << c.at;
            EXPECT_EQ(e.slots[0], c.at);
        }
    }
}

// The step count decides where a search ends with the backtrack-limit
// error, so the matcher's shortcuts (literal-word alternations compared by
// bytes, starts passed over before the attempt, repeats run possessively,
// changes left without undo records) must charge exactly the node visits
// the plain recursive matcher makes. The counts were taken from the plain
// reference matcher of reference_test.cpp (one step per node visit, only
// the starts where no match can begin left out: those the first-character
// hint passes over and those the pattern's start facts rule out).
TEST(PcreMatcher, StepCountsOfThePlainRun) {
    struct Case {
        const char* pattern;
        std::string subject;
        Exec::Status status;
        uint64_t steps;
        std::vector<int64_t> slots;
    };
    const Case cases[] = {
        {"/apple|banana|cherry|pear|peach|plum/", "the cherub ate a peach and a plum", Exec::Match, 77, {17, 22}},
        {"/x(?:ab|abc|b|ca)y/", "xcaxabcy", Exec::Match, 24, {3, 8}},
        {"/(?:ab|abc|b|ca)+c/", "ababcabb", Exec::Match, 47, {0, 5}},
        {"/[a-z]+,\\s\\d+/", "quick brown fox, lazy dog, 42 times", Exec::Match, 91, {22, 29}},
        {"/(\\w+) (fox|dog)/", "The quick brown fox jumps", Exec::Match, 103, {10, 19, 10, 15, 16, 19}},
        {"/^(\\d{4})-(\\d\\d) (.*)$/m", "x\n2026-12 ok\nno\n2027-01 yes", Exec::Match, 13, {2, 12, 2, 6, 7, 9, 10, 12}},
        {"/(a)|b(c)|(d)+e/", "xxddde", Exec::Match, 16, {2, 6, -1, -1, -1, -1, 4, 5}},
        {"/(?:(a)(b))*[cd]/", "ababababx", Exec::NoMatch, 84, {}},
        // Starts 0 to 2999 (the hint passes over the one at the end): the
        // Concat, the repeat, then the class once per count.
        {"/a+[bc]/", std::string(3000, 'a'), Exec::NoMatch, 4507500, {}},
        // Every start 0 to 999 is tried: 3 + the a's left (no match
        // begins at the end: every match takes an "a", "b" or "c" first).
        {"/a*[bc]/", std::string(1000, 'a'), Exec::NoMatch, 503500, {}},
        // Every match takes a "b" (or a "c"), and the subject has none: no
        // start is tried.
        {"/a+b/", std::string(3000, 'a'), Exec::NoMatch, 0, {}},
        {"/(?:(a)(b))*c/", "ababababx", Exec::NoMatch, 0, {}},
        {"/(a+)+C/i", std::string(3000, 'a') + "B", Exec::NoMatch, 0, {}},
        // Nor any start after its last one: the one line beginning with
        // an "a" comes after the last "c".
        {"/^abc/m", "xabc\nab", Exec::NoMatch, 0, {}},
        {"/(?:one|two|three)+four/", "onetwothreeonethree", Exec::NoMatch, 231, {}},
        // Starts at each "n" only: the Concat and the bytes tried.
        {"/needle/", "nnnee needle", Exec::Match, 18, {6, 12}},
        {"/(needle)/", "nnnee needle", Exec::Match, 22, {6, 12, 6, 12}},
        // No match begins after 0, nor where the byte is not an "a": the
        // starts there cost nothing.
        {"/^abc/", "xabc", Exec::NoMatch, 0, {}},
        // The one attempt at 0: the Concat, the ^, the a and b, the c failing.
        {"/^abc/", "abxabc", Exec::NoMatch, 5, {}},
        // Only the start at the third line's beginning is tried.
        {"/^ab[cd]/m", "xabc\nxabc\nab", Exec::NoMatch, 5, {}},
        // An empty alternative is a visit of its own.
        {"/(?:x|(?:a|))b/", "aab", Exec::Match, 14, {1, 3}},
    };
    for (const Case& c : cases) {
        Exec e = run(c.pattern, c.subject);
        EXPECT_EQ(e.status, c.status) << c.pattern;
        EXPECT_EQ(e.steps, c.steps) << c.pattern;
        if (c.status == Exec::Match) {
            EXPECT_EQ(e.slots, c.slots) << c.pattern;
        }
    }
}

// Starts where no match can begin cost nothing: after 0 for a pattern
// anchored at the subject's start, off a line's beginning for one led by a
// multiline ^, and those whose byte no match begins with. A search over
// 10,500,000 such starts then ends plainly (at two steps a start it would
// pass the step limit), and where a match can begin late it is still found.
TEST(PcreMatcher, StartsWhereNoMatchCanBeginAreFree) {
    const std::string big(10'500'000, 'a');
    struct Case {
        const char* pattern;
        std::string subject;
        size_t start;
        Exec::Status status;
        uint64_t steps;
        int64_t at;  // the match's start
    };
    const Case cases[] = {
        {"/^foo/", big, 0, Exec::NoMatch, 0, -1},
        {"/\\Afoo/", big, 0, Exec::NoMatch, 0, -1},
        {"/^foo/m", big, 0, Exec::NoMatch, 0, -1},
        {"/[xy]z/", big, 0, Exec::NoMatch, 0, -1},
        {"/[xy]z/u", big, 0, Exec::NoMatch, 0, -1},
        {"/^foo/mu", big, 0, Exec::NoMatch, 0, -1},
        // The one start at 0 is an attempt: the Concat, the ^, the a
        // matching and the b failing.
        {"/^ab/", big, 0, Exec::NoMatch, 4, -1},
        // From a start after 0 no start is left.
        {"/^a/", big, 1, Exec::NoMatch, 0, -1},
        // The line's beginning at the end: the Concat, the ^ and f, o, o.
        {"/^foo/m", big + "\nfoo", 0, Exec::Match, 5, 10'500'001},
        // Only the start at the "x": the Concat, the class and the z.
        {"/[xy]z/", big + "xz", 0, Exec::Match, 3, 10'500'000},
        // In utf mode the same, and a code point above 0xFF is no start.
        {"/[xy]z/u", big + "\xc3\xa9xz", 0, Exec::Match, 3, 10'500'001},
    };
    for (const Case& c : cases) {
        Exec e = run(c.pattern, c.subject, c.start);
        EXPECT_EQ(e.status, c.status) << c.pattern;
        EXPECT_EQ(e.steps, c.steps) << c.pattern;
        if (c.status == Exec::Match) {
            ASSERT_EQ(e.slots.size(), 2u) << c.pattern;
            EXPECT_EQ(e.slots[0], c.at) << c.pattern;
        }
    }
}
