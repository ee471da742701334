// support/names: the one normaliser of PHP names as the class table, the
// function registry, the constant table and the dynamic calls match them.
//
// Two meanings of a leading backslash, both PHP's:
// - a class name loses every leading backslash ("\\\\Foo" names Foo), and is
//   matched without regard to ASCII case;
// - a function or constant name loses one leading backslash ("\\strlen" is
//   strlen, "\\\\strlen" names nothing); function names are matched without
//   regard to ASCII case, constant names byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "support/ascii.h"

namespace tavun::support {

// A class name without any of its leading backslashes.
inline std::string_view bare_class_name(std::string_view name) {
    while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
    return name;
}

// A function or constant name without its one leading backslash.
inline std::string_view bare_global_name(std::string_view name) {
    if (!name.empty() && name.front() == '\\') name.remove_prefix(1);
    return name;
}

// The key a class name is matched under: bare and ASCII-lower-cased.
inline std::string class_name_key(std::string_view name) { return ascii_lower(bare_class_name(name)); }

// The key a function name is matched under: one backslash dropped, ASCII
// lower-cased.
inline std::string function_name_key(std::string_view name) { return ascii_lower(bare_global_name(name)); }

}  // namespace tavun::support
