// storage finfo: the finfo built-ins over the content sniffer (codecs.h).
#pragma once

#include "tavun.h"

namespace tavun::storage {
Pval finfo_open(Pval flags);
Pval finfo_buffer(Pval finfo, Pval data, Pval flags);
Pval finfo_file(Pval finfo, Pval filename, Pval flags);
}  // namespace tavun::storage
