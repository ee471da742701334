// Exported entry points of the request arena.
#include "arena/arena.h"
#include "tavun.h"

extern "C" {

TAVUN_API void tavun_arena_reset(void) { tavun::arena::reset_current(); }

}  // extern "C"
