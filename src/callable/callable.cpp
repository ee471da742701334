// The function registry, callable values, argument binding and the calls of
// compiled entries.
#include "callable/callable.h"
#include "callable/params.h"

#include <atomic>
#include <array>
#include <cstring>
#include <forward_list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "diag/diag.h"
#include "gc/fibers/fibers.h"
#include "gc/protocol.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "value/utf8.h"
#include "module/module.h"
#include "support/ascii.h"
#include "support/fatal.h"
#include "support/stack_guard.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "ops/arguments.h"
#include "support/names.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::callable {

namespace {

struct Registry {
    std::shared_mutex names_lock;
    objects::NameMap<FnEntry> functions;  // compiled functions
    objects::NameMap<FnEntry> builtins;   // runtime builtins
    std::shared_mutex entries_lock;
    std::unordered_map<const void*, FnEntry> by_entry;
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// Moves on with every change of the name maps (under names_lock), so that a
// thread's cached answers of an older generation are not used.
std::atomic<uint64_t> g_names_generation{1};

// A thread's answers of lookup_function_name by the exact bytes asked for
// (read without a lock; a name longer than NAME_BYTES is not cached).
constexpr size_t NAME_CACHE_SLOTS = 64;
constexpr size_t NAME_BYTES = 48;
struct CachedName {
    uint64_t generation = 0;
    uint32_t len = 0;
    char bytes[NAME_BYTES] = {};
    bool found = false;
    FnEntry fn;
};
constinit thread_local CachedName t_names[NAME_CACHE_SLOTS] __attribute__((tls_model("initial-exec")));

size_t name_slot(std::string_view name) {
    uint64_t h = 14695981039346656037ull;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29)) & (NAME_CACHE_SLOTS - 1);
}

constexpr const char* NO_NATIVE_GUARD = "compiled call without a native call guard";

}  // namespace

std::string function_key(std::string_view name) { return support::function_name_key(name); }

namespace {

void register_entry_named(std::string_view name, const FnEntry& fn) {
    std::string key = function_key(value::utf8::lossy(name));
    Registry& r = registry();
    {
        std::unique_lock lock(r.names_lock);
        r.functions[key] = fn;
        g_names_generation.fetch_add(1, std::memory_order_release);
    }
    std::unique_lock lock(r.entries_lock);
    r.by_entry[fn.entry] = fn;
}

// The names library functions give in their texts, kept for the process
// (a list's nodes never move, so the views into them stay valid).
std::string_view keep_display_name(std::string_view name) {
    static std::mutex lock;
    static std::forward_list<std::string>* names = new std::forward_list<std::string>();
    std::lock_guard guard(lock);
    for (const std::string& n : *names)
        if (n == name) return n;
    names->emplace_front(name);
    return names->front();
}

}  // namespace

void register_function(std::string_view name, const void* entry, uint32_t arity_word, uint32_t abi) {
    if (name.data() == nullptr || entry == nullptr) return;
    FnEntry fn;
    fn.entry = entry;
    fn.arity = arity_word & ~ARITY_VARIADIC;
    fn.variadic = (arity_word & ARITY_VARIADIC) != 0;
    fn.abi = abi;
    register_entry_named(name, fn);
}

void register_library_function(std::string_view name, const void* entry, uint32_t arity_word, uint32_t least,
                               uint32_t abi) {
    if (name.data() == nullptr || entry == nullptr) return;
    FnEntry fn;
    fn.entry = entry;
    fn.arity = arity_word & ~ARITY_VARIADIC;
    fn.variadic = (arity_word & ARITY_VARIADIC) != 0;
    fn.abi = abi;
    fn.library = true;
    fn.least = least < fn.arity ? least : fn.arity;
    const size_t cut = name.rfind('\\');
    fn.display = keep_display_name(value::utf8::lossy(cut == std::string_view::npos ? name : name.substr(cut + 1)));
    register_entry_named(name, fn);
}

void refuse_argument_count(const FnEntry& fn, size_t given) {
    if (!fn.library) return;
    if (given >= fn.least && (fn.variadic || given <= fn.arity)) return;
    const uint32_t most = fn.variadic ? UINT32_MAX : fn.arity;
    errors::throw_error("ArgumentCountError", ops::argument_count_text(fn.display, fn.least, most, given));
}

void register_entry(const void* entry, uint32_t arity_word, uint32_t abi) {
    if (entry == nullptr) return;
    FnEntry fn;
    fn.entry = entry;
    fn.arity = arity_word & ~ARITY_VARIADIC;
    fn.variadic = (arity_word & ARITY_VARIADIC) != 0;
    fn.abi = abi;
    Registry& r = registry();
    std::unique_lock lock(r.entries_lock);
    r.by_entry[entry] = fn;
}

namespace {
// Few classes, registered at start-up: a fixed table of slots published by
// an atomic count, so lookups never lock.
// The static classes the modules register fit with room to spare; more ends the process.
constexpr size_t STATIC_CLASS_SLOTS = 96;
std::atomic<const module::StaticClass*> static_slots[STATIC_CLASS_SLOTS];
std::atomic<size_t> static_count{0};
std::mutex static_lock;
}  // namespace

