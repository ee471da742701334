// callable/params: PHP's parameter lists as the built-in rows give them
// ("string $string, ?int $length = null, array|string ...$values"), read
// one parameter at a time for the argument checks of calls by name.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavun::callable {

struct Param {
    std::string_view type;           // as written ("?int", "array|string"); empty when untyped
    std::string_view name;           // without "$", "&" and "..."
    std::string_view default_value;  // the text after "= ", empty when there is none
    bool has_default = false;
    bool by_ref = false;    // "&$name"
    bool variadic = false;  // "...$name": stands for every later position

    // Whether null is among the values the type admits: "?type", a "null"
    // or "mixed" member, no type at all, or the implicit nullability of a
    // typed parameter whose default is null.
    bool nullable() const;
};

// Reads a parameter list front to back. Commas split parameters only
// outside quoted defaults (with their backslash escapes) and brackets and
// parentheses, so `string $separator = ","` and `array $options = [1, 2]`
// are one parameter each.
class ParamReader {
public:
    explicit ParamReader(std::string_view list) : list_(list) {}
    // The next parameter; false at the end of the list or at a malformed
    // parameter (no "$name", an unclosed quote or bracket), after which the
    // reader stays at the end.
    bool next(Param& out);

private:
    std::string_view list_;
    size_t at_ = 0;
};

// The parameter at position `index` (0-based) of the list; a variadic last
// parameter stands for every position from its own on. False when the list
// has no parameter there (or is malformed before it).
bool param_at(std::string_view list, size_t index, Param& out);

}  // namespace tavun::callable
