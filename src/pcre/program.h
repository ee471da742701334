// The lowered program: the instructions the matcher runs, the tables its
// instructions point into, and the facts about where a match can begin that
// lowering records for the start loop (lower.cpp builds it, program.cpp holds
// the passes over it, the matcher of run.cpp runs it: runner.h). Every node
// visit of the tree counts one step against STEP_LIMIT: each instruction
// carries the visits of the nodes whose code begins with it, charged when it
// is dispatched.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pcre/pcre.h"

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
    Backref,   // a: group (NO_GROUP: never matches), f1: caseless; f2: a is an index into name_groups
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
    // The groups of each name that several groups share, in order: a back
    // reference by such a name compares the first of them that is set.
    std::vector<std::vector<uint32_t>> name_groups;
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
    // A code point every match consumes (folded, and compared folded, when
    // `required_caseless`); UINT32_MAX when none is known. No match starts
    // after its last occurrence (see REQUIRED_SCAN_ANCHORED).
    uint32_t required = UINT32_MAX;
    bool required_caseless = false;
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
    // Longer runs are rare enough that the start loop computes their cost each time.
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

constexpr uint32_t NO_GROUP = 0xFFFFFFFFu;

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

// Fuses straight stretches of the byte-mode program into Run instructions
// (program.cpp).
void fuse(Program& p);
// The visits the code from pc makes when every path through it fails on the
// byte `b` without consuming it (program.cpp).
std::optional<uint64_t> refused_visits(const Program& p, uint32_t pc, uint32_t b, int& budget);

}  // namespace tavun::pcre
