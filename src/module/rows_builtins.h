// module/rows_builtins.h: the row macros of include/tavun/rows.h as the rows
// of a module record's built-in table. The record includes this, then its
// table, then tavun/rows_end.h, inside the array's braces:
//
//     const module::Builtin BUILTINS[] = {
//     #include "module/rows_builtins.h"
//     #include "tavun/fn/math.def"
//     #include "tavun/rows_end.h"
//     };
//
// A row's extras are applied to its module::Builtin in order.
#include "tavun/rows.h"

#define TAVUN_BUILTIN_ROW(php, entry, min, max, form, params, ...)                                          \
    ::tavun::module::Builtin{php, ::tavun::module::fn(&entry), min, max, ::tavun::module::Form::form, params} \
        __VA_ARGS__,
#define TAVUN_FN(php, entry, min, max, params, work, ...) \
    TAVUN_BUILTIN_ROW(#php, entry, min, max, Values, params, __VA_ARGS__)
#define TAVUN_FN_LIST(php, entry, min, max, params, work, ...) \
    TAVUN_BUILTIN_ROW(#php, entry, min, max, List, params, __VA_ARGS__)
#define TAVUN_FN_ARGS(php, entry, min, max, nargs, params, work, ...) \
    TAVUN_BUILTIN_ROW(#php, entry, min, max, Values, params, __VA_ARGS__)
#define TAVUN_FN_HAND_ARGS(php, entry, min, max, nargs, params, ...) \
    TAVUN_BUILTIN_ROW(#php, entry, min, max, Values, params, __VA_ARGS__)
#define TAVUN_FN_HAND(php, entry, min, max, params, ...) \
    TAVUN_BUILTIN_ROW(#php, entry, min, max, Values, params, __VA_ARGS__)
#define TAVUN_FN_HAND_LIST(php, entry, min, max, params, ...) \
    TAVUN_BUILTIN_ROW(#php, entry, min, max, List, params, __VA_ARGS__)
#define TAVUN_FAMILY(prefix, min, max, params, work, selector, extras, ...) \
    TAVUN_PP_EACH(TAVUN_FAMILY_ROW, (prefix, min, max, params, extras), __VA_ARGS__)
#define TAVUN_FAMILY_ROW(ctx, m) TAVUN_PP_APPLY(TAVUN_FAMILY_ROW_, TAVUN_PP_UNPAREN ctx, m)
#define TAVUN_FAMILY_ROW_(prefix, min, max, params, extras, m) \
    TAVUN_BUILTIN_ROW(TAVUN_FAMILY_NAME(prefix, m), TAVUN_FAMILY_ENTRY(prefix, m), min, max, Values, params, extras)
