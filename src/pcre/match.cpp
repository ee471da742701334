// The backtracking matcher. The node tree is lowered once into a small
// program; a search runs it with every choice point, capture change and
// counter change on one heap stack, so neither the subject's length nor the
// pattern's nesting reaches the native stack. Every node visit of the tree
// counts one step against STEP_LIMIT: each instruction carries the visits of
// the nodes whose code begins with it, charged when it is dispatched.
#include <algorithm>
#include <array>
#include <deque>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "pcre/pcre.h"
#include "pcre/utf8.h"

#ifndef TAVUN_PCRE_THREADED
#if defined(__GNUC__)
#define TAVUN_PCRE_THREADED 1  // direct-threaded dispatch (labels as values)
#else
#define TAVUN_PCRE_THREADED 0  // the switch
#endif
#endif

namespace tavun::pcre {

enum class Op : uint8_t {
    Char,      // a: code point
    CharI,     // a: folded code point
    Any,       // dotall dot
    AnyNl,     // dot that refuses "\n"
    Class,     // a: class index
    LineStart,   // f1: multiline
    LineEnd,     // f1: multiline, f2: dollar_endonly
    SubjStart,
    SubjEnd,
    SubjEndNl,
    SearchStart,
    WordB,     // f1: negated
    Open,      // a: group
    Close,     // a: group
    Split,     // try a, then b; f1: the code at a begins with a consuming atom; f2: min is an AltTable
    Jmp,       // a: target
    RepSimple,  // atom at pc+1; min, max, f1 has_max, f2 greedy, f3 possessive
    RInit,     // a: register
    RLoop,     // a: register, b: exit; min, max, f1 has_max, f2 greedy; body at pc+1
    RIter,     // a: register, b: loop pc; min
    Backref,   // a: group (NO_GROUP: never matches), f1: caseless
    AtomStart,
    AtomEnd,
    LookStart,  // f1 behind, f2 negated, f3 bounded; a: pc after the LookEnd; min, max lengths
    LookEnd,    // f1 behind, f2 negated
    Match,
    Run,       // byte mode: a: index into Program::runs, b: the pc after it
};

struct Inst {
    Op op;
    bool f1 = false, f2 = false, f3 = false;
    uint32_t a = 0, b = 0;
    // The node visits this instruction stands for: one for each node whose
    // code begins here (a Concat and its first item share one instruction;
    // a group's Close, a repeat's loop and iteration, an Alternation's
    // later Splits and the final Match stand for none).
    uint32_t w = 0;
    uint64_t min = 0, max = 0;
};

struct ClassData {
    std::vector<Item> items;
    bool negated = false, caseless = false;
    uint64_t low[4] = {0, 0, 0, 0};  // the answers for code points below 256
    uint8_t tab[256] = {};            // the same, one byte each (the loops read these)
};

// The choice of an alternation whose alternatives begin with atoms: for
// each code point below 256, the first alternative that can begin with it
// (an index into `targets`, the pcs of the alternatives' Split instructions
// and then the last alternative's start), or NONE.
struct AltTable {
    static constexpr uint8_t NONE = 255;
    uint8_t first[256];
    uint8_t at_end;  // the answer when no character is left
    std::vector<uint32_t> targets;
    // passed[k]: the visits of the alternatives before k failing on their
    // first atom, with their Splits but the first (the last entry: all of
    // them).
    std::vector<uint64_t> passed;
    // Byte mode, every alternative a run of literal bytes: the words, tried
    // by comparison instead of instruction by instruction; `end` is the pc
    // after the alternation.
    bool literal = false;
    std::vector<std::string> words;
    std::vector<uint64_t> heads;  // each word's first 8 bytes as a little-endian load gives them, zero-padded
    // The visits of word j up to and including its byte l: base[j] + l
    // (the words are compared directly only when each byte after the first
    // is one visit).
    std::vector<uint64_t> base;
    // With at most 64 words: bit j of starting[b] tells that word j begins
    // with the byte b, and rest[j] is base[j] + ... + base[last] (rest[last
    // + 1] = 0), so the words that begin with another byte, which each fail
    // on their first byte, are charged together.
    std::vector<uint64_t> starting;
    std::vector<uint64_t> rest;
    uint32_t end = 0;
};

// A straight stretch of instructions run as one (byte mode): atoms, counted
// repeats with min = max, group opens and closes, line anchors, and a final
// jump. Each item is charged the node visits its instruction's dispatch
// would charge, the failing one included; the instructions stay in the code behind
// the Run for the jumps and resumptions that land inside the stretch.
struct RunItem {
    enum Kind : uint8_t { Atom, Count, Open, Close, LineStart, LineEnd, Jmp } kind;
    bool f1 = false, f2 = false;  // LineStart: multiline; LineEnd: multiline, dollar_endonly
    uint32_t a = 0;               // Open, Close: group; Count: repeats; Jmp: target
    uint32_t w = 0;               // the node visits of its instruction
    const uint8_t* tab = nullptr;  // Atom, Count: the byte answers
};
// The same stretch arranged for the usual case: every atom's table in
// subject order (a counted repeat gives one per byte), the line anchors by
// the atom offset they test, and the capture changes applied once the whole
// stretch matched (positions are known from the offsets). `cost` is each
// check's charge when it is the first to fail: its item's place, counted
// from the Run's own dispatch.
struct RunData {
    std::vector<RunItem> items;
    struct Check {
        uint32_t at;    // atom offset
        uint32_t cost;  // items up to and including this one, but the first
        RunItem anchor;
    };
    std::vector<const uint8_t*> tabs;
    std::vector<uint32_t> atom_cost;
    std::vector<Check> anchors;
    std::vector<Check> captures;  // anchor.kind Open or Close, anchor.a the group
    // The capture changes of a pass that leaves no undo records: each group
    // opened and closed inside the stretch as one pair of atom offsets, and
    // the opens and closes of the others in order.
    struct Pair {
        uint32_t g, open_at, close_at;
    };
    std::vector<Pair> pairs;
    std::vector<Check> loose;
    // The atom checks 16 at a time (SSE2): each atom's answers as one byte
    // range lo..hi, padded to whole blocks; an atom whose answers are not one
    // range gets 0..255 there and is looked up by its table (`odd`, ascending).
    std::vector<uint8_t> lo, hi;
    std::vector<uint32_t> odd;
    uint32_t extra = 0;           // the steps of a whole pass beyond the dispatch
    uint32_t next = 0;            // the pc after the Run (a final jump's target)
    bool lead_atom = false;       // the first item is an atom
};

struct Program {
    std::vector<Inst> code;
    std::vector<RunData> runs;
    std::vector<std::array<uint8_t, 256>> tables;  // byte answers of Char and dot atoms in runs
    std::vector<AltTable> alts;
    std::vector<ClassData> classes;
    uint32_t registers = 0;  // complex repeats; each has a count and a start
    // Every match begins at index 0: no start after it is attempted.
    bool start_anchored = false;
    uint64_t lead_cost = 0;        // lead_next: the weights of the code up to that Char
    uint64_t lead_count_cost = 0;  // lead_pc: the weights of the code up to the repeat
    uint64_t prefix_cost = 0;      // prefix: the visits before its second byte, less one
    // Code points < 256 a match can begin with (all set: no filter).
    uint64_t first[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    uint8_t first_tab[256] = {};  // `first`, one byte each
    bool first_filter = false;  // true when `first` is exact for < 256 and nothing >= 256 can begin
    uint8_t first_nibbles[2][16] = {};  // `first` as nibble tables for the vector scan (see lead_nibbles)
    std::string prefix;  // byte mode: the literal bytes every match begins with
    uint32_t prefix_lead = 0;  // the Opens and atomic starts before the prefix's first Char
    // The pc of a possessive simple repeat (min >= 1) that every attempt runs
    // first, in a pattern without back references: when an attempt fails
    // after that repeat ran to a character it refuses, every start inside the
    // run fails the same way, so the search resumes at the run's end.
    uint32_t lead_pc = UINT32_MAX;
    // The pc of a Char that follows lead_pc's atom after only Opens and
    // Closes: a start whose run is followed by another byte fails there, and
    // the search tells so without running the attempt.
    uint32_t lead_next = UINT32_MAX;
    // For each byte after lead_next's Char (256: the subject's end), the
    // visits of the code after that Char when it fails on that byte without
    // consuming it on any of its paths, or LEAD_AFTER_UNKNOWN: a start whose
    // run is followed by the Char and such a byte fails without its attempt.
    static constexpr uint64_t LEAD_AFTER_UNKNOWN = UINT64_MAX;
    uint64_t lead_after[257];
    // For a run of m < LEAD_RUNS atoms at a failing start whose attempt
    // costs `base` beyond its giving-back: the visits of that start and of
    // every start inside the run together are base * lead_run_times[m] +
    // lead_run_rest[m] (times 0: m below the minimum, or a capped run).
    static constexpr size_t LEAD_RUNS = 64;
    uint64_t lead_run_times[LEAD_RUNS] = {};
    uint64_t lead_run_rest[LEAD_RUNS] = {};
    // The leading class as nibble tables for the vector scan, set when the
    // first-byte filter is that same class: bit h of lead_nibbles[0][l]
    // (of [1][l]) tells whether the byte 16h + l (16(h + 8) + l) is in it.
    bool lead_vector = false;
    uint8_t lead_nibbles[2][16] = {};
    // The alternation of literal words the program begins with (an index
    // into `alts`): a start where no word matches fails without the attempt.
    uint32_t lead_words = UINT32_MAX;
    uint64_t lead_words_fail = 0;  // the visits of an attempt where no word can begin
    // The program begins with a multiline ^: starts not at a line's
    // beginning cannot begin a match and are passed over free.
    bool line_lead = false;
};

namespace {

constexpr uint32_t NO_GROUP = 0xFFFFFFFFu;

// The prefix search of the start loop. The plain search tries every start
// whose byte is the prefix's first (the first-character hint); an attempt
// there that does not find the whole prefix costs the visits before the
// prefix's second byte less one (`lead`: the groups, the Concat and the
// first byte), the prefix bytes after the first that matched and the one
// that failed: lead + 1 + l. scan_prefix finds the first start in
// [i, last] where the whole prefix (m >= 2 bytes) matches, adding that cost
// of every earlier start with the first byte to `charge`; it gives up with
// SIZE_MAX once the charge passes `budget`. The vector forms test 32 (AVX2,
// chosen at run time) or 16 (SSE2) starts at a time by the first two bytes,
// count the starts with the first byte by their mask, and measure the
// matching length only where the first two bytes agree; they stop where a
// block would pass `last` or read beyond the subject, and the portable loop
// does the rest.
struct PrefixScan {
    const unsigned char* s;
    size_t n;
    const std::string& p;
    uint64_t lead;
    uint64_t budget;
    uint64_t charge = 0;

