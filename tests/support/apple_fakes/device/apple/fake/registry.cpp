// The fake-framework registry: installs the table's frameworks, is the
// stand-in loader, takes symbols away for tests, and keeps the call log and
// the script the fakes answer from.
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "device/apple/frameworks.h"
#include "device/apple/loader.h"
#include "support/fatal.h"

namespace tavun::device::apple::fake {
namespace {

// One entry for each framework name, also used as the loader's handle: open returns its address
// and lookup casts it back. Map nodes do not move, so the address stays good as other names are
// added.
struct Installed {
    const Framework* row = nullptr;  // the first row of the name
    std::vector<const Framework*> more;  // later rows of the same name, in table order
    bool installed = false;
    std::map<std::string, const void*, std::less<>> symbols;
    std::set<std::string, std::less<>> classes;
    // Counts attempts to open the framework, including those that fail.
    size_t opens = 0;
};

// State shared by the loader, the log and the script. Completions run on other threads, so the
// functions below take the lock before touching it.
struct Registry {
    std::recursive_mutex lock;  // install functions register classes, which may boot the runtime
    std::map<std::string, Installed, std::less<>> frameworks;
    // Removals are kept beside the symbol tables instead of erasing from them, so restore_all only
    // has to clear this set.
    std::set<std::pair<std::string, std::string>> removed_symbols;
    std::set<std::string, std::less<>> removed_frameworks;
    std::vector<std::string> calls;
    // Index of the first call that take_calls has not handed out yet; never beyond the end of
    // calls.
    size_t taken = 0;
    std::map<std::string, int64_t, std::less<>> numbers;
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, std::vector<std::string>, std::less<>> lists;
};

Registry& registry() {
    // Built once, on first use, and not destroyed, so threads still running at exit can go on
    // logging.
    static Registry* r = [] {
        auto* made = new Registry;  // lives until the process ends
        size_t n = 0;
        const Framework* rows = frameworks(&n);
        for (size_t i = 0; i < n; ++i) {
            // Groups the table by name: if a name appears in rows 2 and 5, row 2 becomes its row
            // and row 5 goes into more.
            Installed& fw = made->frameworks[rows[i].name];
            (fw.row ? fw.more.push_back(&rows[i]) : void(fw.row = &rows[i]));
        }
        return made;
    }();
    return *r;
}

// Call with the registry's lock held. The flag is set before the install functions run, so a
// nested call for the same framework returns at once instead of building its classes twice.
void install(Installed& fw) {
    if (fw.installed) return;
    fw.installed = true;
    // Carries only the framework's name, so the rows sharing it fill one symbol table, and a later
    // row can replace what an earlier one added.
    Symbols symbols(fw.row->name);
    fw.row->install(symbols);
    for (const Framework* row : fw.more) row->install(symbols);
}

// Number of State objects attached to fake objects; an object without a State is not counted.
std::atomic<size_t> live{0};
std::atomic<int> open_flags{0};

constexpr std::string_view PREFIX = "/System/Library/Frameworks/";

}  // namespace

// Lets an install function find the address an earlier one registered under the same name before
// replacing it. Null if there is none; symbols removed by a test are still found here.
const void* Symbols::previous(const char* name) const {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    auto& symbols = r.frameworks[framework_].symbols;
    auto it = symbols.find(name);
    return it == symbols.end() ? nullptr : it->second;
}

// The last address added for a name wins.
void Symbols::add(const char* name, const void* address) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.frameworks[framework_].symbols[name] = address;
}

void Symbols::add_class(rt::Class cls) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.frameworks[framework_].classes.insert(rt::class_getName(cls));
}

// Installs without an open, as a linked framework is there from the start. The check on the first
// row means a name with several rows is installed at its first position, with its later rows
// included, and only if that first row is marked linked.
void install_linked_frameworks() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    size_t n = 0;
    const Framework* rows = frameworks(&n);
    for (size_t i = 0; i < n; ++i)  // in table order: Foundation first
        if (rows[i].linked && r.frameworks[rows[i].name].row == &rows[i]) install(r.frameworks[rows[i].name]);
}

