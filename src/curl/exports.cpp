// The exported entry points of the curl functions: the table's entries
// (include/tavun/fn/curl.def), each running its work inside
// errors::boundary, so a raised error (or a callback's exception) becomes a
// PHP throw only after the work's locals are gone.
#include "curl/curl.h"
#include "errors/errors.h"
#include "tavun.h"

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/curl.def"
#include "tavun/rows_end.h"

}  // extern "C"
