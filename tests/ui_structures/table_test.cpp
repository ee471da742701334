// Tables: data read from script values, the entry points, the table
// methods, and the sort (each pair compared by the rule that fits it,
// checked against an oracle of its own, stable on random cells).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "fixture.h"
#include "ui/widgets/table.h"

using namespace structtest;
namespace w = tavun::ui::widgets;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Only the rows are set and the other fields keep the defaults of kinds::Table. The flag test
// depends on this when it checks each flag's initial value on a table made here.
WidgetId table_with(const Rows& rows) {
    kinds::Table t;
    t.rows = rows;
    return insert_widget(std::move(t));
}

// A row too short for column c gives an empty string, so the result has one entry per row and
// index k is row k. With c = 1, {{"a", "1"}, {"b"}} gives {"1", ""}.
std::vector<std::string> column(const Rows& rows, size_t c) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(c < r.size() ? r[c] : "");
    return out;
}

TEST(TableData, FromScriptValues) {
    struct Case {
        const char* what;
        Pval a, b;
        std::vector<std::string> headers;
        Rows rows;
    };
    // A null second argument selects the combined form, where the first argument holds both
    // headers and rows. Any other second argument holds the rows, and the first is read for
    // headers alone. With records, the first one fixes the columns and later ones are looked up by
    // key: {age: 5} under the columns name and age becomes {"", "5"}.
    const Case cases[] = {
        {"header row then rows", list({list({s("Name"), s("Age")}), list({s("Ann"), i(30)})}), value::null(),
         {"Name", "Age"}, {{"Ann", "30"}}},
        {"records keyed by column; a missing key is empty",
         list({map({{"name", s("Ann")}, {"age", i(30)}}), map({{"age", i(5)}})}), value::null(), {"name", "age"},
         {{"Ann", "30"}, {"", "5"}}},
        {"records list their keys in any order", list({map({{"id", i(1)}, {"name", s("x")}}), map({{"name", s("y")}, {"id", i(2)}})}),
         value::null(), {"id", "name"}, {{"1", "x"}, {"2", "y"}}},
        {"an integer-keyed first row is the header row", list({list({i(1), i(2)}), list({s("a")})}), value::null(),
         {"1", "2"}, {{"a"}}},
        {"a scalar element is one cell", list({list({s("H")}), s("lone"), f(1.5)}), value::null(), {"H"},
         {{"lone"}, {"1.5"}}},
        {"empty data", tavun_new_array(), value::null(), {}, {}},
        {"a string is no data", s("a,b"), value::null(), {}, {}},
        {"headers and rows apart", list({s("A"), s("B")}), list({list({s("1"), s("2")}), s("x")}), {"A", "B"},
         {{"1", "2"}, {"x"}}},
        {"rows apart without headers", s("ignored"), list({list({s("1")})}), {}, {{"1"}}},
    };
    for (const Case& c : cases) {
        auto [headers, rows] = w::parse_table_data(c.a, c.b);
        EXPECT_EQ(headers, c.headers) << c.what;
        EXPECT_EQ(rows, c.rows) << c.what;
    }
    // Rows and cells of the setters.
    EXPECT_EQ(w::parse_table_rows(list({list({s("a")}), s("b"), tavun_new_array()})), (Rows{{"a"}, {}, {}}));
    // A scalar in place of the whole array gives no rows, while a scalar inside the array, as
    // above, keeps its place as an empty row. parse_table_data treats that element differently:
    // there it becomes a row of one cell, such as {"lone"}.
    EXPECT_EQ(w::parse_table_rows(s("b")), Rows{});
    EXPECT_EQ(w::parse_table_cells(i(5)), std::vector<std::string>{});
    EXPECT_EQ(w::parse_table_cells(list({i(1), b(true), value::null()})), (std::vector<std::string>{"1", "1", ""}));
}

