// The collector edges of a script value, by type code.
#include "gc/trace.h"
#include "value/pval.h"

namespace tavun::gc {

void value_edge(Tracer& tracer, Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_STRING:
            if (!(aux(v) & TAVUN_AUX_INLINE_STRING) && v.payload) tracer.mark(reinterpret_cast<void*>(v.payload));
            return;
        case TAVUN_T_ARRAY:
        case TAVUN_T_SOCKET:
        case TAVUN_T_REDIS:
        case TAVUN_T_GD_IMAGE:
        case TAVUN_T_HTTP_SERVER:
        case TAVUN_T_REFERENCE:
            if (v.payload) tracer.mark(reinterpret_cast<void*>(v.payload));
            return;
        case TAVUN_T_OBJECT:
            // The key-value marker carries a handle number, never a block.
            if (aux(v) == TAVUN_AUX_KV_HANDLE) return;
            if (v.payload) tracer.mark(reinterpret_cast<void*>(v.payload));
            return;
        case TAVUN_T_FIBER:
            if (aux(v) == TAVUN_AUX_FIBER && v.payload) tracer.mark(reinterpret_cast<void*>(v.payload));
            return;
        case TAVUN_T_THREAD:
            if (aux(v) == TAVUN_AUX_THREAD && v.payload) tracer.mark(reinterpret_cast<void*>(v.payload));
            return;
        default:
            // Numbered resources (handle-marked ints, curl handles, database
            // handles, streams) are kept alive through their native proxies.
            return;
    }
}

}  // namespace tavun::gc
