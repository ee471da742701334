#include "gc/handles.h"

#include <map>
#include <mutex>
#include <utility>

#include "gc/native_roots.h"
#include "gc/protocol.h"
#include "gc/proxy_registry.h"
#include "value/pval.h"

namespace tavun::gc::handles {

std::optional<Named> named_resource(Pval v) {
    const uint64_t p = v.payload;
    switch (type_code(v)) {
        case TAVUN_T_STREAM:
            if (p < 4) return std::nullopt;  // no id, or a standard stream
            return Named{p <= 0xFFFFFFFFull ? Kind::STREAM : Kind::SOCKET, p};
        case TAVUN_T_OBJECT:
            if (aux(v) == TAVUN_AUX_KV_HANDLE) return Named{Kind::KV_STORE, p};
            if (aux(v) == TAVUN_AUX_ZIP_ARCHIVE) return Named{Kind::ZIP, p};
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void insert_proxy(Named resource, uint64_t proxy) {
    if (!proxy_registry::insert_handle(static_cast<uint8_t>(resource.kind), resource.id, proxy))
        protocol_failure("duplicate native resource GC proxy");
}

namespace {
// The heap that owns each database proxy, beside the proxy registry.
struct Owners {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint64_t>, const void*> heap;
};
Owners& owners() {
    static auto* o = new Owners;
    return *o;
}
}  // namespace

void insert_database_proxy(uint32_t type_code, uint64_t id, uint64_t proxy, const void* heap) {
    if (!proxy_registry::insert_database(type_code, id, proxy)) protocol_failure("duplicate database GC proxy");
    std::lock_guard<std::mutex> g(owners().lock);
    owners().heap[{type_code, id}] = heap;
}

void remove_database_proxy(uint32_t type_code, uint64_t id) {
    proxy_registry::remove_database(type_code, id);
    std::lock_guard<std::mutex> g(owners().lock);
    owners().heap.erase({type_code, id});
}

bool owned_by_current_heap(uint64_t connection_id) {
    native_roots::HeapRef current = native_roots::current_heap();
    std::lock_guard<std::mutex> g(owners().lock);
    auto it = owners().heap.find({TAVUN_T_PDO_CONNECTION, connection_id});
    if (it == owners().heap.end()) return !current;
    return current && current.get() == it->second;
}

}  // namespace tavun::gc::handles