    size_t common(size_t q) const {
        const size_t m = std::min(p.size(), n - q);
        size_t l = 0;
        while (l < m && s[q + l] == static_cast<unsigned char>(p[l])) ++l;
        return l;
    }
    // Charges a start whose first byte matched and that matched l bytes;
    // true when it is the whole prefix.
    bool candidate(size_t q, size_t& l) {
        l = common(q);
        return l == p.size();
    }

    size_t portable(size_t i, size_t last) {
        const int p0 = static_cast<unsigned char>(p[0]);
        while (i <= last) {
            const void* h = std::memchr(s + i, p0, last + 1 - i);
            if (!h) return SIZE_MAX;
            size_t q = static_cast<size_t>(static_cast<const unsigned char*>(h) - s);
            size_t l;
            if (candidate(q, l)) return q;
            charge += lead + 1 + l;
            if (charge > budget) return SIZE_MAX;
            i = q + 1;
        }
        return SIZE_MAX;
    }

    // The starts of one block with both first bytes (bit k: start i + k):
    // gives the start where the whole prefix matches, else SIZE_MAX after
    // adding the matched lengths beyond the first byte to `extra`. `firsts`
    // counts the starts with the first byte; on a hit those from it on are
    // taken back out (m0: the block's first-byte mask).
    size_t block(size_t i, uint64_t m0, uint64_t both, uint64_t& firsts) {
        while (both) {
            unsigned k = static_cast<unsigned>(__builtin_ctzll(both));
            size_t l;
            if (candidate(i + k, l)) {
                firsts -= static_cast<uint64_t>(__builtin_popcountll(m0 >> k));
                return i + k;
            }
            charge += l - 1;
            both &= both - 1;
        }
        return SIZE_MAX;
    }

