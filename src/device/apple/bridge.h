// device/apple/bridge: the bridge to the platform's object runtime that
// every Apple backend and the web views use: typed message sends, class and
// selector lookup, conversions between native values and Foundation
// objects, ownership, the run-time class builder, blocks, dispatch queues,
// main-thread checks, application start-up and one pass of the event loop.
//
// Every conversion accepts nil and treats it as empty. Factory conversions
// return autoreleased objects (+0); `alloc_init` returns +1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/apple/rt.h"
#include "support/fatal.h"

namespace tavun::device::apple {

using rt::BOOL;
using rt::Class;
using rt::id;
using rt::SEL;

Class cls(const char* name);
SEL sel(const char* name);

// The message send through a function type that matches the method exactly.
template <class R = id, class... A>
R send(id receiver, const char* selector, A... args) {
    return reinterpret_cast<R (*)(id, SEL, A...)>(rt::objc_msgSend)(receiver, sel(selector), args...);
}
template <class R = id, class... A>
R send(Class receiver, const char* selector, A... args) {
    return send<R>(reinterpret_cast<id>(receiver), selector, args...);
}

id alloc_init(Class c);

// ---- conversions ----
id nsstring(std::string_view text);
std::string string(id ns_string);
id nsnumber_f64(double v);
id nsnumber_i64(int64_t v);
id nsnumber_u32(uint32_t v);
double f64_of(id number);
int64_t i64_of(id number);
id nsdata(std::string_view bytes);
std::vector<uint8_t> data_bytes(id data);
id nsarray(const std::vector<id>& items);
id nsdict(const std::vector<std::pair<id, id>>& pairs);
std::vector<id> array_items(id array);
std::vector<id> collection_items(id collection);
id dict_get(id dict, id key);
id retain(id object);
void release(id object);
id file_url(std::string_view path);
std::string url_path(id url);
std::string error_text(id error);
// The absolute form of a path: canonical when it resolves, else as given
// when absolute, else joined to the working directory.
std::string absolute_path(std::string_view path);

// ---- dispatch ----
using Task = std::function<void()>;
rt::dispatch_queue_t queue(const char* label);
void on_queue(rt::dispatch_queue_t queue, Task task);
inline rt::dispatch_queue_t main_queue() { return &rt::dispatch_main_q; }
bool is_main_thread();
void wake_main();

// ---- the application and the event loop ----
id ensure_app();
void pump();
// Whether `ensure_app` prepared the application (tests).
bool app_prepared();

// ---- run-time classes ----
struct MethodDesc {
    const char* selector;
    rt::IMP imp;
    const char* types;
};
template <class F>
MethodDesc method(const char* selector, F* fn, const char* types) {
    return {selector, reinterpret_cast<rt::IMP>(fn), types};
}
// Builds the class once per process (see the class registry); a name the
// process already has gives that class unchanged.
Class make_class(const char* name, const char* superclass, const std::vector<MethodDesc>& methods,
                 const std::vector<const char*>& protocols);

// ---- blocks ----
// A closure's heap cell: the closure and its atomic reference count.
template <class F>
struct BlockCell {
    std::atomic<uint32_t> refs{1};
    F fn;
    explicit BlockCell(F f) : fn(std::move(f)) {}
};

// The literal's layout of the Blocks ABI with one captured word.
struct BlockLiteral {
    void* isa;
    int32_t flags;
    int32_t reserved;
    void (*invoke)();
    rt::BlockDescriptorAbi* descriptor;
    void* state;
};
static_assert(sizeof(BlockLiteral) == 40);

namespace block_detail {
rt::BlockDescriptorAbi* descriptor_for(std::type_index type, void (*copy)(void*, const void*),
                                       void (*dispose)(const void*));
template <class F>
void copy_cell(void* dst, const void* src) {
    auto* cell = static_cast<BlockCell<F>*>(static_cast<const BlockLiteral*>(src)->state);
    if (cell->refs.fetch_add(1, std::memory_order_relaxed) == UINT32_MAX) fatal("block closure reference count overflow");
    static_cast<BlockLiteral*>(dst)->state = cell;
}
template <class F>
void dispose_cell(const void* block) {
    auto* cell = static_cast<BlockCell<F>*>(static_cast<const BlockLiteral*>(block)->state);
    if (cell->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cell;
}
template <class F, class R, class... A>
R invoke(BlockLiteral* block, A... args) {
    return static_cast<BlockCell<F>*>(block->state)->fn(args...);
}
template <class Sig>
struct Invoker;
template <class R, class... A>
struct Invoker<R(A...)> {
    template <class F>
    static void (*get())() {
        return reinterpret_cast<void (*)()>(&invoke<F, R, A...>);
    }
};
}  // namespace block_detail

// A heap block whose invoke takes the platform's arguments `Sig` and runs
// the closure; owned by the caller (release it with `rt::Block_release`, or
// hand it to a `NativeBlock`).
template <class Sig, class F>
void* make_block(F fn) {
    using Cell = BlockCell<F>;
    rt::BlockDescriptorAbi* d =
        block_detail::descriptor_for(std::type_index(typeid(Cell)), &block_detail::copy_cell<F>, &block_detail::dispose_cell<F>);
    auto* cell = new Cell(std::move(fn));
    BlockLiteral literal{rt::NSConcreteStackBlock, rt::BLOCK_HAS_COPY_DISPOSE, 0,
                         block_detail::Invoker<Sig>::template get<F>(), d, cell};
    void* heap = rt::Block_copy(&literal);
    if (!heap) fatal("Block_copy failed: out of memory");
    block_detail::dispose_cell<F>(&literal);  // the local reference
    return heap;
}

// Owner of one reference to a heap block.
class NativeBlock {
public:
    explicit NativeBlock(void* block = nullptr) : block_(block) {}
    NativeBlock(NativeBlock&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    NativeBlock& operator=(NativeBlock&& o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~NativeBlock() { rt::Block_release(block_); }
    void* get() const { return block_; }

private:
    void* block_;
};

// A block of two pointer arguments bound to its creating thread: invoking
// it on another thread ends the process; the action runs at most once.
template <class F>
void* block2_local(F action) {
    struct Once {
        F action;
        std::thread::id owner;
        bool ran = false;
        void operator()(void* a, void* b) {
            if (std::this_thread::get_id() != owner) fatal("block invoked on a thread other than its creator's");
            if (ran) return;
            ran = true;
            action(a, b);
        }
    };
    return make_block<void(void*, void*)>(Once{std::move(action), std::this_thread::get_id()});
}

}  // namespace tavun::device::apple
