// process_control/host: the environment (getenv, putenv through the one
// environment lock), host facts answered from fixed values and environment
// variables (php_uname, the user, the PHP_OS names), process ids, getrusage
// and the system_* facts.
#pragma once

#include <cstdint>
#include <string>

#include "tavun.h"

namespace tavun::process_control {

Pval getenv(Pval name);
Pval putenv(Pval setting);
std::string php_uname(Pval mode);
std::string current_user();
int64_t my_inode();
Pval getrusage();
// PHP_OS (family false) or PHP_OS_FAMILY (true) of TAVUN_HOST_OS.
const char* host_php_os(bool family);
int64_t cpu_count();
// Microseconds since the Unix epoch by the system clock (0 before it).
int64_t monotonic_micros();

// The shared start instant of getrusage's user time, set on first use.
int64_t process_elapsed_micros();

}  // namespace tavun::process_control
