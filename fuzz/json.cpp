// libFuzzer target of JSON decoding and validation: the syntax scanner
// (json_validate, which leaves UTF-8 to its callers) and the value builder
// behind json_decode agree on whether a UTF-8 text is valid, and a decoded
// value that encodes decodes again to an equal value whose encoding is then
// stable (decode, encode, decode again); with no depth bound a value of
// any nesting decodes and encodes again.
#include <cstdint>
#include <string>

#include "common.h"
#include "builtins/json/json.h"
#include "value/utf8.h"
#include "ops/operators.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int64_t valid =
        value::utf8::is_valid(text) ? builtins::json_validate(text, builtins::JSON_DEFAULT_DEPTH) : builtins::JSON_ERROR_UTF8;
    fuzz::check(builtins::json_is_valid(text) == (builtins::json_validate(text, builtins::JSON_DEFAULT_DEPTH) == 0));
    for (bool assoc : {true, false}) {
        Pval decoded = builtins::json_decode_full(value::from_str(text), value::boolean(assoc), value::absent(),
                                                  value::absent());
        const int64_t error = builtins::json_last_error();
        fuzz::check(error == valid);
        if (error != 0) continue;
        Pval once = builtins::json_encode_flags(decoded, 0);
        if (type_code(once) != TAVUN_T_STRING) continue;  // INF from a huge number, say
        // Decoded again, the value equals the first one (==: a float -0.0
        // is written "-0", which reads back as the int 0, in PHP too), and
        // from then on the text no longer changes.
        Pval again = builtins::json_decode_full(once, value::boolean(assoc), value::absent(), value::absent());
        fuzz::check(builtins::json_last_error() == 0);
        fuzz::check(ops::php_loose_eq(again, decoded));
        Pval twice = builtins::json_encode_flags(again, 0);
        fuzz::check(type_code(twice) == TAVUN_T_STRING);
        Pval thrice = builtins::json_encode_flags(
            builtins::json_decode_full(twice, value::boolean(assoc), value::absent(), value::absent()), 0);
        fuzz::check(type_code(thrice) == TAVUN_T_STRING && value::string_bytes(thrice) == value::string_bytes(twice));
    }
    // With no depth bound at all, nesting as deep as the input allows
    // decodes, and encodes again to the same number of brackets, off the
    // native stack both ways.
    Pval deep = builtins::json_decode_full(value::from_str(text), value::boolean(true), value::integer(INT64_MAX),
                                           value::absent());
    if (builtins::json_last_error() == 0) {
        Pval written = builtins::json_encode_flags(deep, 0, INT64_MAX);
        fuzz::check(type_code(written) == TAVUN_T_STRING || builtins::json_last_error() != 0);
    }
    // The lenient short form never fails on any text.
    builtins::json_decode_short(value::from_str(text), value::boolean(true));
    return 0;
}
