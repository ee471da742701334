// The MP4 reader over arbitrary bytes (top-level boxes, movie and fragment
// boxes, sample tables, metadata), and the configuration records over the
// codec payloads it finds: every read ends, stays inside the buffer, and
// every sample list stays within what the bytes can describe.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mp4/mp4.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read one past the end is caught.
    std::vector<uint8_t> in(data, data + size);
    auto f = mp4::parse_buffer(in.data(), in.size(), "fuzz.mp4");
    if (!f.ok()) return 0;
    for (const mp4::Track& t : f->tracks) {
        // Entries that take no bytes are bounded by the input's size.
        if (t.samples.size() > 8 * (size + 1) + (uint64_t(1) << 24)) std::abort();
        (void)t.duration_ms();
        (void)t.bitrate();
        (void)t.media_time(1234);
        (void)t.codec.name();
        const mp4::Bytes& c = t.codec.config;
        auto ps = mp4::avcc_parameter_sets(c);
        for (const auto& s : ps.sps) (void)mp4::sps_size(s);
        (void)mp4::asc_format(c);
        (void)mp4::avcc_to_annexb(c.data(), c.size(), ps.length_size);
        (void)mp4::parse_esds(c.data(), c.size());
    }
    (void)mp4::sps_size(in.data(), in.size());
    (void)mp4::parse_esds(in.data(), in.size());
    return 0;
}
