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

// Compares the played samples with the laid-out ones as they come: played
// audio is not bounded by the one buffer's budget, so it is not held.
struct Collect final : media_tools::PcmSink {
    const std::vector<int16_t>* want = nullptr;
    bool begun = false, same = true;
    uint64_t count = 0;
    media_tools::PcmFormat format;
    void begin(media_tools::PcmFormat f, std::optional<uint64_t>) override {
        fuzz::check(!begun);
        begun = true;
        format = f;
    }
    void add(const int16_t* s, size_t n) override {
        fuzz::check(begun);
        for (size_t i = 0; i < n && want; i++) same = same && count + i < want->size() && (*want)[count + i] == s[i];
        count += n;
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
        if (pcm) played.want = &pcm->samples;
        auto format = media_tools::play_audio(path, played);
        if (format) fuzz::check(played.begun && format->sample_rate == played.format.sample_rate &&
                                format->channels == played.format.channels);
        if (pcm && format)
            fuzz::check(pcm->sample_rate == format->sample_rate && pcm->channels == format->channels &&
                        played.same && played.count == pcm->samples.size());
    }
    ::close(fd);
    return 0;
}
