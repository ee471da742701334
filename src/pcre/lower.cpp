// Lowering: the node tree becomes the program once per pattern, with the
// alternation tables, the leading-repeat and prefix facts and the first-byte
// filter the start loop uses; byte-mode programs are then fused (program.cpp).
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "pcre/first_set.h"
#include "pcre/program.h"

namespace tavun::pcre {

namespace {

struct Lengths {
    uint64_t min = 0, max = 0;
    bool bounded = true;
};

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

Lengths node_lengths(const Node& n) {
    switch (n.kind) {
    case NodeKind::Char:
    case NodeKind::Any:
    case NodeKind::Class: return {1, 1, true};
    case NodeKind::Group:
    case NodeKind::Atomic: return node_lengths(*n.kids[0]);
    case NodeKind::Concat: {
        Lengths r;
        for (const auto& k : n.kids) {
            Lengths l = node_lengths(*k);
            r.min = sat_add(r.min, l.min);
            r.max = sat_add(r.max, l.max);
            r.bounded = r.bounded && l.bounded;
        }
        return r;
    }
    case NodeKind::Alternation: {
        Lengths r{std::numeric_limits<uint64_t>::max(), 0, true};
        for (const auto& k : n.kids) {
            Lengths l = node_lengths(*k);
            r.min = std::min(r.min, l.min);
            r.max = std::max(r.max, l.max);
            r.bounded = r.bounded && l.bounded;
        }
        return r;
    }
    case NodeKind::Repeat: {
        Lengths c = node_lengths(*n.kids[0]);
        return {sat_mul(c.min, n.min), sat_mul(c.max, n.max), n.has_max && c.bounded};
    }
    case NodeKind::Backref:
    case NodeKind::NamedBackref: return {0, 0, false};
    default: return {0, 0, true};
    }
}

bool simple(const Node& n) { return n.kind == NodeKind::Char || n.kind == NodeKind::Any || n.kind == NodeKind::Class; }

// What can follow a node: when `known`, every continuation of the match
// after it begins with a code point of `set` (none of 256 and above).
struct Follow {
    bool known = false;
    FirstSet set;
};

class Lowering {
public:
    Lowering(const Regex& re, Program& p) : re_(re), p_(p) {
        for (const auto& [name, g] : re_.names) groups_of_name_[name].push_back(g);
    }

