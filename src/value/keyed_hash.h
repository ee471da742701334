// The hash of the standard containers keyed by numbers an outside party
// chooses (the track ids of a file, the addresses of an offer): the array
// index's fold under the per-process secret, so keys that meet in one
// bucket cannot be chosen without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "value/array.h"

namespace tavun {

struct KeyedHash {
    size_t operator()(uint64_t v) const {
        const IndexHashKey& k = index_hash_key();
        return static_cast<size_t>(index_fold(v ^ k.k0, k.k1 | 1));
    }
};

}  // namespace tavun