namespace {
// The modules' hooks (UI widgets, devices, database handles) with room for
// the tests' own; more ends the process.
constexpr size_t MAX_HANDLE_METHODS = 8;
// A hook's receiver filter: the type codes' bits and the aux bits it takes;
// `any` for a hook registered without one.
struct HandleFilter {
    std::atomic<uint32_t> types{0};
    std::atomic<uint32_t> aux{0};
    std::atomic<bool> any{false};
};
std::array<std::atomic<HandleMethod>, MAX_HANDLE_METHODS> g_handle_methods{};
std::array<HandleFilter, MAX_HANDLE_METHODS> g_handle_filters{};
std::array<std::atomic<HandleRouteFor>, MAX_HANDLE_METHODS> g_handle_routes{};
std::atomic<size_t> g_handle_method_count{0};
// The union of every registered hook's filter, stored before the count
// that makes a new hook visible.
HandleFilter g_handle_union;
std::mutex g_handle_method_lock;

bool filter_takes(const HandleFilter& f, Pval receiver) {
    if (f.any.load(std::memory_order_acquire)) return true;
    uint32_t code = type_code(receiver);
    if (code < 32 && (f.types.load(std::memory_order_acquire) & (1u << code))) return true;
    if (code >= 32) return true;  // an unknown type code: let the hooks see it
    return (aux(receiver) & f.aux.load(std::memory_order_acquire)) != 0;
}

// Offers the call to each registered hook that can take the receiver, in
// registration order; the first that takes it answers.
bool chained_handle_method(Pval receiver, std::string_view method, const Pval* args, size_t count, Pval* result) {
    size_t n = g_handle_method_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++)
        if (HandleMethod h = g_handle_methods[i].load(std::memory_order_acquire))
            if (filter_takes(g_handle_filters[i], receiver) && h(receiver, method, args, count, result)) return true;
    return false;
}
}  // namespace

void set_handle_method(HandleMethod hook, uint32_t types, uint32_t aux_bits, HandleRouteFor routes) {
    if (!hook) return;
    std::lock_guard<std::mutex> g(g_handle_method_lock);
    size_t n = g_handle_method_count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++)
        if (g_handle_methods[i].load(std::memory_order_relaxed) == hook) return;
    if (n == MAX_HANDLE_METHODS) fatal("too many handle method hooks");
    bool any = types == 0 && aux_bits == 0;
    HandleFilter& f = g_handle_filters[n];
    f.types.store(types, std::memory_order_release);
    f.aux.store(aux_bits, std::memory_order_release);
    f.any.store(any, std::memory_order_release);
    g_handle_union.types.fetch_or(types, std::memory_order_acq_rel);
    g_handle_union.aux.fetch_or(aux_bits, std::memory_order_acq_rel);
    if (any) g_handle_union.any.store(true, std::memory_order_release);
    g_handle_routes[n].store(routes, std::memory_order_release);
    g_handle_methods[n].store(hook, std::memory_order_release);
    g_handle_method_count.store(n + 1, std::memory_order_release);
    // A call site's cache holds only targets no hook took: after the new
    // hook is visible, every such answer is asked again.
    objects::retire_cached_lookups();
}
namespace {
std::atomic<NewBuiltin> g_new_builtin{nullptr};
}  // namespace
void set_new_builtin(NewBuiltin hook) { g_new_builtin.store(hook, std::memory_order_release); }
NewBuiltin new_builtin() { return g_new_builtin.load(std::memory_order_acquire); }

HandleMethod handle_method() {
    return g_handle_method_count.load(std::memory_order_acquire) ? &chained_handle_method : nullptr;
}

HandleRoute handle_site_call(Pval receiver, std::string_view method) {
    size_t n = g_handle_method_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++)
        if (g_handle_methods[i].load(std::memory_order_acquire) && filter_takes(g_handle_filters[i], receiver)) {
            HandleRouteFor routes = g_handle_routes[i].load(std::memory_order_acquire);
            return routes ? routes(type_code(receiver), method) : nullptr;
        }
    return nullptr;
}

HandleMethod handle_method_for(Pval receiver) {
    if (!g_handle_method_count.load(std::memory_order_acquire)) return nullptr;
    return filter_takes(g_handle_union, receiver) ? &chained_handle_method : nullptr;
}

void register_static_classes(std::span<const module::StaticClass> table) {
    std::lock_guard lock(static_lock);
    for (const module::StaticClass& c : table) {
        if (!c.name || !c.call) continue;
        size_t n = static_count.load(std::memory_order_relaxed);
        size_t i = 0;
        while (i < n && std::string_view(static_slots[i].load(std::memory_order_relaxed)->name) != c.name) ++i;
        if (i == STATIC_CLASS_SLOTS) fatal("too many built-in static classes");
        static_slots[i].store(&c, std::memory_order_release);
        if (i == n) static_count.store(n + 1, std::memory_order_release);
    }
}

