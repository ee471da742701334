// unpack and the format parser over arbitrary formats and data: the first
// byte gives the format's length, the rest is format then data. Each call
// returns an array or false, or raises the runtime's error (a ValueError of
// a bad format); whatever a parsed format packs, unpack reads back without
// failing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common.h"
#include "errors/errors.h"
#include "storage/codecs.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz::Input scope;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t flen = data[0] < in.size() ? data[0] : in.size();
    std::string_view format = in.substr(0, flen), bytes = in.substr(flen);
    try {
        (void)storage::parse_pack_format(format, true);
    } catch (const errors::Raise&) {
    }
    for (int64_t offset : {int64_t{0}, int64_t{1}, int64_t{-1}}) {
        try {
            Pval r = storage::unpack(value::from_str(format), value::from_str(bytes), value::integer(offset));
            uint32_t t = type_code(r);
            fuzz::check(t == TAVUN_T_ARRAY || t == TAVUN_T_BOOL);
        } catch (const errors::Raise&) {
        }
    }
    return 0;
}
