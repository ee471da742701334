// The preg_* built-ins: the per-thread compile cache and last error, offsets,
// the iteration over successive matches, $matches arrays, replacement and
// splitting.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "callable/callable.h"
#include "cow/cow.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/pin_frame.h"
#include "ops/arguments.h"
#include "value/convert.h"
#include "pcre/builtins.h"
#include "pcre/pcre.h"
#include "value/array.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::pcre {

namespace {

constexpr int64_t SET_ORDER = 2, OFFSET_CAPTURE = 256, UNMATCHED_AS_NULL = 512;
constexpr int64_t SPLIT_NO_EMPTY = 1, SPLIT_DELIM_CAPTURE = 2, SPLIT_OFFSET_CAPTURE = 4, GREP_INVERT = 1;
// PHP's compiled-pattern cache holds 4096 patterns too; past it the cache starts again.
constexpr size_t CACHE_LIMIT = 4096;

const support::ScriptLocal<int> t_last_error;
// Looked up by the pattern's bytes as they are (no key string is made for a
// lookup).
struct PatternHash {
    using is_transparent = void;
    size_t operator()(std::string_view p) const noexcept { return std::hash<std::string_view>{}(p); }
};
using Cache = std::unordered_map<std::string, std::shared_ptr<const Regex>, PatternHash, std::equal_to<>>;
// The script thread's, so a fiber uses its thread's patterns (and its own
// operating-system thread leaves no cache behind when it ends); it holds no
// script values, so freeing it as the thread ends is safe.
const support::ScriptLocal<Cache> t_cache;

Cache& cache() { return *t_cache; }

// The slots of one search at a time (find_all's loop, preg_match,
// preg_split, preg_grep): none of them calls script code while it holds
// them.
thread_local std::vector<int64_t> t_scratch_slots;

Pval deref(Pval v) {
    if (tavun::type_code(v) == TAVUN_T_REFERENCE) return reinterpret_cast<RefCell*>(v.payload)->value;
    return v;
}

std::string bytes_of(Pval v) {
    v = deref(v);
    if (value::is_string(v)) return std::string(value::string_bytes(v));
    return value::to_string_lossy(v);
}

// An int parameter as PHP reads it: absent gives the default, null is 0
// with the deprecation, and a value that is no int raises the TypeError.
int64_t int_arg(Pval v, int64_t def, const ops::Param& p) { return ops::int_param(deref(v), p, def); }

bool is_array(Pval v) { return tavun::type_code(v) == TAVUN_T_ARRAY; }

// The compiled pattern of a pattern argument; a string's bytes are read in
// place.
std::shared_ptr<const Regex> compile_arg(std::string_view fn, Pval v) {
    v = deref(v);
    if (value::is_string(v)) return compile_cached(fn, value::string_bytes(v));
    return compile_cached(fn, bytes_of(v));
}

Pval str(std::string_view s) { return value::from_str(s); }

struct ListOut {
    TavunArray a;
    explicit ListOut(uint64_t capacity = 0) : a(TavunArray::with_capacity(capacity)) {}
    void push(Pval v) { a.entries.push_back(Entry{value::integer(static_cast<int64_t>(a.entries.len)), v}); }
    Pval done() {
        a.next_free = static_cast<int64_t>(a.entries.len);
        return value::from_array(a);
    }
};

// The list [a, b], written straight into its entries.
Pval pair(Pval a, Pval b) {
    TavunArray out = TavunArray::with_capacity(2);
    out.entries.ptr[0] = Entry{value::integer(0), a};
    out.entries.ptr[1] = Entry{value::integer(1), b};
    out.entries.len = 2;
    out.next_free = 2;
    return value::from_array(out);
}

std::optional<Subject> subject_of(Pval v, bool utf) {
    // A string argument's block is read in place (the caller holds it for
    // the call); a string kept inside the value itself (up to 7 bytes) or
    // any other value is copied.
    v = deref(v);
    bool block = value::is_string(v) && !(aux(v) & TAVUN_AUX_INLINE_STRING);
    std::optional<Subject> s = block ? Subject::borrow(value::string_bytes(v), utf) : Subject::take(bytes_of(v), utf);
    if (!s) *t_last_error = 4;
    return s;
}

// The byte offset an offset argument names in a subject of `len` bytes (a
// negative one counts from the end); beyond the end: error 1. This is
// checked before the subject's UTF-8.
std::optional<uint64_t> byte_offset(int64_t off, size_t len) {
    int64_t n = static_cast<int64_t>(len);
    if (off < 0) {
        off += n;
        if (off < 0) off = 0;
    }
    if (off > n) {
        *t_last_error = 1;
        return std::nullopt;
    }
    return static_cast<uint64_t>(off);
}

// The subject searched from an offset: the offset is checked first (error
// 1), then that it does not fall inside a character of a u pattern's
// subject (error 5), then the subject's UTF-8 (error 4). `raw` holds the
// bytes the subject may read.
struct Searched {
    std::optional<Subject> raw, subject;
    size_t start = 0;
    int error = 0;
};

// The UTF-8 of a subject searched from byte `off` is checked from the
// character the pattern's lookbehind may reach back to (\b and \B reach
// one): invalid bytes before it are never looked at.
size_t check_start(const Regex& re, std::string_view bytes, size_t off) {
    uint64_t back = lookbehind_reach(re);
    size_t at = off;
    for (uint64_t k = 0; k < back && at > 0; ++k) {
        --at;
        while (at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) --at;
    }
    return at;
}

void search_subject(Searched& out, const Regex& re, Pval subject, int64_t offset) {
    out.raw = subject_of(subject, false);
    std::optional<uint64_t> off = byte_offset(offset, out.raw->bytes.size());
    if (!off) {
        out.error = 1;
        return;
    }
    if (re.utf) {
        // An offset on a continuation byte is error 5 whatever the bytes
        // around it.
        std::string_view b = out.raw->bytes;
        if (*off < b.size() && (static_cast<unsigned char>(b[*off]) & 0xC0) == 0x80) {
            *t_last_error = out.error = 5;
            return;
        }
        out.subject = Subject::borrow(out.raw->bytes, true);
        if (!out.subject && *off > 0)
            out.subject = Subject::borrow_checked_from(out.raw->bytes, check_start(re, out.raw->bytes, *off));
        if (!out.subject) {
            *t_last_error = out.error = 4;
            return;
        }
    } else {
        out.subject = std::move(out.raw);
    }
    std::optional<size_t> i = out.subject->index_at(*off);
    if (!i) {
        *t_last_error = out.error = 5;
        return;
    }
    out.start = *i;
}

// The matches of one subject: their slots one match after another in one
// buffer, `width` (2 per group) each.
// The slot buffer of the last find_all on this thread, kept for the next
// one so that repeated searches over large subjects reuse its pages. A
// search made while another holds it (from a callback) takes a new one; the
// larger is kept, up to a bound.
thread_local std::vector<int64_t> t_spare_slots;
// Memory guard: a buffer of more than 8M slots (64 MB) is not kept for the next search.
constexpr size_t SPARE_SLOTS_LIMIT = size_t{8} << 20;

struct Found {
    // The slots of the matches, `used` of them in use; the vector may be
    // longer, so that a search writes a match's slots in place.
    std::vector<int64_t> flat;
    size_t used = 0;
    size_t width = 0;
    bool failed = false;

