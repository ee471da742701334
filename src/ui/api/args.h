// ui/api/args: how the UI's methods and entry points read their arguments
// and widget handles.
//
// Every argument is one Pval; an index at or beyond the count, the absent
// value and null give the reader's default. Integers follow the runtime's
// to-int rule (floats wrap modulo 2^64, numeric strings saturate, arrays 1
// when not empty, objects through their "int" cast, other resources 1),
// floats and booleans the runtime's float and truth rules, strings its
// lossy string form. No reader raises for a wrong type; an object's cast
// hook may run script code, so readers run before the UI context is
// borrowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::api {

int64_t int_arg(const Pval* args, uint32_t count, uint32_t index, int64_t default_value);
double float_arg(const Pval* args, uint32_t count, uint32_t index, double default_value);
bool bool_arg(const Pval* args, uint32_t count, uint32_t index, bool default_value);
std::string string_arg(const Pval* args, uint32_t count, uint32_t index, std::string_view default_text);
// Null for a missing, absent or null argument; else the value made
// persistent (it outlives the request). Callability is checked when it is
// invoked.
Pval callback_arg(const Pval* args, uint32_t count, uint32_t index);

// The entry points' rules: integers with 0 for absent and null; strings
// empty for absent, null and arrays.
int64_t entry_int(Pval v);
std::string entry_string(Pval v);
// The integer rule cut to its low 32 bits.
int32_t to_i32(Pval v);

// The widget a value names: an int (the mark is not required), or an
// object whose first slot holds one (at most 8 objects unwrapped), found
// when the calling thread's context knows the id.
std::optional<WidgetId> handle_of(Pval v);
// Every handle among the values of the array argument at `index` becomes a
// child of `parent`, in array order; other values are skipped.
void add_children_arg(const Pval* args, uint32_t count, uint32_t index, WidgetId parent);
// True when calling the lower-cased setter with these arguments would leave
// the widget as it is (false for an unknown id or another name).
bool call_with_mutator(WidgetId id, std::string_view method, const Pval* args, uint32_t count);
// Detaches all children of the widget (ui::widgets::clear_children).
void clear_children(WidgetId id);
// Sets the expanded flag of every node and descendant.
void set_tree_expanded(std::vector<TreeNode>& nodes, bool expanded);
// The thread's page metadata: removes every pair named `name`, appends the
// new one.
void set_page_meta(std::string_view name, std::string_view content);
std::optional<std::string> page_meta(std::string_view name);

}  // namespace tavun::ui::api
