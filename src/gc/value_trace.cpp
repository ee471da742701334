// gc/value_trace: the collector edges of a script value, by type code and aux word. The one
// place that decides which values reference collector blocks; both tracing
// (Tracer) and root publication (edge lists) go through it.
//
// Strings, arrays, objects, fibers, threads and references have their rules
// here; every other value is asked of the registered resource kinds
// (gc/handles.h), which say whether the payload is a collector block of its
// own or names a native resource kept by a proxy.
#include <vector>

#include "gc/handles.h"
#include "gc/roots.h"
#include "gc/trace.h"
#include "value/pval.h"

namespace tavun::gc {

namespace {

// A value of a registered kind: its block when the payload is one of its
// own; otherwise its proxy, then its block when the kind says the payload is
// one as well. Returns false for a value of no kind.
template <class Emit>
bool kind_edges(Pval v, Emit& emit) {
    const KindEntry* e = resource_kind_of(v);
    if (!e) return false;
    const module::ResourceKind& k = e->kind;
    if (k.payload_block) {
        if (v.payload) emit(v.payload);
        return true;
    }
    uint64_t proxy = k.proxy ? k.proxy(v) : handles::proxy({e->slot, v.payload});
    if (proxy) emit(proxy);
    if (k.payload_edge && v.payload) emit(v.payload);
    return true;
}

template <class Emit>
void edges_of(Pval v, Emit&& emit) {
    const uint64_t p = v.payload;
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL:
        case TAVUN_T_BOOL:
        case TAVUN_T_FLOAT:
            return;
        case TAVUN_T_STRING:
            if (!(aux(v) & TAVUN_AUX_INLINE_STRING) && p) emit(p);
            return;
        case TAVUN_T_ARRAY:
        case TAVUN_T_REFERENCE:
            if (p) emit(p);
            return;
        case TAVUN_T_INT:
            // A plain int names nothing: only a marked one asks the kinds.
            if (aux(v) != 0) kind_edges(v, emit);
            return;
        case TAVUN_T_OBJECT:
            // A marked object may name a resource; otherwise it is a block.
            if (aux(v) != 0 && kind_edges(v, emit)) return;
            if (p) emit(p);
            return;
        case TAVUN_T_FIBER:
            if (aux(v) == TAVUN_AUX_FIBER && p) emit(p);
            return;
        case TAVUN_T_THREAD:
            if (aux(v) == TAVUN_AUX_THREAD && p) emit(p);
            return;
        default:
            kind_edges(v, emit);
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
