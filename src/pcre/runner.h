// The matcher's state: a search runs the lowered program (program.h) with
// every choice point, capture change and counter change on one heap stack,
// so neither the subject's length nor the pattern's nesting reaches the
// native stack. Every node visit of the tree counts one step against
// STEP_LIMIT: each instruction carries the visits of the nodes whose code
// begins with it, charged when it is dispatched.
//
// `Runner` holds one search over one subject: the stack, the slots, the
// step count and the small operations the engine and the start loop share.
// Its two large parts have files of their own: the backtracking engine
// (backtrack.h: one attempt at a start) and the start loop (starts.h: the
// first-set filter, the anchors, the required code point and the scans of
// a leading run or word list). Included by run.cpp alone, with those two:
// the definitions sit in an unnamed namespace so that the matcher stays
// one unit, inlined there as when it was one file.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "pcre/pcre.h"
#include "pcre/program.h"
#include "pcre/utf8.h"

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
    [[gnu::noinline]] Moved stretch(const RunData& r, uint32_t after, uint64_t pos, uint64_t steps);
    [[gnu::always_inline]] int stretch_into(const RunData& r, uint32_t after, uint64_t& pos, uint64_t& steps,
                                            uint32_t& pc);

#if defined(__SSE2__)
    // The index of the first atom of Run r that refuses its byte at q (the
    // atom count when none does); q has r.lo.size() bytes. The same answer
    // as testing each atom's table in turn.
    static size_t first_failing_atom(const RunData& r, const unsigned char* q);
#endif

    // One attempt at start index c: 1 match, 0 no match, -1 limit.
    int attempt(size_t c);

    // ---- where a match can start (starts.h) ----

    // The first word of a literal alternation matching at pos, trying from
    // word k (the first that can begin there), or SIZE_MAX. Adds the visits
    // of the words: those passed over fail on their first byte; a word
    // tried costs its bytes' visits up to the one that fails, or all of
    // them when it matches.
    [[gnu::always_inline]] size_t words_at(const AltTable& t, uint64_t pos, uint8_t k, uint64_t& steps) const;

    // True when no word of the leading alternation matches at c: charges
    // the attempt's visits (the first Split's, then as the Split would
    // charge).
    bool words_fail(size_t c);

    // A pattern led by an alternation of literal words: passes over, in one
    // loop, the starts where no word matches (charged as words_fail charges
    // them) and, free, the starts the first-byte set filters out. Gives 1 with c at
    // the next start that needs its attempt, 0 when no start is left, -1 at
    // the step limit.
    [[gnu::noinline]] int words_scan(size_t& c, size_t d);

    // True when the attempt at c would fail on the Char at lead_next (the
    // lead repeat ran to a byte other than that Char) or just after it (the
    // code after the Char refuses the next byte): charges the visits
    // the attempt would take (the Opens before the repeat, the repeat, the
    // instructions up to the Char and the Char, then its giving-back's
    // charge) and sets lead_end_ as the attempt would.
    bool lead_fails(size_t c);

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
    [[gnu::noinline]] int lead_scan(size_t& c, size_t d);

    // Moves c past the starts up to d whose code point cannot begin a match
    // (the end of the subject included); they are free, since the engine
    // knows without an attempt that none can begin there. False when no
    // start up to d is left.
    bool pass_filtered(size_t& c, size_t d);

    // The last index at or after s holding the required code point, or
    // SIZE_MAX. The subject's stretch already searched is remembered, so the
    // successive searches of one runner read each code point at most once.
    size_t required_last(size_t s);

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

    Exec starts(size_t s, int64_t* into);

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

}  // namespace tavun::pcre
