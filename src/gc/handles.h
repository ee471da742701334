// gc/handles: numbered native resources (streams, sockets, key-value stores,
// ZIP archives) that a script value names by number, and their proxies.
//
// A value names a resource when it is a stream value (type 26) with an id of
// 4 or more (ids up to 2^32-1 are streams, larger ones sockets; the standard
// streams 1 to 3 are never tracked), or an object value carrying the
// key-value ("KV") or ZIP ("ZP") marker, whose payload is the resource id.
// Each tracked resource has exactly one proxy in the handles registry.
#pragma once

#include <cstdint>
#include <optional>

#include "tavun.h"

namespace tavun::gc::handles {

enum class Kind : uint8_t { STREAM = 0, SOCKET = 1, KV_STORE = 2, ZIP = 3 };

struct Named {
    Kind kind;
    uint64_t id;
    bool operator==(const Named&) const = default;
};

// The resource a value names, or none.
std::optional<Named> named_resource(Pval v);

// Enters the proxy of (kind, id); the protocol failure "duplicate native
// resource GC proxy" when the key is already registered.
void insert_proxy(Named resource, uint64_t proxy);
// Enters a database proxy of the heap `heap` (its identity) under
// (type code, id); "duplicate database GC proxy" when the key is already
// registered.
void insert_database_proxy(uint32_t type_code, uint64_t id, uint64_t proxy, const void* heap = nullptr);
// Forgets a database proxy (its release).
void remove_database_proxy(uint32_t type_code, uint64_t id);
// Whether PDO connection `id` may be used on this thread: a registered
// connection when its proxy belongs to the thread's current heap, an
// unregistered one only on a thread without a heap.
bool owned_by_current_heap(uint64_t connection_id);

}  // namespace tavun::gc::handles
