// The request module's record: the header, cookie, upload and session
// built-ins by name. Its state holds bytes and paths only; $_SESSION lives
// in the program's superglobal slot, a root of its own.
#include "module/module.h"
#include "request/request.h"
#include "tavun.h"

namespace tavun::request {
namespace {
using module::Builtin;
const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/request.def"
#include "tavun/rows_end.h"
};
}  // namespace
}  // namespace tavun::request

namespace tavun::module {

extern const Module REQUEST_MODULE;
const Module REQUEST_MODULE{
    .name = "request",
    .builtins = tavun::request::BUILTINS,
};

}  // namespace tavun::module
