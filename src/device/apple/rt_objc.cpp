// The stand-in object runtime: classes and metaclasses, interned selectors,
// run-time class building, protocols, the NSObject root with reference
// counts, autorelease pools and the x86-64 message send.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/apple/rt.h"
#include "support/fatal.h"

namespace tavun::device::apple::rt {

// The header shared by instances and classes. isa names the class whose methods answer messages to
// the object: an instance points to its class and a class to its metaclass, so one lookup serves
// both.
struct objc_object {
    objc_class* isa;
};

// Empty because no selector object is ever created: a SEL is the address of an interned name's
// characters, cast to this type.
struct objc_selector {};

struct objc_protocol {
    std::string name;
    bool registered = false;
};

struct Method {
    IMP imp;
    std::string types;
};

// Classes and metaclasses share this type. Instance methods sit in the class and class methods in
// its metaclass; super is the chain that lookups climb. Map nodes do not move on rehash, and
// methods are not removed, so a types string handed out stays valid.
struct objc_class : objc_object {
    objc_class* super = nullptr;
    std::string name;
    bool meta = false;
    bool registered = false;
    std::unordered_map<SEL, Method> methods;
    std::vector<Protocol*> protocols;
};

namespace {

// Every instance starts with this header; indexed bytes follow it.
struct Instance : objc_object {
    // Starts at 1 for the creator. Class objects lack this field, which is why the
    // reference-counting methods test is_class before the cast.
    std::atomic<intptr_t> refs;
};
constexpr size_t INSTANCE_SIZE = sizeof(Instance);

// The shared lock guards these tables and also the methods, protocols and registered flags inside
// the entries. Lookups take it shared, changes take it exclusive.
struct Runtime {
    std::shared_mutex lock;
    std::unordered_set<std::string> selectors;
    std::unordered_map<std::string, Class> classes;  // registered or being built
    std::unordered_set<std::string> hidden;
    std::unordered_map<std::string, Protocol*> protocols;
};

Runtime& runtime();

id self_of(id self, SEL) { return self; }

// The isa of a class is a metaclass, and so is the isa of a metaclass, so this is true for both
// and false for instances. The object must not be null.
bool is_class(id object) { return object->isa->meta; }

template <class R, class... A>
R send(id receiver, const char* name, A... args) {
    // The trampoline passes registers on untouched, so the cast must give the method's real
    // signature. R and the argument types, as deduced from the call, have to match what the
    // implementation expects.
    return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(receiver, sel_registerName(name), args...);
}

id ns_alloc(id self, SEL) { return class_createInstance(reinterpret_cast<Class>(self), 0); }
// Goes through messages rather than direct calls, so a subclass that replaces alloc or init is
// respected.
id ns_new(id self, SEL) { return send<id>(send<id>(self, "alloc"), "init"); }
id ns_class_of(id self, SEL) { return is_class(self) ? self : reinterpret_cast<id>(self->isa); }
id ns_retain(id self, SEL) {
    // Class objects reach this method too, since the root metaclass inherits from NSObject, and
    // they have no count to raise.
    if (!is_class(self)) static_cast<Instance*>(self)->refs.fetch_add(1, std::memory_order_relaxed);
    return self;
}
void ns_release(id self, SEL) {
    if (is_class(self)) return;
    // The release that sees 1 was the last. dealloc is sent as a message so that a subclass's own
    // version runs first; acquire-release order makes writes by earlier holders visible to it.
    if (static_cast<Instance*>(self)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) send<void>(self, "dealloc");
}
id ns_autorelease(id self, SEL) { return objc_autorelease(self); }
unsigned long ns_retain_count(id self, SEL) {
    return is_class(self) ? ~0UL : static_cast<unsigned long>(static_cast<Instance*>(self)->refs.load());
}
void ns_dealloc(id self, SEL) { object_dispose(self); }
BOOL ns_is_kind(id self, SEL, Class cls) {
    // For a class object the walk starts at its metaclass and ends at NSObject, so any class
    // counts as a kind of NSObject.
    for (Class c = self->isa; c; c = c->super)
        if (c == cls) return YES;
    return NO;
}
BOOL ns_responds(id self, SEL, SEL sel) { return class_respondsToSelector(self->isa, sel) ? YES : NO; }
BOOL ns_conforms(id self, SEL, Protocol* p) {
    // Protocols are recorded on the class, not the metaclass, so a class object is asked about
    // itself.
    return class_conformsToProtocol(is_class(self) ? reinterpret_cast<Class>(self) : self->isa, p) ? YES : NO;
}
BOOL ns_is_equal(id self, SEL, id other) { return self == other ? YES : NO; }
unsigned long ns_hash(id self, SEL) { return reinterpret_cast<uintptr_t>(self); }

void add(Class cls, const char* sel, auto fn, const char* types) {
    class_addMethod(cls, sel_registerName(sel), reinterpret_cast<IMP>(fn), types);
}

// NSObject, then the frameworks every program links.
void boot() {
    // NSObject must be complete and registered before the loader's boot runs, as the classes made
    // there may descend from it.
    Class ns = objc_allocateClassPair(nullptr, "NSObject", 0);
    Class meta = object_getClass(reinterpret_cast<id>(ns));
    add(meta, "alloc", ns_alloc, "@@:");
    add(meta, "new", ns_new, "@@:");
    // Needed on the metaclass so that a class answers itself; class objects find this before the
    // root's instance method.
    add(meta, "class", self_of, "#@:");
    add(ns, "init", self_of, "@@:");
    add(ns, "self", self_of, "@@:");
    add(ns, "class", ns_class_of, "#@:");
    add(ns, "retain", ns_retain, "@@:");
    add(ns, "release", ns_release, "v@:");
    add(ns, "autorelease", ns_autorelease, "@@:");
    add(ns, "retainCount", ns_retain_count, "Q@:");
    add(ns, "dealloc", ns_dealloc, "v@:");
    add(ns, "isKindOfClass:", ns_is_kind, "c@:#");
    add(ns, "respondsToSelector:", ns_responds, "c@::");
    add(ns, "conformsToProtocol:", ns_conforms, "c@:@");
    add(ns, "isEqual:", ns_is_equal, "c@:@");
    add(ns, "hash", ns_hash, "Q@:");
    objc_registerClassPair(ns);
    if (const Loader* l = loader()) if (l->boot) l->boot();
}

// State 1 keeps the nested calls made by boot from booting again, and state 2 lets later calls
// skip the boot lock.
std::atomic<int> g_boot_state{0};  // 0 new, 1 booting, 2 booted

// The tables, booted on first use. Booting registers classes through the
// public calls, which come back here on the booting thread (the recursive
// lock lets them in); other threads wait until the boot is done.
Runtime& runtime() {
    static auto* r = new Runtime;  // lives until the process ends
    std::atomic<int>& state = g_boot_state;
    if (state.load(std::memory_order_acquire) == 2) return *r;
    static std::recursive_mutex boot_lock;
    std::lock_guard<std::recursive_mutex> g(boot_lock);
    if (state.load(std::memory_order_relaxed) == 0) {
        state.store(1, std::memory_order_relaxed);
        boot();
        state.store(2, std::memory_order_release);
    }
    return *r;
}

std::atomic<const Loader*> g_loader{nullptr};

// ---- autorelease pools ----

struct Pools {
    std::vector<id> items;
    ~Pools() { drain_to(0); }
    void drain_to(size_t mark) {
        // The size is read afresh each time, so objects autoreleased by a dealloc during the drain
        // are released as well. The item is popped before its release so that such pushes cannot
        // disturb it.
        while (items.size() > mark) {
            id last = items.back();
            items.pop_back();
            objc_release(last);
        }
    }
};
thread_local Pools t_pools;

}  // namespace

// ---- the loader ----

const Loader* loader() { return g_loader.load(std::memory_order_acquire); }

void set_loader(const Loader* stand_in) {
    // Stored before the state is tested: if nothing has booted yet, boot finds the loader itself.
    g_loader.store(stand_in, std::memory_order_release);
    // A runtime booted earlier gets the loader's linked frameworks now.
    if (stand_in && stand_in->boot && g_boot_state.load(std::memory_order_acquire) == 2) stand_in->boot();
}

// ---- selectors ----

SEL sel_registerName(const char* name) {
    Runtime& r = runtime();
    {
        // Most names are already interned, so the first try takes the shared lock and lets other
        // readers in.
        std::shared_lock<std::shared_mutex> g(r.lock);
        auto it = r.selectors.find(name);
        if (it != r.selectors.end()) return reinterpret_cast<SEL>(it->c_str());
    }
    std::unique_lock<std::shared_mutex> g(r.lock);
    // Another thread may have added the name between the two locks; emplace then returns the
    // existing entry, so equal names give one SEL. Entries are not erased and set nodes do not
    // move, so the pointer lasts.
    return reinterpret_cast<SEL>(r.selectors.emplace(name).first->c_str());
}

const char* sel_getName(SEL sel) { return reinterpret_cast<const char*>(sel); }

// ---- classes ----

Class objc_getClass(const char* name) {
    Runtime& r = runtime();
    std::shared_lock<std::shared_mutex> g(r.lock);
    auto it = r.classes.find(name);
    // A class still being built is not found here, though its name is already taken for
    // objc_allocateClassPair. Hiding likewise affects this lookup alone: class pointers already
    // held keep working.
    if (it == r.classes.end() || !it->second->registered || r.hidden.count(name)) return nullptr;
    return it->second;
}

Class object_getClass(id object) { return object ? object->isa : nullptr; }
const char* class_getName(Class cls) { return cls ? cls->name.c_str() : "nil"; }
Class class_getSuperclass(Class cls) { return cls ? cls->super : nullptr; }
bool class_isMetaClass(Class cls) { return cls && cls->meta; }

// Builds a class and its metaclass together. The result takes methods at once but is not found by
// name until objc_registerClassPair. A name in use gives null.
Class objc_allocateClassPair(Class superclass, const char* name, size_t) {
    Runtime& r = runtime();
    std::unique_lock<std::shared_mutex> g(r.lock);
    if (r.classes.count(name)) return nullptr;
    auto* cls = new objc_class;  // classes are never freed
    auto* meta = new objc_class;
    cls->name = meta->name = name;
    meta->meta = true;
    cls->isa = meta;
    cls->super = superclass;
    if (superclass) {
        // Climbs to the root's metaclass, the one whose super is an ordinary class. For NSObject,
        // A under it and B under A, making B starts at A's metaclass, moves to NSObject's and
        // stops, as that one's super is NSObject itself.
        Class root_meta = superclass->isa;
        while (root_meta->super && root_meta->super->meta) root_meta = root_meta->super;
        meta->isa = root_meta;
        // Metaclasses mirror the class chain, which is how class methods are inherited.
        meta->super = superclass->isa;
    } else {
        // The root metaclass is its own isa, which ends the isa chain and keeps is_class true for
        // it.
        meta->isa = meta;
        meta->super = cls;  // class objects answer the root's instance methods
    }
    r.classes.emplace(name, cls);
    return cls;
}

void objc_registerClassPair(Class cls) {
    Runtime& r = runtime();
    std::unique_lock<std::shared_mutex> g(r.lock);
    cls->registered = cls->isa->registered = true;
}

void set_class_hidden(const char* name, bool hidden) {
    Runtime& r = runtime();
    std::unique_lock<std::shared_mutex> g(r.lock);
    if (hidden)
        r.hidden.insert(name);
    else
        r.hidden.erase(name);
}

bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types) {
    if (!cls || !sel || !imp) return false;
    Runtime& r = runtime();
    std::unique_lock<std::shared_mutex> g(r.lock);
    // emplace leaves an existing method in place and reports false. Only this class's own table
    // counts, so overriding an inherited method succeeds.
    return cls->methods.emplace(sel, Method{imp, types ? types : ""}).second;
}

