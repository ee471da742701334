// The engine against a plain reference matcher.
//
// The reference walks the compiled node tree recursively in continuation
// style, with none of the engine's shortcuts (no start skipping beyond the
// first-character hint and the first-code-point filter, no possessive
// promotion, no alternation tables, no charged skips). It charges the steps
// the plain lowered program takes: one per instruction dispatched (a
// group's open and close, a split per alternative but the last and its jump,
// a repeat's init, loop and iteration, an atomic or look start and end, an
// atom, an anchor, a back reference, the final match) and one per choice
// resumed; a greedy simple repeat backing off before a literal passes over
// the ends that literal refuses at one step each. The engine must give the
// same status, slots and step count for every search: whatever it passes
// over, it charges as these steps.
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

// The code points below 256 a match can begin with; false when anything
// (or a code point from 256) can begin it. Starts whose code point is not
// in the set are not tried (and cost nothing), as the plain search does.
bool first_set(const Regex& re, const Node& n, std::vector<bool>& set, bool& empty) {
    switch (n.kind) {
    case NodeKind::Char:
        empty = false;
        if (n.caseless) {
            if (n.cp >= 0x80 || (re.utf && (fold(n.cp) == 'k' || fold(n.cp) == 's'))) return false;
            set[fold(n.cp)] = set[to_upper(n.cp)] = true;
            return true;
        }
        if (n.cp >= 256) return false;
        set[n.cp] = true;
        return true;
    case NodeKind::Any: return false;
    case NodeKind::Class:
        empty = false;
        if (re.utf) return false;
        for (uint32_t b = 0; b < 256; ++b)
            if (class_matches(n.items, n.negated, n.caseless, b, false)) set[b] = true;
        return true;
    case NodeKind::Group:
    case NodeKind::Atomic: return first_set(re, *n.kids[0], set, empty);
    case NodeKind::Concat:
        for (const auto& k : n.kids) {
            bool e = false;
            if (!first_set(re, *k, set, e)) return false;
            if (!e) {
                empty = false;
                return true;
            }
        }
        empty = true;
        return true;
    case NodeKind::Alternation: {
        bool any = false;
        for (const auto& k : n.kids) {
            bool e = false;
            if (!first_set(re, *k, set, e)) return false;
            any = any || e;
        }
        empty = any;
        return true;
    }
    case NodeKind::Repeat: {
        bool e = false;
        if (!first_set(re, *n.kids[0], set, e)) return false;
        empty = e || n.min == 0;
        return true;
    }
    case NodeKind::Backref:
    case NodeKind::NamedBackref: return false;
    default: empty = true; return true;  // anchors, assertions, Empty
    }
}

bool anchored_start(const Node& n) {
    switch (n.kind) {
    case NodeKind::SubjectStart: return true;
    case NodeKind::LineStart: return !n.multiline;
    case NodeKind::Group:
    case NodeKind::Atomic: return anchored_start(*n.kids[0]);
    case NodeKind::Concat: return !n.kids.empty() && anchored_start(*n.kids[0]);
    case NodeKind::Alternation:
        for (const auto& k : n.kids)
            if (!anchored_start(*k)) return false;
        return true;
    default: return false;
    }
}

// What the first instruction of a node's code is: none (the node emits
// nothing), a case-sensitive literal, or anything else.
struct FirstInst {
    enum { None, Literal, Other } what = None;
    uint32_t cp = 0;
};
FirstInst first_inst(const Node& n) {
    switch (n.kind) {
    case NodeKind::Empty: return {};
    case NodeKind::Char:
        if (!n.caseless) return {FirstInst::Literal, n.cp};
        return {FirstInst::Other};
    case NodeKind::Concat:
        for (const auto& k : n.kids) {
            FirstInst f = first_inst(*k);
            if (f.what != FirstInst::None) return f;
        }
        return {};
    default: return {FirstInst::Other};
    }
}

using Cont = std::function<bool(size_t)>;

class Reference {
public:
    Reference(const Regex& re, const std::vector<uint32_t>& s, uint64_t limit) : re_(re), s_(s), n_(s.size()), limit_(limit) {
        follow(*re.root, {FirstInst::Other});
    }

