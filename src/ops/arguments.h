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
// Unlike the conversions of value/convert.h, the readers report what PHP
// reports while reading an argument: a TypeError for a value the parameter
// refuses, and the deprecations for null and for a float that loses its
// fraction. A deprecation may run a user error handler, which may throw.
//
// The callable registry checks calls by name with the texts and the
// coercive-mode type test at the end of this header before it calls a
// built-in's entry, so a call by name reads as php-cli prints it.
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

// ---- the checks of calls by name --------------------------------------------

inline constexpr uint32_t ARGS_UNBOUNDED = 0xFFFFFFFFu;

// "strlen() expects exactly 1 argument, 0 given", "array_map() expects at
// least 2 arguments, 1 given", "array_keys() expects at most 3 arguments, 4
// given". `most` is ARGS_UNBOUNDED for a variadic function.
std::string argument_count_text(std::string_view function, uint32_t least, uint32_t most, size_t given);

// "sort(): Argument #1 ($array) must be passed by reference, value given".
std::string by_reference_text(std::string_view function, int position, std::string_view name);

// "array_map(): Argument #1 ($callback) must be a valid callback or null,
// no array or string given"; `why` is the text after the comma.
std::string callback_text(std::string_view function, int position, std::string_view name, bool or_null,
                          std::string_view why);

// "strlen(): Passing null to parameter #1 ($string) of type string is deprecated".
std::string null_to_scalar_text(std::string_view function, int position, std::string_view name,
                                std::string_view type);

// How a value meets a declared parameter type of an internal function in
// coercive (non-strict) mode. The test decides only whether PHP accepts the
// value; converting it stays with the function.
enum class TypeFit : uint8_t {
    Accepted,
    NullDeprecated,  // null for a non-nullable scalar type: accepted with a deprecation
    Refused,         // TypeError
};
// `type` is PHP's printed type ("int", "?string", "array|string",
// "Countable|array", "mixed", "callable"). Types the test does not know (a
// callable, an unknown class) accept every value: their function checks them.
TypeFit fit_parameter(std::string_view type, Pval v);

// An accepted value for a parameter of type int (or ?int) that loses its
// fraction: PHP's deprecation "Implicit conversion from float 1.5 to int
// loses precision" (float-string "1.5" for a string); empty otherwise.
std::string fraction_loss_text(std::string_view type, Pval v);

}  // namespace tavun::ops