const module::StaticClass* find_static_class(std::string_view name) {
    size_t n = static_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        const module::StaticClass* c = static_slots[i].load(std::memory_order_acquire);
        if (name == c->name) return c;
    }
    return nullptr;
}

const module::StaticClass* builtin_static_class(std::string_view class_name) {
    std::string_view bare = support::bare_class_name(class_name);
    return find_static_class(bare.substr(bare.rfind('\\') + 1));
}

std::optional<Pval> call_builtin_static(std::string_view class_name, std::string_view method, const Pval* args,
                                        size_t count) {
    const module::StaticClass* sc = builtin_static_class(class_name);
    if (!sc) return std::nullopt;
    const std::string lower = support::ascii_lower(method);
    Pval result = value::null();
    if (!sc->call(lower.data(), lower.size(), args, args ? static_cast<uint32_t>(count) : 0, &result))
        return std::nullopt;
    return result;
}

std::vector<std::string> builtin_static_methods(const module::StaticClass& c) {
    std::vector<std::string> out;
    if (c.method_at)
        for (size_t i = 0; const char* m = c.method_at(i); ++i) out.emplace_back(m);
    return out;
}

bool builtin_static_has(std::string_view class_name, std::string_view method) {
    const module::StaticClass* sc = builtin_static_class(class_name);
    if (!sc || !sc->method_at) return false;
    const std::string lower = support::ascii_lower(method);
    for (size_t i = 0; const char* m = sc->method_at(i); ++i)
        if (lower == m) return true;
    return false;
}

void refuse_static_call(std::string_view class_name, std::string_view method) {
    const std::string bare(support::bare_class_name(class_name));
    if (bare.find('\\') != std::string::npos && bare.rfind("Tavun\\", 0) != 0)
        errors::throw_error("Error", "Class \"" + bare + "\" not found");
    errors::throw_error("Error", "Call to undefined method " + bare + "::" + std::string(method) + "()");
}

std::vector<std::string> static_class_names() {
    std::vector<std::string> out;
    size_t n = static_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) out.emplace_back(static_slots[i].load(std::memory_order_acquire)->name);
    return out;
}

namespace {
constexpr size_t INSTANCE_CLASS_SLOTS = 16;
std::atomic<const module::InstanceClass*> instance_slots[INSTANCE_CLASS_SLOTS];
std::atomic<size_t> instance_count{0};
std::mutex instance_lock;
}  // namespace

void register_instance_classes(std::span<const module::InstanceClass> table) {
    std::lock_guard lock(instance_lock);
    for (const module::InstanceClass& c : table) {
        if (!c.name || !c.construct || !c.call || c.aux == 0) continue;
        size_t n = instance_count.load(std::memory_order_relaxed);
        size_t i = 0;
        while (i < n && std::string_view(instance_slots[i].load(std::memory_order_relaxed)->name) != c.name) ++i;
        if (i == INSTANCE_CLASS_SLOTS) fatal("too many built-in instance classes");
        instance_slots[i].store(&c, std::memory_order_release);
        if (i == n) instance_count.store(n + 1, std::memory_order_release);
    }
}

const module::InstanceClass* find_instance_class(std::string_view name) {
    name = support::bare_class_name(name);
    size_t n = instance_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        const module::InstanceClass* c = instance_slots[i].load(std::memory_order_acquire);
        if (support::ascii_iequals(name, c->name)) return c;
    }
    return nullptr;
}

const module::InstanceClass* instance_class_of(Pval v) {
    if (type_code(v) != TAVUN_T_OBJECT || v.payload == 0 || aux(v) == 0) return nullptr;
    size_t n = instance_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        const module::InstanceClass* c = instance_slots[i].load(std::memory_order_acquire);
        if (aux(v) == c->aux) return c;
    }
    return nullptr;
}

void register_builtins(std::span<const module::Builtin> table) {
    Registry& r = registry();
    for (const module::Builtin& b : table) {
        if (!b.name || !b.entry) continue;
        FnEntry fn;
        fn.entry = b.entry;
        fn.list_form = b.form == module::Form::List;
        // A value-form entry is always called with every slot filled (absent
        // past the given arguments), so an entry that reads fewer or more
        // parameters than PHP declares never sees a stale register.
        fn.arity = fn.list_form ? 1 : MAX_PARAMS;
        fn.abi = ABI_PLAIN;
        fn.builtin = true;
        fn.signature = &b;
        if (!fn.list_form && b.max_args != module::UNBOUNDED && b.max_args > MAX_PARAMS) continue;
        {
            std::unique_lock lock(r.names_lock);
            r.builtins[function_key(b.name)] = fn;
            g_names_generation.fetch_add(1, std::memory_order_release);
        }
        std::unique_lock lock(r.entries_lock);
        r.by_entry.emplace(b.entry, fn);  // a compiled registration of the entry wins
    }
}

