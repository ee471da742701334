// The collector edges of a script value, by type code and aux word. The one
// place that decides which values reference collector blocks; both tracing
// (Tracer) and root publication (edge lists) go through it.
#include <vector>

#include "gc/proxy_registry.h"
#include "gc/roots.h"
#include "gc/trace.h"
#include "value/pval.h"

namespace tavun::gc {

namespace {

template <class Emit>
void edges_of(Pval v, Emit&& emit) {
    namespace reg = proxy_registry;
    const uint64_t p = v.payload;
    switch (type_code(v)) {
        case TAVUN_T_INT:
            if (aux(v) == TAVUN_AUX_CURL_HANDLE) {
                if (uint64_t proxy = reg::curl(p)) emit(proxy);
            } else if (aux(v) & TAVUN_AUX_WIDGET_HANDLE) {
                if (uint64_t proxy = reg::widget(p)) emit(proxy);
            }
            return;
        case TAVUN_T_STRING:
            if (!(aux(v) & TAVUN_AUX_INLINE_STRING) && p) emit(p);
            return;
        case TAVUN_T_ARRAY:
        case TAVUN_T_SOCKET:
        case TAVUN_T_REDIS:
        case TAVUN_T_GD_IMAGE:
        case TAVUN_T_HTTP_SERVER:
        case TAVUN_T_REFERENCE:
            if (p) emit(p);
            return;
        case TAVUN_T_OBJECT:
            if (aux(v) == TAVUN_AUX_KV_HANDLE) {
                // The key-value marker carries a handle number, never a block.
                if (uint64_t proxy = reg::handle(reg::HANDLE_KV_STORE, p)) emit(proxy);
                return;
            }
            if (aux(v) == TAVUN_AUX_ZIP_ARCHIVE) {
                if (uint64_t proxy = reg::handle(reg::HANDLE_ZIP, p)) emit(proxy);
            }
            if (p) emit(p);
            return;
        case TAVUN_T_FIBER:
            if (aux(v) == TAVUN_AUX_FIBER && p) emit(p);
            return;
        case TAVUN_T_THREAD:
            if (aux(v) == TAVUN_AUX_THREAD && p) emit(p);
            return;
        case TAVUN_T_PDO_CONNECTION:
        case TAVUN_T_PDO_STATEMENT:
        case TAVUN_T_SQLITE3_DB:
        case TAVUN_T_SQLITE3_RESULT:
        case TAVUN_T_SQLITE3_STMT:
            if (uint64_t proxy = reg::database(type_code(v), p)) emit(proxy);
            return;
        case TAVUN_T_STREAM:
            // Ids 0 to 3 are the standard streams and need nothing.
            if (p >= 4) {
                uint8_t kind = (p >> 32) != 0 ? reg::HANDLE_STREAM_WIDE : reg::HANDLE_STREAM;
                if (uint64_t proxy = reg::handle(kind, p)) emit(proxy);
            }
            return;
        default:
            return;
    }
}

}  // namespace

void value_edge(Tracer& tracer, Pval v) {
    if (tracer.checks_values()) [[unlikely]] {
        tracer.value(v);
        return;
    }
    edges_of(v, [&](uint64_t a) { tracer.mark(reinterpret_cast<const void*>(a)); });
}

void value_edge(Pval v, std::vector<uint64_t>& edges) {
    edges_of(v, [&](uint64_t a) { edges.push_back(a); });
}

}  // namespace tavun::gc
