#include <cstring>
#include <unordered_map>

#include "gc/binding.h"
#include "objects/object.h"
#include "parallel/parallel.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::parallel {

namespace {

class Cloner {
public:
    Pval clone(Pval v) {
        switch (type_code(v)) {
        case TAVUN_T_STRING: return clone_string(v);
        case TAVUN_T_ARRAY: return clone_array(v);
        case TAVUN_T_OBJECT:
            if (objects::is_object(v)) return clone_object(v);
            return v;
        case TAVUN_T_REFERENCE: return clone_cell(v);
        default: return v;
        }
    }

private:
    static Pval clone_string(Pval v) {
        if (value::is_inline_string(v)) {
            uint64_t len = (aux(v) >> 8) & 0xFF;
            if (len > 7) len = 7;
            uint64_t payload = 0;
            std::memcpy(&payload, &v.payload, len);
            return Pval{payload, make_tag(TAVUN_T_STRING, static_cast<uint32_t>(len * 256 + 1))};
        }
        if (v.payload == 0) return value::empty_string();
        return value::from_str(value::string_bytes(v));
    }

    Pval clone_array(Pval v) {
        gc::startup::session::check_not_shut_down();
        const TavunArray* src = value::array_block(v);
        if (!src) return value::from_array(TavunArray::with_capacity(0));
        TavunArray out = TavunArray::with_capacity(src->count());
        for (uint64_t i = 0; i < src->count(); i++) {
            const Entry& e = src->entries[i];
            out.set(clone(e.key), clone(e.value));
        }
        return value::from_array(out);
    }

    Pval clone_object(Pval v) {
        auto it = seen_.find(v.payload);
        if (it != seen_.end()) return it->second;
        TavunObject* src = objects::object_block(v);
        Pval copy = objects::new_object(src->class_id, src->slot_count, src->class_name, src->class_name_len);
        seen_[v.payload] = copy;
        TavunObject* dst = objects::object_block(copy);
        for (uint32_t i = 0; i < src->slot_count; i++) dst->slots[i] = clone(src->slots[i]);
        if (src->dynamic_props) {
            Pval props = clone_array(Pval{reinterpret_cast<uint64_t>(src->dynamic_props), TAVUN_T_ARRAY});
            dst->dynamic_props = value::array_block(props);
        }
        return copy;
    }

    Pval clone_cell(Pval v) {
        if (v.payload == 0) return v;
        auto it = seen_.find(v.payload);
        if (it != seen_.end()) return it->second;
        RefCell* cell = value::ref_new(value::null());
        Pval copy = value::reference(cell);
        seen_[v.payload] = copy;
        cell->value = clone(reinterpret_cast<RefCell*>(v.payload)->value);
        return copy;
    }

    std::unordered_map<uint64_t, Pval> seen_;
};

}  // namespace

Pval tavun_pval_deep_clone(Pval v) {
    Cloner c;
    return c.clone(v);
}

}  // namespace tavun::parallel
