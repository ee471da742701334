// The framework cache, the typed lookups and the symbol tables.
#include "device/apple/loader.h"

#include <map>
#include <mutex>

namespace tavun::device::apple {
namespace {

struct Cache {
    std::mutex lock;
    std::map<std::string, void*, std::less<>> handles;
};
Cache& cache() {
    static auto* c = new Cache;  // handles are never closed
    return *c;
}

// Resolves the members in order from their frameworks; null at the first
// missing one.
template <class Table>
const Table* resolve(std::initializer_list<std::pair<const char*, const char*>> members) {
    static_assert(sizeof(Table) % sizeof(void*) == 0);
    auto* table = new Table;  // kept for the process when complete
    void** slot = reinterpret_cast<void**>(table);
    for (auto [fw, name] : members) {
        void* address = sym(fw, name);
        if (!address) {
            delete table;
            return nullptr;
        }
        *slot++ = address;
    }
    return table;
}

}  // namespace

std::string lacks(std::string_view framework_name, std::string_view symbol) {
    return std::string(framework_name) + " lacks " + std::string(symbol);
}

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
    rt::set_loader(stand_in);  // its boot step may open frameworks
}

void* sym(const char* framework_name, const char* symbol) {
    void* handle = framework(framework_name);
    return handle ? rt::dlsym(handle, symbol) : nullptr;
}

rt::id const_str(const char* framework_name, const char* symbol) {
    void* address = sym(framework_name, symbol);
    return address ? *static_cast<rt::id*>(address) : nullptr;
}

rt::Class fcls(const char* framework_name, const char* class_name) {
    (void)framework(framework_name);
    return rt::objc_getClass(class_name);
}

Lookup<void*> framework_fn(const char* framework_name, const char* symbol) {
    void* address = sym(framework_name, symbol);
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
    static const MediaApi* table = resolve<MediaApi>({{"CoreMedia", "CMSampleBufferGetImageBuffer"},
                                                      {"CoreVideo", "CVPixelBufferLockBaseAddress"},
                                                      {"CoreVideo", "CVPixelBufferUnlockBaseAddress"},
                                                      {"CoreVideo", "CVPixelBufferGetBaseAddress"},
                                                      {"CoreVideo", "CVPixelBufferGetBytesPerRow"},
                                                      {"CoreVideo", "CVPixelBufferGetWidth"},
                                                      {"CoreVideo", "CVPixelBufferGetHeight"}});
    return table;
}

const HidApi* hid_api() {
    static const HidApi* table = resolve<HidApi>({{"IOKit", "IOHIDDeviceCreate"},
                                                  {"IOKit", "IOHIDDeviceOpen"},
                                                  {"IOKit", "IOHIDDeviceClose"},
                                                  {"IOKit", "IOHIDDeviceSetReport"},
                                                  {"IOKit", "IOHIDDeviceGetReport"},
                                                  {"IOKit", "IOHIDDeviceRegisterInputReportCallback"},
                                                  {"IOKit", "IOHIDDeviceScheduleWithRunLoop"}});
    return table;
}

const ServiceApi* service_api() {
    static const ServiceApi* table = resolve<ServiceApi>({{"IOKit", "IOServiceMatching"},
                                                          {"IOKit", "IOServiceGetMatchingServices"},
                                                          {"IOKit", "IOIteratorNext"},
                                                          {"IOKit", "IOObjectRelease"},
                                                          {"IOKit", "IORegistryEntryCreateCFProperty"},
                                                          {"IOKit", "IORegistryEntrySearchCFProperty"},
                                                          {"IOKit", "IORegistryEntryGetRegistryEntryID"},
                                                          {"IOKit", "IORegistryEntryIDMatching"},
                                                          {"IOKit", "IOServiceGetMatchingService"}});
    return table;
}

HidReaderGuard::~HidReaderGuard() {
    if (loop_) rt::CFRunLoopStop(loop_);
    if (api_ && device_) reinterpret_cast<int (*)(void*, uint32_t)>(api_->IOHIDDeviceClose)(device_, 0);
    reports_.reset();
}

}  // namespace tavun::device::apple
