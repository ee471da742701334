/*
 * Keeps curl handle records in two stores and finds them again from the int value a script holds.
 * register_handle picks the store by whether a collector heap is active, and run_on and
 * close_handle pick it again by the value's tag. A registry record ends in one of two ways, an
 * explicit close or the release of its proxy block, and whichever comes second finds nothing to
 * do. One non-recursive lock guards the registry, so values are traced and records destroyed after
 * it is let go.
 */
#include "curl/handles.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "errors/errors.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/protocol.h"
#include "gc/trace.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::curl {

namespace {

struct Managed {
    Handle handle;
    uint64_t proxy = 0;
    // The heap active at registration. run_on and close_handle compare it with the caller's, so a
    // handle used under another heap is reported as closed or foreign.
    const void* heap = nullptr;
    std::thread::id owner;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<uint64_t, Managed> handles;
    std::unordered_map<uint64_t, uint64_t> test_proxies;
};
// Never destroyed: proxies may be released during process exit.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

std::atomic<uint64_t> g_next_id{FIRST_ID};

// A slot's index is part of the handle's value, so closing empties the slot and never erases it;
// erasing would make later handles name the wrong record.
const support::ScriptLocal<std::vector<std::optional<Handle>>> t_local;

struct ProxyBlock {
    uint64_t id;
};

void proxy_trace(void* block, gc::Tracer& tracer) {
    uint64_t id = static_cast<ProxyBlock*>(block)->id;
    // Callbacks are copied out under the lock and traced after it, so the tracer never runs with
    // the registry locked. A missing record means the handle was closed, and there is nothing to
    // trace.
    std::vector<Pval> values;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        auto it = registry().handles.find(id);
        if (it == registry().handles.end()) return;
        if (it->second.handle.header_callback) values.push_back(*it->second.handle.header_callback);
        if (it->second.handle.write_callback) values.push_back(*it->second.handle.write_callback);
    }
    for (Pval v : values) gc::value_edge(tracer, v);
}

void proxy_release(void* block) {
    uint64_t id = static_cast<ProxyBlock*>(block)->id;
    // Declared outside the locked block, so the record's strings and response are destroyed only
    // after the lock is released.
    std::optional<Managed> gone;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        auto it = registry().handles.find(id);
        // The record goes only if it still belongs to this very block; after close_handle the
        // lookup simply misses.
        if (it == registry().handles.end() || it->second.proxy != reinterpret_cast<uint64_t>(block)) return;
        gone.emplace(std::move(it->second));
        registry().handles.erase(it);
        // Erasing keeps the bucket array, so swapping with an empty map gives that memory back
        // once the last handle is gone.
        if (registry().handles.empty()) std::unordered_map<uint64_t, Managed>().swap(registry().handles);
    }
}

uint64_t proxy_bytes(const void* block) {
    uint64_t id = static_cast<const ProxyBlock*>(block)->id;
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().handles.find(id);
    if (it == registry().handles.end()) return 0;
    const Handle& h = it->second.handle;
    // An estimate from the parts likely to be large, not an exact count: a 20-byte URL and one
    // header of 6 and 3 bytes give sizeof(Handle) + 29.
    uint64_t n = sizeof(Handle) + h.url.size();
    for (const auto& [a, b] : h.headers) n += a.size() + b.size();
    if (h.post_body) n += h.post_body->size();
    if (h.last_response) n += h.last_response->body.size() + h.last_response->header_block.size();
    return n;
}

const gc::BlockOps PROXY_OPS{"curl handle proxy", proxy_trace, proxy_release, proxy_bytes, nullptr};

// The aux marker fills the upper 32 bits and the type code the lower, so one comparison tells a
// registry handle from a plain int.
constexpr uint64_t MARKED_TAG = (uint64_t{TAVUN_AUX_CURL_HANDLE} << 32) | TAVUN_T_INT;

[[noreturn]] void bad_handle(const char* fn) {
    errors::throw_error("TypeError", std::string(fn) + "(): Argument #1 ($handle) must be of type CurlHandle");
}
[[noreturn]] void closed_handle(const char* fn) {
    errors::throw_error("TypeError", std::string(fn) + "(): CurlHandle is closed or belongs to another GC heap");
}

