// The framework cache, the typed lookups and the symbol tables.
#include "device/apple/loader.h"

#include <atomic>
#include <map>
#include <mutex>

namespace tavun::device::apple {
namespace {

// `lock` guards the map. A null handle records a failed open, which differs from having no entry.
// The transparent comparison lets `find` take a `const char*` without building a string.
struct Cache {
    std::mutex lock;
    std::map<std::string, void*, std::less<>> handles;
};
Cache& cache() {
    static auto* c = new Cache;  // handles are never closed
    return *c;
}

// A table resolved once, all or nothing: its members in order from their
// frameworks, absent at the first missing one. The table lives in `stored`
// for the process, so a pointer once handed out stays valid (also after
// `reset_loader_for_tests`, which only forgets whether it was resolved).
template <class Table>
struct Once {
    static_assert(sizeof(Table) % sizeof(void*) == 0);
    std::mutex lock;
    std::atomic<bool> resolved{false};
    std::atomic<const Table*> table{nullptr};
    Table stored{};

    // `members` must name one symbol for each field of the table, in field order; nothing here
    // compares the two counts. The addresses go into a local copy first, so a half-filled table
    // never reaches `stored`.
    const Table* get(std::initializer_list<std::pair<const char*, const char*>> members) {
        // This load pairs with the release store below: a thread that sees `resolved` set also
        // sees the table pointer and the contents behind it, so the pointer itself can be read
        // relaxed.
        if (resolved.load(std::memory_order_acquire)) return table.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(lock);
        // Another thread may have resolved the table while this one waited for the lock.
        if (!resolved.load(std::memory_order_relaxed)) {
            Table fresh{};
            void** slot = reinterpret_cast<void**>(&fresh);
            bool complete = true;
            for (auto [fw, name] : members) {
                void* address = sym(fw, name);
                if (!address) {
                    complete = false;
                    break;
                }
                *slot++ = address;
            }
            if (complete) stored = fresh;
            // An absent table is remembered too: null is stored and `resolved` still becomes true,
            // so later calls do not repeat the lookups.
            table.store(complete ? &stored : nullptr, std::memory_order_relaxed);
            resolved.store(true, std::memory_order_release);
        }
        return table.load(std::memory_order_relaxed);
    }
    void forget() {
        std::lock_guard<std::mutex> g(lock);
        resolved.store(false, std::memory_order_release);
    }
};
Once<MediaApi>& media_table() {
    static auto* t = new Once<MediaApi>;  // for the process
    return *t;
}
Once<HidApi>& hid_table() {
    static auto* t = new Once<HidApi>;
    return *t;
}
Once<ServiceApi>& service_table() {
    static auto* t = new Once<ServiceApi>;
    return *t;
}

}  // namespace

std::string lacks(std::string_view framework_name, std::string_view symbol) {
    return std::string(framework_name) + " lacks " + std::string(symbol);
}

// The lock is held across the open, so two threads asking for the same name open it once. "IOKit"
// becomes "/System/Library/Frameworks/IOKit.framework/IOKit".
void* framework(const char* name) {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.handles.find(name);
    if (it != c.handles.end()) return it->second;
    std::string path = std::string("/System/Library/Frameworks/") + name + ".framework/" + name;
    void* handle = rt::dlopen(path.c_str(), rt::RTLD_LAZY | rt::RTLD_GLOBAL);
    c.handles.emplace(name, handle);
    return handle;
}

void use_loader(const rt::Loader* stand_in) {
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.handles.clear();
    }
    // Called with the lock released, because `framework` takes the same non-recursive mutex and
    // would deadlock. As the map was cleared earlier, handles opened by the boot step stay in it.
    rt::set_loader(stand_in);  // its boot step may open frameworks
}

void* sym(const char* framework_name, const char* symbol) {
    void* handle = framework(framework_name);
    return handle ? rt::dlsym(handle, symbol) : nullptr;
}

rt::id const_str(const char* framework_name, const char* symbol) {
    void* address = sym(framework_name, symbol);
    // The address is that of a variable, so one read gives the object. Nil covers both a missing
    // symbol and a variable holding nil; `require_const` tells the two apart.
    return address ? *static_cast<rt::id*>(address) : nullptr;
}

rt::Class fcls(const char* framework_name, const char* class_name) {
    (void)framework(framework_name);
    // The class is searched by name alone, so one that is already registered is found even if the
    // open failed.
    return rt::objc_getClass(class_name);
}

Lookup<void*> framework_fn(const char* framework_name, const char* symbol) {
    void* address = sym(framework_name, symbol);
    // A framework that did not open gives the same text as a missing symbol, for example "IOKit
    // lacks IOHIDDeviceOpen".
    if (!address) return support::fail(lacks(framework_name, symbol));
    return address;
}

