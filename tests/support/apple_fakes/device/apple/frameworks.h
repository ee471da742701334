// device/apple/frameworks (test support, never in the runtime): the
// registry of fake frameworks behind a stand-in loader (device/apple/rt.h
// `Loader`), selected for the whole test program by linking
// fake/selected.cpp, which calls `select` before main, or by a fixture
// around its tests (`select`, `deselect`).
//
// Each fake framework is one row of the table in fake/table.cpp: its name
// (the loader opens "/System/Library/Frameworks/{name}.framework/{name}"),
// whether the executable links it (its classes exist from the runtime's
// start, as AppKit's and Foundation's do), and its install function, which
// registers its classes and symbols once, on first open. A new fake
// framework is one file under fake/ and one row.
//
// The fakes record the calls they receive (`record`, `calls`) and answer
// from the script (`set`, `number`, `set_text`, `text`, `set_list`, `list`),
// so tests say what the platform answers and read what was asked of it.
// `remove_symbol` and `remove_framework` take a symbol, a class or a whole
// framework away until `restore_all`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "device/apple/rt.h"

namespace tavun::device::apple::fake {

// What an install function registers.
class Symbols {
public:
    explicit Symbols(std::string framework) : framework_(std::move(framework)) {}
    // A function or a data symbol (dlsym answers the address).
    void add(const char* name, const void* address);
    // A class the framework registered (removing it hides the class).
    void add_class(rt::Class cls);
    // What an earlier row of the framework registered under the name (null
    // for nothing), so that a later row can hand on what it does not fake.
    const void* previous(const char* name) const;
    const std::string& framework() const { return framework_; }

private:
    std::string framework_;
};

struct Framework {
    const char* name;
    bool linked;
    void (*install)(Symbols&);
};

// The table (fake/table.cpp).
const Framework* frameworks(size_t* count);

// Makes the registry the bridge's loader (device/apple/loader.h
// `use_loader`), or gives the system's loader back.
void select();
void deselect();
// Installs the linked frameworks; the object runtime calls it once at boot.
void install_linked_frameworks();
// The loader's answers: a handle for the framework at the path, or null.
void* open(const char* path, int flags);
void* lookup(void* handle, const char* symbol);
// How often the framework's path was opened.
size_t open_count(std::string_view framework);
// The flags of the latest open.
int last_open_flags();

void remove_symbol(std::string_view framework, std::string_view symbol);
void remove_framework(std::string_view framework);
// Brings back every removed symbol, class and framework, clears the call
// log and the script.
void restore_all();

// ---- recording and scripting ----
void record(std::string call);
std::vector<std::string> calls();
// The calls since the last take, then forgets them.
std::vector<std::string> take_calls();
void set(std::string_view key, int64_t value);
int64_t number(std::string_view key, int64_t otherwise = 0);
void set_text(std::string_view key, std::string value);
std::string text(std::string_view key, std::string_view otherwise = "");
void set_list(std::string_view key, std::vector<std::string> value);
std::vector<std::string> list(std::string_view key);

// ---- building fake classes ----
struct MethodRow {
    const char* selector;
    rt::IMP imp;
    const char* types;
};
template <class F>
MethodRow method(const char* selector, F* fn, const char* types) {
    return {selector, reinterpret_cast<rt::IMP>(fn), types};
}
// Builds and registers a class whose instances may carry a `State`; its
// dealloc deletes the state. A class method list goes to the metaclass.
rt::Class make_class(Symbols& symbols, const char* name, const char* superclass,
                     std::initializer_list<MethodRow> instance_methods,
                     std::initializer_list<MethodRow> class_methods = {});

// Native state of a fake object.
struct State {
    virtual ~State();
};
// A new instance (+1) of a fake class carrying the state.
rt::id make(rt::Class cls, State* state);
rt::id make(const char* cls, State* state);
// Gives an instance of a fake class made by its `alloc` (an init method) its
// state, replacing any it had.
void attach(rt::id object, State* state);
template <class T>
T* state(rt::id object) {
    return object ? dynamic_cast<T*>(*static_cast<State**>(rt::object_getIndexedIvars(object))) : nullptr;
}
// Fake objects alive now.
size_t live_objects();

// Typed message send for the fakes and tests.
template <class R, class... A>
R send(rt::id receiver, const char* selector, A... args) {
    return reinterpret_cast<R (*)(rt::id, rt::SEL, A...)>(rt::objc_msgSend)(receiver, rt::sel_registerName(selector),
                                                                           args...);
}
inline rt::id as_id(rt::Class cls) { return reinterpret_cast<rt::id>(cls); }

// Foundation objects the fakes build and read (+0, autoreleased).
rt::id ns_string(std::string_view text);
std::string string_of(rt::id ns_string);
rt::id ns_array(const std::vector<rt::id>& items);
std::vector<rt::id> array_of(rt::id ns_array);

}  // namespace tavun::device::apple::fake
