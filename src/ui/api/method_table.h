// ui/api/method_table: the widget methods, one row each (ui/api/methods.def).
//
// The dispatch's names and families, the unchanged-setter tests, the
// repaint-only marks and the inspection schema's setters are all read from
// these rows; a new method is one row of the table plus its branch in the
// family's handler (ui/api/methods*.cpp), where every name compared with
// the call's (MethodName) must be one of the table's (KnownName), checked
// when the handler compiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "ui/api/dispatch.h"

namespace tavun::ui::api {

// How a method's arguments are read before its handler runs: the setters
// whose unchanged call ends early (the colour slots 0 and 1, the text, the
// fixed sizes, the visible and enabled flags) and the edge shorthand of
// padding and margin (whose arguments map to no single property).
enum class ArgRule : uint8_t {
    NONE,
    COLOUR_BG,
    COLOUR_FG,
    SAME_TEXT,
    SAME_WIDTH,
    SAME_HEIGHT,
    SAME_VISIBLE,
    SAME_ENABLED,
    SAME_DISABLED,
    EDGES,
};

// Row flags.
enum MethodFlag : uint8_t {
    PAINT = 1,   // after the call only the widget's rectangle is repainted
    SCHEMA = 2,  // the schema's setter of the row's first property
};

inline constexpr size_t METHOD_MAX_PROPS = 2;
inline constexpr size_t METHOD_MAX_ALIASES = 5;

struct MethodRow {
    std::string_view name;  // as scripts write it
    uint8_t families;
    ArgRule rule;
    uint8_t flags;
    std::array<std::string_view, METHOD_MAX_PROPS> prop_slots;
    uint8_t prop_count;
    std::array<std::string_view, METHOD_MAX_ALIASES> alias_slots;
    uint8_t alias_count;

    constexpr std::span<const std::string_view> props() const { return {prop_slots.data(), prop_count}; }
    constexpr std::span<const std::string_view> aliases() const { return {alias_slots.data(), alias_count}; }
};

namespace detail {

constexpr MethodRow row(std::string_view name, uint8_t families, ArgRule rule, uint8_t flags,
                        std::array<std::string_view, METHOD_MAX_PROPS> props, size_t prop_count,
                        std::initializer_list<std::string_view> aliases) {
    MethodRow r{name, families, rule, flags, props, static_cast<uint8_t>(prop_count), {}, 0};
    for (std::string_view a : aliases) r.alias_slots[r.alias_count++] = a;
    return r;
}

template <class... P>
constexpr size_t prop_count(P...) {
    return sizeof...(P);
}

// The row macro's readers: the properties and the aliases as strings.
#define UI_METHOD_PROPS(...) UI_METHOD_PROPS_(__VA_OPT__(__VA_ARGS__))
#define UI_METHOD_PROPS_(...) std::array<std::string_view, METHOD_MAX_PROPS>{__VA_ARGS__}, prop_count(__VA_ARGS__)
#define UI_METHOD_STR(x) #x
#define UI_METHOD_EACH(...) UI_METHOD_EACH_N(__VA_ARGS__, 5, 4, 3, 2, 1)(__VA_ARGS__)
#define UI_METHOD_EACH_N(_1, _2, _3, _4, _5, n, ...) UI_METHOD_EACH_##n
#define UI_METHOD_EACH_1(a) #a
#define UI_METHOD_EACH_2(a, ...) #a, UI_METHOD_EACH_1(__VA_ARGS__)
#define UI_METHOD_EACH_3(a, ...) #a, UI_METHOD_EACH_2(__VA_ARGS__)
#define UI_METHOD_EACH_4(a, ...) #a, UI_METHOD_EACH_3(__VA_ARGS__)
#define UI_METHOD_EACH_5(a, ...) #a, UI_METHOD_EACH_4(__VA_ARGS__)
#define UI_METHOD(name, families, rule, flags, props, ...)              \
    row(UI_METHOD_STR(name), families, rule, flags, UI_METHOD_PROPS props, \
        {__VA_OPT__(UI_METHOD_EACH(__VA_ARGS__))}),

using enum ArgRule;
inline constexpr MethodRow ROWS[] = {
#include "ui/api/methods.def"
};

#undef UI_METHOD
#undef UI_METHOD_PROPS
#undef UI_METHOD_PROPS_
#undef UI_METHOD_STR
#undef UI_METHOD_EACH
#undef UI_METHOD_EACH_N
#undef UI_METHOD_EACH_1
#undef UI_METHOD_EACH_2
#undef UI_METHOD_EACH_3
#undef UI_METHOD_EACH_4
#undef UI_METHOD_EACH_5

constexpr bool same_lowered(std::string_view written, std::string_view lowered) {
    if (written.size() != lowered.size()) return false;
    for (size_t i = 0; i < written.size(); i++) {
        char c = written[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowered[i]) return false;
    }
    return true;
}

// Not constexpr: reached only for a name the table does not hold, which
// stops the compilation there.
void name_is_not_in_ui_api_methods_def();

}  // namespace detail

// Whether a lowered name is one of the table's (at compile time).
consteval bool table_holds(std::string_view lowered) {
    for (const MethodRow& r : detail::ROWS) {
        if (detail::same_lowered(r.name, lowered)) return true;
        for (std::string_view a : r.aliases())
            if (a == lowered) return true;
    }
    return false;
}

// A method name as a handler writes it: a string literal that must be one
// of the table's lowered names, or the handler does not compile.
struct KnownName {
    std::string_view text;
    template <size_t N>
    consteval KnownName(const char (&s)[N]) : text(s, N - 1) {
        if (!table_holds(text)) detail::name_is_not_in_ui_api_methods_def();
    }
};

// The lowered name a handler was called with; compared only with names of
// the table.
struct MethodName {
    std::string_view text;
    operator std::string_view() const { return text; }
};
inline bool operator==(MethodName n, KnownName k) { return n.text == k.text; }
inline bool in(MethodName n, std::initializer_list<KnownName> set) {
    for (KnownName k : set)
        if (k.text == n.text) return true;
    return false;
}

// Every row, in the table's order.
std::span<const MethodRow> method_rows();
// The row of a lowered name (a row's lowered name or one of its aliases);
// null for a name the table does not hold.
const MethodRow* method_row(std::string_view lowered);

// The lowered names that some family serves, sorted; then the ones only
// the traces know. Indices below dispatch_name_count() are the first kind.
size_t dispatch_name_count();
std::string_view dispatch_name_at(size_t index);

}  // namespace tavun::ui::api
