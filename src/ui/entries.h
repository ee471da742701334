// ui/entries: the work functions of the ui_ entry points, declared from the
// rows of the include/tavun/ui tables (tavun/ui_rows.h). The UI's sources define
// them (ui/mod/exports.cpp, ui/api/exports_build.cpp,
// ui/api/exports_state.cpp, ui/widgets/table_exports.cpp); ui/entries.cpp
// defines the exported names over them.
#pragma once

#include "tavun.h"

namespace tavun::ui::entry {

#define TAVUN_UI(name, work, params) Pval work(TAVUN_UI_PARAMS params);
#define TAVUN_UI_TWIN(name, work, params) TAVUN_UI(name, work, params)
#define TAVUN_UI_TWIN0(name, work) Pval work();
#include "tavun/ui/run.def"
#include "tavun/ui/build.def"
#include "tavun/ui/table.def"
#include "tavun/ui_rows_end.h"

}  // namespace tavun::ui::entry
