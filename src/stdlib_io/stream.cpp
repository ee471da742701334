#include "stdlib_io/stream.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>

#include "errors/errors.h"
#include "gc/handles.h"
#include "gc/parked_call.h"
#include "support/saturating.h"
#include "value/pval.h"

namespace tavun::stdlib_io {

uint64_t Stream::buffer_capacity() const {
    uint64_t a = pushback.capacity(), b = content.capacity();
    return sat_add(a, b);
}

void release_proxy_stream(uint64_t id, const std::shared_ptr<gc::finalize::Queue>&) { close_stream(id); }

uint64_t proxy_stream_bytes(uint64_t id) {
    std::lock_guard<std::mutex> g(table_lock());
    const StreamMap& t = stream_table();
    auto it = t.find(id);
    if (it == t.end()) return 0;
    // The estimate kept beside the stream: the stream itself may be in
    // another thread's hands, and this runs under the heap lock.
    uint64_t c = it->second->capacity.load(std::memory_order_relaxed);
    return sat_add(64, c);
}

StreamSlot::~StreamSlot() { release_stream(stream); }

namespace {
// The calling thread's last look-up. Ids are never reused, so a cached entry
// that is not closed is the table's entry of that id.
thread_local uint64_t t_last_id = 0;
thread_local std::weak_ptr<StreamSlot> t_last_slot;
}  // namespace

std::shared_ptr<StreamSlot> find_stream(uint64_t id) {
    if (id >= SOCKET_IDS) return nullptr;
    if (id == t_last_id) {
        std::shared_ptr<StreamSlot> cached = t_last_slot.lock();
        if (cached && !cached->closed.load(std::memory_order_acquire)) return cached;
    }
    std::shared_ptr<StreamSlot> found;
    {
        std::lock_guard<std::mutex> g(table_lock());
        StreamMap& t = stream_table();
        auto it = t.find(id);
        if (it == t.end()) return nullptr;
        found = it->second;
    }
    t_last_id = id;
    t_last_slot = found;
    return found;
}

StreamGuard::StreamGuard(std::shared_ptr<StreamSlot> slot) : slot_(std::move(slot)) {
    if (!slot_->lock.try_lock()) gc::allocation::parked_call([this] { slot_->lock.lock(); });
}

StreamGuard::~StreamGuard() {
    slot_->capacity.store(slot_->stream.buffer_capacity(), std::memory_order_relaxed);
    slot_->lock.unlock();
}

namespace {

StreamMap* make_table() {
    auto* t = new StreamMap;
    Stream in, out, err;
    in.kind = StreamKind::Stdin;
    in.readable = true;
    out.kind = StreamKind::Stdout;
    out.writable = true;
    err.kind = StreamKind::Stderr;
    err.writable = true;
    t->emplace(1, std::make_shared<StreamSlot>(std::move(in)));
    t->emplace(2, std::make_shared<StreamSlot>(std::move(out)));
    t->emplace(3, std::make_shared<StreamSlot>(std::move(err)));
    return t;
}

// The id counter and its mutex (taken before the table lock).
std::mutex g_counter_lock;
uint64_t g_next_id = 4;

}  // namespace

std::mutex& table_lock() {
    static auto* m = new std::mutex;
    return *m;
}

StreamMap& stream_table() {
    // Never destroyed: streams may be released by a collection during exit.
    static StreamMap* t = make_table();
    return *t;
}

void release_stream(Stream& stream) {
    if (stream.kind == StreamKind::File && stream.fd >= 0) {
        ::close(stream.fd);
        stream.fd = -1;
    }
    std::vector<uint8_t>().swap(stream.content);
    pushback_clear(stream);
}

Pval register_stream(Stream stream) {
    uint64_t id;
    auto slot = std::make_shared<StreamSlot>(std::move(stream));
    slot->capacity.store(slot->stream.buffer_capacity(), std::memory_order_relaxed);
    std::shared_ptr<StreamSlot> replaced;
    {
        std::lock_guard<std::mutex> counter(g_counter_lock);
        id = g_next_id++;
        std::lock_guard<std::mutex> g(table_lock());
        std::shared_ptr<StreamSlot>& entry = stream_table()[id];
        replaced = std::move(entry);
        if (replaced) replaced->closed.store(true, std::memory_order_release);
        entry = std::move(slot);
    }
    replaced.reset();
    Pval handle = stream_handle(id);
    gc::handles::register_resource(handle);
    return handle;
}

bool close_stream(uint64_t id) {
    std::shared_ptr<StreamSlot> removed;
    {
        std::lock_guard<std::mutex> g(table_lock());
        StreamMap& t = stream_table();
        auto it = t.find(id);
        if (it == t.end()) return false;
        removed = std::move(it->second);
        removed->closed.store(true, std::memory_order_release);
        t.erase(it);
    }
    // Released here unless an operation of another thread still holds the
    // entry; then its descriptor is closed when that operation ends, never
    // under a read that is still using it.
    removed.reset();
    return true;
}

bool stream_is_open(uint64_t id) {
    std::lock_guard<std::mutex> g(table_lock());
    return stream_table().count(id) != 0;
}


Pval tmpfile() {
    Stream s;
    s.kind = StreamKind::Memory;
    s.readable = true;
    s.writable = true;
    return register_stream(std::move(s));
}

bool fclose(Pval stream) {
    if (type_code(stream) != TAVUN_T_STREAM)
        errors::throw_error("TypeError", "fclose(): supplied resource is not a valid stream resource");
    if (stream.payload >= SOCKET_IDS) {
        bool (*close)(uint64_t) = socket_io().close;
        return close && close(stream.payload);
    }
    return close_stream(stream.payload);
}

Pval fn_fclose(Pval stream) { return value::boolean(fclose(stream)); }

}  // namespace tavun::stdlib_io
