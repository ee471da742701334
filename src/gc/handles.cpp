#include "gc/handles.h"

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

void insert_database_proxy(uint32_t type_code, uint64_t id, uint64_t proxy) {
    if (!proxy_registry::insert_database(type_code, id, proxy)) protocol_failure("duplicate database GC proxy");
}

}  // namespace tavun::gc::handles
