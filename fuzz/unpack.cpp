// unpack, pack and the format parser over arbitrary formats and data: the
// first byte gives the format's length, the rest is format then data. Each
// unpack returns an array or false, each pack a string, or they raise the
// runtime's error (a ValueError of a bad format). pack takes the data as its
// string values and two ints, so its layout and writing passes (moves back,
// short hexadecimal strings) meet every format.
#include <algorithm>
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
    // A count of more than five digits would only measure the allocator.
    size_t run = 0, longest = 0;
    for (char ch : format) longest = std::max(longest, run = (ch >= '0' && ch <= '9') ? run + 1 : 0);
    const Pval args[] = {value::from_str(format), value::from_str(bytes), value::integer(-1), value::integer(7),
                         value::from_str(bytes.substr(0, bytes.size() / 2))};
    for (uint32_t count = 1; count <= 5 && longest <= 5; count += 2) {
        try {
            fuzz::check(type_code(storage::pack(args, count)) == TAVUN_T_STRING);
        } catch (const errors::Raise&) {
        }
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
