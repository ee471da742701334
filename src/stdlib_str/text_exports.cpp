// The exported entry points of the conversions between encodings, the HTML
// entity built-ins and filter_var. Each body runs through errors::boundary,
// so a ValueError becomes a PHP throw only after the C++ frames are gone.
#include "errors/errors.h"
#include "stdlib_str/encoding.h"
#include "stdlib_str/text.h"

using namespace tavun;
namespace s = tavun::stdlib_str;

extern "C" {

TAVUN_API Pval tavun_fn_mb_convert_encoding(Pval string, Pval to_encoding, Pval from_encoding) {
    return errors::boundary([&] { return s::mb_convert_encoding(string, to_encoding, from_encoding); });
}
TAVUN_API Pval tavun_fn_mb_detect_encoding(Pval string, Pval encodings) {
    return errors::boundary([&] { return s::mb_detect_encoding(string, encodings); });
}
TAVUN_API Pval tavun_fn_mb_check_encoding(Pval value, Pval encoding) {
    return errors::boundary([&] { return s::mb_check_encoding(value, encoding); });
}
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
