// storage finfo: the finfo built-ins over the content sniffer (codecs.h).
#pragma once

#include "tavun.h"

namespace tavun::storage {
// PHP's magic database and stream context are accepted and never read.
Pval finfo_open(Pval flags);
Pval finfo_buffer(Pval finfo, Pval data, Pval flags);
Pval finfo_file(Pval finfo, Pval filename, Pval flags);
}  // namespace tavun::storage
