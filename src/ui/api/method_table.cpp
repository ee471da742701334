/*
 * Builds a sorted index of method names at compile time and answers lookups from it. Each row adds
 * its lowered name and its aliases, and every entry carries the row's index, so an alias leads to
 * the same MethodRow as the main name. Names whose row has families come first; SERVED_COUNT marks
 * where they end.
 */
#include "ui/api/method_table.h"

#include <algorithm>

#include "ui/api/dispatch.h"

namespace tavun::ui::api {

namespace {

using detail::ROWS;

constexpr size_t METHOD_NAME_MAX = 32;

// A lowered name in static storage, with the index of its row.
struct Name {
    std::array<char, METHOD_NAME_MAX> text{};
    uint8_t length = 0;
    uint16_t row = 0;
    bool served = false;
    constexpr std::string_view view() const { return {text.data(), length}; }
};

constexpr Name lowered(std::string_view written, size_t row_index) {
    Name n;
    // A name or alias longer than METHOD_NAME_MAX writes out of bounds here, which stops the build
    // because NAMES is a constant expression.
    for (char c : written) n.text[n.length++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    n.row = static_cast<uint16_t>(row_index);
    n.served = ROWS[row_index].families != 0;
    return n;
}

constexpr size_t NAME_COUNT = [] {
    size_t n = 0;
    // A row with two aliases takes three entries.
    for (const MethodRow& r : ROWS) n += 1 + r.alias_count;
    return n;
}();

// Served names first, each part sorted.
constexpr std::array<Name, NAME_COUNT> NAMES = [] {
    std::array<Name, NAME_COUNT> out{};
    size_t k = 0;
    for (size_t i = 0; i < std::size(ROWS); i++) {
        out[k++] = lowered(ROWS[i].name, i);
        for (std::string_view a : ROWS[i].aliases()) out[k++] = lowered(a, i);
    }
    std::sort(out.begin(), out.end(), [](const Name& a, const Name& b) {
        if (a.served != b.served) return a.served;
        return a.view() < b.view();
    });
    return out;
}();

constexpr size_t SERVED_COUNT = [] {
    size_t n = 0;
    for (const Name& name : NAMES) n += name.served;
    return n;
}();

constexpr bool names_well_formed() {
    for (const MethodRow& r : ROWS) {
        if (r.name.empty() || r.name.size() > METHOD_NAME_MAX) return false;
        for (std::string_view a : r.aliases())
            for (char c : a)
                if (c >= 'A' && c <= 'Z') return false;
    }
    // Sorting puts equal names side by side, so comparing neighbours is enough. One name may still
    // stand in both parts.
    for (size_t i = 1; i < NAMES.size(); i++)
        if (NAMES[i - 1].served == NAMES[i].served && NAMES[i - 1].view() == NAMES[i].view()) return false;
    return true;
}
static_assert(names_well_formed(), "a method name is written twice, too long, or an alias is not lowered");

}  // namespace

std::span<const MethodRow> method_rows() { return ROWS; }

const MethodRow* method_row(std::string_view name) {
    auto served_end = NAMES.begin() + SERVED_COUNT;
    // The order starts again after the served part, so the binary search stops there and the rest
    // is scanned. A name in both parts gives its served row.
    auto it = std::lower_bound(NAMES.begin(), served_end, name,
                               [](const Name& a, std::string_view b) { return a.view() < b; });
    if (it != served_end && it->view() == name) return &ROWS[it->row];
    for (auto rest = served_end; rest != NAMES.end(); ++rest)
        if (rest->view() == name) return &ROWS[rest->row];
    return nullptr;
}

size_t dispatch_name_count() { return SERVED_COUNT; }

// Indices from SERVED_COUNT on reach the unserved names; past the last one the answer is empty.
std::string_view dispatch_name_at(size_t index) { return index < NAMES.size() ? NAMES[index].view() : ""; }

}  // namespace tavun::ui::api
