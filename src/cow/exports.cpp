// Exported array entry points. Those that can raise or run script code go
// through seam::boundary so a PHP throw never crosses a live C++ frame.
#include "cow/cow.h"
#include "cow/seam.h"
#include "ops/arguments.h"
#include "tavun.h"

using namespace tavun;
using cow::seam::boundary;

namespace {

Pval int_value(int64_t i) { return value::integer(i); }

// Separates the slot's value and stores the result back; null when the slot
// is missing or its value cannot hold an array.
TavunArray* separate_slot(Pval* slot) {
    if (!slot) return nullptr;
    Pval out;
    if (!cow::separate(*slot, out)) return nullptr;
    *slot = out;
    return cow::block_of(out);
}

}  // namespace

namespace {
// A key that is neither int nor string is normalised through its string
// form, which may run script code (an object's string conversion): such a
// key is read or written under the boundary.
inline bool plain_key(Pval key) { return type_code(key) == TAVUN_T_INT || type_code(key) == TAVUN_T_STRING; }
}  // namespace

extern "C" {

// ---- reads -------------------------------------------------------------

TAVUN_API Pval tavun_array_get(Pval container, Pval key) {
    if (type_code(container) == TAVUN_T_ARRAY && container.payload && plain_key(key)) {
        TavunArray* a = cow::block_of(container);
        if (const Pval* v = a->packed_value(key)) return *v;
        return a->get(key);
    }
    return boundary([&] { return cow::get(container, key); });
}

TAVUN_API const TavunIndexHashKey* tavun_array_index_hash_key(void) {
    return reinterpret_cast<const TavunIndexHashKey*>(&index_hash_key());
}

TAVUN_API Pval tavun_array_get_quiet(Pval container, Pval key) {
    if (type_code(container) == TAVUN_T_ARRAY && container.payload && plain_key(key)) {
        TavunArray* a = cow::block_of(container);
        if (const Pval* v = a->packed_value(key)) return *v;
        return a->get(key);
    }
    return boundary([&] { return cow::get_quiet(container, key); });
}

TAVUN_API Pval tavun_array_get_for_write(Pval container, Pval key) {
    return boundary([&] { return cow::get_for_write(container, key); });
}

TAVUN_API bool tavun_array_isset(Pval container, Pval key) {
    return boundary([&] { return cow::isset(container, key); });
}

// An int or string key is looked up at once; any other key goes through its
// string form, which may run script code (an object's string conversion),
// so under the boundary.
TAVUN_API bool tavun_array_key_exists(Pval key, Pval container) {
    if (plain_key(key)) return cow::key_exists(key, container);
    return boundary([&] { return cow::key_exists(key, container); });
}

// The built-in array_key_exists, which compiled code also calls for
// key_exists: unlike the container test above, a container that is not an
// array is the built-in's TypeError (a call by name meets the same check
// before it gets here, under its own name).
TAVUN_API Pval tavun_fn_key_exists(Pval key, Pval container) {
    if (type_code(container) != TAVUN_T_ARRAY)  // an empty array without a block is an array
        return boundary([&]() -> Pval {
            errors::throw_error("TypeError",
                                ops::argument_type_error_text("array_key_exists", 2, "array", "array", container));
        });
    return value::boolean(tavun_array_key_exists(key, container));
}

TAVUN_API uint64_t tavun_array_count(Pval v) { return cow::is_array(v) ? cow::block_of(v)->count() : 0; }
TAVUN_API uint64_t tavun_array_iter_len(Pval v) { return tavun_array_count(v); }

TAVUN_API Pval tavun_array_iter_key(Pval array, uint64_t index) {
    if (!cow::is_array(array) || index >= cow::block_of(array)->count()) return value::null();
    return cow::block_of(array)->entries.ptr[index].key;
}

TAVUN_API Pval tavun_array_iter_val(Pval array, uint64_t index) {
    if (!cow::is_array(array) || index >= cow::block_of(array)->count()) return value::null();
    return cow::block_of(array)->entries.ptr[index].value;
}

TAVUN_API Pval tavun_array_keys(Pval v) { return cow::keys(v); }
TAVUN_API Pval tavun_array_values(Pval v) { return cow::values(v); }

// ---- in-place writes ---------------------------------------------------------

TAVUN_API Pval tavun_array_set(Pval array, Pval key, Pval value) {
    if (!cow::is_array(array)) return array;
    if (plain_key(key))
        cow::block_of(array)->set(key, value);
    else
        boundary([&] { cow::block_of(array)->set(key, value); });
    return array;
}

TAVUN_API Pval tavun_array_push(Pval array, Pval value) {
    if (cow::is_array(array)) boundary([&] { cow::block_of(array)->push(value); });
    return array;
}

TAVUN_API void tavun_array_unset(Pval array, Pval key) {
    if (!cow::is_array(array)) return;
    if (plain_key(key))
        cow::block_of(array)->remove(key);
    else
        boundary([&] { cow::block_of(array)->remove(key); });
}

TAVUN_API Pval tavun_array_pop(Pval array) {
    return cow::is_array(array) ? cow::block_of(array)->pop() : value::null();
}

TAVUN_API Pval tavun_array_shift(Pval array) {
    return cow::is_array(array) ? cow::block_of(array)->shift() : value::null();
}

TAVUN_API Pval tavun_array_unshift(Pval array, Pval value) {
    if (!cow::is_array(array)) return int_value(0);
    return int_value(static_cast<int64_t>(cow::block_of(array)->unshift(value)));
}

// ---- copy-on-write writes ------------------------------------------------------

TAVUN_API Pval tavun_array_set_cow(Pval container, Pval key, Pval value) {
    if (type_code(container) == TAVUN_T_ARRAY && container.payload && !cow::block_of(container)->shared &&
        plain_key(key)) {
        TavunArray* a = cow::block_of(container);
        if (Pval* slot = a->packed_value(key))
            *slot = value;
        else
            a->set(key, value);
        return container;
    }
    return boundary([&] { return cow::set_cow(container, key, value); });
}

TAVUN_API Pval tavun_array_push_cow(Pval container, Pval value) {
    if (type_code(container) == TAVUN_T_ARRAY && container.payload && !cow::block_of(container)->shared) {
        boundary([&] { cow::block_of(container)->push(value); });
        return container;
    }
    return boundary([&] { return cow::push_cow(container, value); });
}

TAVUN_API Pval tavun_array_unset_cow(Pval container, Pval key) {
    // A block held once under an int or string key: removed in place (no
    // copy to make, and such a key's removal raises nothing), as unset_cow
    // does it.
    if (type_code(container) == TAVUN_T_ARRAY && container.payload && !cow::block_of(container)->shared &&
        (type_code(key) == TAVUN_T_INT || type_code(key) == TAVUN_T_STRING)) {
        cow::block_of(container)->remove(key);
        return container;
    }
    return boundary([&] { return cow::unset_cow(container, key); });
}

TAVUN_API Pval tavun_array_separate(Pval v) {
    Pval out;
    return cow::separate(v, out) ? out : v;
}

TAVUN_API Pval tavun_share(Pval v) { return cow::share(v); }
TAVUN_API Pval tavun_share_arg(Pval v) { return cow::share_arg(v); }
TAVUN_API Pval tavun_share_arg_end(Pval held, Pval result) { return cow::share_arg_end(held, result); }

// ---- by reference ----------------------------------------------------------------

TAVUN_API Pval tavun_array_push_ref(Pval* slot, const Pval* args, uint32_t count) {
    TavunArray* a = separate_slot(slot);
    if (!a) return value::null();
    boundary([&] {
        for (uint32_t i = 0; args && i < count; i++) a->push(args[i]);
    });
    return int_value(static_cast<int64_t>(a->count()));
}

TAVUN_API Pval tavun_array_pop_ref(Pval* slot) {
    TavunArray* a = separate_slot(slot);
    return a ? a->pop() : value::null();
}

TAVUN_API Pval tavun_array_shift_ref(Pval* slot) {
    TavunArray* a = separate_slot(slot);
    return a ? a->shift() : value::null();
}

TAVUN_API Pval tavun_array_unshift_ref(Pval* slot, const Pval* args, uint32_t count) {
    TavunArray* a = separate_slot(slot);
    if (!a) return value::null();
    for (uint32_t i = count; args && i > 0; i--) a->unshift(args[i - 1]);
    return int_value(static_cast<int64_t>(a->count()));
}

// ---- whole arrays ----------------------------------------------------------------

TAVUN_API Pval tavun_array_merge(Pval first, Pval second) { return cow::merge(first, second); }

TAVUN_API Pval tavun_array_merge_list(const TavunArrayBlock* arguments) {
    return boundary([&] { return cow::merge_list(reinterpret_cast<const TavunArray*>(arguments)); });
}

TAVUN_API Pval tavun_count(Pval v) {
    if (type_code(v) == TAVUN_T_ARRAY) return int_value(cow::count(v));
    return boundary([&] { return int_value(cow::count(v)); });
}

// sizeof as compiled code calls it, count's rule under its own name: a
// Countable object answers its count method, anything else but an array is
// the TypeError.
TAVUN_API Pval tavun_fn_sizeof(Pval v, Pval mode) {
    return boundary([&] {
        if (type_code(v) == TAVUN_T_OBJECT && cow::seam::is_countable(v)) return int_value(cow::count(v));
        if (type_code(v) != TAVUN_T_ARRAY)
            errors::throw_error("TypeError", ops::argument_type_error_text("sizeof", 1, "value", "Countable|array", v));
        if (!v.payload) return int_value(0);
        if (cow::seam::to_int(mode) == 1) return int_value(cow::count_recursive(*cow::block_of(v)));
        return int_value(static_cast<int64_t>(cow::block_of(v)->count()));
    });
}

TAVUN_API Pval tavun_iterable(Pval v) {
    if (type_code(v) == TAVUN_T_PDO_STATEMENT) return boundary([&] { return cow::seam::iterate_statement(v); });
    if (type_code(v) != TAVUN_T_OBJECT) return v;
    return boundary([&] { return cow::seam::iterate_object(v); });
}

// ---- internal pointer ----------------------------------------------------------------

#include "module/rows_entries.h"
#include "tavun/fn/cow.def"
#include "tavun/rows_end.h"

}  // extern "C"
