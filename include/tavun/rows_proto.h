/*
 * tavun/rows_proto.h - the row macros of tavun/rows.h as declarations of
 * the entry points. include/tavun.h reads each table with these.
 *
 * Each row macro takes its arguments as a whole and hands them on with one
 * empty argument appended, so a row without extras stays valid C11 (a
 * variadic macro must receive at least one argument for its "...").
 */
#include "rows.h"

#define TAVUN_FN(...) TAVUN_PP_APPLY(TAVUN_FN_PROTO_, __VA_ARGS__, )
#define TAVUN_FN_LIST(...) TAVUN_PP_APPLY(TAVUN_FN_LIST_PROTO_, __VA_ARGS__, )
#define TAVUN_FN_HAND(...) TAVUN_PP_APPLY(TAVUN_FN_HAND_PROTO_, __VA_ARGS__, )
#define TAVUN_FN_HAND_LIST(...) TAVUN_PP_APPLY(TAVUN_FN_LIST_PROTO_, __VA_ARGS__, , )
#define TAVUN_FN_ARGS(...) TAVUN_PP_APPLY(TAVUN_FN_ARGS_PROTO_, __VA_ARGS__, )
#define TAVUN_FN_HAND_ARGS(...) TAVUN_PP_APPLY(TAVUN_FN_ARGS_PROTO_, __VA_ARGS__, , )
#define TAVUN_FN_ARGS_PROTO_(php, entry, min, max, nargs, params, work, ...) TAVUN_API Pval entry(TAVUN_PP_PARAMS(nargs));
#define TAVUN_FN_PROTO_(php, entry, min, max, params, work, ...) TAVUN_API Pval entry(TAVUN_PP_PARAMS(max));
#define TAVUN_FN_HAND_PROTO_(php, entry, min, max, params, ...) TAVUN_API Pval entry(TAVUN_PP_PARAMS(max));
#define TAVUN_FN_LIST_PROTO_(php, entry, min, max, params, work, ...) \
    TAVUN_API Pval entry(const Pval* args, uint32_t count);
#define TAVUN_FAMILY(prefix, min, max, params, work, selector, extras, ...) \
    TAVUN_PP_EACH(TAVUN_FAMILY_PROTO, (prefix, max), __VA_ARGS__)
#define TAVUN_FAMILY_PROTO(ctx, m) TAVUN_PP_APPLY(TAVUN_FAMILY_PROTO_, TAVUN_PP_UNPAREN ctx, m)
#define TAVUN_FAMILY_PROTO_(prefix, max, m) TAVUN_API Pval TAVUN_FAMILY_ENTRY(prefix, m)(TAVUN_PP_PARAMS(max));
