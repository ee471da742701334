// The Opus module record: no built-ins; the encoder and decoder are used by
// the media and live-streaming code.
#include "module/module.h"

namespace tavun::module {
extern const Module OPUS_MODULE;
const Module OPUS_MODULE = {.name = "opus"};
}  // namespace tavun::module
