// ui/widgets/ops: the one place where existing widgets are read and changed
// by kind: children, text, checked state, click and change callbacks, style
// keys, and destruction with everything a widget owns.
//
// Each operation comes in a context form (`_in`, or `destroy` and
// `remove_child_ref`) on the borrowed context, and a public form that runs
// it in the UI call frame (ui/mod/frame.h). Unknown ids change nothing and
// answer a neutral value. None of these repaints or notifies: callers mark
// the widget changed afterwards. Values stored as callbacks are made
// persistent first, so they outlive the request that made them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavun.h"
#include "ui/mod/tree.h"
#include "support/work_count.h"

namespace tavun::ui::widgets {

// ---- children ----
// Places `child` under `parent`: false (and nothing changes) for a widget as
// its own child, an unknown child or parent, a parent kind without children,
// or a child that is an ancestor of the parent (no cycles). Window,
// Container, ScrollView, Dialog and Popover take it as their single content
// (a content it replaces loses its parent); Column, Row, Stack, Grid and
// Wrap append it unless it is listed already.
bool add_child_in(UiContext& ctx, WidgetId parent, WidgetId child);
bool add_child(WidgetId parent, WidgetId child);
// Takes `child` out of the parent's child slots (every occurrence in a
// list; a single content or a pane when it is that id).
void remove_child_ref(KindData& parent, WidgetId child);
// Removes the widget and its subtree from the context with everything they
// own (registry entries, records, layout and revision records, focus and
// hover). Does not unlink the widget from its parent.
void destroy(UiContext& ctx, WidgetId id);
// Detaches every child of the widget: the child storage of every kind that
// has children is emptied (a Window's content and menu bar, a Dialog's or
// Popover's content, both panes of a SplitView included) and each former
// child loses its parent; the children stay in the context.
void clear_children_in(UiContext& ctx, WidgetId id);
void clear_children(WidgetId id);

// ---- text, checked state, callbacks ----
std::optional<std::string> get_text_in(UiContext& ctx, WidgetId id);
std::optional<std::string> get_text(WidgetId id);
void set_text_in(UiContext& ctx, WidgetId id, std::string_view text);
void set_text(WidgetId id, std::string_view text);
bool get_checked(WidgetId id);
// Checkbox and Switch take the flag. A Radio takes it and, when it becomes
// checked, unchecks every other Radio of the same group name (byte for
// byte): only those in its own window when it lies in one (parents
// followed at most 10000 steps), else all of them. Other kinds: nothing.
void set_checked_in(UiContext& ctx, WidgetId id, bool checked);
void set_checked(WidgetId id, bool checked);

// ---- values and selection ----
// The forms of a script value a value setter may need, converted before
// the context is borrowed (an object's cast hook may run script code).
struct ValueForms {
    Pval raw;       // absent read as null
    uint32_t code;  // the type code of raw
    std::string text;
    bool truth;
    double number;
};
ValueForms value_forms(Pval v);
// By kind: an editor's text, a Checkbox's or Switch's flag, a Radio's
// value, a Slider's value, a Picker's selection (int), a Spinner's progress
// (null while indeterminate), a SplitView's ratio; null otherwise.
Pval get_value_in(UiContext& ctx, WidgetId id);
Pval get_value(WidgetId id);
// By kind: an editor's text (its scroll offset kept), a flag by truth, a
// Slider's value clamped into its range (a NaN bound gives way to the
// other; no range at all leaves the value unclamped), a Picker's selection
// (an int clamps; a text selects the first option equal to it ignoring
// ASCII case, else a plain decimal integer of 32 bits clamps, else nothing
// changes), a Spinner's progress (null: indeterminate; else clamped to
// 0..1), a SplitView's ratio (clamped to 0..1). Other kinds: nothing.
void set_value_in(UiContext& ctx, WidgetId id, const ValueForms& v);
// v clamped between the smaller and the larger of a and b; a NaN bound
// gives way to the other, and with both NaN v stays as it is. A NaN v
// stays NaN.
double clamp_to_range(double v, double a, double b);
void set_value(WidgetId id, Pval v);
// A Picker's selection, a Table's selected row, a ListView's selected
// item; -1 for none and for every other kind.
int64_t get_selected_in(UiContext& ctx, WidgetId id);
int64_t get_selected(WidgetId id);
// A Picker clamps the index's low 32 bits into -1 .. options - 1; a Table
// or ListView selects an index inside its rows or items, else none.
void set_selected_in(UiContext& ctx, WidgetId id, int64_t index);
void set_selected(WidgetId id, int64_t index);

// ---- callbacks ----
std::optional<Pval> click_callback_in(UiContext& ctx, WidgetId id);
std::optional<Pval> click_callback(WidgetId id);
void set_click_callback(WidgetId id, Pval callback);
// The change callback of an editor, Checkbox, Radio, Switch, Slider,
// Picker, Table, ListView or TreeView; none for other kinds (a Dialog's
// result callback included) and for a slot holding null.
std::optional<Pval> change_callback_in(UiContext& ctx, WidgetId id);
std::optional<Pval> change_callback(WidgetId id);
void set_change_callback(WidgetId id, Pval callback);


// ---- style keys ----
// Applies one style key (matched exactly, byte for byte); unknown keys and
// ids change nothing. The value is converted before the context is borrowed.
void apply_style_key(WidgetId id, std::string_view key, Pval value);

}  // namespace tavun::ui::widgets
