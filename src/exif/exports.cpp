// The exported EXIF entry point: the table's entry
// (include/tavun/fn/exif.def), run inside errors::boundary.
#include "errors/errors.h"
#include "exif/exif.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/exif.def"
#include "tavun/rows_end.h"

}  // extern "C"
