// arguments: PHP's texts for argument-count and argument-type errors of
// built-in functions, and the coercive-mode test of a value against a
// declared parameter type.
//
// The callable registry checks calls by name with these before it calls a
// built-in's entry; native modules build their own argument errors from the
// same texts, so every message reads as php-cli prints it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::ops {

inline constexpr uint32_t ARGS_UNBOUNDED = 0xFFFFFFFFu;

// "strlen() expects exactly 1 argument, 0 given", "array_map() expects at
// least 2 arguments, 1 given", "array_keys() expects at most 3 arguments, 4
// given". `most` is ARGS_UNBOUNDED for a variadic function.
std::string argument_count_text(std::string_view function, uint32_t least, uint32_t most, size_t given);

// PHP's type name of a value in argument errors: null, bool, int, float,
// string, array, the class name of an object, resource.
std::string given_type_name(Pval v);

// "f(): Argument #N ($name) must be of type T, X given" (position from 1).
// An empty name (a variadic position) leaves out " ($name)", as PHP does.
std::string argument_type_text(std::string_view function, uint32_t position, std::string_view name,
                               std::string_view type, Pval given);

// "sort(): Argument #1 ($array) must be passed by reference, value given".
std::string by_reference_text(std::string_view function, uint32_t position, std::string_view name);

// "array_map(): Argument #1 ($callback) must be a valid callback or null,
// no array or string given"; `why` is the text after the comma.
std::string callback_text(std::string_view function, uint32_t position, std::string_view name, bool or_null,
                          std::string_view why);

// "strlen(): Passing null to parameter #1 ($string) of type string is deprecated".
std::string null_to_scalar_text(std::string_view function, uint32_t position, std::string_view name,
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
