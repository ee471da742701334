// device/apple/rt: the platform interface the bridge is written against:
// the object runtime (classes, selectors, run-time classes, the NSObject
// root, autorelease pools, the message send), Blocks (copy and release),
// dispatch queues, run loops and the dynamic loader.
//
// The names are the platform's own C entry points (a name the platform
// spells with a leading underscore drops it here). This build has no such
// platform, so the definitions beside this header are a small stand-in of
// our own: enough runtime for the bridge and its loader to run, and for
// tests to run them against frameworks of their own (a stand-in `Loader`).
// The platform build binds the same names to the system's libraries
// instead.
//
// Stand-in rules worth knowing:
// - Objects are NSObject instances (an isa word and an atomic reference
//   count, then any indexed bytes); classes and metaclasses are objects too,
//   never freed, and ignore retain and release.
// - `objc_msgSend` is an x86-64 trampoline: it looks the method up by the
//   receiver's class and jumps to it with every argument register and the
//   stack untouched, so integer, floating and small or large structure
//   arguments pass as to a C function; results of up to 16 bytes come back
//   in registers. A nil receiver answers zeros in rax, rdx, xmm0 and xmm1. A
//   selector no class in the chain implements ends the process.
// - Autorelease pools are per thread; what a thread autoreleases outside
//   any pool is released when the thread ends.
// - Each serial dispatch queue has one thread and a FIFO; the main queue is
//   drained by the run loop of the process's main thread.
// - `dlopen` and `dlsym` are the system's loader unless a stand-in loader
//   is selected; without one no framework path exists on this system, so
//   every framework the bridge asks for is missing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavun::device::apple::rt {

struct objc_object;
struct objc_class;
struct objc_selector;
struct objc_protocol;

using id = objc_object*;
using Class = objc_class*;
using SEL = const objc_selector*;
using Protocol = objc_protocol;
using IMP = void (*)();
using BOOL = signed char;
inline constexpr BOOL YES = 1;
inline constexpr BOOL NO = 0;

// ---- classes and selectors ----
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);
Class objc_getClass(const char* name);
Class object_getClass(id object);
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);
bool class_isMetaClass(Class cls);
// nil when the name is taken (registered or still being built).
Class objc_allocateClassPair(Class superclass, const char* name, size_t extra_bytes);
void objc_registerClassPair(Class cls);
// False (and nothing replaced) when the class itself already has the selector.
bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types);
// The implementation the class (or a superclass) answers the selector with.
IMP class_getMethodImplementation(Class cls, SEL sel);
bool class_respondsToSelector(Class cls, SEL sel);
// The type encoding the class itself registered for the selector, or null.
const char* class_getMethodTypes(Class cls, SEL sel);

Protocol* objc_getProtocol(const char* name);
Protocol* objc_allocateProtocol(const char* name);
void objc_registerProtocol(Protocol* protocol);
bool class_addProtocol(Class cls, Protocol* protocol);
bool class_conformsToProtocol(Class cls, Protocol* protocol);

// Instances: zeroed, one reference, `extra_bytes` after the instance.
id class_createInstance(Class cls, size_t extra_bytes);
void* object_getIndexedIvars(id object);
void object_dispose(id object);
// Stand-in only: hides a registered class from `objc_getClass` (or shows it
// again), so that a test can take a framework's class away.
void set_class_hidden(const char* name, bool hidden);

// ---- ownership ----
id objc_retain(id object);
void objc_release(id object);
id objc_autorelease(id object);
void* objc_autoreleasePoolPush();
void objc_autoreleasePoolPop(void* token);
// The objects waiting in the calling thread's pools.
size_t autorelease_pending();

// ---- the message send ----
// Cast to the exact function type of the method before calling:
// reinterpret_cast<R (*)(id, SEL, Args...)>(objc_msgSend).
extern "C" void tavun_apple_objc_msgSend();
inline void (*const objc_msgSend)() = &tavun_apple_objc_msgSend;

// ---- Blocks ----
enum : int32_t {
    BLOCK_NEEDS_FREE = 1 << 24,
    BLOCK_HAS_COPY_DISPOSE = 1 << 25,
    BLOCK_IS_GLOBAL = 1 << 28,
};
struct BlockDescriptorAbi {
    unsigned long reserved;
    unsigned long size;
    void (*copy)(void* dst, const void* src);
    void (*dispose)(const void* block);
};
struct BlockLayout {
    void* isa;
    int32_t flags;
    int32_t reserved;
    void (*invoke)();
    BlockDescriptorAbi* descriptor;
};
extern void* NSConcreteStackBlock[32];
extern void* NSConcreteMallocBlock[32];
extern void* NSConcreteGlobalBlock[32];
// A stack block becomes a heap block with one reference (its copy helper
// runs); a heap block gains a reference; a global block is returned as it
// is. Null gives null.
void* Block_copy(const void* block);
// A heap block loses a reference; at none its dispose helper runs and the
// block is freed.
void Block_release(const void* block);
// Heap blocks alive now (tests balance them).
size_t live_heap_blocks();

// ---- dispatch ----
struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_function_t = void (*)(void*);
dispatch_queue_t dispatch_queue_create(const char* label, const void* attributes);
// The main queue, whose tasks the main thread's run loop runs.
extern dispatch_queue_s dispatch_main_q;
dispatch_queue_t dispatch_get_main_queue();
const char* dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Runs the work on the queue and waits for it (the main queue from the main
// thread runs it in place).
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Lets the queue finish its tasks, then ends its thread (not the main queue).
void dispatch_release(dispatch_queue_t queue);

// ---- run loops ----
struct RunLoop;
using CFRunLoopRef = RunLoop*;
using CFStringRef = const void*;
using CFTimeInterval = double;
extern const CFStringRef kCFRunLoopDefaultMode;
enum : int32_t {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};
// The run loop of the calling thread (made on first use).
CFRunLoopRef CFRunLoopGetCurrent();
// The run loop of the process's main thread.
CFRunLoopRef CFRunLoopGetMain();
// Runs the work due on the calling thread's run loop (on the main thread
// also the main queue) and then waits up to `seconds` for more, for a stop
// or a wake; zero seconds runs one pass without waiting.
int32_t CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, BOOL return_after_source_handled);
// Runs until stopped.
void CFRunLoopRun();
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopWakeUp(CFRunLoopRef loop);
// Queues work on a run loop (the stand-in of a run-loop source).
void run_loop_perform(CFRunLoopRef loop, void* context, dispatch_function_t work);
// Whether the calling thread is the process's main thread.
bool on_main_thread();

// ---- the dynamic loader ----
inline constexpr int RTLD_LAZY = 0x1;
inline constexpr int RTLD_GLOBAL = 0x8;
// The system's dynamic loader (the flags above mapped to the host's), or
// the stand-in loader selected with `set_loader`.
void* dlopen(const char* path, int flags);
void* dlsym(void* handle, const char* symbol);

// A stand-in loader: its own answers to `dlopen` and `dlsym`, and `boot`,
// run once the object runtime has its root class (at boot, or at once when
// the runtime booted before the loader was selected), which registers the
// classes of the frameworks every program links. The runtime itself never
// selects one; tests do, with frameworks of their own.
struct Loader {
    void* (*open)(const char* path, int flags);
    void* (*lookup)(void* handle, const char* symbol);
    void (*boot)();
};
void set_loader(const Loader* stand_in);  // nullptr: the system's loader
const Loader* loader();

}  // namespace tavun::device::apple::rt
