// device/apple/sapi: speech synthesis through AVFoundation's speech
// synthesizer (files rendered by the system `say` command) and speech
// recognition through the Speech framework, from the microphone (an audio
// engine tap) or from an audio file.
//
// Completions reach the script only as posted device callbacks: `done` once
// per utterance (finished or cancelled), on_result(text, is_final) for
// partial and final results, on_end() after a final result (unless the run
// is continuous) or on_end(message) after an error, at most once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/apple/rt.h"
#include "device/events.h"

namespace tavun::device::apple::sapi {

using Status = std::optional<std::string>;  // none on success, else the error text

// ---- synthesis ----
struct SayOptions {
    std::optional<std::string> lang, voice, file;
    double rate = 1.0, pitch = 1.0, volume = 1.0;
};
struct Voice {
    std::string identifier, name, language;
};

// "AVSpeechSynthesizer" when the class is there (AVFAudio, else AVFoundation).
std::optional<std::string> engine();
rt::id synthesizer();
Status say(std::string_view text, const SayOptions& options, std::optional<Callback> done);
void stop();
bool is_speaking();
std::vector<Voice> voices();
rt::id pick_voice(const SayOptions& options);
// The rate as the synthesizer takes it (rate x 0.5 within 0 .. 1) and as
// `say` takes it (words per minute, rate x 175 rounded half away from zero).
float utterance_rate(double rate);
int64_t words_per_minute(double rate);
void utterance_ended(rt::id self, rt::SEL cmd, rt::id synthesizer, rt::id utterance);
size_t pending_utterances();
bool synthesizer_exists();

// ---- recognition ----
inline constexpr int64_t PERMISSION_WAIT_MS = 120000;
// "unsupported", "prompt", "granted" or "denied".
std::string authorization();
bool recognizer_available();
void request_authorization(std::function<void(bool)> answer);
Status listen(Callback on_result, std::string_view locale, std::optional<std::string> file, bool continuous,
              std::optional<Callback> on_end);
void stop_listening();
bool listening();

// For tests: the authorization wait (PERMISSION_WAIT_MS unless changed).
void set_permission_wait_ms(int64_t ms);
// For tests: as in a new process (no synthesizer, nothing pending, no
// recognition running, the default authorization wait).
void reset_for_tests();

}  // namespace tavun::device::apple::sapi