namespace {
// The nearest class wins, which is what makes overriding work. The caller must hold the runtime
// lock while it searches and reads the result.
const Method* find_method(Class cls, SEL sel) {
    for (Class c = cls; c; c = c->super) {
        auto it = c->methods.find(sel);
        if (it != c->methods.end()) return &it->second;
    }
    return nullptr;
}
}  // namespace

IMP class_getMethodImplementation(Class cls, SEL sel) {
    Runtime& r = runtime();
    std::shared_lock<std::shared_mutex> g(r.lock);
    const Method* m = find_method(cls, sel);
    // The address is copied out under the lock; null means that neither the class nor any ancestor
    // has the method, or that the class was null.
    return m ? m->imp : nullptr;
}

bool class_respondsToSelector(Class cls, SEL sel) { return class_getMethodImplementation(cls, sel) != nullptr; }

const char* class_getMethodTypes(Class cls, SEL sel) {
    Runtime& r = runtime();
    std::shared_lock<std::shared_mutex> g(r.lock);
    // Looks in this class alone, unlike class_getMethodImplementation: an inherited method gives
    // null.
    auto it = cls->methods.find(sel);
    return it == cls->methods.end() ? nullptr : it->second.types.c_str();
}

// ---- protocols ----

Protocol* objc_getProtocol(const char* name) {
    Runtime& r = runtime();
    std::shared_lock<std::shared_mutex> g(r.lock);
    auto it = r.protocols.find(name);
    // An allocated protocol stays invisible until it is registered, as with classes.
    return it != r.protocols.end() && it->second->registered ? it->second : nullptr;
}

