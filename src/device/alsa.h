// device/alsa: the few libasound entry points the sound and recording
// families use, opened at run time (no build-time dependency on ALSA).
#pragma once

namespace tavun::device::alsa {

inline constexpr int PLAYBACK = 0, CAPTURE = 1, S16_LE = 2, RW_INTERLEAVED = 3;
// snd_pcm_open mode: fail at once instead of waiting for a busy device.
inline constexpr int NONBLOCK = 1;

struct Lib {
    int (*open)(void**, const char*, int, int) = nullptr;
    int (*set_params)(void*, int, int, unsigned, unsigned, int, unsigned) = nullptr;
    long (*writei)(void*, const void*, unsigned long) = nullptr;
    long (*readi)(void*, void*, unsigned long) = nullptr;
    int (*recover)(void*, int, int) = nullptr;
    int (*delay)(void*, long*) = nullptr;
    int (*drain)(void*) = nullptr;
    int (*close)(void*) = nullptr;
    const char* (*strerror)(int) = nullptr;
};

// libasound.so.2 with every entry point, or null when it cannot be opened.
// Loaded once per process.
const Lib* lib();

}  // namespace tavun::device::alsa
