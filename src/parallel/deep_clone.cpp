#include <cstring>
#include <unordered_map>
#include <vector>

#include "gc/binding.h"
#include "objects/object.h"
#include "parallel/parallel.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::parallel {

namespace {

// The deep copy for another thread. Arrays are copied at every occurrence;
// objects and reference cells once each (a map from the source), so sharing
// and cycles through them survive. The walk keeps its open containers on a
// heap stack: a container's copy is made when it is first met and handed to
// its holder at once, and a task fills its contents later, so the native
// stack stays flat whatever the depth.
class Cloner {
public:
    Pval run(Pval v) {
        Pval result = clone(v);
        while (!tasks_.empty()) step();
        return result;
    }

private:
    struct Task {
        enum Kind : uint8_t { ARRAY, OBJECT, CELL } kind;
        Pval source;
        Pval target;
        uint64_t next = 0;
    };

    Pval clone(Pval v) {
        switch (type_code(v)) {
        case TAVUN_T_STRING: return clone_string(v);
        case TAVUN_T_ARRAY: return start_array(v);
        case TAVUN_T_OBJECT:
            // A ZipArchive is shared, not copied: its archive is the module's,
            // under the instance's number, behind the module's lock.
            if (objects::is_object(v) && aux(v) != TAVUN_AUX_ZIP_ARCHIVE) return start_object(v);
            return v;
        case TAVUN_T_REFERENCE: return start_cell(v);
        default: return v;
        }
    }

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

    Pval start_array(Pval v) {
        gc::startup::session::check_not_shut_down();
        const TavunArray* src = value::array_block(v);
        Pval copy = value::from_array(TavunArray::with_capacity(src ? src->count() : 0));
        if (src && src->count()) tasks_.push_back(Task{Task::ARRAY, v, copy});
        return copy;
    }

    Pval start_object(Pval v) {
        auto it = seen_.find(v.payload);
        if (it != seen_.end()) return it->second;
        TavunObject* src = objects::object_block(v);
        Pval copy = objects::new_object(src->class_id, src->slot_count, src->class_name, src->class_name_len);
        seen_[v.payload] = copy;
        tasks_.push_back(Task{Task::OBJECT, v, copy});
        return copy;
    }

    Pval start_cell(Pval v) {
        if (v.payload == 0) return v;
        auto it = seen_.find(v.payload);
        if (it != seen_.end()) return it->second;
        RefCell* cell = value::ref_new(value::null());
        Pval copy = value::reference(cell);
        seen_[v.payload] = copy;
        tasks_.push_back(Task{Task::CELL, v, copy});
        return copy;
    }

    // One unit of the top task's work (the innermost open container). A
    // clone may queue a task on top, so the task is copied and its position
    // written back by index.
    void step() {
        const size_t at = tasks_.size() - 1;
        const Task t = tasks_[at];
        switch (t.kind) {
        case Task::ARRAY: {
            const TavunArray* src = value::array_block(t.source);
            if (t.next >= src->count()) {
                tasks_.pop_back();
                return;
            }
            tasks_[at].next++;
            const Entry e = src->entries[t.next];
            const Pval key = clone(e.key);
            const Pval val = clone(e.value);
            value::array_block(t.target)->set(key, val);
            return;
        }
        case Task::OBJECT: {
            TavunObject* src = objects::object_block(t.source);
            TavunObject* dst = objects::object_block(t.target);
            // Slots in order, then the dynamic properties (position slot_count).
            if (t.next > src->slot_count) {
                tasks_.pop_back();
                return;
            }
            tasks_[at].next++;
            if (t.next < src->slot_count) {
                const Pval kept = clone(src->slots[t.next]);
                dst->slots[t.next] = kept;
            } else if (src->dynamic_props) {
                const Pval props = start_array(Pval{reinterpret_cast<uint64_t>(src->dynamic_props), TAVUN_T_ARRAY});
                dst->dynamic_props = value::array_block(props);
            }
            return;
        }
        case Task::CELL: {
            tasks_.pop_back();
            const Pval inner = clone(reinterpret_cast<RefCell*>(t.source.payload)->value);
            reinterpret_cast<RefCell*>(t.target.payload)->value = inner;
            return;
        }
        }
    }

    std::unordered_map<uint64_t, Pval> seen_;
    std::vector<Task> tasks_;
};

}  // namespace

Pval tavun_pval_deep_clone(Pval v) {
    Cloner c;
    return c.run(v);
}

}  // namespace tavun::parallel
