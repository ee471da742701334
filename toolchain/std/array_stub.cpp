/*
 * Gives the library an array part without entries; it defines the same array_entries as array.cpp,
 * so a program links one of the two.
 */
#include "std_lib.h"
namespace tavun::std_lib {
size_t array_entries(const Entry** out) {
    *out = nullptr;
    return 0;
}
}  // namespace tavun::std_lib
