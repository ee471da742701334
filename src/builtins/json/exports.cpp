/*
 * Exposes the JSON functions to scripts, by name and as C entry points. The encoding and decoding
 * entries unpack their arguments and run the work inside gc::with_native_borrow; the C encode
 * entries also wrap that in callable::boundary. Error state is shared with the writer and decoder
 * through json_last_error().
 */
#include <string>

#include "callable/callable.h"
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "builtins/json/json.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;

namespace tavun::builtins {

// json_encode($value, $flags, $depth) by name: the compiled-code entries
// take no depth.
Pval json_encode_by_name(Pval v, Pval flags, Pval depth) {
    // Flags that aren't an int are converted, so the string "128" counts as 128.
    const int64_t f = type_code(flags) == TAVUN_T_INT ? value::int_of(flags) : value::to_int(flags);
    int64_t d = JSON_DEFAULT_DEPTH;
    if (type_code(depth) != TAVUN_T_ABSENT) d = value::to_int(depth);
    return gc::with_native_borrow([&] { return json_encode_flags(v, f, d); });
}

// Arguments pass through untouched because json_decode_full itself tells absent ones from given
// ones.
Pval json_decode_by_name(Pval text, Pval assoc, Pval depth, Pval flags) {
    return gc::with_native_borrow([&] { return json_decode_full(text, assoc, depth, flags); });
}

}  // namespace tavun::builtins

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/json.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_json_decode(Pval text, Pval assoc) {
    return gc::with_native_borrow([&] { return builtins::json_decode_short(text, assoc); });
}

TAVUN_API Pval tavun_fn_json_last_error(void) { return value::integer(builtins::json_last_error()); }

TAVUN_API Pval tavun_json_encode(Pval v) {
    return callable::boundary([&] {
        return gc::with_native_borrow([&] {
            support::HugeString out;
            builtins::json_encode_value(v, 0, 0, out);
            return value::from_bytes(out);
        });
    });
}

TAVUN_API Pval tavun_json_encode_flags(Pval v, Pval flags) {
    // Unlike the by-name form, flags of another type count as 0 here, without conversion.
    int64_t f = TAVUN_TYPE_CODE(flags) == TAVUN_T_INT ? value::int_of(flags) : 0;
    return callable::boundary([&] { return gc::with_native_borrow([&] { return builtins::json_encode_flags(v, f); }); });
}

}  // extern "C"
