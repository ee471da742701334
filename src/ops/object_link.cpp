// The operations conversions and casts use on objects, and their defaults.
//
// The defaults read the object block by its fixed layout (class id, slot
// count, class name, slots, dynamic properties, handle) and know of no
// methods: no class answers __tavun_cast or __toString and no string
// conversion is registered. The objects module installs the real operations.
#include "ops/object_link.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "gc/alloc.h"

namespace tavun::ops {

namespace {

// The object block's leading fields, in layout order.
struct ObjectBlock {
    uint32_t class_id;
    uint32_t slot_count;
    const char* name;
    uint64_t name_length;
    Pval* slots;
    TavunArray* dynamic;
    uint64_t handle;
};

ObjectBlock* block_of(Pval v) { return reinterpret_cast<ObjectBlock*>(v.payload); }

std::optional<Pval> no_method(Pval, std::string_view) { return std::nullopt; }
std::optional<Pval> no_to_string(Pval) { return std::nullopt; }
std::string_view stored_name(Pval v) { return {block_of(v)->name, block_of(v)->name_length}; }
uint32_t stored_class_id(Pval v) { return block_of(v)->class_id; }
uint32_t stored_slot_count(Pval v) { return block_of(v)->slot_count; }
const Pval* stored_slots(Pval v) { return block_of(v)->slots; }

void append_dynamic_props(Pval v, TavunArray& out) {
    // Without the class table the declared slots have no names; only the
    // dynamic properties are listed.
    const TavunArray* dyn = block_of(v)->dynamic;
    if (!dyn) return;
    for (const Entry& e : dyn->entries) {
        Pval value = e.value;
        if (type_code(value) == TAVUN_T_ARRAY && value::array_block(value)) value::array_block(value)->shared = 1;
        out.set(e.key, value);
    }
}

void trace_object(void* block, gc::Tracer& tracer) {
    auto* o = static_cast<ObjectBlock*>(block);
    tracer.mark(o->name);
    tracer.mark(o->slots);
    tracer.mark(o->dynamic);
    if (o->slots)
        for (uint32_t i = 0; i < o->slot_count; i++) gc::value_edge(tracer, o->slots[i]);
}
const gc::BlockOps OBJECT_OPS{"object", trace_object, nullptr, nullptr, nullptr};

Pval make_std_object(const TavunArray* props) {
    auto* o = static_cast<ObjectBlock*>(gc::alloc_managed(OBJECT_OPS, 8, sizeof(ObjectBlock)));
    o->class_id = 0;
    o->slot_count = 0;
    o->name = "stdClass";
    o->name_length = 8;
    o->slots = gc::alloc_value_slots(1);
    o->dynamic = props ? gc::alloc_array(*props) : nullptr;
    o->handle = 0;
    return Pval{reinterpret_cast<uint64_t>(o), TAVUN_T_OBJECT};
}

bool no_streams(uint64_t) { return false; }

const ObjectModel DEFAULT_MODEL{
    no_method,         no_to_string,      no_to_string,         stored_name,      stored_class_id,
    stored_slot_count, stored_slots,      append_dynamic_props, make_std_object,  no_streams,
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
