// pcre: the runtime's own regular-expression engine and PHP's preg_*
// built-ins.
//
// The module owns the pattern compiler (PHP's delimited pattern form with its
// modifiers, parsed into a tree of `Node`s and lowered to a small program),
// the character classes and Unicode properties of class members (`Item`),
// the backtracking matcher (its backtracking state on a heap stack, bounded
// by a step limit), the per-thread compile cache and last-error code, and the
// preg_match, preg_match_all, preg_replace, preg_replace_callback,
// preg_split, preg_grep and preg_last_error built-ins. No regex library is
// linked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::pcre {

// ---- class members and their membership rules (classes.cpp) ---------------

enum class Kind : uint8_t {
    Range,
    Digit,
    Word,
    Space,
    HorizontalSpace,
    VerticalSpace,
    AnyChar,
    // Unicode properties: general categories (lo: a mask of bits
    // 1 << unicode::Category; hi: 1 adds "_", 2 adds the space characters of
    // \h and \v), a script (lo) alone or among the script extensions, the
    // characters a \u or \U name may give, a binary property (lo), a
    // bidirectional class (lo) and ASCII.
    Category,
    Script,
    ScriptExtension,
    UniversalName,
    Binary,
    BidiClass,
    Ascii,
    // The u-mode POSIX classes graph, print and punct.
    Graph,
    Print,
    PosixPunct,
};

struct Item {
    Kind kind = Kind::Range;
    uint32_t lo = 0;
    uint32_t hi = 0;
    bool negated = false;
};

// True when one of the items matches c (tested in order).
bool item_matches(std::span<const Item> items, uint32_t c, bool utf);
// The test of a whole class: items, its own negation and caseless retry.
bool class_matches(std::span<const Item> items, bool negated, bool caseless, uint32_t c, bool utf);
// The word test of \b and \B.
bool is_word_char(uint32_t c, bool utf);

