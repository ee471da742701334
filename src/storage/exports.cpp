// The storage module's exported entries: the table's entries
// (include/tavun/fn/storage.def), each running its C++ body inside
// errors::boundary, so a raised error becomes a PHP throw after the locals
// are gone.
#include "errors/errors.h"
#include "storage/codecs.h"
#include "storage/finfo.h"
#include "tavun.h"
#include "value/pval.h"

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/storage.def"
#include "tavun/rows_end.h"

// A finfo value holds nothing to release.
TAVUN_API Pval tavun_fn_finfo_close(Pval /*finfo*/) { return tavun::value::boolean(true); }

}  // extern "C"
