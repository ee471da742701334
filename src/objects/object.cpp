// Object blocks, property access by slot, by call site and by name, the magic
// property methods, listings, clone, handles and foreach over objects.
#include "objects/object.h"

#include <cmath>
#include <cstring>

#include "callable/callable.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/alloc.h"
#include "gc/pin_frame.h"
#include "gc/roots.h"
#include "support/fatal.h"
#include "objects/methods.h"
#include "value/convert.h"
#include "support/names.h"
#include "support/script_local.h"
#include "value/array.h"

namespace tavun::objects {

namespace {

// The slots made with the object follow its header in the same block.
inline Pval* own_slots(TavunObject* o) { return reinterpret_cast<Pval*>(o + 1); }

// Slots inside the object's own block are reported value by value, since they have no block of
// their own to mark. Slots that lie elsewhere are a block, so that block is marked instead.
void trace_object(void* block, gc::Tracer& tracer) {
    auto* o = static_cast<TavunObject*>(block);
    if (o->slots == own_slots(o)) {
        // An object with slot_count 0 still has one slot, which new_object set to null, so reading
        // one value here is valid.
        const uint32_t n = o->slot_count == 0 ? 1 : o->slot_count;
        tracer.values(o->slots, n);
    } else if (o->slots) {
        tracer.mark(o->slots);
    }
    if (o->dynamic_props) tracer.mark(o->dynamic_props);
    // Static text of the program is foreign to the heap and ignored; names
    // the runtime made live in blocks of their own.
    if (o->class_name) tracer.mark(o->class_name);
}

const gc::BlockOps OBJECT_OPS = {"object", trace_object, nullptr, nullptr, nullptr, true};

// The next object handle (spl_object_id): the script thread's, so that an
// object a fiber asks about never gets a handle its thread gave already.
struct NextHandle {
    // Starts at 1 because a handle of 0 in a TavunObject means that none has been given yet.
    uint64_t value = 1;
};
const support::ScriptLocal<NextHandle> NEXT_HANDLE;

// One magic property call under way. The names are copies, so an entry does not depend on the
// caller's text, and the object pointer is only compared, never followed.
struct GuardEntry {
    std::string prop;
    const TavunObject* object;
    std::string magic;
    const void* frame;  // stack address of the frame that pushed it
};
// Used as a stack: call_magic_guarded pushes an entry before it runs script code and cuts the list
// back afterwards, whether the call returns or throws.
thread_local std::vector<GuardEntry> t_magic_guard;

// Entries whose pushing frame is deeper than the current one were left by a
// throw that jumped past their pop: drop them. (Stacks grow downwards; each
// fiber and thread has a stack of its own.)
void prune_stale_guards(const void* here) {
    while (!t_magic_guard.empty() && t_magic_guard.back().frame < here) t_magic_guard.pop_back();
}

// Names a value for the messages of get_named and set_named. A key-value handle also has type code
// 7 and is no object, so it comes out as "value".
const char* non_object_type(Pval v) {
    uint32_t code = type_code(v);
    return code <= 6 ? value::type_name_or_value(code) : "value";
}

// Flags the array block behind a value that is about to have a second holder. PHP arrays are
// values, so neither holder may see the other's writes. Other types, and an array with payload 0,
// are left alone.
void mark_shared(Pval v) {
    if (type_code(v) == TAVUN_T_ARRAY && v.payload) value::array_block(v)->shared = 1;
}

Pval name_value(std::string_view name) { return value::from_str(name); }

// Creates the array on first use, so call it only when something will be stored; lookups go
// through dyn_find, which creates nothing.
TavunArray* dyn_array(TavunObject* o) {
    if (!o->dynamic_props) o->dynamic_props = gc::alloc_array(TavunArray::with_capacity(0));
    return o->dynamic_props;
}

// Null means either no dynamic properties at all or no such name. The pointer leads into the array
// itself, so callers read or write through it at once and do not keep it.
Pval* dyn_find(TavunObject* o, std::string_view name) {
    if (!o->dynamic_props) return nullptr;
    Pval key = name_value(name);
    return o->dynamic_props->get_mut(key);
}

// The slot of a declared property. None sends the caller on to the dynamic properties and then to
// the magic methods.
std::optional<uint32_t> slot_of(const TavunObject* o, std::string_view name) {
    // The runtime's own PDOException keeps its public errorInfo in its sixth
    // slot, after the five every exception has.
    if (o->class_id == 0) {
        // Slots count from zero, so the sixth is index 5, and the test for exactly six slots keeps
        // that index in range.
        if (name == "errorInfo" && o->slot_count == 6 && o->slots &&
            std::string_view(o->class_name ? o->class_name : "", o->class_name_len) == "PDOException")
            return 5;
        return std::nullopt;
    }
    auto s = find_slot(o->class_id, name);
    // find_slot answers for the class, while slot_count was fixed when this object was made. An
    // index the object does not have is treated as not declared.
    if (s && *s < o->slot_count && o->slots) return s;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- creation

Pval new_object(uint32_t class_id, uint32_t slot_count, const char* name, size_t name_len) {
    // One block: the header, then max(slot_count, 1) slots (a slot count
    // is 32 bits, so the size cannot overflow).
    const size_t n = slot_count == 0 ? 1 : slot_count;
    // The header is 48 bytes and a slot 16, so three slots take 48 + 48 = 96 bytes and none takes
    // 64. Every field is filled in before the object is handed out, and nothing allocates in
    // between.
    auto* o = static_cast<TavunObject*>(gc::alloc_managed_for_overwrite(OBJECT_OPS, 8, sizeof(TavunObject) + 16 * n));
    o->class_id = class_id;
    o->slot_count = slot_count;
    // Pointer and length are made to agree: a zero length drops the pointer, and a null pointer
    // drops the length. class_name_of relies on this, as it tests only the length.
    o->class_name = name_len ? name : nullptr;
    o->class_name_len = name ? name_len : 0;
    Pval* slots = own_slots(o);
    for (size_t i = 0; i < n; i++) slots[i] = value::null();
    o->slots = slots;
    o->dynamic_props = nullptr;
    o->handle = 0;
    return object_value(o);
}

// An empty name allocates no text and is stored as null. Otherwise the copy stays alive through
// the object, because trace_object marks class_name.
Pval new_object_named(uint32_t class_id, uint32_t slot_count, std::string_view name) {
    char* text = nullptr;
    if (!name.empty()) {
        text = static_cast<char*>(gc::alloc_bytes(1, name.size()));
        std::memcpy(text, name.data(), name.size());
    }
    return new_object(class_id, slot_count, text, name.size());
}

// With class id 0 and no slots, every property is dynamic, and set_named creates them without a
// deprecation notice.
Pval new_stdclass() { return new_object(0, 0, "stdClass", 8); }

// Does nothing for a non-object, for class id 0 or for a class without an initializer; the slots
// then keep the nulls from new_object. The value passed points to the same block, so the
// initializer fills in this very object.
void initialize_object(Pval obj) {
    if (!is_object(obj)) return;
    uint32_t id = object_block(obj)->class_id;
    if (id == 0) return;
    const void* init = class_initializer(id);
    if (!init) return;
    callable::call_compiled(init, 1, &obj, 1);
}

// An unknown class gives none and creates nothing. The object gets one slot per property in the
// class record, and the record's name rather than the caller's spelling.
std::optional<Pval> instantiate_without_ctor(std::string_view class_name) {
    auto id = class_id_of(class_name);
    if (!id) return std::nullopt;
    auto rec = class_info(*id);
    if (!rec) return std::nullopt;
    Pval obj = new_object_named(*id, static_cast<uint32_t>(rec->properties.size()), rec->name);
    initialize_object(obj);
    return obj;
}

std::string class_name_of(Pval v) {
    if (!is_object(v)) return {};
    const TavunObject* o = object_block(v);
    std::string_view n = o->class_name_len ? std::string_view(o->class_name, o->class_name_len) : "stdClass";
    return std::string(support::bare_class_name(n));
}

// ---------------------------------------------------------------- magic guard

std::optional<Pval> call_magic_guarded(Pval obj, std::string_view prop, std::string_view magic, const Pval* args,
                                       size_t count) {
    // None tells the caller to go on with its own fallback; a null returned by the method is still
    // a result. For example, when __get for "x" reads the same property again, the inner get_named
    // gets none here and warns, instead of recursing without end.
    if (!is_object(obj)) return std::nullopt;
    const TavunObject* o = object_block(obj);
    auto m = find_method(o->class_id, magic);
    if (!m) return std::nullopt;
    // The address of a local stands for this frame's depth. Calls made from here have lower
    // addresses, so an entry below this address belongs to a frame that has already gone.
    int here_marker = 0;
    const void* here = &here_marker;
    prune_stale_guards(here);
    // Object, property and method must all match, so __get for "x" may still trigger __set for "x"
    // or __get for "y". Method names compare without regard to case, property names exactly.
    for (const auto& e : t_magic_guard)
        if (e.object == o && e.prop == prop && iequals(e.magic, magic)) return std::nullopt;
    t_magic_guard.push_back(GuardEntry{std::string(prop), o, std::string(magic), here});
    // Cutting back to depth - 1 removes this entry and anything left above it. The size test
    // ensures that resize only ever shrinks the list.
    size_t depth = t_magic_guard.size();
    Pval result;
    try {
        result = call_info(*m, o->class_id, obj, args, count);
    } catch (...) {
        // Without this, a throw would leave the entry behind, and a later call from a deeper frame
        // would be refused as if this one were still running.
        if (t_magic_guard.size() >= depth) t_magic_guard.resize(depth - 1);
        throw;
    }
    if (t_magic_guard.size() >= depth) t_magic_guard.resize(depth - 1);
    return result;
}

// ---------------------------------------------------------------- by name

TavunObject* instance_block(Pval v) {
    return callable::instance_class_of(v) ? object_block(v) : nullptr;
}

void set_instance_property(Pval v, std::string_view name, Pval value) {
    if (TavunObject* o = instance_block(v)) dyn_array(o)->set(name_value(name), value);
}

// Instances of built-in classes have only dynamic properties here and never reach __get. For other
// objects the order is slot, dynamic property, __get, then a warning and null.
Pval get_named(Pval v, std::string_view name) {
    if (TavunObject* o = instance_block(v)) {
        if (Pval* p = dyn_find(o, name)) return *p;
        diag::warning("Undefined property: " + std::string(callable::instance_class_of(v)->name) + "::$" +
                      std::string(name));
        return value::null();
    }
    if (!is_object(v)) {
        diag::warning("Attempt to read property \"" + std::string(name) + "\" on " + non_object_type(v));
        return value::null();
    }
    TavunObject* o = object_block(v);
    if (auto s = slot_of(o, name)) return o->slots[*s];
    if (Pval* p = dyn_find(o, name)) return *p;
    Pval arg = name_value(name);
    // A __get that returns null counts as an answer, so no warning follows.
    if (auto r = call_magic_guarded(v, name, "__get", &arg, 1)) return *r;
    diag::warning("Undefined property: " + class_name_of(v) + "::$" + std::string(name));
    return value::null();
}

// Tries the slot, then an existing dynamic property, then __set, and only then creates a property.
// __set therefore never runs for a name the object already holds.
void set_named(Pval v, std::string_view name, Pval value) {
    if (!is_object(v))
        errors::throw_error("Error", "Attempt to assign property \"" + std::string(name) + "\" on " +
                                         non_object_type(v));
    // A ZipArchive's properties report its archive; only the archive module
    // writes them (other names are dynamic properties as on any object).
    if (aux(v) == TAVUN_AUX_ZIP_ARCHIVE)
        for (std::string_view p : {"lastId", "status", "statusSys", "numFiles", "filename", "comment"})
            if (name == p)
                errors::throw_error("Error", "Cannot write read-only property ZipArchive::$" + std::string(name));
    TavunObject* o = object_block(v);
    if (auto s = slot_of(o, name)) {
        o->slots[*s] = value;
        return;
    }
    if (Pval* p = dyn_find(o, name)) {
        *p = value;
        return;
    }
    Pval args[2] = {name_value(name), value};
    // Only whether __set ran matters; its return value is dropped. Inside __set for the same name
    // the guard gives none, so the assignment there creates the dynamic property.
    if (call_magic_guarded(v, name, "__set", args, 2)) return;
    if (o->class_id != 0)
        diag::deprecated("Creation of dynamic property " + class_name_of(v) + "::$" + std::string(name) +
                         " is deprecated");
    dyn_array(o)->set(name_value(name), value);
}

// A property that holds null is not set, as in PHP. One that exists with null answers false at
// once; __isset is asked only for names found neither in a slot nor among the dynamic properties.
bool isset_named(Pval v, std::string_view name) {
    if (TavunObject* o = instance_block(v)) {
        Pval* p = dyn_find(o, name);
        return p && type_code(*p) > TAVUN_T_NULL;
    }
    if (!is_object(v)) return false;
    TavunObject* o = object_block(v);
    if (auto s = slot_of(o, name)) return type_code(o->slots[*s]) > TAVUN_T_NULL;
    if (Pval* p = dyn_find(o, name)) return type_code(*p) > TAVUN_T_NULL;
    Pval arg = name_value(name);
    if (auto r = call_magic_guarded(v, name, "__isset", &arg, 1)) return value::is_truthy(*r);
    return false;
}

// The slot count is fixed, so a declared property becomes null instead of disappearing. Later
// reads still find the slot and reach neither __get nor the warning.
void unset_named(Pval v, std::string_view name) {
    if (!is_object(v)) return;
    TavunObject* o = object_block(v);
    if (auto s = slot_of(o, name)) {
        o->slots[*s] = value::null();
        return;
    }
    // remove reports whether the name was there, so __unset runs only for a name the object does
    // not hold.
    if (o->dynamic_props && o->dynamic_props->remove(name_value(name))) return;
    Pval arg = name_value(name);
    call_magic_guarded(v, name, "__unset", &arg, 1);
}

// ---------------------------------------------------------------- by slot

namespace {
// The slot a call-site table gives for this object, or none (named path).
std::optional<uint32_t> site_slot(Pval v, const uint32_t* table, uint32_t len) {
    // Example: with the table {0x80000000, 2, 0} and an object of four slots, class id 1 gives
    // slot 2, class id 0 gives none because the top bit is set, and class id 3 gives none because
    // it lies past the end.
    if (!is_object(v) || !table) return std::nullopt;
    const TavunObject* o = object_block(v);
    if (o->class_id >= len) return std::nullopt;
    uint32_t s = table[o->class_id];
    if ((s & 0x80000000u) || s >= o->slot_count) return std::nullopt;
    return s;
}
}  // namespace

Pval get_prop_slot(Pval v, const uint32_t* table, uint32_t len, std::string_view name) {
    if (auto s = site_slot(v, table, len)) {
        const TavunObject* o = object_block(v);
        return o->slots ? o->slots[*s] : value::null();
    }
    return get_named(v, name);
}

// A hit in the table writes the slot directly, without a name lookup or a magic method. Every
// other case, non-objects included, goes to set_named with its errors and notices.
void set_prop_slot(Pval v, const uint32_t* table, uint32_t len, std::string_view name, Pval value) {
    if (auto s = site_slot(v, table, len)) {
        TavunObject* o = object_block(v);
        if (o->slots) o->slots[*s] = value;
        return;
    }
    set_named(v, name, value);
}

bool isset_prop_slot(Pval v, const uint32_t* table, uint32_t len, std::string_view name) {
    if (auto s = site_slot(v, table, len)) {
        const TavunObject* o = object_block(v);
        return o->slots && type_code(o->slots[*s]) > TAVUN_T_NULL;
    }
    return isset_named(v, name);
}

// ---------------------------------------------------------------- listings

std::vector<PropEntry> object_props(Pval v) {
    // Declared properties come first, in slot order, since declaration i describes slot i. Dynamic
    // ones follow as public with no declaring class. With class id 0 only the dynamic ones are
    // listed.
    std::vector<PropEntry> out;
    if (!is_object(v)) return out;
    const TavunObject* o = object_block(v);
    if (o->class_id != 0) {
        std::vector<PropDecl> decls = class_properties(o->class_id);
        for (size_t i = 0; i < decls.size() && i < o->slot_count && o->slots; i++)
            out.push_back(PropEntry{decls[i].name, decls[i].declaring_class, decls[i].visibility, o->slots[i]});
    }
    if (o->dynamic_props)
        for (const Entry& e : o->dynamic_props->entries)
            out.push_back(PropEntry{value::string_arg(e.key), std::string(), VIS_PUBLIC, e.value});
    return out;
}

std::vector<std::pair<std::string, Pval>> public_props(Pval v) {
    std::vector<std::pair<std::string, Pval>> out;
    for (auto& p : object_props(v))
        if (p.visibility == VIS_PUBLIC) out.emplace_back(std::move(p.name), p.value);
    return out;
}

// An array from __debugInfo replaces the listing. A missing method and a null result both fall
// back to object_props, and any other result throws.
std::vector<PropEntry> debug_props(Pval v) {
    auto r = call_user_method(v, "__debugInfo");
    if (r && type_code(*r) == TAVUN_T_ARRAY) {
        std::vector<PropEntry> out;
        const TavunArray* a = value::array_block(*r);
        if (!a) return out;
        for (const Entry& e : a->entries) {
            std::string key = value::to_string_lossy(e.key);
            PropEntry p;
            p.value = e.value;
            // Undoes mangled_prop_key. In "\0Foo\0bar" the second NUL is at 4, so the middle is
            // "Foo" and the name "bar", private to Foo; a middle of "*" means protected. A key
            // without both NULs is kept whole as a public name.
            size_t second = key.size() > 1 && key[0] == '\0' ? key.find('\0', 1) : std::string::npos;
            if (second == std::string::npos) {
                p.name = std::move(key);
            } else {
                std::string mid = key.substr(1, second - 1);
                p.name = key.substr(second + 1);
                if (mid == "*") {
                    p.visibility = VIS_PROTECTED;
                } else {
                    p.visibility = VIS_PRIVATE;
                    p.declaring_class = std::move(mid);
                }
            }
            out.push_back(std::move(p));
        }
        return out;
    }
    if (r && type_code(*r) != TAVUN_T_NULL) errors::throw_error("Error", "__debuginfo() must return an array");
    return object_props(v);
}

Pval mangled_prop_key(std::string_view name, uint8_t visibility, std::string_view declaring_class) {
    if (visibility == VIS_PROTECTED) {
        // The length is given because the text begins with a NUL; without it the string would end
        // up empty.
        std::string k("\0*\0", 3);
        k += name;
        return value::from_str(k);
    }
    if (visibility == VIS_PRIVATE) {
        std::string k(1, '\0');
        k += declaring_class;
        k += '\0';
        k += name;
        return value::from_str(k);
    }
    return value::from_str(name);
}

// ---------------------------------------------------------------- conversions

std::optional<Pval> cast_hook(Pval v, std::string_view type_name) {
    if (!is_object(v)) return std::nullopt;
    Pval arg = value::from_str(type_name);
    return call_user_method(v, "__tavun_cast", &arg, 1);
}

// Having an offsetGet method is not enough: the class must also implement ArrayAccess.
bool is_array_access(Pval v) {
    if (!is_object(v)) return false;
    const TavunObject* o = object_block(v);
    return find_method(o->class_id, "offsetGet") && instance_of_name(o->class_id, class_name_of(v), "ArrayAccess");
}

// Handles are given in the order of asking, not of creation: the first object asked about gets 1,
// the next 2. The number is stored in the object, so asking again returns the same one.
uint64_t object_handle(Pval v) {
    if (!is_object(v)) return 0;
    TavunObject* o = object_block(v);
    if (o->handle == 0) o->handle = NEXT_HANDLE->value++;
    return o->handle;
}

// ---------------------------------------------------------------- clone

Pval clone_object(Pval v) {
    if (!is_object(v)) errors::throw_error("Error", "__clone method called on non-object");
    // A ZipArchive's archive lives in the archive module's table under the
    // instance's own number: a copy of the block would be an object with no
    // archive behind it.
    if (aux(v) == TAVUN_AUX_ZIP_ARCHIVE)
        errors::throw_error("Error", "Trying to clone an uncloneable object of class " + class_name_of(v));
    const TavunObject* src = object_block(v);
    // The name text is shared with the source, not copied. The handle starts at 0, so the clone
    // gets a number of its own when asked.
    Pval copy = new_object(src->class_id, src->slot_count, src->class_name, src->class_name_len);
    TavunObject* c = object_block(copy);
    // The copy is shallow: an object held in a slot is then held by both. Arrays are flagged
    // before the second reference is stored.
    for (uint32_t i = 0; i < src->slot_count && src->slots; i++) {
        mark_shared(src->slots[i]);
        c->slots[i] = src->slots[i];
    }
    if (src->dynamic_props) {
        TavunArray* d = dyn_array(c);
        for (const Entry& e : src->dynamic_props->entries) {
            mark_shared(e.value);
            d->set(e.key, e.value);
        }
    }
    // Runs last, so __clone sees a fully copied object and changes the copy, not the source.
    call_user_method(copy, "__clone");
    return copy;
}

// ---------------------------------------------------------------- foreach

bool is_iterator(Pval v) {
    if (!is_object(v)) return false;
    return instance_of_name(object_block(v)->class_id, class_name_of(v), "Iterator");
}

// Each pass follows one getIterator. If an aggregate returns a second one that returns an
// Iterator, two passes call getIterator and the third returns the Iterator.
Pval iterate_object(Pval v) {
    // getIterator may hand back another aggregate; a chain longer than this is
    // a cycle.
    for (int depth = 0; depth < 1000; depth++) {
        if (!is_object(v)) return v;
        const TavunObject* o = object_block(v);
        std::string name = class_name_of(v);
        if (find_method(o->class_id, "getIterator") && instance_of_name(o->class_id, name, "IteratorAggregate")) {
            Pval it = call_required_method(o->class_id, v, "getIterator");
            // A result that is not of object type, such as an array, ends the search and is
            // returned as it is.
            if (type_code(it) != TAVUN_T_OBJECT) return it;
            v = it;
            continue;
        }
        if (instance_of_name(o->class_id, name, "Iterator")) return v;
        // A plain object is walked as a new array of its public properties, so assigning to a
        // property during the loop does not change what is walked.
        TavunArray a = TavunArray::with_capacity(0);
        for (auto& [k, val] : public_props(v)) {
            mark_shared(val);
            a.set(value::from_str(k), val);
        }
        return value::from_array(a);
    }
    errors::throw_error("Error", "Objects returned by getIterator() must be traversable or implement interface Iterator");
}

namespace {
Pval iter_call(Pval it, std::string_view method) {
    if (!is_object(it)) errors::throw_error("Error", "Value is not an iterator");
    return call_required_method(object_block(it)->class_id, it, method);
}
}  // namespace

// The walk is rewind once, then valid, current, key and next for each element, as
// iterator_to_pairs does.
void iter_rewind(Pval it) { iter_call(it, "rewind"); }
bool iter_valid(Pval it) { return value::is_truthy(iter_call(it, "valid")); }
Pval iter_current(Pval it) { return iter_call(it, "current"); }
Pval iter_key(Pval it) { return iter_call(it, "key"); }
void iter_next(Pval it) { iter_call(it, "next"); }

Pval iterator_to_pairs(Pval it) {
    // The collected pairs are held only here while script code runs again:
    // they are pinned in a root frame of this thread's shadow stack.
    gc::PinFrame pins{it};
    std::vector<Entry> pairs;
    iter_rewind(it);
    while (iter_valid(it)) {
        // The value is pinned before key() is called, because that call runs script code while
        // only this function holds the value.
        Pval val = iter_current(it);
        pins.pin(val);
        Pval key = iter_key(it);
        pins.pin(key);
        pairs.push_back(Entry{key, val});
        iter_next(it);
    }
    return value::from_array(TavunArray::iteration_snapshot(std::move(pairs)));
}

// ---------------------------------------------------------------- debug form

std::string debug_form(Pval v) {
    if (!is_object(v)) return "object(null)";
    const TavunObject* o = object_block(v);
    char hex[20];
    // A 32-bit id has at most eight hex digits, so the buffer suffices. Class id 26 with three
    // slots gives object(Foo)#1a (3).
    std::snprintf(hex, sizeof(hex), "%x", o->class_id);
    return "object(" + class_name_of(v) + ")#" + hex + " (" + std::to_string(o->slot_count) + ")";
}

}  // namespace tavun::objects
