// sockets: the socket streams of fsockopen and stream_socket_client. A
// socket stream is a stream value (type code 26) whose id, 2^32 or more,
// names a record in a process-wide registry; the file functions (fread,
// fgets, fwrite, feof, fclose) reach it through the operations below.
//
// Transports: tcp, and TLS over TCP as ssl, tls, tlsv1.2 and tlsv1.3; any
// other transport (udp included) is refused with a warning instead of being
// opened as TCP. Connects, reads and TLS handshakes block with the mutator
// parked. Reads go through a per-stream buffer filled by at most 8192 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tavun.h"

namespace tavun::sockets {

inline constexpr uint64_t FIRST_ID = uint64_t{1} << 32;

// The result of a connect: the error number and the stream value, or false
// with a message (empty when there is none).
struct Connected {
    int64_t error_number = 0;
    std::string message;
    Pval stream{0, TAVUN_T_BOOL};
};
Connected connect(const std::string& target, double timeout_seconds);
// [error number, stream or false]; a non-empty message is first raised as
// the warning "stream_socket_client(): Unable to connect ({message})".
Pval connect_result(const Connected& c);

// The stream operations; nothing when the id names no socket stream.
std::optional<std::string> read(uint64_t id, size_t n);
// A line with its line feed, at most `limit` bytes (no limit: SIZE_MAX); an
// empty optional string when the stream ended with nothing buffered.
std::optional<std::optional<std::string>> read_line(uint64_t id, size_t limit);
bool write(uint64_t id, std::string_view bytes);
std::optional<bool> eof(uint64_t id);
bool close(uint64_t id);
// (timed_out, eof)
std::optional<std::pair<bool, bool>> meta(uint64_t id);

// The registry's bytes for one stream: 72 plus its buffers (0 when absent).
uint64_t stream_bytes(uint64_t id);

// The built-ins (include/tavun/fn/sockets.def). The by-reference error
// arguments, stream_socket_client's flags and context and
// stream_socket_enable_crypto's method and session stream are not read.
Pval fsockopen(Pval hostname, Pval port, Pval error_code, Pval error_message, Pval timeout);
Pval stream_socket_client(Pval address, Pval error_code, Pval error_message, Pval timeout);
Pval set_timeout(Pval stream, Pval seconds, Pval microseconds);
Pval enable_crypto(Pval stream, Pval enable);

}  // namespace tavun::sockets
