// The exported entry points of the __tavun_xml_ functions: each runs its work
// in xml/api under the boundary.
#include "errors/errors.h"
#include "tavun.h"
#include "xml/api.h"

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/xml.def"
#include "tavun/rows_end.h"

}  // extern "C"
