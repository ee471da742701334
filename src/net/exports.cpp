// Exported DNS, address and socket-handle entry points: the table's entries
// (include/tavun/fn/net.def) and the socket handles'; each body runs inside
// errors::boundary.
#include "errors/errors.h"
#include "net/dns.h"
#include "net/socket.h"
#include "tavun.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/net.def"
#include "tavun/rows_end.h"

// Each entry from here on hands its Pval arguments to the net function of the same name and
// returns its Pval as it is. The lambdas can capture the parameters by reference because the entry
// returns the body's result, so the parameters outlive the body.
TAVUN_API Pval tavun_socket_tcp_client(Pval host, Pval port) {
    return errors::boundary([&] { return net::socket_tcp_client(host, port); });
}
// Takes literal addresses and pipe names; a host name gives null, unlike tavun_socket_tcp_client,
// which resolves it.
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
// Both file arguments are paths, and the port is bound before they are read.
TAVUN_API Pval tavun_socket_tls_server(Pval host, Pval port, Pval cert_file, Pval key_file) {
    return errors::boundary([&] { return net::socket_tls_server(host, port, cert_file, key_file); });
}
TAVUN_API Pval tavun_socket_udp_bind(Pval host, Pval port) {
    return errors::boundary([&] { return net::socket_udp_bind(host, port); });
}
// Null stands for a handle that is no listener as well as for a failed accept or handshake.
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
// An empty string covers the end, a time-out and an error alike; tavun_socket_read_some tells
// "nothing yet" (null) from the end (false).
TAVUN_API Pval tavun_socket_read(Pval handle, Pval length) {
    return errors::boundary([&] { return net::socket_read(handle, length); });
}
TAVUN_API Pval tavun_socket_read_some(Pval handle, Pval maximum) {
    return errors::boundary([&] { return net::socket_read_some(handle, maximum); });
}
TAVUN_API Pval tavun_socket_read_all(Pval handle) {
    return errors::boundary([&] { return net::socket_read_all(handle); });
}
// Returns the count one write took, which can be below the data's length, or -1.
TAVUN_API Pval tavun_socket_write(Pval handle, Pval data) {
    return errors::boundary([&] { return net::socket_write(handle, data); });
}
// Differs from tavun_socket_write in answering 0, not -1, when a plain or pipe socket would block.
TAVUN_API Pval tavun_socket_write_some(Pval handle, Pval data) {
    return errors::boundary([&] { return net::socket_write_some(handle, data); });
}
TAVUN_API Pval tavun_socket_udp_send_to(Pval handle, Pval host, Pval port, Pval data) {
    return errors::boundary([&] { return net::socket_udp_send_to(handle, host, port, data); });
}
// Success is an array with "data" and "peer"; failure is an empty array.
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