namespace {

// A callable parameter: what PHP says of a value that names nothing
// callable. Arrays and objects that are not callable are left to the
// function, whose texts name the missing class or method.
void check_callback(std::string_view function, uint32_t position, std::string_view name, bool nullable, Pval v) {
    if (nullable && (type_code(v) == TAVUN_T_NULL)) return;
    if (is_callable(v)) return;
    std::string why;
    if (type_code(v) == TAVUN_T_STRING) {
        why = "function \"" + std::string(value::string_bytes(v)) + "\" not found or invalid function name";
    } else if (type_code(v) != TAVUN_T_ARRAY && type_code(v) != TAVUN_T_OBJECT) {
        why = "no array or string given";
    } else {
        return;
    }
    errors::throw_error("TypeError", ops::callback_text(function, position, name, nullable, why));
}

}  // namespace

void check_builtin_count(const module::Builtin& b, size_t count) {
    const uint32_t most = b.max_args == module::UNBOUNDED ? ops::ARGS_UNBOUNDED : b.max_args;
    if (count < b.min_args || count > most)
        errors::throw_error("ArgumentCountError", ops::argument_count_text(b.name, b.min_args, most, count));
}

void check_builtin_arguments(const module::Builtin& b, const Pval* args, size_t count) {
    const std::string_view params = b.params ? b.params : "";
    // A value for a by-reference parameter warns before the count is
    // checked, as PHP's call warns before the callee reads its arguments.
    if (b.by_ref != 0) {
        ParamReader reader(params);
        Param p;
        bool have = false;
        for (size_t i = 0; i < count && i < 32; i++) {
            if (!have || !p.variadic) have = reader.next(p);
            if (!have) break;
            if (type_code(args[i]) != TAVUN_T_ABSENT && ((b.by_ref >> i) & 1u))
                diag::warning(ops::by_reference_text(b.name, static_cast<uint32_t>(i + 1), p.name));
        }
    }
    check_builtin_count(b, count);
    ParamReader reader(params);
    Param p;
    bool have = false;
    for (size_t i = 0; i < count; i++) {
        // A variadic parameter stands for every later position.
        if (!have || !p.variadic) have = reader.next(p);
        if (!have) break;
        if (type_code(args[i]) == TAVUN_T_ABSENT) continue;
        const uint32_t position = static_cast<uint32_t>(i + 1);
        if (i < 32 && (b.own_rules >> i) & 1u) continue;
        // PHP names a parameter in its texts except at a variadic position.
        const std::string_view name = p.variadic ? std::string_view() : p.name;
        if (p.type == "callable" || p.type == "?callable") {
            check_callback(b.name, position, name, p.nullable(), args[i]);
            continue;
        }
        if (p.type.empty() || (type_code(args[i]) == TAVUN_T_NULL && p.nullable())) continue;
        switch (ops::fit_parameter(p.type, args[i])) {
            case ops::TypeFit::Accepted: {
                const std::string loss = ops::fraction_loss_text(p.type, args[i]);
                if (!loss.empty()) diag::deprecated(loss);
                break;
            }
            case ops::TypeFit::NullDeprecated:
                diag::deprecated(ops::null_to_scalar_text(b.name, position, name, p.type));
                break;
            case ops::TypeFit::Refused:
                errors::throw_error("TypeError", ops::argument_type_error_text(b.name, static_cast<int>(position), name, p.type, args[i]));
        }
    }
}

namespace {
std::optional<FnEntry> lookup_function_locked(std::string_view name) {
    const objects::LowerKey lower(support::bare_global_name(name));
    const std::string_view key = lower;
    Registry& r = registry();
    std::shared_lock lock(r.names_lock);
    auto it = r.functions.find(key);
    if (it != r.functions.end()) return it->second;
    auto b = r.builtins.find(key);
    if (b != r.builtins.end()) return b->second;
    return std::nullopt;
}
}  // namespace

std::optional<FnEntry> lookup_function_name(std::string_view name) {
    if (name.empty() || name.size() > NAME_BYTES) return lookup_function_locked(name);
    // The generation is read before the maps: an answer cached under it is
    // never newer than a registration that moved it on.
    const uint64_t generation = g_names_generation.load(std::memory_order_acquire);
    CachedName& c = t_names[name_slot(name)];
    if (c.generation == generation && c.len == name.size() && std::memcmp(c.bytes, name.data(), name.size()) == 0)
        return c.found ? std::optional<FnEntry>(c.fn) : std::nullopt;
    std::optional<FnEntry> fn = lookup_function_locked(name);
    c.generation = generation;
    c.len = static_cast<uint32_t>(name.size());
    std::memcpy(c.bytes, name.data(), name.size());
    c.found = fn.has_value();
    c.fn = fn.value_or(FnEntry{});
    return fn;
}

std::optional<FnEntry> lookup_function(Pval v) {
    if (type_code(v) != TAVUN_T_STRING) return std::nullopt;
    return lookup_function_name(value::string_bytes(v));
}

