// ops: PHP's operators (this header), type tests and casts (types.h), the
// argument layer of built-in functions (arguments.h) and the object table
// the conversions reach objects through (object_link.h). The conversion
// rules the operators build on are value/convert.h.
//
// ops/operators: PHP's operators on values of any type.
//
// Arithmetic, bitwise operators and shifts, the PHP 8 comparison, loose and
// strict equality, concatenation through the append buffers, increment and
// decrement (with the alphanumeric string increment), logical not and the
// string offset read. Failures raise errors::Raise (TypeError, ArithmeticError,
// DivisionByZeroError) through errors::throw_error; warnings go through
// diag::warning and the operation continues. The exported entry points in
// ops/exports.cpp convert a Raise at the boundary.
#pragma once

#include <cstdint>

#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ops {

// The comparison result. Uncomparable (arrays with different keys, objects
// of different classes, anything involving NaN) makes <, <=, >, >= and ==
// false, and <=> answers 1.
enum class Cmp : int8_t { LESS = -1, EQUAL = 0, GREATER = 1, UNCOMPARABLE = 2 };

Cmp php_compare(Pval a, Pval b);
bool php_loose_eq(Pval a, Pval b);
bool php_identical(Pval a, Pval b);
// Two wholly numeric strings (both kinds NUMERIC_WHOLE) with their bytes, by
// PHP 8's rule: integers too large for 64 bits, or two equal infinities,
// compare as strings, so distinct large ids are never equal.
Cmp compare_numeric_strings(const value::NumericPrefix& a, std::string_view sa, const value::NumericPrefix& b,
                            std::string_view sb);

struct OperandPair {
    value::Number a, b;
};
// Both operands as numbers, or TypeError "Unsupported operand types: ...";
// warns once per leading-numeric string operand.
OperandPair numeric_operands(Pval a, Pval b, const char* symbol);

Pval add(Pval a, Pval b);
Pval sub(Pval a, Pval b);
Pval mul(Pval a, Pval b);
Pval div(Pval a, Pval b);
Pval mod(Pval a, Pval b);
Pval neg(Pval a);
Pval bit_and(Pval a, Pval b);
Pval bit_or(Pval a, Pval b);
Pval bit_xor(Pval a, Pval b);
Pval bit_not(Pval a);
Pval shl(Pval a, Pval b);
Pval shr(Pval a, Pval b);

bool lt(Pval a, Pval b);
bool lte(Pval a, Pval b);
bool gt(Pval a, Pval b);
bool gte(Pval a, Pval b);
int64_t spaceship(Pval a, Pval b);

Pval concat(Pval a, Pval b);
Pval incdec(Pval v, int32_t delta);
// The alphanumeric increment of a string's bytes ("Az" -> "Ba", "zz" -> "aaa").
Pval increment_string(std::string_view bytes);

struct StringOffset {
    bool valid;
    uint64_t index;
};
// s[offset]: the byte index, or invalid. With `flag` non-zero the failures
// raise or warn.
StringOffset string_offset(Pval s, Pval offset, int flag);

}  // namespace tavun::ops
