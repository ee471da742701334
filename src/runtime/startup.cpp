// tavun_init: the runtime's start on a thread.
#include <atomic>
#include <mutex>
#include <string>

#include "gc/binding.h"
#include "runtime/runtime.h"
#include "sandbox/sandbox.h"

namespace tavun::runtime {

namespace {
thread_local bool t_initialised = false;
// Set once the first thread's start has computed the application root.
std::atomic<bool> g_started{false};
}  // namespace

Pval public_dir_constant() {
    if (!g_started.load(std::memory_order_acquire)) return Pval{0, TAVUN_T_NULL};
    return value::from_str(public_dir());
}

void init_thread() {
    // Refuses (a collector protocol failure) on a thread whose parent
    // collector has finished; marks the thread as having entered the runtime.
    gc::startup::session::note(gc::startup::session::RUNTIME_INITIALISED);
    t_initialised = true;
    static std::once_flag once;
    std::call_once(once, [] {
        // Relative paths resolve inside the workspace from the start. A
        // workspace that cannot be entered leaves the working directory as
        // it is: the checks still judge every path by where it lands.
        (void)sandbox::activate();
        initialize_app_paths();  // a failure is kept for __PUBLIC__
    });
    g_started.store(true, std::memory_order_release);
}

bool thread_initialised() { return t_initialised; }

}  // namespace tavun::runtime