    Found() : flat(std::move(t_spare_slots)) { t_spare_slots = {}; }
    Found(Found&& o) noexcept : flat(std::move(o.flat)), used(o.used), width(o.width), failed(o.failed) {
        o.flat = {};
        o.used = 0;
    }
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    ~Found() {
        if (flat.capacity() > t_spare_slots.capacity() && flat.capacity() <= SPARE_SLOTS_LIMIT)
            t_spare_slots = std::move(flat);
    }

    struct Iter {
        const int64_t* p;
        size_t w;
        std::span<const int64_t> operator*() const { return {p, w}; }
        Iter& operator++() {
            p += w;
            return *this;
        }
        bool operator!=(const Iter& o) const { return p != o.p; }
    };
    Iter begin() const { return {flat.data(), width}; }
    Iter end() const { return {flat.data() + used, width}; }
    size_t size() const { return width ? used / width : 0; }
    bool empty() const { return used == 0; }
};

Found find_all(const Regex& re, const Subject& s, size_t start, int64_t limit) {
    Found out;
    out.width = 2 * (static_cast<size_t>(re.group_count) + 1);
    if (exec_global(re, s, start, limit, out.flat, out.used) == Exec::Limit) {
        *t_last_error = 2;
        out.failed = true;
    }
    return out;
}

// The value of one group of a match: its text ("" or null when unset), or
// [text, offset] with PREG_OFFSET_CAPTURE.
struct Captures {
    const Subject& s;
    bool offsets = false;
    bool nulls = false;

