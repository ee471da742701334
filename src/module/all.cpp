// The one list of every module record, and the walk that hands each part of
// a record to the subsystem that runs it.
#include <mutex>

#include "module/module.h"

namespace tavun::module {

namespace {

// Every module of the runtime that contributes to the whole; a new module
// adds its record here (declared in its own module.cpp).
const Module* const ALL[] = {
    nullptr,
};

}  // namespace

std::span<const Module* const> all() { return std::span<const Module* const>(ALL, 0); }

void ensure_registered() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

}  // namespace tavun::module
