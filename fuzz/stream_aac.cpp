// The platform AAC decoder (FFmpeg's here) over arbitrary raw AAC frames:
// the first byte gives the length of an AudioSpecificConfig that follows
// (0 to 7 bytes, 0 for the decoder's default), then frames each behind a
// 2-byte big-endian length, cut to the input. Every frame decodes or is
// refused, and what comes out is whole frames of the decoder's channels.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "common.h"
#include "stream/ffmpeg.h"

using namespace tavun;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // TAVUN_FUZZ_DECODER_THREADS: the decoders' own thread count.
    if (const char* t = std::getenv("TAVUN_FUZZ_DECODER_THREADS")) stream::ffmpeg::set_decoder_threads(std::atoi(t));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    if (size == 0) return 0;
    const size_t asc_len = std::min<size_t>(data[0] % 8, size - 1);
    const std::vector<uint8_t> asc(data + 1, data + 1 + asc_len);
    auto made = codec::aac_decoder(asc);
    if (!made) return 0;
    codec::AudioDecoder& dec = **made;
    for (size_t at = 1 + asc_len; at < size;) {
        size_t len = size - at >= 2 ? size_t(data[at]) << 8 | data[at + 1] : 0;
        at += std::min<size_t>(2, size - at);
        len = std::min(len, size - at);
        auto pcm = dec.decode(data + at, len);
        if (pcm) fuzz::check(dec.channels() != 0 && pcm->size() % dec.channels() == 0);
        at += len;
    }
    return 0;
}
