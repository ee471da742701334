/*
 * tavun/rows_end.h - clears the row macros after a table has been read, so
 * the next reader defines them afresh.
 */
#undef TAVUN_FN
#undef TAVUN_FN_LIST
#undef TAVUN_FN_HAND
#undef TAVUN_FN_HAND_LIST
#undef TAVUN_FAMILY
#undef TAVUN_FAMILY_PROTO
#undef TAVUN_FAMILY_PROTO_
#undef TAVUN_FAMILY_ENTRY_DEF
#undef TAVUN_FAMILY_ENTRY_DEF_
#undef TAVUN_FAMILY_ROW
#undef TAVUN_FAMILY_ROW_
#undef TAVUN_BUILTIN_ROW
#undef TAVUN_FN_PROTO_
#undef TAVUN_FN_HAND_PROTO_
#undef TAVUN_FN_LIST_PROTO_
#undef TAVUN_FN_ARGS
#undef TAVUN_FN_HAND_ARGS
#undef TAVUN_FN_ARGS_PROTO_
#undef TAVUN_ROWS_GUARD
