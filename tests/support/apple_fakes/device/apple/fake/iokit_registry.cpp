// Fake I/O Registry (entries with classes, properties and parents, the
// matching, iteration and property calls, reference counts on what it hands
// out) and fake IOKit HID devices whose input reports a test delivers on the
// reader's run loop. See device_fakes.h.
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device/apple/fake/device_fakes.h"
#include "../../../../eventually.h"  // the hang bound
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

// Keeps a registry of entries under one lock, which the fake IOKit calls search and tests fill
// through iokit_entry. Lookups go from a Matching to an entry handle, directly or through an
// iterator, and each handle given out raises a count that object_release lowers, so a test can
// detect leaks with iokit_unreleased. The HID half stands apart: hid_register and hid_schedule
// store a callback and a run loop in the device, and hid_input then delivers reports there.
// hid_input and hid_settle act on the device created last.
struct Entry {
    std::string class_name;
    std::vector<Property> properties;
    uint32_t parent = 0;
    uint64_t entry_id = 0;
};
// Made by service_matching or id_matching and deleted by the lookup that receives it, as IOKit's
// lookups consume their matching dictionary. It must therefore be used for one lookup only.
struct Matching {
    std::string class_name;
    std::optional<uint64_t> entry_id;
};
// Entries and iterators draw handles from the same counter, so the two kinds do not overlap. It
// starts at 1 because 0 means "no object".
struct Registry {
    std::mutex lock;
    std::map<uint32_t, Entry> entries;
    std::map<uint32_t, std::vector<uint32_t>> iterators;
    uint32_t next = 1;
    // Handles given out minus releases; 0 means the code under test balanced them.
    long unreleased = 0;
};
Registry& reg() {
    // Never destroyed, so threads still running at process exit can go on using the lock and maps.
    static Registry* r = new Registry;  // for the process
    return *r;
}

using ReportCallback = void (*)(void*, int32_t, void*, int32_t, uint32_t, uint8_t*, long);
// buffer and context belong to the caller of hid_register and must stay valid as long as reports
// may arrive.
struct HidDevice {
    uint32_t service;
    uint8_t* buffer = nullptr;
    long size = 0;
    ReportCallback callback = nullptr;
    void* context = nullptr;
    rt::CFRunLoopRef loop = nullptr;
};
HidDevice* latest_hid = nullptr;

// Two digits per byte, with leading zeros: 0a ff gives "0aff". The buffer's third character is for
// the terminator.
std::string hex(const uint8_t* p, long n) {
    std::string out;
    char b[3];
    for (long i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

void* service_matching(const char* name) {
    record(std::string("IOServiceMatching ") + name);
    return new Matching{name, std::nullopt};
}
void* id_matching(uint64_t id) { return new Matching{"", id}; }
// Takes a snapshot of the matching handles, in order of creation, so entries added later do not
// appear in this iterator.
int32_t matching_services(uint32_t, void* matching, uint32_t* iterator) {
    auto* m = static_cast<Matching*>(matching);
    std::lock_guard<std::mutex> g(reg().lock);
    std::vector<uint32_t> found;
    for (auto& [handle, e] : reg().entries)
        if (e.class_name == m->class_name) found.push_back(handle);
    delete m;
    uint32_t it = reg().next++;
    reg().iterators[it] = found;
    // The iterator needs a release of its own. Two matches walked to the end cost three releases:
    // one for the iterator and two for the entries.
    ++reg().unreleased;
    *iterator = it;
    return 0;
}
// Finds by entry id only. A Matching that carries a class name has no id, so it matches nothing
// here and gives 0.
uint32_t matching_service(uint32_t, void* matching) {
    auto* m = static_cast<Matching*>(matching);
    std::lock_guard<std::mutex> g(reg().lock);
    uint32_t found = 0;
    for (auto& [handle, e] : reg().entries)
        if (m->entry_id && e.entry_id == *m->entry_id) found = handle;
    delete m;
    if (found) ++reg().unreleased;
    return found;
}
// An unknown handle gets an empty list from operator[] and so gives 0, just like a finished
// iterator.
uint32_t iterator_next(uint32_t it) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto& list = reg().iterators[it];
    if (list.empty()) return 0;
    uint32_t e = list.front();
    list.erase(list.begin());
    ++reg().unreleased;
    return e;
}
// Only the count changes. The entry stays in the registry, and its handle can still be looked up
// afterwards.
int32_t object_release(uint32_t) {
    std::lock_guard<std::mutex> g(reg().lock);
    --reg().unreleased;
    return 0;
}
// Call with the registry lock held: the result points into the map. With parents set, the search
// climbs until an entry has the key, so the nearest one wins; a parent of 0 ends it.
const Property* find(uint32_t entry, const std::string& key, bool parents) {
    while (entry) {
        auto it = reg().entries.find(entry);
        if (it == reg().entries.end()) return nullptr;
        for (const Property& p : it->second.properties)
            if (p.key == key) return &p;
        if (!parents) return nullptr;
        entry = it->second.parent;
    }
    return nullptr;
}
// Text takes precedence. A property without text must have a number, since that is dereferenced
// unchecked.
const void* as_object(const Property* p) {
    if (!p) return nullptr;
    rt::id o = p->text ? ns_string(*p->text)
                       : send<rt::id>(as_id(rt::objc_getClass("NSNumber")), "numberWithLongLong:",
                                      static_cast<long long>(*p->number));
    return rt::objc_retain(o);  // a Create rule result (+1)
}
const void* create_property(uint32_t entry, const void* key, const void*, uint32_t options) {
    std::string k = string_of(static_cast<rt::id>(const_cast<void*>(key)));
    // Held until as_object has copied the value, because iokit_clear on another thread would
    // otherwise free the property being read.
    std::lock_guard<std::mutex> g(reg().lock);
    if (options != 0) record("IORegistryEntryCreateCFProperty options " + std::to_string(options));
    return as_object(find(entry, k, false));
}
const void* search_property(uint32_t entry, const char* plane, const void* key, const void*, uint32_t options) {
    std::string k = string_of(static_cast<rt::id>(const_cast<void*>(key)));
    std::lock_guard<std::mutex> g(reg().lock);
    // Only calls with another plane or other options are logged, so a test can assert that none
    // were. The search climbs through the parents in either case.
    if (std::string(plane) != "IOService" || options != 3)
        record("IORegistryEntrySearchCFProperty " + std::string(plane) + " " + std::to_string(options));
    return as_object(find(entry, k, true));
}
int32_t entry_id(uint32_t entry, uint64_t* out) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().entries.find(entry);
    // On failure *out is left as it was.
    if (it == reg().entries.end()) return -1;
    *out = it->second.entry_id;
    return 0;
}

