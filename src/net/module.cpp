// The socket layer's record. Sockets are stream values (type 26) with ids
// of 2^32 and more; their proxies are the collector's. The socket table is
// not built yet: without its release a proxy only leaves the registry.
#include "module/module.h"

namespace tavun::net {

namespace {
bool is_socket_id(Pval v) { return (v.payload >> 32) != 0; }

const module::ResourceKind KINDS[] = {
    {.order = 200, .name = "socket", .type_code = TAVUN_T_STREAM, .names = is_socket_id},
};
}  // namespace

}  // namespace tavun::net

namespace tavun::module {

extern const Module NET_MODULE;
const Module NET_MODULE{
    .name = "net",
    .resource_kinds = tavun::net::KINDS,
};

}  // namespace tavun::module
