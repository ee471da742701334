// ui/selection: static text (Text, RichText and MarkdownView widgets)
// selected with the pointer across widgets, inside the subtree of a widget
// whose text selection is enabled (record.h holds the record).
//
// Collecting walks the scope: stacking containers (Window, Column, Stack,
// Grid, Container, ScrollView) put a line feed between children that add
// text, Rows and Wraps join theirs without one, a nested widget with its
// own text selection enabled is skipped with its subtree, and every
// laid-out line or word becomes one run. Pieces are found again in the
// plain text from a moving cursor, because wrapping drops the blanks
// between them and repeated words must map in order.
//
// UI thread only, on the borrowed context.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/mod/tree.h"
#include "ui/selection/record.h"

namespace tavun::ui::selection {

// Rebuilds the text and runs from `owner`, then puts both ends at the
// offset under (x, y) and records the window's layout revision: true. When
// no offset lies under the point the runs are still replaced, the ends
// stay, and the answer is false (the caller drops the selection).
bool begin_at(TextSelection& sel, UiContext& ctx, int32_t x, int32_t y);
// The character boundary nearest to a point in window coordinates.
std::optional<uint64_t> hit_test(const std::vector<Run>& runs, const UiContext& ctx, int32_t x, int32_t y);
// The bottom of the line box at an offset, in window coordinates; with
// `prefer_next` an offset that ends one run and starts a later one maps to
// the later run.
std::optional<std::pair<int32_t, int32_t>> point_of(const std::vector<Run>& runs, const UiContext& ctx,
                                                    uint64_t offset, bool prefer_next);
// Appends the widget's text and runs (top: the widget is the scope itself).
// `cursor` is where the next piece is searched in the plain text.
void collect_runs(TextSelection& sel, UiContext& ctx, WidgetId id, bool top, uint64_t& cursor);
// Appends one run for `piece` at (x, y) relative to the widget.
void push_run(TextSelection& sel, WidgetId widget, int32_t x, int32_t y, std::string_view piece, float scale,
              int32_t size, bool bold, uint64_t& cursor);
// After a layout change of the selection's window: the runs are collected
// again; the selection stays only while its owner is visible in the same
// window and the text is byte for byte the same, else it is cleared. A
// selection without runs (a press armed, its text not collected yet) is
// left as it is. The window renderer calls this before painting.
void revalidate(UiContext& ctx);

// Puts the ends around the word at `offset` of the plain text: a run of
// ASCII word characters (0-9, A-Z, a-z, "_"), else the one character
// there; an offset at the end of the text first steps back one character.
void select_word(TextSelection& sel, uint64_t offset);
// Once per tick: a touch press held until its deadline becomes the word
// under the press point with the copy button shown (the pointer drag and
// the pressed widget are cleared; a press on no text drops the selection),
// and a drag selection near the top or bottom edge of its ScrollView
// scrolls it by 12 px. True when the selection or a scroll changed.
bool advance_press_state(UiContext& ctx);

}  // namespace tavun::ui::selection

namespace tavun::ui {

// Places the 72 by 36 copy button for a pointer at (x, y): centred on x,
// below the point near the top of the window and above it elsewhere,
// clamped into the window; and shows it.
void show_copy_button(TextSelection& sel, const UiContext& ctx, int32_t x, int32_t y);

}  // namespace tavun::ui