void* hid_create(const void*, uint32_t service) {
    record("IOHIDDeviceCreate");
    if (number("hid.create.fail")) return nullptr;
    static auto* made = new std::vector<std::unique_ptr<HidDevice>>;  // for the process: closes are not tracked
    // Each device is allocated separately, so its address stays fixed when the vector grows;
    // latest_hid and the handles held by callers depend on that.
    made->push_back(std::make_unique<HidDevice>(HidDevice{service}));
    HidDevice* d = made->back().get();
    latest_hid = d;
    return d;
}
int32_t hid_open(void*, uint32_t options) {
    record("IOHIDDeviceOpen " + std::to_string(options));
    return static_cast<int32_t>(number("hid.open.status"));
}
int32_t hid_set(void*, int32_t type, long id, const uint8_t* data, long n) {
    record("IOHIDDeviceSetReport type " + std::to_string(type) + " id " + std::to_string(id) + " data " + hex(data, n));
    return static_cast<int32_t>(number("hid.set.status"));
}
// data must have at least one byte, since the first is logged. *n is the capacity on entry and the
// answer's size on return: with capacity 8 and a 5-byte answer, 5 bytes are copied and *n becomes
// 5.
int32_t hid_get(void*, int32_t type, long id, uint8_t* data, long* n) {
    record("IOHIDDeviceGetReport type " + std::to_string(type) + " id " + std::to_string(id) + " length " +
           std::to_string(*n) + " first " + std::to_string(data[0]));
    // A scripted error returns before data or *n is changed.
    if (int64_t s = number("hid.get.status")) return static_cast<int32_t>(s);
    std::string answer = text("hid.feature");
    long copy = std::min<long>(*n, static_cast<long>(answer.size()));
    for (long i = 0; i < copy; ++i) data[i] = static_cast<uint8_t>(answer[static_cast<size_t>(i)]);
    *n = static_cast<long>(answer.size());
    return 0;
}
// Only stores the arguments. Nothing is delivered until the device also has a run loop from
// hid_schedule.
void hid_register(void* device, uint8_t* buffer, long size, ReportCallback cb, void* context) {
    auto* d = static_cast<HidDevice*>(device);
    record("IOHIDDeviceRegisterInputReportCallback size " + std::to_string(size));
    d->buffer = buffer;
    d->size = size;
    d->callback = cb;
    d->context = context;
}
void hid_schedule(void* device, rt::CFRunLoopRef loop, rt::CFStringRef) {
    record("IOHIDDeviceScheduleWithRunLoop");
    static_cast<HidDevice*>(device)->loop = loop;
}

