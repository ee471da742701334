// The exported ui_ entry points and their tavun_ui_ second names, one per
// row of the include/tavun/ui tables, each calling its work unchanged.
#include "ui/entries.h"

extern "C" {

#define TAVUN_UI_DEF(exported, work, params) \
    TAVUN_API Pval exported(TAVUN_UI_PARAMS params) { return tavun::ui::entry::work(TAVUN_UI_ARGS params); }
#define TAVUN_UI(name, work, params) TAVUN_UI_DEF(TAVUN_PP_CAT(ui_, name), work, params)
#define TAVUN_UI_TWIN(name, work, params) \
    TAVUN_UI(name, work, params) TAVUN_UI_DEF(TAVUN_PP_CAT(tavun_ui_, name), work, params)
#define TAVUN_UI_TWIN0(name, work)                                                  \
    TAVUN_API Pval TAVUN_PP_CAT(ui_, name)(void) { return tavun::ui::entry::work(); } \
    TAVUN_API Pval TAVUN_PP_CAT(tavun_ui_, name)(void) { return tavun::ui::entry::work(); }
#include "tavun/ui/run.def"
#include "tavun/ui/build.def"
#include "tavun/ui/table.def"
#include "tavun/ui_rows_end.h"
#undef TAVUN_UI_DEF

}  // extern "C"