// Accepts only the short system path. For "/System/Library/Frameworks/Speech.framework/Speech" the
// rest after the prefix is "Speech.framework/Speech", dot is 6, the name is "Speech", and the text
// from 6 + 11 = 17 must be that name again. A path through a Versions directory is refused.
void* open(const char* path, int flags) {
    // Stored before the path is checked, so a refused open is seen by last_open_flags too.
    open_flags.store(flags);
    std::string_view p(path ? path : "");
    if (p.substr(0, PREFIX.size()) != PREFIX) return nullptr;
    p.remove_prefix(PREFIX.size());
    size_t dot = p.find(".framework/");
    if (dot == std::string_view::npos) return nullptr;
    std::string_view name = p.substr(0, dot);
    if (p.substr(dot + 11) != name) return nullptr;
    rt::objc_getClass("NSObject");  // the runtime boots before any framework installs
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    auto it = r.frameworks.find(name);
    if (it == r.frameworks.end()) {
        // An unknown name gets an entry without a row, so that open_count can report the attempt.
        // Later opens find that entry and fail on the missing row.
        r.frameworks[std::string(name)].opens++;
        return nullptr;
    }
    it->second.opens++;
    // Comes after the count, so opening a removed framework still shows up in open_count.
    if (!it->second.row || r.removed_frameworks.count(name)) return nullptr;
    // Frameworks that are not linked are installed here, on their first successful open.
    install(it->second);
    return &it->second;
}

// The handle must come from open. A removed symbol looks just like one that was never there: null.
void* lookup(void* handle, const char* symbol) {
    if (!handle || !symbol) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    auto* fw = static_cast<Installed*>(handle);
    if (r.removed_symbols.count({fw->row->name, symbol})) return nullptr;
    auto it = fw->symbols.find(symbol);
    return it == fw->symbols.end() ? nullptr : const_cast<void*>(it->second);
}

int last_open_flags() { return open_flags.load(); }

// A name that nobody tried to open gives 0.
size_t open_count(std::string_view framework) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    auto it = r.frameworks.find(framework);
    return it == r.frameworks.end() ? 0 : it->second.opens;
}

// The symbol may name a function, a constant or a class. The first two are handled by lookup
// through the removed set; a class is found through the runtime and not through lookup, so it has
// to be hidden there as well.
void remove_symbol(std::string_view framework, std::string_view symbol) {
    rt::objc_getClass("NSObject");  // boot first: the boot takes the registry's lock after the runtime's
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.removed_symbols.emplace(std::string(framework), std::string(symbol));
    // A class of a linked framework goes at once; one of a framework not
    // yet opened is hidden now so that opening it later does not bring it.
    rt::set_class_hidden(std::string(symbol).c_str(), true);
}

// Affects later opens only; a handle already given out keeps resolving its symbols.
void remove_framework(std::string_view framework) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.removed_frameworks.emplace(framework);
}

// Puts the registry back for the next test. Installed frameworks stay installed, because their
// classes exist in the runtime and make_class refuses to build one twice. The live object count is
// left alone as well.
void restore_all() {
    rt::objc_getClass("NSObject");
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    // Must come before the clear, since the set is the only list of what was hidden.
    for (auto& [framework, symbol] : r.removed_symbols) rt::set_class_hidden(symbol.c_str(), false);
    r.removed_symbols.clear();
    r.removed_frameworks.clear();
    for (auto& [name, fw] : r.frameworks) fw.opens = 0;
    r.calls.clear();
    // Reset together with the log: an old index past the end of an empty log would make take_calls
    // read outside it.
    r.taken = 0;
    r.numbers.clear();
    r.texts.clear();
    r.lists.clear();
}

// ---- recording and scripting ----

void record(std::string call) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.calls.push_back(std::move(call));
}

// A copy of the whole log; it does not move the mark used by take_calls.
std::vector<std::string> calls() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    return r.calls;
}

// Returns what was logged since the last take. After three calls the first take gives three; after
// two more the next gives only those two, while calls() still gives all five.
std::vector<std::string> take_calls() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    std::vector<std::string> out(r.calls.begin() + static_cast<std::ptrdiff_t>(r.taken), r.calls.end());
    r.taken = r.calls.size();
    return out;
}

void set(std::string_view key, int64_t value) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.numbers[std::string(key)] = value;
}

// The fallback is used only for a key that was not set; a stored 0 is returned as 0.
int64_t number(std::string_view key, int64_t otherwise) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    auto it = r.numbers.find(key);
    return it == r.numbers.end() ? otherwise : it->second;
}

