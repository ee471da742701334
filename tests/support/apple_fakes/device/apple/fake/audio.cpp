// Fake AudioToolbox (an input queue fed by a thread of its own; ExtAudioFile
// writing what it is given after a small header) and CoreAudio's property
// query. Script: "aq.new.status", "aq.start.status", "aq.alloc.fail" (how
// many allocations fail), "aq.feed", "aq.period_ms", "aq.sample";
// "eaf.create.status", "eaf.prop.status", "eaf.write.status" with
// "eaf.write.fail_at" (the failing write, 1-based; 0 every write),
// "ca.status" and "ca.input" (the default input device).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "device/apple/audio.h"
#include "device/apple/fake/device_fakes.h"
#include "../../../../eventually.h"  // the hang bound
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

namespace au = tavun::device::apple::audio;
using rt::BOOL;
using Callback = void (*)(void*, void*, au::QueueBuffer*, const void*, uint32_t, const void*);

// The lock guards free and stopping, which the caller's threads share with the feeder. The queue's
// own fed count is touched by the feeder alone. Buffers belong to all, while free only lends them
// out, oldest first.
struct Queue {
    au::StreamFormat format;
    Callback callback;
    void* user;
    std::mutex lock;
    std::condition_variable cv;
    std::deque<au::QueueBuffer*> free;
    std::vector<au::QueueBuffer*> all;
    bool stopping = false;
    std::thread feeder;
    int64_t fed = 0;
};

// Totals over the queues of the process, under a lock of their own, so they can still be read
// after a queue has been disposed.
struct Fed {
    std::mutex lock;
    std::condition_variable cv;
    int64_t fed = 0;
    size_t queues = 0;
};
Fed& fed() {
    // Not deleted, so a thread still running at process exit finds the mutex alive.
    static Fed* f = new Fed;  // for the process
    return *f;
}

std::string fmt(const au::StreamFormat& f) {
    return "rate " + std::to_string(static_cast<long>(f.sample_rate)) + " id " + std::to_string(f.format_id) +
           " flags " + std::to_string(f.format_flags) + " bpp " + std::to_string(f.bytes_per_packet) + " fpp " +
           std::to_string(f.frames_per_packet) + " bpf " + std::to_string(f.bytes_per_frame) + " ch " +
           std::to_string(f.channels) + " bits " + std::to_string(f.bits);
}

int32_t new_input(const au::StreamFormat* format, void* callback, void* user, void* loop, const void* mode,
                  uint32_t flags, void** out) {
    record("AudioQueueNewInput " + fmt(*format) + (loop || mode ? " with loop" : "") + " flags " + std::to_string(flags));
    // A scripted failure returns before anything is allocated or counted, and leaves *out
    // untouched.
    if (int64_t s = number("aq.new.status")) return static_cast<int32_t>(s);
    auto* q = new Queue{*format, reinterpret_cast<Callback>(callback), user, {}, {}, {}, {}, false, {}, 0};
    *out = q;
    std::lock_guard<std::mutex> g(fed().lock);
    ++fed().queues;
    return 0;
}

int32_t allocate(void* queue, uint32_t bytes, au::QueueBuffer** out) {
    record("AudioQueueAllocateBuffer " + std::to_string(bytes));
    // Counts down: with 2 scripted, the first two allocations fail and the third succeeds.
    int64_t fails = number("aq.alloc.fail");
    if (fails > 0) {
        set("aq.alloc.fail", fails - 1);
        return -108;
    }
    auto* q = static_cast<Queue*>(queue);
    auto* b = new au::QueueBuffer{bytes, new uint8_t[bytes], 0, nullptr, 0, nullptr, 0};
    q->all.push_back(b);
    *out = b;
    return 0;
}

int32_t enqueue(void* queue, au::QueueBuffer* buffer, uint32_t, const void*) {
    auto* q = static_cast<Queue*>(queue);
    std::lock_guard<std::mutex> g(q->lock);
    q->free.push_back(buffer);
    q->cv.notify_all();
    return 0;
}

