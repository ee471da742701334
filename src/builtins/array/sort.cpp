// The sort builtins: the drivers over the flag and callback orders of
// sort_order.h (with fast paths for uniform sides), natural order, shuffle.
#include "builtins/array/sort.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/array/sort_order.h"
#include "builtins/array/util.h"
#include "cow/cow.h"
#include "cow/seam.h"
#include "errors/errors.h"
#include "callable/callable.h"
#include "gc/native_borrow.h"
#include "gc/pin_frame.h"
#include "stdlib_str/natcmp.h"
#include "support/fatal.h"

namespace tavun::builtins {

namespace seam = cow::seam;

namespace {

// The single type the compared side holds throughout; Mixed also covers uniform types without a
// fast path, and an empty range.
enum class Uniform { Mixed, Ints, Floats, Strings };

Uniform uniform_type(const Entry* first, const Entry* last, Side side) {
    if (first == last) return Uniform::Mixed;
    uint32_t t = type_code(side == Side::Value ? first->value : first->key);
    for (const Entry* e = first; e != last; e++)
        if (type_code(side == Side::Value ? e->value : e->key) != t) return Uniform::Mixed;
    switch (t) {
        case TAVUN_T_INT: return Uniform::Ints;
        case TAVUN_T_FLOAT: return Uniform::Floats;
        case TAVUN_T_STRING: return Uniform::Strings;
        default: return Uniform::Mixed;
    }
}

// Sorts by a three-way comparison, ascending or with the operands swapped.
template <class Cmp>
void sort_by(Entry* first, Entry* last, Side side, bool descending, Cmp cmp) {
    // Descending swaps the operands rather than reversing the sorted result, so equal elements
    // still keep their original order: with 1a and 1b equal, 1a, 2, 1b sorts to 2, 1a, 1b.
    if (descending)
        sort_entries(first, last, side, [&](const Pval& x, const Pval& y) { return cmp(y, x) < 0; });
    else
        sort_entries(first, last, side, [&](const Pval& x, const Pval& y) { return cmp(x, y) < 0; });
}

// The PHP comparison of two strings with their numeric forms worked out once
// per element instead of once per comparison.
struct StringKey {
    std::string_view bytes;
    seam::StringNumber number;
};

int compare_string_keys(const StringKey& a, const StringKey& b) {
    // Two fully numeric strings compare by number, so "10" follows "9"; if either is not numeric,
    // the bytes decide, so "10" comes before "9a".
    if (a.number.whole && b.number.whole) {
        if (!a.number.is_float && !b.number.is_float) return compare_ints(a.number.i, b.number.i);
        return seam::compare_numeric_strings(a.number, a.bytes, b.number, b.bytes);
    }
    return compare_bytes(a.bytes, b.bytes);
}

// Sorts indices instead of entries, because the prepared keys are looked up by original position.
// An order of {2, 0, 1} puts old entry 2 first, then 0, then 1.
void regular_string_sort(Entry* first, Entry* last, Side side, bool descending) {
    const size_t n = static_cast<size_t>(last - first);
    std::vector<StringKey> keys(n);
    for (size_t i = 0; i < n; i++) {
        const Pval& v = side == Side::Value ? first[i].value : first[i].key;
        keys[i].bytes = value::string_bytes(v);  // entries stay put until the permutation below
        keys[i].number = seam::numeric_string(keys[i].bytes);
    }
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = static_cast<uint32_t>(i);
    if (descending)
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t x, uint32_t y) { return compare_string_keys(keys[y], keys[x]) < 0; });
    else
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t x, uint32_t y) { return compare_string_keys(keys[x], keys[y]) < 0; });
    // The permutation goes through a second buffer: writing straight into the range would
    // overwrite entries that later indices still have to read.
    std::vector<Entry> sorted(n);
    for (size_t i = 0; i < n; i++) sorted[i] = first[order[i]];
    std::copy(sorted.begin(), sorted.end(), first);
}

// Picks a typed comparison when the whole side has one type and the mode suits it. Combinations
// that break out of the switch fall to compare_by_flags at the end, so a fast path has to order
// elements just as that function would.
void flag_sort(Entry* first, Entry* last, Side side, int64_t flags, bool descending) {
    const int64_t mode = sort_mode(flags);
    switch (uniform_type(first, last, side)) {
        case Uniform::Ints:
            if (mode == SORT_REGULAR)
                return sort_by(first, last, side, descending,
                               [](const Pval& x, const Pval& y) { return compare_ints(value::int_of(x), value::int_of(y)); });
            if (mode == SORT_NUMERIC)
                return sort_by(first, last, side, descending, [](const Pval& x, const Pval& y) {
                    // Compares as doubles, as compare_by_flags does in this mode, so ints that
                    // round to one double, such as 9007199254740992 and 9007199254740993, tie and
                    // keep their order.
                    return compare_floats(static_cast<double>(value::int_of(x)), static_cast<double>(value::int_of(y)));
                });
            break;
        case Uniform::Floats:
            if (mode == SORT_NUMERIC)
                return sort_by(first, last, side, descending, [](const Pval& x, const Pval& y) {
                    return compare_floats(value::float_of(x), value::float_of(y));
                });
            break;
        case Uniform::Strings:
            if (mode == SORT_STRING)
                return sort_by(first, last, side, descending, [](const Pval& x, const Pval& y) {
                    return compare_bytes(value::string_bytes(x), value::string_bytes(y));
                });
            if (mode == SORT_REGULAR && last - first > 1) return regular_string_sort(first, last, side, descending);
            break;
        case Uniform::Mixed: break;
    }
    sort_by(first, last, side, descending,
            [flags](const Pval& x, const Pval& y) { return compare_by_flags(flags, x, y); });
}

