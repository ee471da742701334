// filter_var over arbitrary text with every filter it knows and the flag
// bits it reads: validations give the input, a number, a bool, false or
// null; sanitisers give valid UTF-8 that holds no "<" (515) or only digits
// and signs (519).
#include <cstdint>
#include <string>

#include "common.h"
#include "value/pval.h"
#include "value/utf8.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    if (size < 1) return 0;
    int64_t flags = (data[0] & 1 ? 0x8000000 : 0) | (data[0] & 2 ? 0x100000 : 0) | (data[0] & 4 ? 0x200000 : 0);
    Pval s = value::from_str(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    for (int64_t f : {257, 258, 259, 273, 274, 275}) {
        Pval r = tavun_fn_filter_var(s, value::integer(f), value::integer(flags));
        uint32_t t = type_code(r);
        fuzz::check(t == TAVUN_T_NULL || t == TAVUN_T_BOOL || t == TAVUN_T_INT || t == TAVUN_T_FLOAT || t == TAVUN_T_STRING);
    }
    const Pval sanitised = tavun_fn_filter_var(s, value::integer(515), value::absent());
    std::string_view special = value::string_bytes(sanitised);
    fuzz::check(value::utf8::is_valid(special) && special.find('<') == std::string_view::npos);
    Pval digits = tavun_fn_filter_var(s, value::integer(519), value::absent());
    for (char c : value::string_bytes(digits)) fuzz::check((c >= '0' && c <= '9') || c == '+' || c == '-');
    return 0;
}
