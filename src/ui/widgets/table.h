// ui/widgets/table: a Table's data read from script values, and the order
// its rows sort in.
//
// The sort order is total, so a stable sort of it is well defined whatever
// the cells hold: a cell that parses as a decimal number (after trimming
// white space) sorts before every cell that does not; among numbers, by
// value, with not-a-number after every other number and equal to itself;
// among the rest, by their lower-cased bytes (full Unicode lower case), a
// prefix first. Descending reverses that order; ties keep their input order
// either way. (Comparing each pair by whichever rule fits that pair alone
// is not an order: "2" < "10" < "1x" < "2".)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::widgets {

using TableRow = std::vector<std::string>;

// The cells of one value: an array's values in their string forms, any
// other value its own string form as the one cell.
TableRow row_cells(Pval v);
// (headers, rows) from data alone (b not an array), or from a headers value
// and a rows array.
std::pair<TableRow, std::vector<TableRow>> parse_table_data(Pval a, Pval b);
// The rows of `ui_table_set_rows` and `setrows`: one per value, the string
// forms of a non-empty array's values, else an empty row; no rows for a
// value that is not a non-empty array.
std::vector<TableRow> parse_table_rows(Pval v);
// The cells of `addrow` and `ui_table_add_row`, and the headers of the
// header setters: a non-empty array's values as strings, else none.
TableRow parse_table_cells(Pval v);

// A cell as the sort reads it: the number it spells, when it spells one.
std::optional<double> cell_number(std::string_view cell);
// Whether row a sorts before row b by the column.
bool row_before(const TableRow& a, const TableRow& b, size_t column, bool ascending);
// Sorts a Table's rows (stable) when it has two or more, then records the
// column and direction and clears the selection. Other kinds: nothing.
void sort_table(UiContext& ctx, WidgetId id, size_t column, bool ascending);

}  // namespace tavun::ui::widgets
