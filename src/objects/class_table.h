// objects: the class table (this header), objects and their properties
// (object.h), method lookup and calls (methods.h), the introspection
// built-ins (introspect.h), and serialization (objects/serialize).
//
// objects/class_table: the compiled program's classes.
//
// CLASSES is a vector of optional records indexed by class id (id 0 never
// names a registered class: stdClass and runtime-made objects carry it);
// CLASS_IDS maps the ASCII-lower-cased name to the id. Each sits behind its
// own reader-writer lock; no operation holds both at once. Lookups return
// owned copies, so a record may be replaced while a caller still reads an
// earlier copy. Records are never removed.
//
// Name rules: class and method names match without regard to ASCII case; every
// leading backslash of a class name is ignored; property names match byte for
// byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "value/utf8.h"
#include "support/ascii.h"
#include "tavun.h"

namespace tavun::gc::shared {
class SharedHeap;
}  // namespace tavun::gc::shared

namespace tavun::objects {

inline constexpr uint32_t CLASS_ABSTRACT = 1u << 0;
inline constexpr uint32_t CLASS_INTERFACE = 1u << 1;

inline constexpr uint32_t METHOD_STATIC = 1u << 0;
inline constexpr uint32_t METHOD_CALLED_CLASS = 1u << 1;
inline constexpr uint32_t METHOD_VARIADIC = 1u << 2;

inline constexpr uint8_t VIS_PUBLIC = 0;
inline constexpr uint8_t VIS_PROTECTED = 1;
inline constexpr uint8_t VIS_PRIVATE = 2;

struct PropDecl {
    std::string name;
    std::string declaring_class;
    uint8_t visibility = VIS_PUBLIC;
};

struct MethodInfo {
    std::string name;  // as registered
    const void* entry = nullptr;
    uint32_t arity = 0;  // values the entry takes, leading $this / class included
    uint32_t flags = 0;
    uint32_t abi = 0;  // 2 from the collector-aware registration, 0 otherwise
};

// Hashing that lets a map keyed by std::string be probed with a string_view
// (a lower-cased name in a stack buffer) without building a string.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// A name ASCII-lower-cased for probing a NameMap: in a stack buffer for the
// usual short names, on the heap for longer ones.
class LowerKey {
public:
    explicit LowerKey(std::string_view name) {
        if (name.size() <= sizeof(buf_)) {
            for (size_t i = 0; i < name.size(); i++) buf_[i] = support::ascii_lower(name[i]);
            key_ = std::string_view(buf_, name.size());
        } else {
            heap_ = support::ascii_lower(name);
            key_ = heap_;
        }
    }
    LowerKey(const LowerKey&) = delete;
    LowerKey& operator=(const LowerKey&) = delete;
    operator std::string_view() const { return key_; }

private:
    char buf_[64];
    std::string heap_;
    std::string_view key_;
};

struct ClassRecord {
    std::string name;
    std::vector<std::string> interface_lines;
    std::vector<PropDecl> properties;
    NameMap<MethodInfo> methods;  // key: lower-cased name
    const void* initializer = nullptr;
    uint32_t parent = 0;
    uint32_t flags = 0;
};

// A class named by a value: id 0 when no registered class has that name.
struct ClassRef {
    uint32_t id = 0;
    std::string name;
};

// --- text helpers ---
bool iequals(std::string_view a, std::string_view b);
// Class names are normalised by support::bare_class_name (support/names.h).
inline std::string_view bytes_of(const char* p, size_t n) { return p ? std::string_view(p, n) : std::string_view(); }
// A name handed over as bytes: the bytes themselves when they are valid UTF-8
// (the usual case, no copy), else their decoded form held here.
class NameText {
public:
    NameText(const char* p, size_t n) : view_(bytes_of(p, n)) {
        if (!value::utf8::is_valid(view_)) {
            decoded_ = value::utf8::lossy(view_);
            view_ = decoded_;
        }
    }
    NameText(const NameText&) = delete;
    operator std::string_view() const { return view_; }
    std::string_view view() const { return view_; }
    std::string str() const { return std::string(view_); }

private:
    std::string_view view_;
    std::string decoded_;
};

// --- registration ---
void register_class(uint32_t id, std::string_view name, uint32_t parent, std::string_view property_text,
                    std::string_view interface_text, uint32_t flags);
void store_method(uint32_t id, std::string_view name, const void* entry, uint32_t arity, uint32_t flags,
                  uint32_t abi);
void set_initializer(uint32_t id, const void* routine);
// The per-class string conversion routine (or null).
using ToStringFn = Pval (*)(Pval);
void register_tostring(uint32_t id, ToStringFn fn);
ToStringFn tostring_of(uint32_t id);

// Parsers of the two registration texts.
std::vector<PropDecl> parse_property_text(std::string_view text, std::string_view own_class);
std::vector<std::string> parse_interface_text(std::string_view text);

// --- lookups ---
std::optional<uint32_t> class_id_of(std::string_view name);
std::optional<ClassRecord> class_info(uint32_t id);
std::string class_name_by_id(uint32_t id);
std::optional<uint32_t> class_flags_of(std::string_view name);
enum class InterfaceAnswer { Interface, NotInterface, NoClass };
InterfaceAnswer is_interface_id(uint32_t id);
bool is_builtin_class(std::string_view name);
bool is_builtin_interface(std::string_view name);
// Number of slots in the table (highest registered id + 1).
uint32_t class_count();

// The class itself, its registered parents nearest first, then the built-in
// class its topmost registered ancestor extends and that class's built-in
// ancestors.
std::vector<std::string> class_lineage(uint32_t id, std::string_view name);
bool instance_of_name(uint32_t id, std::string_view name, std::string_view wanted);
std::optional<ClassRef> class_of_value(Pval v);
bool is_a(Pval v, std::string_view wanted);

struct EnumCase {
    std::string class_name;
    std::string case_name;
    bool has_value = false;
    Pval value{0, TAVUN_T_NULL};
};
std::optional<EnumCase> enum_case(Pval v);

// Record fields without copying the whole record.
std::optional<uint32_t> find_slot(uint32_t class_id, std::string_view name);
std::vector<PropDecl> class_properties(uint32_t class_id);
const void* class_initializer(uint32_t class_id);

// Visits every registered record in id order under the shared lock; the
// visitor must not call back into the class table.
void for_each_class(void (*visit)(uint32_t id, const ClassRecord& record, void* ctx), void* ctx);

// --- user constants (per collector heap) ---
Pval lookup_constant(std::string_view name);
enum class DefineResult { Defined, BuiltIn, AlreadyDefined };
DefineResult define_constant(std::string_view name, Pval value);
std::optional<Pval> find_constant(std::string_view name);
// Exactly this name in the calling thread's table (no namespace fallback).
bool has_constant_exact(std::string_view name);
// The collector's view: every constant value of the table of `heap` (null: the
// table of threads without a heap) is a root of that heap; the table goes with
// the heap.
void visit_constants(const void* heap, void (*visit)(Pval, void*), void* context);
// The module's heap root source: the edges of every constant of the heap.
void constant_roots(gc::shared::SharedHeap& heap, std::vector<uintptr_t>& out);
// Drops a released heap's constants (the objects record's constants_release
// hook, the first step of a heap's release).
void drop_constants(const void* heap);
// The table of the calling thread is that of its bound shared heap; a test
// may install another way to choose it (null restores the default).
using HeapIdentityFn = const void* (*)();
void set_heap_identity_source(HeapIdentityFn fn);
// The value of the constant __PUBLIC__: the routine the runtime record fills
// (module::Module::public_dir) gives the application's public directory, or
// null before the runtime started; without a routine, or with null, the
// constant is undefined.
using PublicDirFn = Pval (*)();
void set_public_dir_source(PublicDirFn fn);
Pval public_dir_value();

// The built-in parent of a built-in class (the exception hierarchy), or empty.
std::string_view builtin_parent(std::string_view name);
// The class name or one of its built-in parents equals `wanted` (leading
// backslashes dropped, ASCII case ignored).
bool builtin_class_is_a(std::string_view name, std::string_view wanted);

}  // namespace tavun::objects
