// The HTTP server's record: http_server_stop by name, the resource kind of
// server handles, whose payload is the record's collector block (it traces
// its route handlers), and the method calls on server handles and on the
// request value route handlers receive. The request arrays are the
// runtime's roots; the response state holds bytes only.
#include "http/server.h"
#include "http/ws_session.h"
#include "module/module.h"
#include "support/ascii.h"
#include "tavun.h"
#include "value/pval.h"

namespace tavun::http {
namespace {
using module::Builtin;
const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/http.def"
#include "tavun/rows_end.h"
};
constexpr uint32_t REQUEST_VALUE = 19;

// $server->get($path, $handler) and its kin, $req->get($key, $default) and
// the other readers; method names in any case.
bool method_hook(Pval receiver, std::string_view method, const Pval* args, size_t count, Pval* result) {
    auto arg = [&](size_t i) { return i < count ? args[i] : Pval{0, TAVUN_T_ABSENT}; };
    std::string m = support::ascii_lower(method);
    if (type_code(receiver) == REQUEST_VALUE) {
        if (m == "get") *result = req_get(arg(0), arg(1));
        else if (m == "header" || m == "getheader") *result = req_get_header(arg(0), arg(1));
        else if (m == "body" || m == "getbody") *result = req_get_body();
        else if (m == "json" || m == "getjson") *result = req_get_json();
        else if (m == "ip" || m == "getremoteaddress") *result = req_get_remote_address();
        else return false;
        return true;
    }
    if (type_code(receiver) != TAVUN_T_HTTP_SERVER) return false;
    if (m == "get" || m == "post" || m == "put" || m == "delete")
        *result = server_add_route(receiver, value::from_str(m), arg(0), arg(1));
    else if (m == "websocket") *result = server_add_websocket_with(receiver, arg(0), arg(1), arg(2));
    else if (m == "enabletls") *result = server_enable_tls(receiver, arg(0));
    else if (m == "setmaxbodysize") *result = server_set_max_body_size(receiver, arg(0));
    else if (m == "getmaxbodysize") *result = server_get_max_body_size(receiver);
    else if (m == "istls") *result = server_is_tls(receiver);
    else if (m == "start" || m == "listen") *result = server_start(receiver);
    else if (m == "stop") *result = server_stop(receiver);
    else return false;
    return true;
}

const module::ResourceKind KINDS[] = {
    {.order = 100, .name = "HTTP server", .type_code = TAVUN_T_HTTP_SERVER, .payload_block = true},
};
}  // namespace
}  // namespace tavun::http

namespace tavun::module {

extern const Module HTTP_MODULE;
const Module HTTP_MODULE{
    .name = "http",
    .builtins = tavun::http::BUILTINS,
    .resource_kinds = tavun::http::KINDS,
    .handle_method = tavun::http::method_hook,
    .handle_method_types = (1u << TAVUN_T_HTTP_SERVER) | (1u << 19),
};

}  // namespace tavun::module
