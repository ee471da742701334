// process_control: the shell command built-ins (exec, system, passthru,
// shell_exec) on top of the shell runner (shell.h). Each blocking run parks
// the calling thread's mutator; script values are read before the run and
// built after it.
#pragma once

#include "tavun.h"

namespace tavun::process_control {

// [last line or "", output array with the lines appended, exit code]; on a
// failed run [false, output unchanged, -1].
Pval exec(Pval command, Pval output);
// [last line or "", exit code] after echoing the whole output; [false, -1].
Pval system(Pval command);
// [null, exit code] after echoing the whole output; [false, -1].
Pval passthru(Pval command);
// The whole output, null when it is empty, false on a failed run.
Pval shell_exec(Pval command);

}  // namespace tavun::process_control