Protocol* objc_allocateProtocol(const char* name) {
    Runtime& r = runtime();
    std::unique_lock<std::shared_mutex> g(r.lock);
    if (r.protocols.count(name)) return nullptr;
    auto* p = new objc_protocol{name};  // protocols are never freed
    r.protocols.emplace(name, p);
    return p;
}

void objc_registerProtocol(Protocol* protocol) {
    Runtime& r = runtime();
    std::unique_lock<std::shared_mutex> g(r.lock);
    if (protocol) protocol->registered = true;
}

bool class_addProtocol(Class cls, Protocol* protocol) {
    if (!cls || !protocol) return false;
    Runtime& r = runtime();
    std::unique_lock<std::shared_mutex> g(r.lock);
    // Only direct adoption counts as a duplicate; a protocol already adopted by a superclass can
    // be added again here.
    for (Protocol* p : cls->protocols)
        if (p == protocol) return false;
    cls->protocols.push_back(protocol);
    return true;
}

bool class_conformsToProtocol(Class cls, Protocol* protocol) {
    Runtime& r = runtime();
    std::shared_lock<std::shared_mutex> g(r.lock);
    for (Class c = cls; c; c = c->super)
        for (Protocol* p : c->protocols)
            if (p == protocol) return true;
    return false;
}

