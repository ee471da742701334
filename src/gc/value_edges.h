// gc/value_edges: the edge rule of a script value, inline.
//
// The one rule that decides which collector blocks a value references, by
// type code and aux word. value_edge (gc/trace.h, gc/roots.h) applies it for
// every tracer and for root publication; the marker applies it inline to
// runs of value slots, so the common edges (strings, arrays, references,
// objects) cost no call. Values of registered resource kinds go through
// kind_value_edges, out of line (a registry lookup).
#pragma once

#include <cstdint>

#include "tavun.h"
#include "value/pval.h"

namespace tavun::gc {

// The edges of a value (payload, tag) of a registered resource kind, in the
// order the rule reports them (the proxy, then the payload): their count, or
// -1 when the value is of no registered kind. The value comes as its two
// words so that callers keep it in registers (a value copied to memory word
// by word and read back whole stalls the load).
int kind_value_edges(uint64_t payload, uint64_t tag, uint64_t out[2]);

template <class Emit>
inline bool emit_kind_edges(uint64_t payload, uint64_t tag, Emit& emit) {
    uint64_t out[2];
    const int n = kind_value_edges(payload, tag, out);
    for (int i = 0; i < n; i++) emit(out[i]);
    return n >= 0;
}

// Calls emit(address) for each collector reference of `v`, in order.
// Always inlined: the marker's loop over value slots relies on it.
template <class Emit>
[[gnu::always_inline]] inline void value_edges_of(Pval v, Emit&& emit) {
    const uint64_t p = v.payload;
    const uint64_t tag = v.tag;
    const uint32_t aux_word = static_cast<uint32_t>(tag >> 32);
    switch (static_cast<uint32_t>(tag)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL:
        case TAVUN_T_BOOL:
        case TAVUN_T_FLOAT:
            return;
        case TAVUN_T_STRING:
            if (!(aux_word & TAVUN_AUX_INLINE_STRING) && p) emit(p);
            return;
        case TAVUN_T_ARRAY:
        case TAVUN_T_REFERENCE:
            if (p) emit(p);
            return;
        case TAVUN_T_INT:
            // A plain int names nothing: only a marked one asks the kinds.
            if (aux_word != 0) emit_kind_edges(p, tag, emit);
            return;
        case TAVUN_T_OBJECT:
            // A marked object may name a resource; otherwise it is a block.
            if (aux_word != 0 && emit_kind_edges(p, tag, emit)) return;
            if (p) emit(p);
            return;
        case TAVUN_T_FIBER:
            if (aux_word == TAVUN_AUX_FIBER && p) emit(p);
            return;
        case TAVUN_T_THREAD:
            if (aux_word == TAVUN_AUX_THREAD && p) emit(p);
            return;
        default:
            emit_kind_edges(p, tag, emit);
            return;
    }
}

}  // namespace tavun::gc
