// Exported value constructors and the byte view of a string.
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_pval_null(void) { return value::null(); }
TAVUN_API Pval tavun_pval_bool(bool b) { return value::boolean(b); }
TAVUN_API Pval tavun_pval_int(int64_t i) { return value::integer(i); }
TAVUN_API Pval tavun_pval_float(double d) { return value::floating(d); }

TAVUN_API Pval tavun_pval_string(const char* bytes, size_t len) {
    // A null pointer gives the empty string whatever `len` says.
    if (!bytes || len == 0) return value::empty_string();
    return value::from_str({bytes, len});
}

// An inline string's bytes sit in its payload, so the result points into `*s` and lasts only while
// that value does. No terminator is promised; read `*len` bytes.
TAVUN_API const char* tavun_string_bytes(const Pval* s, size_t* len) {
    if (!s || !value::is_string(*s)) {
        if (len) *len = 0;
        return "";
    }
    std::string_view v = value::string_bytes(*s);
    if (len) *len = v.size();
    return v.data();
}

TAVUN_API Pval tavun_pval_reference(Pval* cell) {
    return Pval{reinterpret_cast<uint64_t>(cell), TAVUN_T_REFERENCE};
}

// `value` is the cell's only field, so this is also the cell's address, which tavun_pval_reference
// can wrap.
TAVUN_API Pval* tavun_ref_new(Pval v) { return &value::ref_new(v)->value; }

}  // extern "C"
