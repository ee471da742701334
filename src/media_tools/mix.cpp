// The timeline's audio mix.
#include "media_tools/mix.h"

#include <algorithm>
#include <cmath>

#include "loudness/loudness.h"
#include "media_tools/compose.h"

namespace tavun::media_tools {

namespace {

// Builds the soundtrack by decoding each clip, resampling it to stereo and summing it into 32-bit
// accumulators that become 16-bit only after the last clip, so loud passages can still cancel out.
// `mix_audio` runs the loop and `mix_clip` places one clip. Both `mix_clip` and `resample_stereo`
// take the clip's length from `resampled_frames`, so they agree on where it ends. Positions are in
// frames until doubled into interleaved samples.
int16_t clamp16(double v) { return int16_t(std::clamp(v, -32768.0, 32767.0)); }

int32_t sat_i32(double v) {
    if (std::isnan(v)) return 0;
    return int32_t(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

}  // namespace

uint64_t resampled_frames(const Pcm& pcm, double speed, uint32_t rate) {
    const size_t c = std::max<size_t>(pcm.channels, 1);
    if (pcm.samples.size() < c || rate == 0) return 0;
    // Source frames per output frame: 44100 Hz at speed 2 into 48000 gives 1.8375, so 44100 source
    // frames make 24000.
    const double q = double(pcm.sample_rate) * std::max(speed, 0.01) / double(rate);
    return to_u64(std::floor(double(pcm.samples.size() / c) / q));
}

std::vector<int16_t> resample_stereo(const Pcm& pcm, double speed, uint32_t rate, uint64_t first, uint64_t count) {
    const size_t c = std::max<size_t>(pcm.channels, 1);
    const std::vector<int16_t>& S = pcm.samples;
    std::vector<int16_t> out;
    const uint64_t m = resampled_frames(pcm, speed, rate);
    // Must come before `m - first`, which would wrap.
    if (first >= m) return out;
    const uint64_t n = S.size() / c;
    const double q = double(pcm.sample_rate) * std::max(speed, 0.01) / double(rate);
    const uint64_t end = first + std::min(count, m - first);
    out.reserve(size_t(end - first) * 2);
    for (uint64_t j = first; j < end; ++j) {
        const double P = double(j) * q;
        // The last source frame stands in for its missing successor. P 2.25 mixes 0.75 of frame 2
        // with 0.25 of frame 3.
        const uint64_t i0 = std::min(to_u64(P), n - 1), i1 = std::min(i0 + 1, n - 1);
        const double f = P - double(i0);
        auto at = [&](uint64_t i, size_t ch) { return double(S[size_t(i) * c + ch]); };
        // Mono feeds both sides; channels past the second are ignored.
        const size_t right = c >= 2 ? 1 : 0;
        out.push_back(clamp16(std::round(at(i1, 0) * f + at(i0, 0) * (1 - f))));
        out.push_back(clamp16(std::round(at(i1, right) * f + at(i0, right) * (1 - f))));
    }
    return out;
}

void mix_clip(std::vector<int32_t>& acc, const AudioClip& clip, const Pcm& pcm, uint32_t rate) {
    const double v = std::max(clip.speed, 0.01);
    const double R = rate;
    const uint64_t s0 = to_u64(clip.start * R);
    // The in point is in source seconds, so speed shortens it: 4 s at speed 2 and 48000 Hz skips
    // 96000 resampled frames.
    const uint64_t sk = to_u64(clip.in_point / v * R);
    const uint64_t m = resampled_frames(pcm, v, rate);
    // Saturates to an even number, so a count of samples stays whole frames.
    auto twice = [](uint64_t frames) { return frames > UINT64_MAX / 2 ? UINT64_MAX - 1 : 2 * frames; };
    uint64_t A = m > sk ? twice(m - sk) : 0;
    if (clip.duration) A = std::min(A, twice(to_u64(*clip.duration * R)));
    // Length before the timeline cuts it, so the fade-out is timed to the clip's own end.
    const double T = double(A) / 2 / R;
    // Only the frames that land on the timeline are resampled: a slow clip
    // is far longer resampled than decoded (an hour at speed 0.01 would be
    // 64 GB), and the timeline takes what its length leaves.
    const uint64_t total = acc.size();
    // The second test catches `2 * s0` wrapping for a huge start.
    const uint64_t room = 2 * s0 < total && 2 * s0 >= s0 ? total - 2 * s0 : 0;
    const uint64_t used = std::min(A, room);
    const std::vector<int16_t> res = resample_stereo(pcm, v, rate, sk, used / 2);
    for (uint64_t k = 0; k < used; ++k) {
        // Left and right share one time and so one gain.
        const double t = double(k / 2) / R;
        double g = clip.volume_keys.value_at(t, clip.volume);
        if (clip.fade_in > 0 && t < clip.fade_in) g *= t / clip.fade_in;
        if (clip.fade_out > 0 && t > T - clip.fade_out) g *= std::clamp((T - t) / clip.fade_out, 0.0, 1.0);
        int32_t& a = acc[size_t(2 * s0 + k)];
        const int64_t sum = int64_t(a) + sat_i32(g * double(res[size_t(k)]));
        a = int32_t(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
    }
}

support::TextResult<std::vector<int16_t>> mix_audio(const std::vector<AudioClip>& clips, double duration,
                                                    std::optional<double> loudness, uint32_t rate) {
    const uint64_t frames = to_u64(std::ceil(duration * double(rate)));
    std::vector<int32_t> acc(size_t(frames) * 2, 0);
    for (const AudioClip& clip : clips) {
        auto pcm = decode_audio(clip.path);
        if (!pcm) {
            // An optional clip that fails to decode is left out; any other failure ends the mix.
            if (clip.optional) continue;
            return pcm.take_error();
        }
        mix_clip(acc, clip, *pcm, rate);
    }
    std::vector<int16_t> out(acc.size());
    for (size_t i = 0; i < acc.size(); ++i) out[i] = int16_t(std::clamp(acc[i], -32768, 32767));
    if (loudness) {
        const double g = loudness::normalize_gain(out.data(), out.size(), rate, 2, *loudness, -1.0);
        // A gain that is not finite leaves the samples as they are.
        if (std::isfinite(g) && g != 1.0)
            for (int16_t& s : out) s = clamp16(std::round(double(s) * g));
    }
    return out;
}

}  // namespace tavun::media_tools
