// tavun_init: the runtime's start on a thread.
#include <mutex>
#include <string>

#include "gc/binding.h"
#include "objects/class_table.h"
#include "runtime/runtime.h"
#include "sandbox/sandbox.h"
#include "support/fatal.h"

namespace tavun::runtime {

namespace {
thread_local bool t_initialised = false;

Pval public_dir_value() { return value::from_str(public_dir()); }
}  // namespace

void init_thread() {
    // Refuses (a collector protocol failure) on a thread whose parent
    // collector has finished; marks the thread as having entered the runtime.
    gc::startup::session::note(gc::startup::session::RUNTIME_INITIALISED);
    t_initialised = true;
    static std::once_flag once;
    std::call_once(once, [] {
        // Running with the sandbox believed on while relative paths still
        // resolve outside the workspace would judge and act on different
        // directories; an unusable workspace stops the start instead.
        if (!sandbox::activate()) {
            std::string root = sandbox::get_sandbox_root().value_or("");
            fatal("Tavun: cannot start: the sandbox workspace TAVUN_SANDBOX_DIR (" + root +
                  ") is not an existing directory that can be entered");
        }
        initialize_app_paths();  // a failure is kept for __PUBLIC__
    });
    objects::set_public_dir_source(public_dir_value);
}

bool thread_initialised() { return t_initialised; }

}  // namespace tavun::runtime
