// gc/startup: the compiled program's registrations and collector start-up.
//
// Before any script value exists the program registers a fixed set of
// routines and two layout records (the program descriptor and the globals
// layout), then starts the collector on its main thread, which becomes the
// parent thread. Registrations may repeat any number of times from any
// thread: hooks are atomic exchanges (the last one wins), the descriptor and
// the layout are once-only cells that later registrations only compare.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tavun.h"

namespace tavun::gc::startup {

inline constexpr uint64_t GC_FEATURES = TAVUN_GC_FEATURES;
// A slot's byte offset (16 bytes a slot) must fit in 64 bits.
inline constexpr uint64_t MAX_GLOBAL_SLOTS = uint64_t{1} << 60;  // exclusive

struct GlobalsLayout {
    uint64_t size;
    uint64_t count;
    bool operator==(const GlobalsLayout&) const = default;
};

// size = count * 16 + 8, or 1 for count 0; count below 2^60.
bool layout_consistent(uint64_t size, uint64_t count);

// The process-wide registered protocol state. Every entry starts empty.
struct Registry {
    std::atomic<TavunGlobalsCurrentFn> globals_current{nullptr};
    std::atomic<TavunGlobalsAttachFn> globals_attach{nullptr};
    std::atomic<TavunGlobalsFreshFn> globals_fresh{nullptr};
    std::atomic<TavunGlobalsVisitFn> globals_visit{nullptr};
    std::atomic<TavunGlobalsCloneFn> globals_clone{nullptr};
    std::atomic<TavunEntryGuardFn> entry_guard{nullptr};
    std::atomic<TavunFiberGuardFn> fiber_guard{nullptr};
    std::atomic<TavunCancelRaiseFn> cancel_raise{nullptr};
    std::atomic<TavunSuperglobalSlotFn> superglobal_slot{nullptr};
    // The program's native call guard (tavun_register_native_call_guard),
    // through which callable calls compiled functions from native code.
    std::atomic<Pval (*)(const void* entry, Pval* slots, uint32_t arity, uint32_t* threw)> native_call_guard{nullptr};
    std::atomic<const void*> script_entry{nullptr};
};
Registry& registry();

// The registered program descriptor and globals layout, once registered.
std::optional<TavunProgramDescriptor> program();
std::optional<GlobalsLayout> globals_layout();

// The checked registrations behind tavun_gc_register_program and
// tavun_register_globals_layout.
void register_program(const void* descriptor, size_t size);
void register_globals_layout(uint32_t version, uint64_t size, uint64_t count);

// tavun_prepare_globals on a thread with a heap (root version 2): attaches
// the thread's heap area, or moves the parent's static area into the heap.
uint32_t prepare_heap_globals();

// A program descriptor is registered and asks for automatic allocation (3).
bool automatic_program();

}  // namespace tavun::gc::startup
