// The matcher's entry points: subjects, one search (exec, exec_into), all
// the matches of a subject (exec_global) and the test settings (the step
// limit, the scan width). The matcher itself is runner.h, backtrack.h and
// starts.h, compiled here as one unit.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pcre/backtrack.h"
#include "pcre/pcre.h"
#include "pcre/runner.h"
#include "pcre/starts.h"

namespace tavun::pcre {

// Gives back the limit it replaces, so a caller can restore it. A Runner reads the limit once,
// when it is built, so a search already running keeps its own.
uint64_t set_step_limit(uint64_t limit) { return g_step_limit.exchange(limit); }

// Widths under 16, negative ones included, become 0, which leaves only the portable loops. With a
// VECTOR_WIDTH of 32, asking for 64 stores 32, while 24 stays 24 and gets the 16-byte forms.
int set_scan_width(int width) {
    int w = std::min(width, VECTOR_WIDTH);
    return g_scan_width.exchange(w < 16 ? 0 : w);
}

std::optional<Subject> Subject::make(std::string_view bytes, bool utf) { return take(std::string(bytes), utf); }

std::optional<Subject> Subject::take(std::string&& bytes, bool utf) {
    Subject s;
    // The string lives on the heap so that `bytes` still points at it after the Subject is moved;
    // a short string held inline would move with it.
    s.owned = std::make_unique<std::string>(std::move(bytes));
    s.bytes = *s.owned;
    s.utf = utf;
    if (utf && !utf8_decode(s.bytes, s.cps, &s.offsets)) return std::nullopt;
    return s;
}

// Only the bytes from check_from on must be valid UTF-8 for this to succeed. The caller's buffer
// must outlive the Subject, which holds just a view of it.
std::optional<Subject> Subject::borrow_checked_from(std::string_view bytes, size_t check_from) {
    Subject s;
    s.bytes = bytes;
    s.utf = true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + std::min(check_from, bytes.size());
    size_t at = 0;
    while (p + at < end) {
        int bad = 0;
        int n = value::utf8::sequence_length(p + at, end, bad);
        s.offsets.push_back(at);
        if (n > 0) {
            s.cps.push_back(value::utf8::code_point(p + at, n));
            at += static_cast<size_t>(n);
        } else {
            // An invalid byte stands as one code point of its own in the low surrogates, which
            // valid UTF-8 cannot encode: 0xFF becomes 0xDCFF.
            s.cps.push_back(0xDC00u | p[at]);
            ++at;
        }
    }
    std::vector<uint32_t> tail;
    std::vector<uint64_t> tail_offsets;
    if (!utf8_decode(bytes.substr(at), tail, &tail_offsets)) return std::nullopt;
    s.cps.insert(s.cps.end(), tail.begin(), tail.end());
    // The tail was decoded as a string of its own, so its offsets count from `at`.
    for (uint64_t o : tail_offsets) s.offsets.push_back(o + at);
    return s;
}

std::optional<Subject> Subject::borrow(std::string_view bytes, bool utf) {
    Subject s;
    s.bytes = bytes;
    s.utf = utf;
    if (utf && !utf8_decode(s.bytes, s.cps, &s.offsets)) return std::nullopt;
    return s;
}

// Turns a byte offset into an index of the units the matcher counts. With code points at offsets 0
// and 2, offset 2 gives 1, and offset 1, inside a character, gives nullopt.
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

// `slots` needs room for 2 * (group_count + 1) values and is written only on a match.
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
    // One Runner serves every search, so what it learned about the required code point carries
    // over.
    Runner<T> r(re, *re.program, s, n, start, std::nullopt);
    size_t i = start, found = 0;
    bool empty = false;
    // i == n still gets a search, since an empty match can lie at the end.
    while (i <= n && (limit < 0 || found < static_cast<uint64_t>(limit))) {
        if (flat.size() < used + w) flat.resize(std::max(used + w, 2 * flat.size()));
        // Taken after the resize, which may move the buffer.
        int64_t* slots = flat.data() + used;
        // After an empty match the same index is searched again with an empty result refused,
        // which confines the search to that one start. So a* on "baa" gives [0,0], [1,3] and
        // [3,3]. Each search also counts its steps from zero.
        r.next_search(i, empty ? std::optional<size_t>(i) : std::nullopt);
        const Exec::Status st = r.run(i, slots).status;
        // Matches found before the limit stay in `flat`, counted by `used`.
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
    // Match is returned even when nothing was found; an unchanged `used` tells that.
    return Exec::Match;
}

}  // namespace

Exec::Status exec_global(const Regex& re, const Subject& subject, size_t start, int64_t limit,
                         std::vector<int64_t>& flat, size_t& used) {
    if (subject.utf) return global_into(re, subject.cps.data(), subject.cps.size(), start, limit, flat, used);
    return global_into(re, reinterpret_cast<const unsigned char*>(subject.bytes.data()), subject.bytes.size(), start,
                       limit, flat, used);
}

// Without a match, the slots may hold values from an earlier call, so check the status first.
Exec::Status exec_into(const Regex& re, const Subject& subject, size_t s, size_t g, std::optional<size_t> not_empty_at,
                       std::vector<int64_t>& slots) {
    slots.resize(2 * (static_cast<size_t>(re.group_count) + 1));
    return exec_into(re, subject, s, g, not_empty_at, slots.data());
}

}  // namespace tavun::pcre