std::optional<FnEntry> lookup_entry(const void* entry) {
    Registry& r = registry();
    std::shared_lock lock(r.entries_lock);
    auto it = r.by_entry.find(entry);
    if (it == r.by_entry.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------- shapes

bool is_closure(Pval v) {
    if (!objects::is_object(v)) return false;
    const TavunObject* o = objects::object_block(v);
    return o->class_name_len == 7 && std::memcmp(o->class_name, "Closure", 7) == 0;
}

std::optional<ClosureParts> closure_parts(Pval v) {
    if (!is_closure(v)) return std::nullopt;
    const TavunObject* o = objects::object_block(v);
    ClosureParts p;
    p.target = o->slot_count > 0 ? o->slots[0] : value::null();
    for (uint32_t i = 1; i < o->slot_count; i++) p.bound.push_back(o->slots[i]);
    return p;
}

std::optional<MethodTarget> method_target(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_STRING: {
            std::string_view s = value::string_bytes(v);
            size_t pos = s.find("::");
            if (pos == std::string_view::npos) return std::nullopt;
            return MethodTarget{value::from_str(s.substr(0, pos)), std::string(s.substr(pos + 2)), false};
        }
        case TAVUN_T_ARRAY: {
            const TavunArray* a = value::array_block(v);
            if (!a || a->count() != 2) return std::nullopt;
            Pval e0 = a->get(value::integer(0));
            Pval e1 = a->get(value::integer(1));
            if (type_code(e1) != TAVUN_T_STRING) return std::nullopt;
            std::string method(value::string_bytes(e1));
            if (type_code(e0) == TAVUN_T_STRING) return MethodTarget{e0, std::move(method), false};
            if (type_code(e0) == TAVUN_T_OBJECT && e0.payload) return MethodTarget{e0, std::move(method), true};
            return std::nullopt;
        }
        case TAVUN_T_OBJECT:
            if (!v.payload) return std::nullopt;
            return MethodTarget{v, "__invoke", true};
        default: return std::nullopt;
    }
}

std::vector<Pval> bind_arguments(const Pval* args, size_t count, uint32_t arity, bool variadic) {
    std::vector<Pval> out;
    if (!variadic || arity == 0) {
        size_t n = count < arity ? count : arity;
        out.assign(args, args + n);
        return out;
    }
    size_t fixed = arity - 1;
    size_t n = count < fixed ? count : fixed;
    out.assign(args, args + n);
    while (out.size() < fixed) out.push_back(value::absent());
    std::vector<Pval> rest;
    for (size_t i = fixed; i < count; i++) rest.push_back(args[i]);
    out.push_back(value::list_from_values(std::move(rest)));
    return out;
}

// ---------------------------------------------------------------- machine calls

namespace {

template <size_t... I>
Pval call_n(const void* entry, const Pval* slots, std::index_sequence<I...>) {
    using Fn = Pval (*)(decltype((void)I, Pval{})...);
    return reinterpret_cast<Fn>(const_cast<void*>(entry))(slots[I]...);
}

template <size_t N>
Pval call_fixed(const void* entry, const Pval* slots) {
    return call_n(entry, slots, std::make_index_sequence<N>{});
}

using Caller = Pval (*)(const void*, const Pval*);
constexpr Caller CALLERS[MAX_PARAMS + 1] = {
    call_fixed<0>,  call_fixed<1>,  call_fixed<2>,  call_fixed<3>,  call_fixed<4>,  call_fixed<5>,
    call_fixed<6>,  call_fixed<7>,  call_fixed<8>,  call_fixed<9>,  call_fixed<10>, call_fixed<11>,
    call_fixed<12>, call_fixed<13>, call_fixed<14>, call_fixed<15>, call_fixed<16>,
};

void check_arity(uint32_t arity) {
    if (arity > MAX_PARAMS)
        errors::throw_error("Error", "Callables with more than " + std::to_string(MAX_PARAMS) +
                                         " parameters are not supported");
}

void fill_slots(Pval (&slots)[MAX_PARAMS], const Pval* args, size_t count) {
    for (auto& s : slots) s = value::absent();
    size_t n = count < MAX_PARAMS ? count : MAX_PARAMS;
    for (size_t i = 0; i < n; i++) slots[i] = args[i];
}

// A call of `count` arguments, absent values up to N: the arguments travel
// in registers, with no slot array on the stack.
template <size_t... I>
Pval call_n_given(const void* entry, const Pval* args, size_t count, std::index_sequence<I...>) {
    using Fn = Pval (*)(decltype((void)I, Pval{})...);
    return reinterpret_cast<Fn>(const_cast<void*>(entry))((I < count ? args[I] : value::absent())...);
}

template <size_t N>
Pval call_given(const void* entry, const Pval* args, size_t count) {
    return call_n_given(entry, args, count, std::make_index_sequence<N>{});
}

using GivenCaller = Pval (*)(const void*, const Pval*, size_t);
constexpr GivenCaller GIVEN_CALLERS[MAX_PARAMS + 1] = {
    call_given<0>,  call_given<1>,  call_given<2>,  call_given<3>,  call_given<4>,  call_given<5>,
    call_given<6>,  call_given<7>,  call_given<8>,  call_given<9>,  call_given<10>, call_given<11>,
    call_given<12>, call_given<13>, call_given<14>, call_given<15>, call_given<16>,
};

}  // namespace

Pval call_with_arity(const void* entry, uint32_t arity, const Pval* args, size_t count) {
    check_arity(arity);
    Pval slots[MAX_PARAMS];
    fill_slots(slots, args, count);
    return CALLERS[arity](entry, slots);
}

Pval call_plain_entry(PlainEntry e, const Pval* args, size_t count) {
    return GIVEN_CALLERS[e.arity](e.entry, args, count);
}

namespace {

// The guard's call on a slot array whose first `arity` slots are set (the
// arguments, then absent values); the guard reads no slot past them.
Outcome guarded_on_slots(const void* entry, uint32_t arity, Pval (&slots)[MAX_PARAMS]) {
    NativeCallGuard guard = native_call_guard();
    if (!guard) return Outcome::failure(NO_NATIVE_GUARD);
    if (arity > MAX_PARAMS) gc::protocol_failure("native guarded call exceeds supported arity");
    uint32_t threw = 0;
    Pval result;
    gc::world::Mutator* m = gc::current_mutator();
    if (m && m->native_depth_hint() == 0) {
        // No world lock unless a stop is pending (gc/world.h, CallBorrow).
        gc::world::CallBorrow borrow(*m);
        result = guard(entry, slots, arity, &threw);
    } else {
        // Without a mutator there is nothing to hold; with a borrow already
        // held by a caller frame on this thread (a built-in calling its
        // callback many times) the world cannot stop anyway, and that
        // borrow outlives the call: a throw inside lands at the guard's own
        // try frame, which restores the native depth it found.
        result = guard(entry, slots, arity, &threw);
    }
    return Outcome::from_flag(threw, result);
}

}  // namespace

Outcome call_native_guarded(const void* entry, uint32_t arity, const Pval* args, size_t count) {
    // The guard reads the first `arity` slots only (the arguments, then
    // absent values), so only those are written: a callback of two
    // parameters, called once per comparison of a sort, writes two.
    Pval slots[MAX_PARAMS];
    const size_t n = arity < MAX_PARAMS ? arity : MAX_PARAMS;
    for (size_t i = 0; i < n; i++) slots[i] = i < count ? args[i] : value::absent();
    return guarded_on_slots(entry, arity, slots);
}

namespace {
std::atomic<UiCaptureCall> g_ui_capture_call{nullptr};
}  // namespace

void set_ui_capture_call(UiCaptureCall hook) { g_ui_capture_call.store(hook, std::memory_order_release); }

namespace {
std::atomic<UiCaptureActive> g_ui_capture_active{nullptr};
}  // namespace

void set_ui_capture_active(UiCaptureActive hook) { g_ui_capture_active.store(hook, std::memory_order_release); }

bool direct_call_allowed() {
    if (gc::fibers::t_runs_fiber) return false;
    return plain_call_allowed();
}

bool plain_call_allowed() {
    if (!native_call_guard()) return false;
    if (g_ui_capture_call.load(std::memory_order_acquire)) {
        UiCaptureActive active = g_ui_capture_active.load(std::memory_order_acquire);
        if (!active || active()) return false;
    }
    return true;
}

namespace {
// A recursion that reaches compiled code through native code (callbacks,
// dynamic method calls) ends with a catchable Error before the stack does.
void check_stack() {
    if (support::stack::near_end()) errors::throw_error("Error", support::stack::overflow_message());
}
}  // namespace

Pval call_compiled(const void* entry, uint32_t arity, const Pval* args, size_t count) {
    check_arity(arity);
    check_stack();
    if (UiCaptureCall capture = g_ui_capture_call.load(std::memory_order_acquire)) {
        Pval result;
        if (capture(entry, arity, args, count, &result)) return result;
    }
    // The call runs inside a try frame of compiled code (the program's native
    // guard): an exception comes back here as a value and travels on as a
    // C++ exception, so the runtime frames above unwind before it is raised
    // again at their exported boundary. There is no unguarded way.
    Outcome o = call_native_guarded(entry, arity, args, count);
    if (o.failed()) gc::protocol_failure(o.reason);
    if (o.threw()) throw_script(o.value);
    return o.value;
}

Pval call_compiled_slots(const void* entry, uint32_t arity, Pval (&slots)[MAX_PARAMS], size_t count) {
    check_arity(arity);
    check_stack();
    if (UiCaptureCall capture = g_ui_capture_call.load(std::memory_order_acquire)) {
        Pval result;
        if (capture(entry, arity, slots, count, &result)) return result;
    }
    Outcome o = guarded_on_slots(entry, arity, slots);
    if (o.failed()) gc::protocol_failure(o.reason);
    if (o.threw()) throw_script(o.value);
    return o.value;
}

namespace {

// A builtin by name: PHP's checks, the call, PHP's return value.
Pval call_builtin(const FnEntry& fn, const Pval* args, size_t count) {
    const module::Builtin& b = *fn.signature;
    // A builtin may keep an argument past the call it was lent to.
    for (size_t i = 0; i < count; i++) value::keep_lent_shared(args[i]);
    check_builtin_arguments(b, args, count);
    Pval result;
    if (fn.list_form) {
        // A list-form builtin takes (const Pval*, uint32_t): the same two
        // argument registers as one value whose payload is the pointer and
        // whose tag is the count, so it is called as an entry of arity 1.
        Pval packed{reinterpret_cast<uint64_t>(args), static_cast<uint64_t>(static_cast<uint32_t>(count))};
        result = call_compiled(fn.entry, 1, &packed, 1);
    } else {
        result = call_compiled(fn.entry, MAX_PARAMS, args, count);
    }
    switch (b.result) {
        case module::Result::Value: return result;
        case module::Result::True: return value::boolean(true);
        case module::Result::First:
        case module::Result::Second: {
            const int64_t index = b.result == module::Result::First ? 0 : 1;
            const TavunArray* a = type_code(result) == TAVUN_T_ARRAY ? value::array_block(result) : nullptr;
            if (!a || a->count() <= static_cast<size_t>(index)) return result;
            return a->get(value::integer(index));
        }
    }
    return result;
}

}  // namespace

Pval call_function(const FnEntry& fn, const Pval* args, size_t count) {
    if (fn.signature) return call_builtin(fn, args, count);
    if (fn.list_form) {
        Pval packed{reinterpret_cast<uint64_t>(args), static_cast<uint64_t>(static_cast<uint32_t>(count))};
        return call_compiled(fn.entry, 1, &packed, 1);
    }
    refuse_argument_count(fn, count);
    if (!fn.variadic) {
        // At most `arity` arguments; the call supplies absent values for the rest.
        return call_compiled(fn.entry, fn.arity, args, count < fn.arity ? count : fn.arity);
    }
    std::vector<Pval> bound = bind_arguments(args, count, fn.arity, fn.variadic);
    return call_compiled(fn.entry, fn.arity, bound.data(), bound.size());
}

// ---------------------------------------------------------------- guards

// The call guard is kept by the diagnostics module, its first user.
void set_call_guard(CallGuard g) { diag::set_call_guard(g); }
CallGuard call_guard() { return diag::call_guard(); }
void set_native_call_guard(NativeCallGuard g) {
    gc::startup::registry().native_call_guard.store(g, std::memory_order_release);
}
NativeCallGuard native_call_guard() {
    return gc::startup::registry().native_call_guard.load(std::memory_order_acquire);
}

void throw_script(Pval thrown) {
    std::string cls = objects::class_name_of(thrown);
    std::string msg;
    if (objects::is_object(thrown)) {
        const TavunObject* o = objects::object_block(thrown);
        if (o->slot_count > 0 && type_code(o->slots[0]) == TAVUN_T_STRING) msg = value::string_bytes(o->slots[0]);
    }
    throw ScriptThrow(thrown, cls.empty() ? "Exception" : cls, msg);
}

namespace {
// Set while native code's call waits for the program's call guard to reach
// tavun_call_callable, which takes it (take_native_guarded_call).
constinit thread_local bool t_native_guarded_call = false;
}  // namespace

bool take_native_guarded_call() {
    const bool mark = t_native_guarded_call;
    t_native_guarded_call = false;
    return mark;
}

Outcome invoke_guarded(Pval callable, const Pval* args, size_t count) {
    CallGuard guard = call_guard();
    if (!guard) {
        try {
            return Outcome::of(invoke(callable, args, count));
        } catch (const errors::Raise& r) {
            if (!r.has_thrown()) throw;
            return Outcome::thrown(r.thrown());
        }
    }
    uint32_t threw = 0;
    t_native_guarded_call = true;
    Pval r = guard(callable, args, static_cast<uint32_t>(count), &threw);
    t_native_guarded_call = false;
    return Outcome::from_flag(threw, r);
}

// ---------------------------------------------------------------- callables

PlainEntry plain_compiled_entry(Pval callable) {
    std::optional<FnEntry> fn;
    if (type_code(callable) == TAVUN_T_INT) {
        if (callable.payload != 0) fn = lookup_entry(reinterpret_cast<const void*>(callable.payload));
    } else if (auto c = closure_parts(callable)) {
        if (c->bound.empty()) fn = lookup_function(c->target);
    } else if (type_code(callable) == TAVUN_T_STRING && !method_target(callable)) {
        fn = lookup_function(callable);
    }
    // The same entries call_function passes to call_compiled with the
    // arguments as given (at most `arity` of them).
    // A library function's count check is call_function's.
    if (!fn || fn->signature || fn->list_form || fn->variadic || fn->library || fn->arity > MAX_PARAMS) return {};
    return PlainEntry{fn->entry, fn->arity};
}

Prepared::Prepared(Pval callable) : callable_(callable) {
    const PlainEntry e = plain_compiled_entry(callable);
    entry_ = e.entry;
    arity_ = e.arity;
}

Pval Prepared::call(const Pval* args, size_t count) const {
    if (!entry_) {
        Outcome r = invoke_guarded(callable_, args, count);
        if (r.threw()) throw_script(r.value);
        return r.value;
    }
    return call_compiled(entry_, arity_, args, count < arity_ ? count : arity_);
}

bool is_callable(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_INT:
            return v.payload != 0 && lookup_entry(reinterpret_cast<const void*>(v.payload)).has_value();
        case TAVUN_T_STRING:
            if (lookup_function(v)) return true;
            break;
        default: break;
    }
    if (auto c = closure_parts(v)) {
        if (lookup_function(c->target)) return true;
        if (c->bound.empty()) return is_callable(c->target);
    }
    auto t = method_target(v);
    if (!t) return false;
    if (t->is_object) {
        if (!objects::is_object(t->target)) return false;
        uint32_t id = objects::object_block(t->target)->class_id;
        return objects::find_method(id, t->method).has_value() || objects::find_method(id, "__call").has_value();
    }
    auto id = objects::class_id_of(value::string_bytes(t->target));
    // A class of the runtime's own has the methods its table lists.
    if (!id) return builtin_static_has(value::string_bytes(t->target), t->method);
    return objects::find_method(*id, t->method).has_value();
}

