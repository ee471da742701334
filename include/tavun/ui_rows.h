/*
 * tavun/ui_rows.h - the one declaration of a ui_ entry point.
 *
 * The UI toolkit's procedural entry points are rows of the tables in
 * include/tavun/ui/<group>.def (run.def: running and input, build.def: building,
 * styles and headless dispatch, table.def: tables). Each table is read
 * three times, with the row macros defined for one purpose:
 *
 *   - include/tavun.h declares the exported entry points (this header);
 *   - src/ui/entries.h declares the work functions, tavun::ui::entry::<work>,
 *     which the UI's sources define;
 *   - src/ui/entries.cpp defines the exported entry points, each calling its
 *     work with its arguments unchanged.
 *
 * The rows:
 *
 *   TAVUN_UI(name, work, (params...))
 *       ui_<name>(Pval p0, ...) calls tavun::ui::entry::<work>(p0, ...);
 *   TAVUN_UI_TWIN(name, work, (params...))
 *       the same, and tavun_ui_<name> as a second name of it;
 *   TAVUN_UI_TWIN0(name, work)
 *       as TAVUN_UI_TWIN for an entry without parameters.
 *
 * The parameter names (up to 5) are the entry's own; every parameter is a
 * Pval, and so is the result. Include tavun/ui_rows_end.h after the tables
 * to clear the row macros.
 */
#ifndef TAVUN_UI_ROWS_H
#define TAVUN_UI_ROWS_H

#include "rows.h"

/* "Pval a, Pval b, ..." for the names (a, b, ...), 1 to 5 of them. */
#define TAVUN_UI_PARAMS(...) TAVUN_PP_CAT(TAVUN_UI_PARAMS_, TAVUN_PP_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define TAVUN_UI_PARAMS_1(a) Pval a
#define TAVUN_UI_PARAMS_2(a, b) Pval a, Pval b
#define TAVUN_UI_PARAMS_3(a, b, c) Pval a, Pval b, Pval c
#define TAVUN_UI_PARAMS_4(a, b, c, d) Pval a, Pval b, Pval c, Pval d
#define TAVUN_UI_PARAMS_5(a, b, c, d, e) Pval a, Pval b, Pval c, Pval d, Pval e
/* The names themselves, as the arguments of a call. */
#define TAVUN_UI_ARGS(...) __VA_ARGS__

#endif /* TAVUN_UI_ROWS_H */

#define TAVUN_UI(name, work, params) TAVUN_API Pval TAVUN_PP_CAT(ui_, name)(TAVUN_UI_PARAMS params);
#define TAVUN_UI_TWIN(name, work, params) \
    TAVUN_UI(name, work, params) TAVUN_API Pval TAVUN_PP_CAT(tavun_ui_, name)(TAVUN_UI_PARAMS params);
#define TAVUN_UI_TWIN0(name, work) \
    TAVUN_API Pval TAVUN_PP_CAT(ui_, name)(void); TAVUN_API Pval TAVUN_PP_CAT(tavun_ui_, name)(void);
