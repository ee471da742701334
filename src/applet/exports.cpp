// The exported entry points of the applet host functions: the table's
// entries (include/tavun/fn/applet.def).
#include "applet/applet.h"
#include "errors/errors.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/applet.def"
#include "tavun/rows_end.h"

}