// 0 found and ran, 1 closed or foreign registry handle, 2 not a handle.
int run_on(Pval v, const std::function<void(Handle&)>& op) {
    if (v.tag == MARKED_TAG) {
        const void* heap = gc::allocation::active_heap_core();
        if (!heap) return 1;
        std::lock_guard<std::mutex> g(registry().lock);
        auto it = registry().handles.find(v.payload);
        if (it == registry().handles.end() || it->second.heap != heap) return 1;
        // The operation runs with the registry locked, so it must not call anything here that
        // takes the lock again, such as register_handle or close_handle.
        op(it->second.handle);
        return 0;
    }
    if (tavun::type_code(v) != TAVUN_T_INT) return 2;
    int64_t i = static_cast<int64_t>(v.payload);
    // Compared as signed, so negative ints are refused before the subtraction. For example, 2^42 +
    // 3 gives index 3, while 2^42 - 1 is not a handle.
    if (i < static_cast<int64_t>(LOCAL_BASE)) return 2;
    uint64_t index = static_cast<uint64_t>(i) - LOCAL_BASE;
    if (index >= t_local->size() || !(*t_local)[index]) return 2;
    op(*(*t_local)[index]);
    return 0;
}

}  // namespace

Pval register_handle(Handle record) {
    const void* heap = gc::allocation::active_heap_core();
    if (!heap) {
        t_local->emplace_back(std::move(record));
        return value::integer(static_cast<int64_t>(LOCAL_BASE + t_local->size() - 1));
    }
    uint64_t id = g_next_id.fetch_add(1);
    // Ids are never reused, so a stale value cannot reach a newer handle, and this bound keeps
    // them positive as signed 64-bit ints.
    if (id >= (uint64_t{1} << 63) - 1) gc::protocol_failure("cURL handle IDs exhausted");
    // Allocated before the lock is taken: proxy_trace and proxy_release lock the registry too, and
    // would deadlock if the allocation ran them.
    auto* proxy = static_cast<ProxyBlock*>(gc::alloc_managed(PROXY_OPS, alignof(ProxyBlock), sizeof(ProxyBlock)));
    proxy->id = id;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        registry().handles.emplace(
            id, Managed{std::move(record), reinterpret_cast<uint64_t>(proxy), heap, std::this_thread::get_id()});
    }
    return Pval{id, MARKED_TAG};
}

void with_handle(Pval handle, const char* fn, const std::function<void(Handle&)>& op) {
    // Errors are raised from the result code, after run_on has returned and dropped the lock.
    int r = run_on(handle, op);
    if (r == 1) closed_handle(fn);
    if (r == 2) bad_handle(fn);
}

bool try_with_handle(Pval handle, const std::function<void(Handle&)>& op) { return run_on(handle, op) == 0; }

void close_handle(Pval v, const char* fn) {
    if (v.tag == MARKED_TAG) {
        // Outlives the lock guard below, so the record is destroyed unlocked. The proxy block
        // stays until the collector frees it.
        std::optional<Managed> gone;
        const void* heap = gc::allocation::active_heap_core();
        bool found = false;
        if (heap) {
            std::lock_guard<std::mutex> g(registry().lock);
            auto it = registry().handles.find(v.payload);
            if (it != registry().handles.end() && it->second.heap == heap) {
                gone.emplace(std::move(it->second));
                registry().handles.erase(it);
                found = true;
            }
        }
        if (!found) closed_handle(fn);
        return;
    }
    bool ok = false;
    if (tavun::type_code(v) == TAVUN_T_INT && static_cast<int64_t>(v.payload) >= static_cast<int64_t>(LOCAL_BASE)) {
        uint64_t index = v.payload - LOCAL_BASE;
        if (index < t_local->size() && (*t_local)[index]) {
            (*t_local)[index].reset();
            ok = true;
        }
    }
    if (!ok) bad_handle(fn);
}

uint64_t proxy_of(Pval v) {
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().handles.find(v.payload);
    if (it != registry().handles.end()) return it->second.proxy;
    // Real records win; a test entry is seen only for an id with no live handle.
    auto t = registry().test_proxies.find(v.payload);
    return t == registry().test_proxies.end() ? 0 : t->second;
}

void set_handle_proxy(uint64_t id, uint64_t proxy) {
    std::lock_guard<std::mutex> g(registry().lock);
    registry().test_proxies[id] = proxy;
}
void remove_handle_proxy(uint64_t id) {
    std::lock_guard<std::mutex> g(registry().lock);
    registry().test_proxies.erase(id);
}
uint64_t handle_proxy(uint64_t id) { return proxy_of(Pval{id, MARKED_TAG}); }

void publish_callbacks(std::vector<Pval>& out) {
    // Found, never made: a publication may run while the thread ends.
    const std::vector<std::optional<Handle>>* local = t_local.find();
    if (!local) return;
    // Registry handles are not listed here, since their proxy blocks trace the callbacks. Closed
    // slots are empty and skipped.
    for (const auto& h : *local) {
        if (!h) continue;
        if (h->header_callback) out.push_back(*h->header_callback);
        if (h->write_callback) out.push_back(*h->write_callback);
    }
}

}  // namespace tavun::curl
