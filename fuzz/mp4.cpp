// The MP4 reader over arbitrary bytes (top-level boxes, movie and fragment
// boxes, sample tables, metadata), and the configuration records over the
// codec payloads it finds: every read ends, stays inside the buffer, the
// samples of all tracks together stay within what the bytes can describe,
// the lists move each sample a bounded number of times as they grow, and the
// bytes a track's samples hold as their own are at most the file's.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mp4/mp4.h"
#include "support/work_count.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read one past the end is caught.
    std::vector<uint8_t> in(data, data + size);
    namespace work = tavun::support::work;
    const uint64_t copies = work::read(work::MP4_SAMPLE_COPIES), lookups = work::read(work::MP4_LOOKUPS);
    auto f = mp4::parse_buffer(in.data(), in.size(), "fuzz.mp4");
    // A fragment's track is found in constant work.
    if (work::read(work::MP4_LOOKUPS) - lookups > 2 * (size + 1)) std::abort();
    if (!f.ok()) return 0;
    // Table entries take at least half a byte each (four-bit sizes), and
    // samples without bytes of their own claim the file's bytes, at least
    // one each, over the whole file; the lists grow geometrically.
    uint64_t total = 0;
    for (const mp4::Track& t : f->tracks) total += t.samples.size();
    if (total > 4 * (size + 1)) std::abort();
    if (work::read(work::MP4_SAMPLE_COPIES) - copies > 2 * total + 1) std::abort();
    for (const mp4::Track& t : f->tracks) {
        // What the samples read as their own stays within the file.
        uint64_t held = 0;
        for (uint32_t n : mp4::held_sizes(t.samples, size)) held += n;
        if (held > size) std::abort();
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
