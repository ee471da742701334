// The exported socket-stream entry points: the table's entries
// (include/tavun/fn/sockets.def), each running its work inside
// errors::boundary.
#include "errors/errors.h"
#include "sockets/sockets.h"
#include "tavun.h"

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/sockets.def"
#include "tavun/rows_end.h"

}  // extern "C"
