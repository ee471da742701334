// The dynamic loader of device/apple/rt.h: the system's, or the selected
// stand-in's answers.
#include "device/apple/rt.h"

namespace {
constexpr int FLAG_LAZY = tavun::device::apple::rt::RTLD_LAZY;
constexpr int FLAG_GLOBAL = tavun::device::apple::rt::RTLD_GLOBAL;
}  // namespace

#include <dlfcn.h>  // after rt.h: its macros share the names of rt's flags

namespace tavun::device::apple::rt {

void* dlopen(const char* path, int flags) {
    if (const Loader* l = loader()) return l->open(path, flags);
    const int host = ((flags & FLAG_LAZY) ? RTLD_LAZY : RTLD_NOW) | ((flags & FLAG_GLOBAL) ? RTLD_GLOBAL : 0);
    return ::dlopen(path, host);
}

void* dlsym(void* handle, const char* symbol) {
    if (const Loader* l = loader()) return l->lookup(handle, symbol);
    return handle ? ::dlsym(handle, symbol) : nullptr;
}

}  // namespace tavun::device::apple::rt
