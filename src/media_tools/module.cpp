// The media tools' module record: the shared conventions have no built-ins
// of their own.
#include "module/module.h"

namespace tavun::module {
extern const Module MEDIA_TOOLS_MODULE;
const Module MEDIA_TOOLS_MODULE = {.name = "media_tools"};
}  // namespace tavun::module
