// gc/handles: the registered kinds of numbered native resources a script
// value names (module::ResourceKind), and the collector's proxies for them.
//
// Resource kinds. Every module that hands scripts a numbered resource
// registers its kind through its module record; gc::value_edge asks the
// kinds about every value its built-in rules do not cover. Lookup is one
// load of a small per-type-code table (type codes below TYPE_CODES) and a
// walk over the few kinds of that type code, each a mask and a compare;
// no lock. Registration (at start-up, module::register_all; tests may
// register their own) takes a mutex, publishes a new per-type list with one
// atomic store, and keeps replaced lists for the life of the process, so it
// may run at any time. A kind registered under a name already present
// replaces that kind in place: proxies made for it keep resolving.
//
// Handle proxies. For a kind without a `proxy` lookup of its own, the
// collector keeps the proxies: exactly one per tracked resource, a 24-byte
// collector block on the heap of the thread that registered it, entered in
// the handle registry under (kind, id). gc::value_edge maps every value
// naming the resource to the proxy's address, so the proxy lives exactly as
// long as some reachable value names the resource. When a sweep (or the
// heap's release) frees the proxy, its release runs the kind's `release`
// (the owning table's, under its own lock), then removes (kind, id) from the
// registry. The release runs under the heap lock: a table's release takes
// only its own lock, never the registry's, and anything that must not run
// there is queued on the proxy's finalizer queue, which the world drains
// after the stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "gc/finalize.h"
#include "gc/trace.h"
#include "module/module.h"
#include "tavun.h"

namespace tavun::gc {

inline constexpr uint32_t TYPE_CODES = 32;  // type codes that may have kinds
// A fixed table read without a lock; the modules register far fewer kinds.
inline constexpr uint32_t MAX_RESOURCE_KINDS = 64;

// A registered kind and the slot that names it in proxies and the registry.
struct KindEntry {
    module::ResourceKind kind;
    uint32_t slot;
};

void register_resource_kind(const module::ResourceKind& kind);
// The kind of a value, or null.
const KindEntry* resource_kind_of(Pval v);
// The registered kind of that name, or null.
const KindEntry* resource_kind_named(std::string_view name);

}  // namespace tavun::gc

namespace tavun::gc::handles {

// A resource the collector keeps a proxy for: its kind's slot and its id.
struct Named {
    uint32_t slot;
    uint64_t id;
    bool operator==(const Named&) const = default;
    // The kind as currently registered.
    const module::ResourceKind& kind() const;
};

// The resource a value names when its kind's proxies are the collector's
// (a kind without a `proxy` lookup of its own), or none.
std::optional<Named> named_resource(Pval v);

// The proxy block. The counted reference to the world's finalizer queue is
// boxed (one pointer) so that the block stays at 24 bytes.
struct Proxy {
    std::shared_ptr<finalize::Queue>* queue;
    uint64_t id;
    uint32_t slot;
};
static_assert(sizeof(Proxy) == 24);

// Registration of a handle proxy (the handles' `register`; the word itself is
// reserved in C++):
//  1. a thread without a current heap: nothing (the resource is then
//     released only when the script closes it);
//  2. a value that names no resource: nothing;
//  3. the thread's parent-shutdown flag set: protocol failure "PHP entry
//     after parent GC shutdown";
//  4. the proxy is allocated on the current heap through the thread's
//     mutator, with the allocation path's protocol checks;
//  5. (kind, id) -> proxy enters the registry: "duplicate native resource GC
//     proxy" when the key is present.
void register_resource(Pval v);

// Enters the proxy of (kind, id); the protocol failure "duplicate native
// resource GC proxy" when the key is already registered.
void insert_proxy(Named resource, uint64_t proxy);
void remove_proxy(Named resource);
uint64_t proxy(Named resource);  // 0 when absent

// The block operations of handle proxies (trace nothing; release; external
// bytes by kind; never retained).
extern const BlockOps PROXY_OPS;

}  // namespace tavun::gc::handles
