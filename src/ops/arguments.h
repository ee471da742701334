// ops/arguments: the argument layer of built-in functions. It reads an
// argument for an int, float, bool or string parameter by PHP's rules for
// internal functions in coercive mode, and builds the argument error texts
// in PHP's one format:
//
//     f(): Argument #N ($name) must be of type T, X given    (TypeError)
//     f(): Argument #N ($name) must be ...                   (ValueError)
//
// A parameter name may be empty; the "($name)" part is then left out (a few
// builtins keep that older text).
//
// Unlike the conversions of ops/convert.h, the readers report what PHP
// reports while reading an argument: a TypeError for a value the parameter
// refuses, and the deprecations for null and for a float that loses its
// fraction. A deprecation may run a user error handler, which may throw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "value/pval.h"

namespace tavun::ops {

// A parameter of a built-in function: the function's name, the argument's
// 1-based position and the parameter's name (without "$").
struct Param {
    std::string_view function;
    int position = 1;
    std::string_view name;
};

// PHP's type name of a value in argument messages: null, bool, int, float,
// string, array, the class name of an object, resource for every other type.
std::string value_type_name(Pval v);

// "f(): Argument #N ($name)", or "f(): Argument #N" when the name is empty.
std::string argument_label(std::string_view function, int position, std::string_view param_name);
// "f(): Argument #N ($name) must be of type T, X given".
std::string argument_type_error_text(std::string_view function, int position, std::string_view param_name,
                                     std::string_view expected_type, Pval given);
// "f(): Argument #N ($name) must be " + requirement.
std::string argument_value_error_text(std::string_view function, int position, std::string_view param_name,
                                      std::string_view requirement);

[[noreturn]] void throw_argument_type_error(const Param& p, std::string_view expected_type, Pval given);
[[noreturn]] void throw_argument_value_error(const Param& p, std::string_view requirement);

// The readers. An omitted argument (type code 0) gives `if_omitted`.
//
// int: bool and int as they are; a float that is not NaN and lies in
// [-2^63, 2^63), truncated (a lost fraction is deprecated); a string that is
// numeric as a whole (white space around it allowed, "1e3" too), by the same
// rule; null 0 (deprecated). Anything else, "0x5", "12abc", "" and arrays
// included, is a TypeError.
int64_t int_param(Pval v, const Param& p, int64_t if_omitted = 0);
// float: bool, int, float, a string numeric as a whole; null 0.0
// (deprecated); anything else a TypeError.
double float_param(Pval v, const Param& p, double if_omitted = 0.0);
// bool: null (deprecated), bool, int, float and string by their truthiness;
// anything else a TypeError.
bool bool_param(Pval v, const Param& p, bool if_omitted = false);
// string: a string's bytes; bool, int and float by their string form; null
// "" (deprecated); an object by its registered string conversion or
// __toString; anything else a TypeError.
std::string string_param(Pval v, const Param& p, std::string_view if_omitted = {});

// Objects: a class with the cast hook `__tavun_cast` is read through its
// answer to "int", "float" or "bool" (an answer that is itself an object is
// refused); an object without the hook is a TypeError naming its class.

}  // namespace tavun::ops
