// The pattern compiler: delimiters and modifiers, then the body parsed into a
// tree of Nodes with PCRE2's error texts at their offsets.
#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "pcre/pcre.h"
#include "pcre/utf8.h"

namespace tavun::pcre {

// Turns a delimited pattern string into a Regex. compile() finds the closing delimiter, reads the
// modifiers behind it into Flags, widens the body to code points (plain bytes without u) and hands
// it to a Parser, a recursive descent parser with one shared cursor and a running group count.
// Groups re-enter parse_alternation with their own copy of the Flags, while a setting such as
// "(?i)" changes the copy of the group it stands in. A syntax error leaves the recursion as a
// ParseError, caught only in compile(). Back references are checked once the whole tree stands,
// and lower() runs last.
std::string error_at_offset(std::string_view message, size_t n) {
    std::string s(message);
    s += " at offset ";
    s += std::to_string(n);
    return s;
}

namespace {

// The options in force at one point of the pattern. Sequences take them by reference, so an inline
// setting lasts into what follows; group_body and branch_reset work on a copy, which ends the
// setting at the closing parenthesis.
struct Flags {
    bool caseless = false, multiline = false, dotall = false, extended = false, ungreedy = false,
         dollar_endonly = false;
    // J: a group name may be given again (its groups share the name).
    bool dupnames = false;
};

// Raised inside the parser; compile() turns it into the returned message,
// the offset (a code-point index) then given in bytes of the body.
struct ParseError {
    std::string message;
    size_t offset = 0;
};

using NodeP = std::unique_ptr<Node>;

NodeP make(NodeKind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    return n;
}
NodeP make_char(uint32_t c, bool caseless) {
    NodeP n = make(NodeKind::Char);
    n->cp = c;
    n->caseless = caseless;
    return n;
}

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }
int hex_value(uint32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}
bool ascii_letter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends a decimal digit, sticking at the largest uint64_t instead of wrapping. The test divides
// rather than multiplies, so it cannot overflow itself: with v = 1844674407370955161 the digit 5
// still fits exactly, the digit 6 gives MAX, and further digits keep it there. A wrapped count
// could otherwise pass for a small one.
uint64_t saturating_digit(uint64_t v, uint32_t d) {
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    if (v > (MAX - d) / 10) return MAX;
    return v * 10 + d;
}

// What an escape gives: a character, a class item, or a node (outside a
// class only).
struct Escaped {
    // Selects which of the members below is meaningful: c, item or node. With in_class set
    // parse_escape never yields Tree, and parse_class relies on that when it reads c for whatever
    // is not a ClassItem.
    enum { Character, ClassItem, Tree } what = Character;
    uint32_t c = 0;
    Item item;
    NodeP node;
};

class Parser {
public:
    // n_ is set from body_, not from the parameter, which has been moved from by then. This works
    // because body_ is declared before n_, and members are initialized in the order of
    // declaration.
    Parser(std::vector<uint32_t> body, bool utf) : body_(std::move(body)), n_(body_.size()), utf_(utf) {}

    // Parses branches up to a ")" or the end of the body and leaves pos_ there, so the caller
    // decides whether that stop is legal. One Flags object serves all the branches: in "a(?i)b|c"
    // the c is caseless too. A single branch is returned without an Alternation around it.
    NodeP parse_alternation(Flags& f) {
        std::vector<NodeP> branches;
        branches.push_back(parse_sequence(f));
        while (pos_ < n_ && body_[pos_] == '|') {
            ++pos_;
            branches.push_back(parse_sequence(f));
        }
        if (branches.size() == 1) return std::move(branches[0]);
        NodeP alt = make(NodeKind::Alternation);
        alt->kids = std::move(branches);
        return alt;
    }

    size_t pos() const { return pos_; }
    size_t size() const { return n_; }
    uint32_t groups() const { return groups_; }
    std::vector<std::pair<std::string, uint32_t>>& names() { return names_; }

    // Every back reference must name a group of the pattern (forward ones
    // included): the first that does not is refused where it was written.
    void check_references() const {
        // The views point into the strings of names_, so this has to run before compile() moves
        // the names out of the parser.
        std::unordered_set<std::string_view> named;
        for (const auto& e : names_) named.insert(e.first);
        for (const Reference& r : refs_) {
            // Group 0 fails here whatever the pattern holds. refs_ is in the order of writing, so
            // the first bad reference is the one reported.
            bool ok = r.named ? named.count(r.name) != 0 : r.group >= 1 && r.group <= groups_;
            if (!ok) throw ParseError{"reference to non-existent subpattern", r.offset};
        }
    }

private:
    std::vector<uint32_t> body_;
    size_t n_;
    size_t pos_ = 0;
    bool utf_;
    // Number of the last capturing group opened. It grows at the opening parenthesis, so "(a(b))"
    // gives 1 to the outer group and 2 to the inner one. branch_reset sets it back for a while,
    // which is why it is not simply a count of the parentheses seen.
    uint32_t groups_ = 0;
    std::vector<std::pair<std::string, uint32_t>> names_;
    struct Reference {
        bool named = false;
        uint32_t group = 0;
        // Used when named is true; otherwise group is. The offset is noted while parsing because
        // the check comes after the cursor has moved on.
        std::string name;
        size_t offset = 0;
    };
    std::vector<Reference> refs_;
    void refer(uint32_t group, size_t offset) { refs_.push_back(Reference{false, group, {}, offset}); }
    void refer(const std::string& name, size_t offset) { refs_.push_back(Reference{true, 0, name, offset}); }

