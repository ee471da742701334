// curl/curl: the curl functions over the HTTP client: options, the
// transfer with its write and header callbacks, transfer information and
// the error texts.
#pragma once

#include "tavun.h"

namespace tavun::curl {

Pval init(Pval url);
Pval setopt(Pval handle, Pval option, Pval value);
Pval setopt_array(Pval handle, Pval options);
Pval exec(Pval handle);
Pval getinfo(Pval handle, Pval option);
Pval errno_of(Pval handle);
Pval error_of(Pval handle);
Pval strerror(Pval code);
Pval version();
Pval reset(Pval handle);
Pval copy_handle(Pval handle);
Pval close(Pval handle);

}  // namespace tavun::curl
