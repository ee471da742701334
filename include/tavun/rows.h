/*
 * tavun/rows.h - the one declaration of a built-in function.
 *
 * A built-in callable by name is declared once, as one row of its module's
 * table in include/tavun/fn/<module>.def. The row gives its PHP name, its
 * entry point, its argument counts, PHP's parameter list (from which calls
 * by name take their argument checks and texts) and the C++ function that
 * does the work. Each table is read three times, each time with the row
 * macros defined for one purpose:
 *
 *   - include/tavun.h declares the entry points (this header);
 *   - the module's exports.cpp defines them as wrappers that run the work
 *     function under errors::boundary (src/module/rows_entries.h);
 *   - the module's record lists them as module::Builtin rows
 *     (src/module/rows_builtins.h).
 *
 * The rows:
 *
 *   TAVUN_FN(php, entry, min, max, params, work [, extras])
 *       entry(Pval a0, ..., Pval a<max-1>) calls work(a0, ..., a<max-1>);
 *       an omitted argument arrives as an absent value (type code 0).
 *   TAVUN_FN_LIST(php, entry, min, max, params, work [, extras])
 *       entry(const Pval* args, uint32_t count) calls work(args, count); max
 *       may be TAVUN_UNBOUNDED when the last parameter is variadic.
 *   TAVUN_FN_HAND(php, entry, min, max, params [, extras])
 *   TAVUN_FN_HAND_LIST(php, entry, min, max, params [, extras])
 *       as above, but the entry is written by hand (a fast path that must
 *       not pay for the boundary, a result built without raising).
 *   TAVUN_FN_ARGS(php, entry, min, max, nargs, params, work [, extras])
 *   TAVUN_FN_HAND_ARGS(php, entry, min, max, nargs, params [, extras])
 *       as TAVUN_FN and TAVUN_FN_HAND, for an entry whose designed
 *       signature takes nargs values, fewer than PHP's most: the trailing
 *       parameters PHP accepts by name are checked and then never read (a
 *       call by name fills every slot, so the entry never sees them). With
 *       nargs above PHP's most, the entry's extra designed parameters are
 *       for compiled code alone: a call by name passes them absent.
 *   TAVUN_FAMILY(prefix, min, max, params, work, selector, extras, members...)
 *       one row for a family of built-ins that share their parameters and
 *       their work: member m is the built-in <prefix><m> with the entry
 *       tavun_fn_<prefix><m>, which calls work(selector::m, a0, ...); the
 *       extras (possibly empty) apply to every member. Up to 16 members.
 *
 * `extras` is read only by the record: a chain of module::Builtin's setters
 * (.refs(bits) for by-reference parameters, .gives(Result::...) for what a
 * call by name returns, .own(bits) for parameters the work reads by a rule
 * of its own, .paths(bits) for path parameters).
 *
 * A table has no include guard and defines nothing itself: include
 * tavun/rows_end.h after it to clear the row macros.
 */
#ifndef TAVUN_ROWS_H
#define TAVUN_ROWS_H

#define TAVUN_UNBOUNDED 0xFF

/* ---- preprocessor helpers ------------------------------------------------ */

#define TAVUN_PP_CAT(a, b) TAVUN_PP_CAT_(a, b)
#define TAVUN_PP_CAT_(a, b) a##b
#define TAVUN_PP_STR(x) TAVUN_PP_STR_(x)
#define TAVUN_PP_STR_(x) #x
#define TAVUN_PP_APPLY(m, ...) m(__VA_ARGS__)
#define TAVUN_PP_UNPAREN(...) __VA_ARGS__

/* The number of arguments, 1 to 16. */
#define TAVUN_PP_COUNT(...) \
    TAVUN_PP_COUNT_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define TAVUN_PP_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, n, ...) n

/* m(ctx, x) for each x, ctx a parenthesised list handed along unchanged. */
#define TAVUN_PP_EACH(m, ctx, ...) TAVUN_PP_CAT(TAVUN_PP_EACH_, TAVUN_PP_COUNT(__VA_ARGS__))(m, ctx, __VA_ARGS__)
#define TAVUN_PP_EACH_1(m, c, x) m(c, x)
#define TAVUN_PP_EACH_2(m, c, x, ...) m(c, x) TAVUN_PP_EACH_1(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_3(m, c, x, ...) m(c, x) TAVUN_PP_EACH_2(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_4(m, c, x, ...) m(c, x) TAVUN_PP_EACH_3(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_5(m, c, x, ...) m(c, x) TAVUN_PP_EACH_4(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_6(m, c, x, ...) m(c, x) TAVUN_PP_EACH_5(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_7(m, c, x, ...) m(c, x) TAVUN_PP_EACH_6(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_8(m, c, x, ...) m(c, x) TAVUN_PP_EACH_7(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_9(m, c, x, ...) m(c, x) TAVUN_PP_EACH_8(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_10(m, c, x, ...) m(c, x) TAVUN_PP_EACH_9(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_11(m, c, x, ...) m(c, x) TAVUN_PP_EACH_10(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_12(m, c, x, ...) m(c, x) TAVUN_PP_EACH_11(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_13(m, c, x, ...) m(c, x) TAVUN_PP_EACH_12(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_14(m, c, x, ...) m(c, x) TAVUN_PP_EACH_13(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_15(m, c, x, ...) m(c, x) TAVUN_PP_EACH_14(m, c, __VA_ARGS__)
#define TAVUN_PP_EACH_16(m, c, x, ...) m(c, x) TAVUN_PP_EACH_15(m, c, __VA_ARGS__)

