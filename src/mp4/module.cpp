// The MP4 module record: no built-ins of its own; the reader and writer are
// called by the remux and media modules and by live streaming.
#include "module/module.h"

namespace tavun::module {
extern const Module MP4_MODULE;
const Module MP4_MODULE = {.name = "mp4"};
}  // namespace tavun::module
