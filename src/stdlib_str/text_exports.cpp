// The exported entry points of iconv, the HTML entity built-ins and
// filter_var (the mb_ conversions' entries are the mbstring table's). Each body runs through errors::boundary,
// so a ValueError becomes a PHP throw only after the C++ frames are gone.
#include "errors/errors.h"
#include "stdlib_str/encoding.h"
#include "stdlib_str/text.h"

using namespace tavun;
namespace s = tavun::stdlib_str;

extern "C" {

TAVUN_API Pval tavun_fn_iconv(Pval from_encoding, Pval to_encoding, Pval string) {
    return errors::boundary([&] { return s::iconv(from_encoding, to_encoding, string); });
}
TAVUN_API Pval tavun_fn_htmlspecialchars(Pval string, Pval flags, Pval encoding, Pval double_encode) {
    return errors::boundary([&] { return s::htmlspecialchars(string, flags, encoding, double_encode); });
}
TAVUN_API Pval tavun_fn_html_entity_decode(Pval string, Pval flags) {
    return errors::boundary([&] { return s::html_entity_decode(string, flags); });
}
TAVUN_API Pval tavun_fn_filter_var(Pval value, Pval filter, Pval options) {
    return errors::boundary([&] { return s::filter_var(value, filter, options); });
}

}  // extern "C"
