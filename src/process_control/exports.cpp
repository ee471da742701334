// Exported entry points of the process built-ins; each runs its C++ body
// inside errors::boundary, so a raised error becomes a PHP throw only after
// the body's locals are gone.
#include <unistd.h>

#include <string>

#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "process_control/host.h"
#include "process_control/process.h"
#include "process_control/process_control.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;
namespace pc = tavun::process_control;

extern "C" {

TAVUN_API Pval tavun_fn_exec(Pval command, Pval output) {
    return errors::boundary([&] { return pc::exec(command, output); });
}
TAVUN_API Pval tavun_fn_system(Pval command) {
    return errors::boundary([&] { return pc::system(command); });
}
TAVUN_API Pval tavun_fn_passthru(Pval command) {
    return errors::boundary([&] { return pc::passthru(command); });
}
TAVUN_API Pval tavun_fn_shell_exec(Pval command) {
    return errors::boundary([&] { return pc::shell_exec(command); });
}

}  // extern "C"

// ---- environment and host ------------------------------------------------

namespace {

Pval text(const std::string& s) {
    return gc::with_native_borrow([&] { return value::from_str(s); });
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_fn_getenv(Pval name, Pval) {
    return errors::boundary([&] { return pc::getenv(name); });
}
TAVUN_API Pval tavun_fn_putenv(Pval setting) {
    return errors::boundary([&] { return pc::putenv(setting); });
}
TAVUN_API Pval tavun_fn_php_uname(Pval mode) {
    return errors::boundary([&] { return text(pc::php_uname(mode)); });
}
TAVUN_API Pval tavun_fn_php_sapi_name(void) {
    return errors::boundary([&] { return text(errors::serving_request() ? "cli-server" : "cli"); });
}
TAVUN_API Pval tavun_fn_get_current_user(void) {
    return errors::boundary([&] { return text(pc::current_user()); });
}
TAVUN_API Pval tavun_fn_getmypid(void) { return value::integer(::getpid()); }
TAVUN_API Pval tavun_fn_getmyuid(void) { return value::integer(::getuid()); }
TAVUN_API Pval tavun_fn_getmygid(void) { return value::integer(::getgid()); }
TAVUN_API Pval tavun_fn_getmyinode(void) { return value::integer(pc::my_inode()); }
TAVUN_API Pval tavun_fn_getrusage(Pval) {
    return errors::boundary([&] { return pc::getrusage(); });
}
TAVUN_API Pval tavun_system_get_architecture(void) {
    return errors::boundary([&] { return text("x86_64"); });
}
TAVUN_API Pval tavun_system_get_cpu_count(void) { return value::integer(pc::cpu_count()); }
TAVUN_API Pval tavun_system_get_total_memory(void) { return value::integer(17179869184LL); }
TAVUN_API Pval tavun_system_monotonic_time_micros(void) { return value::integer(pc::monotonic_micros()); }
TAVUN_API Pval tavun_host_php_os(bool family) {
    return errors::boundary([&] { return text(pc::host_php_os(family)); });
}

// No native frame with a destructor is live when the marker is thrown or
// the process ends.
TAVUN_API void tavun_fn_exit(Pval status) {
    int code = 0;
    if (type_code(status) == TAVUN_T_INT) {
        code = static_cast<int32_t>(static_cast<uint32_t>(value::int_of(status)));
    } else if (value::is_string(status)) {
        tavun_echo(status);
    }
    if (errors::serving_request())
        errors::raise(Pval{static_cast<uint64_t>(static_cast<uint32_t>(code)), make_tag(TAVUN_T_INT, 0x4558)});
    tavun_shutdown();
    errors::end_process_now(code);
}

}  // extern "C"

// ---- programs run directly ----------------------------------------------

extern "C" {

TAVUN_API Pval tavun_fn_process_run(Pval command, Pval args, Pval options) {
    return errors::boundary([&] { return pc::process_run(command, args, options); });
}
TAVUN_API Pval tavun_fn_process_spawn(Pval command, Pval args, Pval options) {
    return errors::boundary([&] { return pc::process_spawn(command, args, options); });
}
TAVUN_API Pval tavun_fn_process_info(Pval) {
    return errors::boundary([&] { return pc::process_info(); });
}
TAVUN_API Pval tavun_fn_process_signal(Pval, Pval) {
    return errors::boundary([&] { return pc::process_signal(); });
}

}  // extern "C"
