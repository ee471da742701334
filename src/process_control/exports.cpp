// Exported entry points of the process built-ins: the entries of the table
// include/tavun/fn/process_control.def, each running its work inside
// errors::boundary, so a raised error becomes a PHP throw only after the
// work's locals are gone, and the host entries that are not built-ins.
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

namespace tavun::process_control {

namespace {

Pval text(const std::string& s) {
    return gc::with_native_borrow([&] { return value::from_str(s); });
}

}  // namespace

Pval php_uname_builtin(Pval mode) { return text(php_uname(mode)); }
Pval php_sapi_name_builtin() { return text(errors::serving_request() ? "cli-server" : "cli"); }
Pval current_user_builtin() { return text(current_user()); }
Pval getrusage_builtin(Pval) { return getrusage(); }
Pval process_info_builtin(Pval) { return process_info(); }
Pval process_signal_builtin(Pval, Pval) { return process_signal(); }

}  // namespace tavun::process_control

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/process_control.def"
#include "tavun/rows_end.h"

}  // extern "C"

// ---- host facts that are not built-ins -----------------------------------

extern "C" {

TAVUN_API Pval tavun_fn_getmypid(void) { return value::integer(::getpid()); }
TAVUN_API Pval tavun_fn_getmyuid(void) { return value::integer(::getuid()); }
TAVUN_API Pval tavun_fn_getmygid(void) { return value::integer(::getgid()); }
TAVUN_API Pval tavun_fn_getmyinode(void) { return value::integer(pc::my_inode()); }
TAVUN_API Pval tavun_system_get_architecture(void) {
    return errors::boundary([&] { return pc::text("x86_64"); });
}
TAVUN_API Pval tavun_system_get_cpu_count(void) { return value::integer(pc::cpu_count()); }
TAVUN_API Pval tavun_system_get_total_memory(void) { return value::integer(17179869184LL); }
TAVUN_API Pval tavun_system_monotonic_time_micros(void) { return value::integer(pc::monotonic_micros()); }
TAVUN_API Pval tavun_host_php_os(bool family) {
    return errors::boundary([&] { return pc::text(pc::host_php_os(family)); });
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
