// The array builtins beside the entry points: array_filter, array_map,
// array_search, in_array, array_splice, array_multisort and the variable-table
// helpers of get_defined_vars and extract.
#include "builtins/array/builtins.h"

#include <algorithm>
#include <string>
#include <vector>

#include "builtins/array/sort.h"
#include "builtins/array/util.h"
#include "callable/callable.h"
#include "cow/cow.h"
#include "cow/seam.h"
#include "errors/errors.h"
#include "ops/arguments.h"
#include "gc/native_borrow.h"
#include "gc/pin_frame.h"
#include "stdlib_str/natcmp.h"
#include "support/ascii.h"

namespace tavun::builtins {

namespace seam = cow::seam;

namespace {

// Every type code up to null's own counts as no value. `array_splice` then removes up to the end,
// and `array_filter` runs without a callback.
bool is_nullish(Pval v) { return type_code(v) <= TAVUN_T_NULL; }

// The entries of an array copied out, so that a callback changing the array
// does not change which entries are visited.
std::vector<Entry> entries_of(const TavunArray& a) { return std::vector<Entry>(a.entries.begin(), a.entries.end()); }

// Inserts an entry into a result: a string key is kept, an int key replaced by
// the result's next key.
void append_renumbered(TavunArray& r, const Entry& e) {
    // The source still holds the value, so it is shared before the result stores it. Entries 5: a,
    // k: b, 9: c put into an empty result come out as 0: a, k: b, 1: c.
    cow::share(e.value);
    if (type_code(e.key) == TAVUN_T_INT)
        r.push(e.value);
    else
        r.set(e.key, e.value);
}

// `a1` passes; `1a`, `a-b` and `this` do not. Bytes from 0x80 up count as letters, so UTF-8 names
// pass without being decoded.
bool valid_variable_name(std::string_view s) {
    if (s.empty() || s == "this") return false;
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; };
    if (!letter(static_cast<unsigned char>(s[0]))) return false;
    for (char ch : s.substr(1)) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

struct Column {
    uint32_t argument;
    bool descending = false;
    int64_t flags = 0;
    std::vector<Entry> entries;
};

int multisort_column_compare(const Column& c, Pval a, Pval b) {
    // The case bit is taken off to choose the comparison and looked at again for strings: flags 10
    // are type 2 with the bit set, so B and b compare equal.
    switch (c.flags & ~int64_t{8}) {
        case 1: {
            double x = seam::to_float(a), y = seam::to_float(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 2: {
            std::string x = seam::text(a), y = seam::text(b);
            if (c.flags & 8) {
                for (char& ch : x) ch = support::ascii_lower(ch);
                for (char& ch : y) ch = support::ascii_lower(ch);
            }
            int r = x.compare(y);
            return r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        case 6: return stdlib_str::natcmp(seam::text(a), seam::text(b), false);
        default: {
            int r = seam::php_compare(a, b);
            return r == seam::UNCOMPARABLE ? 1 : r;
        }
    }
}

// Rows x and y of array_multisort: the first column that does not compare
// equal decides.
bool multisort_row_less(const std::vector<Column>& columns, uint32_t x, uint32_t y) {
    for (const Column& c : columns) {
        int r = multisort_column_compare(c, c.entries[x].value, c.entries[y].value);
        // The sign is tested the other way round for a descending column. Rows equal in every
        // column answer false both ways, as `std::stable_sort` requires, and so keep their
        // original order.
        if (r != 0) return c.descending ? r > 0 : r < 0;
    }
    return false;
}

}  // namespace

// Keys are kept, so a list can come back with gaps: 3, 0, 5 without a callback gives 3 at key 0
// and 5 at key 2.
Pval array_filter(Pval array, Pval callback, Pval mode_value) {
    if (!cow::is_array(array)) {
        // Type array but no block means the empty array; it returns early because the code below
        // reads the block.
        if (type_code(array) == TAVUN_T_ARRAY) return cow::empty_array();
        throw_not_array("array_filter", 1, "array", array);
    }
    const int64_t mode = type_code(mode_value) == TAVUN_T_ABSENT ? 0 : seam::to_int(mode_value);
    std::vector<Entry> entries = entries_of(*cow::block_of(array));
    OwnedArray result(TavunArray::with_capacity(0));
    gc::PinFrame held;  // the copied entries live through the argument
    held.pin(array);
    held.pin(callback);
    const bool plain = is_nullish(callback);
    // The callback is resolved once; one borrow covers all its calls.
    const callable::Prepared cb(plain ? value::null() : callback);
    auto filter = [&] {
        for (const Entry& e : entries) {
            bool keep;
            if (plain) {
                keep = seam::truthy(e.value);
            } else if (mode == 1) {
                Pval args[2] = {e.value, e.key};
                keep = seam::truthy(call_callback(cb, args, 2));
            } else if (mode == 2) {
                Pval args[1] = {e.key};
                keep = seam::truthy(call_callback(cb, args, 1));
            } else {
                Pval args[1] = {e.value};
                keep = seam::truthy(call_callback(cb, args, 1));
            }
            if (keep) {
                cow::share(e.value);
                result.array.set(e.key, e.value);
            }
        }
    };
    if (plain)
        filter();
    else
        gc::with_native_borrow(filter);
    return result.place();
}

Pval array_map(Pval callback, Pval array) {
    if (!cow::is_array(array)) {
        if (type_code(array) == TAVUN_T_ARRAY) return cow::empty_array();
        throw_not_array("array_map", 2, "array", array);
    }
    const TavunArray& a = *cow::block_of(array);
    // Read before any callback runs, since a callback could change the array.
    const int64_t next_free = a.next_free;
    std::vector<Entry> entries = entries_of(a);
    OwnedArray result(TavunArray::with_capacity(entries.size()));
    gc::PinFrame results;
    results.pin(array);
    results.pin(callback);
    const bool plain = type_code(callback) == TAVUN_T_NULL;
    if (plain) {
        for (const Entry& e : entries) result.array.set(e.key, cow::share(e.value));
    } else {
        // The callback is resolved once; one borrow covers all its calls.
        const callable::Prepared cb(callback);
        gc::with_native_borrow([&] {
            for (const Entry& e : entries) {
                Pval v = e.value;
                v = call_callback(cb, &v, 1);
                // A fresh result may be held by nothing but native code while later callbacks run,
                // so it stays pinned until the whole map is done.
                results.pin(v);
                result.array.set(e.key, v);
            }
        });
    }
    // An array whose highest keys were removed still appends after them. With keys 0 and 1 left
    // and a next key of 5, the result would otherwise append at 2.
    result.array.next_free = next_free;
    return result.place();
}

// `count` includes the callback. One array goes to `array_map` and keeps its keys; with more, rows
// are formed by position, the keys are ignored and the result is a list.
Pval array_map_v(const Pval* args, uint32_t count) {
    if (count < 2)
        errors::throw_error("ArgumentCountError",
                            "array_map() expects at least 2 arguments, " + std::to_string(count) + " given");
    if (count == 2) return array_map(args[0], args[1]);
    std::vector<std::vector<Pval>> columns;
    uint64_t longest = 0;
    for (uint32_t i = 1; i < count; i++) {
        if (type_code(args[i]) != TAVUN_T_ARRAY) throw_not_array("array_map", static_cast<int>(i) + 1, i == 1 ? "array" : "", args[i]);
        std::vector<Pval> values;
        if (args[i].payload)
            for (const Entry& e : cow::block_of(args[i])->entries) values.push_back(cow::share(e.value));
        longest = std::max<uint64_t>(longest, values.size());
        columns.push_back(std::move(values));
    }
    const Pval callback = args[0];
    const bool plain = type_code(callback) == TAVUN_T_NULL;
    OwnedArray result(TavunArray::with_capacity(longest));
    gc::PinFrame results;
    for (uint32_t i = 0; i < count; i++) results.pin(args[i]);
    std::vector<Pval> row(columns.size());
    for (uint64_t k = 0; k < longest; k++) {
        // Shorter columns are padded with null: 1, 2, 3 beside 4 gives the rows (1, 4), (2, null),
        // (3, null). The one `row` is refilled each time.
        for (size_t c = 0; c < columns.size(); c++) row[c] = k < columns[c].size() ? columns[c][k] : value::null();
        if (plain) {
            TavunArray list = TavunArray::with_capacity(row.size());
            for (Pval v : row) list.push(v);
            result.array.push(cow::new_array(list));
        } else {
            Pval v = call_callback(callback, row.data(), static_cast<uint32_t>(row.size()));
            results.pin(v);
            result.array.push(v);
        }
    }
    return result.place();
}

// The first match decides, answered by its key or by true as `key_result` asks. Searching 7 in 7,
// 8 for its key gives 0, a falsy value that only an identity test tells from the false of no
// match.
Pval array_search(Pval needle, Pval haystack, Pval strict, bool key_result, const char* name) {
    if (type_code(haystack) != TAVUN_T_ARRAY) throw_not_array(name, 2, "haystack", haystack);
    if (!haystack.payload) return value::boolean(false);
    const bool identical = seam::truthy(strict);
    for (const Entry& e : cow::block_of(haystack)->entries) {
        bool match = identical ? seam::php_identical(e.value, needle) : seam::php_loose_eq(e.value, needle);
        if (match) return key_result ? e.key : value::boolean(true);
    }
    return value::boolean(false);
}

// Returns a pair, the array after the splice and the removed part, and leaves the argument as it
// is. Putting x over two entries from offset 1 of a, b, c, d gives a, x, d and b, c. Integer keys
// are renumbered in both.
Pval array_splice(Pval array, Pval offset, Pval length, Pval replacement) {
    if (type_code(array) != TAVUN_T_ARRAY) throw_not_array("array_splice", 1, "array", array);
    const TavunArray empty = TavunArray::with_capacity(0);
    const TavunArray& a = array.payload ? *cow::block_of(array) : empty;
    const int64_t n = static_cast<int64_t>(a.count());
    int64_t o = seam::to_int(offset);
    // Brings the start into 0..n: with n = 5, offset -2 becomes 3, -9 becomes 0 and 8 becomes 5.
    int64_t s = o < 0 ? std::max<int64_t>(o + n, 0) : std::min(o, n);
    int64_t e;
    if (is_nullish(length)) {
        e = n;
    } else {
        int64_t l = seam::to_int(length);
        // A negative length stops that far before the end, but not before the start: n = 5, s = 3,
        // length -1 gives e = 4. A positive one is compared with the room left before it is added,
        // so a huge length cannot overflow `s + l`.
        e = l < 0 ? std::max(n + l, s) : (l > n - s ? n : s + l);
    }
    std::vector<Pval> items;
    if (type_code(replacement) == TAVUN_T_ARRAY) {
        if (replacement.payload)
            for (const Entry& r : cow::block_of(replacement)->entries) items.push_back(cow::share(r.value));
    } else if (!is_nullish(replacement)) {
        items.push_back(replacement);
    }
    OwnedArray kept(TavunArray::with_capacity(0));
    OwnedArray removed(TavunArray::with_capacity(0));
    for (int64_t p = 0; p < n; p++) {
        if (p == s)
            for (Pval v : items) kept.array.push(v);
        const Entry& en = a.entries.ptr[p];
        append_renumbered(p >= s && p < e ? removed.array : kept.array, en);
    }
    // The loop ends before position n, so a replacement at the very end, or into an empty array,
    // is added here.
    if (s == n)
        for (Pval v : items) kept.array.push(v);
    TavunArray r = TavunArray::with_capacity(2);
    r.push(kept.place());
    r.push(removed.place());
    return cow::new_array(r);
}

// The arguments are read left to right into columns, one list of row numbers is sorted, and that
// order is applied to each column. Sorting 3, 1, 2 beside c, a, b gives the order 1, 2, 0 and so
// 1, 2, 3 beside a, b, c.
Pval array_multisort(const Pval* args, uint32_t count) {
    std::vector<Column> columns;
    // True while the latest array may still take an order or a type. Both start false, which
    // refuses a flag ahead of the first array and means `columns.back()` below has a column.
    bool order_open = false, type_open = false;
    for (uint32_t i = 0; i < count; i++) {
        Pval v = args[i];
        if (type_code(v) == TAVUN_T_ARRAY) {
            Column c;
            c.argument = i;
            if (v.payload) c.entries.assign(cow::block_of(v)->entries.begin(), cow::block_of(v)->entries.end());
            columns.push_back(std::move(c));
            order_open = type_open = true;
            continue;
        }
        // A flag is an int: an order (3 or 4, the case bit aside) or a sort
        // type (0, 1, 2, 5 or 6, with or without the case bit), each at most
        // once per array and never before the first.
        const std::string label = ops::argument_label("array_multisort", static_cast<int>(i) + 1, i == 0 ? "array" : "");
        if (type_code(v) != TAVUN_T_INT) errors::throw_error("TypeError", label + " must be an array or a sort flag");
        const int64_t f = value::int_of(v);
        const int64_t base = f & ~int64_t{8};
        const bool is_order = base == 3 || base == 4;
        if (!is_order && base != 0 && base != 1 && base != 2 && base != 5 && base != 6)
            errors::throw_error("ValueError", label + " must be a valid sort flag");
        bool& open = is_order ? order_open : type_open;
        if (!open)
            errors::throw_error("TypeError", label + " must be an array or a sort flag that has not already been specified");
        open = false;
        if (is_order) columns.back().descending = base == 3;
        else columns.back().flags = f;
    }
    OwnedArray out(TavunArray::with_capacity(count + 1));
    out.array.push(value::boolean(true));
    if (columns.empty()) return out.place();
    const size_t rows = columns[0].entries.size();
    for (const Column& c : columns)
        if (c.entries.size() != rows) errors::throw_error("ValueError", "Array sizes are inconsistent");
    std::vector<uint32_t> order(rows);
    for (size_t i = 0; i < rows; i++) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return multisort_row_less(columns, x, y); });
    size_t next_column = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Columns were stored in argument order, so one cursor moving forward finds them all;
        // flags are handed back unchanged in their own slots.
        if (next_column < columns.size() && columns[next_column].argument == i) {
            const Column& c = columns[next_column++];
            TavunArray sorted = TavunArray::with_capacity(rows);
            for (uint32_t row : order) append_renumbered(sorted, c.entries[row]);
            out.array.push(cow::new_array(sorted));
        } else {
            out.array.push(args[i]);
        }
    }
    return out.place();
}

Pval defined_vars(Pval table) {
    if (type_code(table) != TAVUN_T_ARRAY) throw_not_array("get_defined_vars", 1, table);
    OwnedArray result(TavunArray::with_capacity(0));
    // An entry marked absent is a variable without a value and is left out; one holding null is
    // kept.
    if (table.payload)
        for (const Entry& e : cow::block_of(table)->entries)
            if (type_code(e.value) != TAVUN_T_ABSENT) result.array.set(e.key, cow::share(e.value));
    return result.place();
}

// Counts by name alone, whatever the entries hold: of the keys a, 1b and 0 only a counts.
Pval extract_count(Pval array) {
    if (type_code(array) != TAVUN_T_ARRAY) throw_not_array("extract", 1, "array", array);
    int64_t n = 0;
    if (array.payload)
        for (const Entry& e : cow::block_of(array)->entries)
            if (value::is_string(e.key) && valid_variable_name(value::string_bytes(e.key))) n++;
    return value::integer(n);
}

// Gives the value one variable should have afterwards, which is `current` when the array has no
// entry for it, so the result can be assigned in either case.
Pval extract_get(Pval array, Pval name, Pval current, Pval flags) {
    if (!cow::is_array(array)) return current;
    // Only the low byte selects the mode: flags 257 act as mode 1, which keeps a variable that
    // already has a value.
    const int64_t mode = seam::to_int(flags) & 0xFF;
    const TavunArray& a = *cow::block_of(array);
    TavunArray::Found f = a.find(value::to_array_key(name));
    if (!f.found) return current;
    Pval v = a.entries.ptr[f.position].value;
    if (is_nullish(v)) return current;
    if (mode == 1 && !is_nullish(current)) return current;
    return cow::share(v);
}

// ---- count and array_keys -------------------------------------------------------

Pval count_function(std::string_view name, Pval v, Pval mode) {
    // An array without a block counts 0 whatever the mode. Mode 1 counts the entries of nested
    // arrays too, so 1, (2, 3) gives 4 instead of 2.
    if (type_code(v) == TAVUN_T_ARRAY) {
        if (!v.payload) return value::integer(0);
        if (seam::to_int(mode) == 1) return value::integer(cow::count_recursive(*cow::block_of(v)));
        return value::integer(static_cast<int64_t>(cow::block_of(v)->count()));
    }
    if (type_code(v) == TAVUN_T_OBJECT && seam::is_countable(v)) return value::integer(cow::count(v));
    errors::throw_error("TypeError", ops::argument_type_error_text(name, 1, "value", "Countable|array", v));
}

Pval keys_matching(Pval v, Pval filter_value, bool strict) {
    // Anything but an array with a block gives an empty result and no error here. Otherwise the
    // keys come back as a list in array order: looking for 5 in 5, 7, 5 gives 0, 2.
    if (!cow::is_array(v)) return cow::empty_array();
    const TavunArray* a = cow::block_of(v);
    std::vector<Pval> out;
    for (uint64_t i = 0; i < a->entries.len; i++) {
        const Pval item = a->entries.ptr[i].value;
        if (strict ? seam::php_identical(item, filter_value) : seam::php_loose_eq(item, filter_value))
            out.push_back(a->entries.ptr[i].key);
    }
    return value::list_from_values(std::move(out));
}

}  // namespace tavun::builtins
