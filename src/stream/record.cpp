// Recording a live stream into MP4 and decoding a snapshot of it (record.h).
#include "stream/record.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "codec/codec.h"
#include "mp4/mp4.h"
#include "opus/opus_codec.h"

namespace tavun::stream::receive {

namespace {

using support::fail;

// The probe's packets in order, then the receiver's.
class Replay {
public:
    // Both references must outlive the replay. The buffered packets are moved out as they are
    // read, so the vector cannot be replayed twice.
    Replay(Receive& receiver, std::vector<Es>& buffered) : receiver_(receiver), buffered_(buffered) {}
    Next next() {
        if (at_ < buffered_.size()) return std::optional<Es>(std::move(buffered_[at_++]));
        return receiver_.next();
    }

private:
    Receive& receiver_;
    std::vector<Es>& buffered_;
    size_t at_ = 0;
};

// a - b without overflow.
__int128 diff(int64_t a, int64_t b) { return static_cast<__int128>(a) - b; }

uint32_t clamp_u32(__int128 v) {
    // Saturates instead of wrapping: a gap of 50,000,000 ms is 4,500,000,000 ticks at 90 kHz and
    // becomes 4,294,967,295.
    return v <= 0                                      ? 0u
           : v >= std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                       : static_cast<uint32_t>(v);
}
int32_t clamp_i32(__int128 v) {
    return v <= std::numeric_limits<int32_t>::min()   ? std::numeric_limits<int32_t>::min()
           : v >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                      : static_cast<int32_t>(v);
}
int64_t clamp_i64(__int128 v) {
    return v <= std::numeric_limits<int64_t>::min()   ? std::numeric_limits<int64_t>::min()
           : v >= std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                      : static_cast<int64_t>(v);
}

// The recording length in milliseconds: truncated toward zero, NaN 0, the
// signed 64-bit range saturated.
int64_t length_ms(double seconds) {
    const double ms = seconds * 1000;
    if (std::isnan(ms)) return 0;
    // The bounds are 2^63 as a double. They are tested before the cast because converting a double
    // outside the integer's range is undefined; NaN has to go first, since it would pass both
    // comparisons.
    if (ms >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (ms <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);
}

bool opus_head(const Bytes& b) {
    // The 19 bytes are the smallest OpusHead, and they cover the bytes 9 to 11 that `record_from`
    // reads once this returns true.
    return b.size() >= 19 && std::string_view(reinterpret_cast<const char*>(b.data()), 8) == "OpusHead";
}

struct PendingSample {
    // A picture is held here until the next one arrives, because its duration is the distance
    // between their decoding times.
    Bytes data;
    int64_t dts = 0, pts = 0;
    bool key = false;
};

}  // namespace

Recorded record(const std::string& url, const std::string& path, Duration limit, double seconds) {
    auto receiver = open(url, limit);
    if (!receiver) return fail(receiver.error());
    return record_from(**receiver, path, limit, seconds);
}

Recorded record_from(Receive& receiver, const std::string& path, Duration limit, double seconds) {
    auto probed = probe(receiver, limit);
    if (!probed) return fail(probed.error());
    Probe& p = *probed;
    auto created = mp4::Mp4Muxer::create(path);
    if (!created) return fail(created.error());
    // Dropped unfinished on every early return: the spool goes, no file.
    mp4::Mp4Muxer mux = created.take();

    const bool has_video = p.video_config.has_value();
    // The track counts 90000 ticks a second, which is why the millisecond values below are
    // multiplied by 90.
    if (has_video) mux.add_video_avcc(*p.video_config, p.width, p.height, 90000);
    std::optional<AudioFormat::Kind> audio;
    if (p.audio) {
        audio = p.audio->kind;
        const Bytes& b = p.audio->bytes;
        if (p.audio->kind == AudioFormat::Opus) {
            const bool head = opus_head(b);
            // Byte 9 of an OpusHead is the channel count and bytes 10 and 11 the little-endian
            // pre-skip. Without a head the track is set up as stereo with no pre-skip.
            mux.add_opus(head ? b[9] : 2, head ? uint16_t(b[10] | b[11] << 8) : 0);
        } else {
            // add_aac takes the sample rate as the time scale (0 read as 1).
            mux.add_aac(p.sample_rate, p.channels == 0 ? 1 : p.channels, b);
        }
    }

    // A length of 0, as from NaN or a negative fraction of a millisecond, stops at the first
    // packet that could start the recording, and the call ends in the "nothing to record" error.
    const int64_t length = length_ms(seconds);
    bool started = false;
    int64_t start = 0;
    std::optional<PendingSample> pending;
    uint64_t video = 0, audio_count = 0;
    Replay packets(receiver, p.packets);

    auto write_pending = [&](uint32_t duration) -> mp4::Status {
        // Needs `pending` to be set, and leaves it set: the caller replaces it or is done. The
        // fourth argument is how far display lags decoding, so pts 120 and dts 80 give 3600 ticks.
        const mp4::Status s = mux.write_video_sample(pending->data.data(), pending->data.size(), duration,
                                                     clamp_i32(diff(pending->pts, pending->dts) * 90), pending->key);
        if (s) video++;
        return s;
    };

    for (bool going = true; going;) {
        auto n = packets.next();
        if (!n) return fail(n.error());
        // The end of the stream is a normal finish: what was recorded so far is still completed
        // below. An error, in contrast, gives the recording up.
        if (!*n) break;
        Es e = std::move(**n);
        switch (e.kind) {
            case Es::VideoConfig:
            case Es::AudioConfig:
                break;  // the tracks stay as the probe set them
            case Es::Video: {
                // Video with no track to take it (the probe saw no
                // configuration) would only fail the writer: it is dropped.
                if (!has_video) break;
                if (!started) {
                    // Pictures before the first key picture depend on ones that were not recorded,
                    // so the file starts at a key picture. Its decoding time is the zero point for
                    // audio too.
                    if (!e.key) break;
                    started = true;
                    start = e.dts;
                }
                // The picture at or past the limit is not kept; the one before it is still pending
                // and gets written after the loop.
                if (diff(e.dts, start) >= length) {
                    going = false;
                    break;
                }
                if (pending) {
                    // Equal or backward decoding times count as 1 ms, so no sample gets a duration
                    // of 0. A usual gap of 40 ms becomes 3600 ticks.
                    const __int128 gap = std::max<__int128>(1, diff(e.dts, pending->dts));
                    const mp4::Status s = write_pending(clamp_u32(gap * 90));
                    if (!s) return fail(s.error());
                }
                pending = PendingSample{std::move(e.data), e.dts, e.pts, e.key};
                break;
            }
            case Es::Audio: {
                if (!audio) break;
                if (has_video) {
                    // With a video track, audio outside the recorded span is dropped without
                    // ending the loop, because the pictures decide where the recording stops.
                    if (!started || e.pts < start || diff(e.pts, start) >= length) break;
                } else {
                    if (!started) {
                        // Without video there is no key picture to wait for, so the first audio
                        // packet sets the zero point, and audio itself ends the recording.
                        started = true;
                        start = e.pts;
                    }
                    if (e.pts < start) break;
                    if (diff(e.pts, start) >= length) {
                        going = false;
                        break;
                    }
                }
                // An AAC frame holds 1024 samples, and its track counts in samples.
                uint32_t duration = 1024;
                if (*audio == AudioFormat::Opus) {
                    duration = opus::packet_samples(e.data.data(), e.data.size()).value_or(0);
                    // A packet whose length cannot be read counts as 960 samples, 20 ms at Opus's
                    // 48 kHz.
                    if (duration == 0) duration = 960;
                }
                const mp4::Status s = mux.write_audio_sample(e.data.data(), e.data.size(), duration);
                if (!s) return fail(s.error());
                audio_count++;
                break;
            }
        }
    }

    // The last picture has no successor to measure it by: 40 ms.
    if (pending) {
        const mp4::Status s = write_pending(3600);
        if (!s) return fail(s.error());
    }
    // Tested before `finish`, so a recording without samples leaves no file.
    if (video == 0 && audio_count == 0) return fail("the stream sent nothing to record");
    const mp4::Status finished = mux.finish();
    if (!finished) return fail(finished.error());
    return std::make_pair(video, audio_count);
}

support::TextResult<image_codec::RgbaImage> snapshot(const std::string& url, Duration limit) {
    auto receiver = open(url, limit);
    if (!receiver) return fail(receiver.error());
    return snapshot_from(**receiver, limit);
}

support::TextResult<image_codec::RgbaImage> snapshot_from(Receive& receiver, Duration limit) {
    auto probed = probe(receiver, limit);
    if (!probed) return fail(probed.error());
    Probe& p = *probed;
    if (!p.video_config) return fail("the stream has no video");
    const mp4::ParameterSets sets = mp4::avcc_parameter_sets(*p.video_config);
    // The first set of each kind is used, both to open the decoder and in front of the first
    // picture.
    const Bytes sps = sets.sps.empty() ? Bytes{} : sets.sps[0];
    const Bytes pps = sets.pps.empty() ? Bytes{} : sets.pps[0];
    auto decoder = codec::h264_decoder(sps, pps);
    if (!decoder) return fail(decoder.error());
    // Twice the limit, kept within what the steady clock's nanoseconds hold.
    const Duration most = std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365 * 31));
    const auto deadline = std::chrono::steady_clock::now() + 2 * std::min(limit, most);

