/*
 * Defines the per-thread slot array, with every slot starting out null.
 */
#include "support/carried_state.h"

namespace tavun::support {

constinit thread_local void* t_carried_slots[CARRIED_SLOTS] __attribute__((tls_model("initial-exec"))) = {};

}  // namespace tavun::support
