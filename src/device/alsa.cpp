#include "device/alsa.h"

#include <dlfcn.h>

#include <type_traits>

namespace tavun::device::alsa {

namespace {

// libasound reports its configuration troubles (no card, an unknown PCM) on
// standard error; the callers give the same failure as a message instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

const Lib* lib() {
    static const Lib* loaded = []() -> const Lib* {
        void* handle = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return nullptr;
        auto* a = new Lib;
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            return fn != nullptr;
        };
        if (!sym(a->open, "snd_pcm_open") || !sym(a->set_params, "snd_pcm_set_params") ||
            !sym(a->writei, "snd_pcm_writei") || !sym(a->readi, "snd_pcm_readi") ||
            !sym(a->recover, "snd_pcm_recover") || !sym(a->delay, "snd_pcm_delay") ||
            !sym(a->drain, "snd_pcm_drain") || !sym(a->close, "snd_pcm_close") ||
            !sym(a->strerror, "snd_strerror")) {
            delete a;
            ::dlclose(handle);
            return nullptr;
        }
        using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
        if (auto set = reinterpret_cast<int (*)(ErrorHandler)>(::dlsym(handle, "snd_lib_error_set_handler")))
            set(quiet);
        return a;
    }();
    return loaded;
}

}  // namespace tavun::device::alsa
