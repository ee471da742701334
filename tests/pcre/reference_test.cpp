// The engine against a plain reference matcher.
//
// The reference walks the compiled node tree recursively in continuation
// style, with none of the engine's shortcuts. It counts steps as the
// matcher's unit is defined: every node visit (a call of match) adds one
// before anything else, and the visit fails once the count passes the
// limit; continuations add nothing of their own. A simple repeat counts its
// run in a loop and calls the continuation for each count; a complex repeat
// is one visit, its iterations visit the child; a possessive complex repeat
// visits a greedy copy of itself atomically. Every start from the search
// start to the last is an attempt, but those where no match can begin: the
// ones the first-character hint (an exact code point every match begins
// with) passes over, and the ones the compiled pattern's start facts rule
// out (after 0 for a pattern anchored at the subject's start, off a line's
// beginning for one led by a multiline ^, outside the first set); these
// cost nothing. The engine must give the same status, slots and step count
// for every search: whatever else it passes over, it charges as these
// visits.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pcre/pcre.h"

using namespace tavun::pcre;

namespace {

struct Lens {
    uint64_t min = 0, max = 0;
    bool bounded = true;
};

uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t mul_sat(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

// Lengths of a lookbehind body, in code points.
Lens lengths(const Node& n) {
    switch (n.kind) {
    case NodeKind::Char:
    case NodeKind::Any:
    case NodeKind::Class: return {1, 1, true};
    case NodeKind::Group:
    case NodeKind::Atomic: return lengths(*n.kids[0]);
    case NodeKind::Concat: {
        Lens r;
        for (const auto& k : n.kids) {
            Lens l = lengths(*k);
            r = {add_sat(r.min, l.min), add_sat(r.max, l.max), r.bounded && l.bounded};
        }
        return r;
    }
    case NodeKind::Alternation: {
        Lens r{std::numeric_limits<uint64_t>::max(), 0, true};
        for (const auto& k : n.kids) {
            Lens l = lengths(*k);
            r = {std::min(r.min, l.min), std::max(r.max, l.max), r.bounded && l.bounded};
        }
        return r;
    }
    case NodeKind::Repeat: {
        Lens c = lengths(*n.kids[0]);
        return {mul_sat(c.min, n.min), mul_sat(c.max, n.max), n.has_max && c.bounded};
    }
    case NodeKind::Backref:
    case NodeKind::NamedBackref: return {0, 0, false};
    default: return {0, 0, true};
    }
}

bool is_atom(const Node& n) { return n.kind == NodeKind::Char || n.kind == NodeKind::Any || n.kind == NodeKind::Class; }

using Cont = std::function<bool(size_t)>;

class Reference {
public:
    Reference(const Regex& re, const std::vector<uint32_t>& s, uint64_t limit) : re_(re), s_(s), n_(s.size()), limit_(limit) {}

    uint64_t steps = 0;
    bool limit_hit = false;

    Exec search(size_t start, size_t g, std::optional<size_t> not_empty) {
        Exec out;
        g_ = g;
        not_empty_ = not_empty;
        if (start > n_) return finish(out);
        size_t d = n_;
        if (re_.anchored || (not_empty && *not_empty == start)) d = start;
        const StartFacts facts = start_facts(re_);
        if (facts.required != UINT32_MAX &&
            n_ - start < (d == start || facts.subject_start ? REQUIRED_SCAN_ANCHORED : REQUIRED_SCAN_UNANCHORED)) {
            // No start after the required code point's last occurrence.
            size_t last = n_;
            for (size_t q = start; q < n_; ++q)
                if (facts.required_caseless ? fold(s_[q]) == facts.required : s_[q] == facts.required) last = q;
            if (last == n_) return finish(out);
            d = std::min(d, last);
        }
        for (size_t c = start; c <= d; ++c) {
            if (re_.has_hint) {
                while (c < n_ && s_[c] != re_.hint) ++c;
                if (c >= n_ || c > d) return finish(out);
            }
            if (facts.subject_start && c > 0) break;
            if (facts.line_start && c > 0 && s_[c - 1] != '\n') continue;
            if (facts.first_set && (c >= n_ || s_[c] >= 256 || !((facts.first[s_[c] >> 6] >> (s_[c] & 63)) & 1))) continue;
            caps_.assign(2 * (re_.group_count + 1), -1);
            c_ = c;
            bool ok = match(*re_.root, c, [this](size_t e) { return accept(e); });
            if (limit_hit) break;
            if (ok) {
                out.status = Exec::Match;
                out.slots = caps_;
                return finish(out);
            }
        }
        return finish(out);
    }

private:
    const Regex& re_;
    const std::vector<uint32_t>& s_;
    size_t n_;
    uint64_t limit_;
    size_t g_ = 0, c_ = 0;
    std::optional<size_t> not_empty_;
    std::vector<int64_t> caps_;

    Exec finish(Exec out) {
        if (limit_hit) {
            out.status = Exec::Limit;
            out.slots.clear();
            out.error = BACKTRACK_LIMIT_MESSAGE;
        }
        out.steps = steps;
        return out;
    }

    bool accept(size_t e) {
        if (not_empty_ && e == c_ && c_ == *not_empty_) return false;
        caps_[0] = static_cast<int64_t>(c_);
        caps_[1] = static_cast<int64_t>(e);
        return true;
    }

    bool word(size_t i) const { return i < n_ && is_word_char(s_[i], re_.utf); }

    bool atom_ok(const Node& a, uint32_t c) const {
        switch (a.kind) {
        case NodeKind::Char: return a.caseless ? fold(c) == fold(a.cp) : c == a.cp;
        case NodeKind::Any: return a.dotall || c != '\n';
        default: return class_matches(a.items, a.negated, a.caseless, c, re_.utf);
        }
    }

    // One node visit: one step first, then the node.
    bool match(const Node& n, size_t i, const Cont& k) {
        if (limit_hit) return false;
        if (++steps > limit_) {
            limit_hit = true;
            return false;
        }
        switch (n.kind) {
        case NodeKind::Empty: return k(i);
        case NodeKind::Char:
        case NodeKind::Any:
        case NodeKind::Class: return i < n_ && atom_ok(n, s_[i]) && k(i + 1);
        case NodeKind::LineStart: return (i == 0 || (n.multiline && i < n_ && s_[i - 1] == '\n')) && k(i);
        case NodeKind::LineEnd:
            return (i == n_ || (!n.dollar_endonly && i + 1 == n_ && s_[i] == '\n') ||
                    (n.multiline && i < n_ && s_[i] == '\n')) &&
                   k(i);
        case NodeKind::SubjectStart: return i == 0 && k(i);
        case NodeKind::SubjectEnd: return i == n_ && k(i);
        case NodeKind::SubjectEndOrNewline: return (i == n_ || (i + 1 == n_ && s_[i] == '\n')) && k(i);
        case NodeKind::SearchStart: return i == g_ && k(i);
        case NodeKind::WordBoundary:
            return (((i > 0 && is_word_char(s_[i - 1], re_.utf)) != word(i)) != n.negated) && k(i);
        case NodeKind::Group: {
            const uint32_t g = n.group;
            return match(*n.kids[0], i, [&, g, i](size_t e) {
                int64_t a = caps_[2 * g], b = caps_[2 * g + 1];
                caps_[2 * g] = static_cast<int64_t>(i);
                caps_[2 * g + 1] = static_cast<int64_t>(e);
                if (k(e)) return true;
                caps_[2 * g] = a;
                caps_[2 * g + 1] = b;
                return false;
            });
        }
        case NodeKind::Concat: return concat(n, 0, i, k);
        case NodeKind::Alternation:
            for (const auto& b : n.kids) {
                if (match(*b, i, k)) return true;
                if (limit_hit) return false;
            }
            return false;
        case NodeKind::Repeat:
            if (is_atom(*n.kids[0])) return simple_repeat(n, i, k);
            if (n.possessive) {
                // A greedy copy of the repeat, matched atomically: the
                // copy's visit is a visit of its own.
                return atomic_of([&](const Cont& inner) {
                    if (++steps > limit_) {
                        limit_hit = true;
                        return false;
                    }
                    return loop(n, 0, i, inner);
                }, k);
            }
            return loop(n, 0, i, k);
        case NodeKind::Backref:
        case NodeKind::NamedBackref: {
            std::optional<uint32_t> g;
            if (n.kind == NodeKind::Backref) {
                if (n.group <= re_.group_count) g = n.group;
            } else {
                g = re_.group_of(n.name);
            }
            if (!g || *g == 0 || caps_[2 * *g] < 0) return false;
            size_t a = static_cast<size_t>(caps_[2 * *g]), len = static_cast<size_t>(caps_[2 * *g + 1]) - a;
            if (i + len > n_) return false;
            for (size_t q = 0; q < len; ++q) {
                uint32_t x = s_[a + q], y = s_[i + q];
                if (!(x == y || (n.caseless && fold(x) == fold(y)))) return false;
            }
            return k(i + len);
        }
        case NodeKind::Atomic: return atomic_of([&](const Cont& inner) { return match(*n.kids[0], i, inner); }, k);
        case NodeKind::Look: return look(n, i, k);
        }
        return false;
    }

    bool concat(const Node& n, size_t at, size_t i, const Cont& k) {
        if (at == n.kids.size()) return k(i);
        return match(*n.kids[at], i, [&, at](size_t e) { return concat(n, at + 1, e, k); });
    }

    // Runs body (given the inner continuation) for its first success only,
    // then k at its end.
    bool atomic_of(const std::function<bool(const Cont&)>& body, const Cont& k) {
        std::vector<int64_t> before = caps_;
        size_t end = 0;
        if (!body([&](size_t e) {
                end = e;
                return true;
            }))
            return false;
        if (k(end)) return true;
        caps_ = before;
        return false;
    }

    // The run is counted without visits; each count tried calls k.
    bool simple_repeat(const Node& n, size_t i, const Cont& k) {
        const Node& a = *n.kids[0];
        size_t most = n_ - i;
        if (n.has_max && n.max < most) most = static_cast<size_t>(n.max);
        size_t m = 0;
        while (m < most && atom_ok(a, s_[i + m])) ++m;
        if (m < n.min) return false;
        const size_t lo = i + static_cast<size_t>(n.min);
        if (n.possessive) return k(i + m);
        if (n.greedy) {
            for (size_t e = i + m;; --e) {
                if (k(e)) return true;
                if (limit_hit || e == lo) return false;
            }
        }
        for (size_t e = lo; e <= i + m; ++e) {
            if (k(e)) return true;
            if (limit_hit) return false;
        }
        return false;
    }

    // match_repeat with t iterations done at j: each iteration visits the
    // child, the repeat itself adds nothing.
    bool loop(const Node& n, uint64_t t, size_t j, const Cont& k) {
        auto iter = [&, t, j](size_t e) {
            if (e == j && t >= n.min) return false;
            return loop(n, t + 1, e, k);
        };
        if (n.greedy || n.possessive) {
            if (!(n.has_max && t >= n.max) && match(*n.kids[0], j, iter)) return true;
            if (limit_hit || t < n.min) return false;
            return k(j);
        }
        if (t >= n.min) {
            if (k(j)) return true;
            if (limit_hit) return false;
        }
        if (n.has_max && t >= n.max) return false;
        return match(*n.kids[0], j, iter);
    }

    bool look(const Node& n, size_t i, const Cont& k) {
        std::vector<int64_t> before = caps_;
        bool found = false;
        if (!n.behind) {
            found = match(*n.kids[0], i, [&](size_t) { return true; });
        } else {
            Lens l = lengths(*n.kids[0]);
            if (i >= l.min) {
                size_t hi = i - static_cast<size_t>(l.min);
                size_t lo = (l.bounded && i >= l.max) ? i - static_cast<size_t>(l.max) : 0;
                for (size_t s = hi;; --s) {
                    found = match(*n.kids[0], s, [&](size_t e) { return e == i; });
                    if (found || s <= lo || limit_hit) break;
                }
            }
        }
        if (limit_hit) return false;
        if (n.negated) {
            caps_ = before;
            return !found && k(i);
        }
        if (!found) return false;
        if (k(i)) return true;
        caps_ = before;
        return false;
    }
};

Exec reference(const Regex& re, const Subject& subj, size_t start, std::optional<size_t> not_empty, uint64_t limit) {
    std::vector<uint32_t> cps;
    if (subj.utf)
        cps = subj.cps;
    else
        for (unsigned char b : subj.bytes) cps.push_back(b);
    Reference r(re, cps, limit);
    return r.search(start, start, not_empty);
}

// Patterns over a small alphabet, with every construct the matcher runs:
// groups of every kind, alternations (of literal words too), simple and
// complex repeats in all three modes, counted repeats, anchors, lookarounds
// of any length, back references and modifiers.
struct Gen {
    std::mt19937 rng;
    int groups = 0;
    explicit Gen(uint32_t seed) : rng(seed) {}
    int pick(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

    std::string atom(int depth) {
        static const char* const SIMPLE[] = {"a", "b", "c", ".", "[ab]", "[^a]", "[a-c]", "\\d", "\\w", "\\s",
                                             "\\W", "1", " ", "A", "\\n", "[^\\n,]", "x"};
        static const char* const ZERO[] = {"^", "$", "\\b", "\\B", "\\A", "\\z", "\\Z", "\\G"};
        static const char* const WORDS[] = {"ab|ba|abc", "a|b|c|ab", "cab|ca|c", "aa|ab|ac|b", "x|ab|b1"};
        int k = depth < 3 ? pick(16) : pick(8);
        if (k < 7) return SIMPLE[pick(17)];
        if (k == 7) return ZERO[pick(8)];
        if (k == 8) return groups > 0 ? "\\" + std::to_string(1 + pick(groups + 1)) : "a";
        if (k == 9) return "(?:" + std::string(WORDS[pick(5)]) + ")";
        std::string body = alternation(depth + 1);
        switch (k) {
        case 10:
        case 11: ++groups; return "(" + body + ")";
        case 12: return "(?:" + body + ")";
        case 13: return "(?>" + body + ")";
        case 14: {
            static const char* const LOOK[] = {"(?=", "(?!", "(?<=", "(?<!"};
            return LOOK[pick(4)] + body + ")";
        }
        default: return "(?:" + body + ")";
        }
    }

    std::string quantified(int depth) {
        std::string a = atom(depth);
        if (a[0] == '\\' && std::string("AzZGbB").find(a[1]) != std::string::npos) return a;
        if (a == "^" || a == "$" || a.rfind("(?=", 0) == 0 || a.rfind("(?!", 0) == 0 || a.rfind("(?<", 0) == 0)
            return a;
        static const char* const Q[] = {"", "", "", "*", "+", "?", "{1,2}", "{2}", "*?", "+?", "??", "{0,3}?",
                                        "*+", "++", "{2,}", "{0,2}", "?+", "{1,3}+"};
        return a + Q[pick(18)];
    }

    std::string sequence(int depth) {
        int n = 1 + pick(4);
        std::string out;
        for (int k = 0; k < n; ++k) out += quantified(depth);
        return out;
    }

    std::string alternation(int depth) {
        std::string out = sequence(depth);
        while (depth < 3 && pick(3) == 0) out += "|" + sequence(depth);
        return out;
    }

    std::string pattern() {
        groups = 0;
        std::string body = alternation(0);
        static const char* const MODS[] = {"", "", "", "", "i", "s", "m", "U", "D", "u", "iu", "A", "x", "ms"};
        return "/" + body + "/" + MODS[pick(14)];
    }

    std::string subject() {
        static const char* const CH[] = {"a", "b", "c", "a", "b", "1", " ", "\n", "A", ",", "x", "\xc3\xa9"};
        int n = pick(14);
        std::string s;
        for (int k = 0; k < n; ++k) s += CH[pick(12)];
        return s;
    }
};

// Both sides search under the same step limit: `limit`, which the engine's
// own limit must equal while the comparison runs.
void compare(const Regex& re, const Subject& subj, size_t start, std::optional<size_t> not_empty,
             const std::string& what, uint64_t limit = STEP_LIMIT) {
    Exec ours = exec(re, subj, start, start, not_empty);
    Exec ref = reference(re, subj, start, not_empty, limit);
    ASSERT_EQ(int(ours.status), int(ref.status)) << what;
    if (ref.status == Exec::Limit) return;
    EXPECT_EQ(ours.steps, ref.steps) << what;
    if (ref.status == Exec::Match) {
        EXPECT_EQ(ours.slots, ref.slots) << what;
    }
}

}  // namespace

// Generated patterns and subjects, each searched from every start index
// (and with the not-empty option at the start, as successive
// preg_match_all searches do after an empty match).
// The generated searches in four shards, each its own test so that they
// run side by side (under the sanitizers the whole set takes minutes): shard
// k compares the patterns whose index is k modulo 4, and every shard draws
// the same sequence from the generator. Both sides run under a step limit
// a tenth of the default: a search that reaches the limit costs the
// reference matcher about a second per 20 million steps, several minutes
// under the sanitizers, and where the limit falls is checked on its own
// (PcreReference.LimitFallsWhereThePlainRunPutsIt).
constexpr int GENERATED_SHARDS = 4;
constexpr uint64_t GENERATED_STEP_LIMIT = STEP_LIMIT / 10;
class PcreGenerated : public testing::TestWithParam<int> {};

TEST_P(PcreGenerated, SearchesAgree) {
    struct Restore {
        uint64_t was = set_step_limit(GENERATED_STEP_LIMIT);
        ~Restore() { set_step_limit(was); }
    } restore;
    const int shard = GetParam();
    Gen gen(77031);
    for (int k = 0; k < 6000 && !HasFatalFailure(); ++k) {
        std::string p = gen.pattern();
        Regex::Compiled c = Regex::compile(p);
        if (!c.regex) continue;
        for (int j = 0; j < 3; ++j) {
            std::string text = gen.subject();
            if (k % GENERATED_SHARDS != shard) continue;
            std::optional<Subject> s = Subject::make(text, c.regex->utf);
            if (!s) continue;
            for (size_t start = 0; start <= s->size(); ++start) {
                std::string what = p + " on \"" + std::string(s->bytes) + "\" from " + std::to_string(start);
                compare(*c.regex, *s, start, std::nullopt, what, GENERATED_STEP_LIMIT);
                if (start == 0) compare(*c.regex, *s, start, start, what + " not empty", GENERATED_STEP_LIMIT);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, PcreGenerated, testing::Range(0, GENERATED_SHARDS));

// Longer subjects for the patterns whose shortcuts charge in bulk: leading
// runs whose starts are passed over, repeats run possessively before a
// refused literal, literal-word alternations, multiline anchors, literal
// prefixes, and searches that end at the step limit. One test per scan
// width (32 and 16 the vector forms, 0 the portable loop), side by side.
class PcreChargedShortcuts : public testing::TestWithParam<int> {};

TEST_P(PcreChargedShortcuts, AgreeAtWidth) {
    const char* const patterns[] = {
        "/[a-z]+,\\s\\d+/", "/(\\w+) (fox|dog)/", "/^(\\d{4})-(\\d\\d) (.*)$/m", "/a+b/", "/[^,]*,/",
        "/(?:ab|abc|b|ca)+c/", "/apple|banana|cherry|pear|peach|plum/", "/x(?:ab|abc|b|ca)y/", "/\\w+@\\w+\\.com/",
        "/ab/", "/abc|abd/", "/(a|b)*?c/", "/[ab]*?b{2}c/", "/^\\s*(\\w+)=(.*)$/m", "/(?<=a+)b/", "/(?<!a)b+/",
        "/a*+b/", "/(?>a+|b)+c/", "/(a+)+b/", "/\\d{2,4}x/", "/(\\w)\\1/", "/^a|b$/m", "/[a-c]+?c/",
        "/aab/", "/abaab/", "/(ab)c/", "/((?>ab))x/", "/(?>ab)+/", "/xdog/A", "/ab|ac/",
        "/aab ab xdo xdogz|aab ab xdo x|b xdo/", "/aab ab xdo xdogs a|aab ab xd|ab xd|x/",
        // Starts passed over free by the anchor, the line anchor or the
        // first-byte filter (also behind a lookaround or a word boundary);
        // alternations nested inside a table.
        "/^ab/", "/\\Ax|\\A(b)/", "/(?:^a|^b)c/", "/(?:x|dog)+ /", "/[xd]?(?:o|g)g/", "/(?:a|)b/",
        "/xd|(?:og|fo)|b c/", "/x|(?:do|(?:g |fo))/", "/(?>x|d)(?:o)*g/", "/^ab/m", "/^(?:x|do)g?/m",
        "/(?=a)ab/", "/\\bdog/", "/(?<=x)do$/", "/[xy]z|b,/",
        // Repeats of atoms that refuse "\n" run possessively before an end
        // anchor (the Any of /s does not).
        "/(\\w+)$/", "/\\w+$/m", "/[^,]*\\Z/", "/a.*$/", "/(x[^x]*)\\z/", "/.{2,5}$/D", "/b.*$/s",
        "/(a|b.*)$/m", "/x.*+$/", "/[ab ]+?$/",
        "/b.*$\\s/s", "/(a[^b]*)$\\n/m", "/a\\D*\\Z\\n/",
        // Leading runs whose literal is followed by code that refuses the
        // next byte on every path (alternatives, counted and optional
        // repeats, groups), by code that cannot tell, or capped by a maximum.
        "/[a-c]+ (?:x|do)g/", "/(\\w+) \\d{2}x/", "/a+b(?:c|,)+/", "/[ab]{1,3} (x|d)/", "/(a+) ,?o/",
        "/[a-c]+ (?=x)/", "/(b+)( )(?:(d)|(?:x|\\n))o/", "/[ab]{2,4} a+b/",
        // Literal words that share their first byte, some a prefix of another.
        "/dogs|do|fox|xd|d|x|dog/", "/a(?:ab|b|abc|aab)c/",
    };
    std::vector<std::string> all(std::begin(patterns), std::end(patterns));
    // More literal words than the per-byte word sets hold.
    std::string many = "/";
    for (int k = 0; k < 70; ++k) many += std::string(k ? "|" : "") + "abcdgox "[k % 8] + "abdgo"[k / 8 % 5] + "xo"[k / 40];
    all.push_back(many + "/");
    {
        const int width = GetParam();
        const int was = set_scan_width(width);
        std::mt19937 rng(4242);
        const char alphabet[] = "aaabbc,, 1\nxdog fox";
        for (const std::string& p : all) {
            Regex::Compiled c = Regex::compile(p);
            ASSERT_TRUE(c.regex) << p;
            for (int j = 0; j < 40; ++j) {
                std::string subj;
                size_t len = 20 + rng() % 200;
                for (size_t q = 0; q < len; ++q) subj += alphabet[rng() % (sizeof alphabet - 1)];
                std::optional<Subject> s = Subject::make(subj, false);
                compare(*c.regex, *s, 0, std::nullopt, std::string(p) + " on \"" + subj + "\"");
                compare(*c.regex, *s, len / 3, std::nullopt, std::string(p) + " on \"" + subj + "\" from a third");
            }
            for (char fill : {'a', 'b', 'x', ' '}) {
                std::optional<Subject> s = Subject::make(std::string(1000, fill), false);
                compare(*c.regex, *s, 0, std::nullopt, std::string(p) + " on 1000 of " + fill);
            }
            std::string dense;
            while (dense.size() < 700) dense += "aab ab xdo xdogs a";
            std::optional<Subject> s = Subject::make(dense, false);
            for (size_t start : {size_t(0), size_t(1), size_t(37), size_t(500)})
                compare(*c.regex, *s, start, std::nullopt, std::string(p) + " on the dense subject from " + std::to_string(start));
        }
        set_scan_width(was);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, PcreChargedShortcuts, testing::Values(32, 16, 0));

// Straight stretches of atoms checked 16 at a time: the first atom that
// refuses its byte decides the charge, so a matching subject is broken at
// every position and cut at every length (a cut leaves too little room for
// the vector form), at each width. The patterns mix single bytes, ranges,
// classes that are not one range, caseless letters, captures opened and
// closed inside the stretch or across it, and line anchors.
TEST(PcreReference, AtomStretchesAgree) {
    struct Case {
        const char* pattern;
        const char* subject;  // matches the pattern
    };
    const Case cases[] = {
        {"/^(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):\\d\\d \\[(\\w+)\\] (.*)$/m",
         "2026-12-27 10:11:00 [INFO] request 7 served\n"},
        {"/a[bc]d\\w{3}-(x(y)z)[0-9a-f]{12}\\.(?i:q)k$/m", "acd_9Z-xyz0123456789ab.Qk"},
        {"/([a-z]{10})(\\d{10}) ([ac]{10})x{5}/", "abcdefghij0123456789 acacacacacxxxxx"},
        {"/(a(b(c(d)))e)[^x]{17}(?:f)g/", "abcde0123456789abcdefg"},
        {"/x(\\d\\d(\\d))\\d\\d|x(\\d{6})/", "x123456"},
    };
    for (int width : {32, 16, 0}) {
        const int was = set_scan_width(width);
        for (const Case& c : cases) {
            Regex::Compiled re = Regex::compile(c.pattern);
            ASSERT_TRUE(re.regex) << c.pattern;
            const std::string base = c.subject;
            std::vector<std::string> subjects;
            for (size_t i = 0; i <= base.size(); ++i) {
                subjects.push_back(base.substr(0, i));
                if (i < base.size()) {
                    std::string broken = base;
                    broken[i] = broken[i] == '#' ? '%' : '#';
                    subjects.push_back(broken);
                    std::string other = base;
                    other[i] = static_cast<char>(other[i] ^ 0x20);  // a letter's other case
                    subjects.push_back(other);
                }
            }
            for (const std::string& t : subjects) {
                for (const std::string& subj : {t, "zz\n" + t + "\n" + t}) {
                    std::optional<Subject> s = Subject::make(subj, false);
                    compare(*re.regex, *s, 0, std::nullopt,
                            std::string(c.pattern) + " on \"" + subj + "\" at width " + std::to_string(width));
                }
            }
        }
        set_scan_width(was);
    }
}

// The step limit falls exactly where the plain run puts it: with the limit
// at a search's plain step count the search ends as without a limit, one
// below it ends with the backtrack-limit error (a shortcut that charges too
// little, or checks the limit too late, finds a match or gives up instead).
TEST(PcreReference, LimitFallsWhereThePlainRunPutsIt) {
    struct Restore {
        uint64_t was = set_step_limit(STEP_LIMIT);
        ~Restore() { set_step_limit(was); }
    } restore;
    std::vector<std::pair<std::string, std::string>> cases;
    Gen gen(90210);
    for (int k = 0; k < 1500; ++k) cases.push_back({gen.pattern(), gen.subject()});
    std::mt19937 rng(777);
    const char alphabet[] = "aaabbc,, 1\nxdog fox";
    for (const char* p : {"/[a-z]+,\\s\\d+/", "/(\\w+) (fox|dog)/", "/^(\\w)(\\w) (\\w+)$/m", "/a+b/", "/xdog|fox|b c/",
                          "/(?:ab|abc|b|ca)+c/", "/aab|fox/", "/(a|b)*?c/", "/(?<=a+)b/", "/\\d{2,4}x/", "/dog x/",
                          "/^ab/", "/(?:x|dog)+ /", "/xd|(?:og|fo)|b c/", "/[xd]?(?:o|g)g/", "/^ab/m",
                          "/[xd]o?g/u", "/^(?:x|do)g/mu", "/(?=a)ab/", "/[a-c]+ (?:x|do)g/", "/[ab]{1,3} (x|d)/",
                          "/(b+)( )(?:(d)|(?:x|\\n))o/"}) {
        for (int j = 0; j < 30; ++j) {
            std::string subj;
            for (size_t q = 0, len = 20 + rng() % 100; q < len; ++q) subj += alphabet[rng() % (sizeof alphabet - 1)];
            cases.push_back({p, subj});
        }
    }
    for (const auto& [p, subject] : cases) {
        Regex::Compiled c = Regex::compile(p);
        if (!c.regex) continue;
        std::optional<Subject> s = Subject::make(subject, c.regex->utf);
        if (!s) continue;
        Exec plain = reference(*c.regex, *s, 0, std::nullopt, STEP_LIMIT);
        ASSERT_NE(plain.status, Exec::Limit) << p;
        for (uint64_t limit : {plain.steps, plain.steps - 1, plain.steps / 2}) {
            if (limit == 0) continue;
            set_step_limit(limit);
            Exec ours = exec(*c.regex, *s, 0, 0, std::nullopt);
            Exec ref = reference(*c.regex, *s, 0, std::nullopt, limit);
            const std::string what = p + " on \"" + subject + "\" with the limit at " + std::to_string(limit) + " of " +
                                     std::to_string(plain.steps);
            ASSERT_EQ(int(ours.status), int(ref.status)) << what;
            EXPECT_EQ(ref.status == Exec::Limit, limit < plain.steps) << what;
            if (ref.status != Exec::Limit) {
                EXPECT_EQ(ours.steps, ref.steps) << what;
                EXPECT_EQ(ours.slots, ref.slots) << what;
            }
        }
        set_step_limit(STEP_LIMIT);
    }
}
