// Exported entry points of the call-frame stack; the writers compiled code
// calls at every call and line are in callframes.cpp, beside the state they
// change, so that each is one call.
#include "callframes/callframes.h"

extern "C" {

TAVUN_API void tavun_set_source_root(const char* path, size_t len) {
    if (path == nullptr || len == 0) return;
    tavun::callframes::set_source_root(std::string_view(path, len));
}

TAVUN_API Pval tavun_debug_backtrace(void) { return tavun::callframes::debug_backtrace(); }

}  // extern "C"
