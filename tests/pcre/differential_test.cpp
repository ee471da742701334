// A differential run against php-cli's preg_match over generated patterns
// and subjects, on the syntax both engines share.
//
// Left out of the generator, as a deliberate departure checked elsewhere:
// quantified groups that can match the empty string (an empty iteration is
// refused once the minimum is reached, where PCRE accepts it and keeps its
// captures). A pattern that fails to compile leaves $matches as it was, so
// both sides start from [].
#include <gtest/gtest.h>

#include <random>

#include "support.h"

using namespace pcre_test;

namespace {

// Builds patterns by recursive descent: alternation calls sequence, sequence calls quantified,
// quantified calls atom, and atom may go back to alternation one level deeper. Each level reports
// through `nullable` whether its text can match the empty string, and quantified relies on that
// answer, so it must never be false for a part that can.
struct Gen {
    std::mt19937 rng;
    int groups = 0;
    explicit Gen(uint32_t seed) : rng(seed) {}
    // Returns 0 to n - 1; n must be positive. The standard fixes the output of mt19937 but not
    // that of its distributions, so the plain remainder gives the same patterns with each standard
    // library. Adding, removing or reordering a call changes what follows, and the rows of
    // DEPARTURES then no longer meet their patterns.
    int pick(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

    // An atom; `nullable` says whether it can match the empty string.
    std::string atom(int depth, bool& nullable) {
        static const char* const SIMPLE[] = {"a", "b", "c", ".", "[ab]", "[^a]", "[a-c]", "\\d", "\\w",
                                             "\\s", "[[:alpha:]]", "\\W", "1", " ", "[b-c1]", "\\."};
        static const char* const ZERO[] = {"^", "$", "\\b", "\\B", "(?=a)", "(?!b)", "(?<=a)", "(?<!c)"};
        // Below depth 3 the draw is 0 to 9, where 7, 8 and 9 make a capturing, a plain or an
        // atomic group. At depth 3 it is 0 to 6, which leaves no group to choose and so ends the
        // recursion.
        int k = depth < 3 ? pick(10) : pick(7);
        if (k < 6) {
            nullable = false;
            // The number given to pick must equal the size of the table: a larger one reads past
            // its end, a smaller one never reaches the last entries.
            return SIMPLE[pick(16)];
        }
        if (k == 6) {
            nullable = true;
            return ZERO[pick(8)];
        }
        bool inner = false;
        std::string body = alternation(depth + 1, inner);
        nullable = inner;
        if (k == 7) {
            ++groups;
            return "(" + body + ")";
        }
        if (k == 8) return "(?:" + body + ")";
        return "(?>" + body + ")";
    }

    std::string quantified(int depth, bool& nullable) {
        std::string a = atom(depth, nullable);
        // The place where repeats that could run on empty iterations are kept out: an atom that
        // can match nothing, such as ^ or (a*), goes back without a quantifier.
        if (nullable) return a;
        static const char* const Q[] = {"", "", "", "*", "+", "?", "{1,2}", "{2}", "*?", "+?", "??", "{0,3}?",
                                        "*+", "++", "{2,}"};
        std::string q = Q[pick(15)];
        // A minimum of zero makes the whole element nullable, which the enclosing group must know:
        // a* turns (a*) into a group that may not be repeated. The first character covers the lazy
        // and possessive forms too. Quantifiers such as + and {2} keep a non-nullable atom
        // non-nullable.
        if (!q.empty() && (q[0] == '*' || q[0] == '?' || q.rfind("{0", 0) == 0)) nullable = true;
        return a + q;
    }

    std::string sequence(int depth, bool& nullable) {
        int n = 1 + pick(3);
        std::string out;
        // A sequence is nullable only when each of its elements is, hence the start at true and
        // the `&&`: a*b? can be empty, a*b cannot.
        nullable = true;
        for (int k = 0; k < n; ++k) {
            bool e = false;
            out += quantified(depth, e);
            nullable = nullable && e;
        }
        return out;
    }

    std::string alternation(int depth, bool& nullable) {
        std::string out = sequence(depth, nullable);
        if (depth < 3 && pick(4) == 0) {
            bool e = false;
            out += "|" + sequence(depth, e);
            // One nullable branch is enough, so the flags are joined with `||`: a|b* can match the
            // empty string.
            nullable = nullable || e;
        }
        return out;
    }

    std::string pattern() {
        groups = 0;
        bool e = false;
        std::string body = alternation(0, e);
        static const char* const MODS[] = {"", "", "", "i", "s", "m", "U", "D"};
        // None of the pieces contains a slash, so the body needs no escaping inside these
        // delimiters. Three of the eight entries add no modifier.
        return "/" + body + "/" + MODS[pick(8)];
    }

    std::string subject() {
        static const char CH[] = "abcab1 _.A";
        // The length is 0 to 8, so empty subjects occur as well. The index below stays under 10,
        // which keeps the literal's closing NUL out of the text.
        int n = pick(9);
        std::string s;
        for (int k = 0; k < n; ++k) s += CH[pick(10)];
        return s;
    }
};

// Disagreements of the generated set, each a deliberate departure.
struct Departure {
    // Compared as a whole, with no wildcard, so each row must repeat the generated text exactly,
    // spaces included.
    const char* pattern;
    const char* subject;
    const char* reason;
};
const Departure DEPARTURES[] = {
    {"/\\B|\\w*?(^((?:\\s*+)(?:$(?<!c).+)a??|[[:alpha:]]{1,2})*+a{1,2})[a-c]*/", "AAba",
     "captures set inside a possessive repeat are undone when the attempt fails (php-cli reports them for the "
     "later match)"},
    {"/\\W*a*+\\b|(\\d|\\w??.+(?!b))*+(?=a) /D", "Aac_b",
     "captures set inside a possessive repeat are undone when the attempt fails (php-cli reports them for the "
     "later match)"},
};

bool is_departure(const std::string& pattern, const std::string& subject) {
    // Both parts have to match: the same pattern on another subject must still agree with php-cli.
    for (const Departure& d : DEPARTURES)
        if (pattern == d.pattern && subject == d.subject) return true;
    return false;
}

}  // namespace

TEST(PregDifferential, GeneratedPatternsAgreeWithPhpCli) {
    TAVUN_REQUIRE_PHP();
    struct Case {
        std::string pattern, subject;
        bool all;
    };
    std::vector<Case> cases;
    Gen gen(20261227);
    for (int k = 0; k < 4000; ++k) {
        // The pattern is drawn before its subject, in a statement of its own, since both advance
        // the same generator. Odd cases run preg_match_all, even ones preg_match.
        std::string p = gen.pattern();
        cases.push_back({p, gen.subject(), k % 2 == 1});
    }
    std::string script;
    for (const Case& c : cases) {
        std::string line = php_line(c.all, c.pattern, c.subject, 0, 0);
        // The 9 is the length of the text being replaced. Should php_line stop writing that text,
        // find returns npos and replace throws, so the change cannot go unnoticed.
        line.replace(line.find("$m = null"), 9, "$m = []");
        script += line;
    }
    std::vector<std::string> expect = php_blocks(tavun_test::php_run(script));
    ASSERT_EQ(expect.size(), cases.size());
    int disagreements = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        std::string ours_text = ours(c.all, c.pattern, c.subject, 0, 0);
        if (is_departure(c.pattern, c.subject)) {
            // A listed departure must go on disagreeing, and the continue keeps it out of the
            // count.
            EXPECT_NE(ours_text, expect[k]) << c.pattern << ": php-cli now agrees; drop the departure";
            continue;
        }
        // The increment runs only when the texts differ, so all disagreements are counted while
        // just the first 20 are printed; the check after the loop gives the total.
        if (ours_text != expect[k] && ++disagreements <= 20)
            ADD_FAILURE() << (c.all ? "preg_match_all " : "preg_match ") << c.pattern << " on "
                          << tavun_test::php_quote(c.subject) << "\nours:\n"
                          << ours_text << "php-cli:\n"
                          << expect[k];
    }
    EXPECT_EQ(disagreements, 0);
}
