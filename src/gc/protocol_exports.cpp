// Exported entry points of the collector protocol: registration and root
// frames. Every refusal is gc::protocol_failure; nothing returns an error.
// The script entry's registration and the native calls of compiled functions
// and methods, which reach the call registry, the class table and the
// fibers, are callable/compiled_calls.cpp.
#include "gc/binding.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "tavun.h"
#include "value/pval.h"
#include "support/stack_guard.h"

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
    // The registering thread (the program's main thread) runs script code:
    // its stack's end is guarded as every runtime thread's is.
    support::stack::arm_thread();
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

TAVUN_API void tavun_register_superglobals(TavunSuperglobalSlotFn slot) {
    startup::registry().superglobal_slot.exchange(slot);
}



// ---- root frames ----

// tavun_gc_roots_enter and tavun_gc_roots_restore, which every compiled
// call passes, are in shadow_stack.cpp beside the stack they change.

TAVUN_API uint64_t tavun_gc_roots_enter_call(uint32_t version, Pval callable, const Pval* args, uint32_t count) {
    check_root_version(version);
    ensure_compiler_mutator();
    if (count > 0 && !args) protocol_failure("null callable arguments");
    uint64_t d = shadow_stack::enter();
    shadow_stack::enter_pins(callable, args, count);
    return d;
}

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
