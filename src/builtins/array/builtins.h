// builtins/array: array_filter, array_map, array_search, in_array,
// array_splice, array_multisort and the get_defined_vars / extract helpers.
//
// Results are new arrays in new blocks; inputs are never modified. Element
// arrays placed in a result are marked shared. Builtins with by-reference
// array parameters (array_splice, array_multisort) return a list holding the
// new contents; compiled code stores them back. Callbacks run through the
// program's call guard; what they raise propagates after the partial result
// is dropped.
#pragma once

#include <cstdint>

#include "value/pval.h"

namespace tavun::builtins {

Pval array_filter(Pval array, Pval callback, Pval mode);
Pval array_map(Pval callback, Pval array);
Pval array_map_v(const Pval* args, uint32_t count);
// array_search (key_result true: the key or false, TypeError for a non-array
// haystack) and in_array (bool, false for a non-array haystack).
Pval array_search(Pval needle, Pval haystack, Pval strict, bool key_result, const char* name);
// [0 => kept entries with the replacement, 1 => removed entries].
Pval array_splice(Pval array, Pval offset, Pval length, Pval replacement);
// [true, then each argument: sorted arrays and the flags as given].
Pval array_multisort(const Pval* args, uint32_t count);
Pval defined_vars(Pval table);
Pval extract_count(Pval array);
Pval extract_get(Pval array, Pval name, Pval current, Pval flags);

}  // namespace tavun::builtins
