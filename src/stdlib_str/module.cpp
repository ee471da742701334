// The byte-string module's record: its built-ins by PHP name (the tables
// str.def, url.def and text.def of include/tavun/fn), and the request state
// of strtok and strtr.
#include "module/module.h"
#include "support/carried_state.h"
#include "module/order.h"
#include "stdlib_str/str.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_str {

namespace {

using module::Builtin;

// The byte-string built-ins, the URL codecs and parse_url, then iconv, the
// HTML entity built-ins and filter_var (the mb_ conversions, whose code is
// here too, are rows of the mbstring record).
const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/str.def"
#include "tavun/fn/url.def"
#include "tavun/fn/text.def"
#include "tavun/rows_end.h"
};


// strtok's string and strtr's table cache end with the request. (The arena's
// end-of-request step also runs it, installed on first use of that state.)
const module::RequestHook REQUEST_HOOKS[] = {
    {module::order::REQUEST_STRTR_CACHE, "stdlib_str request state", &end_request},
};
const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_STRTOK, .name = "strtok", .exchange = exchange_strtok_state, .discard = discard_strtok_state, .slot = support::CARRIED_SLOT_STRTOK},
};

}  // namespace

}  // namespace tavun::stdlib_str

namespace tavun::module {
extern const Module STDLIB_STR_MODULE;
const Module STDLIB_STR_MODULE = {
    .name = "stdlib_str",
    .builtins = tavun::stdlib_str::BUILTINS,
    .thread_carry = tavun::stdlib_str::CARRY,
    .request_hooks = tavun::stdlib_str::REQUEST_HOOKS,
};
}  // namespace tavun::module