    // The vector loops leave the starts with the first byte in `firsts`,
    // charged on the way out.
    void settle(uint64_t firsts) { charge += (lead + 2) * firsts; }

    // A vector block with starts that have both first bytes: what the scan
    // gives when it ends there (the start of a hit, or SIZE_MAX - 1 past the
    // budget, `firsts` settled), SIZE_MAX when it goes on.
    size_t after_block(size_t i, uint64_t m0, uint64_t both, uint64_t& firsts) {
        const size_t at = block(i, m0, both, firsts);
        if (at == SIZE_MAX && charge <= budget) return SIZE_MAX;
        settle(firsts);
        return at != SIZE_MAX ? at : SIZE_MAX - 1;
    }

#if defined(__x86_64__) && defined(__GNUC__)
    __attribute__((target("avx2,popcnt"))) size_t avx2(size_t& i, size_t last) {
        const __m256i v0 = _mm256_set1_epi8(static_cast<char>(p[0])), v1 = _mm256_set1_epi8(static_cast<char>(p[1]));
        uint64_t firsts = 0;
        // 64 starts a turn while they fit, then 32.
        while (i + 65 <= n && i + 63 <= last) {
            __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
            __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
            __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 33));
            __m256i e0 = _mm256_cmpeq_epi8(a0, v0), e1 = _mm256_cmpeq_epi8(a1, v0);
            uint64_t m0 = static_cast<uint32_t>(_mm256_movemask_epi8(e0)) |
                          uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(e1))) << 32;
            uint64_t both =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(e0, _mm256_cmpeq_epi8(b0, v1)))) |
                uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(e1, _mm256_cmpeq_epi8(b1, v1)))))
                    << 32;
            firsts += static_cast<uint64_t>(__builtin_popcountll(m0));
            if (both) [[unlikely]] {
                if (const size_t r = after_block(i, m0, both, firsts); r != SIZE_MAX) return r;
            }
            i += 64;
        }
        while (i + 33 <= n && i + 31 <= last) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
            __m256i e0 = _mm256_cmpeq_epi8(a, v0);
            uint32_t m0 = static_cast<uint32_t>(_mm256_movemask_epi8(e0));
            uint32_t both = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(e0, _mm256_cmpeq_epi8(b, v1))));
            firsts += static_cast<uint64_t>(__builtin_popcount(m0));
            if (both) [[unlikely]] {
                if (const size_t r = after_block(i, m0, both, firsts); r != SIZE_MAX) return r;
            }
            i += 32;
        }
        settle(firsts);
        return SIZE_MAX;
    }