TEST(TableEntries, ChangeOnlyTablesAndKeepTheirSelectionRules) {
    Pval t = ui_table_create(list({s("A")}), list({list({s("1")}), list({s("2")})}));
    WidgetId id = t.payload;
    ASSERT_EQ(t.tag, HANDLE_TAG);
    // The lambda returns by value, so every call takes a new snapshot. A result stored in a
    // variable would not show what later entry points changed.
    auto table = [&] { return kind<kinds::Table>(id); };
    EXPECT_TRUE(table().bordered);
    EXPECT_FALSE(table().striped || table().hover_highlight || table().sortable);
    EXPECT_FALSE(table().sort_direction);

    // The selection is written straight into the node, so the steps below do not depend on the
    // setSelectedRow method or its range check.
    auto select = [&](size_t r) { edit(id, [&](WidgetNode& n) { std::get<kinds::Table>(n.kind).selected_row = r; }); };
    struct Step {
        const char* what;
        std::function<Pval()> run;
        bool keeps_selection;
    };
    // The steps share one table and their order matters. set_data is the last to write headers and
    // rows, so its "H" and "r" are what the checks after the loop find, and set_bordered then
    // leaves them as they are.
    const Step steps[] = {
        {"add_row", [&] { return ui_table_add_row(t, i(5)); }, true},
        {"set_headers", [&] { return ui_table_set_headers(t, list({s("X"), s("Y")})); }, true},
        {"set_rows", [&] { return ui_table_set_rows(t, list({list({s("a")}), s("b")})); }, false},
        {"set_data", [&] { return ui_table_set_data(t, list({list({s("H")}), list({s("r")})})); }, false},
        {"set_bordered", [&] { return ui_table_set_bordered(t, i(0)); }, true},
    };
    for (const Step& st : steps) {
        // Selected again before each step because set_rows and set_data drop the selection.
        // Without this, set_bordered would start with none and its keeps_selection check would
        // fail.
        select(0);
        Pval r = st.run();
        EXPECT_EQ(r.payload, t.payload) << st.what;
        EXPECT_EQ(r.tag, t.tag) << st.what;
        EXPECT_EQ(table().selected_row.has_value(), st.keeps_selection) << st.what;
    }
    EXPECT_EQ(table().headers, std::vector<std::string>{"H"});
    EXPECT_EQ(table().rows, (Rows{{"r"}}));
    EXPECT_FALSE(table().bordered);
    // Flags follow the truth of the script value and not whether a string is present: "yes" turns
    // striped on, while the non-empty string "0" turns hover off.
    ui_table_set_striped(t, s("yes"));
    ui_table_set_hover(t, s("0"));
    EXPECT_TRUE(table().striped);
    EXPECT_FALSE(table().hover_highlight);

    // A widget of another kind is left alone; the entry still answers its
    // first argument.
    WidgetId text = make(WidgetKind::Text);
    Pval r = ui_table_add_row(handle_value(text), list({s("a")}));
    EXPECT_EQ(r.payload, text);
    EXPECT_EQ(node(text).kind_of(), WidgetKind::Text);
    EXPECT_EQ(ui_table_set_rows(i(0), tavun_new_array()).payload, 0u);
    // Handles go by the integer rule: a float or a numeric string names the
    // table too.
    ui_table_set_striped(f(static_cast<double>(id) + 0.9), b(false));
    // striped was on from the call above, so this holds only if id + 0.9 was cut down to id.
    // Rounding would have named id + 1 and left the flag on.
    EXPECT_FALSE(table().striped);
    ui_table_set_hover(s("  " + std::to_string(id) + "rows"), b(true));
    // hover was off, so this shows that the leading blanks and the trailing "rows" did not stop
    // the id from being read.
    EXPECT_TRUE(table().hover_highlight);
}