/* The parameter list of an entry with n value parameters, and the names of
 * its arguments, n from 0 to 16. */
#define TAVUN_PP_PARAMS(n) TAVUN_PP_CAT(TAVUN_PP_PARAMS_, n)
#define TAVUN_PP_PARAMS_0 void
#define TAVUN_PP_PARAMS_1 Pval a0
#define TAVUN_PP_PARAMS_2 TAVUN_PP_PARAMS_1, Pval a1
#define TAVUN_PP_PARAMS_3 TAVUN_PP_PARAMS_2, Pval a2
#define TAVUN_PP_PARAMS_4 TAVUN_PP_PARAMS_3, Pval a3
#define TAVUN_PP_PARAMS_5 TAVUN_PP_PARAMS_4, Pval a4
#define TAVUN_PP_PARAMS_6 TAVUN_PP_PARAMS_5, Pval a5
#define TAVUN_PP_PARAMS_7 TAVUN_PP_PARAMS_6, Pval a6
#define TAVUN_PP_PARAMS_8 TAVUN_PP_PARAMS_7, Pval a7
#define TAVUN_PP_PARAMS_9 TAVUN_PP_PARAMS_8, Pval a8
#define TAVUN_PP_PARAMS_10 TAVUN_PP_PARAMS_9, Pval a9
#define TAVUN_PP_PARAMS_11 TAVUN_PP_PARAMS_10, Pval a10
#define TAVUN_PP_PARAMS_12 TAVUN_PP_PARAMS_11, Pval a11
#define TAVUN_PP_PARAMS_13 TAVUN_PP_PARAMS_12, Pval a12
#define TAVUN_PP_PARAMS_14 TAVUN_PP_PARAMS_13, Pval a13
#define TAVUN_PP_PARAMS_15 TAVUN_PP_PARAMS_14, Pval a14
#define TAVUN_PP_PARAMS_16 TAVUN_PP_PARAMS_15, Pval a15

#define TAVUN_PP_ARGS(n) TAVUN_PP_CAT(TAVUN_PP_ARGS_, n)
#define TAVUN_PP_ARGS_0
#define TAVUN_PP_ARGS_1 a0
#define TAVUN_PP_ARGS_2 TAVUN_PP_ARGS_1, a1
#define TAVUN_PP_ARGS_3 TAVUN_PP_ARGS_2, a2
#define TAVUN_PP_ARGS_4 TAVUN_PP_ARGS_3, a3
#define TAVUN_PP_ARGS_5 TAVUN_PP_ARGS_4, a4
#define TAVUN_PP_ARGS_6 TAVUN_PP_ARGS_5, a5
#define TAVUN_PP_ARGS_7 TAVUN_PP_ARGS_6, a6
#define TAVUN_PP_ARGS_8 TAVUN_PP_ARGS_7, a7
#define TAVUN_PP_ARGS_9 TAVUN_PP_ARGS_8, a8
#define TAVUN_PP_ARGS_10 TAVUN_PP_ARGS_9, a9
#define TAVUN_PP_ARGS_11 TAVUN_PP_ARGS_10, a10
#define TAVUN_PP_ARGS_12 TAVUN_PP_ARGS_11, a11
#define TAVUN_PP_ARGS_13 TAVUN_PP_ARGS_12, a12
#define TAVUN_PP_ARGS_14 TAVUN_PP_ARGS_13, a13
#define TAVUN_PP_ARGS_15 TAVUN_PP_ARGS_14, a14
#define TAVUN_PP_ARGS_16 TAVUN_PP_ARGS_15, a15


/* ", a0, ..., a<n-1>", or nothing for n = 0: the arguments after a first one. */
#define TAVUN_PP_TAIL(n) TAVUN_PP_CAT(TAVUN_PP_TAIL_, n)
#define TAVUN_PP_TAIL_0
#define TAVUN_PP_TAIL_1 , TAVUN_PP_ARGS_1
#define TAVUN_PP_TAIL_2 , TAVUN_PP_ARGS_2
#define TAVUN_PP_TAIL_3 , TAVUN_PP_ARGS_3
#define TAVUN_PP_TAIL_4 , TAVUN_PP_ARGS_4
#define TAVUN_PP_TAIL_5 , TAVUN_PP_ARGS_5
#define TAVUN_PP_TAIL_6 , TAVUN_PP_ARGS_6
#define TAVUN_PP_TAIL_7 , TAVUN_PP_ARGS_7
#define TAVUN_PP_TAIL_8 , TAVUN_PP_ARGS_8
#define TAVUN_PP_TAIL_9 , TAVUN_PP_ARGS_9
#define TAVUN_PP_TAIL_10 , TAVUN_PP_ARGS_10
#define TAVUN_PP_TAIL_11 , TAVUN_PP_ARGS_11
#define TAVUN_PP_TAIL_12 , TAVUN_PP_ARGS_12
#define TAVUN_PP_TAIL_13 , TAVUN_PP_ARGS_13
#define TAVUN_PP_TAIL_14 , TAVUN_PP_ARGS_14
#define TAVUN_PP_TAIL_15 , TAVUN_PP_ARGS_15
#define TAVUN_PP_TAIL_16 , TAVUN_PP_ARGS_16

/* A family member's PHP name and entry. */
#define TAVUN_FAMILY_NAME(prefix, m) TAVUN_PP_STR(TAVUN_PP_CAT(prefix, m))
#define TAVUN_FAMILY_ENTRY(prefix, m) TAVUN_PP_CAT(tavun_fn_, TAVUN_PP_CAT(prefix, m))

#endif /* TAVUN_ROWS_H */
