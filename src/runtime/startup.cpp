// tavun_init: the runtime's start on a thread.
#include <unistd.h>

#include "gc/binding.h"
#include "objects/class_table.h"
#include "runtime/runtime.h"

namespace tavun::runtime {

const std::string& sandbox_dir();  // paths.cpp

namespace {
thread_local bool t_initialised = false;

Pval public_dir_value() { return value::from_str(public_dir()); }
}  // namespace

void init_thread() {
    // Refuses (a collector protocol failure) on a thread whose parent
    // collector has finished; marks the thread as having entered the runtime.
    gc::startup::session::note(gc::startup::session::RUNTIME_INITIALISED);
    t_initialised = true;
    const std::string& sandbox = sandbox_dir();
    if (!sandbox.empty()) {
        if (::chdir(sandbox.c_str()) != 0) {
            // An unusable sandbox directory leaves the working directory as it is.
        }
    }
    objects::set_public_dir_source(public_dir_value);
    try {
        (void)public_dir();  // resolved once; a failure is kept for __PUBLIC__
    } catch (...) {
    }
}

bool thread_initialised() { return t_initialised; }

}  // namespace tavun::runtime