// Hands out at most one filled buffer per period until "aq.feed" buffers have gone out, then idles
// until stop() sets stopping. The limit is read again on each round in which a buffer is free, so
// raising it restarts a running queue.
void feed(Queue* q, int64_t period_ms, int16_t sample) {
    std::unique_lock<std::mutex> g(q->lock);
    while (!q->stopping) {
        // The predicate looks only at stopping, so the notification from enqueue does not shorten
        // the period, while stop() ends the wait at once.
        q->cv.wait_for(g, std::chrono::milliseconds(period_ms), [&] { return q->stopping; });
        if (q->stopping || q->free.empty() || q->fed >= number("aq.feed")) continue;
        au::QueueBuffer* b = q->free.front();
        q->free.pop_front();
        auto* s = static_cast<int16_t*>(b->data);
        // Samples are two bytes, hence the halved capacity: a 4096 byte buffer takes 2048 of them.
        for (uint32_t i = 0; i < b->capacity / 2; ++i) s[i] = sample;
        b->byte_size = b->capacity;
        ++q->fed;
        // The callback may enqueue the buffer again, which takes this same non-recursive lock, so
        // holding it here would deadlock.
        g.unlock();
        // The packet count is bytes divided by bytes per frame, 4096 / 2 = 2048, so the format
        // must have a non-zero frame size.
        q->callback(q->user, q, b, nullptr, b->byte_size / q->format.bytes_per_frame, nullptr);
        {
            // Counted after the callback returns, so when wait_fed() succeeds the callbacks for
            // those buffers have finished.
            std::lock_guard<std::mutex> f(fed().lock);
            ++fed().fed;
            fed().cv.notify_all();
        }
        g.lock();
    }
}

// Call it once per queue: assigning over a running feeder would end the process. On a scripted
// failure no thread exists, which stop() allows for. Period and sample value are read here and
// stay fixed for the run.
int32_t start(void* queue, const void*) {
    record("AudioQueueStart");
    if (int64_t s = number("aq.start.status")) return static_cast<int32_t>(s);
    auto* q = static_cast<Queue*>(queue);
    q->feeder = std::thread(feed, q, number("aq.period_ms", 1),
                            static_cast<int16_t>(number("aq.sample", 1000)));
    return 0;
}

// Once this returns no more callbacks come, whichever flag was passed. It must not be called from
// the callback, as the feeder would then join itself.
int32_t stop(void* queue, BOOL immediate) {
    record(std::string("AudioQueueStop ") + (immediate ? "immediate" : "later"));
    auto* q = static_cast<Queue*>(queue);
    {
        // The block ends before the join because the feeder needs the lock to see stopping and
        // leave its loop.
        std::lock_guard<std::mutex> g(q->lock);
        q->stopping = true;
        q->cv.notify_all();
    }
    if (q->feeder.joinable()) q->feeder.join();
    return 0;
}

int32_t dispose(void* queue, BOOL immediate) {
    record(std::string("AudioQueueDispose ") + (immediate ? "immediate" : "later"));
    auto* q = static_cast<Queue*>(queue);
    // The feeder must be joined before its buffers are freed. The record therefore shows an
    // AudioQueueStop after each AudioQueueDispose.
    stop(queue, immediate);
    for (au::QueueBuffer* b : q->all) {
        delete[] static_cast<uint8_t*>(b->data);
        delete b;
    }
    delete q;
    std::lock_guard<std::mutex> g(fed().lock);
    --fed().queues;
    return 0;
}

struct File {
    int fd;
    int64_t writes = 0;
};

int32_t file_create(const void* url, uint32_t type, const au::StreamFormat* format, const void* layout, uint32_t flags,
                    void** out) {
    std::string path = string_of(send<rt::id>(static_cast<rt::id>(const_cast<void*>(url)), "path"));
    record("ExtAudioFileCreateWithURL " + path + " type " + std::to_string(type) + " " + fmt(*format) +
           (layout ? " layout" : "") + " flags " + std::to_string(flags));
    if (int64_t s = number("eaf.create.status")) return static_cast<int32_t>(s);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The failure returns in this function leave *out unset, so there is no file for the caller to
    // dispose.
    if (fd < 0) return -43;
    if (::write(fd, "fake-m4a\n", 9) != 9) {
        ::close(fd);
        return -36;
    }
    *out = new File{fd};
    return 0;
}

