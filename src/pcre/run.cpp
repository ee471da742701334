// The backtracking matcher: a search runs the lowered program (program.h)
// with every choice point, capture change and counter change on one heap
// stack, so neither the subject's length nor the pattern's nesting reaches
// the native stack. Every node visit of the tree counts one step against
// STEP_LIMIT: each instruction carries the visits of the nodes whose code
// begins with it, charged when it is dispatched.
#include <algorithm>
#include <array>
#include <deque>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "pcre/pcre.h"
#include "pcre/program.h"
#include "pcre/scan.h"
#include "pcre/utf8.h"

#ifndef TAVUN_PCRE_THREADED
#if defined(__GNUC__)
#define TAVUN_PCRE_THREADED 1  // direct-threaded dispatch (labels as values)
#else
#define TAVUN_PCRE_THREADED 0  // the switch
#endif
#endif

namespace tavun::pcre {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
const int VECTOR_WIDTH = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") ? 32 : 16;
#elif defined(__SSE2__)
const int VECTOR_WIDTH = 16;
#else
const int VECTOR_WIDTH = 0;
#endif
// The widest scan in use (tests narrow it to run the narrower forms).
std::atomic<int> g_scan_width{VECTOR_WIDTH};
// The step limit in use (tests lower it to end searches early).
std::atomic<uint64_t> g_step_limit{STEP_LIMIT};

// ---- the run ---------------------------------------------------------------

enum class FrameKind : uint8_t {
    Choice,      // resume at pc with position x
    CountDown,   // greedy simple repeat: x current end, y lowest end; resume at pc
    CountUp,     // lazy simple repeat: x current end, y highest end
    LbIter,      // lookbehind starts: x current start, y lowest start; body at pc
    LazyBody,    // lazy repeat: enter the body of loop pc at position x
    UndoSlot,    // slot pair pc: x, y
    UndoOpen,    // open register pc: x
    UndoReg,     // register pc: x
    Barrier,     // atomic group or positive look; x: position at entry
    NegBarrier,  // negative look; resume at pc with position x when the body fails
    Charge,      // a promoted repeat's giving-back: x steps
};

struct Frame {
    FrameKind kind;
    uint32_t pc;
    uint64_t x;
    uint64_t y;
};

// The backtracking stack: a vector whose push is a store and a compare,
// growing out of line.
class FrameStack {
public:
    void push_back(const Frame& f) {
        if (size_ == frames_.size()) [[unlikely]]
            grow();
        frames_[size_++] = f;
    }
    Frame& back() { return frames_[size_ - 1]; }
    const Frame& back() const { return frames_[size_ - 1]; }
    void pop_back() { --size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void resize(size_t n) { size_ = n; }  // shrinking only
    Frame& operator[](size_t i) { return frames_[i]; }
    const Frame& operator[](size_t i) const { return frames_[i]; }

private:
    [[gnu::noinline]] void grow() { frames_.resize(frames_.empty() ? 256 : frames_.size() * 2); }
    std::vector<Frame> frames_;
    size_t size_ = 0;
};

struct Scratch {
    FrameStack stack;
    std::vector<int64_t> slots;
    std::vector<uint64_t> open;
    std::vector<uint64_t> regs;
};

thread_local Scratch t_scratch;

// The most frames one search may hold (about 200 MB): beyond it the search
// ends with the backtrack-limit error instead of exhausting memory.
constexpr size_t MAX_FRAMES = size_t(8) << 20;

template <class T>
class Runner {
public:
    Runner(const Regex& re, const Program& p, const T* s, size_t n, size_t g, std::optional<size_t> not_empty)
        : re_(re), p_(p), s_(s), n_(n), g_(g), not_empty_(not_empty), sc_(t_scratch),
          limit_(g_step_limit.load(std::memory_order_relaxed)),
          wide_(g_scan_width.load(std::memory_order_relaxed) >= 16) {}

    uint64_t steps = 0;

    bool atom_ok(const Inst& a, uint32_t c) const {
        switch (a.op) {
        case Op::Char: return c == a.a;
        case Op::CharI: return fold(c) == a.a;
        case Op::Any: return true;
        case Op::AnyNl: return c != '\n';
        case Op::Class: {
            const ClassData& cd = p_.classes[a.a];
            if (c < 256) return cd.tab[c] != 0;
            return class_matches(cd.items, cd.negated, cd.caseless, c, re_.utf);
        }
        default: return false;
        }
    }

