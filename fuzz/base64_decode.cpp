// base64_decode over arbitrary bytes, lenient and strict: strict success
// implies the same bytes as lenient decoding, and encoding then decoding the
// input gives it back in both modes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "arena/arena.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    arena::begin_request_scope();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Pval text = value::from_str(in);
    Pval lenient = tavun_base64_decode(text);
    Pval strict = tavun_base64_decode_strict(text, value::boolean(true));
    if (type_code(lenient) != TAVUN_T_STRING) std::abort();
    if (type_code(strict) == TAVUN_T_STRING && value::string_bytes(strict) != value::string_bytes(lenient)) std::abort();
    Pval encoded = tavun_base64_encode(text);
    for (Pval strict_flag : {value::absent(), value::boolean(true)}) {
        Pval back = tavun_base64_decode_strict(encoded, strict_flag);
        if (type_code(back) != TAVUN_T_STRING || value::string_bytes(back) != in) std::abort();
    }
    Pval hex = tavun_fn_bin2hex(text);
    Pval raw = tavun_fn_hex2bin(hex);
    if (type_code(raw) != TAVUN_T_STRING || value::string_bytes(raw) != in) std::abort();
    arena::end_request_scope();
    return 0;
}
