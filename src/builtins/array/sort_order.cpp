// The orders of the sort built-ins: by flags and by a user callback.
#include <string>

#include "builtins/array/sort_order.h"
#include "builtins/array/util.h"
#include "ops/operators.h"
#include "value/convert.h"

namespace tavun::builtins {

int compare_by_flags(int64_t flags, Pval a, Pval b) {
    switch (sort_mode(flags)) {
        case SORT_NUMERIC: return compare_floats(value::to_float(a), value::to_float(b));
        case SORT_STRING:
            // Two strings are compared through their own bytes, which skips the string conversion
            // that other types need.
            if (value::is_string(a) && value::is_string(b))
                return compare_bytes(value::string_bytes(a), value::string_bytes(b));
            return compare_bytes(value::string_arg(a), value::string_arg(b));
        default: {
            ops::Cmp r = ops::php_compare(a, b);
            // Uncomparable pairs count as ties, so a stable sort gives neither of them precedence
            // over the other.
            return r == ops::Cmp::UNCOMPARABLE ? 0 : static_cast<int>(r);
        }
    }
}

int compare_by_callback(Pval callback, Pval a, Pval b) {
    Pval args[2] = {a, b};
    int64_t r = value::to_int(builtins::call_callback(callback, args, 2));
    // Reduces the result to its sign, so a callback returning 7 gives 1 and one returning -3 gives
    // -1.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace tavun::builtins
