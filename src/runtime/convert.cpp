#include "runtime/convert.h"

#include <cmath>
#include <cstdlib>

#include "objects/object.h"
#include "value/array.h"

namespace tavun::runtime {

int64_t int_arg(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_BOOL: return v.payload ? 1 : 0;
        case TAVUN_T_INT: return value::int_of(v);
        case TAVUN_T_FLOAT: {
            double d = value::float_of(v);
            if (!std::isfinite(d)) return 0;
            if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
            // Outside the range: the low 64 bits of the truncated value.
            double m = std::fmod(std::trunc(d), 18446744073709551616.0);
            if (m < 0) m += 18446744073709551616.0;
            return static_cast<int64_t>(static_cast<uint64_t>(m));
        }
        case TAVUN_T_STRING: {
            std::string s(value::string_bytes(v));
            const char* p = s.c_str();
            char* end = nullptr;
            long long i = std::strtoll(p, &end, 10);
            // A float prefix ("1e3", "2.5") is truncated, saturating.
            char* fend = nullptr;
            double d = std::strtod(p, &fend);
            if (fend > end && std::isfinite(d)) {
                if (d >= 9223372036854775807.0) return INT64_MAX;
                if (d <= -9223372036854775808.0) return INT64_MIN;
                return static_cast<int64_t>(d);
            }
            return i;
        }
        case TAVUN_T_ARRAY: {
            const TavunArray* a = value::array_block(v);
            return a && a->count() ? 1 : 0;
        }
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return 0;
        default: return 1;
    }
}

bool truthy(Pval v) {
    if (type_code(v) == TAVUN_T_REFERENCE) {
        const RefCell* c = reinterpret_cast<const RefCell*>(v.payload);
        return c && truthy(c->value);
    }
    return objects::truthy(v);  // objects through the cast hook
}

}  // namespace tavun::runtime