#endif
#if defined(__SSE2__)
    size_t sse2(size_t& i, size_t last) {
        const __m128i v0 = _mm_set1_epi8(static_cast<char>(p[0])), v1 = _mm_set1_epi8(static_cast<char>(p[1]));
        uint64_t firsts = 0;
        while (i + 17 <= n && i + 15 <= last) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
            __m128i e0 = _mm_cmpeq_epi8(a, v0);
            uint32_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(e0));
            uint32_t both = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(e0, _mm_cmpeq_epi8(b, v1))));
            firsts += static_cast<uint64_t>(__builtin_popcount(m0));
            if (both) [[unlikely]] {
                if (const size_t r = after_block(i, m0, both, firsts); r != SIZE_MAX) return r;
            }
            i += 16;
        }
        settle(firsts);
        return SIZE_MAX;
    }
#endif

    size_t find(size_t i, size_t last, int width) {
        size_t r = SIZE_MAX;
#if defined(__x86_64__) && defined(__GNUC__)
        if (width >= 32) r = avx2(i, last);
#endif
#if defined(__SSE2__)
        if (r == SIZE_MAX && width >= 16) r = sse2(i, last);
#endif
        (void)width;
        if (r == SIZE_MAX - 1) return SIZE_MAX;  // over budget
        if (r != SIZE_MAX) return r;
        return portable(i, last);
    }
};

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

