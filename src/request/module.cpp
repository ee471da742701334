// The request module's record: its state holds bytes and paths only, no
// values for the collector.
#include "module/module.h"

namespace tavun::module {

extern const Module REQUEST_MODULE;
const Module REQUEST_MODULE{
    .name = "request",
};

}  // namespace tavun::module
