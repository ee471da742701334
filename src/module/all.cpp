// The one list of every module record, and the walk that hands each part of
// a record to the subsystem that runs it.
#include <mutex>

#include <vector>

#include "callable/callable.h"
#include "module/module.h"

extern const tavun::module::Module DATETIME_MODULE;
extern const tavun::module::Module STDLIB_MORE_MODULE;

namespace tavun::module {

namespace {

// Every module of the runtime that contributes to the whole; a new module
// adds its record here (declared in its own module.cpp).
const Module* const ALL[] = {
    &DATETIME_MODULE,
    &STDLIB_MORE_MODULE,
};

size_t count_records() {
    size_t n = 0;
    for (const Module* m : ALL) n += m != nullptr;
    return n;
}

void register_builtins(const Module& m) {
    std::vector<callable::BuiltinSpec> specs;
    for (const Builtin& b : m.builtins) {
        uint32_t arity = b.max_args == UNBOUNDED ? (callable::ARITY_VARIADIC | (b.min_args + 1u)) : b.max_args;
        specs.push_back({b.name, b.entry, arity,
                         b.form == Form::List ? callable::BuiltinForm::List : callable::BuiltinForm::Values});
    }
    callable::register_builtins(specs.data(), specs.size());
}

}  // namespace

std::span<const Module* const> all() { return std::span<const Module* const>(ALL, count_records()); }

void ensure_registered() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const Module* m : all()) register_builtins(*m);
    });
}

}  // namespace tavun::module
