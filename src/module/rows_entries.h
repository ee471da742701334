// module/rows_entries.h: the row macros of include/tavun/rows.h as the
// definitions of the entry points. A module's exports.cpp includes this,
// then its table, then tavun/rows_end.h, inside its extern "C" block:
//
//     extern "C" {
//     #include "module/rows_entries.h"
//     #include "tavun/fn/math.def"
//     #include "tavun/rows_end.h"
//     }
//
// Each generated entry runs its work function under errors::boundary, so a
// Raise becomes a PHP throw only after the C++ frames are gone; the file
// that includes this includes errors/errors.h and the work functions'
// headers. A hand-written row (TAVUN_FN_HAND) defines nothing here.
//
// A module may define TAVUN_ROWS_GUARD(call) before including this: each
// work call then runs as its argument, inside the boundary (the GD
// functions answer false there for memory they cannot get).
#include "tavun/rows.h"

#ifndef TAVUN_ROWS_GUARD
#define TAVUN_ROWS_GUARD(...) __VA_ARGS__
#endif

#define TAVUN_FN(php, entry, min, max, params, work, ...) \
    TAVUN_API Pval entry(TAVUN_PP_PARAMS(max)) {          \
        return ::tavun::errors::boundary([&] { return TAVUN_ROWS_GUARD(work(TAVUN_PP_ARGS(max))); }); \
    }
#define TAVUN_FN_LIST(php, entry, min, max, params, work, ...) \
    TAVUN_API Pval entry(const Pval* args, uint32_t count) {   \
        return ::tavun::errors::boundary([&] { return TAVUN_ROWS_GUARD(work(args, count)); }); \
    }
#define TAVUN_FN_ARGS(php, entry, min, max, nargs, params, work, ...) \
    TAVUN_API Pval entry(TAVUN_PP_PARAMS(nargs)) {                      \
        return ::tavun::errors::boundary([&] { return TAVUN_ROWS_GUARD(work(TAVUN_PP_ARGS(nargs))); }); \
    }
#define TAVUN_FN_HAND_ARGS(php, entry, min, max, nargs, params, ...)
#define TAVUN_FN_HAND(php, entry, min, max, params, ...)
#define TAVUN_FN_HAND_LIST(php, entry, min, max, params, ...)
#define TAVUN_FAMILY(prefix, min, max, params, work, selector, extras, ...) \
    TAVUN_PP_EACH(TAVUN_FAMILY_ENTRY_DEF, (prefix, max, work, selector), __VA_ARGS__)
#define TAVUN_FAMILY_ENTRY_DEF(ctx, m) TAVUN_PP_APPLY(TAVUN_FAMILY_ENTRY_DEF_, TAVUN_PP_UNPAREN ctx, m)
#define TAVUN_FAMILY_ENTRY_DEF_(prefix, max, work, selector, m)                          \
    TAVUN_API Pval TAVUN_FAMILY_ENTRY(prefix, m)(TAVUN_PP_PARAMS(max)) {                  \
        return ::tavun::errors::boundary([&] { return TAVUN_ROWS_GUARD(work(selector::m TAVUN_PP_TAIL(max))); }); \
    }
