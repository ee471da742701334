// The coded-size reader of HEIC and AVIF pictures (the HEVC sequence
// parameter set and the AV1 sequence header, in a configuration record and
// in an item's data of several extents): whatever the bytes, it ends within
// its step budget and a size it reads fits the fields it came from.
// Input: a byte choosing hvcC (even) or av1C (odd), a byte giving the
// extents (up to 8, cut evenly), a 2-byte big-endian length of the record,
// the record, then the data.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "image_codec/codec.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const bool hevc = data[0] % 2 == 0;
    const size_t parts = data[1] % 8 + 1, record_size = size_t(data[2]) << 8 | data[3];
    const std::string_view record = in.substr(4, record_size);
    const std::string_view rest = in.substr(4 + record.size());
    std::vector<std::string_view> extents;
    for (size_t i = 0, step = rest.size() / parts + 1; i < rest.size(); i += step) extents.push_back(rest.substr(i, step));
    size_t budget = size + 1024;
    const auto got = image_codec::system::coded_size(hevc ? "hvcC" : "av1C", record, extents, budget);
    // HEVC's ue(v) gives at most 2^33 - 2, AV1's fields at most 2^16.
    if (got && (got->width > (uint64_t{1} << 33) || got->height > (uint64_t{1} << 33))) std::abort();
    if (got && !hevc && (got->width > 65536 || got->height > 65536)) std::abort();
    return 0;
}
