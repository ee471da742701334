// The socket layer's record: the DNS and address built-ins by name, and the
// resource kind of socket handles, collector blocks of their own. (Socket
// streams are src/sockets'.)
#include "module/module.h"
#include "tavun.h"

namespace tavun::net {

namespace {

using module::Builtin;

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/net.def"
#include "tavun/rows_end.h"
};

const module::ResourceKind KINDS[] = {
    {.order = 100, .name = "socket handle", .type_code = TAVUN_T_SOCKET, .payload_block = true},
};
}  // namespace

}  // namespace tavun::net

namespace tavun::module {

extern const Module NET_MODULE;
const Module NET_MODULE{
    .name = "net",
    .builtins = tavun::net::BUILTINS,
    .resource_kinds = tavun::net::KINDS,
};

}  // namespace tavun::module
