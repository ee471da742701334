// The MP3 module record: no built-ins; the scan is used by the media code.
#include "module/module.h"

namespace tavun::module {
extern const Module MP3_MODULE;
const Module MP3_MODULE = {.name = "mp3"};
}  // namespace tavun::module
