// device/speech: the TextToSpeech and Speech classes.
//
// Speech is espeak-ng's: the text goes to `espeak-ng --stdin --stdout` (the
// voice, rate, pitch and volume as its own arguments, no shell), and the
// WAV it prints is played through the sound engine on a worker thread,
// which posts the done callback once the voice has ended; the "file" form
// writes that WAV to the path instead (through the sandbox). Recognition
// has no engine here: listening fails and `canListen` is false. In
// virtual-device mode everything runs on the virtual clock with log lines,
// a speaking deadline, a 220 Hz tone for files and the simulated "speech"
// text as what is heard.
#pragma once

#include <string_view>

#include "device/hub.h"

namespace tavun::device::speech {

Answer call_static(std::string_view cls, std::string_view method, Args args);

}  // namespace tavun::device::speech
