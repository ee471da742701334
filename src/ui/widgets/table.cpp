#include "ui/widgets/table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "support/decimal.h"
#include "ui/mod/style.h"
#include "ui/text/trim.h"
#include "unicode/unicode.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui::widgets {

namespace {

bool is_array(Pval v) { return type_code(v) == TAVUN_T_ARRAY; }
bool non_empty_array(Pval v) { return is_array(v) && !array_values(v).empty(); }



std::string lower_full(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        int bad = 0;
        int n = value::utf8::sequence_length(p, end, bad);
        if (n <= 0) {
            // Bytes that are no character are kept as they are.
            size_t step = bad > 0 ? static_cast<size_t>(bad) : 1;
            out.append(reinterpret_cast<const char*>(p), step);
            p += step;
            continue;
        }
        uint32_t cp = value::utf8::code_point(p, n);
        if (const uint32_t* full = unicode::full_lower(cp)) {
            for (int k = 0; k < 3 && full[k]; k++) value::utf8::append(out, full[k]);
        } else {
            value::utf8::append(out, unicode::simple_lower(cp));
        }
        p += n;
    }
    return out;
}

// A cell's place in the order: its class, then the number or the
// lower-cased text. Comparing a number with a text as text, pair by pair,
// is no order a sort can follow (2 < 10 as numbers, 10 < 1x and 1x < 2 as
// text), so the classes stand in for it: text that sorts below "0" (the
// empty cell, text led by a blank or a sign), numbers, not-a-number, then
// the rest of the text, which is where text led by a digit or a letter
// falls against a number compared as text.
enum : uint8_t { LOW_TEXT, NUMBER, NOT_A_NUMBER, TEXT };
struct Key {
    uint8_t cls = TEXT;
    double number = 0;
    std::string text;
};

Key key_of(std::string_view cell) {
    Key k;
    if (std::optional<double> d = cell_number(cell)) {
        k.cls = std::isnan(*d) ? NOT_A_NUMBER : NUMBER;
        k.number = *d;
    } else {
        k.text = lower_full(cell);
        k.cls = k.text < std::string_view("0") ? LOW_TEXT : TEXT;
    }
    return k;
}

// -1, 0 or 1 in the ascending order.
int compare(const Key& a, const Key& b) {
    if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
    if (a.cls == NUMBER) return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
    if (a.cls == NOT_A_NUMBER) return 0;
    int c = a.text.compare(b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string_view cell_at(const TableRow& r, size_t column) {
    return column < r.size() ? std::string_view(r[column]) : std::string_view();
}

}  // namespace

TableRow row_cells(Pval v) {
    TableRow out;
    if (!is_array(v)) {
        out.push_back(value::to_string_lossy(v));
        return out;
    }
    for (Pval x : array_values(v)) out.push_back(value::to_string_lossy(x));
    return out;
}

std::pair<TableRow, std::vector<TableRow>> parse_table_data(Pval a, Pval b) {
    std::pair<TableRow, std::vector<TableRow>> out;
    auto& [headers, rows] = out;
    if (is_array(b)) {
        if (is_array(a)) headers = row_cells(a);
        for (Pval v : array_values(b)) rows.push_back(row_cells(v));
        return out;
    }
    if (!is_array(a)) return out;
    std::vector<Pval> items = array_values(a);
    if (items.empty()) return out;
    Pval first = items[0];
    std::vector<std::pair<Pval, Pval>> first_pairs = is_array(first) ? array_pairs(first) : decltype(first_pairs){};
    bool records = !first_pairs.empty() && std::all_of(first_pairs.begin(), first_pairs.end(), [](const auto& p) {
        return type_code(p.first) == TAVUN_T_STRING;
    });
    if (records) {
        for (const auto& [k, v] : first_pairs) headers.emplace_back(value::string_bytes(k));
        for (Pval item : items) {
            TableRow row;
            std::vector<std::pair<Pval, Pval>> pairs = is_array(item) ? array_pairs(item) : decltype(pairs){};
            for (const std::string& h : headers) {
                std::string cell;
                for (const auto& [k, v] : pairs)
                    if (type_code(k) == TAVUN_T_STRING && value::string_bytes(k) == h) {
                        cell = value::to_string_lossy(v);
                        break;
                    }
                row.push_back(std::move(cell));
            }
            rows.push_back(std::move(row));
        }
        return out;
    }
    headers = row_cells(first);
    for (size_t i = 1; i < items.size(); i++) rows.push_back(row_cells(items[i]));
    return out;
}

std::vector<TableRow> parse_table_rows(Pval v) {
    std::vector<TableRow> rows;
    if (!is_array(v)) return rows;
    for (Pval item : array_values(v)) rows.push_back(non_empty_array(item) ? row_cells(item) : TableRow{});
    return rows;
}

TableRow parse_table_cells(Pval v) { return non_empty_array(v) ? row_cells(v) : TableRow{}; }

std::optional<double> cell_number(std::string_view cell) {
    std::string_view t = text::trim_white_space(cell);
    if (!support::decimal_syntax(t)) return std::nullopt;
    bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    if (support::ascii_iequals(t, "nan")) return std::nan("");
    if (support::ascii_iequals(t, "inf") || support::ascii_iequals(t, "infinity")) return negative ? -INFINITY : INFINITY;
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    // Out of range reads as the infinity or zero it rounds to.
    if (r.ec == std::errc::result_out_of_range) {
        bool big = t.find_first_of("eE") != std::string_view::npos && t[t.find_first_of("eE") + 1] != '-';
        d = big ? INFINITY : 0.0;
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -d : d;
}

bool row_before(const TableRow& a, const TableRow& b, size_t column, bool ascending) {
    int c = compare(key_of(cell_at(a, column)), key_of(cell_at(b, column)));
    return ascending ? c < 0 : c > 0;
}

void sort_table(UiContext& ctx, WidgetId id, size_t column, bool ascending) {
    WidgetNode* n = ctx.find(id);
    auto* t = n ? std::get_if<kinds::Table>(&n->kind) : nullptr;
    if (!t) return;
    if (t->rows.size() >= 2) {
        // Each cell is read once; the rows are then moved into their order.
        std::vector<Key> keys;
        keys.reserve(t->rows.size());
        for (const TableRow& r : t->rows) keys.push_back(key_of(cell_at(r, column)));
        std::vector<size_t> order(t->rows.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            int c = compare(keys[x], keys[y]);
            return ascending ? c < 0 : c > 0;
        });
        std::vector<TableRow> sorted;
        sorted.reserve(order.size());
        for (size_t i : order) sorted.push_back(std::move(t->rows[i]));
        t->rows = std::move(sorted);
    }
    t->sort_column = column;
    t->sort_direction = ascending ? 1 : 2;
    t->selected_row.reset();
}

}  // namespace tavun::ui::widgets
