// Exact substring search in time linear in the text, for needles that come
// from outside input (a multipart boundary of 60 KB): Crochemore and
// Perrin's two-way algorithm. The needle is split once at its critical
// factorisation; a search then compares each text byte at most twice, plus
// the needle's length once, and keeps constant state. A search finds what a
// comparison of the needle at every position finds: the first occurrence at
// or after the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavun::support {

class TwoWay {
public:
    explicit TwoWay(std::string_view needle);

    // The first occurrence of the needle in `text` at or after `from`, or
    // npos; an empty needle is found at `from` (npos past the end). Adds
    // the bytes compared to `compared`.
    size_t find(std::string_view text, size_t from, uint64_t& compared) const;

    const std::string& needle() const { return needle_; }

private:
    std::string needle_;
    size_t split_ = 0;      // the left half is needle_[0, split_)
    size_t period_ = 1;     // the shift after a match of the right half
    bool periodic_ = false; // the left half repeats at the period
};

}  // namespace tavun::support
