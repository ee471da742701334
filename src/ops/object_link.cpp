// The operations conversions and casts use on objects: by default the
// objects module's own (class table, methods, property listing, stdClass).
#include "ops/object_link.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "callable/callable.h"
#include "gc/alloc.h"
#include "objects/class_table.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "stdlib_io/stream.h"

namespace tavun::ops {

namespace {

TavunObject* block_of(Pval v) { return objects::object_block(v); }

std::optional<Pval> cast_hook(Pval v, std::string_view type) { return objects::cast_hook(v, type); }

std::optional<Pval> to_string_method(Pval v) { return objects::call_user_method(v, "__toString"); }

std::optional<Pval> registered_to_string(Pval v) {
    objects::ToStringFn fn = objects::tostring_of(block_of(v)->class_id);
    if (!fn) return std::nullopt;
    // Through the program's native guard when it has one, so that a throw
    // comes back as a C++ exception and the runtime frames above unwind.
    return callable::call_compiled(reinterpret_cast<const void*>(fn), 1, &v, 1);
}

std::string_view stored_name(Pval v) { return {block_of(v)->class_name, block_of(v)->class_name_len}; }
uint32_t stored_class_id(Pval v) { return block_of(v)->class_id; }
uint32_t stored_slot_count(Pval v) { return block_of(v)->slot_count; }
const Pval* stored_slots(Pval v) { return block_of(v)->slots; }

void append_props(Pval v, TavunArray& out) {
    for (const objects::PropEntry& p : objects::object_props(v)) {
        Pval value = p.value;
        if (type_code(value) == TAVUN_T_ARRAY && value::array_block(value)) value::array_block(value)->shared = 1;
        out.set(objects::mangled_prop_key(p.name, p.visibility, p.declaring_class), value);
    }
}

Pval new_std_object(const TavunArray* props) {
    Pval o = objects::new_stdclass();
    if (props) block_of(o)->dynamic_props = gc::alloc_array(*props);
    return o;
}

// The open-stream table of the stream functions.
bool stream_open(uint64_t id) { return stdlib_io::stream_is_open(id); }

const ObjectModel DEFAULT_MODEL{
    cast_hook,         to_string_method, registered_to_string, stored_name,    stored_class_id,
    stored_slot_count, stored_slots,     append_props,         new_std_object, stream_open,
};

std::mutex g_model_lock;
std::atomic<const ObjectModel*> g_model{&DEFAULT_MODEL};

}  // namespace

const ObjectModel& default_object_model() { return DEFAULT_MODEL; }

const ObjectModel& object_model() { return *g_model.load(std::memory_order_acquire); }

ObjectModel set_object_model(const ObjectModel& model) {
    // Installed tables are kept for the life of the process: readers may hold
    // the previous pointer while a new one is installed.
    static auto* installed = new std::deque<ObjectModel>;
    std::lock_guard<std::mutex> g(g_model_lock);
    ObjectModel previous = *g_model.load(std::memory_order_relaxed);
    installed->push_back(model);
    g_model.store(&installed->back(), std::memory_order_release);
    return previous;
}

}  // namespace tavun::ops