    Captures(const Subject& subject, int64_t flags)
        : s(subject), offsets((flags & OFFSET_CAPTURE) != 0), nulls((flags & UNMATCHED_AS_NULL) != 0) {}

    Pval text(int64_t a, int64_t b) const {
        if (!s.utf) return str(s.bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
        return str(s.text(static_cast<size_t>(a), static_cast<size_t>(b)));
    }
    Pval operator()(const int64_t* m, uint32_t g) const {
        int64_t a = m[2 * g], b = m[2 * g + 1];
        Pval v = a >= 0 ? text(a, b) : nulls ? value::null() : value::empty_string();
        if (!offsets) return v;
        int64_t off = a >= 0 ? static_cast<int64_t>(s.offset(static_cast<size_t>(a))) : -1;
        return pair(v, value::integer(off));
    }
};

// The key of each group's name (absent for an unnamed group), made once for
// all the arrays of one call. Names never read as integers (they begin with
// a non-digit), so they are stored as they are. A name that several groups
// share (J) is one key, made for the first of them; `first` tells each
// group's first group of its name.
struct NameKeys {
    std::vector<Pval> keys;
    std::vector<uint32_t> first;
    bool shared = false;  // some name belongs to several groups
};

NameKeys name_keys(const Regex& re) {
    NameKeys k;
    if (re.names.empty()) return k;
    k.keys.assign(re.group_count + 1, value::absent());
    k.first.assign(re.group_count + 1, 0);
    std::unordered_map<std::string_view, uint32_t> first_of_name;
    for (const auto& [name, g] : re.names) {
        const auto [it, fresh] = first_of_name.emplace(name, g);
        k.first[g] = it->second;
        k.shared |= !fresh;
        k.keys[g] = fresh ? str(name) : k.keys[it->second];
    }
    return k;
}

bool has_name(const NameKeys& k, uint32_t g) {
    return g < k.keys.size() && tavun::type_code(k.keys[g]) != TAVUN_T_ABSENT;
}

// An array of groups 0 .. last, each named group under its name first and
// then its number. The keys are known to be distinct, so the entries are
// written in order without lookups and the index is built once. A shared
// name keeps the place of its first group and the value of the last of its
// groups up to `last`.
template <class ValueOf>
Pval group_array(const NameKeys& keys, uint32_t last, ValueOf value_of) {
    uint64_t n = last + 1;
    for (uint32_t g = 1; g <= last; ++g) n += has_name(keys, g) && keys.first[g] == g;
    TavunArray out = TavunArray::with_capacity(n);
    Entry* e = out.entries.ptr;
    uint64_t k = 0;
    std::vector<uint64_t> at;  // shared names: the entry of each first group's key
    if (keys.shared) at.assign(keys.keys.size(), 0);
    for (uint32_t g = 0; g <= last; ++g) {
        Pval v = value_of(g);
        if (has_name(keys, g)) {
            if (keys.first[g] == g) {
                if (keys.shared) at[g] = k;
                e[k++] = Entry{keys.keys[g], v};
            } else {
                e[at[keys.first[g]]].value = v;
            }
        }
        e[k++] = Entry{value::integer(g), v};
    }
    out.entries.len = k;
    out.next_free = static_cast<int64_t>(last) + 1;
    if (k != static_cast<uint64_t>(last) + 1) out.rebuild_index();
    return value::from_array(out);
}

// The $matches array of one match: trailing unset groups are left out
// unless PREG_UNMATCHED_AS_NULL is given.
Pval match_array(const Regex& re, const Captures& c, const int64_t* m, const NameKeys& keys) {
    uint32_t last = re.group_count;
    if (!c.nulls) {
        while (last > 0 && m[2 * last] < 0) --last;
    }
    return group_array(keys, last, [&](uint32_t g) { return c(m, g); });
}

Pval empty_array() { return value::from_array(TavunArray::with_capacity(0)); }

// ---- replacement ------------------------------------------------------------

// Appends b at w (an empty view may have no bytes at all: nothing is read).
inline char* put(char* w, std::string_view b) {
    if (!b.empty()) std::memcpy(w, b.data(), b.size());
    return w + b.size();
}

// A replacement text parsed once per call into literal runs and group
// references ($n, ${n} and \n with one or two digits; "\\" is one
// backslash; anything else is literal).
struct Template {
    static constexpr uint32_t LITERAL = UINT32_MAX;
    struct Piece {
        uint32_t group;  // LITERAL: the bytes lits[at, at + len)
        size_t at = 0;
        size_t len = 0;
    };
    std::string lits;
    std::vector<Piece> pieces;

