// TavunArray: lookup modes, insertion, removal, renumbering and copies.
#include "value/array.h"

#include <cmath>
#include <limits>

#include "errors/errors.h"
#include "gc/alloc.h"
#include "support/fatal.h"

namespace tavun {

template <class T>
void RawVec<T>::reserve(uint64_t n) {
    if (n <= cap) return;
    if (n > UINT64_MAX / sizeof(T)) fatal("array too large");
    void* p = std::realloc(ptr, n * sizeof(T));
    if (!p) fatal("memory allocation failed");
    ptr = static_cast<T*>(p);
    cap = n;
}
template struct RawVec<Entry>;
template struct RawVec<uint32_t>;

namespace value {

bool canonical_int(std::string_view s, int64_t& out) {
    size_t i = 0, n = s.size();
    bool neg = false;
    if (n > 0 && s[0] == '-') {
        neg = true;
        i = 1;
    }
    size_t digits = n - i;
    if (digits < 1 || digits > 19) return false;
    if (s[i] == '0' && !(n == 1)) return false;  // "0" alone; "-0", "007" stay bytes
    uint64_t acc = 0;
    for (; i < n; i++) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        acc = acc * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in u64
    }
    if (neg) {
        if (acc > uint64_t{1} << 63) return false;
        out = static_cast<int64_t>(0 - acc);
    } else {
        if (acc > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(acc);
    }
    return true;
}

ArrayKey to_array_key(const Pval& v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return ArrayKey::of_bytes({});
        case TAVUN_T_BOOL: return ArrayKey::of_int(v.payload != 0 ? 1 : 0);
        case TAVUN_T_INT: return ArrayKey::of_int(int_of(v));
        case TAVUN_T_FLOAT: {
            double d = float_of(v);
            if (std::isnan(d)) return ArrayKey::of_int(0);
            if (d >= 9223372036854775808.0) return ArrayKey::of_int(INT64_MAX);
            if (d <= -9223372036854775808.0) return ArrayKey::of_int(INT64_MIN);
            return ArrayKey::of_int(static_cast<int64_t>(d));
        }
        case TAVUN_T_STRING: {
            std::string_view b = string_bytes(v);
            int64_t i;
            if (canonical_int(b, i)) return ArrayKey::of_int(i);
            return ArrayKey::of_bytes(b);
        }
        default: {
            ArrayKey k;
            k.is_owned = true;
            k.owned = to_string_lossy(v);
            return k;
        }
    }
}

Pval list_from_values(std::vector<Pval>&& values) {
    TavunArray a = TavunArray::with_capacity(values.size());
    for (uint64_t i = 0; i < values.size(); i++) a.entries.ptr[i] = Entry{integer(static_cast<int64_t>(i)), values[i]};
    a.entries.len = values.size();
    a.next_free = static_cast<int64_t>(values.size());
    std::vector<Pval>().swap(values);
    return from_array(a);
}

}  // namespace value

TavunArray TavunArray::with_capacity(uint64_t n) {
    TavunArray a{};
    a.packed = 1;
    if (n) a.entries.reserve(n);
    return a;
}

bool TavunArray::key_matches(const Entry& e, const ArrayKey& key) const {
    if (key.is_int) return type_code(e.key) == TAVUN_T_INT && value::int_of(e.key) == key.i;
    if (type_code(e.key) != TAVUN_T_STRING) return false;
    std::string_view stored = value::string_bytes(e.key);
    std::string_view wanted = key.bytes();
    if (stored.size() != wanted.size()) return false;
    // A key set from the same string block (a literal used again) matches
    // without comparing bytes.
    return stored.empty() || stored.data() == wanted.data() ||
           std::memcmp(stored.data(), wanted.data(), stored.size()) == 0;
}

TavunArray::Found TavunArray::find(const ArrayKey& key) const {
    uint64_t n = entries.len;
    if (packed) {
        if (key.is_int && key.i >= 0 && static_cast<uint64_t>(key.i) < n)
            return {true, static_cast<uint64_t>(key.i)};
        return {false, 0};
    }
    if (slots.len > 0) return probe(key, hash_key(key));
    for (uint64_t i = 0; i < n; i++)
        if (key_matches(entries.ptr[i], key)) return {true, i};
    return {false, 0};
}

TavunArray::Found TavunArray::probe(const ArrayKey& key, uint64_t hash) const {
    uint64_t mask = slots.len - 1;
    uint64_t h = hash & mask;
    for (;;) {
        uint32_t p = slots.ptr[h];
        if (p == EMPTY_SLOT) return {false, 0};
        if (key_matches(entries.ptr[p], key)) return {true, p};
        h = (h + 1) & mask;
    }
}

Pval TavunArray::get(Pval key) const {
    Found f = find(value::to_array_key(key));
    return f.found ? entries.ptr[f.position].value : value::null();
}

Pval* TavunArray::get_mut(Pval key) {
    Found f = find(value::to_array_key(key));
    return f.found ? &entries.ptr[f.position].value : nullptr;
}

bool TavunArray::key_exists(Pval key) const { return find(value::to_array_key(key)).found; }

