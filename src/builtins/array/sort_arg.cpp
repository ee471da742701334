// The array argument check of the sorts.
#include "builtins/array/sort_order.h"
#include "builtins/array/util.h"
#include "cow/cow.h"

namespace tavun::builtins {

TavunArray array_arg(Pval v, const char* name) {
    if (!cow::is_array(v)) {
        // An array value that is_array rejects has no block to clone, so it is sorted as a new
        // empty array; other types raise the TypeError.
        if (type_code(v) == TAVUN_T_ARRAY) return TavunArray::with_capacity(0);
        builtins::throw_not_array(name, 1, "array", v);
    }
    const TavunArray* a = cow::block_of(v);
    cow::mark_element_arrays_shared(*a);
    return a->clone();
}

}  // namespace tavun::builtins
