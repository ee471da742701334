// AMF0 decoding over arbitrary bytes: the cursor never passes the input,
// and what decodes encodes to bytes that decode to the same values.
#include <cstdint>

#include "common.h"
#include "stream/flv.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    size_t cursor = 0;
    if (stream::flv::decode(data, size, cursor)) fuzz::check(cursor <= size);
    const auto values = stream::flv::decode_all(data, size);
    const auto wire = stream::flv::encode_all(values);
    const auto again = stream::flv::decode_all(wire);
    fuzz::check(again.size() == values.size());
    fuzz::check(stream::flv::encode_all(again) == wire);
    return 0;
}
