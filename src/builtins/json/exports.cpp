#include <string>

#include "callable/callable.h"
#include "gc/native_borrow.h"
#include "builtins/json/json.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_fn_json_decode(Pval text, Pval assoc, Pval depth, Pval flags) {
    return callable::boundary(
        [&] { return gc::with_native_borrow([&] { return builtins::json_decode_full(text, assoc, depth, flags); }); });
}

TAVUN_API Pval tavun_json_decode(Pval text, Pval assoc) {
    return gc::with_native_borrow([&] { return builtins::json_decode_short(text, assoc); });
}

TAVUN_API Pval tavun_fn_json_last_error(void) { return value::integer(builtins::json_last_error()); }

TAVUN_API Pval tavun_json_encode(Pval v) {
    return callable::boundary([&] {
        return gc::with_native_borrow([&] {
            std::string out;
            builtins::json_encode_value(v, 0, 0, out);
            return value::from_string(std::move(out));
        });
    });
}

TAVUN_API Pval tavun_json_encode_flags(Pval v, Pval flags) {
    int64_t f = TAVUN_TYPE_CODE(flags) == TAVUN_T_INT ? value::int_of(flags) : 0;
    return callable::boundary([&] { return gc::with_native_borrow([&] { return builtins::json_encode_flags(v, f); }); });
}

}  // extern "C"
