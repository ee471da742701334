#include "persist/persist.h"

#include <set>
#include <utility>
#include <vector>

#include "objects/object.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::persist {

void share_slot(Pval* slot) {
    std::vector<Pval> work{*slot};
    std::set<std::pair<uint32_t, uint64_t>> visited;
    while (!work.empty()) {
        Pval v = work.back();
        work.pop_back();
        // A reference cell stands for its inner value, handled in its place.
        while (true) {
            uint32_t t = type_code(v);
            if (!v.payload || (t != TAVUN_T_ARRAY && t != TAVUN_T_REFERENCE && !objects::is_object(v))) break;
            if (!visited.insert({t, v.payload}).second) break;
            if (t == TAVUN_T_REFERENCE) {
                v = reinterpret_cast<RefCell*>(v.payload)->value;
                continue;
            }
            if (t == TAVUN_T_ARRAY) {
                TavunArray* a = value::array_block(v);
                a->shared = 1;
                for (uint64_t i = 0; i < a->count(); i++) work.push_back(a->entries[i].value);
            } else {
                TavunObject* o = objects::object_block(v);
                for (uint32_t i = 0; i < o->slot_count; i++) work.push_back(o->slots[i]);
                if (o->dynamic_props)
                    work.push_back(Pval{reinterpret_cast<uint64_t>(o->dynamic_props), TAVUN_T_ARRAY});
            }
            break;
        }
    }
}

}  // namespace tavun::persist
