// The exported entry point of the parent's collector shutdown.
#include "gc/shutdown.h"
#include "tavun.h"

extern "C" {

TAVUN_API void tavun_gc_finish(int32_t protocol) { tavun::gc::shutdown::finish(protocol); }

}  // extern "C"
