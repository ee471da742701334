// First-set analysis of the node tree: the code points below 256 a match can
// begin with, whether every match is anchored at the subject's start, and a
// code point every match must contain.
#pragma once

#include <cstdint>

#include "pcre/pcre.h"

namespace tavun::pcre {

// First code points: the set of code points below 256 a match can begin with.
struct FirstSet {
    uint64_t bits[4] = {0, 0, 0, 0};
    void add(uint32_t c) { bits[c >> 6] |= 1ull << (c & 63); }
};

// Returns false when the node can begin with anything (or with a code point
// of 256 and above); `empty` says whether it can match the empty string.
bool first_of(const Regex& re, const Node& n, FirstSet& set, bool& empty);

// Whether every match of the node begins at the subject's start.
bool starts_anchored(const Node& n);

// A code point every match of the node consumes (outside lookarounds, so at
// or after the match's start): the last such literal of a sequence, folded
// when `caseless`. False when no literal is certain.
bool required_of(const Regex& re, const Node& n, uint32_t& cp, bool& caseless);

}  // namespace tavun::pcre