Lookup<const void*> require_const(const char* framework_name, const char* symbol) {
    void* address = sym(framework_name, symbol);
    if (!address) return support::fail(lacks(framework_name, symbol));
    return *static_cast<const void* const*>(address);
}

Lookup<CfApi> cf_api() {
    CfApi api{};
    // `fns[i]` is the field for `names[i]`, so the two arrays must keep the same order, and the
    // loop bound below must follow their length.
    void** fns[] = {reinterpret_cast<void**>(&api.CFRelease),          reinterpret_cast<void**>(&api.CFNumberCreate),
                    reinterpret_cast<void**>(&api.CFDictionaryCreate), reinterpret_cast<void**>(&api.CFDictionaryGetValue),
                    reinterpret_cast<void**>(&api.CFArrayGetCount),    reinterpret_cast<void**>(&api.CFArrayGetValueAtIndex)};
    const char* names[] = {"CFRelease",       "CFNumberCreate", "CFDictionaryCreate", "CFDictionaryGetValue",
                           "CFArrayGetCount", "CFArrayGetValueAtIndex"};
    for (size_t i = 0; i < 6; ++i) {
        Lookup<void*> fn = framework_fn("CoreFoundation", names[i]);
        if (!fn) return support::fail(fn.error());
        *fns[i] = *fn;
    }
    // These two symbols are structures whose address `CFDictionaryCreate` takes, so they are not
    // read through as the booleans below are. A missing one stays null, which that function
    // accepts as no callbacks.
    api.kCFTypeDictionaryKeyCallBacks = sym("CoreFoundation", "kCFTypeDictionaryKeyCallBacks");
    api.kCFTypeDictionaryValueCallBacks = sym("CoreFoundation", "kCFTypeDictionaryValueCallBacks");
    Lookup<const void*> t = require_const("CoreFoundation", "kCFBooleanTrue");
    if (!t) return support::fail(t.error());
    Lookup<const void*> f = require_const("CoreFoundation", "kCFBooleanFalse");
    if (!f) return support::fail(f.error());
    api.kCFBooleanTrue = *t;
    api.kCFBooleanFalse = *f;
    return api;
}

const MediaApi* media_api() {
    // The names follow the field order of `MediaApi`, so a new function goes in at the same place
    // in both. One missing name in either framework makes the whole table null.
    return media_table().get({{"CoreMedia", "CMSampleBufferGetImageBuffer"},
                                                      {"CoreVideo", "CVPixelBufferLockBaseAddress"},
                                                      {"CoreVideo", "CVPixelBufferUnlockBaseAddress"},
                                                      {"CoreVideo", "CVPixelBufferGetBaseAddress"},
                                                      {"CoreVideo", "CVPixelBufferGetBytesPerRow"},
                                                      {"CoreVideo", "CVPixelBufferGetWidth"},
                                                      {"CoreVideo", "CVPixelBufferGetHeight"}});
}

const HidApi* hid_api() {
    return hid_table().get({{"IOKit", "IOHIDDeviceCreate"},
                                                  {"IOKit", "IOHIDDeviceOpen"},
                                                  {"IOKit", "IOHIDDeviceClose"},
                                                  {"IOKit", "IOHIDDeviceSetReport"},
                                                  {"IOKit", "IOHIDDeviceGetReport"},
                                                  {"IOKit", "IOHIDDeviceRegisterInputReportCallback"},
                                                  {"IOKit", "IOHIDDeviceScheduleWithRunLoop"}});
}

const ServiceApi* service_api() {
    return service_table().get({{"IOKit", "IOServiceMatching"},
                                                          {"IOKit", "IOServiceGetMatchingServices"},
                                                          {"IOKit", "IOIteratorNext"},
                                                          {"IOKit", "IOObjectRelease"},
                                                          {"IOKit", "IORegistryEntryCreateCFProperty"},
                                                          {"IOKit", "IORegistryEntrySearchCFProperty"},
                                                          {"IOKit", "IORegistryEntryGetRegistryEntryID"},
                                                          {"IOKit", "IORegistryEntryIDMatching"},
                                                          {"IOKit", "IOServiceGetMatchingService"}});
}

// The cache lock is released before the tables are forgotten. `get` takes a table's lock and then,
// through `sym`, the cache lock, so nesting them the other way round here could deadlock.
void reset_loader_for_tests() {
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.lock);
        c.handles.clear();
    }
    media_table().forget();
    hid_table().forget();
    service_table().forget();
}

HidReaderGuard::~HidReaderGuard() {
    if (loop_) rt::CFRunLoopStop(loop_);
    // The table holds untyped addresses, so the call needs the function's signature spelled out.
    // The share of the report store is dropped only after this close.
    if (api_ && device_) reinterpret_cast<int (*)(void*, uint32_t)>(api_->IOHIDDeviceClose)(device_, 0);
    reports_.reset();
}

}  // namespace tavun::device::apple
