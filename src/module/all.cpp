// The one list of every module record, and the walk that hands each part of
// a record to the subsystem that runs it.
#include <mutex>

#include "arena/arena.h"
#include "fiber/carried.h"
#include "gc/handles.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "gc/shutdown.h"
#include "module/module.h"

namespace tavun {
namespace curl { extern const module::Module MODULE; }
namespace db { extern const module::Module MODULE; }
namespace device { extern const module::Module MODULE; }
namespace diag { extern const module::Module MODULE; }
namespace net { extern const module::Module MODULE; }
namespace objects { extern const module::Module MODULE; }
namespace output { extern const module::Module MODULE; }
namespace runtime { extern const module::Module MODULE; }
namespace stdlib_io { extern const module::Module MODULE; }
namespace stdlib_more { extern const module::Module MODULE; }
namespace storage { extern const module::Module MODULE; }
namespace ui { extern const module::Module MODULE; }
namespace webview { extern const module::Module MODULE; }
namespace xml { extern const module::Module MODULE; }
namespace zip { extern const module::Module MODULE; }
}  // namespace tavun

namespace tavun::module {

namespace {

// Every module of the runtime that contributes to the whole; a new module
// adds its record here (declared in its own module.cpp). The place in this
// list decides nothing: every part runs by its order key.
const Module* const ALL[] = {
    &curl::MODULE,
    &db::MODULE,
    &device::MODULE,
    &diag::MODULE,
    &net::MODULE,
    &objects::MODULE,
    &output::MODULE,
    &runtime::MODULE,
    &stdlib_io::MODULE,
    &stdlib_more::MODULE,
    &storage::MODULE,
    &ui::MODULE,
    &webview::MODULE,
    &xml::MODULE,
    &zip::MODULE,
};

// Hands the collector, shutdown, request and carry parts of one record to
// their subsystems.
void register_runtime_parts(const Module& m) {
    for (const RootSource& s : m.root_sources) gc::register_root_source(s);
    for (const HeapRootSource& s : m.heap_root_sources) gc::collect::register_heap_roots(s);
    for (const NativeBytesSource& s : m.native_bytes) gc::collect::register_native_bytes(s);
    for (const ShutdownStage& s : m.shutdown_stages) gc::shutdown::register_stage(s);
    for (const ResourceKind& k : m.resource_kinds) gc::register_resource_kind(k);
    for (const RequestHook& h : m.request_hooks) arena::register_request_hook(h);
    for (const ThreadCarry& c : m.thread_carry) fiber::register_carrier(c);
}

}  // namespace

std::span<const Module* const> all() { return ALL; }

// Registration runs once, before the first publication (publication and
// start-up call this); the registries it fills publish each new list with
// one atomic store, so a reader that runs meanwhile sees a complete list.
void ensure_registered() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const Module* m : ALL) register_runtime_parts(*m);
    });
}

}  // namespace tavun::module
