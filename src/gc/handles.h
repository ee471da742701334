// gc/handles: numbered native resources (streams, sockets, key-value stores,
// ZIP archives) that a script value names by number, and their proxies.
//
// A value names a resource when it is a stream value (type 26) with an id of
// 4 or more (ids up to 2^32-1 are streams, larger ones sockets; the standard
// streams 1 to 3 are never tracked), or an object value carrying the
// key-value ("KV") or ZIP ("ZP") marker, whose payload is the resource id.
//
// Each tracked resource has exactly one proxy: a 24-byte collector block on
// the heap of the thread that registered it, entered in the handles registry
// under (kind, id). gc::value_edge maps every value naming the resource to
// the proxy's address, so the proxy lives exactly as long as some reachable
// value names the resource. When a sweep (or the heap's release) frees the
// proxy, its release operation releases the resource through the owning
// table's operations for that kind (KindOps), then removes (kind, id) from
// the registry. The release runs under the heap lock: a table's release
// takes only its own lock, never a registry lock, and anything that must not
// run there (writing a ZIP archive back to its file) is queued on the
// proxy's finalizer queue, which the world drains after the stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "gc/finalize.h"
#include "gc/trace.h"
#include "tavun.h"

namespace tavun::gc::handles {

enum class Kind : uint8_t { STREAM = 0, SOCKET = 1, KV_STORE = 2, ZIP = 3 };
inline constexpr unsigned KIND_COUNT = 4;

struct Named {
    Kind kind;
    uint64_t id;
    bool operator==(const Named&) const = default;
};

// The resource a value names, or none.
std::optional<Named> named_resource(Pval v);

// The proxy block. The counted reference to the world's finalizer queue is
// boxed (one pointer) so that the block stays at 24 bytes.
struct Proxy {
    std::shared_ptr<finalize::Queue>* queue;
    uint64_t id;
    Kind kind;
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

// The owning table's side of one kind. Both may be null (then the release
// only removes the registry entry and the estimate is 0).
struct KindOps {
    // Removes `id` from the table under the table's own lock and releases
    // the resource; an id no longer in the table is ignored. `queue` is the
    // proxy's finalizer queue, for releases that must wait until the world
    // has restarted.
    void (*release)(uint64_t id, const std::shared_ptr<finalize::Queue>& queue);
    // Native bytes held for the resource (saturating); 0 when the id is no
    // longer in the table.
    uint64_t (*external_bytes)(uint64_t id);
};

// Installed by the owning modules: the stream table (stdlib_io, on its first
// use), the socket table, the key-value store table, the archive table.
//
// ZIP archives: the release removes the id from the archive table and from
// the archive's side table and, when the archive was present, pushes a
// zip::RetiredArchive onto `queue` (order key 0; written back to its file
// when modified), since the write must not happen under the heap lock. Its
// estimate is 56 + 64 per entry slot + the path's capacity + each entry's
// buffer capacities. Sockets: 72 + both buffers' capacities; the release
// drops the shared socket. Key-value stores: 72 + 48 per map slot + the
// capacities of every key and value; the release drops the store.
void install_kind(Kind kind, KindOps ops);
KindOps kind_ops(Kind kind);

// Enters the proxy of (kind, id); the protocol failure "duplicate native
// resource GC proxy" when the key is already registered.
void insert_proxy(Named resource, uint64_t proxy);

// The block operations of handle proxies (trace nothing; release; external
// bytes by kind; never retained).
extern const BlockOps PROXY_OPS;

}  // namespace tavun::gc::handles
