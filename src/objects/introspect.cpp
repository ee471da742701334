// The class and object introspection builtins.
#include <algorithm>
#include <string>

#include "callable/callable.h"
#include "diag/diag.h"
#include "objects/class_table.h"
#include "objects/introspect.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "ops/arguments.h"
#include "value/convert.h"
#include "support/names.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::objects {

// Answers questions about classes and objects by reading the class table, with fixed tables and
// name checks covering the runtime's own classes. A builtin first turns its argument into a
// ClassRef, a class id and name, through resolve_class_arg or class_of_value, then reads the
// record, the lineage or the properties under that id. Id 0 marks a class with no entry in the
// table, so code that needs a record tests for it first. A class that cannot be resolved gives
// false in some builtins and a thrown TypeError in others. Answers are built as new lists or maps.
std::optional<ClassRef> resolve_class_arg(Pval v, std::string_view builtin) {
    if (is_object(v)) {
        ClassRef r;
        r.name = class_name_of(v);
        r.id = class_id_of(r.name).value_or(0);
        return r;
    }
    if (type_code(v) == TAVUN_T_STRING) {
        std::string_view n = support::bare_class_name(value::string_bytes(v));
        auto id = class_id_of(n);
        if (!id) {
            diag::warning(std::string(builtin) + "(): Class " + std::string(n) +
                          " does not exist and could not be loaded");
            return std::nullopt;
        }
        ClassRef r;
        r.id = *id;
        r.name = class_name_by_id(*id);
        if (r.name.empty()) r.name = std::string(n);
        return r;
    }
    return std::nullopt;
}

// The callback captures nothing and reaches its state through the void pointer, so ctx has to stay
// alive for the whole walk. Names are gathered as strings first and turned into values afterwards.
Pval declared_class_names(bool interfaces) {
    struct Ctx {
        bool interfaces;
        std::vector<std::string> names;
    } ctx{interfaces, {}};
    for_each_class(
        [](uint32_t, const ClassRecord& r, void* p) {
            auto* c = static_cast<Ctx*>(p);
            // Both sides are bools, so one test serves both builtins: with interfaces false a
            // record is kept when its CLASS_INTERFACE bit is clear, with true when it is set.
            if (((r.flags & CLASS_INTERFACE) != 0) == c->interfaces) c->names.push_back(r.name);
        },
        &ctx);
    std::vector<Pval> vals;
    for (auto& n : ctx.names) vals.push_back(value::from_str(n));
    return value::list_from_values(std::move(vals));
}

// No value means the id has no record, while a class without methods gives an empty vector. The
// entry address is kept beside the name because get_class_methods_builtin sorts on it.
std::optional<std::vector<std::pair<const void*, std::string>>> class_method_list(uint32_t id) {
    auto rec = class_info(id);
    if (!rec) return std::nullopt;
    std::vector<std::pair<const void*, std::string>> out;
    for (auto& [k, m] : rec->methods) {
        // The prefix is exactly 7 characters and is matched with case: "__tavunX" is left out,
        // "__tavu" is kept. method_exists_builtin applies the same test, so the two agree on which
        // names are hidden.
        if (m.name.size() >= 7 && m.name.compare(0, 7, "__tavun") == 0) continue;
        out.emplace_back(m.entry, m.name);
    }
    return out;
}

}  // namespace tavun::objects

using namespace tavun;
using namespace tavun::objects;

namespace {

// Each name is both key and value, so {"A", "B"} becomes A => A, B => B, and a name that occurs
// twice ends up as one entry.
Pval name_map(const std::vector<std::string>& names) {
    TavunArray a = TavunArray::with_capacity(0);
    for (const auto& n : names) {
        Pval s = value::from_str(n);
        a.set(s, s);
    }
    return value::from_array(a);
}

// Rests on builtin_parent giving a non-empty name, so a name for which it gives an empty one is
// not counted here.
bool is_builtin_exception(std::string_view name) { return !builtin_parent(name).empty(); }

// Both spellings in names lead to the same method list, and the order of methods is the order the
// script sees.
struct BuiltinMethods {
    const char* names[2];
    std::vector<const char*> methods;
};

const std::vector<BuiltinMethods>& builtin_method_lists() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const std::vector<BuiltinMethods> lists = {
        {{"Async", "Tavun\\UI\\Async"}, {"run", "parallel"}},
        {{"App", "Tavun\\UI\\App"}, {"run", "quit", "exit", "invokeOnMain"}},
        {{"SQLite3", "Tavun\\DB\\SQLite"},
         {"open", "exec", "query", "querySingle", "prepare", "close", "escapeString", "lastInsertRowID", "changes",
          "version"}},
        {{"HttpServer", "Tavun\\Net\\HttpServer"}, {"get", "post", "put", "delete", "start", "stop", "listen"}},
    };
    return lists;
}

