// media_tools mix: the audio track of a timeline render, made whole at the
// render's open: every clip decoded, resampled to stereo at the mix rate by
// linear interpolation (its speed folded into the step), placed at its start
// with its in point and length, scaled by its volume or volume keyframes and
// its fades, added into 32-bit accumulators covering the timeline, clipped
// to 16 bits and, with a loudness target, normalised with a -1 dB peak
// ceiling.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "media_tools/audio.h"
#include "media_tools/timeline.h"
#include "support/result.h"

namespace tavun::media_tools {

// Interleaved stereo of ceil(duration x rate) frames; the first decoding
// failure of a clip that is not optional is the error (without prefix).
support::TextResult<std::vector<int16_t>> mix_audio(const std::vector<AudioClip>& clips, double duration,
                                                    std::optional<double> loudness, uint32_t rate);

// How many frames the clip's audio makes at `rate`, `speed` source seconds
// per second (speed below 0.01 counts as 0.01).
uint64_t resampled_frames(const Pcm& pcm, double speed, uint32_t rate);

// Frames `first` to `first + count` (cut at the end) of the clip's audio at
// `rate` as stereo, `speed` source seconds per second.
std::vector<int16_t> resample_stereo(const Pcm& pcm, double speed, uint32_t rate, uint64_t first = 0,
                                     uint64_t count = UINT64_MAX);

// Adds one decoded clip into the accumulators (2 per frame), resampling only
// the frames that fall on them.
void mix_clip(std::vector<int32_t>& acc, const AudioClip& clip, const Pcm& pcm, uint32_t rate);

}  // namespace tavun::media_tools
