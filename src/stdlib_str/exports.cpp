// The exported entry points of the byte-string built-ins: the table's entries
// (include/tavun/fn/str.def), their work, and the short forms compiled code
// calls. Every body runs through errors::boundary, so a Raise (a ValueError,
// a throwing __toString) becomes a PHP throw only after the C++ frames are
// gone.
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "stdlib_str/builtins.h"
#include "stdlib_str/replace.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
namespace s = tavun::stdlib_str;

namespace tavun::stdlib_str {

Pval explode_value(Pval separator, Pval string, Pval limit) {
    return gc::with_native_borrow([&] { return explode(separator, string, limit); });
}
Pval str_split_value(Pval string, Pval length) {
    return gc::with_native_borrow([&] { return str_split(string, length); });
}
Pval str_getcsv_value(Pval string, Pval separator, Pval enclosure) {
    return gc::with_native_borrow([&] { return str_getcsv(string, separator, enclosure); });
}
Pval trim_value(Pval string, Pval characters) { return trim_chars(string, characters, true, true, "trim"); }
Pval ltrim_value(Pval string, Pval characters) { return trim_chars(string, characters, true, false, "ltrim"); }
Pval rtrim_value(Pval string, Pval characters) { return trim_chars(string, characters, false, true, "rtrim"); }
Pval chop_value(Pval string, Pval characters) { return trim_chars(string, characters, false, true, "chop"); }

Pval str_replace_list(Pval search, Pval replace, Pval subject) {
    return gc::with_native_borrow([&] {
        int64_t count = 0;
        Pval result = str_replace(search, replace, subject, count);
        return value::list_from_values({value::integer(count), result});
    });
}

Pval str_ireplace_list(Pval search, Pval replace, Pval subject) {
    return gc::with_native_borrow([&] {
        int64_t count = 0;
        Pval result = str_ireplace(search, replace, subject, count);
        return value::list_from_values({value::integer(count), result});
    });
}

}  // namespace tavun::stdlib_str

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/str.def"
#include "tavun/rows_end.h"

// A string's length is read without the boundary; anything else goes
// through it.
TAVUN_API Pval tavun_strlen(Pval str) {
    if (value::is_string(str)) return value::integer(static_cast<int64_t>(value::string_length(str)));
    return errors::boundary([&] { return s::strlen(str); });
}

// ---- the short forms ----

TAVUN_API Pval tavun_str_replace(Pval search, Pval replace, Pval subject) {
    return errors::boundary([&]() -> Pval {
        return gc::with_native_borrow([&] {
            int64_t count = 0;
            return s::str_replace(search, replace, subject, count);
        });
    });
}

TAVUN_API Pval tavun_base64_decode(Pval str) {
    return errors::boundary([&] { return s::base64_decode(str, value::absent()); });
}

}  // extern "C"
