// The H.264 helpers and the platform decoder (the fake VideoToolbox reads
// the encoder's I_PCM and P_Skip subset) over arbitrary access units: the
// units stay inside the input, AVCC lengths add up, parameter sets are units
// of their types, and every decoded picture has the stream's size.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common.h"
#include "codec/codec.h"
#include "stream/apple.h"
#include "stream/ffmpeg.h"
#include "stream/h264.h"
#include "stream/stream.h"

using namespace tavun;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // TAVUN_FUZZ_DECODER_THREADS: the decoders' own thread count (0, the
    // default, leaves it to the library).
    if (const char* t = std::getenv("TAVUN_FUZZ_DECODER_THREADS")) stream::ffmpeg::set_decoder_threads(std::atoi(t));
    // Each decoder holds at most 256 MiB of pictures: two decoders at the
    // default 1 GiB, with their tables and the sanitizer's own memory beside
    // them, would pass the fuzzer's memory limit.
    stream::ffmpeg::set_picture_memory(uint64_t{256} << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (std::string_view u : stream::h264::nal_units(in)) {
        fuzz::check(u.data() >= in.data() && u.data() + u.size() <= in.data() + in.size());
        const uint8_t t = stream::h264::nal_type(u);
        if (u.empty() || (t != 7 && t != 8 && t != 9)) total += 4 + u.size();
    }
    fuzz::check(stream::h264::to_avcc(in).size() == total);
    if (auto sets = stream::h264::parameter_sets(in)) {
        fuzz::check(stream::h264::nal_type(stream::h264::view(sets->first)) == 7);
        fuzz::check(stream::h264::nal_type(stream::h264::view(sets->second)) == 8);
        // The input's own parameter sets open a decoder, or are refused.
        auto own = codec::h264_decoder(sets->first, sets->second);
        if (own) (void)(*own)->decode(data, size, 0);
    }
    // A 48 x 32 stream's decoder takes the input as its next access unit.
    // (The platform's encoder and decoder, FFmpeg's here; the target fails
    // at once where they cannot be opened.)
    static std::unique_ptr<codec::VideoDecoder> decoder = [] {
        auto made = stream::video_encoder({48, 32, 25, 100000, 30});
        fuzz::check(made.ok());
        auto enc = std::move(*made);
        image_codec::RgbaImage pic;
        pic.width = 48;
        pic.height = 32;
        pic.pixels.assign(48 * 32, 0xFF336699u);
        const auto key = (*enc->encode(pic, 0, true))[0];
        auto sets = *stream::h264::parameter_sets(stream::h264::view(key.data));
        auto opened = codec::h264_decoder(sets.first, sets.second);
        fuzz::check(opened.ok());
        return std::move(*opened);
    }();
    auto pictures = decoder->decode(data, size, 40000);
    if (pictures)
        // Parameter sets inside the input may change the size (the decoder
        // follows in-band ones): each picture holds its own size's pixels.
        for (const codec::Picture& p : *pictures)
            fuzz::check(p.image.width > 0 && p.image.height > 0 &&
                        p.image.pixels.size() == size_t{p.image.width} * p.image.height);
    return 0;
}
