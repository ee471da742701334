// dump/export: var_export's text of a value, PHP source that rebuilds it.
#pragma once

#include <string>

#include "dump/dump.h"
#include "value/pval.h"

namespace tavun::dump {

// Appends var_export's text of a value at indentation `indent`. It walks
// with the dump writers' walker (no native recursion; a container met again
// while open is written NULL with a warning; resources are NULL with a
// warning) and reads objects through dump::object_access. With a flush
// callback, text beyond 64 KiB between two entries is handed to it and `out`
// emptied; what is left is the caller's.
void var_export_value(std::string& out, Pval v, int indent = 0, const Flush* flush = nullptr);

}  // namespace tavun::dump
