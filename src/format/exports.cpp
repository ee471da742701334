// The exported entry points of sprintf, vsprintf, sscanf and number_format:
// the table's entries (include/tavun/fn/format.def), their work, and the
// short form tavun_sprintf.
#include "errors/errors.h"
#include "format/format.h"
#include "format/scan.h"
#include "gc/native_borrow.h"
#include "value/convert.h"
#include "tavun.h"
#include "value/array.h"

using namespace tavun;

namespace {

// A separator argument: absent or null takes the default, a string its bytes,
// anything else its string form.
std::string separator(Pval v, const char* fallback) {
    if (value::is_nullish(v)) return fallback;
    return value::string_arg(v);
}

// A conversion that did not match becomes null. INT and FLOAT return from the switch, while STRING
// breaks out to the last return, so the function ends in a return whatever the kind holds.
Pval scan_value(const std::optional<format::ScanValue>& v) {
    if (!v) return value::null();
    switch (v->kind) {
        case format::ScanValue::INT: return value::integer(v->i);
        case format::ScanValue::FLOAT: return value::floating(v->d);
        case format::ScanValue::STRING: break;
    }
    return value::from_str(v->s);
}

}  // namespace

// Has two result shapes, chosen by count. Without references the one element is the list of
// scanned values; with references element 0 is the number assigned and element k + 1 is the new
// value of reference k. args[0] must exist.
Pval format::sscanf_list(const Pval* args, uint32_t count) {
    std::string input = value::string_arg(args[0]);
    std::string fmt = count > 1 ? value::string_arg(args[1]) : std::string();
    format::ScanResult r = format::scan(input, fmt);
    if (count <= 2) {
        bool any = false;
        for (const auto& v : r.results) any = any || v.has_value();
        // Null stands for input that ended before anything was read, as with "" against "%d". A
        // format that records no conversion still gives an empty list.
        if (r.exhausted && !r.results.empty() && !any) return value::list_from_values({value::null()});
        std::vector<Pval> items;
        items.reserve(r.results.size());
        for (const auto& v : r.results) items.push_back(scan_value(v));
        return value::list_from_values({value::list_from_values(std::move(items))});
    }
    uint32_t refs = count - 2;
    // Suppressed conversions leave no entry in the results, so "%*d %d" needs exactly one
    // reference.
    if (refs != r.results.size()) errors::throw_error("ValueError", "Variable is not assigned by any conversion specifiers");
    int64_t assigned = 0;
    std::vector<Pval> out;
    out.reserve(refs + 1);
    // Holds slot 0 for the count, which is known only after the loop.
    out.push_back(value::null());
    for (uint32_t k = 0; k < refs; ++k) {
        const auto& v = r.results[k];
        if (v) ++assigned;
        // A reference whose conversion failed gets its old value back, so the caller can write
        // every slot without losing anything.
        out.push_back(v ? scan_value(v) : args[2 + k]);
    }
    // -1 needs both ended input and nothing assigned: "" against "%d" gives -1, "x" gives 0, and
    // "12" against "%d %d" gives 1.
    out[0] = value::integer(r.exhausted && assigned == 0 ? -1 : assigned);
    return value::list_from_values(std::move(out));
}

namespace tavun::format {

Pval sscanf_value(const Pval* args, uint32_t count) {
    return gc::with_native_borrow([&] { return sscanf_list(args, count); });
}

Pval number_format_value(Pval num, Pval decimals, Pval decimal_separator, Pval thousands_separator) {
    double x = value::to_float(num);
    int64_t d = value::is_nullish(decimals) ? 0 : value::to_int(decimals);
    return value::from_string(
        number_format(x, d, separator(decimal_separator, "."), separator(thousands_separator, ",")));
}

Pval sprintf_list(const Pval* args, uint32_t count) {
    // Kept in a local because the engine reads the format through a view for the whole call. count
    // must be at least 1, or count - 1 would wrap.
    value::PhpBytes f = value::to_php_bytes(args[0]);
    return value::from_string(php_sprintf(f.bytes(), std::span<const Pval>(args + 1, count - 1)));
}

Pval vsprintf_value(Pval format, Pval values) {
    value::PhpBytes f = value::to_php_bytes(format);
    std::vector<Pval> list;
    // Only the values count, in entry order; keys are ignored. Anything but an array leaves the
    // list empty, so a conversion in the format then raises ArgumentCountError.
    if (tavun::type_code(values) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(values);
        list.reserve(a->count());
        for (const Entry& e : a->entries) list.push_back(e.value);
    }
    return value::from_string(php_sprintf(f.bytes(), list));
}

}  // namespace tavun::format

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/format.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_sprintf(Pval format, Pval value1, Pval value2, Pval value3, Pval value4, Pval value5) {
    return errors::boundary([&] {
        const Pval values[5] = {value1, value2, value3, value4, value5};
        return value::from_string(format::short_sprintf(value::to_string_lossy(format), values));
    });
}

}  // extern "C"
