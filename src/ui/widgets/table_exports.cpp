// The table entry points. Each converts its values to strings first (a
// cast hook may run script code), changes the Table in the UI call frame,
// then marks it for relayout and repaint; an id that names no Table is left
// alone (the mark still runs). Setters return their first argument.
#include "errors/errors.h"
#include "ui/api/args.h"
#include "ui/entries.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/widgets/table.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::ui;

namespace {

// Handles by the integer rule: an int, a float or a numeric string.
WidgetId table_id(Pval v) { return static_cast<WidgetId>(ui::api::entry_int(v)); }

// Runs inside the caller's boundary.
template <class F>
Pval change_table(Pval table, F&& f) {
    WidgetId id = table_id(table);
    with_context([&](UiContext& ctx) {
        WidgetNode* n = ctx.find(id);
        if (auto* t = n ? std::get_if<kinds::Table>(&n->kind) : nullptr) f(*t);
    });
    notify_widget_updated(id);
    return table;
}

Pval create_table(Pval a, Pval b) {
    return errors::boundary([&] {
        auto data = widgets::parse_table_data(a, b);
        kinds::Table t;
        t.headers = std::move(data.first);
        t.rows = std::move(data.second);
        Pval handle = insert_widget_value(std::move(t));
        notify_ui_updated();
        return handle;
    });
}

}  // namespace

namespace tavun::ui::entry {

Pval table_create(Pval headers_or_data, Pval rows) { return create_table(headers_or_data, rows); }
Pval un_ui_table_create(Pval headers_or_data, Pval rows) { return create_table(headers_or_data, rows); }

Pval table_set_data(Pval table, Pval data) {
    return errors::boundary([&] {
        auto parsed = widgets::parse_table_data(data, value::null());
        return change_table(table, [&](kinds::Table& t) {
            t.headers = std::move(parsed.first);
            t.rows = std::move(parsed.second);
            t.selected_row.reset();
        });
    });
}

Pval table_set_headers(Pval table, Pval headers) {
    return errors::boundary([&] {
        widgets::TableRow cells = widgets::parse_table_cells(headers);
        return change_table(table, [&](kinds::Table& t) { t.headers = std::move(cells); });
    });
}

Pval table_set_rows(Pval table, Pval rows) {
    return errors::boundary([&] {
        std::vector<widgets::TableRow> parsed = widgets::parse_table_rows(rows);
        return change_table(table, [&](kinds::Table& t) {
            t.rows = std::move(parsed);
            t.selected_row.reset();
        });
    });
}

Pval table_add_row(Pval table, Pval row) {
    return errors::boundary([&] {
        widgets::TableRow cells = widgets::parse_table_cells(row);
        return change_table(table, [&](kinds::Table& t) { t.rows.push_back(std::move(cells)); });
    });
}

Pval table_set_bordered(Pval table, Pval flag) {
    return errors::boundary([&] {
        bool on = value::is_truthy(flag);
        return change_table(table, [&](kinds::Table& t) { t.bordered = on; });
    });
}

Pval table_set_striped(Pval table, Pval flag) {
    return errors::boundary([&] {
        bool on = value::is_truthy(flag);
        return change_table(table, [&](kinds::Table& t) { t.striped = on; });
    });
}

Pval table_set_hover(Pval table, Pval flag) {
    return errors::boundary([&] {
        bool on = value::is_truthy(flag);
        return change_table(table, [&](kinds::Table& t) { t.hover_highlight = on; });
    });
}

}  // namespace tavun::ui::entry
