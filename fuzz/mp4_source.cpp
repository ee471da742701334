// The MP4 video source over arbitrary bytes (through an in-memory file),
// with a stand-in H.264 decoder that answers every access unit with a small
// picture carrying its key: the sample reads, the access units built from
// them, the reorder queue, the edit-list times and seeks to any time. Every
// call ends, an access unit is never more than a bounded multiple of the
// file's bytes, and no sample gives more than one frame.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "common.h"
#include "media_decode/sources.h"

using namespace tavun;

namespace {

struct Counts {
    uint64_t units = 0, largest = 0;
};

class StandIn final : public codec::VideoDecoder {
public:
    explicit StandIn(Counts* c) : c_(c) {}
    void skip_picture(int64_t) override {}
    support::TextResult<std::vector<codec::Picture>> decode(const uint8_t*, size_t len, int64_t pts) override {
        c_->units++;
        c_->largest = std::max<uint64_t>(c_->largest, len);
        codec::Picture p;
        p.image.width = 2, p.image.height = 1;
        p.image.pixels = {0xFF000000u, 0xFF000000u};
        p.pts = pts;
        return std::vector<codec::Picture>{std::move(p)};
    }
    support::TextResult<std::vector<codec::Picture>> flush() override { return std::vector<codec::Picture>{}; }
    std::string name() const override { return "stand-in"; }

private:
    Counts* c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    int fd = ::memfd_create("mp4", 0);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == ssize_t(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        Counts counts;
        auto s = media_decode::open_mp4(path, [&](const std::vector<uint8_t>&, const std::vector<uint8_t>&)
                                                   -> support::TextResult<std::unique_ptr<codec::VideoDecoder>> {
            return std::unique_ptr<codec::VideoDecoder>(new StandIn(&counts));
        });
        if (s) {
            // Seek times from the input's last bytes: any 64-bit time.
            uint64_t t = 0;
            if (size >= 8) std::memcpy(&t, data + size - 8, 8);
            uint64_t frames = 0;
            for (uint64_t target : {uint64_t(0), t, t >> 32, uint64_t(UINT64_MAX)}) {
                if (!(*s)->seek(target)) continue;
                for (int i = 0; i < 40; i++) {
                    auto f = (*s)->next_frame();
                    if (f && !*f) break;
                    if (f) frames++;
                }
            }
            fuzz::check(frames <= counts.units);
            fuzz::check(counts.largest <= 8 * (uint64_t(size) + 8));
        }
    }
    ::close(fd);
    return 0;
}
