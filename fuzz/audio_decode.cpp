// Whole-file audio decoding over arbitrary bytes (through an in-memory
// file): the WAVE, PCM AVI, MP4-family sound track (with its edit list) and
// MP3 paths. Every decode ends without a crash, and a decoded file always
// has a sample rate and at least one channel (its consumers divide by both).
// The audio played as it is decoded has the laid-out audio's format, given
// first, and no more samples than it.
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

// Counts the played samples: played audio is not bounded by the one
// buffer's budget, so it is not held, and an edit played after one that
// went back starts from its codec's pre-roll with a new decoder, so its
// samples match the laid-out ones only within the decoder's convergence
// (and a decoder that makes fewer samples after the seek plays fewer).
// A play is cut after PLAYED_MOST samples by an exception of the target's
// own, which the player's frames pass as they pass an allocation failure:
// a few bytes of one-byte Opus packets are hours of audio, which would take
// one input past the fuzzer's time-out without reaching anything new.
constexpr uint64_t PLAYED_MOST = uint64_t{1} << 23;
struct Enough {};
struct Collect final : media_tools::PcmSink {
    bool begun = false;
    uint64_t count = 0;
    media_tools::PcmFormat format;
    void begin(media_tools::PcmFormat f, std::optional<uint64_t>) override {
        fuzz::check(!begun);
        begun = true;
        format = f;
    }
    void add(const int16_t*, size_t n) override {
        fuzz::check(begun);
        count += n;
        if (count > PLAYED_MOST) throw Enough{};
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
        support::TextResult<media_tools::PcmFormat> format = support::fail(std::string("cut"));
        try {
            format = media_tools::play_audio(path, played);
        } catch (const Enough&) {
            ::close(fd);
            return 0;
        }
        if (format) fuzz::check(played.begun && format->sample_rate == played.format.sample_rate &&
                                format->channels == played.format.channels);
        if (pcm && format)
            fuzz::check(pcm->sample_rate == format->sample_rate && pcm->channels == format->channels &&
                        played.count <= pcm->samples.size());
    }
    ::close(fd);
    return 0;
}
