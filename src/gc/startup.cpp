/*
 * Validates the descriptor and globals layout that a compiled program hands over, and keeps the
 * first accepted copy of each behind one mutex. A registration checks its own arguments without
 * the lock, then stores or compares under it, and reports a mismatch once the lock is released.
 * Readers receive copies, so they hold no lock while using them. The hook registry stands apart:
 * its entries are atomics that the mutex does not cover.
 */
#include "gc/startup.h"

#include <cstring>
#include <mutex>

#include "gc/protocol.h"

namespace tavun::gc::startup {

namespace {

// Once-only cells: the first registration stores, later ones compare.
struct Frozen {
    std::mutex lock;
    std::optional<TavunProgramDescriptor> program;
    std::optional<GlobalsLayout> layout;
};
// Never deleted, so the cells stay usable for calls made during process exit.
Frozen& frozen() {
    static auto* f = new Frozen;
    return *f;
}

// A field added to the descriptor must be compared here too, or a changed value would pass as a
// repeat registration.
bool same_descriptor(const TavunProgramDescriptor& a, const TavunProgramDescriptor& b) {
    return a.startup_version == b.startup_version && a.root_version == b.root_version &&
           a.globals_version == b.globals_version && a.native_guard_version == b.native_guard_version &&
           a.fiber_version == b.fiber_version && a.allocation_mode == b.allocation_mode &&
           a.gc_features == b.gc_features && a.value_size == b.value_size && a.value_align == b.value_align &&
           a.globals_size == b.globals_size && a.globals_count == b.globals_count &&
           a.storage_identity == b.storage_identity && a.image_identity == b.image_identity;
}

}  // namespace

// The descriptor arrives as raw bytes, so size and offsets are a binary contract; a moved field
// would be read from the wrong place.
static_assert(sizeof(TavunProgramDescriptor) == 72);
static_assert(offsetof(TavunProgramDescriptor, gc_features) == 24);
static_assert(offsetof(TavunProgramDescriptor, value_size) == 32);
static_assert(offsetof(TavunProgramDescriptor, globals_size) == 40);
static_assert(offsetof(TavunProgramDescriptor, image_identity) == 64);

bool layout_consistent(uint64_t size, uint64_t count) {
    // Tested before the multiplication so it cannot wrap: the largest count, 2^60 - 1, gives 2^64
    // - 8. Three slots need 56 bytes.
    if (count >= MAX_GLOBAL_SLOTS) return false;
    return count == 0 ? size == 1 : size == count * 16 + 8;
}

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

std::optional<TavunProgramDescriptor> program() {
    std::lock_guard<std::mutex> g(frozen().lock);
    return frozen().program;
}

std::optional<GlobalsLayout> globals_layout() {
    std::lock_guard<std::mutex> g(frozen().lock);
    return frozen().layout;
}

bool automatic_program() {
    auto p = program();
    return p && p->allocation_mode == TAVUN_ALLOCATION_AUTOMATIC;
}

void register_program(const void* address, size_t size) {
    // Must precede the copy, which reads the full descriptor size from this address.
    if (!address || size != sizeof(TavunProgramDescriptor) || reinterpret_cast<uintptr_t>(address) % 8 != 0)
        protocol_failure("invalid program startup descriptor");
    TavunProgramDescriptor d;
    std::memcpy(&d, address, sizeof d);
    if (d.startup_version != TAVUN_STARTUP_ABI) protocol_failure("program startup ABI mismatch");
    if (d.root_version != TAVUN_ROOT_ABI_NONE && d.root_version != TAVUN_ROOT_ABI)
        protocol_failure("program root ABI mismatch");
    if (d.globals_version != TAVUN_GLOBALS_LAYOUT_ABI) protocol_failure("program globals ABI mismatch");
    if (d.native_guard_version != TAVUN_NATIVE_CALL_GUARD_ABI) protocol_failure("program native guard ABI mismatch");
    if (d.fiber_version != (d.root_version == TAVUN_ROOT_ABI ? TAVUN_FIBER_GUARD_ABI : 0u))
        protocol_failure("program fiber ABI mismatch");
    if (d.allocation_mode > TAVUN_ALLOCATION_AUTOMATIC) protocol_failure("unknown program allocation mode");
    // Any managed mode needs compiler roots and the exact feature set. Mode 0 may still declare
    // roots, and then needs the same features; without roots they must be 0.
    if (d.allocation_mode != 0) {
        if (d.root_version != TAVUN_ROOT_ABI) protocol_failure("managed startup requires compiler roots");
        if (d.gc_features != GC_FEATURES) protocol_failure("incomplete or unknown program GC features");
    } else if (d.gc_features != (d.root_version == TAVUN_ROOT_ABI ? GC_FEATURES : 0)) {
        protocol_failure("incomplete or unknown program GC features");
    }
    if (d.value_size != 16 || d.value_align != 8) protocol_failure("program value layout mismatch");
    if (!layout_consistent(d.globals_size, d.globals_count)) protocol_failure("program globals layout mismatch");
    if (!d.storage_identity || !d.image_identity)
        protocol_failure("missing program storage or image identity");
    std::unique_lock<std::mutex> g(frozen().lock);
    if (!frozen().program) frozen().program = d;
    // Also runs right after a first store, where it trivially matches; of two racing threads, one
    // stores and the other is compared.
    bool same = same_descriptor(*frozen().program, d);
    g.unlock();
    if (!same) protocol_failure("program startup contract changed after registration");
}

void register_globals_layout(uint32_t version, uint64_t size, uint64_t count) {
    if (version != TAVUN_GLOBALS_LAYOUT_ABI) protocol_failure("compiler globals layout ABI mismatch");
    // The consistency check would refuse this count too; testing it first gives overflow its own
    // message.
    if (count >= MAX_GLOBAL_SLOTS) protocol_failure("globals layout overflow");
    if (!layout_consistent(size, count)) protocol_failure("unsupported compiler globals layout");
    GlobalsLayout l{size, count};
    std::unique_lock<std::mutex> g(frozen().lock);
    if (!frozen().layout) frozen().layout = l;
    // After (56, 3) is stored, a repeat of (56, 3) passes, while (72, 4) is consistent in itself
    // but ends in the failure below.
    bool same = *frozen().layout == l;
    g.unlock();
    if (!same) protocol_failure("compiler globals layout changed after registration");
}

}  // namespace tavun::gc::startup
