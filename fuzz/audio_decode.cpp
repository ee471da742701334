// Whole-file audio decoding over arbitrary bytes (through an in-memory
// file): the WAVE, PCM AVI, MP4-family sound track (with its edit list) and
// MP3 paths. Every decode ends without a crash, and a decoded file always
// has a sample rate and at least one channel (its consumers divide by both).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.h"
#include "media_tools/audio.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    int fd = ::memfd_create("audio", 0);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == ssize_t(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        auto pcm = media_tools::decode_audio(path);
        if (pcm) fuzz::check(pcm->sample_rate != 0 && pcm->channels != 0);
    }
    ::close(fd);
    return 0;
}