    // Counts how many code points from i the atom accepts, at most `most`.
    size_t count(const Inst& a, size_t i, size_t most) const {
        size_t j = i, end = i + most;
        switch (a.op) {
        case Op::Char:
            while (j < end && s_[j] == a.a) ++j;
            break;
        case Op::Any: j = end; break;
        case Op::AnyNl:
            if constexpr (sizeof(T) == 1) {
                const void* nl = std::memchr(s_ + i, '\n', most);
                j = nl ? static_cast<size_t>(static_cast<const T*>(nl) - s_) : end;
            } else {
                while (j < end && s_[j] != '\n') ++j;
            }
            break;
        case Op::Class: {
            const ClassData& cd = p_.classes[a.a];
            const uint8_t* tab = cd.tab;
            if constexpr (sizeof(T) == 1) {
                while (j < end && tab[s_[j]]) ++j;
            } else {
                while (j < end && (s_[j] < 256 ? tab[s_[j]] != 0
                                                : class_matches(cd.items, cd.negated, cd.caseless, s_[j], re_.utf)))
                    ++j;
            }
            break;
        }
        default:
            while (j < end && atom_ok(a, s_[j])) ++j;
            break;
        }
        return j - i;
    }

    bool word_at(size_t i) const { return i < n_ && is_word_char(s_[i], re_.utf); }

    // A change made while the stack is empty needs no undo record: nothing
    // can backtrack past it, and when the attempt fails the next one starts
    // from reset slots. The record it would have been still counts against
    // the frame bound (`elided_`), as it would have sat under every frame.
    bool elide() {
        if (!sc_.stack.empty()) return false;
        ++elided_;
        dirty_ = true;
        return true;
    }
    void set_slot(uint32_t g, int64_t a, int64_t b) {
        if (!elide())
            sc_.stack.push_back({FrameKind::UndoSlot, g, static_cast<uint64_t>(sc_.slots[2 * g]),
                                 static_cast<uint64_t>(sc_.slots[2 * g + 1])});
        sc_.slots[2 * g] = a;
        sc_.slots[2 * g + 1] = b;
    }
    void set_open(uint32_t g, uint64_t v) {
        if (!elide()) sc_.stack.push_back({FrameKind::UndoOpen, g, sc_.open[g], 0});
        sc_.open[g] = v;
    }
    void set_reg(uint32_t r, uint64_t v) {
        if (!elide()) sc_.stack.push_back({FrameKind::UndoReg, r, sc_.regs[r], 0});
        sc_.regs[r] = v;
    }

    void undo(const Frame& f) {
        switch (f.kind) {
        case FrameKind::UndoSlot:
            sc_.slots[2 * f.pc] = static_cast<int64_t>(f.x);
            sc_.slots[2 * f.pc + 1] = static_cast<int64_t>(f.y);
            break;
        case FrameKind::UndoOpen: sc_.open[f.pc] = f.x; break;
        case FrameKind::UndoReg: sc_.regs[f.pc] = f.x; break;
        default: break;
        }
    }
    static bool is_undo(FrameKind k) {
        return k == FrameKind::UndoSlot || k == FrameKind::UndoOpen || k == FrameKind::UndoReg;
    }

    // Ends an atomic group or a positive look: drops the choices made since
    // its barrier (and the barrier), keeping the undo records so that later
    // backtracking still restores what the body changed. Gives the barrier's
    // entry position.
    uint64_t cut() {
        auto& st = sc_.stack;
        size_t b = st.size();
        while (b > 0 && st[b - 1].kind != FrameKind::Barrier && st[b - 1].kind != FrameKind::NegBarrier) --b;
        // b - 1 is the barrier (the lowering always pairs starts with ends).
        uint64_t at = st[b - 1].x;
        size_t w = b - 1;
        for (size_t r = b; r < st.size(); ++r)
            if (is_undo(st[r].kind)) st[w++] = st[r];
        st.resize(w);
        return at;
    }
    uint64_t barrier_position() const {
        const auto& st = sc_.stack;
        size_t b = st.size();
        while (b > 0 && st[b - 1].kind != FrameKind::Barrier && st[b - 1].kind != FrameKind::NegBarrier) --b;
        return st[b - 1].x;
    }

    int done(uint64_t n, int r) {
        steps = n;
        return r;
    }