    [[noreturn]] void fail(std::string_view message, size_t at) { throw ParseError{std::string(message), at}; }
    // Bounds-checked look at one element: an index at or past the end is simply no match. Callers
    // may therefore probe pos_ + 1 or pos_ + 2 without testing the length first.
    bool at(size_t i, uint32_t c) const { return i < n_ && body_[i] == c; }

    // A "#" comment runs through its newline, or to the end of the body when there is none. The
    // outer loop then goes on, so lines of blanks and comments are passed in one call.
    void skip_extended() {
        while (pos_ < n_) {
            uint32_t c = body_[pos_];
            if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
                ++pos_;
            } else if (c == '#') {
                while (pos_ < n_ && body_[pos_] != '\n') ++pos_;
                if (pos_ < n_) ++pos_;
            } else {
                break;
            }
        }
    }

    // What stands between an atom, its quantifier and the quantifier's
    // suffix without being part of the pattern: "(?#...)" comments, and in
    // extended mode white space and "#" comments.
    void skip_ignorable(const Flags& f) {
        // Loops because the two kinds can alternate: in extended mode "a (?#x) +" needs blanks,
        // comment and blanks skipped before the "+" is seen as the quantifier of a.
        for (;;) {
            if (f.extended) skip_extended();
            if (!(at(pos_, '(') && at(pos_ + 1, '?') && at(pos_ + 2, '#'))) return;
            size_t p = pos_ + 3;
            while (p < n_ && body_[p] != ')') ++p;
            if (p >= n_) fail("missing ) at end of (?# comment", n_);
            pos_ = p + 1;
        }
    }

    static bool is_anchor(NodeKind k) {
        switch (k) {
        case NodeKind::LineStart:
        case NodeKind::LineEnd:
        case NodeKind::SubjectStart:
        case NodeKind::SubjectEnd:
        case NodeKind::SubjectEndOrNewline:
        case NodeKind::SearchStart:
        case NodeKind::WordBoundary: return true;
        default: return false;
        }
    }

    // Collects quantified atoms until a "|", a ")" or the end, none of which it consumes. It never
    // returns null: nothing collected gives an Empty node, so the kids built from it can be
    // dereferenced unchecked, as first_char does. A lone item comes back without a Concat.
    NodeP parse_sequence(Flags& f) {
        std::vector<NodeP> items;
        for (;;) {
            skip_ignorable(f);
            if (pos_ >= n_ || body_[pos_] == ')' || body_[pos_] == '|') break;
            NodeP atom = parse_atom(f);
            // Null means that the atom was only an option setting such as "(?i)". It adds no node,
            // and a quantifier right after it meets parse_atom, which refuses it.
            if (!atom) continue;
            skip_ignorable(f);
            if (is_anchor(atom->kind)) {
                // An anchor or a word boundary cannot be repeated.
                if (at(pos_, '*') || at(pos_, '+') || at(pos_, '?'))
                    fail("quantifier does not follow a repeatable item", pos_);
                // Only a complete counted quantifier is refused. In "^{x" the brace stays an
                // ordinary character for the next atom.
                if (std::optional<size_t> close = counted_quantifier_end(pos_))
                    fail("quantifier does not follow a repeatable item", *close);
            }
            atom = parse_quantifier(std::move(atom), f);
            // After "a+" a "{2}" is refused here, at offset 4 for "a+{2}". A second "*" needs no
            // test of its own, since the next round's parse_atom rejects it. When parse_quantifier
            // gave back the atom untouched, no complete "{...}" can stand at pos_, so an atom that
            // is itself a Repeat does no harm here.
            if (atom->kind == NodeKind::Repeat) {
                // A counted quantifier straight after a complete one repeats
                // nothing: refused at its closing brace.
                skip_ignorable(f);
                if (std::optional<size_t> close = counted_quantifier_end(pos_))
                    fail("quantifier does not follow a repeatable item", *close);
            }
            items.push_back(std::move(atom));
        }
        if (items.empty()) return make(NodeKind::Empty);
        if (items.size() == 1) return std::move(items[0]);
        NodeP c = make(NodeKind::Concat);
        c->kids = std::move(items);
        return c;
    }

    // The position of the "}" of a complete "{n}", "{n,}" or "{n,m}" at p.
    std::optional<size_t> counted_quantifier_end(size_t p) const {
        if (!at(p, '{') || p + 1 >= n_ || !is_digit(body_[p + 1])) return std::nullopt;
        ++p;
        while (p < n_ && is_digit(body_[p])) ++p;
        if (at(p, ',')) {
            ++p;
            while (p < n_ && is_digit(body_[p])) ++p;
        }
        if (!at(p, '}')) return std::nullopt;
        return p;
    }