const char* const EXCEPTION_METHODS[] = {"__construct", "getMessage", "getCode", "getPrevious", "getFile",
                                         "getLine", "getTrace", "getTraceAsString", "__toString"};

// With all false only public properties are copied; with true visibility is ignored.
Pval object_vars(Pval obj, bool all) {
    TavunArray a = TavunArray::with_capacity(0);
    for (auto& p : object_props(obj)) {
        if (!all && p.visibility != VIS_PUBLIC) continue;
        // The array block is now reachable from the property and from the result, so it is marked
        // shared before it is stored a second time. An array value with a zero payload has no
        // block to mark.
        if (type_code(p.value) == TAVUN_T_ARRAY && p.value.payload) value::array_block(p.value)->shared = 1;
        a.set(value::from_str(p.name), p.value);
    }
    return value::from_array(a);
}

}  // namespace

namespace tavun::objects {

Pval class_exists_builtin(Pval name) {
    // bare_class_name returns a view, and the temporary string it may look into dies at the end of
    // this statement, so the name is copied into n at once.
    std::string n(support::bare_class_name(value::to_string_lossy(name)));
    // A table entry settles the answer: a registered interface gives false here without the
    // builtin names being asked. They count only for names the table lacks.
    if (auto flags = class_flags_of(n)) return value::boolean(!(*flags & CLASS_INTERFACE));
    return value::boolean(is_builtin_class(n) || is_builtin_exception(n));
}

Pval interface_exists_builtin(Pval name) {
    std::string n(support::bare_class_name(value::to_string_lossy(name)));
    if (auto flags = class_flags_of(n)) return value::boolean((*flags & CLASS_INTERFACE) != 0);
    return value::boolean(is_builtin_interface(n));
}

Pval class_implements_builtin(Pval v) {
    auto ref = resolve_class_arg(v, "class_implements");
    if (!ref) return value::boolean(false);
    std::vector<std::string> names;
    // An object whose class has no table entry keeps an empty list and so returns an empty map,
    // not false.
    if (ref->id != 0)
        if (auto rec = class_info(ref->id))
            for (const auto& l : rec->interface_lines)
                if (l.compare(0, 8, "extends:") != 0) names.push_back(l);
    return name_map(names);
}

Pval class_parents_builtin(Pval v) {
    auto ref = resolve_class_arg(v, "class_parents");
    if (!ref) return value::boolean(false);
    std::vector<std::string> names;
    if (ref->id != 0) {
        std::vector<std::string> lineage = class_lineage(ref->id, ref->name);
        // Entry 0 is the class itself, so the walk starts at 1. A lineage of {C, B, A} gives B and
        // A, and one of {E, Exception, Throwable} gives only Exception.
        for (size_t i = 1; i < lineage.size(); i++) {
            if (iequals(lineage[i], "Throwable")) break;
            names.push_back(lineage[i]);
        }
    }
    return name_map(names);
}

Pval class_uses_builtin(Pval v) {
    auto ref = resolve_class_arg(v, "class_uses");
    if (!ref) return value::boolean(false);
    return value::from_array(TavunArray::with_capacity(0));
}

Pval get_class_builtin(Pval v) {
    if (!is_object(v))
        errors::throw_error("TypeError", ops::argument_type_error_text("get_class", 1, "object", "object", v));
    return value::from_str(class_name_of(v));
}

Pval get_class_methods_builtin(Pval v) {
    auto ref = class_of_value(v);
    if (!ref)
        errors::throw_error("TypeError",
                            ops::argument_label("get_class_methods", 1, "object_or_class") +
                                " must be an object or a valid class name, " +
                                value::type_name_or_value(type_code(v)) + " given");
    std::vector<Pval> out;
    // Without a table entry the names come from the fixed lists, matched by either spelling. A
    // class in none of them gives an empty list.
    if (ref->id == 0) {
        for (const auto& l : builtin_method_lists())
            if (iequals(ref->name, l.names[0]) || iequals(ref->name, l.names[1])) {
                for (const char* m : l.methods) out.push_back(value::from_str(m));
                break;
            }
        return value::list_from_values(std::move(out));
    }
    auto list = class_method_list(ref->id);
    if (list) {
        // Orders by entry address, then by name where two names share an entry, so the result does
        // not depend on the order of the method map. The addresses are compared as integers
        // because C++ leaves the order of unrelated pointers unspecified.
        std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return reinterpret_cast<uintptr_t>(a.first) < reinterpret_cast<uintptr_t>(b.first);
            return a.second < b.second;
        });
        for (auto& [e, n] : *list) out.push_back(value::from_str(n));
    }
    return value::list_from_values(std::move(out));
}

