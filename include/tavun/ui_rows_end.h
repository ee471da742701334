/*
 * tavun/ui_rows_end.h - clears the row macros of tavun/ui_rows.h after its
 * tables have been read, so the next reader defines them afresh.
 */
#undef TAVUN_UI
#undef TAVUN_UI_TWIN
#undef TAVUN_UI_TWIN0
