// objects/methods: method lookup by name, argument vectors, and the method and
// static calls whose target is known only at run time.
//
// A method is found only in its own class's map (compiled code registers
// inherited methods again under each subclass). A compiled method entry takes
// exactly `arity` values: the receiver first for an instance method, the
// called class id (an int) first for a method with METHOD_CALLED_CLASS, nothing
// for a plain static method; then the bound arguments.
#pragma once

#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "callable/callable.h"
#include "objects/class_table.h"
#include "value/pval.h"

namespace tavun::objects {

std::optional<MethodInfo> find_method(uint32_t class_id, std::string_view name);

// What a call needs of a method, without its name: the dynamic method call's
// lookup copies no string. The same per-thread cache as find_method answers
// it, checked against the class table's generation.
struct MethodTarget {
    const void* entry = nullptr;
    uint32_t arity = 0;
    uint32_t flags = 0;
};
std::optional<MethodTarget> find_method_target(uint32_t class_id, std::string_view name);

// The class table's generation: bumped after every change of a class
// record. A cached lookup tagged with an older one is stale.
extern std::atomic<uint64_t> g_class_generation;
inline uint64_t class_generation() { return g_class_generation.load(std::memory_order_acquire); }
// Bumps the generation without a class change: for a change elsewhere that a
// call site's cached answer depends on (a handle-method hook registered).
void retire_cached_lookups();

// A call site's cache (TavunMethodSite): one lookup of (class id, method
// name) kept by the call site itself, tagged with the class table's
// generation. Any thread may read or refill it without a lock: the words
// are a sequence lock (word 0 odd while a writer fills the rest; a reader
// that sees it change, or odd, takes the long way). Words: 0 the sequence,
// 1 the generation, 2 the class id, 3 the arity and the flags, 4 the entry,
// 5-7 the name's key.
//
// The key holds the name's bytes themselves, so it needs no string to stay
// alive: up to 7 bytes as the inline string value's two words (tag, payload),
// 8 to 16 bytes as their length and two words of bytes, zero past the end.
struct MethodSiteKey {
    uint64_t tag = 0;
    uint64_t lo = 0;
    uint64_t hi = 0;
};
inline constexpr size_t METHOD_SITE_NAME_MAX = 16;
// The key of a string name of at most METHOD_SITE_NAME_MAX bytes; false for
// any other name (the site does not cache it). By value: a key kept in
// registers is not stored and read back on the hit's way.
// The key of a name given as bytes (the same key as the string value of those
// bytes has).
inline bool method_site_key_bytes(std::string_view bytes, MethodSiteKey& key) {
    if (bytes.size() > METHOD_SITE_NAME_MAX) return false;
    if (bytes.size() <= 7) {
        Pval canonical = value::from_str(bytes);
        key = MethodSiteKey{canonical.tag, canonical.payload, 0};
        return true;
    }
    uint64_t words[2] = {0, 0};
    std::memcpy(words, bytes.data(), bytes.size());
    key = MethodSiteKey{make_tag(TAVUN_T_STRING, static_cast<uint32_t>(bytes.size()) << 8), words[0], words[1]};
    return true;
}
inline bool method_site_key(Pval name, MethodSiteKey& key) {
    if (value::is_inline_string(name)) {
        key = MethodSiteKey{name.tag, name.payload, 0};
        return true;
    }
    if (type_code(name) != TAVUN_T_STRING) return false;
    std::string_view bytes = value::string_bytes(name);
    if (bytes.size() > METHOD_SITE_NAME_MAX) return false;
    if (bytes.size() <= 7) {
        Pval canonical = value::from_str(bytes);
        key = MethodSiteKey{canonical.tag, canonical.payload, 0};
        return true;
    }
    uint64_t words[2] = {0, 0};
    std::memcpy(words, bytes.data(), bytes.size());
    key = MethodSiteKey{make_tag(TAVUN_T_STRING, static_cast<uint32_t>(bytes.size()) << 8), words[0], words[1]};
    return true;
}

// The read both probes share (a sequence lock: word 0 odd while a thread
// fills the site): words 3 and 4 of a site whose word 1 is `generation`,
// word 2 `owner` and words 5-7 `key`; false when they are not, or the site
// changed while it was read.
inline bool site_words(TavunMethodSite* site, uint64_t generation, uint64_t owner, const MethodSiteKey& key,
                       uint64_t& shape, uint64_t& entry) {
    using W = std::atomic_ref<uint64_t>;
    uint64_t* w = site->words;
    const uint64_t seq = W(w[0]).load(std::memory_order_acquire);
    if (seq & 1) return false;
    // Acquire loads: the second look at the sequence cannot move above them.
    if (W(w[2]).load(std::memory_order_acquire) != owner || W(w[5]).load(std::memory_order_acquire) != key.tag ||
        W(w[6]).load(std::memory_order_acquire) != key.lo || W(w[7]).load(std::memory_order_acquire) != key.hi)
        return false;
    if (W(w[1]).load(std::memory_order_acquire) != generation) return false;
    shape = W(w[3]).load(std::memory_order_acquire);
    entry = W(w[4]).load(std::memory_order_acquire);
    return W(w[0]).load(std::memory_order_relaxed) == seq;
}

// The target the site holds for (class id, key) in the current generation.
inline bool method_site_probe(TavunMethodSite* site, uint32_t class_id, MethodSiteKey key, MethodTarget* out) {
    uint64_t shape, entry;
    if (!site_words(site, class_generation(), class_id, key, shape, entry)) return false;
    *out = MethodTarget{reinterpret_cast<const void*>(entry), static_cast<uint32_t>(shape),
                        static_cast<uint32_t>(shape >> 32)};
    return true;
}
// Keeps the target at the site, tagged with `generation` (read before the
// lookup that found it); does nothing while another thread fills it.
void method_site_store(TavunMethodSite* site, uint64_t generation, uint32_t class_id, const MethodSiteKey& key,
                       const MethodTarget& target);

// A site may hold instead the direct route of a call on a handle value
// (callable::handle_site_call): word 1 the generation with this mark (so no
// class's lookup ever matches it, nor it a class's), word 2 the receiver's
// tag word, word 4 the route.
inline constexpr uint64_t HANDLE_SITE_MARK = uint64_t{1} << 63;
inline const void* handle_site_probe(TavunMethodSite* site, uint64_t receiver_tag, MethodSiteKey key) {
    uint64_t shape, entry;
    if (!site_words(site, class_generation() | HANDLE_SITE_MARK, receiver_tag, key, shape, entry)) return nullptr;
    return reinterpret_cast<const void*>(entry);
}
void handle_site_store(TavunMethodSite* site, uint64_t generation, uint64_t receiver_tag, const MethodSiteKey& key,
                       const void* route);

struct UserMethod {
    MethodInfo info;
    uint32_t class_id = 0;
};
std::optional<UserMethod> user_method(Pval v, std::string_view name);

std::vector<Pval> build_method_args(uint32_t arity, uint32_t flags, uint32_t called_class, Pval receiver,
                                    const Pval* args, size_t count);
Pval call_info(const MethodInfo& m, uint32_t class_id, Pval receiver, const Pval* args, size_t count);
// call_target of a variadic method or one of more than MAX_PARAMS values.
Pval call_target_wide(const MethodTarget& m, uint32_t class_id, Pval receiver, const Pval* args, size_t count);
// Inline: a dynamic method call's hit goes straight to the guard.
inline Pval call_target(const MethodTarget& m, uint32_t class_id, Pval receiver, const Pval* args, size_t count) {
    if (m.arity > callable::MAX_PARAMS || (m.flags & METHOD_VARIADIC))
        return call_target_wide(m, class_id, receiver, args, count);
    // The usual case: the guard's slot array built here on the stack, no
    // allocation and no second copy. The guard reads `arity` slots and the
    // capture hook `n`: only those are set, not all MAX_PARAMS.
    Pval argv[callable::MAX_PARAMS];
    uint32_t n = 0;
    if (m.flags & METHOD_CALLED_CLASS)
        argv[n++] = value::integer(class_id);
    else if (!(m.flags & METHOD_STATIC))
        argv[n++] = receiver;
    for (size_t i = 0; n < m.arity && i < count; i++) argv[n++] = args[i];
    for (uint32_t i = n; i < m.arity; i++) argv[i] = value::absent();
    if (n < m.arity) n = m.arity;
    return callable::call_compiled_slots(m.entry, m.arity, argv, n);
}

// The runtime's own calls of magic and interface methods: none when the value
// is not an object or its class lacks the method.
std::optional<Pval> call_user_method(Pval v, std::string_view name, const Pval* args = nullptr, size_t count = 0);
// Throws "Call to undefined method {Class}::{name}()" when missing.
Pval call_required_method(uint32_t class_id, Pval obj, std::string_view name);

std::optional<Pval> call_method(Pval v, std::string_view name, const Pval* args, size_t count);
Pval call_static(std::string_view class_name, std::string_view name, const Pval* args, size_t count);

struct ResolvedCall {
    const void* entry = nullptr;
    uint32_t arity = 0;
    std::vector<Pval> args;
};
std::optional<ResolvedCall> resolve_method_callable(Pval target, std::string_view name, const Pval* args,
                                                    size_t count, bool static_form);

// A new packed list of the values (arrays among them marked shared).
Pval args_array(const Pval* args, size_t count);

}  // namespace tavun::objects