TEST(TableMethods, RowsFlagsAndQueries) {
    WidgetId id = table_with({{"a"}, {"b"}, {"c"}});
    // A scalar is no list of cells, yet the call still appends a row. That row is empty, which is
    // why the counts below are 4 and not 3.
    Pval self = call(id, "addRow", {s("scalar")});
    EXPECT_EQ(self.payload, id);
    EXPECT_EQ(kind<kinds::Table>(id).rows.back(), std::vector<std::string>{});
    EXPECT_EQ(value::int_of(call(id, "count")), 4);
    EXPECT_EQ(value::int_of(call(id, "getRowCount")), 4);
    // getrow: a copy of the cells; out of range an empty array.
    Pval row = call(id, "getrow", {i(1)});
    ASSERT_EQ(type_code(row), TAVUN_T_ARRAY);
    EXPECT_EQ(tavun_array_count(row), 1u);
    // A negative index does not count back from the last row; it is out of range just like 99.
    EXPECT_EQ(tavun_array_count(call(id, "getrow", {i(-1)})), 0u);
    EXPECT_EQ(tavun_array_count(call(id, "getrow", {i(99)})), 0u);
    // A widget that is no table answers null, which a caller can tell apart from the empty array a
    // table gives for a bad index.
    EXPECT_EQ(type_code(call(make(WidgetKind::ListView), "getrow")), TAVUN_T_NULL);

    call(id, "setSelectedRow", {i(2)});
    EXPECT_EQ(value::int_of(call(id, "getSelectedRow")), 2);
    // With four rows the valid indexes are 0 to 3, so 4 is the first one refused. The earlier
    // selection of 2 is cleared, not kept, and getSelectedRow reports the lack of one as -1.
    call(id, "setSelectedRow", {i(4)});  // past the rows: none
    EXPECT_EQ(value::int_of(call(id, "getSelectedRow")), -1);
    // A valid selection is made first, so that the -1 read after setrows must come from setrows
    // and not from the refused index above.
    call(id, "setSelectedRow", {i(1)});
    call(id, "setrows", {s("not an array")});
    EXPECT_TRUE(kind<kinds::Table>(id).rows.empty());
    EXPECT_EQ(value::int_of(call(id, "getSelectedRow")), -1);

    struct Flag {
        const char* method;
        // A pointer to member lets one loop check each setter against the field it should write.
        bool kinds::Table::*field;
        bool initial;
    };
    const Flag flags[] = {{"setHover", &kinds::Table::hover_highlight, false},
                          {"setStriped", &kinds::Table::striped, false},
                          {"setBordered", &kinds::Table::bordered, true},
                          {"setSortable", &kinds::Table::sortable, false}};
    for (const Flag& fl : flags) {
        // A new table for each flag, so the initial value is read before any setter has run.
        WidgetId t = table_with({});
        EXPECT_EQ(kind<kinds::Table>(t).*fl.field, fl.initial) << fl.method;
        // False goes first so that the call without arguments has something to change. For
        // setBordered, which starts true, this call is also the one that proves the flag can be
        // turned off.
        call(t, fl.method, {b(false)});
        EXPECT_FALSE(kind<kinds::Table>(t).*fl.field) << fl.method;
        call(t, fl.method);  // default true
        EXPECT_TRUE(kind<kinds::Table>(t).*fl.field) << fl.method;
    }
    call(id, "setEmptyText", {s("Nothing here")});
    EXPECT_EQ(kind<kinds::Table>(id).empty_message, "Nothing here");
    call(id, "setdata", {list({list({s("Name"), s("Age")}), list({s("Ann"), i(30)})})});
    EXPECT_EQ(kind<kinds::Table>(id).headers, (std::vector<std::string>{"Name", "Age"}));
    call(id, "clear");
    EXPECT_TRUE(kind<kinds::Table>(id).rows.empty());
    EXPECT_EQ(kind<kinds::Table>(id).headers.size(), 2u);  // clear keeps the headers
}

// ---- sorting ----

