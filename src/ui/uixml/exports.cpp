// The exported entry point of __tavun_ui_site: runs its work in ui/uixml
// under the boundary.
#include "errors/errors.h"
#include "tavun.h"
#include "ui/uixml/uixml.h"

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/ui.def"
#include "tavun/rows_end.h"

}  // extern "C"
