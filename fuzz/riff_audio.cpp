// The RIFF walk and the AVI audio-stream search over arbitrary bytes:
// every RIFF item the walk hands out lies inside the buffer, and a found
// audio stream never has a sample rate or channel count of 0 (WAVE files
// have their own target, wav.cpp).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media_tools/audio.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    media_tools::walk_riff(in, 0, in.size(), [&](std::string_view id, std::string_view payload, bool) {
        if (id.size() != 4 || (!payload.empty() && (payload.data() < in.data() ||
                                                     payload.data() + payload.size() > in.data() + in.size())))
            std::abort();
    });
    if (auto avi = media_tools::avi_audio_stream(in))
        if (avi->sample_rate == 0 || avi->channels == 0) std::abort();
    return 0;
}