TEST(TableSort, Orders) {
    struct Case {
        const char* what;
        Rows rows;
        int64_t column;
        bool ascending;
        std::vector<std::string> order;  // column 0 after the sort
    };
    // Column 0 serves as the row's label, even where another column is the sort key. In the first
    // case the keys are "10", "9" and "x": 9 is below 10 as numbers, and both are below "x" as
    // text because digits precede letters, hence a, b, c. In the descending tie case, reversing an
    // ascending result would give b, B, A, a; the expected B, b, a, A needs a comparison that is
    // turned round while ties stay in input order.
    const Case cases[] = {
        {"numbers, then text, ascending", {{"b", "10"}, {"a", "9"}, {"c", "x"}}, 1, true, {"a", "b", "c"}},
        {"descending reverses", {{"b", "10"}, {"a", "9"}, {"c", "x"}}, 1, false, {"c", "b", "a"}},
        {"a column past every row keeps the order", {{"q", "1"}, {"p", "2"}}, 5, true, {"q", "p"}},
        {"a negative column sorts by column 0", {{"b"}, {"a"}}, -3, true, {"a", "b"}},
        {"blanks are trimmed for numbers only", {{"10"}, {" 2"}}, 0, true, {" 2", "10"}},
        {"case ties keep their input order", {{"b"}, {"A"}, {"a"}}, 0, true, {"A", "a", "b"}},
        {"case ties keep their order descending too", {{"a"}, {"B"}, {"b"}, {"A"}}, 0, false, {"B", "b", "a", "A"}},
        {"equal numbers tie", {{"42.0", "x"}, {" 42 ", "y"}}, 0, true, {"42.0", " 42 "}},
        {"exponents", {{"1e3"}, {"999"}}, 0, true, {"999", "1e3"}},
        {"signs and infinities", {{"inf"}, {"-INFINITY"}, {"+5"}, {"-.5"}}, 0, true, {"-INFINITY", "-.5", "+5", "inf"}},
        {"hex and separators are text, also against a number", {{"2"}, {"1,000"}, {"0x10"}}, 0, true, {"0x10", "1,000", "2"}},
        {"full lower case", {{"Éclair"}, {"ébène"}, {"eau"}}, 0, true, {"eau", "ébène", "Éclair"}},
    };
    for (const Case& c : cases) {
        WidgetId id = table_with(c.rows);
        call(id, "sortBy", {i(c.column), b(c.ascending)});
        EXPECT_EQ(column(kind<kinds::Table>(id).rows, 0), c.order) << c.what;
        const auto t = kind<kinds::Table>(id);
        // The recorded column is clamped at zero only from below. -3 is stored as 0, while 5 is
        // stored as 5 even though no row has such a column and the order did not change.
        EXPECT_EQ(t.sort_column, static_cast<size_t>(std::max<int64_t>(c.column, 0))) << c.what;
        // The direction is stored as 1 for ascending and 2 for descending; on a table that was
        // never sorted the field tests false.
        EXPECT_EQ(t.sort_direction, c.ascending ? 1 : 2) << c.what;
    }
}

TEST(TableSort, EachPairByTheRuleThatFitsIt) {
    // Two cells that both spell numbers compare as numbers; any other pair
    // compares as lower-cased text, so a number against a word is text.
    struct Case {
        const char* what;
        Rows rows;
        std::vector<std::string> order;
    };
    // "2" against "1x" is settled by the first characters, '1' before '2', since "1x" is no
    // number. An empty cell is a prefix of every text and so comes first. "#1" precedes "5" and
    // "abc" because '#' has a lower byte value than the digits, and digits a lower one than
    // letters.
    const Case cases[] = {
        {"a number against text compares as text", {{"2"}, {"1x"}}, {"1x", "2"}},
        {"not-a-number ties with a number", {{"nan"}, {"1"}}, {"nan", "1"}},
        {"and with a number on the other side", {{"1"}, {"nan"}}, {"1", "nan"}},
        {"numbers as numbers, the word by text against each", {{"10"}, {"9"}, {"x"}}, {"9", "10", "x"}},
        {"an empty cell is text", {{"5"}, {""}}, {"", "5"}},
        {"text below a digit comes first", {{"abc"}, {"5"}, {"#1"}}, {"#1", "5", "abc"}},
        {"infinities are numbers", {{"inf"}, {"-inf"}, {"7"}}, {"-inf", "7", "inf"}},
    };
    for (const Case& c : cases) {
        WidgetId id = table_with(c.rows);
        // Without arguments the sort takes column 0, ascending. This spelling and the sortBy used
        // above reach the same method.
        call(id, "sortby");
        EXPECT_EQ(column(kind<kinds::Table>(id).rows, 0), c.order) << c.what;
    }
    // Where the pairs disagree ("2" < "10" as numbers, "10" < "1x" and
    // "1x" < "2" as text) the sort still ends with every row once.
    WidgetId cycle = table_with({{"1x"}, {"2"}, {"10"}, {"nan"}, {"b"}});
    call(cycle, "sortby");
    std::vector<std::string> got = column(kind<kinds::Table>(cycle).rows, 0);
    // The order the table chose is left open. Sorting the copy by plain bytes reduces the check to
    // which cells are present; "10" comes before "1x" because '0' is below 'x'.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"10", "1x", "2", "b", "nan"}));
}

