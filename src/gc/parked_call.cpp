/*
 * Holds the parked-call flag per thread, so setting it never affects another thread.
 */
#include "gc/parked_call.h"

namespace tavun::gc::allocation {

namespace {
thread_local bool t_in_parked_call = false;

}  // namespace

bool in_parked_call() { return t_in_parked_call; }
void set_in_parked_call(bool on) { t_in_parked_call = on; }

}  // namespace tavun::gc::allocation