// Unicode data (generated tables).
bool is_alphabetic(uint32_t c);
bool is_numeric(uint32_t c);
bool is_uppercase(uint32_t c);
bool is_lowercase(uint32_t c);
bool is_white_space(uint32_t c);
// The first code point of the simple lower- and uppercase mappings (c itself
// when there is none); ASCII by fixed arithmetic.
uint32_t to_lower(uint32_t c);
uint32_t to_upper(uint32_t c);
// The folding of caseless character and back-reference comparison in a u
// pattern: the simple case folding, so that characters fold together when
// they are cases of one another (final sigma with sigma, KELVIN SIGN with
// k; the dotted capital I has no folding and matches only itself). Without
// u only ASCII letters have cases: see fold_byte.
uint32_t case_fold(uint32_t c);
inline uint32_t fold(uint32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return case_fold(c);
}
inline uint32_t fold_byte(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The item of a property name after \p (negated for \P), the name written
// loosely (lower case, without spaces, underscores and hyphens); nothing for
// an unknown name.
std::optional<Item> property_item(std::span<const uint32_t> name, bool negated);
// Appends the ranges of a POSIX class name; false for an unknown name.
bool posix_items(std::span<const uint32_t> name, std::vector<Item>& out);
// The item of a POSIX class in a u pattern, where all but xdigit are
// Unicode classes; nothing for xdigit (its ranges stay) and unknown names.
std::optional<Item> posix_unicode_item(std::span<const uint32_t> name, bool negated);

// ---- the compiled pattern (compile.cpp) ------------------------------------

enum class NodeKind : uint8_t {
    Empty,
    Char,
    Any,
    Class,
    LineStart,
    LineEnd,
    SubjectStart,
    SubjectEnd,
    SubjectEndOrNewline,
    SearchStart,
    WordBoundary,
    Group,
    Concat,
    Alternation,
    Repeat,
    Backref,
    NamedBackref,
    Look,
    Atomic,
};

struct Node {
    NodeKind kind = NodeKind::Empty;
    uint32_t cp = 0;            // Char
    bool caseless = false;      // Char, Class, Backref, NamedBackref
    bool dotall = false;        // Any
    bool multiline = false;     // LineStart, LineEnd
    bool dollar_endonly = false;  // LineEnd
    bool negated = false;       // Class, WordBoundary, Look
    bool behind = false;        // Look
    bool greedy = true;         // Repeat
    bool possessive = false;    // Repeat
    bool has_max = false;       // Repeat
    uint64_t min = 0, max = 0;  // Repeat
    uint32_t group = 0;         // Group, Backref
    std::string name;           // NamedBackref (UTF-8 bytes)
    std::vector<Item> items;    // Class
    std::vector<std::unique_ptr<Node>> kids;  // Group/Repeat/Look/Atomic: one; Concat/Alternation: several
};

struct Program;  // the lowered form the matcher runs (program.h)

struct Regex {
    std::unique_ptr<Node> root;
    std::vector<std::pair<std::string, uint32_t>> names;
    bool has_hint = false;
    uint32_t hint = 0;
    uint32_t group_count = 0;
    bool utf = false;
    bool anchored = false;
    std::shared_ptr<const Program> program;

    struct Compiled {
        std::shared_ptr<const Regex> regex;  // null on failure
        std::string error;                   // the message on failure
    };
    // Compiles a PHP pattern (delimiters and modifiers included). Never
    // reports anything itself.
    static Compiled compile(std::string_view pattern);
    std::optional<uint32_t> group_of(std::string_view name) const;
};

// "{message} at offset {n}".
std::string error_at_offset(std::string_view message, size_t n);

// ---- subjects and matching (run.cpp) ------------------------------------------

struct Subject {
    std::string_view bytes;            // the subject's bytes (owned or borrowed)
    std::unique_ptr<std::string> owned;  // set when the bytes are the subject's own copy
    bool utf = false;
    std::vector<uint32_t> cps;      // utf mode only; byte mode reads `bytes`
    std::vector<uint64_t> offsets;  // utf mode only: byte offset of each index, then the length

    // Nothing when utf is set and the bytes are not valid UTF-8.
    static std::optional<Subject> make(std::string_view bytes, bool utf);
    // The same, taking over the bytes without a copy.
    static std::optional<Subject> take(std::string&& bytes, bool utf);
    // The same, reading the caller's bytes in place: they must outlive the
    // subject (a string argument of the running built-in does).
    static std::optional<Subject> borrow(std::string_view bytes, bool utf);
    // A utf subject whose bytes must be valid UTF-8 from `check_from` on
    // only: before it each valid sequence is its character and each byte of
    // an invalid one a code point of its own that no pattern names (0xDC00
    // plus the byte, a surrogate). Read in place, as borrow.
    static std::optional<Subject> borrow_checked_from(std::string_view bytes, size_t check_from);
    size_t size() const { return utf ? cps.size() : bytes.size(); }
    uint64_t offset(size_t index) const { return utf ? offsets[index] : index; }
    // The index whose byte offset is `off` (the length included); nothing
    // when `off` is inside a character.
    std::optional<size_t> index_at(uint64_t off) const;
    std::string_view text(size_t a, size_t b) const {
        return bytes.substr(offset(a), offset(b) - offset(a));
    }
};

// Time guard in node visits: a search that needs more ends with PHP's backtrack-limit error.
inline constexpr uint64_t STEP_LIMIT = 20'000'000;
inline constexpr const char* BACKTRACK_LIMIT_MESSAGE = "Backtrack limit exhausted";

// Slots: 2 per group (group 0 first), -1 for unset.
struct Exec {
    enum Status : uint8_t { NoMatch, Match, Limit } status = NoMatch;
    std::vector<int64_t> slots;
    const char* error = nullptr;
    uint64_t steps = 0;  // the steps the search took (beyond STEP_LIMIT on Limit)
};

// One search from start index s; g is the index \G tests; not_empty_at
// refuses an empty match starting there.
Exec exec(const Regex& re, const Subject& subject, size_t s, size_t g, std::optional<size_t> not_empty_at);
// The same, leaving a match's slots in `slots` (resized to 2 per group):
// a loop over successive matches reuses one buffer.
Exec::Status exec_into(const Regex& re, const Subject& subject, size_t s, size_t g, std::optional<size_t> not_empty_at,
                       std::vector<int64_t>& slots);
// Every match of a global search (preg_match_all, preg_replace): from
// `start`, each next search from the previous match's end, where an empty
// match is refused first and then the search moves one on; at most `limit`
// matches (all when negative). Each match's slots are appended to `flat`
// at `used` (which moves on by 2 per group; `flat` grows as needed, its
// size is not the count). Limit at the backtrack limit, Match otherwise.
Exec::Status exec_global(const Regex& re, const Subject& subject, size_t start, int64_t limit,
                         std::vector<int64_t>& flat, size_t& used);
// The same as exec_into, writing a match's 2 * (group_count + 1) slots at `slots`.
Exec::Status exec_into(const Regex& re, const Subject& subject, size_t s, size_t g, std::optional<size_t> not_empty_at,
                       int64_t* slots);

// Tests: the step limit of the searches that start from now on (a search
// beyond it ends with the backtrack-limit error); gives the previous one.
uint64_t set_step_limit(uint64_t limit);

// Tests: the widest vector scan the matcher may use (32 bytes, 16, or 0 for
// the portable loops; never wider than the processor has). Gives the
// previous width.
int set_scan_width(int width);

// The matcher's lowered program, built once per compiled pattern.
std::shared_ptr<const Program> lower(const Regex& re);
// The characters before a search's start that matching may look at (the
// longest lookbehind, one for \b and \B); UINT64_MAX when a lookbehind is
// unbounded.
uint64_t lookbehind_reach(const Regex& re);

// The starts the matcher passes over without an attempt (and without a
// step), because no match can begin there, as the lowered program knows
// them: besides those the first-character hint passes over, every start
// after 0 when `subject_start`, every start off a line's beginning when
// `line_start`, and when `first_set` every start whose code point is not
// in `first` (the end of the subject included).
struct StartFacts {
    bool subject_start = false;  // every match begins with \A or a ^ without m
    bool line_start = false;     // every match begins with a multiline ^
    bool first_set = false;      // every match begins with a code point below 256 in `first`
    uint64_t first[4] = {};      // bit b of word b / 64
    // Every match consumes `required` (compared folded when
    // `required_caseless`); UINT32_MAX when none is known. No start after
    // its last occurrence is attempted, where the search may look for it:
    // see REQUIRED_SCAN_ANCHORED.
    uint32_t required = UINT32_MAX;
    bool required_caseless = false;
};
// How far a search looks for the required code point: with fewer code
// points than these from the search start on (the first for an anchored
// search, the second otherwise), the search gives up at once when the rest
// holds none, instead of backtracking through every start; beyond them it
// does not look, as the subject may be long and the pattern fast.
inline constexpr size_t REQUIRED_SCAN_ANCHORED = 5000;
inline constexpr size_t REQUIRED_SCAN_UNANCHORED = 5'000'000;
StartFacts start_facts(const Regex& re);

// ---- the front end (front.cpp) ------------------------------------------------

// The thread's preg_last_error() value.
int last_error();
void set_last_error(int code);
// The compiled pattern of the cache (compiling it on a miss); on failure a
// warning "{fn}(): ..." and last error 1.
std::shared_ptr<const Regex> compile_cached(std::string_view fn, std::string_view pattern);
// Number of cached patterns (tests).
size_t cache_size();
void clear_cache();
// The regular-expression test of filter_var: 1 match, 0 no match, 2 bad
// pattern or subject.
int is_match(std::string_view pattern, std::string_view subject);

}  // namespace tavun::pcre
