// The bridge: lookups, conversions, the class builder, block descriptors,
// dispatch, the application's start and the event-loop pass.
#include "device/apple/bridge.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

#include "device/apple/loader.h"
#include "ui/cocoa/cocoa.h"
#include "value/utf8.h"

namespace tavun::device::apple {

// Wraps the Objective-C runtime for C++ callers: lookups by name, conversions between C++ values
// and Foundation objects, classes built at run time, tasks posted to dispatch queues, and one pass
// of the event loop. Nearly everything goes through send, whose template argument is the C return
// type of the message. Converters that read an object accept null and yield an empty or zero
// value. ensure_app sets the prepared flag, and pump handles application events only once that
// flag is set. Classes and block descriptors are cached behind mutexes and kept for the life of
// the process.
Class cls(const char* name) { return rt::objc_getClass(name); }
SEL sel(const char* name) { return rt::sel_registerName(name); }

// The caller owns the result and balances it with release; objects from the convenience
// constructors below are autoreleased instead, so they need retain to outlive the current pool.
id alloc_init(Class c) { return send(send(c, "alloc"), "init"); }

// ---- conversions ----

id nsstring(std::string_view text) {
    // A C string ends at its first NUL, so NULs are dropped rather than cutting the text short:
    // the bytes a, NUL, b become "ab", not "a".
    std::string clean;
    clean.reserve(text.size());
    for (char ch : text)
        if (ch != '\0') clean.push_back(ch);
    return send(cls("NSString"), "stringWithUTF8String:", clean.c_str());
}

std::string string(id s) {
    if (!s) return {};
    const char* utf8 = send<const char*>(s, "UTF8String");
    if (!utf8) return {};
    return value::utf8::lossy(utf8);
}

id nsnumber_f64(double v) { return send(cls("NSNumber"), "numberWithDouble:", v); }
id nsnumber_i64(int64_t v) { return send(cls("NSNumber"), "numberWithLongLong:", static_cast<long long>(v)); }
id nsnumber_u32(uint32_t v) { return send(cls("NSNumber"), "numberWithUnsignedInt:", static_cast<unsigned>(v)); }
double f64_of(id n) { return n ? send<double>(n, "doubleValue") : 0.0; }
int64_t i64_of(id n) { return n ? send<long long>(n, "longLongValue") : 0; }

// dataWithBytes:length: copies the bytes, so the view need not outlive the call.
id nsdata(std::string_view bytes) {
    return send(cls("NSData"), "dataWithBytes:length:", static_cast<const void*>(bytes.data()),
                static_cast<unsigned long>(bytes.size()));
}

std::vector<uint8_t> data_bytes(id data) {
    if (!data) return {};
    unsigned long length = send<unsigned long>(data, "length");
    if (length == 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(send<const void*>(data, "bytes"));
    if (!bytes) return {};
    return std::vector<uint8_t>(bytes, bytes + length);
}

// Items must not be null, since Foundation collections reject nil; an empty vector gives an empty
// array.
id nsarray(const std::vector<id>& items) {
    return send(cls("NSArray"), "arrayWithObjects:count:", items.data(), static_cast<unsigned long>(items.size()));
}

id nsdict(const std::vector<std::pair<id, id>>& pairs) {
    std::vector<id> keys, values;
    for (auto& [k, v] : pairs) {
        keys.push_back(k);
        values.push_back(v);
    }
    // The message takes values before keys, the reverse of the pair order.
    return send(cls("NSDictionary"), "dictionaryWithObjects:forKeys:count:", values.data(), keys.data(),
                static_cast<unsigned long>(pairs.size()));
}

// The returned pointers are not retained here; they rely on the array, or another owner, keeping
// the objects alive.
std::vector<id> array_items(id array) {
    if (!array) return {};
    unsigned long n = send<unsigned long>(array, "count");
    std::vector<id> out;
    out.reserve(n);
    for (unsigned long i = 0; i < n; ++i) out.push_back(send(array, "objectAtIndex:", i));
    return out;
}

std::vector<id> collection_items(id collection) {
    if (!collection) return {};
    return array_items(send(collection, "allObjects"));
}

id dict_get(id dict, id key) { return dict ? send(dict, "objectForKey:", key) : nullptr; }

id retain(id object) { return object ? send(object, "retain") : nullptr; }
void release(id object) {
    if (object) send<void>(object, "release");
}

std::string absolute_path(std::string_view path) {
    std::string p(path);
    // realpath resolves symbolic links but fails when the path does not exist; the code below then
    // builds an absolute path by text alone, leaving any ".." in place.
    if (char* real = ::realpath(p.c_str(), nullptr)) {
        std::string canonical = value::utf8::lossy(real);
        std::free(real);
        return canonical;
    }
    if (!p.empty() && p[0] == '/') return p;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return p;
    std::string joined = cwd;
    // With the working directory "/tmp", "a.txt" becomes "/tmp/a.txt"; with "/", no second slash
    // is added and it becomes "/a.txt".
    if (joined.empty() || joined.back() != '/') joined += '/';
    return joined + p;
}

id file_url(std::string_view path) { return send(cls("NSURL"), "fileURLWithPath:", nsstring(absolute_path(path))); }

std::string url_path(id url) { return url ? string(send(url, "path")) : std::string(); }

std::string error_text(id error) { return error ? string(send(error, "localizedDescription")) : "unknown error"; }

// ---- dispatch ----

rt::dispatch_queue_t queue(const char* label) { return rt::dispatch_queue_create(label, nullptr); }

namespace {
struct TaskBox {
    Task task;
};
void tramp(void* p) {
    void* pool = rt::objc_autoreleasePoolPush();
    auto* box = static_cast<TaskBox*>(p);
    box->task();
    // The box is deleted before the pool is popped, so objects autoreleased while the task's
    // captures are destroyed are drained too.
    delete box;
    rt::objc_autoreleasePoolPop(pool);
}
}  // namespace

// The queue's C interface carries only a function and a pointer, so the task moves to a heap box
// that tramp owns and deletes after its single run.
void on_queue(rt::dispatch_queue_t q, Task task) { rt::dispatch_async_f(q, new TaskBox{std::move(task)}, tramp); }

bool is_main_thread() { return rt::CFRunLoopGetCurrent() == rt::CFRunLoopGetMain(); }

void wake_main() { rt::CFRunLoopWakeUp(rt::CFRunLoopGetMain()); }

// ---- the application ----

namespace {
std::atomic<bool> prepared{false};
}

bool app_prepared() { return prepared.load(); }

id ensure_app() {
    (void)framework("AppKit");
    id app = send(cls("NSApplication"), "sharedApplication");
    static std::once_flag once;
    std::call_once(once, [&] {
        // Returning here still uses up the once flag, so prepared then stays false for good and
        // pump leaves events to the loop already running.
        if (ui::cocoa::is_running()) return;
        send<BOOL>(app, "setActivationPolicy:", 0L);
        send<void>(app, "finishLaunching");
        prepared.store(true);
    });
    return app;
}

void pump() {
    // Zero seconds means a single pass that does not wait: it handles what is ready on the calling
    // thread's run loop, whichever thread that is.
    rt::CFRunLoopRunInMode(rt::kCFRunLoopDefaultMode, 0, rt::NO);
    if (!prepared.load() || !is_main_thread() || ui::cocoa::is_running()) return;
    void* pool = rt::objc_autoreleasePoolPush();
    id app = send(cls("NSApplication"), "sharedApplication");
    id mode = nsstring("kCFRunLoopDefaultMode");
    for (;;) {
        // A nil date makes the call return at once, with nil when no event is queued, which ends
        // the loop.
        id event = send(app, "nextEventMatchingMask:untilDate:inMode:dequeue:", ~0ULL, static_cast<id>(nullptr), mode,
                        rt::YES);
        if (!event) break;
        send<void>(app, "sendEvent:", event);
    }
    rt::objc_autoreleasePoolPop(pool);
}

// ---- run-time classes ----

namespace {
struct ClassRegistry {
    std::mutex lock;
    std::map<std::string, Class, std::less<>> classes;
};
ClassRegistry& class_registry() {
    static auto* r = new ClassRegistry;  // classes are never disposed
    return *r;
}
}  // namespace

Class make_class(const char* name, const char* superclass, const std::vector<MethodDesc>& methods,
                 const std::vector<const char*>& protocols) {
    ClassRegistry& r = class_registry();
    // Held from lookup to registration, so two threads asking for the same name cannot both try to
    // build it.
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.classes.find(name);
    // The name alone decides: on a repeated call the superclass, methods and protocols passed in
    // are ignored.
    if (it != r.classes.end()) return it->second;
    Class c = rt::objc_allocateClassPair(rt::objc_getClass(superclass), name, 0);
    if (c) {
        for (const MethodDesc& m : methods) rt::class_addMethod(c, sel(m.selector), m.imp, m.types);
        for (const char* p : protocols)
            if (rt::Protocol* proto = rt::objc_getProtocol(p)) rt::class_addProtocol(c, proto);
        rt::objc_registerClassPair(c);
    } else {
        // Allocation fails when the runtime already has a class of this name; that class is then
        // used as it is, with no methods added.
        c = rt::objc_getClass(name);
    }
    r.classes.emplace(name, c);
    return c;
}

// ---- block descriptors ----

namespace block_detail {
// Blocks of one type share one descriptor, which must outlive every copy of them. The copy and
// dispose functions of the first call for a type are the ones kept.
rt::BlockDescriptorAbi* descriptor_for(std::type_index type, void (*copy)(void*, const void*),
                                       void (*dispose)(const void*)) {
    static std::mutex lock;
    static auto* descriptors = new std::map<std::type_index, rt::BlockDescriptorAbi*>;  // for the process
    std::lock_guard<std::mutex> g(lock);
    auto it = descriptors->find(type);
    if (it != descriptors->end()) return it->second;
    auto* d = new rt::BlockDescriptorAbi{0, sizeof(BlockLiteral), copy, dispose};
    descriptors->emplace(type, d);
    return d;
}
}  // namespace block_detail

}  // namespace tavun::device::apple