TEST(TableSort, OneRowRecordsTheSortAndClearsTheSelection) {
    WidgetId id = table_with({{"only"}});
    edit(id, [](WidgetNode& n) { std::get<kinds::Table>(n.kind).selected_row = 0; });
    // Column 2 does not exist and a single row cannot move, yet the column and direction are still
    // recorded and the selection is dropped, just as for a longer table.
    call(id, "sortby", {i(2), b(false)});
    auto t = kind<kinds::Table>(id);
    EXPECT_EQ(t.rows, (Rows{{"only"}}));
    EXPECT_EQ(t.sort_column, 2u);
    EXPECT_EQ(t.sort_direction, 2);
    EXPECT_FALSE(t.selected_row);
    // The other kinds are left alone.
    WidgetId list_view = make(WidgetKind::ListView);
    EXPECT_EQ(call(list_view, "sortby").payload, list_view);
}

// The oracle: a cell's number by strtod (the C library's reading of a
// whole trimmed string, hex refused), text lower-cased by a small table.
std::optional<double> oracle_number(const std::string& cell) {
    std::string t = cell;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    // Both refusals must come before strtod. It would read "0x1F" as 31, and for an empty string
    // it converts nothing but leaves end on the terminator, so the test below would accept the
    // cell as 0.
    if (t.empty() || t.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The number must use up the whole trimmed cell. "5." does, while "9z" stops at 'z' and "--1"
    // stops at its first character, so both count as text.
    if (end && *end == 0) return d;
    return std::nullopt;
}
std::string oracle_lower(const std::string& cell) {
    std::string low;
    for (size_t k = 0; k < cell.size(); k++) {
        // These letters take two bytes in UTF-8, so two bytes are matched and the extra k++ steps
        // over the second. Near the end of the string compare shortens the range itself. É and Ä
        // are the only accented capitals in POOL; adding another there needs a branch here.
        if (cell.compare(k, 2, "É") == 0) {
            low += "é";
            k++;
        } else if (cell.compare(k, 2, "Ä") == 0) {
            low += "ä";
            k++;
        } else {
            char ch = cell[k];
            low += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        }
    }
    return low;
}
int oracle_compare(const std::string& a, const std::string& b) {
    std::optional<double> x = oracle_number(a), y = oracle_number(b);
    // NaN is neither below nor above anything, so both tests fail and it ties with every number.
    // "0" and "-0" tie too, as do "10" and "1e1".
    if (x && y) return *x < *y ? -1 : (*y < *x ? 1 : 0);
    std::string p = oracle_lower(a), q = oracle_lower(b);
    // std::string compares bytes as unsigned values, so "ä" and "éa" come after every ASCII
    // letter, "z" included.
    return p < q ? -1 : (q < p ? 1 : 0);
}

// The cells are picked to collide: equal numbers in different spellings (" 3 " and "3.0"), words
// that differ only in case ("abc" and "ABC"), and near-numbers that must be read as text ("1x",
// "e5", "--1"). Both sort tests below draw from this pool.
const char* const POOL[] = {"",    "0",   "-0",  "2",   "10",  "1x",  " 3 ", "3.0", "1e1", "1E-1", "+7",
                            "nan", "NaN", "inf", "-inf", "abc", "ABC", "Abd", "ä",  "Ä",   "éa",  "Éb",
                            "z",   "x1",  "9z",  ".5",  "5.",  "e5",  "--1", "0x1F"};

TEST(TableSort, TheComparisonOfEveryPairAgreesWithTheOracle) {
    std::vector<std::string> pool(std::begin(POOL), std::end(POOL));
    for (const auto& a : pool) {
        // No row may come before an equal one, itself included. This holds for "nan" as well.
        EXPECT_FALSE(w::row_before({a}, {a}, 0, true)) << a;
        for (const auto& b2 : pool) {
            int want = oracle_compare(a, b2);
            EXPECT_EQ(w::row_before({a}, {b2}, 0, true), want < 0) << "'" << a << "' vs '" << b2 << "'";
            // Descending is not the negation of ascending. For a tie such as "10" and "1e1" both
            // directions must answer false, or equal rows would change places.
            EXPECT_EQ(w::row_before({a}, {b2}, 0, false), want > 0) << "descending '" << a << "' vs '" << b2 << "'";
        }
    }
}

TEST(TableSort, RandomCellsSortStably) {
    // Within one class of cells the pairwise rule is an order: numbers (not
    // NaN) among themselves, or cells that are no number among themselves.
    // There the result is sorted and equal cells keep their order; a pool
    // mixing them still gives back every row once.
    std::vector<const char*> numbers, words, all(std::begin(POOL), std::end(POOL));
    for (const char* c : POOL) {
        std::optional<double> d = oracle_number(c);
        // NaN joins neither class. It ties with 1 and with 2 although 1 is below 2, so with it
        // among the numbers ties would no longer carry over from one pair to the next.
        if (!d) words.push_back(c);
        else if (!std::isnan(*d)) numbers.push_back(c);
    }
    // The fixed seed makes every run draw the same cells, so a failing round can be repeated.
    // Plain remainders are used below because the results of the standard distributions may differ
    // between libraries.
    std::mt19937 rng(20261228);
    for (int round = 0; round < 60; round++) {
        // This has to stay a reference: the mixed pool is recognised further down by its address,
        // and a copy would never match.
        const std::vector<const char*>& pool = round % 3 == 0 ? numbers : round % 3 == 1 ? words : all;
        size_t n = 2 + rng() % 60;
        Rows rows;
        // The second cell holds the row's input position. It identifies the row after the sort and
        // shows whether equal cells kept their order.
        for (size_t k = 0; k < n; k++) rows.push_back({pool[rng() % pool.size()], std::to_string(k)});
        bool ascending = rng() % 2;
        WidgetId id = table_with(rows);
        call(id, "sortby", {i(0), b(ascending)});
        Rows out = kind<kinds::Table>(id).rows;
        // An assertion that ends the test, because the loops below index out up to n - 1. With
        // exactly n rows, seeing every position also means that none appears twice.
        ASSERT_EQ(out.size(), n);
        std::vector<bool> seen(n);
        for (const auto& r : out) seen[std::stoul(r[1])] = true;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(n)) << "rows lost";
        if (&pool == &all) continue;
        for (size_t k = 1; k < n; k++) {
            // Neighbours are enough: within one class the rule carries over from pair to pair, so
            // no distant pair can be out of order if each adjacent one is right.
            int c = oracle_compare(out[k - 1][0], out[k][0]);
            if (!ascending) c = -c;
            EXPECT_LE(c, 0) << "round " << round << ": '" << out[k - 1][0] << "' before '" << out[k][0] << "'";
            if (c == 0) {
                // Input positions must rise among equal cells in both directions, so a descending
                // sort made by reversing an ascending one would fail here.
                EXPECT_LT(std::stoul(out[k - 1][1]), std::stoul(out[k][1])) << "unstable at " << k;
            }
        }
    }
}

}  // namespace
