#include "runtime/convert.h"

#include "objects/object.h"
#include "value/array.h"

namespace tavun::runtime {

bool truthy(Pval v) {
    if (type_code(v) == TAVUN_T_REFERENCE) {
        const RefCell* c = reinterpret_cast<const RefCell*>(v.payload);
        return c && truthy(c->value);
    }
    return objects::truthy(v);  // objects through the cast hook
}

}  // namespace tavun::runtime