    void node(const Node& n, const Follow& follow = Follow{}) {
        ++pending_;  // this node's visit, charged on the first instruction of its code
        switch (n.kind) {
        case NodeKind::Empty: {
            // A visit with no work: a jump to the next instruction carries it.
            Inst j{Op::Jmp};
            j.a = here() + 1;
            emit(j);
            break;
        }
        case NodeKind::Char:
        case NodeKind::Any:
        case NodeKind::Class: atom(n); break;
        case NodeKind::LineStart: emit({Op::LineStart, n.multiline}); break;
        case NodeKind::LineEnd: emit({Op::LineEnd, n.multiline, n.dollar_endonly}); break;
        case NodeKind::SubjectStart: emit({Op::SubjStart}); break;
        case NodeKind::SubjectEnd: emit({Op::SubjEnd}); break;
        case NodeKind::SubjectEndOrNewline: emit({Op::SubjEndNl}); break;
        case NodeKind::SearchStart: emit({Op::SearchStart}); break;
        case NodeKind::WordBoundary: emit({Op::WordB, n.negated}); break;
        case NodeKind::Group: {
            Inst o{Op::Open};
            o.a = n.group;
            emit(o);
            node(*n.kids[0], follow);
            Inst c{Op::Close};
            c.a = n.group;
            emit(c);
            break;
        }
        case NodeKind::Concat: {
            // The follow of each member: the first set of the members after
            // it, and the concatenation's own follow where they can all be
            // empty. Worked out from the end so each member is read once.
            std::vector<Follow> after(n.kids.size());
            Follow rest = follow;
            for (size_t i = n.kids.size(); i-- > 0;) {
                after[i] = rest;
                FirstSet fs;
                bool empty = false;
                Follow here;
                if (first_of(re_, *n.kids[i], fs, empty)) {
                    if (!empty) {
                        here.known = true;
                        here.set = fs;
                    } else if (rest.known) {
                        here.known = true;
                        here.set = fs;
                        for (int w = 0; w < 4; ++w) here.set.bits[w] |= rest.set.bits[w];
                    }
                }
                rest = here;
            }
            for (size_t i = 0; i < n.kids.size(); ++i) node(*n.kids[i], after[i]);
            break;
        }
        case NodeKind::Alternation: {
            std::vector<size_t> jumps;
            for (size_t i = 0; i < n.kids.size(); ++i) {
                size_t split = SIZE_MAX;
                if (i + 1 < n.kids.size()) {
                    split = emit({Op::Split});
                    p_.code[split].a = static_cast<uint32_t>(split + 1);
                }
                node(*n.kids[i], follow);
                if (i + 1 < n.kids.size()) {
                    jumps.push_back(emit({Op::Jmp}));
                    p_.code[split].b = here();
                }
            }
            for (size_t j : jumps) p_.code[j].a = here();
            break;
        }
        case NodeKind::Repeat: repeat(n, follow); break;
        case NodeKind::Backref:
        case NodeKind::NamedBackref: {
            Inst b{Op::Backref, n.caseless};
            if (n.kind == NodeKind::Backref) {
                b.a = n.group <= re_.group_count ? n.group : NO_GROUP;
            } else {
                const auto found = groups_of_name_.find(n.name);
                std::vector<uint32_t> groups = found == groups_of_name_.end() ? std::vector<uint32_t>{} : found->second;
                if (groups.size() > 1) {
                    // A name given to several groups (J): the first of them
                    // that is set is the one compared.
                    b.f2 = true;
                    b.a = static_cast<uint32_t>(p_.name_groups.size());
                    p_.name_groups.push_back(std::move(groups));
                } else {
                    b.a = groups.empty() ? NO_GROUP : groups[0];
                }
            }
            emit(b);
            break;
        }
        case NodeKind::Look: {
            Lengths l = node_lengths(*n.kids[0]);
            Inst s{Op::LookStart, n.behind, n.negated, l.bounded};
            s.min = l.min;
            s.max = l.max;
            size_t at = emit(s);
            node(*n.kids[0]);
            emit({Op::LookEnd, n.behind, n.negated});
            p_.code[at].a = here();
            break;
        }
        case NodeKind::Atomic:
            emit({Op::AtomStart});
            node(*n.kids[0], follow);
            emit({Op::AtomEnd});
            break;
        }
    }

    uint32_t here() const { return static_cast<uint32_t>(p_.code.size()); }

    std::vector<uint32_t> candidates;  // greedy simple repeats whose follow is disjoint from the atom
    std::vector<uint32_t> end_candidates;  // greedy simple repeats of an atom refusing "\n"

    // Makes the candidates possessive where the code after the repeat is a
    // straight run of unconditional zero-width instructions ending in a
    // consuming one. That one refuses every code point the atom accepted,
    // so each giving-back the repeat would have tried fails there at a cost
    // known in advance: the repeat leaves one frame that charges those steps
    // when backtracking passes it, and the step limit is reached exactly as
    // if the giving-back had run. Inst.a is the charge per position given
    // back, Inst.b the charge added once.
    // The same holds for the end candidates where that instruction is an end
    // anchor ($ in any mode, \z, \Z).
    void promote() {
        promote(candidates, false);
        promote(end_candidates, true);
    }
    void promote(const std::vector<uint32_t>& list, bool end_anchor) {
        for (uint32_t pc : list) {
            uint32_t q = pc + 2;
            uint64_t k = 0;
            bool ok = false;
            for (int guard = 0; guard < 64 && q < p_.code.size(); ++guard) {
                const Inst& in = p_.code[q];
                if (in.op == Op::Open || in.op == Op::Close) {
                    k += in.w;
                    ++q;
                    continue;
                }
                if (in.op == Op::Jmp) {
                    k += in.w;
                    q = in.a;
                    continue;
                }
                if (end_anchor)
                    ok = in.op == Op::LineEnd || in.op == Op::SubjEnd || in.op == Op::SubjEndNl;
                else
                    ok = in.op == Op::Char || in.op == Op::CharI || in.op == Op::Any || in.op == Op::AnyNl ||
                         in.op == Op::Class || (in.op == Op::RepSimple && in.min >= 1);
                k += in.w;
                break;
            }
            if (!ok || k > UINT32_MAX) continue;
            Inst& r = p_.code[pc];
            r.f2 = r.f3 = true;
            // Each end given back: the visits of the instructions up to the
            // consuming one, which fails.
            r.a = static_cast<uint32_t>(k);
            r.b = 0;
        }
    }

private:
    const Regex& re_;
    Program& p_;
    // The groups of each name, in the pattern's order (several under J).
    std::unordered_map<std::string_view, std::vector<uint32_t>> groups_of_name_;

