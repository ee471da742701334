// persist: preparing values that outlive their request or reach other threads.
//
// share_slot marks every array reachable from a slot's value (through array
// entries, object slots and dynamic properties, and reference cells) as
// shared, so that each later user copies before writing. The HTTP server runs
// it over the compiled globals and route handlers before starting workers.
#pragma once

#include "tavun.h"

namespace tavun::persist {

void share_slot(Pval* slot);

}  // namespace tavun::persist