// Random bytes from the operating system, taken in chunks.
class OsRandom {
public:
    uint64_t next() {
        // used_ starts at the buffer size, so the first call fills it. Each draw takes 8 of the
        // 4096 bytes, so this equality is hit exactly after 512 draws and no read runs past the
        // end.
        if (used_ == sizeof(buf_)) refill();
        uint64_t r;
        std::memcpy(&r, buf_ + used_, 8);
        used_ += 8;
        return r;
    }

private:
    void refill() {
        size_t got = 0;
        while (got < sizeof(buf_)) {
            ssize_t n = getrandom(buf_ + got, sizeof(buf_) - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                fatal("system random source failed");
            }
            got += static_cast<size_t>(n);
        }
        used_ = 0;
    }
    unsigned char buf_[4096];
    size_t used_ = sizeof(buf_);
};

}  // namespace

// Copies first, sorts the copy's entries in place through raw pointers, then repairs keys and
// index. If a comparison throws, the copy is dropped and the input keeps its order.
Pval sort_array(Pval array, Pval arg, const SortSpec& spec) {
    OwnedArray copy(array_arg(array, spec.name));
    TavunArray& a = copy.array;
    Entry* first = a.entries.begin();
    Entry* last = a.entries.end();
    if (spec.order == Order::Callback) {
        // The copy's values stay alive through the argument even if a
        // callback drops the caller's last other reference to it.
        gc::PinFrame held;
        held.pin(array);
        held.pin(arg);
        // The comparator is resolved once, and one borrow covers every call
        // of it (the world cannot stop during a call either way).
        const callable::Prepared compare(arg);
        gc::with_native_borrow([&] {
            sort_entries(first, last, spec.side, [&](const Pval& x, const Pval& y) {
                Pval args[2] = {x, y};
                // A result that converts to a negative int puts x first; zero and positive both
                // mean not less, so ties keep their order.
                return seam::to_int(call_callback(compare, args, 2)) < 0;
            });
        });
    } else {
        int64_t flags = type_code(arg) == TAVUN_T_ABSENT ? 0 : seam::to_int(arg);
        flag_sort(first, last, spec.side, flags, spec.order == Order::Descending);
    }
    // Keys are rewritten by position after sorting: [5 => b, 2 => a] becomes [0 => a, 1 => b] with
    // next_free 2. The other sorts leave keys and next_free as cloned.
    if (spec.renumber) {
        for (uint64_t i = 0; i < a.entries.len; i++) a.entries.ptr[i].key = value::integer(static_cast<int64_t>(i));
        a.next_free = static_cast<int64_t>(a.entries.len);
    }
    // The entries were moved without going through the array's own set, so the index must be
    // rebuilt before the result is handed out, or lookups would go by the old positions.
    a.rebuild_index();
    return copy.place();
}

Pval nat_sort_array(Pval array, bool case_insensitive, const char* name) {
    if (type_code(array) != TAVUN_T_ARRAY) throw_not_array(name, 1, "array", array);
    OwnedArray result(TavunArray::with_capacity(0));
    if (!array.payload) return result.place();
    const TavunArray& a = *cow::block_of(array);
    cow::mark_element_arrays_shared(a);
    const uint64_t n = a.count();
    std::vector<std::string> texts;
    texts.reserve(n);
    for (const Entry& e : a.entries) texts.push_back(seam::text(e.value));
    std::vector<uint32_t> order(n);
    for (uint64_t i = 0; i < n; i++) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        return stdlib_str::natcmp(texts[x], texts[y], case_insensitive) < 0;
    });
    result.array.entries.reserve(n);
    // Inserting in sorted order under the original keys fixes the iteration order: img12, img10,
    // img2 at keys 0, 1, 2 give order {2, 1, 0}, so the result runs 2 => img2, 1 => img10, 0 =>
    // img12.
    for (uint32_t i : order) result.array.set(a.entries.ptr[i].key, a.entries.ptr[i].value);
    return result.place();
}

Pval shuffle(Pval array) {
    if (type_code(array) != TAVUN_T_ARRAY) throw_not_array("shuffle", 1, "array", array);
    const uint64_t n = array.payload ? cow::block_of(array)->count() : 0;
    OwnedArray result(TavunArray::with_capacity(n));
    TavunArray& r = result.array;
    // An empty array may have no block to read, and n - 1 below would wrap around for zero.
    if (n) {
        const TavunArray& a = *cow::block_of(array);
        cow::mark_element_arrays_shared(a);
        for (uint64_t i = 0; i < n; i++) r.entries.ptr[i] = Entry{value::integer(static_cast<int64_t>(i)), a.entries.ptr[i].value};
        r.entries.len = n;
        r.next_free = static_cast<int64_t>(n);
        OsRandom random;
        // Swaps slot i with a slot from 0 to i, working down from the end: for n = 3, j is drawn
        // from 0..2, then from 0..1. Only values move, so the keys stay 0..n-1 in order; a single
        // element needs no draw.
        for (uint64_t i = n - 1; i >= 1; i--) {
            uint64_t j = random.next() % (i + 1);
            std::swap(r.entries.ptr[i].value, r.entries.ptr[j].value);
        }
    }
    return result.place();
}

}  // namespace tavun::builtins
