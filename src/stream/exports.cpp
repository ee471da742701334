// The exported broadcast entry points: the table's entries
// (include/tavun/fn/stream.def), run inside errors::boundary.
#include "errors/errors.h"
#include "stream/api.h"
#include "stream/webrtc/rtc.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/stream.def"
#include "tavun/rows_end.h"

}  // extern "C"
