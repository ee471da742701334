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

// A cell as the sort reads it, read once per row: the number it spells
// (when it spells one) and the whole cell lower-cased.
struct Key {
    std::optional<double> number;
    std::string text;
};

Key key_of(std::string_view cell) { return {cell_number(cell), lower_full(cell)}; }

// -1, 0 or 1 in the ascending order, pair by pair: two numbers compare as
// numbers (not-a-number equal to anything), any other pair as the
// lower-cased cells, byte by byte. The rule is no strict weak order ("2" <
// "10" as numbers, "10" < "1x" and "1x" < "2" as text), so the sort below
// must not assume one.
int compare(const Key& a, const Key& b) {
    if (a.number && b.number) return *a.number < *b.number ? -1 : (*b.number < *a.number ? 1 : 0);
    int c = a.text.compare(b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A stable merge sort of the positions [0, n) by `before`: a merge takes
// the right head only when it comes strictly before the left one, so equal
// rows keep their order. Every step reads positions inside the runs it
// merges, whatever `before` answers, and the work is n log n comparisons.
template <class Before>
std::vector<size_t> merge_sorted(size_t n, Before before) {
    std::vector<size_t> a(n), b(n);
    std::iota(a.begin(), a.end(), size_t{0});
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) b[k++] = before(a[j], a[i]) ? a[j++] : a[i++];
            while (i < mid) b[k++] = a[i++];
            while (j < hi) b[k++] = a[j++];
        }
        a.swap(b);
    }
    return a;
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
        std::vector<size_t> order = merge_sorted(t->rows.size(), [&](size_t x, size_t y) {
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
