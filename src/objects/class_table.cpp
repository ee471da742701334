// The class table, the class-name index, the built-in class names, lineage and
// the instance test, enum cases and the user constants.
#include "objects/class_table.h"
#include "objects/methods.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "errors/errors.h"
#include "gc/binding.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "support/ascii.h"
#include "support/names.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::objects {

// ---------------------------------------------------------------- text helpers

bool iequals(std::string_view a, std::string_view b) { return support::ascii_iequals(a, b); }


// ---------------------------------------------------------------- the tables

// Bumped after every change of a class record (under the classes lock), so
// that the per-thread method caches below and the call sites' caches
// (methods.h) drop what they copied before it.
std::atomic<uint64_t> g_class_generation{1};

// Invalidates the method caches of all threads with one increment: an entry counts only while its
// generation equals this number, so no thread has to touch another's cache.
void retire_cached_lookups() { g_class_generation.fetch_add(1, std::memory_order_release); }

namespace {

// Three tables, each with its own lock: class records indexed by id, ids by lower-cased name, and
// string conversion routines indexed by id. The functions here release one of these locks before
// taking another, so there is no lock order to keep; a change that nests them would have to set
// one.
struct Tables {
    std::shared_mutex classes_lock;
    std::vector<std::unique_ptr<ClassRecord>> classes;
    std::shared_mutex ids_lock;
    NameMap<uint32_t> ids;
    std::shared_mutex tostring_lock;
    std::vector<ToStringFn> tostring;
};

Tables& tables() {
    static Tables* t = new Tables();  // process lifetime, never destroyed
    return *t;
}

// A per-thread, direct-mapped cache of method lookups keyed by the class id
// and the name's exact bytes: the hot path of a dynamic method call reads it
// without the classes lock, without case folding and without hashing the
// name into the class's map. An entry is a copy taken under the lock and
// tagged with the generation read before that lock was taken; any later
// change of the table retires every entry at once.
struct MethodCacheEntry {
    // The global counter starts at 1, so an entry that was never filled cannot match.
    uint64_t generation = 0;
    uint32_t class_id = 0;
    uint32_t name_len = 0;
    // The bytes exactly as asked for, neither lower-cased nor terminated; name_len says how many
    // are in use.
    char name[40];
    // False records that the class has no such method, so repeated failed lookups are answered
    // from the cache as well.
    bool found = false;
    MethodInfo info;
};
// Per-thread direct-mapped cache: 64 entries cover a hot loop's call sites.
constexpr size_t METHOD_CACHE_SIZE = 64;
// Names above 40 bytes do not fit an entry and take the locked lookup each time.
constexpr size_t METHOD_CACHE_NAME_MAX = sizeof(MethodCacheEntry::name);
thread_local MethodCacheEntry t_method_cache[METHOD_CACHE_SIZE];

// For one class, getName and getSize agree in length, first byte and last byte, so they fall into
// the same slot and evict each other. That costs time only, since a hit also compares the id and
// the whole name.
size_t method_cache_index(uint32_t id, std::string_view name) {
    // The id, the length and the first and last bytes: cheap, and enough
    // to spread the handful of methods a hot loop calls.
    uint64_t h = id * 0x9E3779B97F4A7C15ull;
    h ^= name.size() * 0x85EBCA6Bull;
    if (!name.empty()) h ^= (static_cast<uint64_t>(static_cast<unsigned char>(name.front())) << 8) ^
                            static_cast<unsigned char>(name.back());
    // The modulus by 64 keeps just the low six bits, so higher bits are folded into them first.
    h ^= h >> 29;
    return static_cast<size_t>(h % METHOD_CACHE_SIZE);
}

// Makes id a valid index and leaves null slots in the gaps: id 5 on an empty table gives six
// slots. Records are held by pointer, so growing the vector does not move them. The caller holds
// classes_lock exclusively.
void grow_to(std::vector<std::unique_ptr<ClassRecord>>& v, uint32_t id) {
    if (v.size() <= id) v.resize(static_cast<size_t>(id) + 1);
}

}  // namespace

