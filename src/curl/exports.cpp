// Exported entry points of the curl functions; each runs its C++ body inside
// errors::boundary, so a raised error (or a callback's exception) becomes a
// PHP throw only after the body's locals are gone.
#include "curl/curl.h"
#include "errors/errors.h"
#include "tavun.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_fn_curl_init(Pval url) {
    return errors::boundary([&] { return curl::init(url); });
}
TAVUN_API Pval tavun_fn_curl_setopt(Pval handle, Pval option, Pval value) {
    return errors::boundary([&] { return curl::setopt(handle, option, value); });
}
TAVUN_API Pval tavun_fn_curl_setopt_array(Pval handle, Pval options) {
    return errors::boundary([&] { return curl::setopt_array(handle, options); });
}
TAVUN_API Pval tavun_fn_curl_exec(Pval handle) {
    return errors::boundary([&] { return curl::exec(handle); });
}
TAVUN_API Pval tavun_fn_curl_getinfo(Pval handle, Pval option) {
    return errors::boundary([&] { return curl::getinfo(handle, option); });
}
TAVUN_API Pval tavun_fn_curl_errno(Pval handle) {
    return errors::boundary([&] { return curl::errno_of(handle); });
}
TAVUN_API Pval tavun_fn_curl_error(Pval handle) {
    return errors::boundary([&] { return curl::error_of(handle); });
}
TAVUN_API Pval tavun_fn_curl_strerror(Pval error_code) {
    return errors::boundary([&] { return curl::strerror(error_code); });
}
TAVUN_API Pval tavun_fn_curl_version(void) {
    return errors::boundary([&] { return curl::version(); });
}
TAVUN_API Pval tavun_fn_curl_reset(Pval handle) {
    return errors::boundary([&] { return curl::reset(handle); });
}
TAVUN_API Pval tavun_fn_curl_copy_handle(Pval handle) {
    return errors::boundary([&] { return curl::copy_handle(handle); });
}
TAVUN_API Pval tavun_fn_curl_close(Pval handle) {
    return errors::boundary([&] { return curl::close(handle); });
}

}  // extern "C"