    uint32_t pending_ = 0;  // visits of nodes whose code has not begun yet

    size_t emit(Inst i) {
        i.w = pending_;
        pending_ = 0;
        p_.code.push_back(i);
        return p_.code.size() - 1;
    }

    void atom(const Node& n) {
        Inst i{Op::Char};
        if (n.kind == NodeKind::Char) {
            // Without u a character beyond ASCII has no other case.
            bool caseless = n.caseless && (re_.utf || n.cp < 0x80);
            i.op = caseless ? Op::CharI : Op::Char;
            i.a = caseless ? fold(n.cp) : n.cp;
        } else if (n.kind == NodeKind::Any) {
            i.op = n.dotall ? Op::Any : Op::AnyNl;
        } else {
            ClassData c;
            c.items = n.items;
            c.negated = n.negated;
            c.caseless = n.caseless;
            for (uint32_t b = 0; b < 256; ++b)
                if (class_matches(c.items, c.negated, c.caseless, b, re_.utf)) {
                    c.low[b >> 6] |= 1ull << (b & 63);
                    c.tab[b] = 1;
                }
            i.op = Op::Class;
            i.a = static_cast<uint32_t>(p_.classes.size());
            p_.classes.push_back(std::move(c));
        }
        emit(i);
    }

    // The code points below 256 a simple atom accepts.
    FirstSet atom_set(const Node& n) const {
        FirstSet a;
        switch (n.kind) {
        case NodeKind::Char:
            for (uint32_t b = 0; b < 256; ++b)
                if (n.caseless && (re_.utf || n.cp < 0x80) ? fold(b) == fold(n.cp) : b == n.cp) a.add(b);
            break;
        case NodeKind::Any:
            for (uint32_t b = 0; b < 256; ++b)
                if (n.dotall || b != '\n') a.add(b);
            break;
        default:
            for (uint32_t b = 0; b < 256; ++b)
                if (class_matches(n.items, n.negated, n.caseless, b, re_.utf)) a.add(b);
            break;
        }
        return a;
    }