    // Wraps the atom in a Repeat when a quantifier stands at pos_, else returns it with pos_
    // unmoved. That matters for something like "a{2,x": the digits are scanned with the local p,
    // so on giving up the "{" is still there to be read as a literal.
    NodeP parse_quantifier(NodeP atom, const Flags& f) {
        if (pos_ >= n_) return atom;
        uint64_t min = 0, max = 0;
        // Without has_max the upper bound is open and max stays 0, so max must not be read alone.
        // "+" gives min 1 with no maximum, "{2,}" gives min 2 with no maximum, and "{2}" gives 2
        // for both.
        bool has_max = false;
        uint32_t c = body_[pos_];
        if (c == '*') {
            ++pos_;
        } else if (c == '+') {
            min = 1;
            ++pos_;
        } else if (c == '?') {
            has_max = true;
            max = 1;
            ++pos_;
        } else if (c == '{' && pos_ + 1 < n_ && is_digit(body_[pos_ + 1])) {
            size_t p = pos_ + 1;
            while (p < n_ && is_digit(body_[p])) min = saturating_digit(min, body_[p++] - '0');
            if (at(p, '}')) {
                max = min;
                has_max = true;
            } else if (at(p, ',')) {
                ++p;
                if (p < n_ && is_digit(body_[p])) {
                    has_max = true;
                    while (p < n_ && is_digit(body_[p])) max = saturating_digit(max, body_[p++] - '0');
                }
                if (!at(p, '}')) return atom;
            } else {
                return atom;
            }
            // Checked only once the closing brace is known to be there, so that malformed braces
            // stay literal text. "a{3,1}" is reported at offset 5, its brace.
            if (has_max && max < min) fail("numbers out of order in {} quantifier", p);
            pos_ = p + 1;
        } else {
            return atom;
        }
        // The suffix may follow after what skip_ignorable passes over.
        skip_ignorable(f);
        NodeP r = make(NodeKind::Repeat);
        r->min = min;
        r->max = max;
        r->has_max = has_max;
        // The ungreedy option swaps the meaning of the plain and the "?" form: under U, "a+" is
        // lazy and "a+?" greedy. A possessive "+" suffix is marked greedy under either setting.
        r->greedy = !f.ungreedy;
        if (at(pos_, '+')) {
            r->possessive = true;
            r->greedy = true;
            ++pos_;
        } else if (at(pos_, '?')) {
            r->greedy = f.ungreedy;
            ++pos_;
        }
        r->kids.push_back(std::move(atom));
        return r;
    }

    // Reads one unit without its quantifier. The caller must have made sure that pos_ is inside
    // the body and not at "|" or ")", because the default case takes whatever it finds as a
    // literal. The option values are copied into the node, so a later "(?s)" does not touch a "."
    // already parsed.
    NodeP parse_atom(Flags& f) {
        uint32_t c = body_[pos_];
        switch (c) {
        case '*':
        case '+':
        case '?': fail("quantifier does not follow a repeatable item", pos_);
        case '.': {
            ++pos_;
            NodeP n = make(NodeKind::Any);
            n->dotall = f.dotall;
            return n;
        }
        case '^': {
            ++pos_;
            NodeP n = make(NodeKind::LineStart);
            n->multiline = f.multiline;
            return n;
        }
        case '$': {
            ++pos_;
            NodeP n = make(NodeKind::LineEnd);
            n->multiline = f.multiline;
            n->dollar_endonly = f.dollar_endonly;
            return n;
        }
        case '[': return parse_class(f);
        case '\\': {
            ++pos_;
            Escaped e = parse_escape(false, f);
            if (e.what == Escaped::Tree) return std::move(e.node);
            if (e.what == Escaped::ClassItem) {
                // A shorthand such as \d outside brackets becomes a Class with one item, so both
                // places share one node kind.
                NodeP n = make(NodeKind::Class);
                n->items.push_back(e.item);
                return n;
            }
            return make_char(e.c, f.caseless);
        }
        case '(': return parse_group(f);
        case '{':
            // A complete counted quantifier where an atom is expected.
            if (std::optional<size_t> close = counted_quantifier_end(pos_))
                fail("quantifier does not follow a repeatable item", *close);
            ++pos_;
            return make_char(c, f.caseless);
        default: ++pos_; return make_char(c, f.caseless);
        }
    }

    void expect_close() {
        // parse_alternation and branch_reset stop only at a ")" or at the end of the body, so a
        // missing parenthesis always means that the end was reached, hence n_ as the offset.
        if (!at(pos_, ')')) fail("missing closing parenthesis", n_);
        ++pos_;
    }

    // Parses up to and including the ")" and returns the body bare. For "(?:...)" and "(?i:...)"
    // that is the whole result, and the tree keeps no node for the group; the other callers wrap
    // it.
    NodeP group_body(const Flags& f) {
        Flags inner = f;
        NodeP body = parse_alternation(inner);
        expect_close();
        return body;
    }

    // "(?|...)": each branch numbers its groups from the same number on;
    // the groups after it go on from the highest.
    NodeP branch_reset(const Flags& f) {
        Flags inner = f;
        const uint32_t base = groups_;
        uint32_t highest = base;
        std::vector<NodeP> branches;
        for (;;) {
            groups_ = base;
            branches.push_back(parse_sequence(inner));
            highest = std::max(highest, groups_);
            if (!at(pos_, '|')) break;
            ++pos_;
        }
        groups_ = highest;
        expect_close();
        if (branches.size() == 1) return std::move(branches[0]);
        NodeP alt = make(NodeKind::Alternation);
        alt->kids = std::move(branches);
        return alt;
    }

    // The index is taken by the caller before the body is parsed. Groups nested in the body
    // therefore get higher numbers than this one.
    NodeP capturing(uint32_t index, const Flags& f) {
        NodeP g = make(NodeKind::Group);
        g->group = index;
        g->kids.push_back(group_body(f));
        return g;
    }

    NodeP look(bool behind, bool negated, const Flags& f) {
        NodeP l = make(NodeKind::Look);
        l->behind = behind;
        l->negated = negated;
        l->kids.push_back(group_body(f));
        return l;
    }

