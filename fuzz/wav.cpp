// The WAV reader over arbitrary bytes: samples or an error text, never a
// crash; what it reads (a rate and channels that are not 0) encodes to a
// file that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "device/wav.h"

using namespace tavun::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = wav::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (auto* pcm = std::get_if<wav::Pcm>(&r)) {
        if (pcm->rate == 0 || pcm->channels == 0) std::abort();
        auto back = wav::decode(wav::encode(pcm->samples, pcm->rate, pcm->channels));
        auto* again = std::get_if<wav::Pcm>(&back);
        if (!again || again->samples != pcm->samples || again->rate != pcm->rate || again->channels != pcm->channels)
            std::abort();
    }
    return 0;
}
