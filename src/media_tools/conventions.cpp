// The media built-ins' argument conversions and failure raising.
#include "errors/errors.h"
#include "gc/binding.h"
#include "media_tools/media_tools.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_tools {

// Gives the media built-ins one way to raise a RuntimeException, to read script values as text or
// floats, and to check the collector before a result is allocated.
void throw_runtime(std::string_view message) { errors::throw_error("RuntimeException", message); }

std::string text_arg(Pval v) { return value::to_string_lossy(v); }

double float_arg(Pval v, double default_value) { return value::is_nullish(v) ? default_value : value::to_float(v); }

void check_collector() { gc::startup::session::check_not_shut_down(); }

}  // namespace tavun::media_tools