    // The name is read before the number is taken, and both before the body is parsed, so names_
    // is in the order in which the groups open.
    NodeP named_group(uint32_t terminator, const Flags& f) {
        std::string name = parse_name(terminator);
        uint32_t index = ++groups_;
        // Whether a name may be taken again is decided by the options in
        // force where it is taken again. In a branch reset group the
        // branches' groups of one number may share their name, and only it.
        bool known = false;
        // In "(?|(?<a>x)|(?<a>y))" both groups have number 1, so the second finds its own entry
        // and adds none. In "(?<a>x)(?<a>y)" the numbers differ and J is required; with it both
        // pairs are stored. The errors carry the offset just after the name's terminator, 12 in
        // that last pattern.
        for (const auto& [taken, i] : names_) {
            if (i == index && taken != name)
                fail("different names for subpatterns of the same number are not allowed", pos_);
            if (taken == name && i == index) known = true;
            if (taken == name && i != index && !f.dupnames)
                fail("two named subpatterns have the same name (PCRE2_DUPNAMES not set)", pos_);
        }
        if (!known) names_.emplace_back(std::move(name), index);
        return capturing(index, f);
    }

    // Handles whatever starts with "(". Null is returned when the parentheses held no part of the
    // pattern to match, as with "(?i)"; parse_sequence tests for that.
    NodeP parse_group(Flags& f) {
        ++pos_;  // "("
        if (!at(pos_, '?')) return capturing(++groups_, f);
        ++pos_;  // "?"
        if (pos_ >= n_) fail("unrecognized character after (? or (?-", n_);
        uint32_t c = body_[pos_];
        switch (c) {
        case ':': ++pos_; return group_body(f);
        case '|': ++pos_; return branch_reset(f);
        case '=': ++pos_; return look(false, false, f);
        case '!': ++pos_; return look(false, true, f);
        case '<':
            // "(?<" begins both a lookbehind and a named group. "=" and "!" have to be tested
            // first, since neither can start a name.
            if (at(pos_ + 1, '=')) {
                pos_ += 2;
                return look(true, false, f);
            }
            if (at(pos_ + 1, '!')) {
                pos_ += 2;
                return look(true, true, f);
            }
            ++pos_;
            return named_group('>', f);
        case '>': {
            ++pos_;
            NodeP a = make(NodeKind::Atomic);
            a->kids.push_back(group_body(f));
            return a;
        }
        case '#': {
            size_t p = pos_ + 1;
            while (p < n_ && body_[p] != ')') ++p;
            if (p >= n_) fail("missing ) at end of (?# comment", n_);
            pos_ = p + 1;
            return nullptr;
        }
        case '\'': ++pos_; return named_group('\'', f);
        case 'P': {
            ++pos_;
            if (at(pos_, '<')) {
                ++pos_;
                return named_group('>', f);
            }
            if (at(pos_, '=')) {
                ++pos_;
                NodeP b = make(NodeKind::NamedBackref);
                size_t start = pos_;
                b->name = parse_name(')');
                refer(b->name, start);
                b->caseless = f.caseless;
                return b;
            }
            fail("unrecognized character after (?P", pos_);
        }
        default: break;
        }
        // Option letters.
        Flags set = f;
        bool clearing = false;
        for (;;) {
            if (pos_ >= n_) fail("unrecognized character after (? or (?-", n_);
            uint32_t o = body_[pos_];
            bool* flag = nullptr;
            switch (o) {
            case 'i': flag = &set.caseless; break;
            case 'm': flag = &set.multiline; break;
            case 's': flag = &set.dotall; break;
            case 'x': flag = &set.extended; break;
            case 'U': flag = &set.ungreedy; break;
            case 'J': flag = &set.dupnames; break;
            case 'n': ++pos_; continue;
            // The minus holds for the letters that follow it: "(?i-ms)" sets caseless and clears
            // multiline and dotall. There is no way back to setting within the same parentheses.
            case '-': clearing = true; ++pos_; continue;
            case ')':
                ++pos_;
                f = set;
                return nullptr;
            case ':': ++pos_; return group_body(set);
            default: fail("unrecognized character after (? or (?-", pos_);
            }
            *flag = !clearing;
            ++pos_;
        }
    }

    // Without u the body holds bytes, so a byte of 0x80 or more is judged as the code point of the
    // same number.
    bool name_char(uint32_t c) const {
        if (ascii_letter(c) || is_digit(c) || c == '_') return true;
        return c >= 0x80 && (is_alphabetic(c) || is_numeric(c));
    }

    // Starts at the first character of the name and leaves pos_ behind the terminator. An empty
    // name, a leading digit and a missing terminator all throw, so a returned name has at least
    // one character.
    std::string parse_name(uint32_t terminator) {
        if (at(pos_, terminator)) fail("subpattern name expected", pos_ + 1);
        if (pos_ < n_ && is_digit(body_[pos_])) fail("subpattern name must start with a non-digit", pos_);
        std::vector<uint32_t> name;
        for (;;) {
            if (pos_ >= n_) fail("syntax error in subpattern name (missing terminator?)", n_);
            uint32_t c = body_[pos_];
            if (c == terminator) {
                ++pos_;
                break;
            }
            if (!name_char(c)) fail("syntax error in subpattern name (missing terminator?)", pos_ + 1);
            name.push_back(c);
            ++pos_;
        }
        std::string out;
        for (uint32_t c : name) {
            // The name goes back to the bytes it had in the pattern: UTF-8 in u mode, one byte per
            // element otherwise. The lookup in check_references compares these strings byte by
            // byte.
            if (utf_)
                utf8_append(out, c);
            else
                out.push_back(static_cast<char>(c));
        }
        return out;
    }

