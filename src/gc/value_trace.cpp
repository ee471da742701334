// gc/value_trace: the collector edges of a script value. The rule itself,
// by type code and aux word, is gc/value_edges.h (inline, so that the marker
// applies it without a call); both tracing (Tracer) and root publication
// (edge lists) go through it. Here: the lookup of the registered resource
// kinds (gc/handles.h), which say whether the payload is a collector block
// of its own or names a native resource kept by a proxy, and the out-of-line
// entry points.
#include <vector>

#include "gc/handles.h"
#include "gc/roots.h"
#include "gc/trace.h"
#include "gc/value_edges.h"
#include "value/pval.h"

namespace tavun::gc {

// A value of a registered kind: its block when the payload is one of its
// own; otherwise its proxy, then its block when the kind says the payload is
// one as well.
int kind_value_edges(uint64_t payload, uint64_t tag, uint64_t out[2]) {
    const Pval v{payload, tag};
    const KindEntry* e = resource_kind_of(v);
    if (!e) return -1;
    const module::ResourceKind& k = e->kind;
    int n = 0;
    if (k.payload_block) {
        if (v.payload) out[n++] = v.payload;
        return n;
    }
    uint64_t proxy = k.proxy ? k.proxy(v) : handles::proxy({e->slot, v.payload});
    if (proxy) out[n++] = proxy;
    if (k.payload_edge && v.payload) out[n++] = v.payload;
    return n;
}

void value_edge_named(Tracer& tracer, Pval v) {
    if (tracer.checks_values()) [[unlikely]] {
        tracer.value(v);
        return;
    }
    value_edges_of(v, [&](uint64_t a) { tracer.mark(reinterpret_cast<const void*>(a)); });
}

void value_edge(Pval v, std::vector<uint64_t>& edges) {
    value_edges_of(v, [&](uint64_t a) { edges.push_back(a); });
}

void Tracer::values(const Pval* v, size_t n) {
    for (size_t i = 0; i < n; i++) value_edge(*this, v[i]);
}

}  // namespace tavun::gc
