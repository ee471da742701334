// device/recognizer: speech recognition on Linux through pocketsphinx
// (libpocketsphinx.so.3, the 5prealpha interface, opened at run time; no
// build-time dependency).
//
// A locale's model is a folder named after it (lower case, "-" or "_"
// between language and region: "en-us", "zh_cn") under TAVUN_SPEECH_MODELS
// when that is set, then under /usr/share/pocketsphinx/model (where the
// distribution's pocketsphinx-en-us puts US English). The folder holds the
// acoustic model (the subfolder with an "mdef" file), a language model
// (".lm.bin", ".lm" or ".lm.dmp", one that is not a phone model first) and
// a pronunciation dictionary (".dict" or ".dic"). A locale of a language
// alone ("en") takes the first folder of that language. The model's sample
// rate is its feat.params "-samprate", else 16000. A locale without a
// usable model fails `listen` with "speech recognition is not available
// for " and the locale; what was searched, or what the folder lacks, is a
// notice (diag) beside it.
//
// A run decodes on a thread of its own: a file (WAVE through the WAV
// reader, every other format the media decoder reads) made mono at the
// model's rate (FFmpeg's libswresample, opened at run time, resamples), or
// the default ALSA capture device (TAVUN_ALSA_DEVICE, else "default") at
// that rate; a file below MIN_RATE, or one whose audio does not fit in
// memory, ends the run with the error. The decoder ends the process on some malformed model files,
// so a model is loaded by a child process first (see recognizer.cpp); one
// that does not load there ends the run with the locale's failure (the end
// callback's text "speech recognition is not available for " and the
// locale, the folder that did not load a notice beside it). Partial results go
// out as the decoder's hypothesis changes, as (text, false); the
// utterance's end gives (text, true) and then the end callback, with no
// arguments, or with the error text when loading or decoding fails. Continuous runs split the audio into
// utterances where the decoder hears speech end and give one final result
// per utterance; a file run ends with the file, a microphone run with
// `stop_listening`. A run that is not continuous gives one final result: a
// file's whole audio is one utterance, the microphone's first utterance (or
// a minute without one) ends it. One run at a time: a new run stops the
// previous one, and a stopped run posts nothing more (no result, no end),
// as the simulated recogniser does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/events.h"
#include "support/result.h"

namespace tavun::device::recognizer {

inline constexpr const char* SYSTEM_MODELS = "/usr/share/pocketsphinx/model";

struct Model {
    std::string folder, hmm, lm, dict;
    uint32_t rate = 16000;
};
// The locale's model, or the error naming the locale and the folders
// searched.
std::variant<Model, std::string> find_model(std::string_view locale);
// Whether the library opens and the locale has a model (one that did not
// load in a run, as its files still are, counts as none).
bool available(std::string_view locale);
// The user's locale as a model name: the first of LC_ALL, LC_MESSAGES and
// LANG that is set, without its encoding and modifier ("en_US.UTF-8" gives
// "en_US"); US English for the C and POSIX locales and when none is set.
std::string system_locale();

// Starts a run (see above); the error when it cannot start (no library, no
// model for the locale, an unreadable file, no capture device).
std::optional<std::string> listen(Callback on_result, const std::string& locale, std::optional<std::string> file,
                                  bool continuous, std::optional<Callback> on_end);
// Stops the current run, if any; it posts nothing more.
void stop_listening();

// The lowest sample rate recognition takes: below it speech has lost what
// tells its sounds apart (a telephone's 8,000 Hz is the least any model
// is made for), and bringing it to a model's rate would take many output
// samples for each input sample.
inline constexpr uint32_t MIN_RATE = 8000;

// Interleaved 16-bit audio as mono at `to_rate`: the channels averaged,
// then resampled by libswresample (a windowed-sinc low-pass, its tail
// flushed) when the rates differ; the error when it cannot be opened, for
// audio below MIN_RATE, and where the output would hold more than 8
// samples for each input sample.
support::TextResult<std::vector<int16_t>> to_mono(const std::vector<int16_t>& samples, uint32_t from_rate,
                                                  uint16_t channels, uint32_t to_rate);

}  // namespace tavun::device::recognizer