    uint64_t parse_decimal() {
        uint64_t v = 0;
        while (pos_ < n_ && is_digit(body_[pos_])) v = saturating_digit(v, body_[pos_++] - '0');
        return v;
    }

    // Takes up to "most" digits and stops quietly at the first other character, so no digits give
    // 0. "\x4g" is the character 4 followed by a literal g. With at most 8 digits the value fits
    // in 32 bits.
    uint32_t parse_hex(size_t most) {
        uint32_t v = 0;
        for (size_t k = 0; k < most && pos_ < n_ && hex_value(body_[pos_]) >= 0; ++k)
            v = v * 16 + static_cast<uint32_t>(hex_value(body_[pos_++]));
        return v;
    }

    // Starts right after the p or P. Without a brace a single character is the name, as in "\pL".
    Item property(bool negated) {
        if (pos_ >= n_) fail("malformed \\P or \\p sequence", n_);
        std::vector<uint32_t> name;
        if (body_[pos_] == '{') {
            // At most 48 characters of the name count (spaces, underscores
            // and hyphens do not): a longer name is malformed at the
            // character after them.
            size_t p = pos_ + 1, counted = 0;
            if (at(p, '^')) ++p;
            for (; p < n_ && body_[p] != '}'; ++p) {
                uint32_t c = body_[p];
                if (c == ' ' || c == '_' || c == '-' || (c >= 0x09 && c <= 0x0D)) continue;
                if (++counted > 48) fail("malformed \\P or \\p sequence", p + 1);
            }
            if (p >= n_) fail("malformed \\P or \\p sequence", n_);
            name.assign(body_.begin() + static_cast<ptrdiff_t>(pos_ + 1), body_.begin() + static_cast<ptrdiff_t>(p));
            pos_ = p + 1;
            if (!name.empty() && name[0] == '^') {
                // The caret flips whatever the letter said, so "\P{^Lu}" is the same as "\p{Lu}".
                negated = !negated;
                name.erase(name.begin());
            }
        } else {
            name.push_back(body_[pos_++]);
        }
        std::optional<Item> it = property_item(name, negated);
        // pos_ is already behind the name here, so an unknown property is reported just past it.
        if (!it) fail("unknown property after \\P or \\p", pos_);
        return *it;
    }

    static Escaped character(uint32_t c) {
        Escaped e;
        e.c = c;
        return e;
    }
    static Escaped class_item(Kind k, bool negated) {
        Escaped e;
        e.what = Escaped::ClassItem;
        e.item = Item{k, 0, 0, negated};
        return e;
    }
    static Escaped tree(NodeP n) {
        Escaped e;
        e.what = Escaped::Tree;
        e.node = std::move(n);
        return e;
    }

