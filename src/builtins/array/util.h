// Helpers shared by the array builtins.
#pragma once

#include <cstdint>

#include "value/array.h"
#include "value/pval.h"

namespace tavun::callable {
class Prepared;
}

namespace tavun::builtins {

// An array under construction in a native frame. Its storage is freed when
// the frame unwinds before place() hands it to a block (an exception from a
// callback or a comparison), so an abandoned result never leaks.
struct OwnedArray {
    TavunArray array;
    bool placed = false;

    explicit OwnedArray(const TavunArray& a) : array(a) {}
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    ~OwnedArray() {
        if (!placed) array.free_storage();
    }
    // Moves the contents into a new block and returns the array value.
    Pval place();
};

// TypeError "{name}(): Argument #{n} must be of type array, {type} given".
[[noreturn]] void throw_not_array(const char* name, int argument, Pval given);
// The same naming the parameter, as PHP's built-ins with a named parameter
// do: "{name}(): Argument #{n} (${param}) must be of type array, {type} given".
[[noreturn]] void throw_not_array(const char* name, int argument, const char* param, Pval given);

// Calls a script callback with the arguments, each passed as a new holder
// (shared), through the program's call guard.
Pval call_callback(Pval callback, const Pval* args, uint32_t count);
// The same for a callback resolved once for the whole built-in call.
Pval call_callback(const callable::Prepared& callback, const Pval* args, uint32_t count);

}  // namespace tavun::builtins