    void repeat(const Node& n, const Follow& follow) {
        const Node& child = *n.kids[0];
        if (simple(child)) {
            // A greedy repeat whose every continuation begins with a code
            // point the atom refuses never gets a giving-back that could
            // succeed: it runs as possessive, leaving no choice behind.
            // (Decided in promote() once the code after it exists.)
            bool disjoint = false;
            if (!n.possessive && n.greedy && follow.known) {
                FirstSet a = atom_set(child);
                disjoint = true;
                for (int w = 0; w < 4; ++w)
                    if (a.bits[w] & follow.set.bits[w]) disjoint = false;
            }
            // A greedy repeat of an atom that refuses "\n", followed by an
            // end anchor: every end it could give back sits on a byte it
            // accepted, neither "\n" nor the subject's end, where the anchor
            // fails.
            bool before_end = false;
            if (!disjoint && !n.possessive && n.greedy) {
                FirstSet a = atom_set(child);
                before_end = !((a.bits[0] >> '\n') & 1);
            }
            Inst r{Op::RepSimple, n.has_max, n.greedy, n.possessive};
            r.min = n.min;
            r.max = n.max;
            size_t at = emit(r);
            if (disjoint) candidates.push_back(static_cast<uint32_t>(at));
            if (before_end) end_candidates.push_back(static_cast<uint32_t>(at));
            atom(child);
            return;
        }
        if (n.possessive) {
            // The repeat's visit, then that of the greedy copy it runs
            // atomically.
            emit({Op::AtomStart});
            ++pending_;
        }
        uint32_t reg = p_.registers++;
        Inst init{Op::RInit};
        init.a = reg;
        emit(init);
        Inst loop{Op::RLoop, n.has_max, n.possessive || n.greedy};
        loop.a = reg;
        loop.min = n.min;
        loop.max = n.max;
        size_t at = emit(loop);
        node(child);
        Inst iter{Op::RIter};
        iter.a = reg;
        iter.b = static_cast<uint32_t>(at);
        iter.min = n.min;
        emit(iter);
        p_.code[at].b = here();
        if (n.possessive) emit({Op::AtomEnd});
    }
};

}  // namespace

namespace {

// The characters before a position that matching from it may look at: the
// longest lookbehind, one for a word boundary; UINT64_MAX when a lookbehind
// is unbounded.
uint64_t reach(const Node& n) {
    uint64_t r = 0;
    if (n.kind == NodeKind::WordBoundary) r = 1;
    if (n.kind == NodeKind::Look && n.behind) {
        Lengths l = node_lengths(*n.kids[0]);
        r = l.bounded ? l.max : std::numeric_limits<uint64_t>::max();
    }
    for (const auto& k : n.kids) r = std::max(r, reach(*k));
    return r;
}

}  // namespace

uint64_t lookbehind_reach(const Regex& re) { return reach(*re.root); }

std::shared_ptr<const Program> lower(const Regex& re) {
    auto p = std::make_shared<Program>();
    Lowering l(re, *p);
    l.node(*re.root);
    p->code.push_back(Inst{Op::Match});
    l.promote();
    p->start_anchored = starts_anchored(*re.root);
    {
        uint32_t cp = 0;
        bool caseless = false;
        if (required_of(re, *re.root, cp, caseless)) {
            p->required = cp;
            p->required_caseless = caseless;
        }
    }
    p->line_lead = p->code[0].op == Op::LineStart && p->code[0].f1;
    auto is_atom = [](Op o) { return o == Op::Char || o == Op::CharI || o == Op::Any || o == Op::AnyNl || o == Op::Class; };
    auto accepts = [&](const Inst& a, uint32_t v) {
        switch (a.op) {
        case Op::Char: return v == a.a;
        case Op::CharI: return fold(v) == a.a;
        case Op::Any: return true;
        case Op::AnyNl: return v != '\n';
        default: return ((p->classes[a.a].low[v >> 6] >> (v & 63)) & 1) != 0;
        }
    };
    std::vector<bool> second(p->code.size(), false);
    for (Inst& in : p->code) {
        if (in.op != Op::Split) continue;
        in.f1 = is_atom(p->code[in.a].op);
        second[in.b] = true;
    }
    // Alternations of three or more alternatives that begin with atoms get a
    // table that goes straight to the first alternative that can match.
    for (uint32_t pc = 0; pc < p->code.size(); ++pc) {
        if (p->code[pc].op != Op::Split || !p->code[pc].f1 || second[pc]) continue;
        AltTable t;
        uint32_t q = pc;
        while (p->code[q].op == Op::Split && p->code[q].f1 && t.targets.size() < 200) {
            t.targets.push_back(q);
            q = p->code[q].b;
        }
        if (t.targets.size() < 2) continue;
        size_t splits = t.targets.size();
        t.targets.push_back(q);  // the last alternative
        bool last_atom = is_atom(p->code[q].op);
        for (uint32_t v = 0; v < 256; ++v) {
            uint8_t k = AltTable::NONE;
            for (size_t i = 0; i < splits && k == AltTable::NONE; ++i)
                if (accepts(p->code[p->code[t.targets[i]].a], v)) k = static_cast<uint8_t>(i);
            if (k == AltTable::NONE && (!last_atom || accepts(p->code[q], v))) k = static_cast<uint8_t>(splits);
            t.first[v] = k;
        }
        t.at_end = last_atom ? AltTable::NONE : static_cast<uint8_t>(splits);
        // Passing over alternative i costs the visits of its first
        // instruction (after its Split, or the last alternative's own
        // start), and reaching the next one those of its Split (a nested
        // alternation's Split stands for that alternation's visit; the first
        // Split is charged by its own dispatch).
        t.passed.push_back(0);
        for (size_t i = 0; i <= splits; ++i) {
            const uint32_t first = i < splits ? p->code[t.targets[i]].a : q;
            const uint64_t own_split = i >= 1 && i < splits ? p->code[t.targets[i]].w : 0;
            t.passed.push_back(t.passed.back() + own_split + p->code[first].w);
        }
        if (!re.utf) {
            // Each alternative but the last: Chars, then the Jmp to the end;
            // the last: Chars up to that end.
            bool plain = true;  // every byte after a word's first is one visit
            auto word = [&](uint32_t from, std::string& w) {
                uint32_t e = from;
                while (e < p->code.size() && p->code[e].op == Op::Char && p->code[e].a < 256) {
                    if (e == from)
                        t.base.push_back(p->code[e].w);
                    else
                        plain = plain && p->code[e].w == 1;
                    w.push_back(static_cast<char>(p->code[e].a));
                    ++e;
                }
                return e;
            };
            bool ok = true;
            uint32_t end = 0;
            for (size_t i = 0; i < splits && ok; ++i) {
                std::string w;
                uint32_t e = word(p->code[t.targets[i]].a, w);
                ok = !w.empty() && p->code[e].op == Op::Jmp && e + 1 == p->code[t.targets[i]].b &&
                     (i == 0 || p->code[e].a == end);
                end = p->code[e].a;
                t.words.push_back(std::move(w));
            }
            std::string w;
            ok = ok && word(q, w) == end && !w.empty();
            t.words.push_back(std::move(w));
            t.literal = ok && plain;
            // A word tried after the first pays its Split's visits too.
            if (t.literal)
                for (size_t i = 1; i < splits; ++i) t.base[i] += p->code[t.targets[i]].w;
            t.end = end;
            if (t.literal && t.words.size() <= 64) {
                t.starting.assign(256, 0);
                for (size_t j = 0; j < t.words.size(); ++j)
                    t.starting[static_cast<unsigned char>(t.words[j][0])] |= uint64_t(1) << j;
                t.rest.assign(t.words.size() + 1, 0);
                for (size_t j = t.words.size(); j-- > 0;) t.rest[j] = t.rest[j + 1] + t.base[j];
            }
            for (const std::string& w : t.words) {
                unsigned char b[8] = {};
                std::memcpy(b, w.data(), std::min<size_t>(8, w.size()));
                uint64_t h = 0;
                for (int q = 7; q >= 0; --q) h = (h << 8) | b[q];
                t.heads.push_back(h);
            }
        }
        p->code[pc].f2 = true;
        p->code[pc].min = p->alts.size();
        if (pc == 0 && t.literal) {
            p->lead_words = static_cast<uint32_t>(p->alts.size());
            p->lead_words_fail = p->code[0].w + t.passed.back();
        }
        p->alts.push_back(std::move(t));
    }
    {
        bool backrefs = false;
        for (const Inst& in : p->code) backrefs = backrefs || in.op == Op::Backref;
        uint32_t pc = 0;
        while (pc < p->code.size() && p->code[pc].op == Op::Open) ++pc;
        const Inst& r = p->code[pc];
        if (!backrefs && r.op == Op::RepSimple && r.f3 && r.min >= 1) {
            p->lead_pc = pc;
            uint32_t q = pc + 2;
            while (q < p->code.size() && (p->code[q].op == Op::Open || p->code[q].op == Op::Close)) ++q;
            if (!re.utf && q < p->code.size() && p->code[q].op == Op::Char) p->lead_next = q;
            for (uint32_t k = 0; k <= pc; ++k) p->lead_count_cost += p->code[k].w;
            if (p->lead_next != UINT32_MAX)
                for (uint32_t k = 0; k <= p->lead_next; ++k) p->lead_cost += p->code[k].w;
        }
        for (uint32_t b = 0; b < 257; ++b) {
            std::optional<uint64_t> v;
            if (p->lead_next != UINT32_MAX) {
                int budget = 256;
                v = refused_visits(*p, p->lead_next + 1, b, budget);
            }
            p->lead_after[b] = v ? *v : Program::LEAD_AFTER_UNKNOWN;
        }
        if (p->lead_next != UINT32_MAX) {
            const Inst& lead = p->code[p->lead_pc];
            for (uint64_t m = lead.min; m < Program::LEAD_RUNS; ++m) {
                if (lead.f1 && m >= lead.max) break;  // runs at the maximum are capped
                // The starts inside the run that reach the Char (those that
                // count at least the minimum) pay `base` each; the rest does
                // not depend on it.
                const uint64_t d0 = m - lead.min;
                const uint64_t inside = m >= 2 ? std::min(m - 1, d0) : 0;
                const uint64_t all = m >= 2 ? inside_visits(lead, p->lead_count_cost, m, m - 1, 0,
                                                            std::numeric_limits<uint64_t>::max() - 1)
                                            : 0;
                p->lead_run_times[m] = 1 + inside;
                p->lead_run_rest[m] = (d0 ? d0 * lead.a + lead.b : 0) + all;
            }
        }
    }
    if (!re.utf) {
        const Node* r = re.root.get();
        while (r->kind == NodeKind::Group || r->kind == NodeKind::Atomic) r = r->kids[0].get();
        auto literal = [](const Node& n) { return n.kind == NodeKind::Char && !n.caseless && n.cp < 256; };
        if (r->kind == NodeKind::Concat) {
            for (const auto& k : r->kids) {
                if (!literal(*k)) break;
                p->prefix.push_back(static_cast<char>(k->cp));
            }
        }
    }
    if (p->prefix.size() >= 2) {
        while (p->prefix_lead < p->code.size() &&
               (p->code[p->prefix_lead].op == Op::Open || p->code[p->prefix_lead].op == Op::AtomStart))
            ++p->prefix_lead;
        // A start that matches l bytes of the prefix and fails on the next
        // costs the visits up to the first byte, then one per byte: the
        // scan charges prefix_cost + 1 + l.
        for (uint32_t k = 0; k <= p->prefix_lead; ++k) p->prefix_cost += p->code[k].w;
        p->prefix_cost -= 1;
    }
    FirstSet set;
    bool empty = false;
    if (first_of(re, *re.root, set, empty) && !empty) {
        p->first_filter = true;
        std::memcpy(p->first, set.bits, sizeof set.bits);
        for (uint32_t b = 0; b < 256; ++b) {
            p->first_tab[b] = (set.bits[b >> 6] >> (b & 63)) & 1;
            if (p->first_tab[b]) p->first_nibbles[b >> 7][b & 15] |= static_cast<uint8_t>(1u << ((b >> 4) & 7));
        }
    }
    if (p->lead_next != UINT32_MAX && p->first_filter && !re.has_hint) {
        // A leading class run whose class is the first-byte filter: the
        // leading-run loop finds both the runs and the starts between them
        // from one membership mask per 64 bytes.
        const Inst& lead = p->code[p->lead_pc];
        const Inst& atom = p->code[p->lead_pc + 1];
        if (atom.op == Op::Class && !lead.f1) {
            const uint8_t* tab = p->classes[atom.a].tab;
            bool same = true;
            for (uint32_t b = 0; b < 256; ++b) same = same && (tab[b] != 0) == (p->first_tab[b] != 0);
            p->lead_vector = same;
            for (uint32_t b = 0; b < 256; ++b)
                if (tab[b]) p->lead_nibbles[b >> 7][b & 15] |= static_cast<uint8_t>(1u << ((b >> 4) & 7));
        }
    }
    if (!re.utf) fuse(*p);
    return p;
}

}  // namespace tavun::pcre