    // After a backslash.
    Escaped parse_escape(bool in_class, const Flags& f) {
        if (pos_ >= n_) fail("\\ at end of pattern", n_);
        uint32_t c = body_[pos_++];
        switch (c) {
        case 'a': return character(0x07);
        case 'e': return character(0x1B);
        case 'f': return character(0x0C);
        case 'n': return character(0x0A);
        case 'r': return character(0x0D);
        case 't': return character(0x09);
        case '0': {
            // At most two more octal digits are read after the 0: "\012" is character 10, and in
            // "\0123" the 3 is a literal.
            uint32_t v = 0;
            for (int k = 0; k < 2 && pos_ < n_ && body_[pos_] >= '0' && body_[pos_] <= '7'; ++k)
                v = v * 8 + (body_[pos_++] - '0');
            return character(v);
        }
        case 'c': {
            if (pos_ >= n_) return character(0);
            uint32_t x = body_[pos_++];
            // Lower case is folded first so that \ca and \cA agree: 0x41 ^ 0x40 is 1 for both.
            if (x >= 'a' && x <= 'z') x -= 32;
            return character(x ^ 0x40);
        }
        case 'o': {
            // "\o{" octal digits "}"; the end of the body is reported at its
            // last character.
            if (!at(pos_, '{')) fail("missing opening brace after \\o", pos_ < n_ ? pos_ : n_ - 1);
            ++pos_;
            if (at(pos_, '}')) fail("digits missing in \\x{} or \\o{} or \\N{U+}", pos_);
            uint64_t v = 0;
            while (pos_ < n_ && body_[pos_] >= '0' && body_[pos_] <= '7') {
                // The cap at 2^40 stops a long run of digits from overflowing. It lies far above
                // both limits tested below, so a capped value is still refused as too large.
                v = std::min<uint64_t>(v * 8 + (body_[pos_] - '0'), uint64_t(1) << 40);
                ++pos_;
            }
            if (!at(pos_, '}'))
                fail("non-octal character in \\o{} (closing brace missing?)", pos_ < n_ ? pos_ : n_ - 1);
            if (v > (utf_ ? 0x10FFFFu : 0xFFu))
                fail("character code point value in \\x{} or \\o{} is too large", pos_);
            ++pos_;
            return character(static_cast<uint32_t>(v));
        }
        case 'x': {
            if (at(pos_, '{')) {
                ++pos_;
                uint32_t v = parse_hex(8);
                if (!at(pos_, '}')) fail("missing terminating } in \\x{}", pos_);
                // A value too large for a byte pattern is reported at its "}".
                if (!utf_ && v > 0xFF) fail("character code point value in \\x{} or \\o{} is too large", pos_);
                ++pos_;
                return character(v);
            }
            return character(parse_hex(2));
        }
        case 'd': return class_item(Kind::Digit, false);
        case 'D': return class_item(Kind::Digit, true);
        case 'w': return class_item(Kind::Word, false);
        case 'W': return class_item(Kind::Word, true);
        case 's': return class_item(Kind::Space, false);
        case 'S': return class_item(Kind::Space, true);
        case 'h': return class_item(Kind::HorizontalSpace, false);
        case 'H': return class_item(Kind::HorizontalSpace, true);
        case 'v': return class_item(Kind::VerticalSpace, false);
        case 'V': return class_item(Kind::VerticalSpace, true);
        case 'p':
        case 'P': {
            Escaped e;
            e.what = Escaped::ClassItem;
            e.item = property(c == 'P');
            return e;
        }
        default: break;
        }
        if (c >= '1' && c <= '9') {
            // A decimal number is a back reference when it is below 10,
            // begins with 8 or 9, or names a group opened before it; any
            // other (and every one inside a class, where 8 and 9 are
            // themselves) is up to three octal digits.
            size_t digits = pos_ - 1;
            // Steps back onto the first digit, which was already consumed, so that the number can
            // be read whole as decimal.
            pos_ = digits;
            uint64_t v = parse_decimal();
            // groups_ counts the groups opened so far. With fewer than 11 of them "\11" is octal,
            // character 9; with 11 or more it is a reference. "\81" is a reference at any count,
            // while "\1" may point forward and is left to check_references.
            if (!in_class && (v < 10 || c >= '8' || v <= groups_)) {
                NodeP b = make(NodeKind::Backref);
                b->caseless = f.caseless;
                // Clamped instead of cut, since dropping the high bits could turn a huge number
                // into that of an existing group.
                b->group = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
                refer(b->group, pos_ - 1);
                return tree(std::move(b));
            }
            // Not a reference, so the same digits are read again as octal. "\18" then gives
            // character 1 and leaves the 8 as a literal.
            pos_ = digits;
            if (c >= '8') {
                ++pos_;
                return character(c);
            }
            uint32_t o = 0;
            for (int k = 0; k < 3 && pos_ < n_ && body_[pos_] >= '0' && body_[pos_] <= '7'; ++k)
                o = o * 8 + (body_[pos_++] - '0');
            // Three octal digits reach 511, so "\400" (256) does not fit a byte pattern. In u mode
            // it is U+0100.
            if (!utf_ && o > 0xFF) fail("octal value is greater than \\377 in 8-bit non-UTF-8 mode", pos_);
            return character(o);
        }
        // Inside brackets \b is the backspace, outside it is a word boundary. Leaving here also
        // keeps the escapes below, several of which build nodes, out of classes.
        if (in_class) return character(c == 'b' ? 0x08 : c);
        switch (c) {
        case 'b':
        case 'B': {
            NodeP n = make(NodeKind::WordBoundary);
            n->negated = c == 'B';
            return tree(std::move(n));
        }
        case 'A': return tree(make(NodeKind::SubjectStart));
        case 'z': return tree(make(NodeKind::SubjectEnd));
        case 'Z': return tree(make(NodeKind::SubjectEndOrNewline));
        case 'G': return tree(make(NodeKind::SearchStart));
        case 'R': {
            // CR LF comes first because branches are tried in order: with the single characters in
            // front, the CR alone would be taken before the pair.
            NodeP crlf = make(NodeKind::Concat);
            crlf->kids.push_back(make_char(0x0D, false));
            crlf->kids.push_back(make_char(0x0A, false));
            NodeP vs = make(NodeKind::Class);
            vs->items.push_back(Item{Kind::VerticalSpace, 0, 0, false});
            NodeP alt = make(NodeKind::Alternation);
            alt->kids.push_back(std::move(crlf));
            alt->kids.push_back(std::move(vs));
            return tree(std::move(alt));
        }
        case 'K': fail("\\K is not supported", pos_);
        case 'g': {
            NodeP b = make(NodeKind::Backref);
            b->caseless = f.caseless;
            if (at(pos_, '{')) {
                size_t brace = pos_++;
                if (pos_ < n_ && is_digit(body_[pos_])) {
                    // "\g{" digits "}": a group number; digits then
                    // anything else is neither a number nor a name.
                    uint64_t v = parse_decimal();
                    if (!at(pos_, '}'))
                        fail("\\g is not followed by a braced, angle-bracketed, or quoted name/number or by a plain "
                             "number",
                             brace);
                    ++pos_;
                    b->group = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
                    // The offset is that of the "}" for an ordinary number and one past it for
                    // group 0, which check_references will refuse.
                    refer(b->group, b->group == 0 ? pos_ : pos_ - 1);
                } else {
                    size_t start = pos_;
                    std::string name = parse_name('}');
                    refer(name, start);
                    // The node was made as a numbered reference; braces holding a name turn it
                    // into a named one.
                    b->kind = NodeKind::NamedBackref;
                    b->name = std::move(name);
                }
                return tree(std::move(b));
            }
            size_t digits = pos_;
            uint64_t v = parse_decimal();
            b->group = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
            if (pos_ > digits) refer(b->group, b->group == 0 ? pos_ : pos_ - 1);
            return tree(std::move(b));
        }
        case 'k': {
            uint32_t term;
            if (at(pos_, '<'))
                term = '>';
            else if (at(pos_, '\''))
                term = '\'';
            else if (at(pos_, '{'))
                term = '}';
            else
                fail("\\k is not followed by a braced, angle-bracketed, or quoted name", pos_);
            ++pos_;
            NodeP b = make(NodeKind::NamedBackref);
            b->caseless = f.caseless;
            // Kept before the name is read, so an unknown name is reported at its first character
            // rather than at its end.
            size_t start = pos_;
            b->name = parse_name(term);
            refer(b->name, start);
            return tree(std::move(b));
        }
        default: break;
        }
        return character(c);
    }