Pval get_class_vars_builtin(Pval v) {
    auto ref = class_of_value(v);
    if (!ref || ref->id == 0) return value::boolean(false);
    auto rec = class_info(ref->id);
    if (!rec) return value::boolean(false);
    // The values are read from a fresh instance whose constructor has not run, so nothing a
    // constructor assigns shows up. Passing true below includes the properties that are not
    // public.
    auto obj = instantiate_without_ctor(rec->name);
    if (!obj) return value::boolean(false);
    return object_vars(*obj, true);
}

Pval get_object_vars_builtin(Pval v, Pval all) {
    if (!is_object(v))
        errors::throw_error("TypeError",
                            ops::argument_label("get_object_vars", 1, "object") + " must be of type object, " +
                                value::type_name_or_value(type_code(v)) + " given");
    return object_vars(v, value::is_truthy(all));
}

Pval get_declared_classes_builtin() { return declared_class_names(false); }
Pval get_declared_interfaces_builtin() { return declared_class_names(true); }

Pval get_parent_class_builtin(Pval v) {
    auto ref = class_of_value(v);
    if (!ref) return value::boolean(false);
    std::vector<std::string> chain = class_lineage(ref->id, ref->name);
    // Entry 1 is the direct parent. A chain of one entry, or one whose second entry is Throwable,
    // counts as having no parent.
    if (chain.size() >= 2 && !iequals(chain[1], "Throwable")) return value::from_str(chain[1]);
    return value::boolean(false);
}

Pval is_a_builtin(Pval v, Pval cls, Pval allow_string) {
    // A string is taken as a class name only when allow_string is truthy; otherwise the answer is
    // false before any lookup.
    if (type_code(v) == TAVUN_T_STRING && !value::is_truthy(allow_string)) return value::boolean(false);
    auto ref = class_of_value(v);
    if (!ref) return value::boolean(false);
    return value::boolean(instance_of_name(ref->id, ref->name, value::to_string_lossy(cls)));
}

Pval is_subclass_of_builtin(Pval v, Pval cls, Pval allow_string) {
    // Unlike is_a_builtin, an absent allow_string lets a string through here; only one that was
    // passed and is falsy refuses it.
    if (type_code(v) == TAVUN_T_STRING && type_code(allow_string) != TAVUN_T_ABSENT &&
        !value::is_truthy(allow_string))
        return value::boolean(false);
    auto ref = class_of_value(v);
    if (!ref) return value::boolean(false);
    std::string wanted(support::bare_class_name(value::to_string_lossy(cls)));
    // A class is not its own subclass, so its own name is ruled out, ignoring case, before
    // instance_of_name is asked.
    if (iequals(wanted, ref->name)) return value::boolean(false);
    return value::boolean(instance_of_name(ref->id, ref->name, wanted));
}

Pval method_exists_builtin(Pval v, Pval method) {
    auto ref = class_of_value(v);
    if (!ref)
        errors::throw_error("TypeError",
                            ops::argument_label("method_exists", 1, "object_or_class") +
                                " must be of type object|string, " +
                                value::type_name_or_value(type_code(v)) + " given");
    std::string m = value::to_string_lossy(method);
    // A hit in the class's own map is final: a hook with the "__tavun" prefix answers false at
    // once and the exception names below are not tried.
    if (auto found = find_method(ref->id, m))
        return value::boolean(!(found->name.size() >= 7 && found->name.compare(0, 7, "__tavun") == 0));
    // The lineage is walked from the class itself upward. The first builtin exception in it
    // decides, since the same method names serve for all of them.
    for (const auto& n : class_lineage(ref->id, ref->name))
        if (is_builtin_exception(n)) {
            for (const char* em : EXCEPTION_METHODS)
                if (iequals(m, em)) return value::boolean(true);
            break;
        }
    return value::boolean(false);
}

Pval property_exists_builtin(Pval v, Pval prop) {
    auto ref = class_of_value(v);
    if (!ref)
        errors::throw_error("TypeError",
                            ops::argument_label("property_exists", 1, "object_or_class") +
                                " must be of type object|string, " +
                                value::type_name_or_value(type_code(v)) + " given");
    std::string name = value::to_string_lossy(prop);
    // A declared slot is enough, whether v is an object or a class name. Dynamic properties belong
    // to one object, so they are looked up only when v is an object, and only if it has a table of
    // them.
    if (find_slot(ref->id, name)) return value::boolean(true);
    if (is_object(v)) {
        const TavunObject* o = object_block(v);
        if (o->dynamic_props && o->dynamic_props->key_exists(value::from_str(name))) return value::boolean(true);
    }
    return value::boolean(false);
}

}  // namespace tavun::objects
