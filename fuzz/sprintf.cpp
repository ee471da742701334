// The sprintf engine on arbitrary formats with a fixed set of values: it
// either returns text or raises a PHP error, and never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors/errors.h"
#include "format/format.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view format(reinterpret_cast<const char*>(data), size);
    const Pval values[] = {value::integer(-42), value::floating(1234.5678), value::from_str("text"),
                           value::floating(-0.0), value::integer(INT64_MIN), value::floating(1e300)};
    try {
        (void)format::php_sprintf(format, values);
    } catch (const errors::Raise&) {
    }
    return 0;
}
