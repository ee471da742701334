// The backtracking engine: one attempt of a search at one start index,
// run as a loop over the lowered program whose choice points, undo records
// and counters go on the runner's stack, and the stretches of
// straight-line code (Runs) it executes in one step. Part of the matcher's
// unit (see runner.h).
#pragma once

#include "pcre/runner.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef TAVUN_PCRE_THREADED
#if defined(__GNUC__)
#define TAVUN_PCRE_THREADED 1  // direct-threaded dispatch (labels as values)
#else
#define TAVUN_PCRE_THREADED 0  // the switch
#endif
#endif

namespace tavun::pcre {

namespace {

template <class T>
typename Runner<T>::Moved Runner<T>::stretch(const RunData& r, uint32_t after, uint64_t pos,
                                                    uint64_t steps) {
    uint32_t pc = 0;
    int res = stretch_into(r, after, pos, steps, pc);
    return {pos, steps, pc, res};
}

template <class T>
inline int Runner<T>::stretch_into(const RunData& r, uint32_t after, uint64_t& pos, uint64_t& steps,
                                   uint32_t& pc) {
    if constexpr (sizeof(T) == 1) {
        auto& st = sc_.stack;
        // Most Runs that fail do so on their first atom.
        if (r.lead_atom && (pos >= n_ || !r.tabs[0][s_[pos]])) return 0;
        if (st.size() + elided_ + r.captures.size() <= MAX_FRAMES) [[likely]] {
            // The first failing check decides the charge: atoms
            // in order, then any anchor placed before them.
            const size_t L = r.tabs.size();
            const size_t room = n_ - pos;
            const unsigned char* q = s_ + pos;
            size_t j = 0;
#if defined(__SSE2__)
            if (wide_ && room >= r.lo.size()) {
                j = first_failing_atom(r, q);
            } else
#endif
            {
                const size_t lim = L < room ? L : room;
                while (j < lim && r.tabs[j][q[j]]) ++j;
            }
            uint32_t fail_cost = j < L ? r.atom_cost[j] : UINT32_MAX;
            if (!r.anchors.empty())
            for (const RunData::Check& a : r.anchors) {
                if (a.cost >= fail_cost) break;
                const size_t at = pos + a.at;
                const RunItem& it = a.anchor;
                bool ok = it.kind == RunItem::LineStart
                              ? (at == 0 || (it.f1 && at < n_ && s_[at - 1] == '\n'))
                              : (at == n_ || (!it.f2 && at + 1 == n_ && s_[at] == '\n') ||
                                 (it.f1 && at < n_ && s_[at] == '\n'));
                if (!ok) {
                    fail_cost = a.cost;
                    break;
                }
            }
            if (fail_cost != UINT32_MAX) {
                steps += fail_cost;
                if (steps > limit_) return -1;
                return 0;
            }
            if (st.empty() && !r.captures.empty()) {
                // With the stack empty none of them leaves an undo
                // record (see elide), so they are plain stores.
                uint64_t* open = sc_.open.data();
                int64_t* slots = sc_.slots.data();
                for (const RunData::Pair& c : r.pairs) {
                    open[c.g] = pos + c.open_at;
                    slots[2 * c.g] = static_cast<int64_t>(pos + c.open_at);
                    slots[2 * c.g + 1] = static_cast<int64_t>(pos + c.close_at);
                }
                for (const RunData::Check& c : r.loose) {
                    const uint32_t g = c.anchor.a;
                    if (c.anchor.kind == RunItem::Open) {
                        open[g] = pos + c.at;
                    } else {
                        slots[2 * g] = static_cast<int64_t>(open[g]);
                        slots[2 * g + 1] = static_cast<int64_t>(pos + c.at);
                    }
                }
                elided_ += r.captures.size();
                dirty_ = true;
            } else {
                for (const RunData::Check& c : r.captures) {
                    if (c.anchor.kind == RunItem::Open)
                        set_open(c.anchor.a, pos + c.at);
                    else
                        set_slot(c.anchor.a, static_cast<int64_t>(sc_.open[c.anchor.a]),
                                 static_cast<int64_t>(pos + c.at));
                }
            }
            steps += r.extra;
            if (steps > limit_) return -1;
            pos += L;
            pc = r.next;
            return 1;
        }
        const RunItem* it = r.items.data();
        const RunItem* const end = it + r.items.size();
        for (;; steps += it->w) {
            switch (it->kind) {
            case RunItem::Atom:
                if (pos >= n_ || !it->tab[s_[pos]]) goto run_fail;
                ++pos;
                break;
            case RunItem::Count: {
                if (n_ - pos < it->a) goto run_fail;
                for (uint32_t q = 0; q < it->a; ++q)
                    if (!it->tab[s_[pos + q]]) goto run_fail;
                pos += it->a;
                break;
            }
            case RunItem::Open:
                set_open(it->a, pos);
                if (st.size() + elided_ > MAX_FRAMES) [[unlikely]]
                    {
                    ++steps;
                    return -1;
                }
                break;
            case RunItem::Close:
                set_slot(it->a, static_cast<int64_t>(sc_.open[it->a]), static_cast<int64_t>(pos));
                if (st.size() + elided_ > MAX_FRAMES) [[unlikely]]
                    {
                    ++steps;
                    return -1;
                }
                break;
            case RunItem::LineStart:
                if (!(pos == 0 || (it->f1 && pos < n_ && s_[pos - 1] == '\n'))) goto run_fail;
                break;
            case RunItem::LineEnd:
                if (!(pos == n_ || (!it->f2 && pos + 1 == n_ && s_[pos] == '\n') ||
                      (it->f1 && pos < n_ && s_[pos] == '\n')))
                    goto run_fail;
                break;
            case RunItem::Jmp:
                if (steps > limit_) return -1;
                pc = it->a;
                return 1;
            }
            if (++it == end) break;
        }
        if (steps > limit_) return -1;
        pc = after;
        return 1;
    run_fail:
        return steps > limit_ ? -1 : 0;
    } else {
        (void)r, (void)after, (void)pos, (void)steps, (void)pc;
        return 0;  // never lowered in u mode
    }
}

#if defined(__SSE2__)
template <class T>
inline size_t Runner<T>::first_failing_atom(const RunData& r, const unsigned char* q) {
    const size_t L = r.tabs.size();
    size_t j = L;
    for (size_t b = 0; b < r.lo.size(); b += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + b));
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.lo.data() + b));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.hi.data() + b));
        const __m128i in = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, lo), v), _mm_cmpeq_epi8(_mm_min_epu8(v, hi), v));
        const uint32_t bad = ~static_cast<uint32_t>(_mm_movemask_epi8(in)) & 0xFFFF;
        if (bad) {
            j = std::min(L, b + static_cast<size_t>(std::countr_zero(bad)));
            break;
        }
    }
    for (uint32_t k : r.odd) {
        if (k >= j) break;
        if (!r.tabs[k][q[k]]) return k;
    }
    return j;
}
#endif

