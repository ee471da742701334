// libFuzzer target of the array block: each input byte pair is one operation
// (set, push, remove of a key drawn from a small set of int and string keys,
// pop, shift, unshift, clone) on one array, checked after every step against
// a plain list of its entries: the same keys and values in the same order,
// the same next_free, every key found at its own position, no other key
// found, and the packed flag exactly when the keys are 0 .. n-1. Removals at
// both ends, in the middle and in runs of colliding probes mend the index in
// place, which this walks through in every order.
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

struct Item {
    Pval key;
    int64_t value;
};

Pval key_for(uint8_t b) {
    // 0..191: int keys -8 .. 183; 192..255: 64 string keys, long enough to
    // be heap strings.
    if (b < 192) return value::integer(static_cast<int64_t>(b) - 8);
    return value::from_str("key-number-" + std::to_string(b - 192));
}

bool same_key(Pval a, Pval b) {
    if (type_code(a) != type_code(b)) return false;
    if (type_code(a) == TAVUN_T_INT) return value::int_of(a) == value::int_of(b);
    return value::string_bytes(a) == value::string_bytes(b);
}

long find(const std::vector<Item>& m, Pval k) {
    for (size_t i = 0; i < m.size(); i++)
        if (same_key(m[i].key, k)) return static_cast<long>(i);
    return -1;
}

void check_same(const TavunArray& a, const std::vector<Item>& m, int64_t next_free) {
    fuzz::check(a.count() == m.size());
    fuzz::check(a.next_free == next_free);
    bool positions = true;
    for (size_t i = 0; i < m.size(); i++) {
        fuzz::check(same_key(a.entries[i].key, m[i].key));
        fuzz::check(value::int_of(a.entries[i].value) == m[i].value);
        TavunArray::Found f = a.find(value::to_array_key(a.entries[i].key));
        fuzz::check(f.found && f.position == i);
        if (type_code(m[i].key) != TAVUN_T_INT || value::int_of(m[i].key) != static_cast<int64_t>(i)) positions = false;
    }
    fuzz::check((a.packed != 0) == positions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    TavunArray* a = value::array_block(value::from_array(TavunArray::with_capacity(0)));
    std::vector<Item> m;
    int64_t next_free = 0;
    int64_t counter = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i] % 8, arg = data[i + 1];
        const int64_t v = counter++;
        Pval k = key_for(arg);
        switch (op) {
            case 0:
            case 1: {
                a->set(k, value::integer(v));
                long p = find(m, k);
                if (p >= 0) {
                    m[static_cast<size_t>(p)].value = v;
                } else {
                    m.push_back({k, v});
                    if (type_code(k) == TAVUN_T_INT && value::int_of(k) >= next_free)
                        next_free = TavunArray::next_after(value::int_of(k));
                }
                break;
            }
            case 2:
                a->push(value::integer(v));
                m.push_back({value::integer(next_free), v});
                next_free = TavunArray::next_after(next_free);
                break;
            case 3: {
                // A key present in the array (by position), or one that is not.
                Pval key = m.empty() || arg & 1 ? k : m[(arg >> 1) % m.size()].key;
                long p = find(m, key);
                fuzz::check(a->remove(key) == (p >= 0));
                if (p >= 0) m.erase(m.begin() + p);
                break;
            }
            case 4: {
                Pval got = a->pop();
                if (m.empty()) {
                    fuzz::check(type_code(got) == TAVUN_T_NULL);
                    break;
                }
                fuzz::check(value::int_of(got) == m.back().value);
                m.pop_back();
                bool any = false;
                int64_t max = 0;
                for (const Item& it : m)
                    if (type_code(it.key) == TAVUN_T_INT && (!any || value::int_of(it.key) > max)) {
                        max = value::int_of(it.key);
                        any = true;
                    }
                next_free = any ? TavunArray::next_after(max) : 0;
                break;
            }
            case 5:
            case 6: {
                if (op == 5) {
                    if (m.empty()) break;
                    fuzz::check(value::int_of(a->shift()) == m.front().value);
                    m.erase(m.begin());
                } else {
                    a->unshift(value::integer(v));
                    m.insert(m.begin(), {value::integer(0), v});
                }
                int64_t n = 0;
                for (Item& it : m)
                    if (type_code(it.key) == TAVUN_T_INT) it.key = value::integer(n++);
                next_free = n;
                break;
            }
            default:
                a = value::array_block(value::from_array(a->clone()));
                break;
        }
        check_same(*a, m, next_free);
    }
    return 0;
}
