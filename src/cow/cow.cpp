// Copy-on-write separation and the operations behind the array entry points.
#include "cow/cow.h"

#include <string>
#include <vector>

#include "cow/seam.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "ops/arguments.h"
#include "value/convert.h"

namespace tavun::cow {

namespace {

// Asked by set_cow and push_cow once separate has refused a value: these types raise the scalar
// error, while the others are returned unchanged.
bool is_scalar_container(Pval v) {
    uint32_t t = type_code(v);
    return t == TAVUN_T_BOOL || t == TAVUN_T_INT || t == TAVUN_T_FLOAT || t == TAVUN_T_STRING;
}

[[noreturn]] void scalar_as_array() { errors::throw_error("Error", "Cannot use a scalar value as an array"); }

// Copies every entry of `src` into `dst`: int keys take dst's next key, string
// keys are set (a later one overwrites in the earlier position).
void merge_into(TavunArray& dst, const TavunArray& src) {
    // Merging [0 => a, "k" => b] with [0 => c, "k" => d] gives [0 => a, "k" => d, 1 => c].
    for (const Entry& e : src.entries) {
        // The element now has a holder in both arrays. Unless it is marked, a nested write through
        // one would show in the other.
        share(e.value);
        if (type_code(e.key) == TAVUN_T_INT)
            dst.push(e.value);
        else
            dst.set(e.key, e.value);
    }
}

}  // namespace

namespace {
// One counter per thread, so counting needs no lock and a test sees just the copies made on its
// own thread.
thread_local uint64_t t_separation_copies = 0;
}  // namespace

uint64_t separation_copies() { return t_separation_copies; }

// Marks one level. Arrays nested deeper are marked when the element holding them is itself
// separated, so the cost of a copy is spread over the writes that need it.
void mark_element_arrays_shared(const TavunArray& a) {
    for (const Entry& e : a.entries) share(e.value);
}

Pval new_array(const TavunArray& contents) { return value::from_array(contents); }

// On a false return `out` is left unset, so a caller must check the result or know beforehand that
// the value is separable.
bool separate(Pval v, Pval& out) {
    uint32_t t = type_code(v);
    if (t == TAVUN_T_ABSENT || t == TAVUN_T_NULL) {
        out = empty_array();
        return true;
    }
    if (t != TAVUN_T_ARRAY) return false;
    if (!v.payload) {
        out = empty_array();
        return true;
    }
    const TavunArray* a = block_of(v);
    // A lent block carries a nonzero count here too, so a write during the lend copies it just
    // like one shared for good.
    if (!a->shared) {
        out = v;
        return true;
    }
    // clone copies entries, not the blocks they refer to, so the old and new arrays hold the same
    // element arrays. Marking those makes a later nested write copy them first.
    mark_element_arrays_shared(*a);
    out = new_array(a->clone());
    t_separation_copies++;
    return true;
}

// Replaces the caller's `v` as well, so that the holder and the returned block stay the same array
// after a copy. The result of separate is not checked, hence the precondition that `v` is an
// array.
TavunArray* writable(Pval& v) {
    Pval out;
    separate(v, out);
    v = out;
    return block_of(v);
}

// A string gives the single byte at the offset, or an empty string when the offset is not valid.
// An array value without a block reads as null, like a missing entry.
Pval get(Pval container, Pval key) {
    switch (type_code(container)) {
        case TAVUN_T_ARRAY: return container.payload ? block_of(container)->get(key) : value::null();
        case TAVUN_T_STRING: {
            seam::Offset o = seam::string_offset(container, key, true);
            if (!o.valid) return value::empty_string();
            return value::from_str(value::string_bytes(container).substr(o.index, 1));
        }
        case TAVUN_T_OBJECT: {
            if (!seam::is_array_access(container)) return value::null();
            bool found;
            Pval r = seam::call_method(container, "offsetGet", &key, 1, found);
            return found ? r : value::null();
        }
        default: return value::null();
    }
}

// Differs from get in how absence shows: offset 5 of "abc" gives null here and an empty string
// there. An ArrayAccess object is asked offsetExists first, and offsetGet runs only if that is
// true, so one read may call two user methods.
Pval get_quiet(Pval container, Pval key) {
    switch (type_code(container)) {
        case TAVUN_T_STRING: {
            seam::Offset o = seam::string_offset(container, key, false);
            if (!o.valid) return value::null();
            return value::from_str(value::string_bytes(container).substr(o.index, 1));
        }
        case TAVUN_T_OBJECT:
            if (seam::is_array_access(container) && !isset(container, key)) return value::null();
            return get(container, key);
        default: return get(container, key);
    }
}

// Strings and scalars read as null here, not as a byte of the string. A null container handed on
// to set_cow or push_cow then becomes a new array.
Pval get_for_write(Pval container, Pval key) {
    switch (type_code(container)) {
        case TAVUN_T_ARRAY: return container.payload ? block_of(container)->get(key) : value::null();
        case TAVUN_T_OBJECT: return get(container, key);
        default: return value::null();
    }
}

// For an ArrayAccess object the answer is that of offsetExists alone; the element itself is not
// fetched.
bool isset(Pval container, Pval key) {
    switch (type_code(container)) {
        case TAVUN_T_ARRAY: return container.payload && block_of(container)->has_key(key);
        case TAVUN_T_STRING: return seam::string_offset(container, key, false).valid;
        case TAVUN_T_OBJECT: {
            if (!seam::is_array_access(container)) return false;
            bool found;
            Pval r = seam::call_method(container, "offsetExists", &key, 1, found);
            return found && seam::truthy(r);
        }
        default: return false;
    }
}

bool key_exists(Pval key, Pval container) { return is_array(container) && block_of(container)->key_exists(key); }

Pval string_offset_write(Pval s, Pval key, Pval value) {
    std::string_view bytes = value::string_bytes(s);
    const int64_t n = static_cast<int64_t>(bytes.size());
    int64_t offset = 0;
    // Reduces the key to an integer offset before the value is looked at. Null counts as 0, an
    // empty array as 0 and a filled one as 1; a string must parse as an integer or the write
    // throws.
    switch (type_code(key)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: offset = 0; break;
        case TAVUN_T_BOOL:
        case TAVUN_T_INT: offset = value::int_of(key); break;
        case TAVUN_T_FLOAT: offset = seam::to_int(key); break;
        case TAVUN_T_STRING:
            if (!value::parse_int64(value::string_bytes(key), offset))
                errors::throw_error("TypeError", "Cannot access offset of type string on string");
            break;
        case TAVUN_T_ARRAY: offset = seam::truthy(key) ? 1 : 0; break;
        default: offset = seam::to_int(key); break;  // objects by their int form, resources 1
    }
    // Negative offsets count from the end: -1 on "abc" is 2. -4 gives -1, still before the start,
    // so the string is returned unchanged after a warning, and the value is never converted to
    // text.
    int64_t at = offset < 0 ? offset + n : offset;
    if (at < 0) {
        diag::warning("Illegal string offset " + std::to_string(offset));
        return s;
    }
    std::string v = seam::text(value);
    if (v.empty()) errors::throw_error("Error", "Cannot assign an empty string to a string offset");
    std::string buf(bytes);
    // Writing past the end pads with spaces, and just the first byte of the value is stored: "xyz"
    // at offset 5 of "abc" gives "abc", two spaces and "x". The work is done in buf, so other
    // holders of the old string see no change.
    if (static_cast<uint64_t>(at) >= buf.size()) buf.resize(static_cast<uint64_t>(at) + 1, ' ');
    buf[static_cast<uint64_t>(at)] = v[0];
    return value::from_string(std::move(buf));
}

Pval set_cow(Pval container, Pval key, Pval value) {
    // Objects are handled before separation because separate refuses them. The method changes the
    // object itself, so the same container goes back to the caller.
    if (type_code(container) == TAVUN_T_OBJECT && seam::is_array_access(container)) {
        Pval args[2] = {key, value};
        bool found;
        seam::call_method(container, "offsetSet", args, 2, found);
        return container;
    }
    if (value::is_string(container) && value::string_length(container) > 0)
        return string_offset_write(container, key, value);
    Pval out;
    if (separate(container, out)) {
        // The value is stored without share(), so a caller that keeps another holder of an array
        // value has to mark it beforehand.
        block_of(out)->set(key, value);
        return out;
    }
    if (is_scalar_container(container)) scalar_as_array();
    return container;
}

Pval push_cow(Pval container, Pval value) {
    if (type_code(container) == TAVUN_T_OBJECT && seam::is_array_access(container)) {
        // An append has no key, so offsetSet receives null in its place.
        Pval args[2] = {value::null(), value};
        bool found;
        seam::call_method(container, "offsetSet", args, 2, found);
        return container;
    }
    Pval out;
    if (separate(container, out)) {
        block_of(out)->push(value);
        return out;
    }
    if (is_scalar_container(container)) scalar_as_array();
    return container;
}

Pval unset_cow(Pval container, Pval key) {
    if (type_code(container) == TAVUN_T_OBJECT && seam::is_array_access(container)) {
        bool found;
        seam::call_method(container, "offsetUnset", &key, 1, found);
        return container;
    }
    // Returning early also keeps null as null; separate would turn it into an empty array.
    if (!is_array(container)) return container;
    Pval out;
    separate(container, out);
    block_of(out)->remove(key);
    return out;
}

// Keys are integers or strings, never arrays, so nothing has to be marked shared here.
Pval keys(Pval v) {
    if (!is_array(v)) return empty_array();
    return new_array(block_of(v)->keys());
}

Pval values(Pval v) {
    if (!is_array(v)) return empty_array();
    const TavunArray* a = block_of(v);
    mark_element_arrays_shared(*a);
    return new_array(a->values());
}

Pval slice(Pval array, Pval offset, Pval length, Pval preserve_keys) {
    if (!is_array(array)) return empty_array();
    const TavunArray* a = block_of(array);
    // Absent and null are the lowest type codes, so this one comparison tells "no length given"
    // from a real length, including 0.
    bool has_length = type_code(length) > TAVUN_T_NULL;
    TavunArray r = a->slice(seam::to_int(offset), has_length, has_length ? seam::to_int(length) : 0,
                            seam::truthy(preserve_keys));
    // Marks the elements that made it into the slice; those outside it gain no second holder and
    // stay as they were.
    mark_element_arrays_shared(r);
    return new_array(r);
}

// The result block is new and held here alone, so it is written directly without separation.
// Arguments that are not arrays are skipped, whereas merge_list throws for them.
Pval merge(Pval a, Pval b) {
    Pval out = empty_array();
    TavunArray* r = block_of(out);
    if (is_array(a)) merge_into(*r, *block_of(a));
    if (is_array(b)) merge_into(*r, *block_of(b));
    return out;
}

Pval merge_list(const TavunArray* list) {
    Pval out = empty_array();
    if (!list) return out;
    TavunArray* r = block_of(out);
    int position = 0;
    for (const Entry& arg : list->entries) {
        ++position;
        // The variadic parameter has no name in the text; the number is the
        // argument's own.
        if (!is_array(arg.value))
            errors::throw_error("TypeError", ops::argument_type_error_text("array_merge", position, "", "array", arg.value));
        merge_into(*r, *block_of(arg.value));
    }
    return out;
}

// An object that is not countable counts as 1, as scalars do; a countable one is asked through its
// count method.
int64_t count(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return 0;
        case TAVUN_T_ARRAY: return v.payload ? static_cast<int64_t>(block_of(v)->count()) : 0;
        case TAVUN_T_OBJECT: {
            if (!seam::is_countable(v)) return 1;
            bool found;
            Pval r = seam::call_method(v, "count", nullptr, 0, found);
            return found ? seam::to_int(r) : 0;
        }
        default: return 1;
    }
}

