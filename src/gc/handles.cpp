/*
 * Keeps two process-wide tables: the resource kinds, which value lookups read without a lock, and
 * a locked map from each native resource to its proxy block. A value whose kind is not itself a
 * proxy kind can be given a proxy by register_resource, which allocates the block and enters it in
 * the map. Releasing that block calls the kind's release hook and takes the entry out again. A
 * proxy stores its kind's slot rather than a pointer, so it follows the kind when the same name is
 * registered again.
 */
#include "gc/handles.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/protocol.h"
#include "gc/shared_heap.h"
#include "support/fatal.h"
#include "value/pval.h"

namespace tavun::gc {

namespace {

// The kinds of one type code, in order. Immutable once published.
struct KindList {
    std::vector<const KindEntry*> kinds;
};

struct Kinds {
    std::mutex lock;  // registrations only
    std::atomic<const KindList*> by_type[TYPE_CODES] = {};
    std::atomic<const KindEntry*> by_slot[MAX_RESOURCE_KINDS] = {};
    uint32_t slots = 0;
    // Lookups take no lock and may still be reading a replaced list or entry, so neither is ever
    // freed.
    std::vector<const void*> kept;  // replaced lists and entries
};

// Never destroyed: values may be traced during process exit.
Kinds& kinds() {
    static auto* k = new Kinds;
    return *k;
}


// With mask 0xFF and aux 3, a value aux of 0x103 matches, since only the masked bits count. A kind
// without a names hook is decided by the mask alone.
bool matches(const module::ResourceKind& k, Pval v) {
    return (aux(v) & k.aux_mask) == k.aux && (!k.names || k.names(v));
}

}  // namespace

void register_resource_kind(const module::ResourceKind& kind) {
    if (kind.type_code >= TYPE_CODES) fatal("resource kind of an unknown type code");
    Kinds& k = kinds();
    std::lock_guard<std::mutex> g(k.lock);
    // The slot of a kind of this name, or a new one.
    uint32_t slot = k.slots;
    // Relaxed loads are enough here: by_slot is written only under this lock, and each slot below
    // k.slots holds an entry.
    for (uint32_t i = 0; i < k.slots; i++) {
        const KindEntry* e = k.by_slot[i].load(std::memory_order_relaxed);
        if (std::strcmp(e->kind.name, kind.name) == 0) slot = i;
    }
    // Reached only when no name matched, so a known kind can still be replaced while the table is
    // full.
    if (slot == MAX_RESOURCE_KINDS) fatal("too many resource kinds");
    const KindEntry* previous = slot < k.slots ? k.by_slot[slot].load(std::memory_order_relaxed) : nullptr;
    auto* entry = new KindEntry{kind, slot};
    k.kept.push_back(entry);
    // Take the previous entry out of its type code's list, then put the new
    // one into its own in order.
    auto rebuild = [&](uint32_t code, const KindEntry* drop, const KindEntry* add) {
        const KindList* old = k.by_type[code].load(std::memory_order_relaxed);
        auto* next = new KindList;
        if (old)
            for (const KindEntry* e : old->kinds)
                if (e != drop) next->kinds.push_back(e);
        if (add) {
            // Goes past equal orders: adding order 5 to 1, 5, 9 puts it after the existing 5.
            // resource_kind_of returns the first match, so the kind already listed wins a tie.
            auto at = next->kinds.begin();
            while (at != next->kinds.end() && (*at)->kind.order <= add->kind.order) ++at;
            next->kinds.insert(at, add);
        }
        if (old) k.kept.push_back(old);
        // Pairs with the acquire load in resource_kind_of, so a reader that sees the new list also
        // sees its contents.
        k.by_type[code].store(next, std::memory_order_release);
    };
    if (previous && previous->kind.type_code != kind.type_code) rebuild(previous->kind.type_code, previous, nullptr);
    // With an unchanged type code, the old entry leaves and the new one arrives in a single store,
    // so readers find one or the other.
    rebuild(kind.type_code, previous, entry);
    k.by_slot[slot].store(entry, std::memory_order_release);
    if (slot == k.slots) k.slots++;
}

const KindEntry* resource_kind_of(Pval v) {
    const uint32_t code = type_code(v);
    if (code >= TYPE_CODES) return nullptr;
    const KindList* list = kinds().by_type[code].load(std::memory_order_acquire);
    if (!list) return nullptr;
    for (const KindEntry* e : list->kinds)
        if (matches(e->kind, v)) return e;
    return nullptr;
}

// The returned entry stays valid after the lock is dropped, because entries are never freed.
const KindEntry* resource_kind_named(std::string_view name) {
    Kinds& k = kinds();
    std::lock_guard<std::mutex> g(k.lock);
    for (uint32_t i = 0; i < k.slots; i++) {
        const KindEntry* e = k.by_slot[i].load(std::memory_order_relaxed);
        if (name == e->kind.name) return e;
    }
    return nullptr;
}

}  // namespace tavun::gc

