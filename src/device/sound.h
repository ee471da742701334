// device/sound: the Sound class and its objects, the sound cache, and the
// process-wide engine that mixes the playing voices.
//
// Every sound is converted once, when it is loaded, to 44100 Hz stereo
// signed 16-bit (`PcmAudio`); the cache keeps each path's samples for the
// life of the process. The engine keeps the voices behind one lock; one
// "tavun-sound-mixer" thread adds them up in chunks of 882 frames (20 ms)
// with 64-bit sums, saturates once per chunk and writes the chunk to
// the output, which paces it. The output is ALSA (libasound opened at run
// time, device TAVUN_ALSA_DEVICE or "default"), or, with TAVUN_SOUND_OUTPUT
// set to "null", a sink that takes samples at the real-time pace and drops
// them. When the mixer's output fails (it cannot open, or a write fails)
// the engine drops its voices, clears its started flag and reports the
// failure to the next play; the play after that starts a new mixer.
// Files are read through the sandbox; WAV is decoded here, every other
// format through the media decoder (media_tools::decode_audio).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/hub.h"
#include "support/work_count.h"

namespace tavun::device::sound {

inline constexpr uint32_t RATE = 44100;
inline constexpr size_t CHUNK = 882;  // frames of one mixing pass

struct PcmAudio {
    std::vector<int16_t> samples;  // interleaved stereo at 44100 Hz
    uint64_t frames() const { return samples.size() / 2; }
};

// A PCM output of 44100 Hz stereo: `write` returns once the output took the
// frames; `played` and `written` count frames.
class PcmOut {
public:
    virtual ~PcmOut() = default;
    virtual std::optional<std::string> write(const int16_t* samples, size_t frames) = 0;
    virtual uint64_t played() = 0;
    virtual uint64_t written() = 0;
};
using OutputFactory = std::function<std::variant<std::unique_ptr<PcmOut>, std::string>()>;
// The output chosen by the environment (see above).
std::variant<std::unique_ptr<PcmOut>, std::string> open_output();

// The voices and their mixing; the engine's state without its thread, so
// that a test drives the passes with an output of its own.
class Mixer {
public:
    struct Voice {
        uint64_t id;
        uint64_t position;
        std::shared_ptr<const PcmAudio> audio;
        float volume;
        bool loop;
    };
    uint64_t add(std::shared_ptr<const PcmAudio> audio, bool loop, float volume);
    void stop_voice(uint64_t id);
    bool is_playing(uint64_t id, uint64_t played) const;
    void set_volume(uint64_t id, float volume);
    void clear();
    bool idle() const { return voices_.empty(); }
    // One pass: drops finishing entries the output has played past, mixes
    // the next chunk of every voice into `out` (1764 samples) and moves the
    // voices that ended to the finishing list with the mark written + 882.
    // False (nothing mixed) when no voice plays.
    bool mix(uint64_t played, uint64_t written, int16_t* out);

private:
    std::vector<Voice> voices_;
    std::vector<std::pair<uint64_t, uint64_t>> finishing_;  // (id, frame mark)
    uint64_t next_id_ = 1;
};

// The process-wide engine.
namespace engine {
std::optional<std::string> probe_output();
std::variant<uint64_t, std::string> play(std::shared_ptr<const PcmAudio> audio, bool loop, float volume);
void stop_all();
void stop_voice(uint64_t id);
bool is_playing(uint64_t id);
void set_voice_volume(uint64_t id, float volume);
// Replaces the output the engine opens (tests); null restores the default.
void set_output_factory(OutputFactory factory);
}  // namespace engine

// Samples converted to 44100 Hz stereo by linear interpolation (channels
// after the second dropped, mono doubled).
PcmAudio to_output_form(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels);
// The cached samples of a path, loaded once.
std::variant<std::shared_ptr<const PcmAudio>, std::string> load_audio(const std::string& path);

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);
Answer construct(Args args);

}  // namespace tavun::device::sound
