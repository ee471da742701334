// format: PHP's text formatting built-ins: the sprintf engine (sprintf,
// vsprintf and the short form), sscanf scanning, and number_format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "value/pval.h"

namespace tavun::format {

// number_format's text: `decimals` below 0 count as 0.
std::string number_format(double num, int64_t decimals, std::string_view decimal_separator,
                          std::string_view thousands_separator);

// The sprintf engine: the format's bytes with each conversion replaced by
// the text of its value. Throws errors::Raise (ValueError,
// ArgumentCountError) as PHP's sprintf does.
std::string php_sprintf(std::string_view format, std::span<const Pval> values);

// The short form's reduced grammar (%d %x %X %f %s %%), five value slots.
std::string short_sprintf(std::string_view format, std::span<const Pval> values);

// sscanf(input, format, references...) as the exported entry returns it: a
// list of the return value and the references' new values. Throws
// errors::Raise (ValueError) when the references do not match the
// conversions.
Pval sscanf_list(const Pval* args, uint32_t count);

// The work of the table's rows (include/tavun/fn/format.def).
Pval sprintf_list(const Pval* args, uint32_t count);
Pval sscanf_value(const Pval* args, uint32_t count);
Pval vsprintf_value(Pval format, Pval values);
Pval number_format_value(Pval num, Pval decimals, Pval decimal_separator, Pval thousands_separator);

// Fixed-point text of d with exactly `precision` digits after the point
// (exact decimal expansion, halves to even); "inf", "-inf", "nan" otherwise.
void append_fixed(std::string& out, double d, uint64_t precision);

}  // namespace tavun::format