namespace tavun::gc::handles {

namespace {

// (kind slot, id) -> proxy address.
struct Registry {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint64_t>, uint64_t> proxies;
};
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

const module::ResourceKind& kind_at(uint32_t slot) {
    return kinds().by_slot[slot].load(std::memory_order_acquire)->kind;
}

void proxy_release(void* block) {
    auto* proxy = static_cast<Proxy*>(block);
    std::shared_ptr<finalize::Queue>* queue = proxy->queue;
    proxy->queue = nullptr;
    // The native table first, under its own lock; the registry after.
    if (auto release = kind_at(proxy->slot).release) {
        // Gives release an empty pointer to bind to when the proxy has no queue.
        static const std::shared_ptr<finalize::Queue> NO_QUEUE;
        release(proxy->id, queue ? *queue : NO_QUEUE);
    }
    remove_proxy({proxy->slot, proxy->id});
    // Drops this proxy's share of the queue. If it was the last one, the queue's destructor runs
    // the remaining finalizers here, after remove_proxy has let go of the registry lock.
    delete queue;
}

uint64_t proxy_external_bytes(const void* block) {
    const auto* proxy = static_cast<const Proxy*>(block);
    auto bytes = kind_at(proxy->slot).external_bytes;
    return bytes ? bytes(proxy->id) : 0;
}

}  // namespace

const module::ResourceKind& Named::kind() const { return kind_at(slot); }

std::optional<Named> named_resource(Pval v) {
    const KindEntry* e = resource_kind_of(v);
    if (!e || e->kind.proxy) return std::nullopt;
    return Named{e->slot, v.payload};
}

void insert_proxy(Named resource, uint64_t proxy) {
    Registry& r = registry();
    bool inserted;
    {
        std::lock_guard<std::mutex> g(r.lock);
        inserted = r.proxies.emplace(std::pair{resource.slot, resource.id}, proxy).second;
    }
    if (!inserted) protocol_failure("duplicate native resource GC proxy");
}

void remove_proxy(Named resource) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.proxies.erase({resource.slot, resource.id});
}

// Returns 0 when the resource has no proxy.
uint64_t proxy(Named resource) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.proxies.find({resource.slot, resource.id});
    return it == r.proxies.end() ? 0 : it->second;
}

const BlockOps PROXY_OPS{"handle proxy", nullptr, proxy_release, proxy_external_bytes, nullptr};

void register_resource(Pval v) {
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (!heap) return;
    std::optional<Named> named = named_resource(v);
    if (!named) return;
    startup::session::check_not_shut_down();
    // The allocation path checks the mutator (present, of this world, world
    // open, not parked) and charges the schedule the block's 24 bytes.
    auto* proxy = static_cast<Proxy*>(alloc_managed(PROXY_OPS, alignof(Proxy), sizeof(Proxy)));
    proxy->queue = new std::shared_ptr<finalize::Queue>(heap->world().finalizer_queue());
    proxy->id = named->id;
    proxy->slot = named->slot;
    // Comes last, so that a proxy address found through the registry has its queue, id and slot
    // filled in. A resource that already has a proxy ends in a protocol failure here.
    insert_proxy(*named, reinterpret_cast<uint64_t>(proxy));
}

}  // namespace tavun::gc::handles
