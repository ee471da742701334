// builtins/array sorting: the sort builtins' comparisons and drivers.
//
// Every sort works on a private copy of the argument (the argument is never
// changed) with a stable sort, and returns the reordered array in a new block
// for compiled code to store back into the variable. The element arrays of
// the copy are marked shared first, so writing a nested element of the
// result never changes the source.
//
// The comparison is a seam: the drivers take any callable `less(a, b)` over
// the compared sides, so the flag comparisons, user callbacks and natural
// order share one driver. The orders themselves (by flags, by a callback)
// are builtins::compare_by_flags and builtins::compare_by_callback (sort_order.h). A user callback runs through the program's call
// guard; an exception it raises unwinds the sort (the copy is freed) and is
// re-raised from the exported boundary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "value/array.h"
#include "value/pval.h"

namespace tavun::builtins {

enum class Side { Value, Key };
enum class Order { Ascending, Descending, Callback };

struct SortSpec {
    const char* name;
    Side side;
    Order order;
    bool renumber;
};

// The drivers of sort, rsort, usort, asort, arsort, uasort, ksort, krsort and
// uksort: `arg` is the flags (flag sorts) or the callable (callback sorts).
Pval sort_array(Pval array, Pval arg, const SortSpec& spec);
Pval nat_sort_array(Pval array, bool case_insensitive, const char* name);
Pval shuffle(Pval array);

// The sorts by name (include/tavun/fn/array.def): the flags or callback
// sorts, and natsort and natcasesort.
enum class Sort { sort, rsort, asort, arsort, ksort, krsort, usort, uasort, uksort, natsort, natcasesort };
Pval sort_by_name(Sort which, Pval array, Pval arg);
Pval sort_by_name(Sort which, Pval array);

// Stable-sorts entries [first, last) by `less` over the chosen side. An
// exception from `less` leaves the range unspecified (callers sort copies and
// drop them then).
template <class Less>
void sort_entries(Entry* first, Entry* last, Side side, Less&& less) {
    if (last - first < 2) return;
    if (side == Side::Value)
        std::stable_sort(first, last, [&](const Entry& x, const Entry& y) { return less(x.value, y.value); });
    else
        std::stable_sort(first, last, [&](const Entry& x, const Entry& y) { return less(x.key, y.key); });
}

}  // namespace tavun::builtins
