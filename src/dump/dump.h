// dump: the text writers of var_dump and print_r, the walker they share with
// var_export's writer (dump::var_export_value, dump/export.h; dump/walk.h) and the
// object access all three read objects through.
//
// Each writer renders one value into a growing byte buffer in PHP's layout.
// The writers walk nested arrays and objects with an explicit stack, not by
// recursion, so no nesting depth can overflow the native stack. A container
// that is reached again while it is still being written (an array holding a
// reference to itself, an object graph with a cycle) is not entered again:
// var_dump and print_r write PHP's "*RECURSION*" marker in its place,
// var_export writes NULL and warns, as PHP does. Reference cells are looked
// through; var_dump marks an array entry or property held by reference with
// "&" as PHP does.
//
// Objects are read through ObjectAccess (class name, enum case, handle,
// listed properties), which the class table provides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/pval.h"

namespace tavun::dump {

enum class Visibility { Public, Protected, Private };

struct Property {
    std::string name;
    Visibility visibility = Visibility::Public;
    std::string declaring_class;  // for private properties
    Pval value;
};

struct EnumCase {
    std::string class_name;
    std::string case_name;
    enum Backing { None, Int, String } backing = None;
};

// How the writers see objects. Functions may throw (a __debugInfo method
// that throws: callable::ScriptThrow or errors::Raise); the dump then stops and
// the exception reaches the dump's caller.
struct ObjectAccess {
    std::string (*class_name)(Pval object);
    std::optional<EnumCase> (*enum_case)(Pval object);
    // var_dump's "#" number; 0 for objects that take none.
    uint64_t (*handle)(Pval object);
    // What var_dump and print_r list (__debugInfo when the class has it).
    std::vector<Property> (*debug_props)(Pval object);
    // What var_export lists: declared then dynamic properties.
    std::vector<Property> (*object_props)(Pval object);
};
// Replaces the object access (null restores the class table's).
void set_object_access(const ObjectAccess* access);
const ObjectAccess& object_access();

// The writers. `level` is var_dump's nesting level (2 spaces each), `column`
// print_r's indentation column (var_export's writer, with its indentation,
// is dump::var_export_value). With a flush
// callback the text is written as it goes: whenever `out` holds 64 KiB or
// more between two entries it is handed to the callback and emptied, so a
// dump printed to the output never holds its whole text (whose size grows
// with the square of the depth, each line indented by its level); what is
// left in `out` at the end is the caller's to write.
using Flush = std::function<void(std::string_view text)>;
void var_dump_into(std::string& out, Pval v, int level = 0, const Flush* flush = nullptr);
void print_r_into(std::string& out, Pval v, int column = 0, const Flush* flush = nullptr);

// print_r's text of a float: its string form (14 significant digits).
std::string print_r_float(double d);

// The built-ins print_r(value, return) and var_export(value, return): the
// text as a string when the return flag is true, else printed to the output
// as it is written (print_r then gives true, var_export null).
Pval print_r_builtin(Pval v, Pval return_flag);
Pval var_export_builtin(Pval v, Pval return_flag);

}  // namespace tavun::dump