template <class T>
inline int Runner<T>::attempt(size_t c) {
    uint64_t steps = this->steps;  // kept in a register through the loop
    const uint64_t step_limit = limit_;  // the same
    auto& st = sc_.stack;
    // The slots are all unset here: run() sets them so, and a failed
    // attempt has undone every change it made.
    st.clear();
    if (dirty_) {
        // Changes made with an empty stack left no undo records.
        std::fill(sc_.slots.begin(), sc_.slots.end(), -1);
        dirty_ = false;
    }
    elided_ = 0;
    uint64_t bottom = 0;  // the giving-back charges below the stack's first frame
    const Inst* code = p_.code.data();
    const Inst* ip;
    uint32_t pc = 0;
    uint64_t pos = c;
    // Every instruction dispatched counts its node visits. An instruction that
    // pushed frames checks the frame bound before the next one runs (the
    // stack grows only there, so the bound falls where a check before
    // every instruction would put it).
#if TAVUN_PCRE_THREADED
    static const void* const LABELS[] = {
        &&L_Char,   &&L_CharI,   &&L_Any,         &&L_AnyNl,   &&L_Class,     &&L_LineStart, &&L_LineEnd,
        &&L_SubjStart, &&L_SubjEnd, &&L_SubjEndNl, &&L_SearchStart, &&L_WordB, &&L_Open,    &&L_Close,
        &&L_Split,  &&L_Jmp,     &&L_RepSimple,   &&L_RInit,   &&L_RLoop,     &&L_RIter,     &&L_Backref,
        &&L_AtomStart, &&L_AtomEnd, &&L_LookStart, &&L_LookEnd, &&L_Match,     &&L_Run,
    };
    static_assert(sizeof LABELS / sizeof LABELS[0] == static_cast<size_t>(Op::Run) + 1);
#define CASE(x) L_##x
#define NEXT                                                            \
do {                                                                \
    ip = &code[pc];                                                 \
    steps += ip->w;                                                 \
    if (steps > step_limit) [[unlikely]]                            \
        return done(steps, -1);                                     \
    goto* LABELS[static_cast<uint8_t>(ip->op)];                     \
} while (0)
#else
#define CASE(x) case Op::x
#define NEXT goto top
#endif
#define NEXT_PUSHED                                                      \
do {                                                                 \
    if (st.size() + elided_ > MAX_FRAMES) [[unlikely]]               \
        return done(steps + 1, -1);                                  \
    NEXT;                                                            \
} while (0)
#if TAVUN_PCRE_THREADED
    NEXT;
    {
#else
top:
    ip = &code[pc];
    steps += ip->w;
    if (steps > step_limit) [[unlikely]]
        return done(steps, -1);
    switch (ip->op) {
#endif
        CASE(Char):
            if (pos < n_ && s_[pos] == ip->a) {
                ++pos;
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(CharI):
            if (pos < n_ && fold(s_[pos]) == ip->a) {
                ++pos;
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(Any):
            if (pos < n_) {
                ++pos;
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(AnyNl):
            if (pos < n_ && s_[pos] != '\n') {
                ++pos;
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(Class):
            if (pos < n_ && atom_ok(*ip, s_[pos])) {
                ++pos;
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(LineStart):
            // The multiline "^" follows a newline inside the subject, never
            // the one that ends it.
            if (pos == 0 || (ip->f1 && pos < n_ && s_[pos - 1] == '\n')) {
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(LineEnd):
            if (pos == n_ || (!ip->f2 && pos + 1 == n_ && s_[pos] == '\n') || (ip->f1 && pos < n_ && s_[pos] == '\n')) {
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(SubjStart):
            if (pos == 0) {
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(SubjEnd):
            if (pos == n_) {
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(SubjEndNl):
            if (pos == n_ || (pos + 1 == n_ && s_[pos] == '\n')) {
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(SearchStart):
            if (pos == g_) {
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(WordB):
            if (((pos > 0 && is_word_char(s_[pos - 1], re_.utf)) != word_at(pos)) != ip->f1) {
                ++pc;
                NEXT;
            }
            goto fail;
        CASE(Open):
            set_open(ip->a, pos);
            ++pc;
            NEXT_PUSHED;
        CASE(Close):
            set_slot(ip->a, static_cast<int64_t>(sc_.open[ip->a]), static_cast<int64_t>(pos));
            ++pc;
            NEXT_PUSHED;
        CASE(Split):
            if (ip->f2) {
                // Each alternative passed over costs what trying it
                // would: the visits of its first atom, which fails.
                const AltTable& t = p_.alts[ip->min];
                uint8_t k = pos < n_ ? (s_[pos] < 256 ? t.first[s_[pos]] : 0) : t.at_end;
                if (k != 0 && st.size() + elided_ + 1 > MAX_FRAMES) return done(steps, -1);
                if (k == AltTable::NONE) {
                    // Every alternative fails, the last on its first atom.
                    steps += t.passed.back();
                    if (steps > step_limit) return done(steps, -1);
                    goto fail;
                }
                if constexpr (sizeof(T) == 1) {
                    if (t.literal && st.size() + elided_ + 1 <= MAX_FRAMES) {
                        // The words from the first that can begin here,
                        // each charged the visits of its bytes up to the
                        // one that fails, or of all its bytes.
                        size_t j = words_at(t, pos, k, steps);
                        if (j == SIZE_MAX) {
                            if (steps > step_limit) return done(steps, -1);
                            goto fail;
                        }
                        const size_t len = t.words[j].size();
                        pos += len;
                        pc = t.end;
                        if (steps > step_limit) return done(steps, -1);
                        if (j + 1 < t.words.size()) {
                            st.push_back({FrameKind::Choice, t.targets[j + 1], pos - len, 0});
                            NEXT_PUSHED;
                        }
                        NEXT;
                    }
                }
                if (k != 0) {
                    steps += t.passed[k];
                    pc = t.targets[k];
                    NEXT_PUSHED;
                }
            }
            if (ip->f1 && !(pos < n_ && atom_ok(code[ip->a], s_[pos]))) {
                if (st.size() + elided_ + 1 > MAX_FRAMES) return done(steps, -1);
                // The first branch fails on its first atom: go straight
                // to the second, charging the atom's visits as if the
                // choice had been taken.
                steps += code[ip->a].w;
                pc = ip->b;
                NEXT_PUSHED;
            }
            st.push_back({FrameKind::Choice, ip->b, pos, 0});
            pc = ip->a;
            NEXT_PUSHED;
        CASE(Jmp): pc = ip->a; NEXT;
        CASE(RepSimple): {
            const Inst& a = code[pc + 1];
            size_t most = n_ - pos;
            if (ip->f1 && ip->max < most) most = static_cast<size_t>(ip->max);
            if (ip->min > most) goto fail;
            size_t m;
            if (!ip->f2 && !ip->f3) {
                // Lazy: only the minimum is needed now; the rest is
                // counted one at a time when backtracking asks.
                m = count(a, pos, static_cast<size_t>(ip->min));
                if (m < ip->min) goto fail;
                pos += m;
                if (m < most) st.push_back({FrameKind::CountUp, pc, pos, pos + (most - m)});
                pc += 2;
                NEXT_PUSHED;
            }
            if (pc == p_.lead_pc) [[unlikely]] {
                // The leading-run loop may have counted this run.
                m = pos == known_at_ ? known_end_ - pos : count(a, pos, most);
                lead_end_ = (ip->f1 && m == ip->max) ? 0 : pos + m;
            } else {
                m = count(a, pos, most);
            }
            if (m < ip->min) goto fail;
            if (m > ip->min) {
                if (!ip->f3)
                    st.push_back({FrameKind::CountDown, pc + 2, pos + m, pos + ip->min});
                else if (ip->a) {
                    const uint64_t give = (m - ip->min) * ip->a + ip->b;
                    if (st.empty()) {
                        // At the bottom of the stack the frame would be
                        // reached only when the attempt fails: it is
                        // paid then, and changes after it still need no
                        // undo records. It counts against the frame
                        // bound as the frame would.
                        bottom += give;
                        ++elided_;
                    } else {
                        st.push_back({FrameKind::Charge, pc, give, 0});
                    }
                }
            }
            pos += m;
            pc += 2;
            NEXT_PUSHED;
        }
        CASE(RInit):
            set_reg(2 * ip->a, 0);
            ++pc;
            NEXT_PUSHED;
        CASE(RLoop): {
            uint64_t t = sc_.regs[2 * ip->a];
            if (ip->f2) {
                if (ip->f1 && t >= ip->max) {
                    if (t < ip->min) goto fail;
                    pc = ip->b;
                    NEXT_PUSHED;
                }
                if (t >= ip->min) st.push_back({FrameKind::Choice, ip->b, pos, 0});
                set_reg(2 * ip->a + 1, pos);
                ++pc;
                NEXT_PUSHED;
            }
            if (t >= ip->min) {
                st.push_back({FrameKind::LazyBody, pc, pos, 0});
                pc = ip->b;
                NEXT_PUSHED;
            }
            set_reg(2 * ip->a + 1, pos);
            ++pc;
            NEXT_PUSHED;
        }
        CASE(RIter): {
            uint64_t t = sc_.regs[2 * ip->a];
            if (pos == sc_.regs[2 * ip->a + 1] && t >= ip->min) goto fail;
            set_reg(2 * ip->a, t + 1);
            pc = ip->b;
            NEXT_PUSHED;
        }
        CASE(Backref): {
            uint32_t g = ip->a;
            if (ip->f2) {
                g = NO_GROUP;
                for (uint32_t k : p_.name_groups[ip->a])
                    if (sc_.slots[2 * k] >= 0) {
                        g = k;
                        break;
                    }
            }
            if (g == NO_GROUP) goto fail;
            int64_t a = sc_.slots[2 * g], b = sc_.slots[2 * g + 1];
            if (a < 0 || g == 0) goto fail;
            uint64_t len = static_cast<uint64_t>(b - a);
            if (pos + len > n_) goto fail;
            bool ok = true;
            for (uint64_t k = 0; k < len && ok; ++k) {
                uint32_t x = s_[static_cast<uint64_t>(a) + k], y = s_[pos + k];
                ok = x == y || (ip->f1 && (re_.utf ? fold(x) == fold(y) : fold_byte(x) == fold_byte(y)));
            }
            if (!ok) goto fail;
            pos += len;
            ++pc;
            NEXT;
        }
        CASE(AtomStart):
            st.push_back({FrameKind::Barrier, 0, pos, 0});
            ++pc;
            NEXT_PUSHED;
        CASE(AtomEnd):
            cut();
            ++pc;
            NEXT;
        CASE(LookStart): {
            if (ip->f1) {
                if (pos < ip->min) {
                    if (ip->f2) {
                        pc = ip->a;
                        NEXT_PUSHED;
                    }
                    goto fail;
                }
                st.push_back({ip->f2 ? FrameKind::NegBarrier : FrameKind::Barrier, ip->a, pos, 0});
                uint64_t hi = pos - ip->min;
                uint64_t lo = (ip->f3 && pos >= ip->max) ? pos - ip->max : 0;
                if (hi > lo) st.push_back({FrameKind::LbIter, pc + 1, hi, lo});
                pos = hi;
                ++pc;
                NEXT_PUSHED;
            }
            st.push_back({ip->f2 ? FrameKind::NegBarrier : FrameKind::Barrier, ip->a, pos, 0});
            ++pc;
            NEXT_PUSHED;
        }
        CASE(LookEnd): {
            if (ip->f1 && pos != barrier_position()) goto fail;
            if (ip->f2) {
                // The body matched: the negative assertion fails. Undo
                // everything down to its barrier, then backtrack on.
                while (st.back().kind != FrameKind::NegBarrier) {
                    undo(st.back());
                    st.pop_back();
                }
                st.pop_back();
                goto fail;
            }
            pos = cut();
            ++pc;
            NEXT;
        }
        CASE(Run): {
            // The Run's own dispatch paid for its first item.
            Moved m = stretch(p_.runs[ip->a], ip->b, pos, steps);
            steps = m.steps;
            if (m.r > 0) {
                pos = m.pos;
                pc = m.pc;
                NEXT;
            }
            if (m.r < 0) return done(steps, -1);
            goto fail;
        }
        CASE(Match):
            if (not_empty_ && pos == c && c == *not_empty_) goto fail;
            sc_.slots[0] = static_cast<int64_t>(c);
            sc_.slots[1] = static_cast<int64_t>(pos);
            return done(steps, 1);
    }
#undef CASE
fail:
        for (;;) {
            if (st.empty()) {
                steps += bottom;
                return done(steps, steps > step_limit ? -1 : 0);
            }
            Frame& f = st.back();
            switch (f.kind) {
            case FrameKind::Choice:
                pc = f.pc;
                pos = f.x;
                st.pop_back();
                break;
            case FrameKind::CountDown: {
                // Skip ends where a following literal cannot match.
                const Inst& next = code[f.pc];
                uint64_t e = f.x - 1;
                if (next.op == Op::Char) {
                    // Each end passed over costs the literal's visits.
                    while (e > f.y && (e >= n_ || s_[e] != next.a)) {
                        --e;
                        steps += next.w;
                        if (steps > step_limit) return done(steps, -1);
                    }
                }
                pc = f.pc;
                pos = e;
                if (e <= f.y)
                    st.pop_back();
                else
                    f.x = e;
                break;
            }
            case FrameKind::CountUp: {
                const Inst& a = code[f.pc + 1];
                uint64_t e = f.x;
                if (!atom_ok(a, s_[e])) {
                    st.pop_back();
                    continue;
                }
                ++e;
                pc = f.pc + 2;
                pos = e;
                if (e >= f.y)
                    st.pop_back();
                else
                    f.x = e;
                break;
            }
            case FrameKind::LbIter: {
                uint64_t s = f.x - 1;
                pc = f.pc;
                pos = s;
                if (s <= f.y)
                    st.pop_back();
                else
                    f.x = s;
                break;
            }
            case FrameKind::LazyBody: {
                uint32_t loop_pc = f.pc;
                const Inst& loop = code[loop_pc];
                uint64_t t = sc_.regs[2 * loop.a];
                pos = f.x;
                st.pop_back();  // f is gone from here on
                if (loop.f1 && t >= loop.max) continue;
                set_reg(2 * loop.a + 1, pos);
                pc = loop_pc + 1;
                break;
            }
            case FrameKind::Barrier: st.pop_back(); continue;
            case FrameKind::Charge:
                steps += f.x;
                st.pop_back();
                if (steps > step_limit) return done(steps, -1);
                continue;
            case FrameKind::NegBarrier:
                // The body failed everywhere: the negative assertion holds.
                pc = f.pc;
                pos = f.x;
                st.pop_back();
                break;
            default:
                undo(f);
                st.pop_back();
                continue;
            }
            break;  // the resumed instruction charges its own visits
        }
        if (st.size() + elided_ > MAX_FRAMES) [[unlikely]]
            return done(steps + 1, -1);  // a resumed lazy body may have pushed
        NEXT;
#undef NEXT
#undef NEXT_PUSHED
}

}  // namespace

}  // namespace tavun::pcre
