// builtins/array: the array built-ins of PHP: count and sizeof by name,
// array_keys with a filter, array_filter, array_map, array_search, in_array,
// array_splice, array_multisort, the sorts (builtins/array/sort.h) and the
// get_defined_vars / extract helpers. The copy-on-write entry points they
// build on (tavun_array_*, tavun_share, tavun_count, the internal pointer)
// are the cow module's.
//
// Results are new arrays in new blocks; inputs are never modified. Element
// arrays placed in a result are marked shared. Builtins with by-reference
// array parameters (array_splice, array_multisort) return a list holding the
// new contents; compiled code stores them back. Callbacks run through the
// program's call guard; what they raise propagates after the partial result
// is dropped.
#pragma once

#include <cstdint>
#include <string_view>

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

// count() and sizeof() as PHP's functions: an array (recursively in mode 1)
// or a Countable object; anything else raises the TypeError
// "{name}(): Argument #1 ($value) must be of type Countable|array, X given".
Pval count_function(std::string_view name, Pval v, Pval mode);
// count, sizeof, array_search, in_array and array_merge by name.
Pval count_value(Pval v, Pval mode);
Pval sizeof_value(Pval v, Pval mode);
Pval array_search_value(Pval needle, Pval haystack, Pval strict);
Pval in_array_value(Pval needle, Pval haystack, Pval strict);
Pval array_merge_values(const Pval* args, uint32_t count);
// array_keys($array, $filter_value, $strict): the keys whose values equal the
// filter value (loosely, or identically when strict is true).
Pval keys_matching(Pval v, Pval filter_value, bool strict);

}  // namespace tavun::builtins
