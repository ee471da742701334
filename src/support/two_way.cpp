#include "support/two_way.h"

#include <algorithm>
#include <cstring>

namespace tavun::support {

namespace {

// The maximal suffix of x under the byte order (reversed when `reverse`):
// where it starts, and its period.
void maximal_suffix(const unsigned char* x, size_t m, bool reverse, size_t& start, size_t& period) {
    // `last` is one before the suffix's start (the suffix starts at
    // last + 1), kept as a count from -1 in unsigned arithmetic.
    size_t last = static_cast<size_t>(-1), j = 0, k = 1, p = 1;
    while (j + k < m) {
        const unsigned char a = x[j + k], b = x[last + k];
        if (reverse ? a > b : a < b) {
            j += k;
            k = 1;
            p = j - last;
        } else if (a == b) {
            if (k != p) {
                ++k;
            } else {
                j += p;
                k = 1;
            }
        } else {
            last = j++;
            k = p = 1;
        }
    }
    start = last + 1;
    period = p;
}

}  // namespace

TwoWay::TwoWay(std::string_view needle) : needle_(needle) {
    const size_t m = needle_.size();
    if (m == 0) return;
    const auto* x = reinterpret_cast<const unsigned char*>(needle_.data());
    size_t s1, p1, s2, p2;
    maximal_suffix(x, m, false, s1, p1);
    maximal_suffix(x, m, true, s2, p2);
    // The critical factorisation: the later of the two maximal suffixes.
    if (s1 > s2) {
        split_ = s1;
        period_ = p1;
    } else {
        split_ = s2;
        period_ = p2;
    }
    periodic_ = period_ + split_ <= m && std::memcmp(x, x + period_, split_) == 0;
    if (!periodic_) period_ = std::max(split_, m - split_) + 1;
}

size_t TwoWay::find(std::string_view text, size_t from, uint64_t& compared) const {
    const size_t m = needle_.size(), n = text.size();
    if (from > n) return std::string_view::npos;
    if (m == 0) return from;
    if (m > n - from) return std::string_view::npos;
    const auto* x = reinterpret_cast<const unsigned char*>(needle_.data());
    const auto* y = reinterpret_cast<const unsigned char*>(text.data());
    const size_t l = split_;
    uint64_t count = 0;
    size_t found = std::string_view::npos;
    // The right half is compared left to right from the split, then the
    // left half right to left. For a periodic needle, `memory` bytes of
    // the needle's start are known to match after a shift by the period.
    size_t memory = 0;
    for (size_t j = from; j <= n - m;) {
        size_t i = periodic_ ? std::max(l, memory) : l;
        while (i < m && (++count, x[i] == y[i + j])) ++i;
        if (i < m) {
            j += i - l + 1;
            memory = 0;
            continue;
        }
        const size_t floor = periodic_ ? memory : 0;
        size_t left = l;  // bytes of the left half still to compare, from the right
        while (left > floor && (++count, x[left - 1] == y[left - 1 + j])) --left;
        if (left <= floor) {
            found = j;
            break;
        }
        j += period_;
        if (periodic_) memory = m - period_;
    }
    compared += count;
    return found;
}

}  // namespace tavun::support
