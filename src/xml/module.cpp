// The XML module's record: the __tavun_xml_ functions, the end-of-request
// hook that drops the request's documents and resets the thread's error
// state, and the hand-off of that state to fibers. Document handles are
// plain ints, no resource kind.
#include "module/module.h"
#include "support/carried_state.h"
#include "module/order.h"
#include "tavun.h"
#include "xml/api.h"

namespace tavun::xml {

namespace {
using module::Builtin;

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
};

}  // namespace tavun::module