    static constexpr uint8_t START[] = {0, 0, 0, 1};
    bool fed = false;
    Replay packets(receiver, p.packets);
    for (;;) {
        auto n = packets.next();
        if (!n) return fail(n.error());
        if (!*n) break;
        const Es& e = **n;
        // Nothing is fed before a key picture, since a decoder cannot start on one that refers to
        // earlier pictures. After that, all video packets go in.
        if (e.kind == Es::Video && (fed || e.key)) {
            Bytes input;
            if (!fed) {
                // The decoder is told the parameter sets in front of the first picture.
                input.insert(input.end(), START, START + 4);
                input.insert(input.end(), sps.begin(), sps.end());
                input.insert(input.end(), START, START + 4);
                input.insert(input.end(), pps.begin(), pps.end());
            }
            // MP4-style units carry a length in front of each NAL unit, `sets.length_size` bytes
            // wide; the decoder's input has start codes instead, like the parameter sets above.
            const Bytes unit = mp4::avcc_to_annexb(e.data.data(), e.data.size(), sets.length_size);
            input.insert(input.end(), unit.begin(), unit.end());
            fed = true;
            auto pictures =
                (*decoder)->decode(input.data(), input.size(), clamp_i64(static_cast<__int128>(e.pts) * 1000));
            if (!pictures) return fail(pictures.error());
            if (!pictures->empty()) return std::move(pictures->front().image);
        }
        // Looked at between packets, so a call to `next` that waits is not cut short by it.
        // Packets that are not video count against the time as well.
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // A decoder may hold a picture back for reordering. Draining it after the stream's end or the
    // deadline can still yield one when no call to `decode` did.
    auto rest = (*decoder)->flush();
    if (!rest) return fail(rest.error());
    if (!rest->empty()) return std::move(rest->front().image);
    return fail("no picture decoded from the stream");
}

}  // namespace tavun::stream::receive