#if defined(__x86_64__) && defined(__GNUC__)
// The membership mask of the 64 bytes at p in a byte set given as nibble
// tables (see Program::lead_nibbles): bit k for the byte p[k].
__attribute__((target("avx2"))) uint64_t class_mask64(const unsigned char* p, const uint8_t (&nib)[2][16]) {
    const __m256i lo_rows = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(nib[0])));
    const __m256i hi_rows = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(nib[1])));
    const __m256i bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                                          32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    uint64_t out = 0;
    for (int half = 0; half < 2; ++half) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
        const __m256i lo = _mm256_and_si256(x, low4);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low4);
        // The row of the byte's low nibble, from the table of its half
        // (the byte's top bit picks it), and the bit of its high nibble.
        const __m256i row =
            _mm256_blendv_epi8(_mm256_shuffle_epi8(lo_rows, lo), _mm256_shuffle_epi8(hi_rows, lo), x);
        const __m256i bit = _mm256_shuffle_epi8(bits, hi);
        const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), _mm256_setzero_si256());
        out |= uint64_t(~static_cast<uint32_t>(_mm256_movemask_epi8(none))) << (32 * half);
    }
    return out;
}
#endif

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

// First code points: the set of code points below 256 a match can begin with.
struct FirstSet {
    uint64_t bits[4] = {0, 0, 0, 0};
    void add(uint32_t c) { bits[c >> 6] |= 1ull << (c & 63); }
};
bool first_of(const Regex& re, const Node& n, FirstSet& set, bool& empty);

// What can follow a node: when `known`, every continuation of the match
// after it begins with a code point of `set` (none of 256 and above).
struct Follow {
    bool known = false;
    FirstSet set;
};

