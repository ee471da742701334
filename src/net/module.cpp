// The socket layer's record: the DNS and address built-ins by name, and the
// resource kind of socket handles, collector blocks of their own. (Socket
// streams are src/sockets'.)
#include "module/module.h"
#include "tavun.h"

namespace tavun::net {

namespace {

using module::Builtin;
using module::Form;

const Builtin BUILTINS[] = {
    {"gethostbyname", reinterpret_cast<const void*>(&tavun_fn_gethostbyname), 1, 1, Form::Values,
     "string $hostname", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"gethostbynamel", reinterpret_cast<const void*>(&tavun_fn_gethostbynamel), 1, 1, Form::Values,
     "string $hostname", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"gethostname", reinterpret_cast<const void*>(&tavun_fn_gethostname), 0, 0, Form::Values, "", 0,
     module::Result::Value, module::ALL_OWN_RULES},
    {"inet_pton", reinterpret_cast<const void*>(&tavun_fn_inet_pton), 1, 1, Form::Values, "string $ip", 0,
     module::Result::Value, module::ALL_OWN_RULES},
    {"inet_ntop", reinterpret_cast<const void*>(&tavun_fn_inet_ntop), 1, 1, Form::Values, "string $ip", 0,
     module::Result::Value, module::ALL_OWN_RULES},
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
