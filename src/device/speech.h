// device/speech: the TextToSpeech and Speech classes.
//
// Speech is espeak-ng's: the text goes to `espeak-ng --stdin --stdout` (the
// voice, rate, pitch and volume as its own arguments, no shell), and the
// WAV it prints is played through the sound engine by one worker thread,
// utterance after utterance: a say while one is spoken waits behind it, and
// each done callback is posted exactly once, when its voice has ended or
// when `stop` cancelled it (the one spoken and all waiting); the "file" form
// writes that WAV to the path instead (through the sandbox). Recognition is
// pocketsphinx's (device/recognizer): `canListen` and
// `isRecognitionAvailable` answer whether the locale they are given (else
// "zh-CN", listen's default) has a model installed. In
// virtual-device mode everything runs on the virtual clock with log lines,
// a speaking deadline, a 220 Hz tone for files and the simulated "speech"
// text as what is heard. A platform speech engine, when one is set
// (`set_platform`), speaks, renders, lists voices and listens instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device/events.h"
#include "device/hub.h"

namespace tavun::device::speech {

struct Say {
    std::optional<std::string> lang, voice, file;
    double rate = 1.0, pitch = 1.0, volume = 1.0;
};
// The platform's engine (the Apple bridge's when its platform is present).
struct PlatformSpeech {
    // None when speaking started (or the file was written), else the error.
    std::optional<std::string> (*say)(const std::string& text, const Say& options, std::optional<Callback> done);
    void (*stop)();
    bool (*is_speaking)();
    DList (*voices)();  // maps of "id", "name", "lang"
    std::optional<std::string> (*listen)(Callback on_result, const std::string& locale, std::optional<std::string> file,
                                         bool continuous, std::optional<Callback> on_end);
    void (*stop_listening)();
};
// Null goes back to espeak-ng and no recognition. The pointer must outlive its use.
void set_platform(const PlatformSpeech* platform);
// Whether text can be spoken: the platform's engine, else espeak-ng on PATH
// (the capability "speech").
bool present();

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

}  // namespace tavun::device::speech