namespace {

// A registered function with bound values after the call's own arguments.
Pval call_with_bound(const FnEntry& fn, const Pval* args, size_t count, const std::vector<Pval>& bound) {
    if (fn.list_form || fn.signature) {
        std::vector<Pval> all(args, args + count);
        all.insert(all.end(), bound.begin(), bound.end());
        return call_function(fn, all.data(), all.size());
    }
    refuse_argument_count(fn, count + bound.size());
    uint32_t k = fn.arity > bound.size() ? fn.arity - static_cast<uint32_t>(bound.size()) : 0;
    std::vector<Pval> argv = bind_arguments(args, count, k, fn.variadic);
    while (argv.size() < k) argv.push_back(value::absent());
    argv.insert(argv.end(), bound.begin(), bound.end());
    return call_compiled(fn.entry, fn.arity, argv.data(), argv.size());
}

[[noreturn]] void not_callable(Pval v) {
    if (type_code(v) == TAVUN_T_STRING)
        errors::throw_error("Error", "Call to undefined function " + std::string(value::string_bytes(v)) + "()");
    if (type_code(v) == TAVUN_T_ARRAY) errors::throw_error("Error", "Array callback must have exactly two elements");
    errors::throw_error("Error", "Value not callable");
}

}  // namespace

Pval invoke(Pval callable, const Pval* args, size_t count) {
    Pval subject = callable;
    // A Closure whose target is not a registered function and that has no
    // bound values stands for its target; this unwraps such nesting.
    for (int depth = 0; depth < 64; depth++) {
        if (type_code(subject) == TAVUN_T_INT) {
            if (subject.payload == 0) not_callable(subject);
            auto fn = lookup_entry(reinterpret_cast<const void*>(subject.payload));
            if (!fn) not_callable(subject);
            return call_function(*fn, args, count);
        }
        auto c = closure_parts(subject);
        if (!c) break;
        if (auto fn = lookup_function(c->target)) return call_with_bound(*fn, args, count, c->bound);
        if (!c->bound.empty()) break;
        subject = c->target;
    }
    if (auto t = method_target(subject)) {
        if (t->is_object) {
            if (auto r = objects::call_method(t->target, t->method, args, count)) return *r;
        } else {
            return objects::call_static(value::string_bytes(t->target), t->method, args, count);
        }
    }
    if (auto fn = lookup_function(subject)) return call_function(*fn, args, count);
    not_callable(subject);
}

