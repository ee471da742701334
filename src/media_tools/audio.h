// media_tools audio: a whole file's audio decoded into one buffer of
// interleaved 16-bit PCM (`Pcm`), or handed out along its edited timeline
// as it is decoded (`PcmSink`), the RIFF walk the WAVE and AVI readers
// share, and the peak envelope of the media_waveform built-in. Decoded here:
// WAVE (PCM 8, 16, 24 and 32 bits), 16-bit PCM audio streams of AVI files,
// MP3 files (src/mp3, gapless trimming included), and Opus (libopus), MP3
// and AAC (the platform decoder) tracks of MP4-family files cut by their
// edit lists.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tavun::media_tools {

struct Pcm {
    std::vector<int16_t> samples;  // interleaved by channel
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

struct PcmFormat {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

// Takes a file's audio as it is decoded: `begin` once with its format and,
// when it is known before the decoding, the number of samples to come,
// then `add` with the samples in play order, in pieces (a frame may
// straddle two).
class PcmSink {
public:
    virtual ~PcmSink() = default;
    virtual void begin(PcmFormat format, std::optional<uint64_t> samples) = 0;
    virtual void add(const int16_t* samples, size_t count) = 0;
};

// The most samples an edited timeline may play when laid out in one buffer
// (`decode_audio`, 256 MiB).
inline constexpr uint64_t MAX_FLAT_SAMPLES = uint64_t{1} << 27;
// The most bytes decode_audio holds of a track's decoded samples in one
// buffer (1 GiB, 536,870,912 samples: 93 minutes of 48 kHz stereo, 31 of
// 5.1), checked before the buffer is reserved. An MP4 sound
// track's samples each decode the bytes they hold as their own
// (mp4::held_sizes: a table that names one frame many times decodes it
// once, a sample without bytes of its own nothing); what they may decode to
// is their codec's own limit (an Opus packet at most 120 ms, an AAC frame
// 2,048 samples a channel), which bounds a timeline that repeats the
// decoded audio: it plays at most that again, and never fewer than
// MAX_FLAT_SAMPLES. Played as it is decoded (play_audio), a track needs no
// other bound: one frame's samples are held at a time.
inline constexpr uint64_t MAX_DECODED_BYTES = uint64_t{1} << 30;

// The whole file, or "{path}: {system text}".
support::TextResult<std::string> read_whole_file(const std::string& path);

// A whole audio file as 16-bit samples, the first of these that matches:
// WAVE (device::wav::decode, 16-bit PCM; its error behind the path), PCM
// AVI, an MP4-family sound track, MP3 (sniffed and found); never with a
// sample rate of 0: an MP4 sound track that
// neither its decoder nor its sample entry gives a rate is refused with
// "{path}: MP4: sample rate of 0 Hz", and one whose samples take more than
// MAX_DECODED_BYTES with "{path}: the sound track decodes to more than
// 536870912 samples (1073741824 bytes), the most one buffer holds": an Opus
// track before it is decoded (its packets state their durations), another
// as soon as the decoding passes the budget.
// The edited timeline laid out in one buffer; a timeline that plays more
// samples than the file decodes and more than MAX_FLAT_SAMPLES is refused
// with "{path}: the edit list plays {n} samples (at most {max} in one
// buffer)". Memory running out is "{path}: out of memory decoding the
// audio", never an abort.
support::TextResult<Pcm> decode_audio(const std::string& path);

// The same audio handed to `sink` as it is decoded, along the edited
// timeline: an MP4 sound track holds one frame's samples at a time, the
// other formats their decoded file. An edit that starts before where the
// decoding has come to, or further on than the codec's pre-roll before it,
// decodes from that pre-roll (Opus 80 ms, AAC a frame, MP3 a frame and its
// bit reservoir) with a new decoder, its packet found by a search over where
// the packets' samples start: what the edits play costs in proportion to
// the file, and matches the laid-out timeline once the decoder converges.
// Refusals as decode_audio's, but for the one buffer: a timeline that plays
// more samples than the track decodes and more than the bound of a repeated
// timeline (what the track may decode, at least MAX_FLAT_SAMPLES) is
// "{path}: the edit list plays {n} samples (at most {max})". After a
// failure, what the sink took is not the file's audio.
support::TextResult<PcmFormat> play_audio(const std::string& path, PcmSink& sink);

// Walks the chunks of bytes [from, to): the visitor gets (id, payload, false)
// per chunk and (list type, empty, true) per "LIST", whose contents follow
// before the next item. Nesting is walked with a stack of its own, so no
// depth of lists reaches the call stack.
using RiffVisitor = std::function<void(std::string_view id, std::string_view payload, bool is_list)>;
void walk_riff(std::string_view bytes, size_t from, size_t to, const RiffVisitor& visit);

// The 16-bit PCM format (sample rate, channels) of the first such audio
// stream of an AVI file's bytes, or nothing.
struct AviAudio {
    int stream = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};
std::optional<AviAudio> avi_audio_stream(std::string_view bytes);

// The peak envelope over the edited timeline, made as the audio is decoded
// (play_audio): one value in [0, 1] per bucket of sample rate /
// max(points_per_second, 0.1) frames.
support::TextResult<std::vector<double>> waveform(const std::string& path, double points_per_second);

}  // namespace tavun::media_tools
