// Exported socket-stream entry points; each body runs inside
// errors::boundary.
#include <cmath>

#include "errors/errors.h"
#include "sockets/sockets.h"
#include "tavun.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Absent: 60 seconds; otherwise the value's float conversion.
double timeout_of(Pval timeout) { return type_code(timeout) == TAVUN_T_ABSENT ? 60.0 : value::to_float(timeout); }

Pval fsockopen_value(Pval hostname, Pval port, Pval timeout) {
    std::string host = value::to_string_lossy(hostname);
    std::string p = std::to_string(value::to_int(port));
    std::string target = host.find("://") != std::string::npos ? host + ":" + p : "tcp://" + host + ":" + p;
    return sockets::connect_result(sockets::connect(target, timeout_of(timeout)));
}

Pval client_value(Pval address, Pval timeout) {
    return sockets::connect_result(sockets::connect(value::to_string_lossy(address), timeout_of(timeout)));
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_fn_fsockopen(Pval hostname, Pval port, Pval error_code, Pval error_message, Pval timeout) {
    (void)error_code;
    (void)error_message;
    return errors::boundary([&] { return fsockopen_value(hostname, port, timeout); });
}
TAVUN_API Pval tavun_fn_stream_socket_client(Pval address, Pval error_code, Pval error_message, Pval timeout) {
    (void)error_code;
    (void)error_message;
    return errors::boundary([&] { return client_value(address, timeout); });
}
TAVUN_API Pval tavun_fn_stream_set_timeout(Pval stream, Pval seconds, Pval microseconds) {
    return errors::boundary([&] { return sockets::set_timeout(stream, seconds, microseconds); });
}
TAVUN_API Pval tavun_fn_stream_socket_enable_crypto(Pval stream, Pval enable) {
    return errors::boundary([&] { return sockets::enable_crypto(stream, enable); });
}

}  // extern "C"