void set_text(std::string_view key, std::string value) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.texts[std::string(key)] = std::move(value);
}

// A key set to empty text gives empty text, not the fallback.
std::string text(std::string_view key, std::string_view otherwise) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    auto it = r.texts.find(key);
    return it == r.texts.end() ? std::string(otherwise) : it->second;
}

void set_list(std::string_view key, std::vector<std::string> value) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.lists[std::string(key)] = std::move(value);
}

// An unset key and an empty list look the same to the caller.
std::vector<std::string> list(std::string_view key) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    auto it = r.lists.find(key);
    return it == r.lists.end() ? std::vector<std::string>{} : it->second;
}

// ---- fake classes and objects ----

State::~State() = default;

namespace {

// Reserves room behind the object for one State pointer. The runtime zeroes it, so a fresh object
// has no State until attach or make stores one.
rt::id fake_alloc(rt::id self, rt::SEL) {
    return rt::class_createInstance(reinterpret_cast<rt::Class>(self), sizeof(State*));
}

// The State goes first, because its slot is part of the object's own memory. Its destructor may
// release further fake objects, which then come through here in turn.
void fake_dealloc(rt::id self, rt::SEL) {
    State*& s = *static_cast<State**>(rt::object_getIndexedIvars(self));
    if (s) {
        delete s;
        s = nullptr;
        live.fetch_sub(1, std::memory_order_relaxed);
    }
    rt::object_dispose(self);
}

}  // namespace

// The superclass must exist already. Class methods go on the metaclass, which is also where alloc
// is placed so that it reserves the State slot. The class gets its dealloc here too, so the State
// is freed with the object.
rt::Class make_class(Symbols& symbols, const char* name, const char* superclass,
                     std::initializer_list<MethodRow> instance_methods, std::initializer_list<MethodRow> class_methods) {
    rt::Class super = rt::objc_getClass(superclass);
    rt::Class cls = rt::objc_allocateClassPair(super, name, 0);
    if (!cls) fatal(std::string("fake framework: class ") + name + " is built twice");
    rt::Class meta = rt::object_getClass(as_id(cls));
    rt::class_addMethod(meta, rt::sel_registerName("alloc"), reinterpret_cast<rt::IMP>(fake_alloc), "@@:");
    rt::class_addMethod(cls, rt::sel_registerName("dealloc"), reinterpret_cast<rt::IMP>(fake_dealloc), "v@:");
    for (const MethodRow& m : instance_methods) rt::class_addMethod(cls, rt::sel_registerName(m.selector), m.imp, m.types);
    for (const MethodRow& m : class_methods) rt::class_addMethod(meta, rt::sel_registerName(m.selector), m.imp, m.types);
    rt::objc_registerClassPair(cls);
    symbols.add_class(cls);
    return cls;
}

// Takes over the State, which may be null, and returns an owned reference: the caller has to
// release it, autorelease it or store it in an owner.
rt::id make(rt::Class cls, State* state) {
    rt::id object = fake_alloc(as_id(cls), nullptr);
    *static_cast<State**>(rt::object_getIndexedIvars(object)) = state;
    if (state) live.fetch_add(1, std::memory_order_relaxed);
    return object;
}

rt::id make(const char* cls, State* state) {
    rt::Class c = rt::objc_getClass(cls);
    if (!c) fatal(std::string("fake framework: no class ") + cls);
    return make(c, state);
}

// Used by init methods, whose object came from alloc without a State. An older State is deleted
// first, so the new one must be a different object.
void attach(rt::id object, State* state) {
    State*& slot = *static_cast<State**>(rt::object_getIndexedIvars(object));
    if (slot) {
        delete slot;
        live.fetch_sub(1, std::memory_order_relaxed);
    }
    slot = state;
    if (state) live.fetch_add(1, std::memory_order_relaxed);
}

// A test can compare this before and after some work to see whether fake objects were leaked.
size_t live_objects() { return live.load(); }

}  // namespace tavun::device::apple::fake

namespace tavun::device::apple::fake {

// The stand-in loader answers from the registry.
void select() {
    // Static because use_loader is given its address.
    static constexpr rt::Loader LOADER{open, lookup, install_linked_frameworks};
    use_loader(&LOADER);
}

void deselect() { use_loader(nullptr); }

}  // namespace tavun::device::apple::fake