    // Runs a Run at pos: 1 with pc, pos and steps moved past it, 0 when it
    // fails (charged up to the failing item), -1 at a bound. Each item after
    // the first pays its instruction's visits before it runs.
    struct Moved {
        uint64_t pos, steps;
        uint32_t pc;
        int r;
    };
    [[gnu::noinline]] Moved stretch(const RunData& r, uint32_t after, uint64_t pos, uint64_t steps) {
        uint32_t pc = 0;
        int res = stretch_into(r, after, pos, steps, pc);
        return {pos, steps, pc, res};
    }
    [[gnu::always_inline]] int stretch_into(const RunData& r, uint32_t after, uint64_t& pos, uint64_t& steps,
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
                                  ? (at == 0 || (it.f1 && s_[at - 1] == '\n'))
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
                    if (!(pos == 0 || (it->f1 && s_[pos - 1] == '\n'))) goto run_fail;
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
    // The index of the first atom of Run r that refuses its byte at q (the
    // atom count when none does); q has r.lo.size() bytes. The same answer
    // as testing each atom's table in turn.
    static size_t first_failing_atom(const RunData& r, const unsigned char* q) {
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

    // One attempt at start index c: 1 match, 0 no match, -1 limit.
    int attempt(size_t c) {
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
                if (pos == 0 || (ip->f1 && s_[pos - 1] == '\n')) {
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
                if (ip->a == NO_GROUP) goto fail;
                int64_t a = sc_.slots[2 * ip->a], b = sc_.slots[2 * ip->a + 1];
                if (a < 0 || ip->a == 0) goto fail;
                uint64_t len = static_cast<uint64_t>(b - a);
                if (pos + len > n_) goto fail;
                bool ok = true;
                for (uint64_t k = 0; k < len && ok; ++k) {
                    uint32_t x = s_[static_cast<uint64_t>(a) + k], y = s_[pos + k];
                    ok = x == y || (ip->f1 && fold(x) == fold(y));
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

    // The first word of a literal alternation matching at pos, trying from
    // word k (the first that can begin there), or SIZE_MAX. Adds the visits
    // of the words: those passed over fail on their first byte; a word
    // tried costs its bytes' visits up to the one that fails, or all of
    // them when it matches.
    [[gnu::always_inline]] size_t words_at(const AltTable& t, uint64_t pos, uint8_t k, uint64_t& steps) const {
        const size_t last = t.words.size() - 1;
        const uint64_t* base = t.base.data();
        steps += t.passed[k];
        const size_t room = n_ - pos;
        // With 8 bytes left, the first 8 of each word are compared in one
        // load: the lowest differing byte ends the common part.
        const bool wide = std::endian::native == std::endian::little && room >= 8;
        uint64_t v = 0;
        if (wide) std::memcpy(&v, s_ + pos, 8);
        // How many bytes of word j match at pos (its first eight compared at
        // once when eight bytes are there).
        auto matched_length = [&](size_t j) __attribute__((always_inline)) {
            const std::string& w = t.words[j];
            const size_t len = w.size();
            size_t l = 0;
            if (wide) {
                const uint64_t x = v ^ t.heads[j];
                l = x ? static_cast<size_t>(__builtin_ctzll(x) >> 3) : 8;
                if (l > len) l = len;
                if (l == 8)
                    while (l < len && l < room && s_[pos + l] == static_cast<unsigned char>(w[l])) ++l;
            } else {
                while (l < len && l < room && s_[pos + l] == static_cast<unsigned char>(w[l])) ++l;
            }
            return l;
        };
        if (!t.starting.empty()) {
            // Only the words that begin with this byte (k is the first of
            // them) are compared; each other word from k on fails on its
            // first byte and costs its base.
            uint64_t set = t.starting[s_[pos]];
            uint64_t matched = 0;  // the bytes the words tried so far matched
            while (set) {
                const size_t j = static_cast<size_t>(__builtin_ctzll(set));
                const size_t len = t.words[j].size();
                const size_t l = matched_length(j);
                if (l == len) {
                    steps += t.rest[k] - t.rest[j] + matched + base[j] + len - 1;
                    return j;
                }
                matched += l;
                set &= set - 1;
            }
            steps += t.rest[k] + matched;
            return SIZE_MAX;
        }
        for (size_t j = k;; ++j) {
            const size_t len = t.words[j].size();
            const size_t l = matched_length(j);
            if (l == len) {
                steps += base[j] + len - 1;
                return j;
            }
            steps += base[j] + l;
            if (j == last) return SIZE_MAX;
        }
    }

    // True when no word of the leading alternation matches at c: charges
    // the attempt's visits (the first Split's, then as the Split would
    // charge).
    bool words_fail(size_t c) {
        const AltTable& t = p_.alts[p_.lead_words];
        uint8_t k = c < n_ ? (s_[c] < 256 ? t.first[s_[c]] : 0) : t.at_end;
        uint64_t add = p_.code[0].w;
        if (k == AltTable::NONE)
            add = p_.lead_words_fail;
        else if (words_at(t, c, k, add) != SIZE_MAX)
            return false;
        steps += add;
        return true;
    }

    // A pattern led by an alternation of literal words: passes over, in one
    // loop, the starts where no word matches (charged as words_fail charges
    // them) and, free, the starts the first-byte set filters out. Gives 1 with c at
    // the next start that needs its attempt, 0 when no start is left, -1 at
    // the step limit.
    [[gnu::noinline]] int words_scan(size_t& c, size_t d) {
        const bool filter = p_.first_filter;
        const uint8_t* first = p_.first_tab;
        const size_t stop = std::min(d + 1, n_);
        // The first-byte set's membership mask of the 64 bytes from
        // `block`, kept while the starts stay inside them.
        const bool vec = g_scan_width.load(std::memory_order_relaxed) >= 32;
        (void)vec;
        size_t block = 0;
        uint64_t mask = 0;
        bool have = false;
        int r = 1;
        while (words_fail(c)) {
            if (steps > limit_) {
                r = -1;
                break;
            }
            ++c;
            if (filter) {
                size_t q = c;
#if defined(__x86_64__) && defined(__GNUC__)
                if (vec) {
                    for (;;) {
                        if (q >= stop) break;
                        if (!have || q - block >= 64) {
                            if (n_ - q < 64) break;
                            block = q;
                            mask = class_mask64(s_ + q, p_.first_nibbles);
                            have = true;
                        }
                        const uint64_t x = mask >> (q - block);
                        if (x) {
                            q = std::min(stop, q + static_cast<size_t>(__builtin_ctzll(x)));
                            break;
                        }
                        q = block + 64;
                    }
                }
#endif
                while (q < stop && !first[s_[q]]) ++q;
                c = q;
                if (q == stop) {
                    // No start up to d is left (none can begin at the end).
                    r = 0;
                    break;
                }
            } else if (c > d) {
                r = 0;
                break;
            }
        }
        return steps > limit_ ? -1 : r;
    }

    // True when the attempt at c would fail on the Char at lead_next (the
    // lead repeat ran to a byte other than that Char) or just after it (the
    // code after the Char refuses the next byte): charges the visits
    // the attempt would take (the Opens before the repeat, the repeat, the
    // instructions up to the Char and the Char, then its giving-back's
    // charge) and sets lead_end_ as the attempt would.
    bool lead_fails(size_t c) {
        const Inst& lead = p_.code[p_.lead_pc];
        size_t most = n_ - c;
        if (lead.f1 && lead.max < most) most = static_cast<size_t>(lead.max);
        if (lead.min > most) return false;
        size_t m = count(p_.code[p_.lead_pc + 1], c, most);
        if (m < lead.min) return false;
        size_t e = c + m;
        uint64_t after = 0;  // the visits after the Char when it matches
        if (e < n_ && s_[e] == p_.code[p_.lead_next].a) {
            after = p_.lead_after[e + 1 < n_ ? s_[e + 1] : 256];
            if (after == Program::LEAD_AFTER_UNKNOWN) return false;
        }
        lead_end_ = (lead.f1 && m == lead.max) ? 0 : e;
        // The visits of the code up to the Char and the Char (and what
        // follows it, when it matched).
        steps += p_.lead_cost + after;
        if (m > lead.min) steps += (m - lead.min) * lead.a + lead.b;
        return true;
    }

    [[gnu::always_inline]] uint64_t inside_charge(uint64_t m0, uint64_t K, uint64_t base) const {
        return inside_visits(p_.code[p_.lead_pc], p_.lead_count_cost, m0, K, base, limit_);
    }

    // Byte mode, a leading run followed by a literal, no literal prefix:
    // passes over, in one loop, each start whose run ends before a byte other
    // than that literal, or before the literal and a byte the code after it
    // refuses on every path (`lead_after`), together with the starts inside
    // its run, charging
    // them as lead_fails and the pass after a failed attempt would, and
    // filtering the starts between as the search loop does. Gives 1 with c
    // at the next start that needs its attempt, 0 when no start is left,
    // -1 at the step limit.
    [[gnu::noinline]] int lead_scan(size_t& c, size_t d) {
        const Inst& lead = p_.code[p_.lead_pc];
        const Inst& atom = p_.code[p_.lead_pc + 1];
        const uint32_t next = p_.code[p_.lead_next].a;
        const uint8_t* first = p_.first_tab;
        // With a hint the filter passes every start the hint leaves (starts()
        // gives up first when it would not).
        const bool hint = re_.has_hint, filter = !hint && p_.first_filter;
        const uint64_t once = p_.lead_cost;  // the attempt's visits but its giving-back
        const uint64_t* const after_tab = p_.lead_after;
        const uint8_t* tab = atom.op == Op::Class ? p_.classes[atom.a].tab : nullptr;
        // The class is the filter: runs and the starts between them by mask.
        const bool vec = p_.lead_vector && filter && g_scan_width.load(std::memory_order_relaxed) >= 32;
        (void)vec;
        uint64_t st = steps;
        int r = 1;
        for (;;) {
#if defined(__x86_64__) && defined(__GNUC__)
            if constexpr (sizeof(T) == 1) {
                if (vec) {
                    // The class is the filter: from one membership mask of the
                    // 64 bytes at c, the gaps between runs are passed over free
                    // and each run that ends inside the block is charged from
                    // the run tables, as the loop below charges it. A run that
                    // reaches past the block starts the next block; anything
                    // else (a literal followed by a byte the code after it may
                    // take, a run below the minimum, the last 64 bytes) is left
                    // to the loop below, or to the attempt.
                    bool leave = false;
                    while (!leave && n_ - c >= 64 && c + 63 <= d) {
                        uint64_t x = class_mask64(s_ + c, p_.lead_nibbles);  // bit k: the byte at c + k
                        unsigned left = 64;  // the bits of x that are still the block's
                        for (;;) {
                            if (x == 0) {
                                c += left;
                                break;
                            }
                            const unsigned gap = static_cast<unsigned>(__builtin_ctzll(x));
                            x >>= gap;
                            left -= gap;
                            c += gap;
                            const unsigned len = ~x == 0 ? 64u : static_cast<unsigned>(__builtin_ctzll(~x));
                            if (len >= left) {
                                // The run goes on past the block: the next block
                                // starts with it, unless it fills a whole block.
                                leave = left == 64;
                                break;
                            }
                            const size_t e = c + len;
                            uint64_t base = once;
                            if (s_[e] == next) {
                                const uint64_t after = after_tab[e + 1 < n_ ? s_[e + 1] : 256];
                                if (after == Program::LEAD_AFTER_UNKNOWN) {
                                    // The attempt at c runs, as below.
                                    known_at_ = c;
                                    known_end_ = e;
                                    steps = st;
                                    return 1;
                                }
                                base += after;
                            }
                            if (!p_.lead_run_times[len]) {
                                // Below the minimum: the attempt runs.
                                steps = st;
                                return 1;
                            }
                            st += base * p_.lead_run_times[len] + p_.lead_run_rest[len];
                            if (st > limit_) {
                                steps = std::min(st, limit_ + 1);
                                return -1;
                            }
                            x >>= len;
                            left -= len;
                            c = e;
                        }
                    }
                    // c may be past a gap here: the filter puts it on a start.
                    size_t q = c;
                    const size_t stop = std::min(d + 1, n_);
                    while (q < stop && !first[s_[q]]) ++q;
                    if (q == n_ && d >= n_) ++q;  // no match begins at the end either
                    c = q;
                    if (c > d) {
                        steps = st;
                        return 0;
                    }
                }
            }
#endif
            size_t most = n_ - c;
            if (lead.f1 && lead.max < most) most = static_cast<size_t>(lead.max);
            if (lead.min > most) break;
            size_t m;
            if (tab) {
                const T* q = s_ + c;
                const T* end = q + most;
                while (q < end && tab[*q]) ++q;
                m = static_cast<size_t>(q - (s_ + c));
            } else {
                m = count(atom, c, most);
            }
            if (m < lead.min) break;
            size_t e = c + m;
            uint64_t base = once;
            if (e < n_ && s_[e] == next) [[unlikely]] {
                // The Char matches: the start fails all the same when what
                // follows refuses the next byte on every path.
                const uint64_t after = after_tab[e + 1 < n_ ? s_[e + 1] : 256];
                if (after == Program::LEAD_AFTER_UNKNOWN) {
                    // The attempt at c runs: its leading repeat takes the
                    // run counted here.
                    known_at_ = c;
                    known_end_ = e;
                    break;
                }
                base += after;
            }
            if (m < Program::LEAD_RUNS && p_.lead_run_times[m] && e <= d + 1) [[likely]] {
                // The usual word: this start and those inside its run at
                // once.
                st += base * p_.lead_run_times[m] + p_.lead_run_rest[m];
                c = e;
            } else {
                const uint64_t d0 = m - lead.min;
                st += base + (d0 ? d0 * lead.a + lead.b : 0);
                if (!(lead.f1 && m == lead.max) && e > c + 1 && c < d) {
                    st += inside_charge(m, std::min(e - 1, d) - c, base);
                    c = e;
                } else {
                    ++c;
                }
            }
            if (st > limit_) {
                st = std::min(st, limit_ + 1);
                r = -1;
                break;
            }
            if (hint) {
                if (re_.hint > 0xFF || c >= n_) {
                    r = 0;
                    break;
                }
                const void* h = std::memchr(s_ + c, static_cast<int>(re_.hint), n_ - c);
                if (!h) {
                    r = 0;
                    break;
                }
                c = static_cast<size_t>(static_cast<const T*>(h) - s_);
            } else if (filter) {
                size_t q = c;
                const size_t stop = std::min(d + 1, n_);
                while (q < stop && !first[s_[q]]) ++q;
                if (q == n_ && d >= n_) ++q;  // no match begins at the end either
                c = q;
            }
            if (c > d) {
                r = 0;
                break;
            }
        }
        steps = st;
        return r;
    }

    // Moves c past the starts up to d whose code point cannot begin a match
    // (the end of the subject included); they are free, since the engine
    // knows without an attempt that none can begin there. False when no
    // start up to d is left.
    bool pass_filtered(size_t& c, size_t d) {
        size_t q = c;
        if constexpr (sizeof(T) == 1) {
            const uint8_t* first = p_.first_tab;
            const size_t stop = std::min(d + 1, n_);
            while (q < stop && !first[s_[q]]) ++q;
        } else {
            const size_t stop = std::min(d + 1, n_);
            while (q < stop && !(s_[q] < 256 && p_.first_tab[s_[q]])) ++q;
        }
        if (q == n_ && d >= n_) ++q;  // no match begins at the end either
        c = q;
        return q <= d;
    }

    // The last index at or after s holding the required code point, or
    // SIZE_MAX. The subject's stretch already searched is remembered, so the
    // successive searches of one runner read each code point at most once.
    size_t required_last(size_t s) {
        if (req_found_) return req_last_ >= s ? req_last_ : SIZE_MAX;
        const uint32_t want = p_.required;
        size_t q = std::min(req_floor_, n_);
        if constexpr (sizeof(T) == 1) {
            if (!p_.required_caseless && q > s) {
                const void* hit = memrchr(s_ + s, static_cast<int>(want), q - s);
                if (hit) {
                    req_found_ = true;
                    req_last_ = static_cast<size_t>(static_cast<const T*>(hit) - s_);
                    return req_last_;
                }
                q = s;
            }
        }
        while (q > s) {
            --q;
            const uint32_t c = s_[q];
            if (p_.required_caseless ? fold(c) == want : c == want) {
                req_found_ = true;
                req_last_ = q;
                return q;
            }
        }
        req_floor_ = std::min(req_floor_, s);
        return SIZE_MAX;
    }

    // `into`, when given, receives a match's slots (2 per group) instead of
    // out.slots.
    Exec run(size_t s, int64_t* into = nullptr) { return starts(s, into); }

    // Makes the runner ready for another search over the same subject: \G
    // at g, an empty match refused at not_empty, a step count of its own.
    void next_search(size_t g, std::optional<size_t> not_empty) {
        g_ = g;
        not_empty_ = not_empty;
        steps = 0;
        lead_end_ = 0;
    }

    Exec starts(size_t s, int64_t* into) {
        Exec out;
        // Slots start unset; group starts and counters are always written
        // before they are read, so those vectors need only their sizes.
        const size_t nslots = 2 * (re_.group_count + 1);
        if (sc_.slots.size() != nslots) sc_.slots.resize(nslots);
        if (nslots == 2) {
            // A pattern without groups, the usual case of many short
            // searches: two stores instead of a library call.
            sc_.slots[0] = sc_.slots[1] = -1;
        } else {
            for (int64_t& v : sc_.slots) v = -1;
        }
        if (sc_.open.size() < re_.group_count + 1) sc_.open.resize(re_.group_count + 1);
        if (sc_.regs.size() < 2 * p_.registers) sc_.regs.resize(2 * p_.registers);
        if (s > n_) return out;
        size_t d = n_;
        bool once = re_.anchored || (not_empty_ && *not_empty_ == s);
        if (once) d = s;
        // Starts where no match can begin are passed over free: after 0
        // when every match begins at 0, off a line's beginning when every
        // match begins with a multiline ^, and those whose code point is
        // outside the first set. A hint outside that set leaves none.
        if (p_.start_anchored) {
            if (s > 0) return out;
            d = 0;
        }
        // No match starts after the last occurrence of a code point every
        // match consumes; where none is left the search ends at once.
        if (p_.required != UINT32_MAX &&
            n_ - s < (once || p_.start_anchored ? REQUIRED_SCAN_ANCHORED : REQUIRED_SCAN_UNANCHORED)) {
            const size_t last = required_last(s);
            if (last == SIZE_MAX) return out;
            d = std::min(d, last);
        }
        if (re_.has_hint && p_.first_filter && (re_.hint > 0xFF || !p_.first_tab[re_.hint])) return out;
        const int width = g_scan_width.load(std::memory_order_relaxed);
        for (size_t c = s; c <= d; ++c) {
            bool placed = false;  // c already at the next occurrence of the prefix
            if constexpr (sizeof(T) == 1) {
                if (p_.prefix.size() >= 2) {
                    if (c >= n_) return out;
                    PrefixScan scan{s_, n_, p_.prefix, p_.prefix_cost, limit_ - steps};
                    size_t hit = scan.find(c, std::min(d, n_ - 1), width);
                    steps += scan.charge;
                    if (steps > limit_) {
                        out.status = Exec::Limit;
                        out.error = BACKTRACK_LIMIT_MESSAGE;
                        return out;
                    }
                    if (hit == SIZE_MAX) return out;
                    c = hit;
                    placed = true;
                }
            }
            if (placed) {
            } else if (re_.has_hint) {
                if constexpr (sizeof(T) == 1) {
                    if (re_.hint > 0xFF || c >= n_) return out;
                    const void* hit = std::memchr(s_ + c, static_cast<int>(re_.hint), n_ - c);
                    if (!hit) return out;
                    c = static_cast<size_t>(static_cast<const T*>(hit) - s_);
                } else {
                    while (c < n_ && s_[c] != re_.hint) ++c;
                    if (c >= n_) return out;
                }
                if (c > d) return out;
            } else if (p_.first_filter) {
                const bool more = pass_filtered(c, d);
                if (steps > limit_) {
                    out.status = Exec::Limit;
                    out.error = BACKTRACK_LIMIT_MESSAGE;
                    return out;
                }
                if (!more) return out;
            }
            if (p_.line_lead && c > 0 && s_[c - 1] != '\n') {
                // No match begins before the next line's beginning.
                if constexpr (sizeof(T) == 1) {
                    const void* nl = c < n_ ? std::memchr(s_ + c, '\n', n_ - c) : nullptr;
                    if (!nl) return out;
                    c = static_cast<size_t>(static_cast<const T*>(nl) - s_);
                } else {
                    while (c < n_ && s_[c] != '\n') ++c;
                    if (c >= n_) return out;
                }
                continue;  // the loop steps on to the line's beginning
            }
            bool scanned = false;  // lead_scan found the run not ending before a refused byte
            if constexpr (sizeof(T) == 1) {
                if (p_.lead_next != UINT32_MAX && p_.prefix.size() < 2) {
                    scanned = true;
                    int q = lead_scan(c, d);
                    if (q < 0) {
                        out.status = Exec::Limit;
                        out.error = BACKTRACK_LIMIT_MESSAGE;
                        return out;
                    }
                    if (q == 0) return out;
                }
                if (p_.lead_words != UINT32_MAX) {
                    int q = words_scan(c, d);
                    if (q < 0) {
                        out.status = Exec::Limit;
                        out.error = BACKTRACK_LIMIT_MESSAGE;
                        return out;
                    }
                    if (q == 0) return out;
                }
            }
            lead_end_ = 0;
            uint64_t before = steps;
            int r = 1;
            if (p_.lead_next != UINT32_MAX && !scanned) r = lead_fails(c) ? 0 : 1;
            if (r == 0) {
                if (steps > limit_) r = -1;
            } else {
                r = attempt(c);
            }
            if (r == 0 && lead_end_ > c + 1 && c < d) {
                // Every start inside the run fails as this one did; each is
                // charged the steps its attempt would have taken, so the
                // step limit ends the search where the attempts would have.
                // The start c + k counted m0 - k atoms: with d = m0 - min,
                // starts k <= d cost `base` plus the charge of a giving-back
                // of d - k, the others fail on the count in lead_pc + 1.
                const Inst& lead = p_.code[p_.lead_pc];
                uint64_t m0 = lead_end_ - c;
                uint64_t d0 = m0 >= lead.min ? m0 - lead.min : 0;
                uint64_t charge0 = d0 > 0 ? d0 * lead.a + lead.b : 0;
                uint64_t total = inside_charge(m0, std::min(lead_end_ - 1, d) - c, steps - before - charge0);
                steps = total > limit_ ? limit_ + 1 : std::min(steps + total, limit_ + 1);
                if (steps > limit_) r = -1;
                else {
                    c = lead_end_ - 1;  // the loop steps on to the run's end
                    continue;
                }
            }
            if (r < 0) {
                out.status = Exec::Limit;
                out.error = BACKTRACK_LIMIT_MESSAGE;
                return out;
            }
            if (r > 0) {
                out.status = Exec::Match;
                if (into) {
                    const size_t k = sc_.slots.size();
                    if (k == 2) {
                        into[0] = sc_.slots[0];
                        into[1] = sc_.slots[1];
                    } else {
                        std::memcpy(into, sc_.slots.data(), k * sizeof(int64_t));
                    }
                } else
                    out.slots = sc_.slots;
                return out;
            }
        }
        return out;
    }

private:
    const Regex& re_;
    const Program& p_;
    const T* s_;
    size_t n_;
    size_t g_;
    std::optional<size_t> not_empty_;
    Scratch& sc_;
    bool req_found_ = false;  // req_last_ holds the required code point's last index
    size_t req_last_ = 0;
    size_t req_floor_ = SIZE_MAX;  // the required code point is not at or after this index
    size_t elided_ = 0;   // undo records left out in this attempt
    bool dirty_ = false;  // slots changed without undo records
    size_t lead_end_ = 0;  // where the leading possessive repeat stopped (0: capped or not run)
    // The leading repeat's run from start known_at_ ends at known_end_ (the
    // run from a start is always the same, so the pair never goes stale).
    size_t known_at_ = SIZE_MAX, known_end_ = 0;
    const uint64_t limit_;  // STEP_LIMIT but in tests
    const bool wide_;       // vector forms in use (tests turn them off)
};

}  // namespace

uint64_t set_step_limit(uint64_t limit) { return g_step_limit.exchange(limit); }

int set_scan_width(int width) {
    int w = std::min(width, VECTOR_WIDTH);
    return g_scan_width.exchange(w < 16 ? 0 : w);
}

std::optional<Subject> Subject::make(std::string_view bytes, bool utf) { return take(std::string(bytes), utf); }

std::optional<Subject> Subject::take(std::string&& bytes, bool utf) {
    Subject s;
    s.owned = std::make_unique<std::string>(std::move(bytes));
    s.bytes = *s.owned;
    s.utf = utf;
    if (utf && !utf8_decode(s.bytes, s.cps, &s.offsets)) return std::nullopt;
    return s;
}

std::optional<Subject> Subject::borrow(std::string_view bytes, bool utf) {
    Subject s;
    s.bytes = bytes;
    s.utf = utf;
    if (utf && !utf8_decode(s.bytes, s.cps, &s.offsets)) return std::nullopt;
    return s;
}

std::optional<size_t> Subject::index_at(uint64_t off) const {
    if (!utf) {
        if (off > bytes.size()) return std::nullopt;
        return static_cast<size_t>(off);
    }
    auto it = std::lower_bound(offsets.begin(), offsets.end(), off);
    if (it == offsets.end() || *it != off) return std::nullopt;
    return static_cast<size_t>(it - offsets.begin());
}

Exec exec(const Regex& re, const Subject& subject, size_t s, size_t g, std::optional<size_t> not_empty_at) {
    const Program& p = *re.program;
    if (subject.utf) {
        Runner<uint32_t> r(re, p, subject.cps.data(), subject.cps.size(), g, not_empty_at);
        Exec e = r.run(s);
        e.steps = r.steps;
        return e;
    }
    Runner<unsigned char> r(re, p, reinterpret_cast<const unsigned char*>(subject.bytes.data()), subject.bytes.size(), g,
                            not_empty_at);
    Exec e = r.run(s);
    e.steps = r.steps;
    return e;
}

Exec::Status exec_into(const Regex& re, const Subject& subject, size_t s, size_t g, std::optional<size_t> not_empty_at,
                       int64_t* slots) {
    const Program& p = *re.program;
    if (subject.utf) {
        Runner<uint32_t> r(re, p, subject.cps.data(), subject.cps.size(), g, not_empty_at);
        return r.run(s, slots).status;
    }
    Runner<unsigned char> r(re, p, reinterpret_cast<const unsigned char*>(subject.bytes.data()), subject.bytes.size(), g,
                            not_empty_at);
    return r.run(s, slots).status;
}

namespace {

template <class T>
Exec::Status global_into(const Regex& re, const T* s, size_t n, size_t start, int64_t limit, std::vector<int64_t>& flat,
                         size_t& used) {
    const size_t w = 2 * (static_cast<size_t>(re.group_count) + 1);
    Runner<T> r(re, *re.program, s, n, start, std::nullopt);
    size_t i = start, found = 0;
    bool empty = false;
    while (i <= n && (limit < 0 || found < static_cast<uint64_t>(limit))) {
        if (flat.size() < used + w) flat.resize(std::max(used + w, 2 * flat.size()));
        int64_t* slots = flat.data() + used;
        r.next_search(i, empty ? std::optional<size_t>(i) : std::nullopt);
        const Exec::Status st = r.run(i, slots).status;
        if (st == Exec::Limit) return st;
        if (st == Exec::NoMatch) {
            if (empty) {
                ++i;
                empty = false;
                continue;
            }
            break;
        }
        const size_t a = static_cast<size_t>(slots[0]), b = static_cast<size_t>(slots[1]);
        used += w;
        ++found;
        i = b;
        empty = a == b;
    }
    return Exec::Match;
}

}  // namespace

Exec::Status exec_global(const Regex& re, const Subject& subject, size_t start, int64_t limit,
                         std::vector<int64_t>& flat, size_t& used) {
    if (subject.utf) return global_into(re, subject.cps.data(), subject.cps.size(), start, limit, flat, used);
    return global_into(re, reinterpret_cast<const unsigned char*>(subject.bytes.data()), subject.bytes.size(), start,
                       limit, flat, used);
}

Exec::Status exec_into(const Regex& re, const Subject& subject, size_t s, size_t g, std::optional<size_t> not_empty_at,
                       std::vector<int64_t>& slots) {
    slots.resize(2 * (static_cast<size_t>(re.group_count) + 1));
    return exec_into(re, subject, s, g, not_empty_at, slots.data());
}

}  // namespace tavun::pcre
