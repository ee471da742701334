// plist.h - Tavun\Native\Plist, the binary property-list writer: a PHP value
// tree (bools, ints, floats, strings, nested arrays) as a "bplist00"
// document. Hand-compiled code on the support layer; reaches the runtime
// only through tavun.h.
#pragma once

#include <cstdint>

#include "compiled.h"

namespace tavun::native {

// The document of a value tree; throws InvalidArgumentException "Plist
// cannot hold a unsupported" for a tree holding anything else.
Pval plist_binary(Pval root);

// The calling script thread's object list (the class's static `objects`,
// shared with its fibers): the [kind, payload] entries `flatten` appended;
// empty between `binary` calls.
Pval plist_objects();

// Registers the class Tavun\Native\Plist under `class_id` with its static
// methods (binary, flatten, encode, bigEndianDouble, marker, uint) and empty
// constructor, in that order.
void register_plist(uint32_t class_id);

}  // namespace tavun::native
