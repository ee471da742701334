// process_control/host_name: the host-name rule shared by php_uname and gethostname.
#pragma once

#include <string>

namespace tavun::process_control {

// COMPUTERNAME when set (even empty), else HOSTNAME, else /etc/hostname
// trimmed of white space, else "localhost". The system's own host-name call
// is not used.
std::string host_name();

}  // namespace tavun::process_control
