// The socket-stream module's record: fsockopen, stream_socket_client,
// stream_set_timeout and stream_socket_enable_crypto by name, and the
// resource kind of socket streams (stream values, type 26, with ids of 2^32
// and more), whose unreachable streams the collector's proxies close, and
// the file functions' close, reads, writes and end test of socket ids.
#include "module/module.h"
#include "sockets/sockets.h"
#include "stdlib_io/stream.h"
#include "tavun.h"

namespace tavun::sockets {

namespace {

using module::Builtin;

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/sockets.def"
#include "tavun/rows_end.h"
};

bool is_socket_id(Pval v) { return v.payload >= FIRST_ID; }
void release_stream(uint64_t id, const std::shared_ptr<gc::finalize::Queue>&) { close(id); }

const module::ResourceKind KINDS[] = {
    {.order = 200, .name = "socket", .type_code = TAVUN_T_STREAM, .names = is_socket_id, .release = release_stream,
     .external_bytes = stream_bytes},
};

// The file functions' hand-off for socket ids: false where the id names no
// open socket stream, and fgets' false for a stream that ended with nothing
// buffered.
std::optional<std::string> io_read(uint64_t id, size_t n) { return read(id, n); }
std::optional<std::string> io_read_line(uint64_t id, size_t max) {
    std::optional<std::optional<std::string>> line = read_line(id, max);
    if (!line || !*line) return std::nullopt;
    return std::move(**line);
}
std::optional<size_t> io_write(uint64_t id, std::string_view bytes) {
    if (!write(id, bytes)) return std::nullopt;
    return bytes.size();
}
bool io_open_not_at_end(uint64_t id) {
    std::optional<bool> at_end = eof(id);
    return at_end && !*at_end;
}

// fclose, fread, fgets, fwrite/fputs and feof of a socket id come here.
const stdlib_io::SocketIo SOCKET_IO{
    .close = &close,
    .read = &io_read,
    .read_line = &io_read_line,
    .write = &io_write,
    .open_not_at_end = &io_open_not_at_end,
};

}  // namespace

}  // namespace tavun::sockets

namespace tavun::module {

extern const Module SOCKETS_MODULE;
const Module SOCKETS_MODULE{
    .name = "sockets",
    .builtins = tavun::sockets::BUILTINS,
    .resource_kinds = tavun::sockets::KINDS,
    .socket_io = &tavun::sockets::SOCKET_IO,
};

}  // namespace tavun::module
