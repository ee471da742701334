// The XML layer's record. At the end of a request the XML layer drops the
// parsers and documents the request left behind; the layer is not built
// yet, so its hook holds its place in the end-of-request order with
// nothing to drop.
#include "module/module.h"
#include "module/order.h"

namespace tavun::xml {

namespace {
void end_request() {}

const module::RequestHook HOOKS[] = {
    {module::order::REQUEST_XML, "xml", end_request},
};
}  // namespace

}  // namespace tavun::xml

namespace tavun::module {

extern const Module XML_MODULE;
const Module XML_MODULE{
    .name = "xml",
    .request_hooks = tavun::xml::HOOKS,
};

}  // namespace tavun::module
