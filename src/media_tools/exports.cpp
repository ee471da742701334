// The exported media tools entry points: the table's entries
// (include/tavun/fn/media_tools.def), run inside errors::boundary.
#include "errors/errors.h"
#include "media_tools/builtins.h"
#include "media_tools/render.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/media_tools.def"
#include "tavun/rows_end.h"

}  // extern "C"
