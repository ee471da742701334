// The exported entry points of the multibyte text built-ins. Each body runs
// through errors::boundary, so a ValueError becomes a PHP throw only after
// the C++ frames are gone.
#include "errors/errors.h"
#include "mbstring/mbstring.h"

using namespace tavun;
namespace mb = tavun::mbstring;

extern "C" {

TAVUN_API Pval tavun_mb_strlen(Pval string, Pval /*encoding*/) {
    return errors::boundary([&] { return mb::strlen(string); });
}
TAVUN_API Pval tavun_mb_substr(Pval string, Pval start, Pval length) {
    return errors::boundary([&] { return mb::substr(string, start, length); });
}
TAVUN_API Pval tavun_mb_strpos(Pval haystack, Pval needle, Pval offset) {
    return errors::boundary([&] { return mb::strpos(haystack, needle, offset); });
}
TAVUN_API Pval tavun_fn_mb_strrpos(Pval haystack, Pval needle, Pval offset) {
    return errors::boundary([&] { return mb::strrpos(haystack, needle, offset); });
}
TAVUN_API Pval tavun_mb_str_split(Pval string, Pval length) {
    return errors::boundary([&] { return mb::str_split(string, length); });
}
TAVUN_API Pval tavun_mb_strtolower(Pval string) {
    return errors::boundary([&] { return mb::strtolower(string); });
}
TAVUN_API Pval tavun_mb_strtoupper(Pval string) {
    return errors::boundary([&] { return mb::strtoupper(string); });
}
TAVUN_API Pval tavun_fn_mb_convert_case(Pval string, Pval mode) {
    return errors::boundary([&] { return mb::convert_case(string, mode); });
}
TAVUN_API Pval tavun_fn_mb_strwidth(Pval string, Pval /*encoding*/) {
    return errors::boundary([&] { return mb::strwidth(string); });
}
TAVUN_API Pval tavun_fn_mb_strcut(Pval string, Pval start, Pval length) {
    return errors::boundary([&] { return mb::strcut(string, start, length); });
}
TAVUN_API Pval tavun_fn_mb_chr(Pval codepoint) {
    return errors::boundary([&] { return mb::chr(codepoint); });
}
TAVUN_API Pval tavun_fn_mb_ord(Pval string) {
    return errors::boundary([&] { return mb::ord(string); });
}

}  // extern "C"
