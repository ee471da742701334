// Exported array builtins and sorts. Each runs inside the boundary, so an
// errors::Raise or a callback's exception is raised to compiled code only
// after every native frame (copies, vectors) is gone.
#include "builtins/array/builtins.h"
#include "builtins/array/sort.h"
#include "cow/cow.h"
#include "cow/seam.h"
#include "tavun.h"

using namespace tavun;
using builtins::Order;
using builtins::Side;
using builtins::SortSpec;
using cow::seam::boundary;

namespace {

Pval sort_with(Pval array, Pval arg, const SortSpec& spec) {
    return boundary([&] { return builtins::sort_array(array, arg, spec); });
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_fn_count(Pval v, Pval mode) {
    return boundary([&] { return builtins::count_function("count", v, mode); });
}

TAVUN_API Pval tavun_fn_array_keys(Pval array, Pval filter_value, Pval strict) {
    if (type_code(filter_value) == TAVUN_T_ABSENT) return cow::keys(array);
    return boundary([&] { return builtins::keys_matching(array, filter_value, cow::seam::truthy(strict)); });
}

TAVUN_API Pval tavun_fn_array_filter(Pval array, Pval callback, Pval mode) {
    return boundary([&] { return builtins::array_filter(array, callback, mode); });
}
TAVUN_API Pval tavun_fn_array_map(Pval callback, Pval array) {
    return boundary([&] { return builtins::array_map(callback, array); });
}
TAVUN_API Pval tavun_fn_array_map_v(const Pval* args, uint32_t count) {
    return boundary([&] { return builtins::array_map_v(args, args ? count : 0); });
}
TAVUN_API Pval tavun_fn_array_search(Pval needle, Pval haystack, Pval strict) {
    return boundary([&] { return builtins::array_search(needle, haystack, strict, true, "array_search"); });
}
TAVUN_API Pval tavun_in_array(Pval needle, Pval haystack, Pval strict) {
    return boundary([&] { return builtins::array_search(needle, haystack, strict, false, "in_array"); });
}
TAVUN_API Pval tavun_fn_array_splice(Pval array, Pval offset, Pval length, Pval replacement) {
    return boundary([&] { return builtins::array_splice(array, offset, length, replacement); });
}
TAVUN_API Pval tavun_fn___tavun_array_multisort(const Pval* args, uint32_t count) {
    return boundary([&] { return builtins::array_multisort(args, args ? count : 0); });
}
TAVUN_API Pval tavun_fn___tavun_defined_vars(Pval table) {
    return boundary([&] { return builtins::defined_vars(table); });
}
TAVUN_API Pval tavun_fn___tavun_extract_count(Pval array) {
    return boundary([&] { return builtins::extract_count(array); });
}
TAVUN_API Pval tavun_fn___tavun_extract_get(Pval array, Pval name, Pval current, Pval flags) {
    return builtins::extract_get(array, name, current, flags);
}

TAVUN_API Pval tavun_fn_sort(Pval array, Pval flags) {
    return sort_with(array, flags, {"sort", Side::Value, Order::Ascending, true});
}
TAVUN_API Pval tavun_fn_rsort(Pval array, Pval flags) {
    return sort_with(array, flags, {"rsort", Side::Value, Order::Descending, true});
}
TAVUN_API Pval tavun_fn_usort(Pval array, Pval callback) {
    return sort_with(array, callback, {"usort", Side::Value, Order::Callback, true});
}
TAVUN_API Pval tavun_fn_asort(Pval array, Pval flags) {
    return sort_with(array, flags, {"asort", Side::Value, Order::Ascending, false});
}
TAVUN_API Pval tavun_fn_arsort(Pval array, Pval flags) {
    return sort_with(array, flags, {"arsort", Side::Value, Order::Descending, false});
}
TAVUN_API Pval tavun_fn_uasort(Pval array, Pval callback) {
    return sort_with(array, callback, {"uasort", Side::Value, Order::Callback, false});
}
TAVUN_API Pval tavun_fn_ksort(Pval array, Pval flags) {
    return sort_with(array, flags, {"ksort", Side::Key, Order::Ascending, false});
}
TAVUN_API Pval tavun_fn_krsort(Pval array, Pval flags) {
    return sort_with(array, flags, {"krsort", Side::Key, Order::Descending, false});
}
TAVUN_API Pval tavun_fn_uksort(Pval array, Pval callback) {
    return sort_with(array, callback, {"uksort", Side::Key, Order::Callback, false});
}
TAVUN_API Pval tavun_fn_natsort(Pval array) {
    return boundary([&] { return builtins::nat_sort_array(array, false, "natsort"); });
}
TAVUN_API Pval tavun_fn_natcasesort(Pval array) {
    return boundary([&] { return builtins::nat_sort_array(array, true, "natcasesort"); });
}
TAVUN_API Pval tavun_fn_shuffle(Pval array) {
    return boundary([&] { return builtins::shuffle(array); });
}

}  // extern "C"
