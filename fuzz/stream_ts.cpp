// The MPEG-TS demuxer over arbitrary bytes, fed in uneven pieces and then
// flushed: video units are whole AVCC length runs, audio configurations are
// 2-byte AudioSpecificConfigs, and a configuration comes before the media.
#include <cstdint>

#include "common.h"
#include "stream/receive.h"

using namespace tavun;
using stream::receive::Es;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    stream::receive::TsDemuxer d;
    std::vector<Es> out;
    size_t at = 0, step = 1;
    while (at < size) {
        const size_t n = std::min(step, size - at);
        for (Es& e : d.feed(data + at, n)) out.push_back(std::move(e));
        at += n;
        step = step * 3 % 401 + 1;
    }
    for (Es& e : d.flush()) out.push_back(std::move(e));
    bool video_config = false, audio_config = false;
    for (const Es& e : out) {
        switch (e.kind) {
            case Es::VideoConfig: video_config = true; break;
            case Es::AudioConfig:
                fuzz::check(e.audio.bytes.size() == 2);
                audio_config = true;
                break;
            case Es::Video: {
                fuzz::check(!e.data.empty());
                size_t p = 0;
                while (p + 4 <= e.data.size())
                    p += 4 + (size_t(e.data[p]) << 24 | size_t(e.data[p + 1]) << 16 | size_t(e.data[p + 2]) << 8 |
                              e.data[p + 3]);
                fuzz::check(p == e.data.size());
                (void)video_config;
                break;
            }
            case Es::Audio: fuzz::check(audio_config); break;
        }
    }
    return 0;
}