class Lowering {
public:
    Lowering(const Regex& re, Program& p) : re_(re), p_(p) {}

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
            if (n.kind == NodeKind::Backref)
                b.a = n.group <= re_.group_count ? n.group : NO_GROUP;
            else
                b.a = re_.group_of(n.name).value_or(NO_GROUP);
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
            i.op = n.caseless ? Op::CharI : Op::Char;
            i.a = n.caseless ? fold(n.cp) : n.cp;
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
                if (n.caseless ? fold(b) == fold(n.cp) : b == n.cp) a.add(b);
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

// Returns false when the node can begin with anything (or with a code point
// of 256 and above); `empty` says whether it can match the empty string.

bool first_of(const Regex& re, const Node& n, FirstSet& set, bool& empty) {
    switch (n.kind) {
    case NodeKind::Empty:
    case NodeKind::LineStart:
    case NodeKind::LineEnd:
    case NodeKind::SubjectStart:
    case NodeKind::SubjectEnd:
    case NodeKind::SubjectEndOrNewline:
    case NodeKind::SearchStart:
    case NodeKind::WordBoundary:
    case NodeKind::Look: empty = true; return true;
    case NodeKind::Char:
        empty = false;
        if (n.caseless) {
            if (n.cp >= 0x80) return false;
            // In u mode two ASCII letters share their folding with a code
            // point above 0xFF (KELVIN SIGN, LONG S).
            if (re.utf && (fold(n.cp) == 'k' || fold(n.cp) == 's')) return false;
            set.add(fold(n.cp));
            set.add(to_upper(n.cp));
            return true;
        }
        if (n.cp >= 256) return false;
        set.add(n.cp);
        return true;
    case NodeKind::Any: return false;
    case NodeKind::Class: {
        empty = false;
        // In utf mode a class may match code points above 0xFF but for one
        // of plain ranges below 256 (a negation, a caseless retry or a
        // property class can reach beyond).
        if (re.utf) {
            if (n.negated || n.caseless) return false;
            for (const Item& it : n.items)
                if (it.kind != Kind::Range || it.negated || it.hi > 0xFF) return false;
        }
        for (uint32_t b = 0; b < 256; ++b)
            if (class_matches(n.items, n.negated, n.caseless, b, re.utf)) set.add(b);
        return true;
    }
    case NodeKind::Group:
    case NodeKind::Atomic: return first_of(re, *n.kids[0], set, empty);
    case NodeKind::Concat: {
        for (const auto& k : n.kids) {
            bool e = false;
            if (!first_of(re, *k, set, e)) return false;
            if (!e) {
                empty = false;
                return true;
            }
        }
        empty = true;
        return true;
    }
    case NodeKind::Alternation: {
        bool any_empty = false;
        for (const auto& k : n.kids) {
            bool e = false;
            if (!first_of(re, *k, set, e)) return false;
            any_empty = any_empty || e;
        }
        empty = any_empty;
        return true;
    }
    case NodeKind::Repeat: {
        bool e = false;
        if (!first_of(re, *n.kids[0], set, e)) return false;
        empty = e || n.min == 0;
        return true;
    }
    case NodeKind::Backref:
    case NodeKind::NamedBackref: return false;
    }
    return false;
}

bool starts_anchored(const Node& n) {
    switch (n.kind) {
    case NodeKind::SubjectStart: return true;
    case NodeKind::LineStart: return !n.multiline;
    case NodeKind::Group:
    case NodeKind::Atomic: return starts_anchored(*n.kids[0]);
    case NodeKind::Concat: return !n.kids.empty() && starts_anchored(*n.kids[0]);
    case NodeKind::Alternation:
        for (const auto& k : n.kids)
            if (!starts_anchored(*k)) return false;
        return true;
    default: return false;
    }
}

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

// The steps of the K starts after a start c whose run of m0 atoms of the
// leading repeat `lead` failed at a cost of `base` beyond its giving-back's
// charge: the start c + k counted m0 - k atoms; with d0 = m0 - min, starts
// k <= d0 cost `base` plus the charge of a giving-back of d0 - k, the others
// fail on the count (`count_cost`). Capped at cap + 1.
[[gnu::always_inline]] inline uint64_t inside_visits(const Inst& lead, uint64_t count_cost, uint64_t m0, uint64_t K,
                                                     uint64_t base, uint64_t cap) {
    const uint64_t d0 = m0 >= lead.min ? m0 - lead.min : 0;
    if (m0 < (uint64_t(1) << 20) && base < (uint64_t(1) << 20)) {
        // Every term below 2^50: plain 64-bit arithmetic.
        uint64_t K1 = m0 >= lead.min ? std::min(K, d0) : 0;
        uint64_t K2 = d0 >= 1 ? std::min(K1, d0 - 1) : 0;
        uint64_t total =
            K1 * base + (K - K1) * count_cost + lead.a * (K2 * d0 - K2 * (K2 + 1) / 2) + lead.b * K2;
        return std::min(total, cap + 1);
    }
    unsigned __int128 k = K;
    unsigned __int128 K1 = m0 >= lead.min ? std::min<unsigned __int128>(k, d0) : 0;
    unsigned __int128 K2 = d0 >= 1 ? std::min<unsigned __int128>(K1, d0 - 1) : 0;
    unsigned __int128 total =
        K1 * base + (k - K1) * count_cost + lead.a * (K2 * d0 - K2 * (K2 + 1) / 2) + lead.b * K2;
    return total > cap ? cap + 1 : static_cast<uint64_t>(total);
}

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
        auto matched_length = [&](size_t j) [[gnu::always_inline]] {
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

std::shared_ptr<const Program> lower(const Regex& re) {
    auto p = std::make_shared<Program>();
    Lowering l(re, *p);
    l.node(*re.root);
    p->code.push_back(Inst{Op::Match});
    l.promote();
    p->start_anchored = starts_anchored(*re.root);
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

StartFacts start_facts(const Regex& re) {
    const Program& p = *re.program;
    StartFacts f;
    f.subject_start = p.start_anchored;
    f.line_start = p.line_lead;
    f.first_set = p.first_filter;
    if (f.first_set) std::memcpy(f.first, p.first, sizeof f.first);
    return f;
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
