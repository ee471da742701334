// The one list of every module record, and the walk that hands each part of
// a record to the subsystem that runs it.
#include <mutex>

#include "callable/callable.h"
#include "module/module.h"

namespace tavun::module {

// The records, each defined in its module's own module.cpp.
extern const Module ARRAY_MODULE;
extern const Module CALLABLE_MODULE;
extern const Module COW_MODULE;
extern const Module DIAG_MODULE;
extern const Module DUMP_MODULE;
extern const Module ERRORS_MODULE;
extern const Module JSON_MODULE;
extern const Module OBJECTS_MODULE;
extern const Module OPS_MODULE;
extern const Module OUTPUT_MODULE;
extern const Module RUNTIME_MODULE;
extern const Module SERIALIZE_MODULE;
extern const Module STDLIB_IO_MODULE;
extern const Module STDLIB_SEC_MODULE;
extern const Module STDLIB_STR_MODULE;
extern const Module URL_MODULE;
extern const Module FORMAT_MODULE;
extern const Module STDLIB_MATH_MODULE;
extern const Module PCRE_MODULE;

namespace {

// Every module of the runtime that contributes to the whole; a new module
// adds its record here (declared above, defined in its own module.cpp).
const Module* const ALL[] = {
    &OPS_MODULE,
    &COW_MODULE,
    &ARRAY_MODULE,
    &STDLIB_STR_MODULE,
    &JSON_MODULE,
    &SERIALIZE_MODULE,
    &OBJECTS_MODULE,
    &CALLABLE_MODULE,
    &DIAG_MODULE,
    &ERRORS_MODULE,
    &RUNTIME_MODULE,
    &OUTPUT_MODULE,
    &DUMP_MODULE,
    &URL_MODULE,
    &STDLIB_IO_MODULE,
    &STDLIB_SEC_MODULE,
    &FORMAT_MODULE,
    &STDLIB_MATH_MODULE,
    &PCRE_MODULE,
};

}  // namespace

std::span<const Module* const> all() { return std::span<const Module* const>(ALL); }

void ensure_registered() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const Module* m : ALL) callable::register_builtins(m->builtins);
    });
}

}  // namespace tavun::module
