// The XML module's record: the __tavun_xml_ functions, the document kind
// (ints with the XML document marker whose proxy is the document's managed
// proxy block), the end-of-request hook that drops the request's documents
// and resets the thread's error state, and the hand-off of that state to
// fibers.
#include "module/module.h"
#include "support/carried_state.h"
#include "module/order.h"
#include "tavun.h"
#include "xml/api.h"

namespace tavun::xml {

namespace {
using module::Builtin;

uint64_t document_proxy(Pval v) { return api::proxy_of(v); }

const module::ResourceKind KINDS[] = {
    {.order = 300,
     .name = "XML document",
     .type_code = TAVUN_T_INT,
     .aux = TAVUN_AUX_XML_DOCUMENT,
     .aux_mask = 0xFFFFFFFFu,
     .proxy = document_proxy},
};

const module::RequestHook HOOKS[] = {
    {module::order::REQUEST_XML, "xml", api::end_request},
};

const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_XML, .name = "xml", .exchange = api::exchange_state, .discard = api::discard_state, .slot = support::CARRIED_SLOT_XML},
};

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/xml.def"
#include "tavun/rows_end.h"
};
}  // namespace

}  // namespace tavun::xml

namespace tavun::module {

extern const Module XML_MODULE;
const Module XML_MODULE{
    .name = "xml",
    .builtins = tavun::xml::BUILTINS,
    .thread_carry = tavun::xml::CARRY,
    .request_hooks = tavun::xml::HOOKS,
    .resource_kinds = tavun::xml::KINDS,
};

}  // namespace tavun::module
