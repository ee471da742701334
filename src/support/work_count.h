// Counters of the work done on outside input, for cost tests that count
// rather than time: each parser, search or layout whose cost must stay
// linear in its input adds what it visited, compared or copied to its row.
// A call keeps its tally in a local and adds it once, so hot loops stay
// plain; the rows are relaxed atomics, readable from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavun::support::work {

enum Kind : unsigned {
    DBUS_VALUES,        // D-Bus values read (containers and their elements)
    MP4_SAMPLES,        // samples a file's tables and fragments made
    MP4_SAMPLE_COPIES,  // samples moved when a track's list grew
    MP4_LOOKUPS,        // entries compared to find a fragment's track and defaults
    SDP_PROBES,         // entries compared to find a candidate or a payload type
    MULTIPART_BYTES,    // bytes compared by the multipart delimiter search
    HTTP2_QUEUE,        // entries of the HTTP/2 answer queue visited
    LAYOUT_CHILDREN,    // child entries visited by the row and column layout
    PRINT_PAGES,        // page rasters drawn for printing
    KINDS
};

inline std::atomic<uint64_t> counts[KINDS];

inline void add(Kind k, uint64_t n) {
    if (n) counts[k].fetch_add(n, std::memory_order_relaxed);
}

inline uint64_t read(Kind k) { return counts[k].load(std::memory_order_relaxed); }

// The work of one kind that `f` did.
template <class F>
uint64_t of(Kind k, F&& f) {
    const uint64_t before = read(k);
    f();
    return read(k) - before;
}

}  // namespace tavun::support::work
