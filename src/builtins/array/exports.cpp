// Exported array builtins and sorts. Each runs inside the boundary, so an
// errors::Raise or a callback's exception is raised to compiled code only
// after every native frame (copies, vectors) is gone.
#include "builtins/array/builtins.h"
#include "builtins/array/sort.h"
#include "cow/cow.h"
#include "cow/seam.h"
#include "errors/errors.h"
#include "value/array.h"
#include "tavun.h"

using namespace tavun;
using cow::seam::boundary;

namespace tavun::builtins {

// count and sizeof share count_function and differ in the name passed, which the TypeError puts in
// its message.
Pval count_value(Pval v, Pval mode) { return count_function("count", v, mode); }
Pval sizeof_value(Pval v, Pval mode) { return count_function("sizeof", v, mode); }

// Shares one search with in_array_value; the key_result flag picks between a key and a bool as the
// answer. A match at key 0 comes back as int 0, so callers must tell it from false by type.
Pval array_search_value(Pval needle, Pval haystack, Pval strict) {
    return array_search(needle, haystack, strict, true, "array_search");
}
Pval in_array_value(Pval needle, Pval haystack, Pval strict) {
    return array_search(needle, haystack, strict, false, "in_array");
}

// Packs the arguments into one list array in the order given, since merge_list takes its inputs as
// a single block.
Pval array_merge_values(const Pval* args, uint32_t count) {
    TavunArray list = TavunArray::with_capacity(count);
    for (uint32_t i = 0; i < count; i++) list.push(args[i]);
    Pval pack = value::from_array(list);
    return cow::merge_list(value::array_block(pack));
}

// Maps each flag or callback sort to its SortSpec: the name for errors, the side compared, the
// order, and whether keys are replaced by 0..n-1. Just sort, rsort and usort renumber; the others
// keep each key with its value.
Pval sort_by_name(Sort which, Pval array, Pval arg) {
    switch (which) {
        case Sort::sort: return sort_array(array, arg, {"sort", Side::Value, Order::Ascending, true});
        case Sort::rsort: return sort_array(array, arg, {"rsort", Side::Value, Order::Descending, true});
        case Sort::usort: return sort_array(array, arg, {"usort", Side::Value, Order::Callback, true});
        case Sort::asort: return sort_array(array, arg, {"asort", Side::Value, Order::Ascending, false});
        case Sort::arsort: return sort_array(array, arg, {"arsort", Side::Value, Order::Descending, false});
        case Sort::uasort: return sort_array(array, arg, {"uasort", Side::Value, Order::Callback, false});
        case Sort::ksort: return sort_array(array, arg, {"ksort", Side::Key, Order::Ascending, false});
        case Sort::krsort: return sort_array(array, arg, {"krsort", Side::Key, Order::Descending, false});
        case Sort::uksort: return sort_array(array, arg, {"uksort", Side::Key, Order::Callback, false});
        // The natural sorts take no flags or callback, so they leave the switch and go to the
        // two-argument overload, dropping arg.
        case Sort::natsort:
        case Sort::natcasesort: break;
    }
    return sort_by_name(which, array);
}

// Every value but natcasesort takes the natsort path, so only the two natural sorts may be passed
// here directly.
Pval sort_by_name(Sort which, Pval array) {
    if (which == Sort::natcasesort) return nat_sort_array(array, true, "natcasesort");
    return nat_sort_array(array, false, "natsort");
}

}  // namespace tavun::builtins

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/array.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_fn_array_keys(Pval array, Pval filter_value, Pval strict) {
    // Only an absent filter means all keys; a null filter is still a value to search for and goes
    // to keys_matching.
    if (type_code(filter_value) == TAVUN_T_ABSENT) return cow::keys(array);
    return boundary([&] { return builtins::keys_matching(array, filter_value, cow::seam::truthy(strict)); });
}

TAVUN_API Pval tavun_fn_array_map(Pval callback, Pval array) {
    return boundary([&] { return builtins::array_map(callback, array); });
}
TAVUN_API Pval tavun_fn___tavun_array_multisort(const Pval* args, uint32_t count) {
    // A null args pointer forces the count to 0, so array_multisort is not told of arguments it
    // cannot read.
    return boundary([&] { return builtins::array_multisort(args, args ? count : 0); });
}
TAVUN_API Pval tavun_fn___tavun_defined_vars(Pval table) {
    return boundary([&] { return builtins::defined_vars(table); });
}
TAVUN_API Pval tavun_fn___tavun_extract_count(Pval array) {
    return boundary([&] { return builtins::extract_count(array); });
}
// The flags' int form and the name's key form may run script code (an
// object's cast hook or string conversion): under the boundary.
TAVUN_API Pval tavun_fn___tavun_extract_get(Pval array, Pval name, Pval current, Pval flags) {
    return boundary([&] { return builtins::extract_get(array, name, current, flags); });
}

}  // extern "C"
