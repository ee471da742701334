// The shadow stack, persistent roots and root publication of a thread.
#include <algorithm>
#include <cstdlib>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "gc/binding.h"
#include "gc/globals.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "support/work_count.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "module/module.h"
#include "support/fatal.h"
#include "support/ordered_list.h"
#include "support/script_local.h"

namespace tavun::gc {

// ---- PublishedRoots ----

void PublishedRoots::slot(const void* address) {
    if (!address) fatal("null published GC slot");
    slots.push_back({reinterpret_cast<uint64_t>(address), static_cast<uint8_t>(ROOT_VALUE_SLOT)});
}

void PublishedRoots::cell_slot(const void* address) {
    if (!address) fatal("null published GC cell slot");
    slots.push_back({reinterpret_cast<uint64_t>(address), static_cast<uint8_t>(ROOT_CELL_SLOT)});
}

std::vector<uint64_t> PublishedRoots::addresses() const {
    std::vector<uint64_t> out = edges;
    for (const PublishedSlot& s : slots) {
        if (s.kind == ROOT_CELL_SLOT) {
            uint64_t cell = *reinterpret_cast<const uint64_t*>(s.address);
            if (cell) out.push_back(cell);
        } else {
            value_edge(*reinterpret_cast<const Pval*>(s.address), out);
        }
    }
    return out;
}

// ---- ShadowStack ----

namespace {

// The stack's records are the exported layout (tavun.h): compiled code may
// enter and leave frames inline on the thread's own stack (tavun_call_state).
using RootEntry = TavunRootEntry;      // kind, slot address, pinned value
using FrameRecord = TavunRootFrameRecord;  // index of the first entry, id

// Plain thread-local data with static TLS: entering and restoring a frame
// touch it without a TLS lookup call or an initialisation guard. The arrays
// grow by doubling and are freed at thread exit by a reaper that is touched
// only when they first grow. `ready` is 0 until the thread has a mutator
// and may enter PHP code, then the frame capacity the last exported entry
// saw, so that a frame entered inline makes one compare for both.
using ShadowStack = TavunRootStack;

constinit thread_local ShadowStack t_stack __attribute__((tls_model("initial-exec"))) = {};

struct StackReaper {
    ~StackReaper() {
        std::free(t_stack.entries);
        std::free(t_stack.frames);
        t_stack = ShadowStack{};
    }
};
thread_local StackReaper t_reaper;

template <class T, class N>
T* grow(T* p, N& capacity) {
    (void)&t_reaper;  // registers the reaper on the thread
    size_t next = capacity ? capacity * 2 : 64;
    T* q = static_cast<T*>(std::realloc(p, next * sizeof(T)));
    if (!q) std::abort();
    capacity = next;
    return q;
}

inline void push_entry(const RootEntry& e) {
    ShadowStack& st = t_stack;
    if (st.size == st.capacity) st.entries = grow(st.entries, st.capacity);
    st.entries[st.size++] = e;
}

// Persistent roots belong to the script thread, not to the operating-system
// thread that registered them: a static first touched inside a fiber is the
// thread's static, and must stay a root after the fiber's own thread ends.
const support::ScriptLocal<std::vector<Pval*>> t_persistent;
thread_local std::vector<Pval*> t_global_scratch;
thread_local uint64_t t_host_loop_token = 0;

void publish_stack(PublishedRoots& out) {
    const ShadowStack& st = t_stack;
    for (size_t i = 0; i < st.size; i++) {
        const RootEntry& e = st.entries[i];
        switch (e.kind) {
            case ROOT_VALUE_SLOT: out.slot(reinterpret_cast<const void*>(e.address)); break;
            case ROOT_CELL_SLOT: out.cell_slot(reinterpret_cast<const void*>(e.address)); break;
            default: out.pin(e.value); break;
        }
    }
}

// The two steps of entering a frame, inlined into the exported entry.
inline uint64_t enter_frame() {
    ShadowStack& st = t_stack;
    if (st.last_id == UINT64_MAX) [[unlikely]]
        fatal("GC root frame id exhausted");
    uint64_t d = st.depth;
    if (st.depth == st.frame_capacity) [[unlikely]]
        st.frames = grow(st.frames, st.frame_capacity);
    st.frames[st.depth++] = FrameRecord{st.size, ++st.last_id};
    return d;
}

// Appends value and cell slots; the error text at the first descriptor of
// another kind or with a null address (the slots before it stay).
inline const char* append_slots(const TavunRootDescriptor* roots, uint64_t count) {
    ShadowStack& st = t_stack;
    while (st.capacity - st.size < count) st.entries = grow(st.entries, st.capacity);
    for (uint64_t i = 0; i < count; i++) {
        const TavunRootDescriptor& r = roots[i];
        if (r.kind > ROOT_CELL_SLOT) [[unlikely]]
            return "unknown root descriptor kind";
        if (!r.address) [[unlikely]]
            return r.kind == ROOT_CELL_SLOT ? "null GC cell slot" : "null GC root slot";
        st.entries[st.size++] = RootEntry{r.kind, r.address, {}};
    }
    return nullptr;
}

void collect_global_slot(Pval* slot) {
    if (slot) t_global_scratch.push_back(slot);
}

}  // namespace

namespace shadow_stack {

uint64_t enter() { return enter_frame(); }

void enter_slots(const TavunRootDescriptor* roots, uint64_t count, const char** error) {
    if (const char* e = append_slots(roots, count)) *error = e;
}

void enter_pins(Pval first, const Pval* values, uint64_t count) {
    ShadowStack& st = t_stack;
    while (st.capacity - st.size < count + 1) st.entries = grow(st.entries, st.capacity);
    st.entries[st.size++] = RootEntry{ROOT_PINNED, 0, first};
    for (uint64_t i = 0; i < count; i++) st.entries[st.size++] = RootEntry{ROOT_PINNED, 0, values[i]};
}

const char* slot(Pval* address) {
    if (!address) return "null GC root slot";
    if (t_stack.depth == 0) return "GC root without frame";
    push_entry({ROOT_VALUE_SLOT, reinterpret_cast<uint64_t>(address), {}});
    return nullptr;
}

const char* cell_slot(void* address) {
    if (!address) return "null GC cell slot";
    if (t_stack.depth == 0) return "GC cell root without frame";
    push_entry({ROOT_CELL_SLOT, reinterpret_cast<uint64_t>(address), {}});
    return nullptr;
}

const char* pin(Pval v) {
    if (t_stack.depth == 0) return "GC pin without frame";
    push_entry({ROOT_PINNED, 0, v});
    return nullptr;
}

const char* restore(uint64_t depth) {
    ShadowStack& st = t_stack;
    if (depth > st.depth) return "invalid GC shadow stack checkpoint";
    if (depth < st.depth) {
        st.size = st.frames[depth].start;
        st.depth = depth;
    }
    return nullptr;
}

uint64_t depth() { return t_stack.depth; }

TavunRootStack* call_state() { return &t_stack; }

void mark_unready() { t_stack.ready = 0; }

uint64_t frame_id(uint64_t index) { return index < t_stack.depth ? t_stack.frames[index].id : 0; }

uint64_t frame_entry_count(uint64_t index) {
    const ShadowStack& st = t_stack;
    if (index >= st.depth) return 0;
    size_t end = index + 1 < st.depth ? st.frames[index + 1].start : st.size;
    return end - st.frames[index].start;
}

PublishedRoots publish() {
    PublishedRoots out;
    publish_stack(out);
    return out;
}

std::vector<uint64_t> addresses() { return publish().addresses(); }

}  // namespace shadow_stack

// ---- persistent roots ----

void add_persistent_root(Pval* slot) {
    std::vector<Pval*>& roots = *t_persistent;
    if (std::find(roots.begin(), roots.end(), slot) == roots.end()) roots.push_back(slot);
}
void clear_persistent_roots() {
    if (std::vector<Pval*>* roots = t_persistent.find()) std::vector<Pval*>().swap(*roots);
}
size_t persistent_root_count() {
    const std::vector<Pval*>* roots = t_persistent.find();
    return roots ? roots->size() : 0;
}

// ---- compiler mutator ----

namespace {
std::shared_ptr<world::World>& fallback_world() {
    // Never destroyed: threads may leave it during process exit.
    static auto* w = new std::shared_ptr<world::World>(world::World::create(nullptr));
    return *w;
}
}  // namespace

namespace {
[[gnu::noinline]] void register_fallback_mutator(std::optional<world::Mutator>& slot) {
    slot.emplace(fallback_world()->register_mutator());
}
}  // namespace

void ensure_compiler_mutator() {
    startup::session::check_not_shut_down();
    // The check on every root-frame entry is two plain thread-local loads.
    std::optional<world::Mutator>& slot = allocation::compiler_mutator_slot();
    if (slot.has_value()) [[likely]]
        return;
    register_fallback_mutator(slot);
}

// ---- publication ----

namespace {

void publish_persistent(PublishedRoots& out) {
    if (const std::vector<Pval*>* roots = t_persistent.find())
        for (Pval* p : *roots) out.slot(p);
}

// The current globals area of the thread: its address as an edge, then every
// slot the program's visitor reports.
void publish_globals(PublishedRoots& out) {
    t_global_scratch.clear();
    if (void* area = hooks::current_globals().area) {
        out.edge(reinterpret_cast<uint64_t>(area));
        if (auto visit = startup::registry().globals_visit.load(std::memory_order_acquire))
            visit(area, collect_global_slot);
        for (Pval* s : t_global_scratch) out.slot(s);
        t_global_scratch.clear();
    }
}

// The program's superglobal-slot routine, asked for codes 0 to 4.
void publish_superglobal_slots(PublishedRoots& out) {
    if (auto sg = startup::registry().superglobal_slot.load(std::memory_order_acquire)) {
        for (uint32_t code = 0; code < 5; code++)
            if (Pval* s = sg(code)) out.slot(s);
    }
}

using Sources = support::OrderedList<module::RootSource>;

// Never destroyed: threads may publish during process exit.
Sources& sources() {
    static auto* s = new Sources{
        {ROOTS_SHADOW_STACK, "shadow stack", publish_stack},
        {ROOTS_PERSISTENT, "persistent roots", publish_persistent},
        {ROOTS_COMPILED_GLOBALS, "compiled globals", publish_globals},
        {ROOTS_SUPERGLOBAL_SLOTS, "superglobal slots", publish_superglobal_slots},
    };
    return *s;
}

}  // namespace

void register_root_source(const module::RootSource& source) {
    sources().add(source, [](const module::RootSource& e) { return e.publish == nullptr; });
}

std::vector<module::RootSource> root_sources() {
    return sources().entries();
}

namespace {
// The spare buffers sit behind a plain pointer: publication may run during
// thread and process exit, after thread-local objects with destructors are
// gone. The reaper frees them at thread exit and closes the slot, so a
// later recycle frees instead of keeping.
constinit thread_local PublishedRoots* t_spare_roots = nullptr;
constinit thread_local bool t_spare_closed = false;
struct SpareReaper {
    ~SpareReaper() {
        delete t_spare_roots;
        t_spare_roots = nullptr;
        t_spare_closed = true;
    }
};
thread_local SpareReaper t_spare_reaper;
// Memory guard: root vectors grown past it are freed instead of kept as spares.
constexpr size_t SPARE_ROOTS_LIMIT = 4096;
}  // namespace

void recycle_roots(PublishedRoots&& roots) {
    PublishedRoots gone = std::move(roots);
    roots = PublishedRoots{};
    if (t_spare_closed || gone.edges.capacity() > SPARE_ROOTS_LIMIT || gone.slots.capacity() > SPARE_ROOTS_LIMIT)
        return;  // `gone` frees them
    gone.clear();
    if (!t_spare_roots) {
        (void)&t_spare_reaper;  // registers the reaper on the thread
        t_spare_roots = new PublishedRoots(std::move(gone));
        return;
    }
    if (gone.edges.capacity() + gone.slots.capacity() >
        t_spare_roots->edges.capacity() + t_spare_roots->slots.capacity())
        *t_spare_roots = std::move(gone);
}

PublishedRoots spare_roots() {
    if (!t_spare_roots) return PublishedRoots{};
    PublishedRoots out = std::move(*t_spare_roots);
    *t_spare_roots = PublishedRoots{};
    out.clear();
    return out;
}

PublishedRoots publish_current_thread_roots() {
    support::work::add(support::work::ROOT_PUBLICATIONS);
    PublishedRoots out = spare_roots();
    for (const module::RootSource& s : sources().entries()) s.publish(out);
    return out;
}

std::vector<uint64_t> current_thread_addresses() { return publish_current_thread_roots().addresses(); }

PublishedRoots global_roots(void* area) {
    PublishedRoots out;
    out.edge(reinterpret_cast<uint64_t>(area));
    t_global_scratch.clear();
    if (auto visit = startup::registry().globals_visit.load(std::memory_order_acquire))
        visit(area, collect_global_slot);
    for (Pval* s : t_global_scratch) out.slot(s);
    t_global_scratch.clear();
    return out;
}

uint64_t host_loop_token() { return t_host_loop_token; }
void set_host_loop_token(uint64_t token) { t_host_loop_token = token; }

}  // namespace tavun::gc

// ---- the exported root frame, entered and left by every compiled call ----
// (in this unit, so that the stack's steps and the mutator check inline)

extern "C" {

TAVUN_API uint64_t tavun_gc_roots_enter(uint32_t version, const TavunRootDescriptor* roots, uint64_t count) {
    using namespace tavun::gc;
    if (version != TAVUN_ROOT_ABI) [[unlikely]]
        protocol_failure("incompatible compiler/runtime ABI");
    ensure_compiler_mutator();
    if (count > 0 && !roots) [[unlikely]]
        protocol_failure("null root descriptor array");
    uint64_t d = enter_frame();
    // Ready: frames up to the (grown) capacity may be entered inline.
    t_stack.ready = t_stack.frame_capacity;
    if (const char* error = append_slots(roots, count)) [[unlikely]]
        protocol_failure(error);
    return d;
}

TAVUN_API void tavun_gc_roots_restore(uint64_t depth) {
    if (const char* error = tavun::gc::shadow_stack::restore(depth)) [[unlikely]]
        tavun::gc::protocol_failure(error);
}

}  // extern "C"
