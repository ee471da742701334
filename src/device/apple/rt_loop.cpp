// The stand-in Blocks runtime, serial dispatch queues, run loops and the
// main queue.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "device/apple/rt.h"
#include "support/fatal.h"

namespace tavun::device::apple::rt {

// ---- Blocks ----

void* NSConcreteStackBlock[32];
// Block_copy and Block_release compare a block's isa with this array's address to recognise a
// counted heap copy; the contents are not read here.
void* NSConcreteMallocBlock[32];
void* NSConcreteGlobalBlock[32];

namespace {
// Counts heap copies, not references: copying a block that is already on the heap leaves it
// unchanged.
std::atomic<size_t> heap_blocks{0};
}

// The caller gets a reference to give back with Block_release. A global block comes back as it is,
// a heap block with one more reference, and any other block as a new heap copy. Null input or a
// failed allocation gives null.
void* Block_copy(const void* block) {
    if (!block) return nullptr;
    auto* src = static_cast<BlockLayout*>(const_cast<void*>(block));
    if (src->isa == NSConcreteGlobalBlock || (src->flags & BLOCK_IS_GLOBAL)) return src;
    if (src->isa == NSConcreteMallocBlock) {
        // The reserved word of a heap block is its reference count.
        std::atomic_ref<int32_t> refs(src->reserved);
        if (refs.fetch_add(1, std::memory_order_relaxed) == INT32_MAX) fatal("Block_copy: reference count overflow");
        return src;
    }
    size_t size = src->descriptor->size;
    auto* dst = static_cast<BlockLayout*>(std::malloc(size));
    if (!dst) return nullptr;
    // The descriptor's size spans the captured variables too, so they move with the header. The
    // header fields are then corrected for the heap before the copy helper sees the block.
    std::memcpy(dst, src, size);
    dst->isa = NSConcreteMallocBlock;
    dst->flags |= BLOCK_NEEDS_FREE;
    dst->reserved = 1;
    heap_blocks.fetch_add(1, std::memory_order_relaxed);
    // Copying bytes does not take ownership of what the block captured; the block's own helper
    // does that, and dispose in Block_release is its counterpart.
    if (src->flags & BLOCK_HAS_COPY_DISPOSE) src->descriptor->copy(dst, src);
    return dst;
}

void Block_release(const void* block) {
    if (!block) return;
    auto* b = static_cast<BlockLayout*>(const_cast<void*>(block));
    if (b->isa != NSConcreteMallocBlock) return;
    std::atomic_ref<int32_t> refs(b->reserved);
    // fetch_sub returns the count before the decrement: with two references the first release sees
    // 2 and returns, the second sees 1 and frees.
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (b->flags & BLOCK_HAS_COPY_DISPOSE) b->descriptor->dispose(b);
    heap_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(b);
}

size_t live_heap_blocks() { return heap_blocks.load(); }

// ---- run loops ----

struct Task {
    void* context;
    dispatch_function_t work;
};

// The lock guards the queue and both flags. stopped and woken stay set until a run consumes them,
// so a stop or wake-up sent before the loop runs is not lost.
struct RunLoop {
    std::mutex lock;
    std::condition_variable signal;
    std::deque<Task> tasks;
    bool stopped = false;
    bool woken = false;
};

const CFStringRef kCFRunLoopDefaultMode = "kCFRunLoopDefaultMode";

// On Linux the first thread's id equals the process id.
bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

namespace {

RunLoop& main_loop() {
    static auto* loop = new RunLoop;  // lives until the process ends
    return *loop;
}

struct ThreadLoop {
    RunLoop* loop = nullptr;
    // A thread's own loop dies with the thread; the main loop is shared and must survive. A thread
    // that never asked for a loop deletes null, which does nothing.
    ~ThreadLoop() {
        if (loop != &main_loop()) delete loop;
    }
};
thread_local ThreadLoop t_loop;

}  // namespace

CFRunLoopRef CFRunLoopGetCurrent() {
    if (!t_loop.loop) t_loop.loop = on_main_thread() ? &main_loop() : new RunLoop;
    return t_loop.loop;
}

CFRunLoopRef CFRunLoopGetMain() { return &main_loop(); }

void run_loop_perform(CFRunLoopRef loop, void* context, dispatch_function_t work) {
    {
        std::lock_guard<std::mutex> g(loop->lock);
        loop->tasks.push_back({context, work});
    }
    loop->signal.notify_all();
}

// Runs the calling thread's loop until it is stopped, woken, past its deadline or, if asked, has
// handled work. With zero seconds it makes one pass over the queue and does not wait.
int32_t CFRunLoopRunInMode(CFStringRef, CFTimeInterval seconds, BOOL return_after_source_handled) {
    RunLoop& loop = *CFRunLoopGetCurrent();
    // The cap of 1e9 seconds keeps the conversion to clock ticks in range, so the 1e10 passed by
    // CFRunLoopRun becomes 1e9. Negative values count as zero.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds > 0 ? (seconds > 1e9 ? 1e9 : seconds) : 0));
    bool handled = false;
    std::unique_lock<std::mutex> g(loop.lock);
    for (;;) {
        if (loop.stopped) {
            loop.stopped = false;
            return kCFRunLoopRunStopped;
        }
        // One pass over what is queued now; work queued by that work waits
        // for the next pass.
        size_t due = loop.tasks.size();
        for (size_t i = 0; i < due && !loop.tasks.empty(); ++i) {
            Task t = loop.tasks.front();
            loop.tasks.pop_front();
            // The task runs unlocked because it may queue work on, stop or wake this same loop,
            // and each of those takes the lock.
            g.unlock();
            t.work(t.context);
            g.lock();
            handled = true;
        }
        if (handled && return_after_source_handled) return kCFRunLoopRunHandledSource;
        if (loop.woken) {
            loop.woken = false;
            if (seconds > 0) return handled ? kCFRunLoopRunHandledSource : kCFRunLoopRunTimedOut;
        }
        if (std::chrono::steady_clock::now() >= deadline) return kCFRunLoopRunTimedOut;
        // The predicate is tested under the lock before sleeping, so work queued since the pass
        // above is picked up at once.
        loop.signal.wait_until(g, deadline,
                               [&] { return loop.stopped || loop.woken || !loop.tasks.empty(); });
    }
}

void CFRunLoopRun() {
    while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, NO) != kCFRunLoopRunStopped) {
    }
}