// ---- instances and ownership ----

id class_createInstance(Class cls, size_t extra_bytes) {
    if (!cls) return nullptr;
    // calloc leaves the indexed bytes zeroed. On x86-64 the header is 16 bytes, the isa and the
    // count, so 24 extra bytes make a block of 40 with the indexed part at offset 16.
    void* memory = std::calloc(1, INSTANCE_SIZE + extra_bytes);
    if (!memory) fatal("object runtime: out of memory");
    auto* object = new (memory) Instance;
    object->isa = cls;
    object->refs.store(1, std::memory_order_relaxed);
    return object;
}

void* object_getIndexedIvars(id object) { return reinterpret_cast<char*>(object) + INSTANCE_SIZE; }

void object_dispose(id object) {
    // Frees at once without looking at the count, so it belongs at the end of dealloc. Classes are
    // left alone because they are permanent.
    if (!object || is_class(object)) return;
    static_cast<Instance*>(object)->~Instance();
    std::free(object);
}

// Sent as a message so that a class with its own retain is respected; objc_release does the same.
id objc_retain(id object) { return object ? send<id>(object, "retain") : nullptr; }
void objc_release(id object) {
    if (object) send<void>(object, "release");
}
id objc_autorelease(id object) {
    // Takes over the caller's reference without adding one; the pool's later release gives it
    // back.
    if (object) t_pools.items.push_back(object);
    return object;
}
// The token is the stack height plus one, so an empty stack gives 1 and not null. With three
// objects pending it is 4, and popping 4 drains back to three. Push and pop must happen on the
// same thread.
void* objc_autoreleasePoolPush() { return reinterpret_cast<void*>(t_pools.items.size() + 1); }
void objc_autoreleasePoolPop(void* token) {
    t_pools.drain_to(reinterpret_cast<uintptr_t>(token) - 1);
}
size_t autorelease_pending() { return t_pools.items.size(); }

}  // namespace tavun::device::apple::rt

