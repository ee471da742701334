// The MP3 sniff and scan over arbitrary bytes: tags, frame search and
// resynchronisation, the Xing/Info/VBRI frame; every listed frame lies
// inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mp3/mp3.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    (void)mp3::sniff(in.data(), in.size());
    auto info = mp3::scan(in.data(), in.size());
    if (info)
        for (const auto& [offset, length] : info->frames)
            if (offset + length > size) std::abort();
    uint64_t free_format = 0;
    auto [offset, length] = mp3::find_frame(in.data(), in.size(), free_format);
    if (length != 0 && offset + length > size) std::abort();
    return 0;
}