void CFRunLoopStop(CFRunLoopRef loop) {
    {
        std::lock_guard<std::mutex> g(loop->lock);
        loop->stopped = true;
    }
    loop->signal.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef loop) {
    {
        std::lock_guard<std::mutex> g(loop->lock);
        loop->woken = true;
    }
    loop->signal.notify_all();
}

// ---- dispatch queues ----

struct dispatch_queue_s {
    explicit dispatch_queue_s(std::string l, bool is_main = false) : label(std::move(l)), main(is_main) {}
    std::string label;
    bool main;
    std::mutex lock;
    std::condition_variable signal;
    std::deque<Task> tasks;
    bool closing = false;
    bool frees_itself = false;  // released from one of its own tasks
    std::thread worker;
};

dispatch_queue_s dispatch_main_q("com.apple.main-thread", true);

dispatch_queue_t dispatch_get_main_queue() { return &dispatch_main_q; }

const char* dispatch_queue_get_label(dispatch_queue_t queue) { return queue->label.c_str(); }

dispatch_queue_t dispatch_queue_create(const char* label, const void*) {
    auto* q = new dispatch_queue_s(label ? label : "");
    q->worker = std::thread([q] {
        std::unique_lock<std::mutex> g(q->lock);
        for (;;) {
            // Closing does not cut the queue short: tasks already queued still run, and the thread
            // ends once none is left.
            q->signal.wait(g, [&] { return q->closing || !q->tasks.empty(); });
            if (q->tasks.empty()) {  // closing and drained
                if (q->frees_itself) {
                    // The mutex is part of the queue, so it must be unlocked before the delete;
                    // the guard then owns nothing and does not touch freed memory on return.
                    g.unlock();
                    delete q;
                }
                return;
            }
            Task t = q->tasks.front();
            q->tasks.pop_front();
            g.unlock();
            t.work(t.context);
            g.lock();
        }
    });
    return q;
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    if (queue->main) {
        run_loop_perform(&main_loop(), context, work);
        return;
    }
    {
        std::lock_guard<std::mutex> g(queue->lock);
        queue->tasks.push_back({context, work});
    }
    queue->signal.notify_one();
}

namespace {
// Lives on the stack of the thread waiting in dispatch_sync_f, so the worker must not touch it
// once that thread can go on.
struct SyncCall {
    SyncCall(void* c, dispatch_function_t w) : context(c), work(w) {}
    void* context;
    dispatch_function_t work;
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
};
void run_sync(void* p) {
    auto* call = static_cast<SyncCall*>(p);
    call->work(call->context);
    // The lock is held through notify_all, so the waiter cannot return and destroy the call while
    // it is still being signalled.
    std::lock_guard<std::mutex> g(call->lock);
    call->done = true;
    call->signal.notify_all();
}
}  // namespace

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    // Queueing here would wait for a run loop that this very thread has to run, so the work is
    // called directly.
    if (queue->main && on_main_thread()) {
        work(context);
        return;
    }
    SyncCall call(context, work);
    // For the same reason, a task must not call this on its own worker queue: the only thread able
    // to run the work would be waiting for it.
    dispatch_async_f(queue, &call, run_sync);
    std::unique_lock<std::mutex> g(call.lock);
    call.signal.wait(g, [&] { return call.done; });
}

void dispatch_release(dispatch_queue_t queue) {
    if (!queue || queue->main) return;
    if (queue->worker.get_id() == std::this_thread::get_id()) {
        // Released from one of its own tasks: the thread ends by itself once
        // the queue is drained, and frees the queue.
        std::lock_guard<std::mutex> g(queue->lock);
        queue->closing = true;
        queue->frees_itself = true;
        queue->worker.detach();
        return;
    }
    {
        std::lock_guard<std::mutex> g(queue->lock);
        queue->closing = true;
    }
    queue->signal.notify_all();
    // Waits for the queued tasks to finish; the queue can be deleted only after its worker has
    // left it.
    queue->worker.join();
    delete queue;
}

}  // namespace tavun::device::apple::rt
