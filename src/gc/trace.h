// gc/trace: the interface through which managed blocks report their edges.
//
// Every managed block type supplies a trace operation that reports each
// collector reference it holds, in a fixed order, to a Tracer. A value held in
// a block is reported with value_edge(), which applies the per-type-code edge
// rule of script values; a raw block address (possibly an interior pointer,
// such as a string's data pointer into an append buffer) with mark(); a run
// of values laid out one after another may be reported with values().
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavun.h"

namespace tavun::gc {

class Tracer {
public:
    // Reports a reference to the block containing `address`; a null or
    // foreign address is ignored by the marker.
    virtual void mark(const void* address) = 0;

    // A tracer that checks values (the heap verifier) receives each value
    // whole through value() instead of its addresses through mark(), so that
    // it can tell which kind of block the value's own address must be. The
    // marker's tracer does not: value_edge then costs one flag test.
    bool checks_values() const { return checks_values_; }
    virtual void value(Pval) {}

    // Reports `n` values laid out one after another (an object's slots, an
    // array's keys and values): value_edge on each, in order. The marker
    // overrides it to apply the edge rule inline, one call per run instead
    // of two per value.
    virtual void values(const Pval* v, size_t n);

protected:
    explicit Tracer(bool checks_values = false) : checks_values_(checks_values) {}
    ~Tracer() = default;

private:
    const bool checks_values_;
};

// The rule of value_edge for a value that may name a block (out of line).
void value_edge_named(Tracer& tracer, Pval v);

// Reports the collector references of one value (the type-code table of
// script values): string and array blocks, object blocks, resource blocks and
// the native proxies that numbered resources are registered under. A value
// that names nothing (absent, null, bool, float, a plain int) is answered
// here, inline in the trace that holds it, without a call: such a value has
// no address for any tracer, the checking one included.
inline void value_edge(Tracer& tracer, Pval v) {
    static_assert(TAVUN_T_ABSENT == 0 && TAVUN_T_NULL == 1 && TAVUN_T_BOOL == 2 && TAVUN_T_INT == 3 &&
                  TAVUN_T_FLOAT == 4);
    const uint32_t code = static_cast<uint32_t>(v.tag);
    if (code <= TAVUN_T_FLOAT && (code != TAVUN_T_INT || (v.tag >> 32) == 0)) return;
    value_edge_named(tracer, v);
}

// Operations the collector calls on a managed block, given its start address.
// Any of them may be null: no edges, nothing to release, no external bytes,
// never retained.
struct BlockOps {
    const char* name;
    void (*trace)(void* block, Tracer& tracer);
    void (*release)(void* block);
    uint64_t (*external_bytes)(const void* block);
    bool (*retain_for_cleanup)(void* block);
    // The trace takes no lock and only reads its block: the marker may run
    // it nested inside another block's trace, at the edge that claims the
    // block, instead of pushing the block and popping it later.
    bool plain_trace = false;
};

}  // namespace tavun::gc
