// Whole-file audio decoding over arbitrary bytes (through an in-memory
// file): the WAVE, PCM AVI, MP4-family sound track (with its edit list) and
// MP3 paths. Every decode ends without a crash, and a decoded file always
// has a sample rate and at least one channel (its consumers divide by both).
// The audio played as it is decoded is the laid-out audio, format first.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "media_tools/audio.h"

using namespace tavun;

namespace {

struct Collect final : media_tools::PcmSink {
    bool begun = false;
    media_tools::PcmFormat format;
    std::vector<int16_t> samples;
    void begin(media_tools::PcmFormat f, std::optional<uint64_t>) override {
        fuzz::check(!begun);
        begun = true;
        format = f;
    }
    void add(const int16_t* s, size_t n) override {
        fuzz::check(begun);
        samples.insert(samples.end(), s, s + n);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    int fd = ::memfd_create("audio", 0);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == ssize_t(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        auto pcm = media_tools::decode_audio(path);
        if (pcm) fuzz::check(pcm->sample_rate != 0 && pcm->channels != 0);
        Collect played;
        auto format = media_tools::play_audio(path, played);
        if (format) fuzz::check(played.begun && format->sample_rate == played.format.sample_rate &&
                                format->channels == played.format.channels);
        if (pcm && format)
            fuzz::check(pcm->sample_rate == format->sample_rate && pcm->channels == format->channels &&
                        pcm->samples == played.samples);
    }
    ::close(fd);
    return 0;
}