    explicit Template(std::string_view rep) {
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        size_t i = 0, n = rep.size();
        while (i < n) {
            char c = rep[i];
            if (c == '\\' || c == '$') {
                size_t j = i + 1;
                bool brace = false;
                if (c == '$' && j < n && rep[j] == '{') {
                    brace = true;
                    ++j;
                }
                if (j < n && digit(rep[j])) {
                    uint32_t g = static_cast<uint32_t>(rep[j] - '0');
                    size_t k = j + 1;
                    if (k < n && digit(rep[k])) {
                        g = g * 10 + static_cast<uint32_t>(rep[k] - '0');
                        ++k;
                    }
                    if (!brace || (k < n && rep[k] == '}')) {
                        if (brace) ++k;
                        pieces.push_back(Piece{g});
                        i = k;
                        continue;
                    }
                }
                if (c == '\\' && i + 1 < n && rep[i + 1] == '\\') {
                    literal('\\');
                    i += 2;
                    continue;
                }
            }
            literal(c);
            ++i;
        }
    }

    void literal(char c) {
        if (pieces.empty() || pieces.back().group != LITERAL) pieces.push_back(Piece{LITERAL, lits.size(), 0});
        lits.push_back(c);
        ++pieces.back().len;
    }

    // The bytes piece p adds for match m: a group that the pattern lacks or
    // that is unset adds nothing.
    std::string_view bytes(const Piece& p, const Regex& re, const Subject& s, const int64_t* m) const {
        if (p.group == LITERAL) return std::string_view(lits).substr(p.at, p.len);
        if (p.group > re.group_count || m[2 * p.group] < 0) return {};
        return s.text(static_cast<size_t>(m[2 * p.group]), static_cast<size_t>(m[2 * p.group + 1]));
    }
    size_t length(const Regex& re, const Subject& s, const int64_t* m) const {
        size_t n = 0;
        for (const Piece& p : pieces) n += bytes(p, re, s, m).size();
        return n;
    }
    char* write(char* out, const Regex& re, const Subject& s, const int64_t* m) const {
        for (const Piece& p : pieces) out = put(out, bytes(p, re, s, m));
        return out;
    }
};

struct Producer {
    // A parsed replacement text, or a callback with its flags.
    const Template* text = nullptr;
    bool is_callback = false;
    Pval callback{0, TAVUN_T_NULL};
    int64_t flags = 0;
};

// Saturating: a sum past any string's size ends in the runtime's "string too
// large" when the string is made, never in a wrapped length.
size_t add_length(size_t total, size_t more) { return more > SIZE_MAX - total ? SIZE_MAX : total + more; }

// One pattern over the string value `text`: the new text as a string value
// (`text` itself when nothing matched), nothing on failure (last error set).
// The result's length is summed first and its bytes written once into the
// new string. Values made here that must outlive a callback are pinned in
// `pins`.
std::optional<Pval> replace_in(const Regex& re, Pval text, int64_t limit, int64_t& counter, const Producer& p,
                               gc::PinFrame& pins) {
    // Each replacement run starts clean, so the last error is that of the
    // last pattern and subject element tried.
    *t_last_error = 0;
    std::optional<Subject> s = Subject::borrow(value::string_bytes(text), re.utf);
    if (!s) {
        *t_last_error = 4;
        return std::nullopt;
    }
    Found f = find_all(re, *s, 0, limit);
    if (f.failed) return std::nullopt;
    if (f.empty()) return text;
    std::vector<std::string> returned;  // the callback's results, one per match
    if (p.is_callback) {
        NameKeys keys = name_keys(re);
        for (Pval k : keys.keys) pins.pin(k);
        Captures c(*s, p.flags);
        returned.reserve(f.size());
        for (const auto& m : f) {
            Pval arg = match_array(re, c, m.data(), keys);
            callable::Outcome o = callable::invoke_guarded(p.callback, &arg, 1);
            if (o.threw()) callable::throw_script(o.value);
            if (o.failed()) errors::throw_error("Error", o.reason);
            returned.push_back(bytes_of(o.value));
        }
    }
    size_t total = 0, last = 0, k = 0;
    for (const auto& m : f) {
        size_t a = s->offset(static_cast<size_t>(m[0]));
        total = add_length(total, a - last);
        total = add_length(total, p.is_callback ? returned[k++].size() : p.text->length(re, *s, m.data()));
        last = s->offset(static_cast<size_t>(m[1]));
    }
    total = add_length(total, s->bytes.size() - last);
    char small[8];
    char* w = small;
    Pval out = value::empty_string();
    if (total > 7) out = value::string_of_length(total, &w);
    last = 0;
    k = 0;
    for (const auto& m : f) {
        size_t a = s->offset(static_cast<size_t>(m[0]));
        w = put(w, s->bytes.substr(last, a - last));
        if (p.is_callback) {
            w = put(w, returned[k++]);
        } else {
            w = p.text->write(w, re, *s, m.data());
        }
        ++counter;
        last = s->offset(static_cast<size_t>(m[1]));
    }
    put(w, s->bytes.substr(last));
    if (total <= 7) out = str(std::string_view(small, total));
    pins.pin(out);
    return out;
}

struct Pair {
    Pval pattern;
    Producer producer;
};

// One subject through every pair; nothing on failure.
std::optional<Pval> replace_pairs(std::string_view fn, const std::vector<Pair>& pairs, Pval subject, int64_t limit,
                                  int64_t& counter, gc::PinFrame& pins) {
    Pval text = value::is_string(subject) ? subject : str(bytes_of(subject));
    for (const Pair& p : pairs) {
        std::shared_ptr<const Regex> re = compile_arg(fn, p.pattern);
        if (!re) return std::nullopt;
        std::optional<Pval> r = replace_in(*re, text, limit, counter, p.producer, pins);
        if (!r) return std::nullopt;
        text = *r;
    }
    return text;
}

Pval replace_subjects(std::string_view fn, const std::vector<Pair>& pairs, Pval subject, int64_t limit) {
    int64_t counter = 0;
    gc::PinFrame pins;  // results held here while later callbacks run
    subject = deref(subject);
    if (is_array(subject)) {
        const TavunArray& in = *value::array_block(subject);
        // An element whose replacement fails (bad pattern, invalid UTF-8,
        // backtrack limit) is left out of the result; the others stay.
        TavunArray out = TavunArray::with_capacity(in.count());
        for (uint64_t k = 0; k < in.entries.len; ++k) {
            const Entry& e = in.entries[k];
            std::optional<Pval> r = replace_pairs(fn, pairs, deref(e.value), limit, counter, pins);
            if (r) out.set(e.key, *r);
        }
        return pair(value::integer(counter), value::from_array(out));
    }
    std::optional<Pval> r = replace_pairs(fn, pairs, subject, limit, counter, pins);
    return pair(value::integer(counter), r ? *r : value::null());
}

std::vector<Pval> values_of(Pval arr) {
    std::vector<Pval> out;
    const TavunArray& a = *value::array_block(arr);
    for (uint64_t k = 0; k < a.entries.len; ++k) out.push_back(deref(a.entries[k].value));
    return out;
}

}  // namespace

int last_error() { return *t_last_error; }
void set_last_error(int code) { *t_last_error = code; }
size_t cache_size() { return cache().size(); }
void clear_cache() { cache().clear(); }

std::shared_ptr<const Regex> compile_cached(std::string_view fn, std::string_view pattern) {
    auto& c = cache();
    auto it = c.find(pattern);
    if (it != c.end()) return it->second;
    Regex::Compiled r = Regex::compile(pattern);
    if (!r.regex) {
        const std::string& m = r.error;
        bool plain = m.starts_with("Delimiter") || m.starts_with("No ending") || m.starts_with("Unknown modifier") || m.starts_with("The /e") ||
                     m.starts_with("Empty");
        std::string text(fn);
        text += plain ? "(): " : "(): Compilation failed: ";
        text += m;
        *t_last_error = 1;
        diag::warning(text);
        return nullptr;
    }
    if (c.size() > CACHE_LIMIT) c.clear();
    c.emplace(std::string(pattern), r.regex);
    return r.regex;
}

int is_match(std::string_view pattern, std::string_view subject) {
    std::shared_ptr<const Regex> re = compile_cached("filter_var", pattern);
    if (!re) return 2;
    std::optional<Subject> s = Subject::borrow(subject, re->utf);
    if (!s) return 2;
    Exec e = exec(*re, *s, 0, 0, std::nullopt);
    if (e.status == Exec::Limit) {
        *t_last_error = 2;
        return 0;
    }
    return e.status == Exec::Match ? 1 : 0;
}

namespace builtins {

// A pattern that does not compile leaves the matches variable as it was.
Pval unchanged(Pval old_matches) {
    old_matches = deref(old_matches);
    if (type_code(old_matches) == TAVUN_T_ABSENT) return value::null();
    return cow::share(old_matches);
}

// The flags are checked once the pattern compiled and before the last error
// is cleared: a refused flag leaves the previous call's error in place.
[[noreturn]] void bad_flags(const char* fn) {
    errors::throw_error("ValueError", std::string(fn) + "(): Argument #4 ($flags) must be a PREG_* constant");
}

Pval preg_match(Pval pattern, Pval subject, Pval flags_arg, Pval offset_arg, Pval old_matches) {
    int64_t flags = int_arg(flags_arg, 0, {"preg_match", 4, "flags"});
    int64_t offset = int_arg(offset_arg, 0, {"preg_match", 5, "offset"});
    auto fail = [] { return pair(empty_array(), value::boolean(false)); };
    std::shared_ptr<const Regex> re = compile_arg("preg_match", pattern);
    if (!re) return pair(unchanged(old_matches), value::boolean(false));
    // The low byte is the order of preg_match_all, which preg_match has not.
    if ((flags & 0xFF) != 0) bad_flags("preg_match");
    *t_last_error = 0;
    Searched sub;
    search_subject(sub, *re, subject, offset);
    if (sub.error) return fail();
    std::optional<Subject>& s = sub.subject;
    std::vector<int64_t>& slots = t_scratch_slots;
    Exec::Status st = exec_into(*re, *s, sub.start, sub.start, std::nullopt, slots);
    if (st == Exec::Limit) {
        *t_last_error = 2;
        return fail();
    }
    if (st == Exec::NoMatch) return pair(empty_array(), value::integer(0));
    return pair(match_array(*re, Captures(*s, flags), slots.data(), name_keys(*re)), value::integer(1));
}

Pval preg_match_all(Pval pattern, Pval subject, Pval flags_arg, Pval offset_arg, Pval old_matches) {
    int64_t flags = int_arg(flags_arg, 0, {"preg_match_all", 4, "flags"});
    int64_t offset = int_arg(offset_arg, 0, {"preg_match_all", 5, "offset"});
    auto fail = [] { return pair(empty_array(), value::boolean(false)); };
    std::shared_ptr<const Regex> re = compile_arg("preg_match_all", pattern);
    if (!re) return pair(unchanged(old_matches), value::boolean(false));
    // The low byte is the order: none (the pattern order), PREG_PATTERN_ORDER
    // or PREG_SET_ORDER.
    if ((flags & 0xFF) > SET_ORDER) bad_flags("preg_match_all");
    *t_last_error = 0;
    // A subject that cannot be searched (invalid UTF-8, an offset inside a
    // character) still gives the empty columns of the pattern order.
    auto unsearched = [&] {
        if (flags & SET_ORDER) return fail();
        Pval cols = group_array(name_keys(*re), re->group_count, [](uint32_t) { return empty_array(); });
        return pair(cols, value::boolean(false));
    };
    Searched sub;
    search_subject(sub, *re, subject, offset);
    if (sub.error == 1) return fail();
    if (sub.error) return unsearched();
    std::optional<Subject>& s = sub.subject;
    // At the backtrack limit the matches found before it are given, with
    // false as the result.
    Found f = find_all(*re, *s, sub.start, -1);
    Pval count = f.failed ? value::boolean(false) : value::integer(static_cast<int64_t>(f.size()));
    const NameKeys keys = name_keys(*re);
    const Captures c(*s, flags);
    if (flags & SET_ORDER) {
        ListOut out(f.size());
        for (const auto& m : f) out.push(match_array(*re, c, m.data(), keys));
        return pair(out.done(), count);
    }
    // One column per group. The usual call fills one column at a time, so
    // that the writes go to one array at once; the others fill all columns
    // in one pass over the matches.
    const uint64_t n = f.size();
    const uint32_t groups = re->group_count + 1;
    std::vector<TavunArray> cols(groups);
    for (TavunArray& col : cols) {
        col = TavunArray::with_capacity(n);
        col.entries.len = n;
        col.next_free = static_cast<int64_t>(n);
    }
    uint64_t i = 0;
    if (!c.offsets && !c.nulls && !s->utf) {
        // The usual call: each group's text straight from the subject's
        // bytes, "" when unset.
        const char* base = s->bytes.data();
        const size_t w = 2 * groups;
        for (uint32_t g = 0; g < groups; ++g) {
            Entry* out = cols[g].entries.ptr;
            const int64_t* m = f.flat.data() + 2 * g;
            for (uint64_t k = 0; k < n; ++k, m += w) {
                const int64_t a = m[0], b = m[1];
                out[k] = Entry{value::integer(static_cast<int64_t>(k)),
                               a >= 0 ? value::from_str({base + a, static_cast<size_t>(b - a)}) : value::empty_string()};
            }
        }
    } else {
        for (const auto& m : f) {
            const Pval key = value::integer(static_cast<int64_t>(i));
            for (uint32_t g = 0; g < groups; ++g) cols[g].entries.ptr[i] = Entry{key, c(m.data(), g)};
            ++i;
        }
    }
    Pval out = group_array(keys, re->group_count, [&](uint32_t g) { return value::from_array(cols[g]); });
    return pair(out, count);
}

Pval preg_replace(Pval pattern, Pval replacement, Pval subject, Pval limit_arg) {
    *t_last_error = 0;
    int64_t limit = int_arg(limit_arg, -1, {"preg_replace", 4, "limit"});
    pattern = deref(pattern);
    replacement = deref(replacement);
    std::vector<Pair> pairs;
    std::vector<Template> templates;  // each replacement text parsed once
    if (is_array(pattern)) {
        std::vector<Pval> pats = values_of(pattern);
        bool rep_array = is_array(replacement);
        if (rep_array) {
            for (Pval v : values_of(replacement)) templates.emplace_back(bytes_of(v));
            templates.emplace_back(std::string_view());  // for patterns beyond the replacements
        } else {
            templates.emplace_back(bytes_of(replacement));
        }
        for (size_t k = 0; k < pats.size(); ++k) {
            Pair p{pats[k], {}};
            p.producer.text = &templates[rep_array ? std::min(k, templates.size() - 1) : 0];
            pairs.push_back(p);
        }
    } else {
        if (is_array(replacement))
            errors::throw_error("TypeError",
                                "preg_replace(): Argument #1 ($pattern) must be of type array when argument #2 "
                                "($replacement) is an array, string given");
        templates.emplace_back(bytes_of(replacement));
        pairs.push_back(Pair{pattern, Producer{&templates[0]}});
    }
    return replace_subjects("preg_replace", pairs, subject, limit);
}

Pval preg_replace_callback(Pval pattern, Pval callback, Pval subject, Pval limit_arg, Pval flags_arg) {
    *t_last_error = 0;
    int64_t limit = int_arg(limit_arg, -1, {"preg_replace_callback", 4, "limit"});
    int64_t flags = int_arg(flags_arg, 0, {"preg_replace_callback", 6, "flags"});
    pattern = deref(pattern);
    std::vector<Pair> pairs;
    Producer prod;
    prod.is_callback = true;
    prod.callback = callback;
    prod.flags = flags;
    if (is_array(pattern)) {
        for (Pval v : values_of(pattern)) pairs.push_back(Pair{v, prod});
    } else {
        pairs.push_back(Pair{pattern, prod});
    }
    return replace_subjects("preg_replace_callback", pairs, subject, limit);
}

Pval preg_split(Pval pattern, Pval subject, Pval limit_arg, Pval flags_arg) {
    *t_last_error = 0;
    int64_t limit = int_arg(limit_arg, -1, {"preg_split", 3, "limit"});
    int64_t flags = int_arg(flags_arg, 0, {"preg_split", 4, "flags"});
    if (limit == 0) limit = -1;
    std::shared_ptr<const Regex> re = compile_arg("preg_split", pattern);
    if (!re) return value::boolean(false);
    std::optional<Subject> s = subject_of(subject, re->utf);
    if (!s) return value::boolean(false);
    size_t n = s->size();
    ListOut out;
    auto piece = [&](size_t a, size_t b) {
        Pval t = str(s->text(a, b));
        if (flags & SPLIT_OFFSET_CAPTURE)
            out.push(pair(t, value::integer(static_cast<int64_t>(s->offset(a)))));
        else
            out.push(t);
    };
    size_t last = 0;
    if (limit == -1 || limit >= 2) {
        size_t i = 0;
        bool empty = false;
        std::vector<int64_t>& slots = t_scratch_slots;
        for (;;) {
            Exec::Status st = exec_into(*re, *s, i, i, empty ? std::optional<size_t>(i) : std::nullopt, slots);
            if (st == Exec::Limit) {
                out.a.free_storage();  // never made into a value
                *t_last_error = 2;
                return value::boolean(false);
            }
            if (st == Exec::NoMatch) {
                if (!(empty && i < n)) break;
                st = exec_into(*re, *s, i + 1, i + 1, std::nullopt, slots);
                if (st == Exec::Limit) {
                    out.a.free_storage();
                    *t_last_error = 2;
                    return value::boolean(false);
                }
                if (st == Exec::NoMatch) break;
            }
            size_t a = static_cast<size_t>(slots[0]), b = static_cast<size_t>(slots[1]);
            if (!((flags & SPLIT_NO_EMPTY) && a == last)) {
                piece(last, a);
                if (limit != -1) --limit;
            }
            if (flags & SPLIT_DELIM_CAPTURE) {
                // Groups up to the highest one that is set: an unset group
                // before it is an empty piece (offset -1), trailing unset
                // groups add nothing.
                uint32_t top = 0;
                for (uint32_t g = 1; g <= re->group_count; ++g)
                    if (slots[2 * g] >= 0) top = g;
                for (uint32_t g = 1; g <= top; ++g) {
                    int64_t ga = slots[2 * g], gb = slots[2 * g + 1];
                    if (ga < 0) {
                        if (flags & SPLIT_NO_EMPTY) continue;
                        if (flags & SPLIT_OFFSET_CAPTURE)
                            out.push(pair(str(std::string_view()), value::integer(-1)));
                        else
                            out.push(str(std::string_view()));
                        continue;
                    }
                    if ((flags & SPLIT_NO_EMPTY) && ga == gb) continue;
                    piece(static_cast<size_t>(ga), static_cast<size_t>(gb));
                }
            }
            last = b;
            i = b;
            empty = a == b;
            if (limit != -1 && limit < 2) break;
        }
    }
    if (!((flags & SPLIT_NO_EMPTY) && last == n)) piece(last, n);
    return out.done();
}

Pval preg_grep(Pval pattern, Pval input, Pval flags_arg) {
    // The input is a typed array parameter: refused before anything runs.
    if (!is_array(deref(input)))
        errors::throw_error("TypeError", ops::argument_type_error_text("preg_grep", 2, "array", "array", deref(input)));
    *t_last_error = 0;
    int64_t flags = int_arg(flags_arg, 0, {"preg_grep", 3, "flags"});
    std::shared_ptr<const Regex> re = compile_arg("preg_grep", pattern);
    if (!re) return value::boolean(false);
    input = deref(input);
    TavunArray out = TavunArray::with_capacity(0);
    const TavunArray& in = *value::array_block(input);
    std::vector<int64_t>& slots = t_scratch_slots;
    for (uint64_t k = 0; k < in.entries.len; ++k) {
        const Entry& en = in.entries[k];
        // An element that cannot be searched (invalid UTF-8, backtrack
        // limit) ends the scan with its error; the result keeps what came
        // before it.
        std::optional<Subject> s = subject_of(en.value, re->utf);
        if (!s) break;
        Exec::Status st = exec_into(*re, *s, 0, 0, std::nullopt, slots);
        if (st == Exec::Limit) {
            *t_last_error = 2;
            break;
        }
        bool matched = st == Exec::Match;
        // The element goes into a second array: an array value is marked
        // shared, so a write through the result copies it first.
        if (matched != ((flags & GREP_INVERT) != 0)) out.set(en.key, cow::share(en.value));
    }
    return value::from_array(out);
}

}  // namespace builtins

}  // namespace tavun::pcre