bool TavunArray::has_key(Pval key) const {
    Found f = find(value::to_array_key(key));
    if (!f.found) return false;
    uint32_t t = type_code(entries.ptr[f.position].value);
    return t != TAVUN_T_NULL && t != TAVUN_T_ABSENT;
}

static ArrayKey stored_key_of(const Pval& stored) {
    if (type_code(stored) == TAVUN_T_INT) return ArrayKey::of_int(value::int_of(stored));
    return value::to_array_key(stored);
}

void TavunArray::index_insert(uint64_t position, const ArrayKey& key) {
    index_insert_hashed(position, hash_key(key));
}

void TavunArray::index_insert_hashed(uint64_t position, uint64_t hash) {
    uint64_t mask = slots.len - 1;
    uint64_t h = hash & mask;
    while (slots.ptr[h] != EMPTY_SLOT) h = (h + 1) & mask;
    slots.ptr[h] = static_cast<uint32_t>(position);
}

void TavunArray::append_entry(Pval stored_key, Pval value) { append_hashed(stored_key, value, nullptr); }

void TavunArray::append_hashed(Pval stored_key, Pval value, const uint64_t* hash) {
    if (entries.len >= MAX_ENTRIES) fatal("array too large");
    entries.push_back(Entry{stored_key, value});
    uint64_t n = entries.len;
    if (packed) {
        if (type_code(stored_key) == TAVUN_T_INT && value::int_of(stored_key) == static_cast<int64_t>(n - 1)) return;
        rebuild_index();
        return;
    }
    if (slots.len == 0) {
        if (n <= 8) return;
        rebuild_index();
        return;
    }
    if (slots.len >= 2 * n) {
        if (hash)
            index_insert_hashed(n - 1, *hash);
        else
            index_insert(n - 1, stored_key_of(stored_key));
        return;
    }
    rebuild_index();
}

void TavunArray::rebuild_index() {
    slots.len = 0;
    uint64_t n = entries.len;
    bool is_packed = true;
    for (uint64_t i = 0; i < n; i++) {
        const Pval& k = entries.ptr[i].key;
        if (type_code(k) != TAVUN_T_INT || value::int_of(k) != static_cast<int64_t>(i)) {
            is_packed = false;
            break;
        }
    }
    if (is_packed) {
        packed = 1;
        return;
    }
    packed = 0;
    if (n < 9) return;
    uint64_t l = 1;
    while (l < 2 * n) l <<= 1;
    slots.reserve(l);
    slots.len = l;
    std::memset(slots.ptr, 0xFF, l * sizeof(uint32_t));
    for (uint64_t i = 0; i < n; i++) index_insert(i, stored_key_of(entries.ptr[i].key));
}

void TavunArray::set_normalised(ArrayKey&& key, Pval original_key, Pval value) {
    // With an index, the key is hashed once for the lookup and the insert.
    const bool indexed = !packed && slots.len > 0;
    const uint64_t hash = indexed ? hash_key(key) : 0;
    Found f = indexed ? probe(key, hash) : find(key);
    if (f.found) {
        entries.ptr[f.position].value = value;
        return;
    }
    Pval stored;
    if (key.is_int) {
        if (key.i >= next_free) next_free = next_after(key.i);
        stored = value::integer(key.i);
    } else if (!key.is_owned && type_code(original_key) == TAVUN_T_STRING) {
        stored = original_key;  // strings are immutable: share the caller's block
    } else {
        stored = value::from_str(key.bytes());
    }
    append_hashed(stored, value, indexed ? &hash : nullptr);
}

void TavunArray::set(Pval key, Pval value) { set_normalised(value::to_array_key(key), key, value); }

bool TavunArray::try_push(Pval value) {
    const int64_t k = next_free;
    // next_free stops at PHP_INT_MAX: once that key is taken there is no next
    // element, and the append is refused rather than wrapping to PHP_INT_MIN.
    if (k == std::numeric_limits<int64_t>::max() && find(ArrayKey::of_int(k)).found) return false;
    next_free = next_after(k);
    append_entry(value::integer(k), value);
    return true;
}

void TavunArray::push(Pval value) {
    if (!try_push(value))
        errors::throw_error("Error", "Cannot add element to the array as the next element is already occupied");
}

bool TavunArray::remove(Pval key) {
    Found f = find(value::to_array_key(key));
    if (!f.found) return false;
    std::memmove(entries.ptr + f.position, entries.ptr + f.position + 1,
                 (entries.len - f.position - 1) * sizeof(Entry));
    entries.len--;
    rebuild_index();
    return true;
}

Pval TavunArray::pop() {
    if (entries.len == 0) return value::null();
    Pval v = entries.ptr[--entries.len].value;
    // A packed list stays packed without its last entry (keys 0..len-1, no
    // index), and its largest int key is len-1: no scan, no rebuild, so a
    // loop of array_pop is linear.
    if (packed) {
        next_free = static_cast<int64_t>(entries.len);
        return v;
    }
    bool any = false;
    int64_t max = 0;
    for (const Entry& e : entries) {
        if (type_code(e.key) == TAVUN_T_INT && (!any || value::int_of(e.key) > max)) {
            max = value::int_of(e.key);
            any = true;
        }
    }
    next_free = any ? next_after(max) : 0;
    rebuild_index();
    return v;
}

