// The passes over a lowered program: fusing straight stretches into Run
// instructions, the visits of code that refuses a byte, and the start facts
// the preg_* layer reads.
#include <array>
#include <cstring>
#include <utility>

#include "pcre/program.h"

namespace tavun::pcre {

// Fuses straight stretches of the byte-mode program into Run instructions.
// A Run takes the place of its first instruction, so it never starts where
// the matcher reads an instruction's fields instead of dispatching it (the
// atom of a simple repeat, the code a Split tests, the literal after a
// greedy repeat that backs off, the leading run and its literal); every
// instruction it covers stays in place behind it.
void fuse(Program& p) {
    const size_t n = p.code.size();
    std::vector<bool> no_start(n + 1, false);
    for (size_t pc = 0; pc < n; ++pc) {
        const Inst& in = p.code[pc];
        if (in.op == Op::Split) no_start[in.a] = true;
        if (in.op == Op::RepSimple) {
            no_start[pc + 1] = true;
            if (in.f2 && !in.f3 && !(in.f1 && in.min == in.max)) no_start[pc + 2] = true;
        }
    }
    for (uint32_t x : {p.lead_pc, p.lead_pc + 1, p.lead_next})
        if (x < n) no_start[x] = true;
    // The byte answers of a Char or dot atom.
    auto table = [&](const Inst& a) -> const uint8_t* {
        if (a.op == Op::Class) return p.classes[a.a].tab;
        std::array<uint8_t, 256> t{};
        for (uint32_t b = 0; b < 256; ++b) {
            switch (a.op) {
            case Op::Char: t[b] = b == a.a; break;
            case Op::CharI: t[b] = fold(b) == a.a; break;
            case Op::Any: t[b] = 1; break;
            default: t[b] = b != '\n'; break;
            }
        }
        p.tables.push_back(t);
        return nullptr;  // placed once the table vector stops growing
    };
    struct Candidate {
        uint32_t pc;
        RunData run;
        std::vector<std::pair<size_t, size_t>> tabs;  // item, index into tables
        uint32_t next;
    };
    std::vector<Candidate> found;
    size_t pc = 0;
    auto is_atom = [](Op o) { return o == Op::Char || o == Op::CharI || o == Op::Any || o == Op::AnyNl || o == Op::Class; };
    while (pc < n) {
        if (no_start[pc]) {
            ++pc;
            continue;
        }
        Candidate run{static_cast<uint32_t>(pc), {}, {}, 0};
        size_t q = pc;
        bool jumped = false;
        while (q < n && !jumped) {
            const Inst& in = p.code[q];
            RunItem it{RunItem::Atom};
            size_t width = 1;
            if (is_atom(in.op)) {
                it.kind = RunItem::Atom;
                it.tab = table(in);
                if (!it.tab) run.tabs.push_back({run.run.items.size(), p.tables.size() - 1});
            } else if (in.op == Op::RepSimple && in.f1 && in.min == in.max && in.min <= 64 && q != p.lead_pc) {
                it.kind = RunItem::Count;
                it.a = static_cast<uint32_t>(in.min);
                it.tab = table(p.code[q + 1]);
                if (!it.tab) run.tabs.push_back({run.run.items.size(), p.tables.size() - 1});
                width = 2;
            } else if (in.op == Op::Open || in.op == Op::Close) {
                it.kind = in.op == Op::Open ? RunItem::Open : RunItem::Close;
                it.a = in.a;
            } else if (in.op == Op::LineStart || in.op == Op::LineEnd) {
                it.kind = in.op == Op::LineStart ? RunItem::LineStart : RunItem::LineEnd;
                it.f1 = in.f1;
                it.f2 = in.f2;
            } else if (in.op == Op::Jmp) {
                it.kind = RunItem::Jmp;
                it.a = in.a;
                jumped = true;
            } else {
                break;
            }
            it.w = in.w;
            run.run.items.push_back(it);
            q += width;
        }
        // A Run pays where it passes over several atoms; a short one costs
        // more than the instructions it stands for.
        size_t atoms = 0;
        for (const RunItem& it : run.run.items)
            atoms += it.kind == RunItem::Atom ? 1 : it.kind == RunItem::Count ? it.a : 0;
        if (run.run.items.size() >= 2 && atoms >= 4) {
            run.next = static_cast<uint32_t>(q);
            found.push_back(std::move(run));
            pc = q;
        } else {
            // Drop the tables made for it.
            p.tables.resize(p.tables.size() - run.tabs.size());
            ++pc;
        }
    }
    for (Candidate& f : found) {
        for (auto [item, t] : f.tabs) f.run.items[item].tab = p.tables[t].data();
        RunData& r = f.run;
        uint32_t at = 0;
        uint32_t cost = 0;  // the visits of the items after the first, up to this one
        for (uint32_t k = 0; k < r.items.size(); ++k) {
            const RunItem& it = r.items[k];
            if (k > 0) cost += it.w;
            switch (it.kind) {
            case RunItem::Atom:
                r.tabs.push_back(it.tab);
                r.atom_cost.push_back(cost);
                ++at;
                break;
            case RunItem::Count:
                for (uint32_t q = 0; q < it.a; ++q) {
                    r.tabs.push_back(it.tab);
                    r.atom_cost.push_back(cost);
                }
                at += it.a;
                break;
            case RunItem::Open:
            case RunItem::Close: r.captures.push_back({at, cost, it}); break;
            case RunItem::LineStart:
            case RunItem::LineEnd: r.anchors.push_back({at, cost, it}); break;
            case RunItem::Jmp: break;
            }
        }
        // The pass without undo records: pairs first (they touch only their
        // own group), then the rest in order.
        for (size_t k = 0; k < r.captures.size(); ++k) {
            const RunData::Check& c = r.captures[k];
            bool paired = false;
            if (c.anchor.kind == RunItem::Open) {
                for (size_t m = k + 1; m < r.captures.size() && !paired; ++m)
                    if (r.captures[m].anchor.a == c.anchor.a) {
                        paired = r.captures[m].anchor.kind == RunItem::Close;
                        if (paired) r.pairs.push_back({c.anchor.a, c.at, r.captures[m].at});
                        break;
                    }
            } else {
                for (size_t m = 0; m < k && !paired; ++m)
                    paired = r.captures[m].anchor.a == c.anchor.a && r.captures[m].anchor.kind == RunItem::Open;
            }
            if (!paired) r.loose.push_back(c);
        }
        const size_t blocks = (r.tabs.size() + 15) / 16;
        r.lo.assign(16 * blocks, 0);
        r.hi.assign(16 * blocks, 255);
        for (uint32_t k = 0; k < r.tabs.size(); ++k) {
            const uint8_t* t = r.tabs[k];
            int first = -1, last = -1;
            for (int b = 0; b < 256; ++b)
                if (t[b]) {
                    if (first < 0) first = b;
                    last = b;
                }
            bool range = first >= 0;
            for (int b = first; range && b <= last; ++b) range = t[b] != 0;
            if (range) {
                r.lo[k] = static_cast<uint8_t>(first);
                r.hi[k] = static_cast<uint8_t>(last);
            } else {
                r.odd.push_back(k);
            }
        }
        r.extra = cost;
        r.lead_atom = r.items[0].kind == RunItem::Atom || r.items[0].kind == RunItem::Count;
        r.next = r.items.back().kind == RunItem::Jmp ? r.items.back().a : f.next;
        Inst in{Op::Run};
        in.a = static_cast<uint32_t>(p.runs.size());
        in.b = f.next;
        in.w = p.code[f.pc].w;  // the first item's visits, charged by the dispatch
        p.code[f.pc] = in;
        p.runs.push_back(std::move(f.run));
    }
}

// The visits the code from pc makes when the byte at its position is `b`
// (256: the subject's end) and every path through it fails on that byte
// without consuming it: opens, closes and jumps pass on, a Split tries both
// alternatives, an atom or a simple repeat of at least one that refuses the
// byte fails. Nothing when a path could take the byte or reaches anything
// else; `budget` bounds the instructions looked at.
std::optional<uint64_t> refused_visits(const Program& p, uint32_t pc, uint32_t b, int& budget) {
    auto takes = [&](const Inst& a) {
        if (b == 256) return false;
        switch (a.op) {
        case Op::Char: return b == a.a;
        case Op::CharI: return fold(b) == a.a;
        case Op::Any: return true;
        case Op::AnyNl: return b != '\n';
        default: return p.classes[a.a].tab[b] != 0;
        }
    };
    uint64_t total = 0;
    for (;;) {
        if (--budget < 0 || pc >= p.code.size()) return std::nullopt;
        const Inst& in = p.code[pc];
        switch (in.op) {
        case Op::Open:
        case Op::Close: total += in.w; ++pc; continue;
        case Op::Jmp: total += in.w; pc = in.a; continue;
        case Op::Split: {
            std::optional<uint64_t> a = refused_visits(p, in.a, b, budget);
            if (!a) return std::nullopt;
            total += in.w + *a;
            pc = in.b;
            continue;
        }
        case Op::Char:
        case Op::CharI:
        case Op::Any:
        case Op::AnyNl:
        case Op::Class:
            if (takes(in)) return std::nullopt;
            return total + in.w;
        case Op::RepSimple:
            if (in.min < 1 || takes(p.code[pc + 1])) return std::nullopt;
            return total + in.w;
        default: return std::nullopt;
        }
    }
}

StartFacts start_facts(const Regex& re) {
    const Program& p = *re.program;
    StartFacts f;
    f.subject_start = p.start_anchored;
    f.line_start = p.line_lead;
    f.first_set = p.first_filter;
    if (f.first_set) std::memcpy(f.first, p.first, sizeof f.first);
    f.required = p.required;
    f.required_caseless = p.required_caseless;
    return f;
}

}  // namespace tavun::pcre