    // Builds one Class node whose items are ranges or shorthand classes; a single character is a
    // range with equal ends. The leading "^" only marks the node and does not change the items.
    NodeP parse_class(const Flags& f) {
        ++pos_;  // "["
        NodeP cls = make(NodeKind::Class);
        cls->caseless = f.caseless;
        if (at(pos_, '^')) {
            cls->negated = true;
            ++pos_;
        }
        // A "]" in first place is a literal, also after the "^": "[]a]" holds "]" and "a". Without
        // this flag the class would end there, empty.
        bool first = true;
        for (;;) {
            if (pos_ >= n_) fail("missing terminating ] for character class", n_);
            uint32_t c = body_[pos_];
            if (c == ']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            // When posix_class returns false it has not moved pos_, and the "[" falls through as
            // an ordinary member.
            if (c == '[' && at(pos_ + 1, ':') && posix_class(*cls)) continue;
            uint32_t lo;
            if (c == '\\') {
                ++pos_;
                Escaped e = parse_escape(true, f);
                if (e.what == Escaped::ClassItem) {
                    cls->items.push_back(e.item);
                    continue;
                }
                lo = e.c;
            } else {
                lo = c;
                ++pos_;
            }
            // A "-" right before the "]" is no range: in "[a-]" the a is stored alone and the next
            // round takes the hyphen as a character. The same happens after a finished range, so
            // "[a-c-e]" holds a to c, "-" and "e".
            if (at(pos_, '-') && pos_ + 1 < n_ && body_[pos_ + 1] != ']') {
                ++pos_;
                uint32_t hi;
                if (body_[pos_] == '\\') {
                    ++pos_;
                    Escaped e = parse_escape(true, f);
                    if (e.what == Escaped::ClassItem) {
                        // A shorthand cannot be the end of a range. "[a-\d]" therefore means a,
                        // the hyphen and the digits, three separate items.
                        cls->items.push_back(Item{Kind::Range, lo, lo, false});
                        cls->items.push_back(Item{Kind::Range, '-', '-', false});
                        cls->items.push_back(e.item);
                        continue;
                    }
                    hi = e.c;
                } else {
                    hi = body_[pos_++];
                }
                // pos_ is past the upper end here, so one is taken off: "[z-a]" is reported at
                // offset 3, the a.
                if (hi < lo) fail("range out of order in character class", pos_ - 1);
                cls->items.push_back(Item{Kind::Range, lo, hi, false});
                continue;
            }
            cls->items.push_back(Item{Kind::Range, lo, lo, false});
        }
        return cls;
    }

    // At "[:": a POSIX class when the letters after it end in ":]".
    bool posix_class(Node& cls) {
        size_t p = pos_ + 2;
        bool caret = at(p, '^');
        if (caret) ++p;
        size_t start = p;
        while (p < n_ && ascii_letter(body_[p])) ++p;
        if (!(at(p, ':') && at(p + 1, ']'))) return false;
        std::span<const uint32_t> name(body_.data() + start, p - start);
        pos_ = p + 2;
        std::vector<Item> items;
        if (!posix_items(name, items)) fail("unknown POSIX class name", start);
        if (utf_) {
            // In u mode every class but xdigit is a Unicode one, negated
            // by "^" like a \P property.
            if (std::optional<Item> wide = posix_unicode_item(name, caret)) {
                cls.items.push_back(*wide);
                return true;
            }
        }
        if (caret) {
            // "[:^name:]": every code point outside the class's ranges.
            std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.lo < b.lo; });
            uint32_t next = 0;
            for (const Item& r : items) {
                if (r.lo > next) cls.items.push_back(Item{Kind::Range, next, r.lo - 1, false});
                // next is the lowest code point not yet dealt with. Taking the maximum keeps it
                // from moving back when one range lies inside an earlier one.
                next = std::max(next, r.hi + 1);
            }
            if (next <= 0x10FFFF) cls.items.push_back(Item{Kind::Range, next, 0x10FFFF, false});
        } else {
            cls.items.insert(cls.items.end(), items.begin(), items.end());
        }
        return true;
    }
};

// Finds the one character a match has to begin with, or nullopt when none is certain. A wrong
// answer would be worse than none, so anything not listed gives up: a caseless character has more
// than one form, and a Repeat counts only if it runs at least once. "ab+" gives a, while "a*b"
// gives nothing.
std::optional<uint32_t> first_char(const Node& n) {
    switch (n.kind) {
    case NodeKind::Char:
        if (n.caseless) return std::nullopt;
        return n.cp;
    case NodeKind::Group:
    case NodeKind::Atomic: return first_char(*n.kids[0]);
    case NodeKind::Concat: return n.kids.empty() ? std::nullopt : first_char(*n.kids[0]);
    case NodeKind::Repeat: return n.min >= 1 ? first_char(*n.kids[0]) : std::nullopt;
    default: return std::nullopt;
    }
}

}  // namespace

// With J a name can stand in the list several times; this returns the number of the first group
// that took it.
std::optional<uint32_t> Regex::group_of(std::string_view name) const {
    for (const auto& [n, i] : names)
        if (n == name) return i;
    return std::nullopt;
}