int64_t count_recursive(const TavunArray& a) {
    // Walked with a stack of its own, not the native one: a value nested
    // hundreds of thousands deep is counted like any other.
    int64_t n = 0;
    // The order of visits does not matter because just the sum is kept. An inner array counts as
    // an entry and then adds its own: [1, [2, 3]] gives 4.
    std::vector<const TavunArray*> pending{&a};
    while (!pending.empty()) {
        const TavunArray* at = pending.back();
        pending.pop_back();
        for (const Entry& e : at->entries) {
            n++;
            if (!is_array(e.value)) continue;
            if (const TavunArray* inner = block_of(e.value)) pending.push_back(inner);
        }
    }
    return n;
}

Pval move_pointer(Pval array, Move move) {
    // Indexed by the value of Move, so the order must match that enum.
    static const char* const names[] = {"next", "prev", "reset", "end"};
    if (type_code(array) != TAVUN_T_ARRAY)
        errors::throw_error("TypeError",
                            ops::argument_type_error_text(names[static_cast<int>(move)], 1, "array", "array", array));
    // A shared block is moved in a copy that shares the element arrays with
    // the original.
    Pval held;
    // The position is stored in the block, so moving it is a write, and without separation every
    // other holder's pointer would move too.
    separate(array, held);
    TavunArray* a = block_of(held);
    const uint64_t n = a->count();
    switch (move) {
        // A position of n means past the end, and next stays there. With 3 entries, next from 2
        // gives 3 and the value false.
        case Move::Next: a->position = a->position + 1 < n ? a->position + 1 : n; break;
        case Move::Prev:
            // Stepping back from the first entry, or from past the end, lands past the end; reset
            // or end brings the pointer back.
            if (a->position > 0 && a->position < n)
                a->position--;
            else
                a->position = n;
            break;
        case Move::Reset: a->position = 0; break;
        case Move::End: a->position = n ? n - 1 : 0; break;
    }
    Pval current = a->position < n ? a->entries.ptr[a->position].value : value::boolean(false);
    // The value is now held by the array and by the result list, so an array value must be marked.
    // `held` goes in unmarked, as the caller stores it back as its own array.
    share(current);
    TavunArray r = TavunArray::with_capacity(2);
    r.push(held);
    r.push(current);
    return new_array(r);
}

Pval pointer(Pointer which, Pval array) {
    switch (which) {
        case Pointer::next: return move_pointer(array, Move::Next);
        case Pointer::prev: return move_pointer(array, Move::Prev);
        case Pointer::reset: return move_pointer(array, Move::Reset);
        case Pointer::end: return move_pointer(array, Move::End);
        case Pointer::current:
        case Pointer::key: break;
    }
    // Reading at the pointer changes nothing, so the remaining two cases work on the block as it
    // is, shared or not, and make no copy.
    const bool want_key = which == Pointer::key;
    if (type_code(array) != TAVUN_T_ARRAY)
        errors::throw_error("TypeError",
                            ops::argument_type_error_text(want_key ? "key" : "current", 1, "array", "array", array));
    const TavunArray* a = block_of(array);
    if (!a || a->position >= a->count()) return want_key ? value::null() : value::boolean(false);
    const Entry& e = a->entries.ptr[a->position];
    return want_key ? e.key : e.value;
}

}  // namespace tavun::cow
