// Method lookup, argument vectors and the dynamic method and static calls.
#include "objects/methods.h"

#include "callable/callable.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "support/names.h"
#include "value/array.h"

namespace tavun::objects {

// Turns a class id, a method name and the caller's values into a call of a compiled entry. The
// calls by name look the method up and pass through call_info to call_target, which hands variadic
// or very wide methods to call_target_wide and its argument vector. When the name is missing,
// call_method and call_static try __call or __callStatic with the name and a packed list of the
// arguments. resolve_method_callable does a similar lookup but returns the entry and finished
// arguments without calling. The site stores stand apart: they fill the cache words that the
// inline probes read.
std::optional<UserMethod> user_method(Pval v, std::string_view name) {
    if (!is_object(v)) return std::nullopt;
    uint32_t id = object_block(v)->class_id;
    auto m = find_method(id, name);
    if (!m) return std::nullopt;
    return UserMethod{std::move(*m), id};
}

namespace {

// Words 1 to 4 and the key, under the site's sequence.
void site_store_words(TavunMethodSite* site, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4,
                      const MethodSiteKey& key) {
    using W = std::atomic_ref<uint64_t>;
    uint64_t* w = site->words;
    uint64_t seq = W(w[0]).load(std::memory_order_relaxed);
    // An odd sequence means another thread is filling the site. Giving up costs only the cached
    // entry, as a later miss can store it again.
    if (seq & 1) return;
    // Moving the sequence from even to odd claims the site, and of two threads that read the same
    // number only one succeeds. From 4 it goes to 5 during the fill and to 6 at the end; a reader
    // accepts the words only if it saw the same even number before and after.
    if (!W(w[0]).compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    // Release stores: a reader whose acquire load sees one of them also sees
    // the odd sequence on its second look.
    W(w[1]).store(w1, std::memory_order_release);
    W(w[2]).store(w2, std::memory_order_release);
    W(w[3]).store(w3, std::memory_order_release);
    W(w[4]).store(w4, std::memory_order_release);
    W(w[5]).store(key.tag, std::memory_order_release);
    W(w[6]).store(key.lo, std::memory_order_release);
    W(w[7]).store(key.hi, std::memory_order_release);
    // Must come last: a reader that acquires the new even number also sees every word stored
    // before it.
    W(w[0]).store(seq + 2, std::memory_order_release);
}

}  // namespace

// The generation has to be read before the lookup. If a class changes in between, the entry then
// carries an old tag and the probe rejects it, whereas a tag read afterwards would make a stale
// target look current.
void method_site_store(TavunMethodSite* site, uint64_t generation, uint32_t class_id, const MethodSiteKey& key,
                       const MethodTarget& target) {
    // Arity fills the low 32 bits and flags the high 32, as method_site_probe unpacks them: arity
    // 3 with flags 2 gives 0x0000000200000003. The flags are widened first because a 32-bit value
    // cannot be shifted by 32.
    site_store_words(site, generation, class_id, target.arity | static_cast<uint64_t>(target.flags) << 32,
                     reinterpret_cast<uint64_t>(target.entry), key);
}

void handle_site_store(TavunMethodSite* site, uint64_t generation, uint64_t receiver_tag, const MethodSiteKey& key,
                       const void* route) {
    // Word 3 is 0 because handle_site_probe ignores it. The mark has to be the same one the probe
    // adds to the generation, or the route would never be found.
    site_store_words(site, generation | HANDLE_SITE_MARK, receiver_tag, 0, reinterpret_cast<uint64_t>(route), key);
}

// Lays out the leading value, then the bound arguments. METHOD_CALLED_CLASS is tested first, so a
// method that also has METHOD_STATIC still gets the class id.
std::vector<Pval> build_method_args(uint32_t arity, uint32_t flags, uint32_t called_class, Pval receiver,
                                    const Pval* args, size_t count) {
    std::vector<Pval> out;
    out.reserve(arity > count + 1 ? arity : count + 1);
    if (flags & METHOD_CALLED_CLASS)
        out.push_back(value::integer(called_class));
    else if (!(flags & METHOD_STATIC))
        out.push_back(receiver);
    uint32_t lead = static_cast<uint32_t>(out.size());
    // The subtraction is unsigned, so an arity smaller than lead would wrap to a huge count; it
    // becomes 0 instead. An instance method of arity 3 has lead 1 and binds 2 parameters.
    uint32_t n = arity > lead ? arity - lead : 0;
    std::vector<Pval> bound = callable::bind_arguments(args, count, n, (flags & METHOD_VARIADIC) != 0);
    // Whatever is still short of arity after this is filled with absent values, so the entry never
    // gets fewer slots than it expects.
    out.insert(out.end(), bound.begin(), bound.end());
    while (out.size() < arity) out.push_back(value::absent());
    return out;
}

Pval call_info(const MethodInfo& m, uint32_t class_id, Pval receiver, const Pval* args, size_t count) {
    return call_target(MethodTarget{m.entry, m.arity, m.flags}, class_id, receiver, args, count);
}

Pval call_target_wide(const MethodTarget& m, uint32_t class_id, Pval receiver, const Pval* args, size_t count) {
    std::vector<Pval> argv = build_method_args(m.arity, m.flags, class_id, receiver, args, count);
    return callable::call_compiled(m.entry, m.arity, argv.data(), argv.size());
}

// No value means that v is not an object or lacks the method; a method that ran always yields a
// value, even a null one.
std::optional<Pval> call_user_method(Pval v, std::string_view name, const Pval* args, size_t count) {
    auto m = user_method(v, name);
    if (!m) return std::nullopt;
    return call_info(m->info, m->class_id, v, args, count);
}

Pval call_required_method(uint32_t class_id, Pval obj, std::string_view name) {
    auto m = find_method(class_id, name);
    if (!m) errors::throw_error("Error", "Call to undefined method " + class_name_of(obj) + "::" + std::string(name) + "()");
    return call_info(*m, class_id, obj, nullptr, 0);
}

Pval args_array(const Pval* args, size_t count) {
    std::vector<Pval> vals(args, args + count);
    // The list holds the same array blocks as the caller's values, so they are marked shared
    // before the list is built. A count of 0 gives an empty list.
    for (Pval& v : vals)
        if (type_code(v) == TAVUN_T_ARRAY && v.payload) value::array_block(v)->shared = 1;
    return value::list_from_values(std::move(vals));
}

std::optional<Pval> call_method(Pval v, std::string_view name, const Pval* args, size_t count) {
    if (!is_object(v)) return std::nullopt;
    uint32_t id = object_block(v)->class_id;
    if (auto m = find_method_target(id, name)) return call_target(*m, id, v, args, count);
    // Tried only after the real method is missing, and before the __invoke test, so a class with
    // __call also receives calls of "__invoke".
    if (auto magic = find_method(id, "__call")) {
        Pval margs[2] = {value::from_str(name), args_array(args, count)};
        return call_info(*magic, id, v, margs, 2);
    }
    // Both returns leave the call to the caller instead of throwing: a missing __invoke, and an
    // object whose class id is 0.
    if (iequals(name, "__invoke")) return std::nullopt;
    if (id == 0) return std::nullopt;
    errors::throw_error("Error", "Call to undefined method " + class_name_of(v) + "::" + std::string(name) + "()");
}

Pval call_static(std::string_view class_name, std::string_view name, const Pval* args, size_t count) {
    std::string_view cname = support::bare_class_name(class_name);
    auto id = class_id_of(cname);
    if (!id) {
        // Not a registered class: one of the runtime's own, by the router
        // and with the errors of a static call written out.
        if (std::optional<Pval> r = callable::call_builtin_static(cname, name, args, count)) return *r;
        if (callable::builtin_static_class(cname)) callable::refuse_static_call(cname, name);
        errors::throw_error("Error", "Class \"" + std::string(cname) + "\" not found");
    }
    if (auto m = find_method(*id, name)) {
        // The receiver can be null because either flag keeps it out of the argument slots. An
        // instance method throws below, without __callStatic being tried.
        if (m->flags & (METHOD_STATIC | METHOD_CALLED_CLASS)) return call_info(*m, *id, value::null(), args, count);
        errors::throw_error("Error", "Non-static method " + class_name_by_id(*id) + "::" + std::string(name) +
                                         "() cannot be called statically");
    }
    if (auto magic = find_method(*id, "__callStatic")) {
        Pval margs[2] = {value::from_str(name), args_array(args, count)};
        return call_info(*magic, *id, value::null(), margs, 2);
    }
    errors::throw_error("Error", "Call to undefined method " + class_name_by_id(*id) + "::" + std::string(name) + "()");
}

std::optional<ResolvedCall> resolve_method_callable(Pval target, std::string_view name, const Pval* args,
                                                    size_t count, bool static_form) {
    uint32_t id = 0;
    Pval receiver = value::null();
    bool have_receiver = false;
    // A value with the TAVUN_AUX_ZIP_ARCHIVE code falls to the else branch and, not being a
    // string, gives no result. Like the handle turned away next, it never reaches object_block.
    if (type_code(target) == TAVUN_T_OBJECT && target.payload && aux(target) != TAVUN_AUX_ZIP_ARCHIVE) {
        if (aux(target) == TAVUN_AUX_KV_HANDLE) return std::nullopt;
        id = object_block(target)->class_id;
        receiver = target;
        have_receiver = true;
    } else {
        if (!static_form || type_code(target) != TAVUN_T_STRING) return std::nullopt;
        auto cid = class_id_of(value::string_bytes(target));
        if (!cid) return std::nullopt;
        id = *cid;
    }
    // Without a receiver only a METHOD_STATIC method qualifies. A method that is found but not
    // usable ends the search with no result; the magic methods are not tried in its place.
    auto usable = [&](const MethodInfo& m) {
        return m.abi == callable::ABI_GC && m.arity <= callable::MAX_PARAMS &&
               (have_receiver || (m.flags & METHOD_STATIC));
    };
    if (auto m = find_method(id, name)) {
        if (!usable(*m)) return std::nullopt;
        return ResolvedCall{m->entry, m->arity, build_method_args(m->arity, m->flags, id, receiver, args, count)};
    }
    // An object goes to __call in the ordinary form but to __callStatic in the static form, and a
    // class name always to __callStatic.
    const char* fallback = (have_receiver && !static_form) ? "__call" : "__callStatic";
    auto magic = find_method(id, fallback);
    if (!magic || !usable(*magic)) return std::nullopt;
    Pval margs[2] = {value::from_str(name), args_array(args, count)};
    return ResolvedCall{magic->entry, magic->arity,
                        build_method_args(magic->arity, magic->flags, id, receiver, margs, 2)};
}

}  // namespace tavun::objects