template <class F>
const void* fnp(F* f) {
    return reinterpret_cast<const void*>(f);
}

}  // namespace

// parent is a handle from an earlier call, or 0 for a root. The returned handle belongs to the
// test and is not counted as unreleased.
uint32_t iokit_entry(const std::string& class_name, std::vector<Property> properties, uint32_t parent, uint64_t id) {
    std::lock_guard<std::mutex> g(reg().lock);
    uint32_t h = reg().next++;
    reg().entries[h] = Entry{class_name, std::move(properties), parent, id};
    return h;
}

// The handle counter runs on, so a handle kept from before the clear cannot name a new entry.
void iokit_clear() {
    std::lock_guard<std::mutex> g(reg().lock);
    reg().entries.clear();
    reg().iterators.clear();
    reg().unreleased = 0;
}

long iokit_unreleased() {
    std::lock_guard<std::mutex> g(reg().lock);
    return reg().unreleased;
}

// Returns false until a device exists with both a run loop and a callback. True means the report
// was queued, not that it has arrived.
bool hid_input(const std::string& report) {
    HidDevice* d = latest_hid;
    if (!d || !d->loop || !d->callback) return false;
    // Owns a copy of the report, because the block runs later, on the loop's thread, when the
    // caller's string may be gone.
    struct Delivery {
        HidDevice* device;
        std::string report;
    };
    rt::run_loop_perform(d->loop, new Delivery{d, report}, [](void* p) {
        auto* x = static_cast<Delivery*>(p);
        // Cut to the registered buffer size: a 70-byte report for a 64-byte buffer delivers 64.
        long n = std::min<long>(x->device->size, static_cast<long>(x->report.size()));
        for (long i = 0; i < n; ++i) x->device->buffer[i] = static_cast<uint8_t>(x->report[static_cast<size_t>(i)]);
        x->device->callback(x->device->context, 0, x->device, 0, 0, x->device->buffer, n);
        delete x;
    });
    // Queuing work does not wake a sleeping run loop, so without this the report could wait until
    // something else does.
    rt::CFRunLoopWakeUp(d->loop);
    return true;
}

// Queues a marker on the device's loop and waits for it to run. Do not call it from the loop's own
// thread: the wait would block the very loop that has to run the marker.
bool hid_settle() {
    HidDevice* d = latest_hid;
    if (!d || !d->loop) return false;
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool ran = false;
    };
    // Shared between waiter and block: after a timeout this function returns while the block may
    // still be pending, and the block's own reference keeps Done alive until then.
    auto done = std::make_shared<Done>();
    rt::run_loop_perform(d->loop, new std::shared_ptr<Done>(done), [](void* p) {
        auto* held = static_cast<std::shared_ptr<Done>*>(p);
        {
            // Setting the flag under the lock keeps the notification from falling between the
            // waiter's test and its sleep.
            std::lock_guard<std::mutex> g((*held)->lock);
            (*held)->ran = true;
        }
        (*held)->cv.notify_all();
        delete held;
    });
    rt::CFRunLoopWakeUp(d->loop);
    std::unique_lock<std::mutex> g(done->lock);
    // Up to the hang bound: a loaded machine may take seconds to run the loop.
    return done->cv.wait_for(g, tavun_test::HANG_BOUND, [&] { return done->ran; });
}

void install_iokit_registry(Symbols& s) {
    s.add("IOServiceMatching", fnp(service_matching));
    s.add("IOServiceGetMatchingServices", fnp(matching_services));
    s.add("IOIteratorNext", fnp(iterator_next));
    s.add("IOObjectRelease", fnp(object_release));
    s.add("IORegistryEntryCreateCFProperty", fnp(create_property));
    s.add("IORegistryEntrySearchCFProperty", fnp(search_property));
    s.add("IORegistryEntryGetRegistryEntryID", fnp(entry_id));
    s.add("IORegistryEntryIDMatching", fnp(id_matching));
    s.add("IOServiceGetMatchingService", fnp(matching_service));
    s.add("IOHIDDeviceCreate", fnp(hid_create));
    s.add("IOHIDDeviceOpen", fnp(hid_open));
    s.add("IOHIDDeviceSetReport", fnp(hid_set));
    s.add("IOHIDDeviceGetReport", fnp(hid_get));
    s.add("IOHIDDeviceRegisterInputReportCallback", fnp(hid_register));
    s.add("IOHIDDeviceScheduleWithRunLoop", fnp(hid_schedule));
}

}  // namespace tavun::device::apple::fake
