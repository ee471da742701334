// stdlib_more/host: the host-name rule shared by php_uname and gethostname.
#pragma once

#include <string>

namespace tavun::stdlib_more {

// COMPUTERNAME when set (even empty), else HOSTNAME, else /etc/hostname
// trimmed of white space, else "localhost". The system's own host-name call
// is not used.
std::string host_name();

}  // namespace tavun::stdlib_more
