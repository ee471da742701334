// support/work_count: counts of work for cost tests. A module keeps a count
// of one kind of work it does (glyph pixels visited, names compared,
// characters scanned) where that work is done, and a test bounds how the
// count grows with the input: a measure of cost that does not depend on the
// machine. A count belongs to the thread doing the work (a test's work runs
// on its thread, and other threads' work never mixes in) and costs one add.
#pragma once

#include <cstdint>

namespace tavun::support {

struct WorkCount {
    uint64_t n = 0;
    void add(uint64_t k = 1) { n += k; }
};

// Key equality for a hashed set or map that counts each comparison of two
// keys in `count`: the probes its lookups make.
template <class Key, WorkCount& (*count)()>
struct CountingEqual {
    bool operator()(const Key& a, const Key& b) const {
        count().add();
        return a == b;
    }
};

}  // namespace tavun::support
