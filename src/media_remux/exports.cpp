// The exported remux entry point: the table's entry
// (include/tavun/fn/media_remux.def), run inside errors::boundary.
#include "errors/errors.h"
#include "media_remux/remux.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/media_remux.def"
#include "tavun/rows_end.h"

}  // extern "C"