void TavunArray::renumber_int_keys() {
    int64_t k = 0;
    for (Entry& e : entries)
        if (type_code(e.key) == TAVUN_T_INT) e.key = value::integer(k++);
    next_free = k;
    rebuild_index();
}

Pval TavunArray::shift() {
    if (entries.len == 0) return value::null();
    Pval v = entries.ptr[0].value;
    std::memmove(entries.ptr, entries.ptr + 1, (entries.len - 1) * sizeof(Entry));
    entries.len--;
    renumber_int_keys();
    return v;
}

uint64_t TavunArray::unshift(Pval value) {
    if (entries.len >= MAX_ENTRIES) fatal("array too large");
    entries.push_back(Entry{});
    std::memmove(entries.ptr + 1, entries.ptr, (entries.len - 1) * sizeof(Entry));
    entries.ptr[0] = Entry{value::integer(0), value};
    renumber_int_keys();
    return entries.len;
}

void TavunArray::reindex_numeric_keys() { renumber_int_keys(); }

TavunArray TavunArray::slice(int64_t offset, bool has_length, int64_t length, bool preserve_keys) const {
    int64_t n = static_cast<int64_t>(entries.len);
    int64_t s = offset >= 0 ? (offset < n ? offset : n) : (offset + n > 0 ? offset + n : 0);
    int64_t e;
    if (!has_length) {
        e = n;
    } else if (length >= 0) {
        e = length > n - s ? n : s + length;
    } else {
        e = n + length > s ? n + length : s;
    }
    TavunArray r = with_capacity(0);
    for (int64_t i = s; i < e; i++) {
        const Entry& en = entries.ptr[i];
        if (!preserve_keys && type_code(en.key) == TAVUN_T_INT)
            r.push(en.value);
        else
            r.set(en.key, en.value);
    }
    return r;
}

TavunArray TavunArray::keys() const {
    TavunArray r = with_capacity(entries.len);
    for (uint64_t i = 0; i < entries.len; i++) r.entries.ptr[i] = Entry{value::integer(static_cast<int64_t>(i)), entries.ptr[i].key};
    r.entries.len = entries.len;
    r.next_free = static_cast<int64_t>(entries.len);
    return r;
}

TavunArray TavunArray::values() const {
    TavunArray r = with_capacity(entries.len);
    for (uint64_t i = 0; i < entries.len; i++) r.entries.ptr[i] = Entry{value::integer(static_cast<int64_t>(i)), entries.ptr[i].value};
    r.entries.len = entries.len;
    r.next_free = static_cast<int64_t>(entries.len);
    return r;
}

void TavunArray::replace_entries(std::vector<Entry>&& pairs) {
    entries.len = 0;
    slots.len = 0;
    next_free = 0;
    packed = 1;
    for (const Entry& e : pairs) set(e.key, e.value);
    std::vector<Entry>().swap(pairs);
}

TavunArray TavunArray::iteration_snapshot(std::vector<Entry>&& pairs) {
    if (pairs.size() >= MAX_ENTRIES) fatal("array too large");
    TavunArray r = with_capacity(pairs.size());
    bool any = false;
    int64_t max = 0;
    for (uint64_t i = 0; i < pairs.size(); i++) {
        r.entries.ptr[i] = pairs[i];
        const Pval& k = pairs[i].key;
        if (type_code(k) == TAVUN_T_INT && (!any || value::int_of(k) > max)) {
            max = value::int_of(k);
            any = true;
        }
    }
    r.entries.len = pairs.size();
    r.packed = 0;
    r.next_free = any ? next_after(max) : 0;
    std::vector<Entry>().swap(pairs);
    return r;
}

TavunArray TavunArray::clone() const {
    TavunArray r{};
    if (entries.len) {
        r.entries.reserve(entries.len);
        std::memcpy(r.entries.ptr, entries.ptr, entries.len * sizeof(Entry));
        r.entries.len = entries.len;
    }
    if (slots.len) {
        r.slots.reserve(slots.len);
        std::memcpy(r.slots.ptr, slots.ptr, slots.len * sizeof(uint32_t));
        r.slots.len = slots.len;
    }
    r.next_free = next_free;
    r.packed = packed;
    r.position = position;
    r.shared = 0;
    return r;
}

void TavunArray::trace(gc::Tracer& tracer) const {
    for (const Entry& e : entries) {
        gc::value_edge(tracer, e.key);
        gc::value_edge(tracer, e.value);
    }
}

uint64_t TavunArray::external_bytes() const {
    constexpr uint64_t MAX = UINT64_MAX;
    if (entries.cap > MAX / 32) return MAX;
    uint64_t a = entries.cap * 32;
    if (slots.cap > MAX / 4) return MAX;
    uint64_t b = slots.cap * 4;
    return a > MAX - b ? MAX : a + b;
}

}  // namespace tavun
