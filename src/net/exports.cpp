// Exported DNS, address and socket-handle entry points; each body runs
// inside errors::boundary.
#include "errors/errors.h"
#include "net/dns.h"
#include "net/socket.h"
#include "process_control/host_name.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval gethostbyname_value(Pval hostname) {
    std::optional<std::vector<std::string>> list = net::ipv4_addresses(value::to_string_lossy(hostname));
    if (!list || list->empty()) return hostname;
    return value::from_str(list->front());
}

Pval gethostbynamel_value(Pval hostname) {
    std::optional<std::vector<std::string>> list = net::ipv4_addresses(value::to_string_lossy(hostname));
    if (!list || list->empty()) return value::boolean(false);
    TavunArray a = TavunArray::with_capacity(list->size());
    for (const std::string& s : *list) a.push(value::from_str(s));
    return value::from_array(a);
}

Pval inet_pton_value(Pval ip) {
    std::optional<std::string> b = net::address_bytes(value::to_string_lossy(ip));
    return b ? value::from_str(*b) : value::boolean(false);
}

Pval inet_ntop_value(Pval ip) {
    std::optional<std::string> t = net::address_text(value::string_arg(ip));
    return t ? value::from_str(*t) : value::boolean(false);
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_fn_gethostbyname(Pval hostname) {
    return errors::boundary([&] { return gethostbyname_value(hostname); });
}
TAVUN_API Pval tavun_fn_gethostbynamel(Pval hostname) {
    return errors::boundary([&] { return gethostbynamel_value(hostname); });
}
TAVUN_API Pval tavun_fn_gethostname(void) {
    return errors::boundary([&] { return value::from_str(process_control::host_name()); });
}
TAVUN_API Pval tavun_fn_inet_pton(Pval ip) { return errors::boundary([&] { return inet_pton_value(ip); }); }
TAVUN_API Pval tavun_fn_inet_ntop(Pval ip) { return errors::boundary([&] { return inet_ntop_value(ip); }); }

TAVUN_API Pval tavun_socket_tcp_client(Pval host, Pval port) {
    return errors::boundary([&] { return net::socket_tcp_client(host, port); });
}
TAVUN_API Pval tavun_socket_connect_timeout(Pval host, Pval port, Pval timeout_ms) {
    return errors::boundary([&] { return net::socket_connect_timeout(host, port, timeout_ms); });
}
TAVUN_API Pval tavun_socket_pipe_client(Pval name) {
    return errors::boundary([&] { return net::socket_pipe_client(name); });
}
TAVUN_API Pval tavun_socket_tcp_server(Pval host, Pval port) {
    return errors::boundary([&] { return net::socket_tcp_server(host, port); });
}
TAVUN_API Pval tavun_socket_tls_client(Pval host, Pval port) {
    return errors::boundary([&] { return net::socket_tls_client(host, port); });
}
TAVUN_API Pval tavun_socket_tls_server(Pval host, Pval port, Pval cert_file, Pval key_file) {
    return errors::boundary([&] { return net::socket_tls_server(host, port, cert_file, key_file); });
}
TAVUN_API Pval tavun_socket_udp_bind(Pval host, Pval port) {
    return errors::boundary([&] { return net::socket_udp_bind(host, port); });
}
TAVUN_API Pval tavun_socket_accept(Pval listener) {
    return errors::boundary([&] { return net::socket_accept(listener); });
}
TAVUN_API Pval tavun_socket_is_tls(Pval handle) {
    return errors::boundary([&] { return net::socket_is_tls(handle); });
}
TAVUN_API Pval tavun_socket_get_peer(Pval handle) {
    return errors::boundary([&] { return net::socket_get_peer(handle); });
}
TAVUN_API Pval tavun_socket_close(Pval handle) {
    return errors::boundary([&] { return net::socket_close(handle); });
}
TAVUN_API Pval tavun_socket_read(Pval handle, Pval length) {
    return errors::boundary([&] { return net::socket_read(handle, length); });
}
TAVUN_API Pval tavun_socket_read_some(Pval handle, Pval maximum) {
    return errors::boundary([&] { return net::socket_read_some(handle, maximum); });
}
TAVUN_API Pval tavun_socket_read_all(Pval handle) {
    return errors::boundary([&] { return net::socket_read_all(handle); });
}
TAVUN_API Pval tavun_socket_write(Pval handle, Pval data) {
    return errors::boundary([&] { return net::socket_write(handle, data); });
}
TAVUN_API Pval tavun_socket_write_some(Pval handle, Pval data) {
    return errors::boundary([&] { return net::socket_write_some(handle, data); });
}
TAVUN_API Pval tavun_socket_udp_send_to(Pval handle, Pval host, Pval port, Pval data) {
    return errors::boundary([&] { return net::socket_udp_send_to(handle, host, port, data); });
}
TAVUN_API Pval tavun_socket_udp_recv_from(Pval handle, Pval maximum) {
    return errors::boundary([&] { return net::socket_udp_recv_from(handle, maximum); });
}
TAVUN_API Pval tavun_socket_set_timeout(Pval handle, Pval milliseconds) {
    return errors::boundary([&] { return net::socket_set_timeout(handle, milliseconds); });
}
TAVUN_API Pval tavun_socket_set_nonblocking(Pval handle, Pval flag) {
    return errors::boundary([&] { return net::socket_set_nonblocking(handle, flag); });
}

}  // extern "C"