// Reads the data as a StreamFormat whatever the property or size, so the caller must pass one.
int32_t file_set(void*, uint32_t property, uint32_t size, const void* data) {
    record("ExtAudioFileSetProperty " + std::to_string(property) + " size " + std::to_string(size) + " " +
           fmt(*static_cast<const au::StreamFormat*>(data)));
    return static_cast<int32_t>(number("eaf.prop.status"));
}

int32_t file_write(void* file, uint32_t frames, const au::BufferList* list) {
    auto* f = static_cast<File*>(file);
    ++f->writes;
    record("ExtAudioFileWrite frames " + std::to_string(frames) + " buffers " + std::to_string(list->count) + " ch " +
           std::to_string(list->buffer.channels) + " bytes " + std::to_string(list->buffer.byte_size));
    int64_t status = number("eaf.write.status"), at = number("eaf.write.fail_at");
    // The write is counted before this test, which makes fail_at 1-based: with 3, writes one and
    // two reach the file and the third fails. With 0 they all fail.
    if (status && (at == 0 || at == f->writes)) return static_cast<int32_t>(status);
    // Writes the first buffer of the list only, and treats a short write as a failure.
    if (::write(f->fd, list->buffer.data, list->buffer.byte_size) != static_cast<ssize_t>(list->buffer.byte_size))
        return -36;
    return 0;
}

int32_t file_dispose(void* file) {
    record("ExtAudioFileDispose");
    auto* f = static_cast<File*>(file);
    ::close(f->fd);
    delete f;
    return 0;
}

int32_t property_data(uint32_t object, const void* address, uint32_t qualifier_size, const void*, uint32_t* size,
                      void* data) {
    // The address is read as three 32-bit values: selector, scope and element.
    const auto* a = static_cast<const uint32_t*>(address);
    record("AudioObjectGetPropertyData " + std::to_string(object) + " " + std::to_string(a[0]) + " " +
           std::to_string(a[1]) + " " + std::to_string(a[2]) + " qualifier " + std::to_string(qualifier_size) +
           " size " + std::to_string(*size));
    if (int64_t s = number("ca.status")) return static_cast<int32_t>(s);
    *static_cast<uint32_t*>(data) = static_cast<uint32_t>(number("ca.input"));
    return 0;
}

// Turns a function of whatever signature into the plain pointer that Symbols takes. The compiler
// does not check the signature, so it must match what the caller casts back to.
template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

}  // namespace

// Waits for the total over all queues, not for one of them, and returns false if the bound passes
// first. With "aq.feed" at 0 it returns true at once.
bool wait_fed() {
    int64_t want = number("aq.feed");
    std::unique_lock<std::mutex> g(fed().lock);
    // Up to the hang bound: a loaded machine may take seconds to feed it.
    return fed().cv.wait_for(g, tavun_test::HANG_BOUND, [&] { return fed().fed >= want; });
}

// Counts queues created and not yet disposed, so 0 after a test means each one was given back.
size_t input_queues() {
    std::lock_guard<std::mutex> g(fed().lock);
    return fed().queues;
}

// Clears only the shared total. A queue that has reached its own limit stays idle, so start a new
// queue or raise "aq.feed" before waiting again.
void reset_fed() {
    std::lock_guard<std::mutex> g(fed().lock);
    fed().fed = 0;
}

void install_audio_toolbox(Symbols& s) {
    s.add("AudioQueueNewInput", fn(new_input));
    s.add("AudioQueueAllocateBuffer", fn(allocate));
    s.add("AudioQueueEnqueueBuffer", fn(enqueue));
    s.add("AudioQueueStart", fn(start));
    s.add("AudioQueueStop", fn(stop));
    s.add("AudioQueueDispose", fn(dispose));
    s.add("ExtAudioFileCreateWithURL", fn(file_create));
    s.add("ExtAudioFileSetProperty", fn(file_set));
    s.add("ExtAudioFileWrite", fn(file_write));
    s.add("ExtAudioFileDispose", fn(file_dispose));
}

void install_core_audio(Symbols& s) { s.add("AudioObjectGetPropertyData", fn(property_data)); }

}  // namespace tavun::device::apple::fake