// Errors are returned in out.error with out.regex left unset; the parser's exceptions do not get
// past this function.
Regex::Compiled Regex::compile(std::string_view pattern) {
    Compiled out;
    size_t p = 0;
    while (p < pattern.size() && ((pattern[p] >= 0x09 && pattern[p] <= 0x0D) || pattern[p] == 0x20))
        ++p;
    if (p >= pattern.size()) {
        out.error = "Empty regular expression";
        return out;
    }
    unsigned char d = static_cast<unsigned char>(pattern[p]);
    if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '\\' || d == 0) {
        out.error = "Delimiter must not be alphanumeric, backslash, or NUL";
        return out;
    }
    unsigned char close = d;
    // Only the four bracket kinds have a different closer, and only they may nest. Otherwise close
    // equals d and the first unescaped occurrence ends the body.
    bool pair = true;
    switch (d) {
    case '(': close = ')'; break;
    case '<': close = '>'; break;
    case '[': close = ']'; break;
    case '{': close = '}'; break;
    default: pair = false; break;
    }
    size_t start = p + 1, q = start;
    bool found = false;
    int depth = 0;
    while (q < pattern.size()) {
        unsigned char b = static_cast<unsigned char>(pattern[q]);
        if (b == '\\') {
            // An escaped character is passed over whole, so "/a\/b/" does not end at the middle
            // slash. The backslash stays in the body, where parse_escape reads "\/" as a plain
            // slash. A backslash at the very end can carry q past the size, which ends the loop
            // with found still false.
            q += 2;
            continue;
        }
        if (pair && b == d) {
            ++depth;
        } else if (b == close) {
            // In "(a(b)c)i" the inner pair takes depth to 1 and back to 0, so the last parenthesis
            // closes and the body is "a(b)c".
            if (!pair || depth == 0) {
                found = true;
                break;
            }
            --depth;
        }
        ++q;
    }
    if (!found) {
        out.error = std::string(pair ? "No ending matching delimiter '" : "No ending delimiter '") +
                    static_cast<char>(close) + "' found";
        return out;
    }
    std::string_view body = pattern.substr(start, q - start);
    Flags flags;
    bool utf = false, anchored = false;
    // Modifiers are read before the body is parsed because they decide how it is decoded and which
    // options the parser starts with. A bad modifier is thus reported ahead of any error in the
    // body.
    for (size_t m = q + 1; m < pattern.size(); ++m) {
        unsigned char b = static_cast<unsigned char>(pattern[m]);
        switch (b) {
        case 'i': flags.caseless = true; break;
        case 'm': flags.multiline = true; break;
        case 's': flags.dotall = true; break;
        case 'x': flags.extended = true; break;
        case 'U': flags.ungreedy = true; break;
        case 'D': flags.dollar_endonly = true; break;
        case 'u': utf = true; break;
        case 'A': anchored = true; break;
        case 'J': flags.dupnames = true; break;
        case 'S':
        case 'X':
        case 'n':
        case ' ':
        case '\n':
        case '\r': break;
        case 'e': out.error = "The /e modifier is no longer supported, use preg_replace_callback instead"; return out;
        default: out.error = "Unknown modifier '" + std::string(1, static_cast<char>(b)) + "'"; return out;
        }
    }
    std::vector<uint32_t> cps;
    if (utf) {
        if (!utf8_decode(body, cps)) {
            out.error = "UTF-8 error: invalid pattern";
            return out;
        }
    } else {
        cps.reserve(body.size());
        // The cast keeps bytes of 0x80 and up in the range 0x80 to 0xFF; where char is signed they
        // would otherwise widen to huge values.
        for (char ch : body) cps.push_back(static_cast<unsigned char>(ch));
    }
    Parser parser(std::move(cps), utf);
    auto re = std::make_shared<Regex>();
    try {
        re->root = parser.parse_alternation(flags);
        // parse_alternation consumes each "|" itself, so if it stops early at the top level, only
        // a ")" without its partner can stand there.
        if (parser.pos() < parser.size()) throw ParseError{"unmatched closing parenthesis", parser.pos()};
        // Runs after the whole body is parsed, since a reference may name a group that opens
        // later. A syntax error anywhere therefore wins over a bad reference before it.
        parser.check_references();
    } catch (ParseError& e) {
        // Offsets are reported in bytes of the body, also in u mode.
        size_t at = e.offset;
        if (utf) {
            size_t bytes = 0, k = 0;
            while (k < at && bytes < body.size()) {
                unsigned char lead = static_cast<unsigned char>(body[bytes]);
                // The decoder has accepted the body, so the lead byte alone gives the length of a
                // character. For the two characters of "é)" the parser reports index 1, and the
                // two bytes of the é make it offset 2.
                bytes += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                ++k;
            }
            at = std::min(bytes, body.size()) + (at - k);
        }
        out.error = error_at_offset(e.message, at);
        return out;
    }
    re->names = std::move(parser.names());
    re->group_count = parser.groups();
    re->utf = utf;
    re->anchored = anchored;
    // Without a certain first character has_hint is not set here, and hint is then not to be
    // relied on.
    if (std::optional<uint32_t> h = first_char(*re->root)) {
        re->has_hint = true;
        re->hint = *h;
    }
    // Comes after the tree, names, group count and mode are in place, because lower() is given the
    // whole Regex and not just the root.
    re->program = lower(*re);
    out.regex = std::move(re);
    return out;
}

}  // namespace tavun::pcre
