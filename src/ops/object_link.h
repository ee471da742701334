// ops/object_link: what the conversions, operators and casts need of objects
// and of the stream table, behind one table of operations.
//
// The operations are the objects module's (cast hook, __toString, the
// per-class string-conversion table, property listing, stdClass creation)
// and the stream functions' open-stream test. They are reached only through
// this table so that the conversions do not depend on how those modules store
// their state; tests install a small object model of their own.
//
// Every operation is called only for object instances (value::is_object_instance)
// except stream_is_open.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "value/array.h"
#include "value/pval.h"

namespace tavun::ops {

struct ObjectModel {
    // The class's __tavun_cast called with `type` ("bool", "int", "float",
    // "number"); nothing when the class has no such method. May raise.
    std::optional<Pval> (*cast_hook)(Pval object, std::string_view type);
    // The object's __toString() result; nothing when the class lacks it.
    std::optional<Pval> (*to_string_method)(Pval object);
    // The class's registered string-conversion function applied to the
    // object (through the guarded call inside a UI capture scope); nothing
    // when none is registered. A conversion that threw inside a capture
    // scope answers the empty string.
    std::optional<Pval> (*registered_to_string)(Pval object);
    // The stored class name bytes (empty for stdClass-like objects).
    std::string_view (*class_name)(Pval object);
    uint32_t (*class_id)(Pval object);
    // Declared property slots.
    uint32_t (*slot_count)(Pval object);
    const Pval* (*slots)(Pval object);
    // Appends one entry per property to `out` in listing order, keyed by the
    // mangled property name (TavunArray::set), arrays marked shared.
    void (*append_props)(Pval object, TavunArray& out);
    // A new stdClass (class id 0, no slots); when `props` is given it becomes
    // the object's dynamic-property array (the object takes it over).
    Pval (*new_std_object)(const TavunArray* props);
    // True while stream `id` is registered in the open-stream table.
    bool (*stream_is_open)(uint64_t id);
};

const ObjectModel& object_model();
// Replaces the table (wiring at start-up, tests); returns the previous one.
ObjectModel set_object_model(const ObjectModel& model);
// The table the runtime uses when nothing else was installed.
const ObjectModel& default_object_model();

}  // namespace tavun::ops
