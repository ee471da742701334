// The Debug form of values. The string form and the float texts are the
// conversions' (value/convert.cpp).

#include "objects/object.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::value {

std::string debug_form(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_NULL: return "null";
        case TAVUN_T_BOOL: return v.payload ? "bool(true)" : "bool(false)";
        case TAVUN_T_INT: return "int(" + std::to_string(int_of(v)) + ")";
        case TAVUN_T_FLOAT: return "float(" + float_roundtrip_text(float_of(v)) + ")";
        case TAVUN_T_STRING: return "string(\"" + to_string_lossy(v) + "\")";
        case TAVUN_T_ARRAY: {
            const TavunArray* a = array_block(v);
            return "array(" + std::to_string(a ? a->count() : 0) + ")";
        }
        case TAVUN_T_OBJECT: return objects::debug_form(v);
        default:
            return "Pval(type=" + std::to_string(type_code(v)) + ", payload=" + std::to_string(v.payload) + ")";
    }
}

}  // namespace tavun::value