// ---- the message send ----

// The trampoline's lookup: the implementation of the selector for the
// receiver's class; an unknown selector ends the process, as the platform's
// unrecognised-selector exception would.
extern "C" __attribute__((visibility("hidden"))) tavun::device::apple::rt::IMP tavun_apple_objc_lookup(
    tavun::device::apple::rt::id self, tavun::device::apple::rt::SEL sel) {
    using namespace tavun::device::apple::rt;
    // self is not null here, because the trampoline answers a nil receiver before calling the
    // lookup. Starting at isa finds instance methods for instances and class methods for classes.
    IMP imp = class_getMethodImplementation(self->isa, sel);
    if (!imp)
        tavun::fatal(std::string(class_isMetaClass(self->isa) ? "+[" : "-[") + class_getName(self->isa) + " " +
                     sel_getName(sel) + "]: unrecognized selector");
    return imp;
}

// Saves every argument register (rax carries the vector count of variadic
// calls), asks the lookup, restores them and jumps to the implementation, so
// stack arguments and the return address are the caller's own. A nil
// receiver returns zeros in the integer and vector result registers. The
// symbol has default visibility like the rest of the runtime's C++ in the
// shared test runtime; the shipped library's export list keeps it local.
asm(R"(
    .text
    .globl tavun_apple_objc_msgSend
    .type tavun_apple_objc_msgSend, @function
    .p2align 4
tavun_apple_objc_msgSend:
    .cfi_startproc
    testq %rdi, %rdi
    jz 1f
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $192, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movq %rdi, 128(%rsp)
    movq %rsi, 136(%rsp)
    movq %rdx, 144(%rsp)
    movq %rcx, 152(%rsp)
    movq %r8, 160(%rsp)
    movq %r9, 168(%rsp)
    movq %rax, 176(%rsp)
    call tavun_apple_objc_lookup@PLT
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    movq 128(%rsp), %rdi
    movq 136(%rsp), %rsi
    movq 144(%rsp), %rdx
    movq 152(%rsp), %rcx
    movq 160(%rsp), %r8
    movq 168(%rsp), %r9
    movq 176(%rsp), %rax
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    jmp *%r11
1:
    xorl %eax, %eax
    xorl %edx, %edx
    pxor %xmm0, %xmm0
    pxor %xmm1, %xmm1
    ret
    .cfi_endproc
    .size tavun_apple_objc_msgSend, .-tavun_apple_objc_msgSend
)");
