#include "gc/handles.h"

#include <atomic>
#include <new>
#include <utility>

#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/protocol.h"
#include "gc/proxy_registry.h"
#include "gc/shared_heap.h"
#include "value/pval.h"

namespace tavun::gc::handles {

std::optional<Named> named_resource(Pval v) {
    const uint64_t p = v.payload;
    switch (type_code(v)) {
        case TAVUN_T_STREAM:
            if (p < 4) return std::nullopt;  // no id, or a standard stream
            return Named{p <= 0xFFFFFFFFull ? Kind::STREAM : Kind::SOCKET, p};
        case TAVUN_T_OBJECT:
            if (aux(v) == TAVUN_AUX_KV_HANDLE) return Named{Kind::KV_STORE, p};
            if (aux(v) == TAVUN_AUX_ZIP_ARCHIVE) return Named{Kind::ZIP, p};
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void insert_proxy(Named resource, uint64_t proxy) {
    if (!proxy_registry::insert_handle(static_cast<uint8_t>(resource.kind), resource.id, proxy))
        protocol_failure("duplicate native resource GC proxy");
}

namespace {

using ReleaseFn = decltype(KindOps::release);
using BytesFn = decltype(KindOps::external_bytes);
std::atomic<ReleaseFn> g_release[KIND_COUNT];
std::atomic<BytesFn> g_bytes[KIND_COUNT];

void proxy_release(void* block) {
    auto* proxy = static_cast<Proxy*>(block);
    std::shared_ptr<finalize::Queue>* queue = proxy->queue;
    proxy->queue = nullptr;
    // The native table first, under its own lock; the registry after.
    if (ReleaseFn release = kind_ops(proxy->kind).release) {
        static const std::shared_ptr<finalize::Queue> NO_QUEUE;
        release(proxy->id, queue ? *queue : NO_QUEUE);
    }
    proxy_registry::remove_handle(static_cast<uint8_t>(proxy->kind), proxy->id);
    delete queue;
}

uint64_t proxy_external_bytes(const void* block) {
    const auto* proxy = static_cast<const Proxy*>(block);
    BytesFn bytes = kind_ops(proxy->kind).external_bytes;
    return bytes ? bytes(proxy->id) : 0;
}

}  // namespace

const BlockOps PROXY_OPS{"handle proxy", nullptr, proxy_release, proxy_external_bytes, nullptr};

void install_kind(Kind kind, KindOps ops) {
    auto k = static_cast<unsigned>(kind);
    g_release[k].store(ops.release, std::memory_order_release);
    g_bytes[k].store(ops.external_bytes, std::memory_order_release);
}

KindOps kind_ops(Kind kind) {
    auto k = static_cast<unsigned>(kind);
    return {g_release[k].load(std::memory_order_acquire), g_bytes[k].load(std::memory_order_acquire)};
}

void register_resource(Pval v) {
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (!heap) return;
    std::optional<Named> named = named_resource(v);
    if (!named) return;
    startup::session::check_not_shut_down();
    // The allocation path checks the mutator (present, of this world, world
    // open, not parked) and charges the schedule the block's 24 bytes.
    auto* proxy = static_cast<Proxy*>(alloc_managed(PROXY_OPS, alignof(Proxy), sizeof(Proxy)));
    proxy->queue = new std::shared_ptr<finalize::Queue>(heap->world().finalizer_queue());
    proxy->id = named->id;
    proxy->kind = named->kind;
    insert_proxy(*named, reinterpret_cast<uint64_t>(proxy));
}

}  // namespace tavun::gc::handles
