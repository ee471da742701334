// Exported entry points of the collector protocol that reach the call
// registry, the class table and the fiber barrier: the compiled script
// entry's registration and the native calls of compiled functions and
// methods. Every refusal is gc::protocol_failure.
#include <vector>

#include "callable/callable.h"
#include "errors/errors.h"
#include "gc/fibers/fibers.h"
#include "gc/protocol.h"
#include "gc/startup.h"
#include "objects/methods.h"
#include "support/outcome.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::gc;

extern "C" {

TAVUN_API void tavun_register_gc_script_entry(uint32_t version, const void* entry) {
    if (version != TAVUN_SCRIPT_ENTRY_ABI || !entry) protocol_failure("invalid compiled script entry contract");
    startup::registry().script_entry.store(entry);
    callable::register_entry(entry, 0, callable::ABI_GC);
}

}  // extern "C"

// ---- native calls of compiled functions and methods ----

namespace {

// Calls a resolved entry through the program's entry guard, inside the fiber
// barrier (gc::fibers::enter_guarded). The guard catches a PHP throw, so
// nothing longjmps past this frame; the outcome becomes the out flags.
Pval run_resolved(const void* entry, std::vector<Pval> args, uint32_t* handled, uint32_t* thrown) {
    support::Outcome o = fibers::enter_guarded(entry, std::move(args));
    if (o.failed()) return Pval{0, TAVUN_T_NULL};
    *handled = 1;
    *thrown = o.threw() ? 1 : 0;
    return o.value;
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_gc_call_compiled_entry(Pval callable, const Pval* args, uint32_t count, uint32_t* handled,
                                            uint32_t* thrown) {
    *handled = 0;
    *thrown = 0;
    TavunEntryGuardFn guard = startup::registry().entry_guard.load(std::memory_order_acquire);
    if (!guard) return Pval{0, TAVUN_T_NULL};
    return errors::boundary([&] {
        auto r = callable::resolve_compiled(callable, count ? args : nullptr, count);
        if (!r) return Pval{0, TAVUN_T_NULL};
        return run_resolved(r->entry, std::move(r->args), handled, thrown);
    });
}

TAVUN_API Pval tavun_gc_call_compiled_method(Pval object, Pval name, const Pval* args, uint32_t count,
                                             uint32_t lookup, uint32_t* handled, uint32_t* thrown) {
    *handled = 0;
    *thrown = 0;
    TavunEntryGuardFn guard = startup::registry().entry_guard.load(std::memory_order_acquire);
    if (!guard || TAVUN_TYPE_CODE(name) != TAVUN_T_STRING) return Pval{0, TAVUN_T_NULL};
    return errors::boundary([&] {
        auto r = objects::resolve_method_callable(object, value::string_bytes(name), count ? args : nullptr, count,
                                                  lookup != 0);
        if (!r) return Pval{0, TAVUN_T_NULL};
        return run_resolved(r->entry, std::move(r->args), handled, thrown);
    });
}

}  // extern "C"