    uint64_t steps = 0;
    bool limit_hit = false;

    Exec search(size_t start, size_t g, std::optional<size_t> not_empty) {
        Exec out;
        g_ = g;
        not_empty_ = not_empty;
        std::vector<bool> set(256, false);
        bool empty = false;
        const bool filter = first_set(re_, *re_.root, set, empty) && !empty;
        if (start > n_) return finish(out);
        size_t d = n_;
        if (re_.anchored || (not_empty && *not_empty == start)) d = start;
        if (anchored_start(*re_.root)) {
            if (start != 0) return finish(out);
            d = 0;
        }
        for (size_t c = start; c <= d; ++c) {
            if (re_.has_hint) {
                if (!re_.utf && re_.hint > 0xFF) return finish(out);
                while (c < n_ && s_[c] != re_.hint) ++c;
                if (c >= n_ || c > d) return finish(out);
            } else if (filter) {
                while (c < n_ && !(s_[c] < 256 && set[s_[c]])) ++c;
                if (c >= n_ || c > d) return finish(out);
            }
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
    std::map<const Node*, FirstInst> next_;  // simple repeats: the instruction after their atom

    Exec finish(Exec out) {
        if (limit_hit) {
            out.status = Exec::Limit;
            out.slots.clear();
            out.error = BACKTRACK_LIMIT_MESSAGE;
        }
        out.steps = steps;
        return out;
    }

    void follow(const Node& n, FirstInst after) {
        switch (n.kind) {
        case NodeKind::Group:
        case NodeKind::Look:
        case NodeKind::Atomic: follow(*n.kids[0], {FirstInst::Other}); break;
        case NodeKind::Concat:
            for (size_t i = 0; i < n.kids.size(); ++i) {
                FirstInst f = after;
                for (size_t j = i + 1; j < n.kids.size(); ++j) {
                    FirstInst g = first_inst(*n.kids[j]);
                    if (g.what != FirstInst::None) {
                        f = g;
                        break;
                    }
                }
                follow(*n.kids[i], f);
            }
            break;
        case NodeKind::Alternation:
            for (size_t i = 0; i < n.kids.size(); ++i)
                follow(*n.kids[i], i + 1 < n.kids.size() ? FirstInst{FirstInst::Other} : after);
            break;
        case NodeKind::Repeat:
            if (is_atom(*n.kids[0]))
                next_[&n] = after;
            else
                follow(*n.kids[0], {FirstInst::Other});
            break;
        default: break;
        }
    }

    bool step() {
        if (limit_hit) return false;
        if (++steps > limit_) {
            limit_hit = true;
            return false;
        }
        return true;
    }

    bool accept(size_t e) {
        if (!step()) return false;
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

    bool match(const Node& n, size_t i, const Cont& k) {
        if (limit_hit) return false;
        switch (n.kind) {
        case NodeKind::Empty: return k(i);
        case NodeKind::Char:
        case NodeKind::Any:
        case NodeKind::Class:
            if (!step()) return false;
            return i < n_ && atom_ok(n, s_[i]) && k(i + 1);
        case NodeKind::LineStart:
            if (!step()) return false;
            return (i == 0 || (n.multiline && s_[i - 1] == '\n')) && k(i);
        case NodeKind::LineEnd:
            if (!step()) return false;
            return (i == n_ || (!n.dollar_endonly && i + 1 == n_ && s_[i] == '\n') ||
                    (n.multiline && i < n_ && s_[i] == '\n')) &&
                   k(i);
        case NodeKind::SubjectStart:
            if (!step()) return false;
            return i == 0 && k(i);
        case NodeKind::SubjectEnd:
            if (!step()) return false;
            return i == n_ && k(i);
        case NodeKind::SubjectEndOrNewline:
            if (!step()) return false;
            return (i == n_ || (i + 1 == n_ && s_[i] == '\n')) && k(i);
        case NodeKind::SearchStart:
            if (!step()) return false;
            return i == g_ && k(i);
        case NodeKind::WordBoundary:
            if (!step()) return false;
            return (((i > 0 && is_word_char(s_[i - 1], re_.utf)) != word(i)) != n.negated) && k(i);
        case NodeKind::Group: {
            if (!step()) return false;  // the open
            const uint32_t g = n.group;
            return match(*n.kids[0], i, [&, g, i](size_t e) {
                if (!step()) return false;  // the close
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
        case NodeKind::Alternation: {
            const size_t last = n.kids.size() - 1;
            for (size_t b = 0; b < last; ++b) {
                if (!step()) return false;  // the split
                if (match(*n.kids[b], i, [&](size_t e) { return step() && k(e); })) return true;  // the jump
                if (!step()) return false;  // the choice resumed
            }
            return match(*n.kids[last], i, k);
        }
        case NodeKind::Repeat:
            if (is_atom(*n.kids[0])) return simple_repeat(n, i, k);
            if (n.possessive) {
                if (!step()) return false;  // the atomic start
                return atomic_of([&](const Cont& inner) {
                    if (!step()) return false;  // the counter's init
                    return loop(n, 0, i, inner);
                }, k);
            }
            if (!step()) return false;  // the counter's init
            return loop(n, 0, i, k);
        case NodeKind::Backref:
        case NodeKind::NamedBackref: {
            if (!step()) return false;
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
        case NodeKind::Atomic:
            if (!step()) return false;  // the atomic start
            return atomic_of([&](const Cont& inner) { return match(*n.kids[0], i, inner); }, k);
        case NodeKind::Look: return look(n, i, k);
        }
        return false;
    }

    bool concat(const Node& n, size_t at, size_t i, const Cont& k) {
        if (at == n.kids.size()) return k(i);
        return match(*n.kids[at], i, [&, at](size_t e) { return concat(n, at + 1, e, k); });
    }

    // Runs body (given the inner continuation) for its first success only,
    // then k at its end; the atomic end costs one step.
    bool atomic_of(const std::function<bool(const Cont&)>& body, const Cont& k) {
        std::vector<int64_t> before = caps_;
        size_t end = 0;
        if (!body([&](size_t e) {
                if (!step()) return false;  // the atomic end
                end = e;
                return true;
            }))
            return false;
        if (k(end)) return true;
        caps_ = before;
        return false;
    }

    bool simple_repeat(const Node& n, size_t i, const Cont& k) {
        if (!step()) return false;
        const Node& a = *n.kids[0];
        size_t most = n_ - i;
        if (n.has_max && n.max < most) most = static_cast<size_t>(n.max);
        if (n.min > most) return false;
        const size_t lo = i + static_cast<size_t>(n.min);
        if (!n.greedy && !n.possessive) {
            size_t e = i;
            while (e < lo && atom_ok(a, s_[e])) ++e;
            if (e < lo) return false;
            if (k(e)) return true;
            while (e < i + most) {
                if (!atom_ok(a, s_[e])) return step() && false;  // the choice resumed and refused
                ++e;
                if (!step()) return false;
                if (k(e)) return true;
            }
            return false;
        }
        size_t e = i;
        while (e < i + most && atom_ok(a, s_[e])) ++e;
        if (e < lo) return false;
        if (n.possessive) return k(e);
        if (k(e)) return true;
        const FirstInst next = next_.at(&n);
        while (e > lo) {
            --e;
            if (next.what == FirstInst::Literal)
                while (e > lo && (e >= n_ || s_[e] != next.cp)) {
                    --e;
                    if (!step()) return false;
                }
            if (!step()) return false;  // the choice resumed
            if (k(e)) return true;
        }
        return false;
    }

    // One pass of a repeat over a group or other complex child with t
    // iterations done at j.
    bool loop(const Node& n, uint64_t t, size_t j, const Cont& k) {
        if (!step()) return false;  // the loop instruction
        auto iter = [&, t, j](size_t e) {
            if (!step()) return false;  // the iteration instruction
            if (e == j && t >= n.min) return false;
            return loop(n, t + 1, e, k);
        };
        if (n.greedy || n.possessive) {
            if (n.has_max && t >= n.max) return t >= n.min && k(j);
            if (match(*n.kids[0], j, iter)) return true;
            if (t < n.min) return false;
            return step() && k(j);  // the exit choice resumed
        }
        if (t >= n.min) {
            if (k(j)) return true;
            if (n.has_max && t >= n.max) return step() && false;
            if (!step()) return false;  // the body choice resumed
        }
        return match(*n.kids[0], j, iter);
    }

    bool look(const Node& n, size_t i, const Cont& k) {
        if (!step()) return false;  // the look start
        std::vector<int64_t> before = caps_;
        bool found = false;
        if (!n.behind) {
            found = match(*n.kids[0], i, [&](size_t) { return step(); });
        } else {
            Lens l = lengths(*n.kids[0]);
            if (i < l.min) return n.negated && k(i);
            size_t hi = i - static_cast<size_t>(l.min);
            size_t lo = (l.bounded && i >= l.max) ? i - static_cast<size_t>(l.max) : 0;
            for (size_t s = hi;; --s) {
                if (s < hi && !step()) return false;  // the next start resumed
                found = match(*n.kids[0], s, [&](size_t e) { return step() && e == i; });
                if (found || s <= lo || limit_hit) break;
            }
        }
        if (limit_hit) return false;
        if (n.negated) {
            if (found) {
                caps_ = before;
                return false;
            }
            return step() && k(i);  // the failed body resumed the assertion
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

void compare(const Regex& re, const Subject& subj, size_t start, std::optional<size_t> not_empty,
             const std::string& what) {
    Exec ours = exec(re, subj, start, start, not_empty);
    Exec ref = reference(re, subj, start, not_empty, STEP_LIMIT);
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
TEST(PcreReference, GeneratedSearchesAgree) {
    Gen gen(77031);
    for (int k = 0; k < 6000 && !HasFatalFailure(); ++k) {
        std::string p = gen.pattern();
        Regex::Compiled c = Regex::compile(p);
        if (!c.regex) continue;
        for (int j = 0; j < 3; ++j) {
            std::optional<Subject> s = Subject::make(gen.subject(), c.regex->utf);
            if (!s) continue;
            for (size_t start = 0; start <= s->size(); ++start) {
                std::string what = p + " on \"" + std::string(s->bytes) + "\" from " + std::to_string(start);
                compare(*c.regex, *s, start, std::nullopt, what);
                if (start == 0) compare(*c.regex, *s, start, start, what + " not empty");
            }
        }
    }
}

// Longer subjects for the patterns whose shortcuts charge in bulk: leading
// runs whose starts are passed over, repeats run possessively before a
// refused literal, literal-word alternations, multiline anchors, literal
// prefixes, and searches that end at the step limit.
TEST(PcreReference, ChargedShortcutsAgree) {
    const char* const patterns[] = {
        "/[a-z]+,\\s\\d+/", "/(\\w+) (fox|dog)/", "/^(\\d{4})-(\\d\\d) (.*)$/m", "/a+b/", "/[^,]*,/",
        "/(?:ab|abc|b|ca)+c/", "/apple|banana|cherry|pear|peach|plum/", "/x(?:ab|abc|b|ca)y/", "/\\w+@\\w+\\.com/",
        "/ab/", "/abc|abd/", "/(a|b)*?c/", "/[ab]*?b{2}c/", "/^\\s*(\\w+)=(.*)$/m", "/(?<=a+)b/", "/(?<!a)b+/",
        "/a*+b/", "/(?>a+|b)+c/", "/(a+)+b/", "/\\d{2,4}x/", "/(\\w)\\1/", "/^a|b$/m", "/[a-c]+?c/",
        "/aab/", "/abaab/", "/(ab)c/", "/((?>ab))x/", "/(?>ab)+/", "/xdog/A", "/ab|ac/",
        "/aab ab xdo xdogz|aab ab xdo x|b xdo/", "/aab ab xdo xdogs a|aab ab xd|ab xd|x/",
    };
    // The prefix scans of each width, the portable loop last.
    for (int width : {32, 16, 0}) {
        const int was = set_scan_width(width);
        std::mt19937 rng(4242);
        const char alphabet[] = "aaabbc,, 1\nxdog fox";
        for (const char* p : patterns) {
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
                          "/(?:ab|abc|b|ca)+c/", "/aab|fox/", "/(a|b)*?c/", "/(?<=a+)b/", "/\\d{2,4}x/", "/dog x/"}) {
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
