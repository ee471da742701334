// Splitting, joining and case: explode, implode, str_split, str_getcsv,
// strtok, ASCII case, ucwords, str_repeat, strip_tags, stripslashes.
#include <climits>
#include <mutex>
#include <utility>
#include <cstring>
#include <vector>

#include "arena/arena.h"
#include "errors/errors.h"
#include "ops/arguments.h"
#include "fiber/carried.h"
#include "value/convert.h"
#include "stdlib_io/csv.h"
#include "support/carried_state.h"
#include "stdlib_str/strtr.h"
#include "stdlib_str/builtins.h"
#include "stdlib_str/str.h"
#include "value/array.h"

namespace tavun::stdlib_str {

namespace {

// A list array (keys 0..n-1) filled in order.
struct ListOut {
    // An empty list needs no reservation, so a hint of 0 leaves this block as it was created; any
    // other hint only saves regrowth and doesn't limit the length.
    TavunArray a = TavunArray::with_capacity(0);
    explicit ListOut(uint64_t hint) {
        if (hint) a.entries.reserve(hint);
    }
    void push(Pval v) {
        // The key is the length before the append, so the first value gets 0 and the keys stay
        // dense and in order.
        a.entries.push_back(Entry{value::integer(static_cast<int64_t>(a.entries.len)), v});
    }
    Pval done() {
        // Only this step brings next_free in line with the entries pushed, so every function that
        // builds a list ends with done(). After three pushes it is 3, the first unused key.
        a.next_free = static_cast<int64_t>(a.entries.len);
        return value::from_array(a);
    }
};

// The thread's strtok record: its own copy of the string and the position.
struct TokState {
    std::string text;
    // Index of the first byte that the next strtok call looks at. It stays within 0..text.size(),
    // and being equal to the size means the string is used up.
    size_t pos = 0;
};
// Reached through the pointer that fiber hand-offs exchange
// (support/carried_state.h).
using TokCarried = support::CarriedState<TokState, support::CARRIED_SLOT_STRTOK>;
TokState& tok_state() { return TokCarried::get(); }

}  // namespace

// strtok's record travels with control between a fiber and its driver, as
// the script sees one tokenizer per request.
void exchange_strtok_state(void** box) { TokCarried::exchange(box); }
void discard_strtok_state(void* box) { TokCarried::discard(box); }

void end_request() {
    // Swapping with an empty string gives the buffer up at once, where clear() would typically
    // keep the capacity for the life of the thread.
    std::string().swap(tok_state().text);
    tok_state().pos = 0;
    clear_strtr_cache();
}

// ---- explode / implode ---------------------------------------------------------

Pval explode(Pval separator, Pval string, Pval limit) {
    value::PhpBytes sep(separator);
    std::string_view d = sep.bytes();
    // An empty separator has to be refused before any search: find() reports an empty needle at
    // the start position, so the loops below would never advance.
    if (d.empty()) errors::throw_error("ValueError", "explode(): Argument #1 ($separator) cannot be empty");
    value::PhpBytes str(string);
    std::string_view s = str.bytes();
    int64_t lim = value::int_arg_or(limit, INT64_MAX);
    // Limit 0 acts as 1: the loop is skipped and the whole string comes back as a single piece.
    if (lim == 0) lim = 1;
    if (lim > 0) {
        // The limit may be as large as INT64_MAX, so the reservation is capped at 16 entries and
        // the list grows from there if needed.
        ListOut out(lim < 16 ? static_cast<uint64_t>(lim) : 16);
        size_t start = 0;
        int64_t n = 0;
        // Stops one piece short of the limit, because the push after the loop adds the unsplit
        // rest. With "a,b,c" and limit 2, the loop pushes "a" and the rest is "b,c".
        while (n + 1 < lim) {
            size_t hit = find(s, d, start);
            if (hit == NPOS) break;
            out.push(value::from_str(s.substr(start, hit - start)));
            start = hit + d.size();
            n++;
        }
        out.push(value::from_str(s.substr(start)));
        return out.done();
    }
    // A negative limit drops the last -limit pieces: collect the cut points.
    std::vector<size_t> cuts;  // piece i is [cuts[2i], cuts[2i+1])
    size_t start = 0;
    for (size_t hit; (hit = find(s, d, start)) != NPOS; start = hit + d.size()) {
        cuts.push_back(start);
        cuts.push_back(hit);
    }
    // The piece after the last separator is recorded too, even when it is empty, so there is
    // always at least one pair of cut points.
    cuts.push_back(start);
    cuts.push_back(s.size());
    // Adding 1 before negating keeps INT64_MIN from overflowing. For "a,b,c" and limit -1 there
    // are 3 pieces, drop is 1 and keep is 2, giving "a" and "b"; a drop of 3 or more gives an
    // empty list.
    uint64_t pieces = cuts.size() / 2, drop = static_cast<uint64_t>(-(lim + 1)) + 1;
    uint64_t keep = drop >= pieces ? 0 : pieces - drop;
    ListOut out(keep);
    for (uint64_t i = 0; i < keep; i++) out.push(value::from_str(s.substr(cuts[2 * i], cuts[2 * i + 1] - cuts[2 * i])));
    return out.done();
}

// Settles which argument is the array, adds up the exact result size in a first pass, then writes
// into one block in a second. Both passes must visit the entries in the same order and agree on
// which ones are strings.
Pval implode(Pval first, Pval second) {
    Pval array;
    std::string sep_owned;
    std::string_view sep;
    // Declared outside the branches so that the object behind the view sep lives until the final
    // copy. In the one-argument form it stays the empty string.
    value::PhpBytes sep_bytes(value::empty_string());
    // implode(array) or implode(separator, array); the old order (array,
    // separator) is refused, as php-cli refuses it.
    if (!value::is_nullish(second) && type_code(second) != TAVUN_T_ARRAY)
        errors::throw_error("TypeError", ops::argument_type_error_text("implode", 2, "array", "?array", second));
    if (value::is_nullish(second)) {
        if (type_code(first) != TAVUN_T_ARRAY)
            errors::throw_error("TypeError", ops::argument_type_error_text("implode", 1, "array", "array", first));
        array = first;
    } else {
        if (type_code(first) == TAVUN_T_ARRAY)
            errors::throw_error("TypeError", "implode(): Argument #1 ($separator) must be of type string, array given");
        array = second;
        sep_bytes = value::PhpBytes(first);
    }
    sep = sep_bytes.bytes();
    const TavunArray* a = value::array_block(array);
    uint64_t n = a ? a->count() : 0;
    if (n == 0) return value::empty_string();
    // Pass 1: sizes (non-string elements converted once, kept in order).
    std::vector<std::string> converted;
    uint64_t total = 0;
    for (const Entry& e : a->entries) {
        if (value::is_string(e.value)) {
            total = size_sum(total, value::string_length(e.value));
        } else {
            // Kept for the second pass, so each non-string element is converted once and the size
            // counted here is the size copied there.
            converted.push_back(value::to_string_lossy(e.value));
            total = size_sum(total, converted.back().size());
        }
    }
    // n is at least 1 here, so n - 1 can't wrap. For ["a", 12, "b"] joined by ", " the total is 1
    // + 2 + 1 plus 2 * 2, which is 8.
    total = size_sum(total, size_product(sep.size(), n - 1));
    // A single string element is returned as it is, since no separator applies and a copy would
    // hold the same bytes.
    if (n == 1 && value::is_string(a->entries[0].value)) return a->entries[0].value;
    return make_string(total, [&](char* out) {
        // k walks through converted in step with the non-string entries. That works because
        // make_string runs the fill at most once.
        size_t k = 0;
        bool first_piece = true;
        for (const Entry& e : a->entries) {
            if (!first_piece && !sep.empty()) {
                std::memcpy(out, sep.data(), sep.size());
                out += sep.size();
            }
            first_piece = false;
            std::string_view v = value::is_string(e.value) ? value::string_bytes(e.value) : std::string_view(converted[k++]);
            if (!v.empty()) std::memcpy(out, v.data(), v.size());
            out += v.size();
        }
    });
}

// ---- str_split / str_getcsv / strtok ----------------------------------------------------

Pval str_split(Pval string, Pval length) {
    int64_t n = 1;
    if (type_code(length) != TAVUN_T_ABSENT) {
        // An explicit null is an error here, unlike an omitted length, which means 1.
        bool bad = value::is_nullish(length);
        if (type_code(length) == TAVUN_T_FLOAT) {
            double d = value::float_of(length);
            // NaN (the only value unequal to itself) and both infinities are caught before the
            // integer conversion, which has no meaningful result for them.
            bad = bad || d != d || d == 1.0 / 0.0 || d == -1.0 / 0.0;
        }
        if (!bad) n = value::to_int(length);
        if (bad || n < 1) errors::throw_error("ValueError", "str_split(): Argument #2 ($length) must be greater than 0");
    }
    value::PhpBytes b(string);
    std::string_view s = b.bytes();
    uint64_t step = static_cast<uint64_t>(n);
    if (s.empty()) return ListOut(0).done();  // PHP 8.2: an empty list
    // Rounds up so that a shorter last piece is counted: 7 bytes in steps of 3 give 2 + 1 = 3
    // pieces.
    uint64_t pieces = s.size() / step + (s.size() % step != 0);
    ListOut out(pieces);
    for (size_t at = 0; at < s.size(); at += step) {
        // substr cuts the last piece at the end of the string, so a step longer than the input
        // returns the whole input as one piece.
        out.push(value::from_str(s.substr(at, step)));
        if (s.size() - at <= step) break;
    }
    return out.done();
}

Pval str_getcsv(Pval string, Pval separator, Pval enclosure) {
    value::PhpBytes b(string);
    std::string_view s = b.bytes();
    char sep = ',', enc = '"';
    if (!value::is_nullish(separator)) {
        value::PhpBytes v(separator);
        // Only the first byte of the argument counts; null or an empty string keeps the comma. The
        // enclosure below follows the same rule with the double quote.
        if (!v.bytes().empty()) sep = v.bytes()[0];
    }
    if (!value::is_nullish(enclosure)) {
        value::PhpBytes v(enclosure);
        if (!v.bytes().empty()) enc = v.bytes()[0];
    }
    // Empty input is answered without the splitter: the result is a list holding one null, not an
    // empty list.
    if (s.empty()) {
        ListOut out(1);
        out.push(Pval{0, TAVUN_T_NULL});
        return out.done();
    }
    // The escape character is PHP's default, the backslash.
    std::vector<std::string> fields = stdlib_io::csv_split(s, sep, enc, '\\', stdlib_io::CsvRules::String);
    ListOut out(fields.size());
    for (std::string& f : fields) out.push(value::from_string(std::move(f)));
    return out.done();
}

// With two arguments it loads a new string and starts at 0; with one, that argument is the
// delimiter set and the scan goes on from the stored position. Splitting "a,,b" on "," returns "a"
// and stores 2, then skips the second comma and returns "b", then returns false.
Pval strtok(Pval first, Pval second) {
    Pval token = first;
    if (type_code(second) != TAVUN_T_ABSENT) {
        tok_state().text = value::PhpBytes(first).take();
        tok_state().pos = 0;
        token = second;
    }
    value::PhpBytes tb(token);
    // Each byte of the token is a delimiter by itself, not part of a longer separator. The table
    // makes the test one lookup per byte.
    bool set[256] = {};
    for (unsigned char c : tb.bytes()) set[c] = true;
    const std::string& s = tok_state().text;
    size_t p = tok_state().pos;
    // Leading delimiters are skipped, so runs of them never produce empty tokens. With an empty
    // set nothing is skipped and the whole rest becomes the token.
    if (!tb.bytes().empty())
        while (p < s.size() && set[static_cast<unsigned char>(s[p])]) p++;
    if (p >= s.size()) {
        tok_state().pos = s.size();
        return value::boolean(false);
    }
    size_t e = p;
    if (!tb.bytes().empty())
        while (e < s.size() && !set[static_cast<unsigned char>(s[e])]) e++;
    else
        e = s.size();
    Pval result = value::from_str(std::string_view(s).substr(p, e - p));
    // Steps over the one delimiter that ended the token, so the next call may use a different set
    // without meeting this one again.
    tok_state().pos = e < s.size() ? e + 1 : s.size();
    return result;
}

// ---- case ----------------------------------------------------------------------------------

namespace {
template <class Fold>
Pval map_case(Pval s, Fold fold) {
    value::PhpBytes b(s);
    std::string_view v = b.bytes();
    // Finds the prefix that folding leaves alone. If that is the whole input, a string argument is
    // returned without building a new one; for "abC" lowered, i stops at 2 and only the last byte
    // is folded.
    size_t i = 0;
    while (i < v.size() && static_cast<unsigned char>(v[i]) == fold(static_cast<unsigned char>(v[i]))) i++;
    if (i == v.size()) return value::is_string(s) ? s : value::from_str(v);
    return make_string(v.size(), [&](char* out) {
        std::memcpy(out, v.data(), i);
        for (size_t k = i; k < v.size(); k++) out[k] = static_cast<char>(fold(static_cast<unsigned char>(v[k])));
    });
}
}  // namespace

Pval strtolower(Pval s) { return map_case(s, fold_lower); }
Pval strtoupper(Pval s) { return map_case(s, fold_upper); }

Pval ucwords(Pval s, Pval delimiters) {
    // The set has three cases: an omitted argument gives the six white-space bytes, null gives no
    // delimiters so only the first byte is raised, and a string supplies its own bytes.
    bool delim[256] = {};
    if (type_code(delimiters) == TAVUN_T_ABSENT) {
        for (unsigned char c : {' ', '\t', '\r', '\n', '\f', '\v'}) delim[c] = true;
    } else if (!value::is_nullish(delimiters)) {
        value::PhpBytes d(delimiters);
        for (unsigned char c : d.bytes()) delim[c] = true;
    }
    std::string out = value::PhpBytes(s).take();
    if (out.empty()) return value::empty_string();
    // The first byte has no predecessor to test, so it is raised before the loop starts at 1.
    out[0] = static_cast<char>(fold_upper(static_cast<unsigned char>(out[0])));
    for (size_t i = 1; i < out.size(); i++)
        if (delim[static_cast<unsigned char>(out[i - 1])])
            out[i] = static_cast<char>(fold_upper(static_cast<unsigned char>(out[i])));
    return value::from_string(std::move(out));
}

// ---- str_repeat -------------------------------------------------------------------------------

Pval str_repeat(Pval s, Pval times) {
    int64_t n = value::int_arg_or(times, 0);
    if (n < 0) errors::throw_error("ValueError", "str_repeat(): Argument #2 ($times) must be greater than or equal to 0");
    value::PhpBytes b(s);
    std::string_view v = b.bytes();
    uint64_t total = size_product(v.size(), static_cast<uint64_t>(n));
    // Covers both an empty string and zero repeats, so the fill below always has at least one byte
    // to copy from.
    if (total == 0) return value::empty_string();
    if (n == 1 && value::is_string(s)) return s;
    return make_string(total, [&](char* out) {
        // Copy once, then double the filled prefix.
        std::memcpy(out, v.data(), v.size());
        uint64_t filled = v.size();
        while (filled < total) {
            // The chunk is never longer than the filled part, so source and target don't overlap,
            // as memcpy requires. "ab" repeated 5 times fills 2, 4, 8 and then 10 bytes.
            uint64_t chunk = filled < total - filled ? filled : total - filled;
            std::memcpy(out + filled, out, chunk);
            filled += chunk;
        }
    });
}

// ---- strip_tags / stripslashes --------------------------------------------------------------------

namespace {
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(unsigned char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
}  // namespace

// Collects the allowed names in lower case, then copies text through and decides about each tag as
// a whole. An array supplies bare names, while a string is read as bracketed ones, so "<a><BR>"
// gives "a" and "br".
Pval strip_tags(Pval s, Pval allowed) {
    std::vector<std::string> names;
    if (type_code(allowed) == TAVUN_T_ARRAY) {
        if (const TavunArray* a = value::array_block(allowed))
            for (const Entry& e : a->entries) names.push_back(lower_copy(value::PhpBytes(e.value).bytes()));
    } else if (!value::is_nullish(allowed)) {
        value::PhpBytes list(allowed);
        std::string_view l = list.bytes();
        for (size_t p = l.find('<'); p != std::string_view::npos; p = l.find('<', p + 1)) {
            size_t e = l.find('>', p + 1);
            // Without a closing ">" the name runs to the end of the list.
            names.push_back(lower_copy(l.substr(p + 1, (e == std::string_view::npos ? l.size() : e) - p - 1)));
        }
    }
    value::PhpBytes b(s);
    std::string_view in = b.bytes();
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c != '<') {
            size_t next = in.find('<', i);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.data() + i, next - i);
            i = next;
            continue;
        }
        // A "<" before white space is text; any other starts a tag, which
        // runs to the ">" that closes it (a "<" inside opens one more level)
        // or to the end of the input.
        unsigned char nx = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
        if (nx == ' ' || (nx >= '\t' && nx <= '\r')) {
            out += '<';
            i++;
            continue;
        }
        if (in.compare(i, 4, "<!--") == 0) {
            // The search starts after the four opening bytes, so their dashes can't serve as the
            // end of the comment. Comments are removed whatever the allowed list says, and an
            // unclosed one removes the rest of the input.
            size_t e = in.find("-->", i + 4);
            i = e == std::string_view::npos ? in.size() : e + 3;
            continue;
        }
        size_t j = i + 1;
        char quote = 0;
        size_t depth = 1;
        while (j < in.size()) {
            char d = in[j];
            // Inside quotes only the matching quote counts, so the ">" in <a title="x>y"> does not
            // end the tag.
            if (quote) {
                if (d == quote) quote = 0;
            } else if (d == '"' || d == '\'') {
                quote = d;
            } else if (d == '<') {
                depth++;
            } else if (d == '>' && --depth == 0) {
                break;
            }
            j++;
        }
        size_t end = j < in.size() ? j + 1 : in.size();
        size_t n = i + 1;
        // Skipping the slash gives a closing tag the same name as its opening tag, so one allowed
        // entry covers both.
        if (n < in.size() && in[n] == '/') n++;
        size_t ne = n;
        while (ne < in.size() && is_alnum(static_cast<unsigned char>(in[ne]))) ne++;
        std::string name = lower_copy(in.substr(n, ne - n));
        bool keep = false;
        // A tag whose first byte after the optional slash is not a letter or digit, such as "<?"
        // or "<!", has no name and is dropped.
        if (!name.empty())
            for (const std::string& a : names)
                if (a == name) keep = true;
        if (keep) out.append(in.data() + i, end - i);
        i = end;
    }
    return value::from_string(std::move(out));
}

Pval stripslashes(Pval s) {
    value::PhpBytes b(s);
    std::string_view in = b.bytes();
    if (in.find('\\') == std::string_view::npos) return value::is_string(s) ? s : value::from_str(in);
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // Moves on to the escaped byte, so of two backslashes the second is copied as plain text.
        // A lone backslash at the end has nothing to escape and is dropped.
        if (++i == in.size()) break;
        out += in[i] == '0' ? '\0' : in[i];
    }
    return value::from_string(std::move(out));
}


}  // namespace tavun::stdlib_str
