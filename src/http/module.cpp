// The HTTP server's record. The server keeps no values of its own between
// requests: the request arrays are the runtime's roots, the response state
// holds bytes only.
#include "module/module.h"

namespace tavun::module {

extern const Module HTTP_MODULE;
const Module HTTP_MODULE{
    .name = "http",
};

}  // namespace tavun::module
