// The device JSON reader over arbitrary text: a value or an error text,
// never a crash or a stack overflow; what it reads encodes to text that
// reads back, and from the second round on the text stays the same (the
// first may turn a float -0 into the int 0). Base64 decoding of the same bytes, and
// encoding then decoding them, gives them back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/json.h"

using namespace tavun::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto v = json::decode(in);
    if (auto* d = std::get_if<DVal>(&v)) {
        auto back = json::decode(json::encode(*d));
        if (!std::holds_alternative<DVal>(back)) std::abort();
        std::string text = json::encode(std::get<DVal>(back));
        auto third = json::decode(text);
        if (!std::holds_alternative<DVal>(third) || json::encode(std::get<DVal>(third)) != text) std::abort();
    }
    (void)json::unb64(in);
    if (json::unb64(json::b64(in)) != in) std::abort();
    return 0;
}
