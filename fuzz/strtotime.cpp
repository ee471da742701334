// libFuzzer target: strtotime and date() formatting over arbitrary bytes,
// with the base and timestamp taken from the input too. Nothing may crash,
// overflow (run with -fsanitize=undefined) or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "datetime/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t base = 0;
    if (size >= 8) {
        std::memcpy(&base, data, 8);
        data += 8;
        size -= 8;
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<int64_t> r = tavun::datetime::strtotime(text, base);
    (void)tavun::datetime::format(text, r ? *r : base, 0, (size & 1) != 0);
    return 0;
}
