// The MP3 sniff, scan and decoder over arbitrary bytes: tags, frame search
// and resynchronisation, the Xing/Info/VBRI frame, side information, the bit
// reservoir, scale factors and Huffman codes; every listed frame lies inside
// the buffer, and a decoded frame gives 576 samples per granule and channel.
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
    if (auto pcm = mp3::decode_file(in.data(), in.size()))
        if (pcm->channels != 1 && pcm->channels != 2) std::abort();
    mp3::Mp3Decoder decoder;
    size_t at = 0;
    while (at < in.size()) {
        auto out = decoder.decode_frame(in.data() + at, in.size() - at);
        if (out.consumed == 0 || out.consumed > in.size() - at) std::abort();
        if (out.pcm.size() % 576 != 0 || out.pcm.size() > 2304) std::abort();
        at += out.consumed;
    }
    uint64_t free_format = 0;
    auto [offset, length] = mp3::find_frame(in.data(), in.size(), free_format);
    if (length != 0 && offset + length > size) std::abort();
    return 0;
}
