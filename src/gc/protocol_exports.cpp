// Exported entry points of the collector protocol: registration and root
// frames. Every refusal is gc::protocol_failure; nothing returns an error.
#include "callable/callable.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "objects/methods.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::gc;

namespace {

void check_root_version(uint32_t version) {
    if (version != TAVUN_ROOT_ABI) protocol_failure("incompatible compiler/runtime ABI");
}

void must(const char* error) {
    if (error) protocol_failure(error);
}

}  // namespace

extern "C" {

TAVUN_API uint32_t tavun_gc_native_adapters_abi(void) { return TAVUN_NATIVE_ADAPTERS_ABI; }

TAVUN_API void tavun_gc_register_program(const void* descriptor, size_t size) {
    startup::register_program(descriptor, size);
}

TAVUN_API void tavun_register_globals_layout(uint32_t version, uint64_t size, uint64_t count) {
    startup::register_globals_layout(version, size, count);
}

TAVUN_API void tavun_register_globals_hooks(TavunGlobalsCurrentFn current, TavunGlobalsAttachFn attach,
                                            TavunGlobalsFreshFn fresh) {
    auto& r = startup::registry();
    r.globals_current.exchange(current);
    r.globals_attach.exchange(attach);
    r.globals_fresh.exchange(fresh);
}

TAVUN_API void tavun_register_globals_visitor(TavunGlobalsVisitFn visit, TavunGlobalsCloneFn clone) {
    auto& r = startup::registry();
    r.globals_visit.exchange(visit);
    r.globals_clone.exchange(clone);
}

TAVUN_API void tavun_register_gc_entry_guard(uint32_t version, TavunEntryGuardFn guard) {
    if (version != TAVUN_ENTRY_GUARD_ABI) protocol_failure("entry guard ABI mismatch");
    startup::registry().entry_guard.store(guard);
}

TAVUN_API void tavun_register_gc_fiber_guard(uint32_t version, TavunFiberGuardFn guard, TavunCancelRaiseFn cancel) {
    if (version != TAVUN_FIBER_GUARD_ABI) protocol_failure("fiber entry ABI mismatch");
    startup::registry().fiber_guard.store(guard);
    startup::registry().cancel_raise.store(cancel);
}

TAVUN_API void tavun_register_gc_script_entry(uint32_t version, const void* entry) {
    if (version != TAVUN_SCRIPT_ENTRY_ABI || !entry) protocol_failure("invalid compiled script entry contract");
    startup::registry().script_entry.store(entry);
    callable::register_entry(entry, 0, callable::ABI_GC);
}

TAVUN_API void tavun_register_superglobals(TavunSuperglobalSlotFn slot) {
    startup::registry().superglobal_slot.exchange(slot);
}



// ---- root frames ----

TAVUN_API uint64_t tavun_gc_roots_enter(uint32_t version, const TavunRootDescriptor* roots, uint64_t count) {
    check_root_version(version);
    ensure_compiler_mutator();
    if (count > 0 && !roots) protocol_failure("null root descriptor array");
    uint64_t d = shadow_stack::enter();
    const char* error = nullptr;
    shadow_stack::enter_slots(roots, count, &error);
    must(error);
    return d;
}

TAVUN_API uint64_t tavun_gc_roots_enter_call(uint32_t version, Pval callable, const Pval* args, uint32_t count) {
    check_root_version(version);
    ensure_compiler_mutator();
    if (count > 0 && !args) protocol_failure("null callable arguments");
    uint64_t d = shadow_stack::enter();
    shadow_stack::enter_pins(callable, args, count);
    return d;
}

TAVUN_API void tavun_gc_roots_restore(uint64_t depth) { must(shadow_stack::restore(depth)); }

TAVUN_API void tavun_gc_roots_static(Pval* slot) {
    if (!slot) protocol_failure("null persistent root");
    add_persistent_root(slot);
}

TAVUN_API uint64_t tavun_gc_roots_depth(void) { return shadow_stack::depth(); }

TAVUN_API uint64_t tavun_gc_native_depth(void) {
    world::Mutator* m = current_mutator();
    return m ? m->native_depth_hint() : 0;
}

TAVUN_API void tavun_gc_native_restore(uint64_t depth) {
    world::Mutator* m = current_mutator();
    if (!m) {
        if (depth != 0) protocol_failure("native checkpoint without mutator");
        return;
    }
    must(m->restore_native_depth(depth));
}

}  // extern "C"

extern "C" {

TAVUN_API uint32_t tavun_prepare_globals(uint32_t root_version) {
    if (root_version != TAVUN_ROOT_ABI_NONE && root_version != TAVUN_ROOT_ABI)
        protocol_failure("unsupported compiler roots for globals preparation");
    // Before the collector starts the program's static area stays in use.
    if (!allocation::has_heap()) return 0;
    if (root_version != TAVUN_ROOT_ABI) protocol_failure("managed globals require compiler roots");
    return startup::prepare_heap_globals();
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
