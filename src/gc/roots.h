// gc/roots: the shadow stack of compiled code and a thread's published roots.
//
// The collector learns a thread's roots only from what the thread publishes
// before it parks. Compiled functions open a root frame on the thread's shadow
// stack on entry, listing the addresses of their value slots (and cell slots:
// addresses of pointers to reference cells), and close it on every exit by
// restoring the depth that entry returned. Native runtime code pins values it
// holds in the same frames. A try frame that catches an exception restores the
// depth it saved, dropping the frames of the abandoned calls.
//
// Publishing (publish_current_thread_roots) turns the shadow stack, the
// thread's persistent roots, the compiled globals and what every registered
// root source holds for the thread into a PublishedRoots set: edges (object
// addresses resolved at publication) and slots (addresses read only when the
// collector asks for the addresses, so a slot is read at collection time).
//
// Everything here is thread-local and lock-free except the proxy registry
// lookups of value_edge for resource values (each takes its registry's mutex
// briefly); entering and restoring a frame is a few vector operations.
#pragma once

#include <cstdint>
#include <vector>

#include "module/module.h"
#include "tavun.h"

namespace tavun::gc {

// The 16-byte element of the descriptor array of tavun_gc_roots_enter.
using RootDescriptor = TavunRootDescriptor;
static_assert(sizeof(RootDescriptor) == 16);

inline constexpr uint32_t ROOT_VALUE_SLOT = 0;  // address of a 16-byte Pval
inline constexpr uint32_t ROOT_CELL_SLOT = 1;   // address of a pointer to a reference cell
inline constexpr uint32_t ROOT_PINNED = 2;      // internal only: a copied value

// Appends the collector object addresses that one value references (the
// per-type-code edge rule, shared with Tracer-based tracing).
void value_edge(Pval v, std::vector<uint64_t>& edges);

struct PublishedSlot {
    uint64_t address;
    uint8_t kind;  // ROOT_VALUE_SLOT or ROOT_CELL_SLOT
};

class PublishedRoots {
public:
    std::vector<uint64_t> edges;
    std::vector<PublishedSlot> slots;

    void pin(Pval v) { value_edge(v, edges); }
    void edge(uint64_t address) { edges.push_back(address); }
    // Null addresses end the process ("null published GC slot" / "... cell slot").
    void slot(const void* address);
    void cell_slot(const void* address);

    // The object addresses: the edges, then for each slot in order the edges
    // of what it holds now (a value slot's value; a cell slot's non-null
    // pointer).
    std::vector<uint64_t> addresses() const;

    bool empty() const { return edges.empty() && slots.empty(); }
    void clear() {
        edges.clear();
        slots.clear();
    }

    // A slot visitor for a module's roots (visit(slot, context) with the
    // PublishedRoots as context): pins the slot's value.
    static void pin_slot(Pval* slot, void* roots) { static_cast<PublishedRoots*>(roots)->pin(*slot); }
};

// The calling thread's shadow stack.
namespace shadow_stack {

// Pushes an empty frame; returns the previous depth. Fatal "GC root frame id
// exhausted" when the frame identifier counter is at its maximum.
uint64_t enter();
// Appends to the top frame. Each returns null on success or the error text
// ("null GC root slot", "null GC cell slot", "GC root without frame",
// "GC cell root without frame", "GC pin without frame"); callers make it fatal.
const char* slot(Pval* address);
const char* cell_slot(void* address);
const char* pin(Pval v);
// Appends value and cell slots of descriptors to the top frame in one go;
// sets *error (and stops) at a descriptor of another kind or a null address.
void enter_slots(const TavunRootDescriptor* roots, uint64_t count, const char** error);
// Appends pinned copies of `first` and then of each of `values`.
void enter_pins(Pval first, const Pval* values, uint64_t count);
// Removes every frame above `depth`; "invalid GC shadow stack checkpoint" when
// depth is above the current depth.
const char* restore(uint64_t depth);
uint64_t depth();
// The thread's stack as compiled code enters frames on it inline
// (tavun_call_state); valid for the life of the thread.
TavunRootStack* call_state();
// Makes the next frame entry take the exported path, which checks the
// thread's mutator again: called when a mutator goes and at the parent's
// shutdown.
void mark_unready();
// The identifier of the frame at index i (0 = bottom); for tests.
uint64_t frame_id(uint64_t index);
uint64_t frame_entry_count(uint64_t index);

PublishedRoots publish();
std::vector<uint64_t> addresses();

}  // namespace shadow_stack

// Persistent roots of the calling thread (tavun_gc_roots_static): value-slot
// addresses kept for the life of the thread; registering twice is harmless.
void add_persistent_root(Pval* slot);
void clear_persistent_roots();
size_t persistent_root_count();

// Makes sure the calling thread has a compiler mutator: refuses after the
// parent collector finished ("PHP entry after parent GC shutdown"), otherwise
// registers the thread in the process-wide fallback world (a world with no
// heap, made on first use) when it has no mutator yet.
void ensure_compiler_mutator();

// Root sources: everything a thread publishes besides the shadow stack is a
// registered source, called in the order of its key (smaller first; equal
// keys in registration order). The collector's own steps are entered at the
// keys below before anything else registers; every other module registers
// its sources through its module record (module::register_all, at
// start-up), so the collector names none
// of them. A publisher runs at every publication of the thread's roots and
// must be cheap when its module holds nothing for the thread.
//
// Registration copies the list, inserts and then publishes the new list with
// one atomic store; a publication walks whichever list it loaded, so a
// registration may run at any time (lists that were replaced are kept for
// the life of the process). Registering a source under a name already
// present replaces that entry; a null publisher removes it.
inline constexpr uint32_t ROOTS_SHADOW_STACK = 100;
inline constexpr uint32_t ROOTS_PERSISTENT = 200;
inline constexpr uint32_t ROOTS_COMPILED_GLOBALS = 300;
inline constexpr uint32_t ROOTS_SUPERGLOBAL_SLOTS = 800;

using RootPublisher = module::RootPublisher;
void register_root_source(const module::RootSource& source);
// The registered sources, in publication order.
std::vector<module::RootSource> root_sources();

// The calling thread's whole root set, every source in key order. The set is
// built in the thread's spare buffers when it has some (recycle_roots), so a
// thread that parks and unparks often (a fiber hand-off) allocates nothing.
PublishedRoots publish_current_thread_roots();
// Keeps a set that is no longer published as the calling thread's spare
// buffers (emptied; buffers over 4096 entries are freed instead).
void recycle_roots(PublishedRoots&& roots);
// An empty set holding the calling thread's spare buffers, if any.
PublishedRoots spare_roots();
std::vector<uint64_t> current_thread_addresses();

// The roots of a globals area that is not attached to the calling thread:
// the area's address as an edge and every slot the program's visitor reports
// as a value slot.
PublishedRoots global_roots(void* area);

// Host loop: the native-borrow token under which the thread runs a host
// event loop (the UI main loop), 0 when none.
uint64_t host_loop_token();
void set_host_loop_token(uint64_t token);

// Stores a host loop's borrow token for the scope's duration and puts the
// previous one back when the loop returns or is unwound.
class HostLoopScope {
public:
    explicit HostLoopScope(uint64_t token) : previous_(host_loop_token()) { set_host_loop_token(token); }
    ~HostLoopScope() { set_host_loop_token(previous_); }
    HostLoopScope(const HostLoopScope&) = delete;
    HostLoopScope& operator=(const HostLoopScope&) = delete;

private:
    uint64_t previous_;
};

}  // namespace tavun::gc