std::optional<Resolved> resolve_compiled(Pval callable, const Pval* args, size_t count) {
    std::optional<FnEntry> fn;
    std::vector<Pval> bound;
    if (auto c = closure_parts(callable)) {
        fn = lookup_function(c->target);
        if (!fn) return std::nullopt;
        bound = std::move(c->bound);
    } else if (type_code(callable) == TAVUN_T_INT) {
        if (callable.payload == 0) return std::nullopt;
        fn = lookup_entry(reinterpret_cast<const void*>(callable.payload));
        if (!fn) return std::nullopt;
    } else if (auto t = method_target(callable)) {
        auto r = objects::resolve_method_callable(t->target, t->method, args, count, !t->is_object);
        if (!r) return std::nullopt;
        return Resolved{r->entry, r->arity, std::move(r->args)};
    } else {
        fn = lookup_function(callable);
        if (!fn) return std::nullopt;
    }
    if (fn->builtin || fn->abi != ABI_GC || fn->arity > MAX_PARAMS || fn->arity < bound.size()) return std::nullopt;
    refuse_argument_count(*fn, count + bound.size());
    uint32_t k = fn->arity - static_cast<uint32_t>(bound.size());
    std::vector<Pval> argv = bind_arguments(args, count, k, fn->variadic);
    while (argv.size() < k) argv.push_back(value::absent());
    argv.insert(argv.end(), bound.begin(), bound.end());
    return Resolved{fn->entry, fn->arity, std::move(argv)};
}

}  // namespace tavun::callable