// Reads one property per line: a marker byte, the name, then optionally a tab and the declaring
// class. With own class B, a line of #count, a tab and A becomes protected count declared by A,
// while -id becomes private id declared by B. The order of the lines is kept because find_slot
// returns a position in this list.
std::vector<PropDecl> parse_property_text(std::string_view text, std::string_view own_class) {
    std::vector<PropDecl> out;
    // The views in the loop point into this decoded copy, so it must outlive them; names are
    // copied out before they are stored.
    std::string decoded = value::utf8::lossy(text);
    std::string_view rest = decoded;
    while (!rest.empty() || false) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Blank lines declare nothing, and skipping them keeps line[0] valid.
        if (line.empty()) continue;
        PropDecl d;
        char marker = line[0];
        // A marker other than # and - means public, and that byte is left out of the name too.
        d.visibility = marker == '#' ? VIS_PROTECTED : marker == '-' ? VIS_PRIVATE : VIS_PUBLIC;
        std::string_view body = line.substr(1);
        size_t tab = body.find('\t');
        if (tab == std::string_view::npos) {
            d.name = std::string(body);
            d.declaring_class = std::string(own_class);
        } else {
            d.name = std::string(body.substr(0, tab));
            std::string_view decl = body.substr(tab + 1);
            // A tab with nothing after it is treated like a missing declaring class.
            d.declaring_class = decl.empty() ? std::string(own_class) : std::string(decl);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// Splits the text into its non-blank lines and keeps them verbatim. Prefixed entries such as
// extends:Exception are not interpreted here but by the lineage functions further down.
std::vector<std::string> parse_interface_text(std::string_view text) {
    std::vector<std::string> out;
    std::string decoded = value::utf8::lossy(text);
    std::string_view rest = decoded;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

// Registers a class or updates its record. Decoding and parsing come before the locks, so the
// exclusive sections stay short. An existing record gets a new name, parent, property list,
// interface lines and flags, but its methods and initializer are left as they are.
void register_class(uint32_t id, std::string_view name_bytes, uint32_t parent, std::string_view property_text,
                    std::string_view interface_text, uint32_t flags) {
    std::string name = value::utf8::lossy(name_bytes);
    std::vector<PropDecl> props = parse_property_text(property_text, name);
    std::vector<std::string> lines = parse_interface_text(interface_text);
    Tables& t = tables();
    {
        // The name can be found slightly before the record is filled in. A reader that gets the id
        // in between finds no record, which the lookups below answer as an unknown class.
        std::unique_lock lock(t.ids_lock);
        t.ids[support::ascii_lower(name)] = id;
    }
    std::unique_lock lock(t.classes_lock);
    grow_to(t.classes, id);
    auto& slot = t.classes[id];
    // store_method may already have created the record; replacing it would lose those methods.
    if (!slot) slot = std::make_unique<ClassRecord>();
    slot->name = std::move(name);
    slot->interface_lines = std::move(lines);
    slot->properties = std::move(props);
    slot->parent = parent;
    slot->flags = flags;
    // Raised while the lock is still held: a thread that sees the new number and then looks a
    // method up has to wait for the lock, and so finds the finished record.
    g_class_generation.fetch_add(1, std::memory_order_release);
}

// Adds or replaces a method. The key is lower-cased while MethodInfo keeps the spelling given, so
// storing Save after save replaces the first. It may run before register_class for the same id, in
// which case it creates the record that register_class later completes.
void store_method(uint32_t id, std::string_view name_bytes, const void* entry, uint32_t arity, uint32_t flags,
                  uint32_t abi) {
    std::string name = value::utf8::lossy(name_bytes);
    std::string key = support::ascii_lower(name);
    Tables& t = tables();
    std::unique_lock lock(t.classes_lock);
    grow_to(t.classes, id);
    auto& slot = t.classes[id];
    if (!slot) slot = std::make_unique<ClassRecord>();
    slot->methods[key] = MethodInfo{std::move(name), entry, arity, flags, abi};
    g_class_generation.fetch_add(1, std::memory_order_release);
}

// Does nothing for an id without a record, so the class or one of its methods has to be registered
// first.
void set_initializer(uint32_t id, const void* routine) {
    Tables& t = tables();
    std::unique_lock lock(t.classes_lock);
    if (id < t.classes.size() && t.classes[id]) t.classes[id]->initializer = routine;
}

// Kept outside the class records under its own lock, so the id needs no record here. A second call
// for the same id replaces the routine.
void register_tostring(uint32_t id, ToStringFn fn) {
    Tables& t = tables();
    std::unique_lock lock(t.tostring_lock);
    if (t.tostring.size() <= id) t.tostring.resize(static_cast<size_t>(id) + 1, nullptr);
    t.tostring[id] = fn;
}

ToStringFn tostring_of(uint32_t id) {
    Tables& t = tables();
    std::shared_lock lock(t.tostring_lock);
    // An id past the end and a gap in the table both give null, meaning no routine was registered.
    return id < t.tostring.size() ? t.tostring[id] : nullptr;
}

// Folds the name the way register_class folded its keys, so the lookup ignores ASCII case.
std::optional<uint32_t> class_id_of(std::string_view name) {
    const LowerKey lower(support::bare_class_name(name));
    const std::string_view key = lower;
    if (key.empty()) return std::nullopt;
    Tables& t = tables();
    std::shared_lock lock(t.ids_lock);
    auto it = t.ids.find(key);
    if (it == t.ids.end()) return std::nullopt;
    return it->second;
}

// Copies the whole record, methods and strings included, so the caller can use it without the
// lock. Where one member is enough, the with_record readers below do less work.
std::optional<ClassRecord> class_info(uint32_t id) {
    if (id == 0) return std::nullopt;
    Tables& t = tables();
    std::shared_lock lock(t.classes_lock);
    if (id >= t.classes.size() || !t.classes[id]) return std::nullopt;
    return *t.classes[id];
}

// Reads one record under the shared lock without copying the whole of it.
template <class F>
static auto with_record(uint32_t id, F&& f) -> decltype(f(static_cast<const ClassRecord*>(nullptr))) {
    Tables& t = tables();
    // The callback runs with this lock held. It must return copies rather than references into the
    // record, and must not call anything that takes classes_lock again.
    std::shared_lock lock(t.classes_lock);
    // Id 0 stands for no class, so the callback gets null for it, just as for an id past the end
    // or an empty slot.
    const ClassRecord* r = (id != 0 && id < t.classes.size()) ? t.classes[id].get() : nullptr;
    return f(r);
}

// A linear, case-sensitive scan; the first property with the name wins, and its position in the
// declared order is the slot number.
std::optional<uint32_t> find_slot(uint32_t id, std::string_view name) {
    return with_record(id, [&](const ClassRecord* r) -> std::optional<uint32_t> {
        if (!r) return std::nullopt;
        for (size_t i = 0; i < r->properties.size(); i++)
            if (r->properties[i].name == name) return static_cast<uint32_t>(i);
        return std::nullopt;
    });
}

// An unknown id gives an empty list, the same answer as a class without properties.
std::vector<PropDecl> class_properties(uint32_t id) {
    return with_record(id, [](const ClassRecord* r) { return r ? r->properties : std::vector<PropDecl>(); });
}

const void* class_initializer(uint32_t id) {
    return with_record(id, [](const ClassRecord* r) -> const void* { return r ? r->initializer : nullptr; });
}

// The cache entry of (id, name) when it holds the answer of the current
// generation, else null.
static const MethodCacheEntry* cached_method(uint32_t id, std::string_view name) {
    if (name.size() > METHOD_CACHE_NAME_MAX) return nullptr;
    // The pointer handed back refers to this thread's own slot and is good only until a later
    // find_method refills it, so callers should copy what they need at once.
    const MethodCacheEntry& e = t_method_cache[method_cache_index(id, name)];
    if (e.generation == g_class_generation.load(std::memory_order_acquire) && e.class_id == id &&
        e.name_len == name.size() && std::memcmp(e.name, name.data(), name.size()) == 0)
        return &e;
    return nullptr;
}

// On a cache hit this copies three plain members and spares the copy of the method's name string
// that find_method would make. On a miss find_method does the lookup and fills the slot that the
// next call reads.
std::optional<MethodTarget> find_method_target(uint32_t id, std::string_view name) {
    if (const MethodCacheEntry* e = cached_method(id, name)) {
        if (!e->found) return std::nullopt;
        return MethodTarget{e->info.entry, e->info.arity, e->info.flags};
    }
    std::optional<MethodInfo> m = find_method(id, name);
    if (!m) return std::nullopt;
    return MethodTarget{m->entry, m->arity, m->flags};
}

std::optional<MethodInfo> find_method(uint32_t id, std::string_view name) {
    // Must be read before the lookup. If a class changes in between, the copy is tagged with the
    // older number and simply looked up again next time; a number read afterwards could mark an
    // outdated copy as current.
    const uint64_t generation = g_class_generation.load(std::memory_order_acquire);
    const bool cacheable = name.size() <= METHOD_CACHE_NAME_MAX;
    MethodCacheEntry* e = cacheable ? &t_method_cache[method_cache_index(id, name)] : nullptr;
    if (e && e->generation == generation && e->class_id == id && e->name_len == name.size() &&
        std::memcmp(e->name, name.data(), name.size()) == 0) {
        if (!e->found) return std::nullopt;
        return e->info;
    }
    // Folding is needed only after a cache miss. It also means that save and Save occupy separate
    // cache entries although both lead to the same method.
    const LowerKey lower(name);
    const std::string_view key = lower;
    // Searches the methods stored for this class id alone; the parent chain is not followed.
    std::optional<MethodInfo> found = with_record(id, [&](const ClassRecord* r) -> std::optional<MethodInfo> {
        if (!r) return std::nullopt;
        auto it = r->methods.find(key);
        if (it == r->methods.end()) return std::nullopt;
        return it->second;
    });
    // Failed lookups are stored as well. In that case info still holds what the slot had before,
    // so found has to be checked before info is used.
    if (e) {
        e->generation = generation;
        e->class_id = id;
        e->name_len = static_cast<uint32_t>(name.size());
        std::memcpy(e->name, name.data(), name.size());
        e->found = found.has_value();
        if (found) e->info = *found;
    }
    return found;
}

// An unknown id gives an empty string.
std::string class_name_by_id(uint32_t id) {
    return with_record(id, [](const ClassRecord* r) { return r ? r->name : std::string(); });
}

// The id and the flags are read under two locks, one after the other. A name without an id and an
// id without a record both give nothing.
std::optional<uint32_t> class_flags_of(std::string_view name) {
    auto id = class_id_of(name);
    if (!id) return std::nullopt;
    return with_record(*id, [](const ClassRecord* r) -> std::optional<uint32_t> {
        if (!r) return std::nullopt;
        return r->flags;
    });
}

// Three answers let the caller tell an unknown id from a class that is not an interface.
InterfaceAnswer is_interface_id(uint32_t id) {
    return with_record(id, [](const ClassRecord* r) {
        if (!r) return InterfaceAnswer::NoClass;
        return (r->flags & CLASS_INTERFACE) ? InterfaceAnswer::Interface : InterfaceAnswer::NotInterface;
    });
}

// Counts slots, with slot 0 and the gaps included: if only ids 1 and 5 were registered, the result
// is 6.
uint32_t class_count() {
    Tables& t = tables();
    std::shared_lock lock(t.classes_lock);
    return static_cast<uint32_t>(t.classes.size());
}

// Visits the names of the registered classes in id order (used by the
// introspection builtins).
void for_each_class(void (*visit)(uint32_t id, const ClassRecord& record, void* ctx), void* ctx) {
    Tables& t = tables();
    // Held during the whole walk, so visit must not register classes or store methods, which need
    // this lock exclusively. The record reference should not be kept after visit returns.
    std::shared_lock lock(t.classes_lock);
    for (size_t i = 0; i < t.classes.size(); i++)
        if (t.classes[i]) visit(static_cast<uint32_t>(i), *t.classes[i], ctx);
}

// ---------------------------------------------------------------- built-in names

static const char* const BUILTIN_CLASSES[] = {
    "stdClass", "Closure", "ZipArchive", "DateTime", "DateTimeImmutable", "DateTimeZone", "DateInterval",
    "DatePeriod", "Exception", "Error", "TypeError", "ValueError", "RuntimeException", "InvalidArgumentException",
    "App", "Async", "State", "System", "Thread", "Parallel", "Fiber", "KV", "Pool", "GdImage", "SQLite3",
    "Tavun\\DB\\SQLite", "Tavun\\Storage\\KV", "Tavun\\KV", "HttpServer", "Tavun\\Net\\HttpServer", "HttpResponse",
    "Tavun\\Net\\HttpResponse", "Socket", "Tavun\\Net\\Socket", "Redis", "RedisClient", "Tavun\\Cache\\Redis",
    "Tavun\\Cache\\RedisClient", "Window", "Tavun\\UI\\Window", "Column", "VStack", "Row", "HStack", "Stack", "Grid",
    "Wrap", "Container", "Spacer", "Expanded", "Divider", "Separator", "ScrollView", "Text", "Label", "RichText",
    "Link", "Button", "IconButton", "Icon", "TextField", "TextInput", "Input", "TextArea", "PasswordField",
    "Checkbox", "Radio", "RadioButton", "Switch", "Toggle", "Slider", "Picker", "Select", "Dropdown", "ComboBox",
    "Table", "DataTable", "Image", "Canvas", "MarkdownView", "VideoPlayer", "MediaPlayer", "CameraView",
    "CameraPreview", "WebView", "WebBrowser", "Browser", "Spinner", "ProgressRing", "CircularProgress",
    "ProgressBar", "Progress", "ListView", "List", "TreeView", "Tree", "SplitView", "SplitPane", "MenuBar",
    "Popover", "Dialog", "Modal", "Toast", "Alert", "Badge", "Card", "StatCard", "EmptyState", "SearchField",
    "SearchBox", "Tabs", "TabView", "NumberInput", "NumberField", "Accordion", "BarChart", "BookGrid", "Breadcrumb",
    "Carousel", "ChatDrawer", "Chip", "ColorPicker", "CompareSlider", "Countdown", "CropBox", "DatePicker", "Gantt",
    "GanttChart", "HtmlView", "ImageUploader", "LoadMore", "MultiDisplayWindow", "NavigationStack", "Navigator",
    "Pagination", "PriceText", "Rating", "RegionPicker", "RemoteView", "RichEditor", "SessionToolbar",
    "SkuSelector", "Stepper", "Steps", "Tag", "TerminalView", "TimelineView", "TimePicker", "Avatar", "AvatarGroup",
    "BadgedIconButton", "AlertBox", "DataGrid", "DateRangePicker", "SplineChart", "AreaChart", "DonutChart",
    "KanbanBoard", "InputGroup",
};
// Stops the build when an entry is added or removed without the count being changed to match.
static_assert(sizeof(BUILTIN_CLASSES) / sizeof(BUILTIN_CLASSES[0]) == 159);

// Compares against whole entries, ignoring case, with the name taken as given. A namespaced name
// therefore matches only an entry that spells out the same namespace.
bool is_builtin_class(std::string_view name) {
    for (const char* b : BUILTIN_CLASSES)
        if (iequals(name, b)) return true;
    return false;
}

// Unlike is_builtin_class, this passes the name through bare_class_name before comparing.
bool is_builtin_interface(std::string_view name) {
    static const char* const NAMES[] = {"Throwable",         "Traversable", "Iterator",
                                        "IteratorAggregate", "ArrayAccess", "Countable",
                                        "JsonSerializable",  "Stringable",  "Serializable"};
    std::string_view n = support::bare_class_name(name);
    for (const char* b : NAMES)
        if (iequals(n, b)) return true;
    return false;
}

// The built-in exception hierarchy lives with the exceptions.
std::string_view builtin_parent(std::string_view name) { return errors::builtin_parent(name).value_or(""); }

bool builtin_class_is_a(std::string_view name, std::string_view wanted) {
    return errors::builtin_class_is_a(name, wanted);
}

// ---------------------------------------------------------------- lineage

namespace {

// The built-in class a record's "extends:" interface line names, or empty.
std::string builtin_extends(const ClassRecord& r) {
    // The prefix is 8 bytes long, so extends:Exception yields Exception. The first such line
    // decides.
    for (const auto& line : r.interface_lines)
        if (line.size() >= 8 && line.compare(0, 8, "extends:") == 0) return line.substr(8);
    return std::string();
}

}  // namespace

// Lists the class itself, then its registered ancestors, then the built-in ones. If MyError has
// parent 0 and the line extends:RuntimeException, the result starts with MyError and
// RuntimeException and goes on with whatever builtin_parent gives for the latter. With id 0 the
// name itself is taken as the built-in start.
std::vector<std::string> class_lineage(uint32_t id, std::string_view name) {
    std::vector<std::string> out;
    std::string builtin;
    if (id == 0) {
        builtin = std::string(name);
    } else {
        Tables& t = tables();
        std::shared_lock lock(t.classes_lock);
        // A parent chain that loops would be a compiler fault; the walk stops
        // after as many steps as there are slots.
        size_t steps = 0;
        while (id != 0 && steps++ <= t.classes.size()) {
            const ClassRecord* r = id < t.classes.size() ? t.classes[id].get() : nullptr;
            if (!r) break;
            out.push_back(r->name);
            // Parent 0 marks the top of the registered chain, the one place where a built-in chain
            // can continue it.
            if (r->parent == 0) builtin = builtin_extends(*r);
            id = r->parent;
        }
        // Without a built-in ancestor the registered names are the whole answer.
        if (builtin.empty()) return out;
    }
    out.push_back(builtin);
    std::string_view p = builtin_parent(builtin);
    // Runs after the lock is released and follows at most 64 parents, so a loop among the built-in
    // names cannot hang it.
    for (int guard = 0; !p.empty() && guard < 64; guard++) {
        out.emplace_back(p);
        p = builtin_parent(p);
    }
    return out;
}

// Checks a class and its ancestors against one name, ignoring case. It walks the same chain as
// class_lineage but stops at the first match and builds no list. Throwable, Traversable and
// Stringable get flags up front because a class can satisfy them without naming them.
bool instance_of_name(uint32_t id, std::string_view name, std::string_view wanted_in) {
    std::string_view wanted = support::bare_class_name(wanted_in);
    const bool want_traversable = iequals(wanted, "Traversable");
    const bool want_throwable = iequals(wanted, "Throwable");
    const bool want_stringable = iequals(wanted, "Stringable");
    std::string builtin;
    if (id == 0) {
        builtin = std::string(name);
    } else {
        // One walk under the shared lock: the registered chain, the class's
        // own interface lines and its methods; the built-in ancestors follow
        // without the lock.
        Tables& t = tables();
        std::shared_lock lock(t.classes_lock);
        uint32_t cur = id;
        size_t steps = 0;
        bool first = true;
        while (cur != 0 && steps++ <= t.classes.size()) {
            const ClassRecord* r = cur < t.classes.size() ? t.classes[cur].get() : nullptr;
            if (!r) break;
            if (iequals(support::bare_class_name(r->name), wanted)) return true;
            // Built-in parents come from the exception hierarchy, so a name that has one is
            // throwable.
            if (want_throwable && !builtin_parent(r->name).empty()) return true;
            if (first) {
                first = false;
                for (const auto& l : r->interface_lines) {
                    // Whole lines; an "extends:" line names a built-in
                    // parent, which the lineage answers for.
                    if (l.compare(0, 8, "extends:") == 0) continue;
                    if (iequals(l, wanted)) return true;
                    // Either iterator interface implies Traversable, even when the class's lines
                    // do not list it.
                    if (want_traversable && (iequals(l, "iterator") || iequals(l, "iteratoraggregate"))) return true;
                }
                // Method keys are lower-cased when stored, so this finds __toString however it was
                // spelled.
                if (want_stringable && r->methods.count("__tostring")) return true;
            }
            if (r->parent == 0) builtin = builtin_extends(*r);
            cur = r->parent;
        }
    }
    // Holds the given name for id 0, otherwise the built-in parent of the topmost registered
    // class. If that is empty, the loop is skipped and the answer is false.
    std::string_view n = builtin;
    for (int guard = 0; !n.empty() && guard < 64; guard++) {
        if (iequals(support::bare_class_name(n), wanted)) return true;
        std::string_view parent = builtin_parent(n);
        if (want_throwable && !parent.empty()) return true;
        n = parent;
    }
    return false;
}

// A string is read as a class name, an object answers with its own class, and other values give
// nothing. A name that is not registered gets id 0, which makes instance_of_name treat it as a
// built-in class.
std::optional<ClassRef> class_of_value(Pval v) {
    if (type_code(v) == TAVUN_T_STRING) {
        std::string_view n = support::bare_class_name(value::string_bytes(v));
        ClassRef r;
        r.id = class_id_of(n).value_or(0);
        r.name = std::string(n);
        return r;
    }
    if (is_object(v)) {
        ClassRef r;
        r.id = object_block(v)->class_id;
        r.name = class_name_of(v);
        return r;
    }
    return std::nullopt;
}

// Accepts a class name in a string as well as an object, because class_of_value does.
bool is_a(Pval v, std::string_view wanted) {
    auto ref = class_of_value(v);
    if (!ref) return false;
    return instance_of_name(ref->id, ref->name, wanted);
}

// A value counts as an enum case when its class is a UnitEnum. The case name is read from the
// property called name, and for a BackedEnum the backing value from the property called value;
// has_value tells whether that one was found.
std::optional<EnumCase> enum_case(Pval v) {
    auto ref = class_of_value(v);
    if (!ref || !instance_of_name(ref->id, ref->name, "UnitEnum")) return std::nullopt;
    EnumCase e;
    e.class_name = class_name_of(v);
    std::vector<PropEntry> props = object_props(v);
    for (const auto& p : props)
        if (p.name == "name") {
            e.case_name = value::to_string_lossy(p.value);
            break;
        }
    if (!props.empty() && instance_of_name(ref->id, ref->name, "BackedEnum")) {
        for (const auto& p : props)
            if (p.name == "value") {
                e.has_value = true;
                e.value = p.value;
                break;
            }
    }
    return e;
}

// ---------------------------------------------------------------- constants

namespace {

// Each heap has its own constants. The outer key is an address used purely as an identity, null
// for threads bound to no heap, and one lock covers the tables of all heaps.
struct ConstantTables {
    std::shared_mutex lock;
    std::map<const void*, std::unordered_map<std::string, Pval>> by_heap;
};

// Never destroyed, so the table stays usable while other static objects are torn down at exit.
ConstantTables& constants() {
    static ConstantTables* c = new ConstantTables();
    return *c;
}

std::atomic<HeapIdentityFn> g_heap_identity{nullptr};

// The table of the calling thread: that of the shared heap it is bound to
// (null: the table of threads without a heap). Tests may install another
// source.
const void* current_heap() {
    // Without an installed source, the identity is the heap the calling thread is bound to.
    HeapIdentityFn fn = g_heap_identity.load(std::memory_order_acquire);
    return fn ? fn() : static_cast<const void*>(gc::allocation::active_heap_core());
}

std::atomic<PublicDirFn> g_public_dir{nullptr};

}  // namespace

// The "runtime constants" heap root source: the values of the heap's table.
void constant_roots(gc::shared::SharedHeap& heap, std::vector<uintptr_t>& out) {
    std::vector<uint64_t> edges;
    // Reporting the values as roots keeps them alive when no script variable refers to them. The
    // address passed here has to be the identity current_heap gave when the constants were
    // defined, since that is the key of the table.
    visit_constants(
        &heap, [](Pval v, void* ctx) { gc::value_edge(v, *static_cast<std::vector<uint64_t>*>(ctx)); }, &edges);
    // Appended, so roots already in the list from other sources stay.
    out.insert(out.end(), edges.begin(), edges.end());
}

void set_public_dir_source(PublicDirFn fn) { g_public_dir.store(fn, std::memory_order_release); }

// A missing source and a source that returns null are treated alike: both raise the undefined
// constant error.
Pval public_dir_value() {
    PublicDirFn fn = g_public_dir.load(std::memory_order_acquire);
    Pval v = fn ? fn() : Pval{0, TAVUN_T_NULL};
    if (type_code(v) == TAVUN_T_NULL) errors::throw_error("Error", "Undefined constant \"__PUBLIC__\"");
    return v;
}

// Passing null restores the heap of the calling thread as the identity. Constants defined under
// one identity are not found under another.
void set_heap_identity_source(HeapIdentityFn fn) { g_heap_identity.store(fn, std::memory_order_release); }

// Looks in the calling thread's table alone and compares names exactly, case included. The Pval is
// copied out before the lock is released.
std::optional<Pval> find_constant(std::string_view name) {
    ConstantTables& c = constants();
    std::shared_lock lock(c.lock);
    auto t = c.by_heap.find(current_heap());
    if (t == c.by_heap.end()) return std::nullopt;
    auto it = t->second.find(std::string(name));
    if (it != t->second.end()) return it->second;
    // A namespaced name falls back to the global constant; a name whose only
    // backslash leads it (asked with two) names no namespace.
    size_t bs = name.rfind('\\');
    // For App\LIMIT the last backslash is at position 3, so LIMIT is tried next. For \LIMIT it is
    // at position 0 and no second lookup is made.
    if (bs != std::string_view::npos && bs > 0) {
        it = t->second.find(std::string(name.substr(bs + 1)));
        if (it != t->second.end()) return it->second;
    }
    return std::nullopt;
}

// Has no fallback to the global name: with just LIMIT defined, find_constant finds App\LIMIT but
// this answers false.
bool has_constant_exact(std::string_view name) {
    ConstantTables& c = constants();
    std::shared_lock lock(c.lock);
    auto t = c.by_heap.find(current_heap());
    return t != c.by_heap.end() && t->second.count(std::string(name)) != 0;
}

Pval lookup_constant(std::string_view name_in) {
    std::string_view name = support::bare_global_name(name_in);
    // This constant is asked from its source on each read and matches in any letter case, so it is
    // handled before the case-sensitive table.
    if (iequals(name, "__public__")) return public_dir_value();
    auto v = find_constant(name);
    if (!v) errors::throw_error("Error", "Undefined constant \"" + std::string(name) + "\"");
    Pval out = *v;
    // The table and the caller now refer to the same array block, so it is flagged as shared
    // before it is handed out.
    if (type_code(out) == TAVUN_T_ARRAY && out.payload) value::array_block(out)->shared = 1;
    return out;
}

// The first definition wins: emplace leaves an existing value untouched and the caller gets
// AlreadyDefined.
DefineResult define_constant(std::string_view name_in, Pval value) {
    std::string_view name = support::bare_global_name(name_in);
    // A stored value under this name could never be read, since lookup_constant answers for it
    // before looking in the table.
    if (iequals(name, "__public__")) return DefineResult::BuiltIn;
    const void* heap = current_heap();
    ConstantTables& c = constants();
    std::unique_lock lock(c.lock);
    // Creates the heap's table when its first constant is defined.
    auto& table = c.by_heap[heap];
    auto [it, inserted] = table.emplace(std::string(name), value);
    (void)it;
    return inserted ? DefineResult::Defined : DefineResult::AlreadyDefined;
}

// The callback runs under the shared lock, so it must not define or drop constants, which need the
// lock exclusively. A heap without a table is visited as if it were empty.
void visit_constants(const void* heap, void (*visit)(Pval, void*), void* context) {
    ConstantTables& c = constants();
    std::shared_lock lock(c.lock);
    auto t = c.by_heap.find(heap);
    if (t == c.by_heap.end()) return;
    for (auto& [k, v] : t->second) visit(v, context);
}

// Belongs to the end of a heap's life: tables are keyed by address, so a later heap at the same
// address would otherwise find the old constants. Dropping a heap that has no table does nothing.
void drop_constants(const void* heap) {
    ConstantTables& c = constants();
    std::unique_lock lock(c.lock);
    c.by_heap.erase(heap);
}

}  // namespace tavun::objects
