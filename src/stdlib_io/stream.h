// stdlib_io/stream: the open-stream table and its entries.
//
// Scripts name open streams by stream handles: values of type code 26 whose
// payload is the stream id. Ids 1, 2 and 3 are the standard streams (preset
// when the table is made, never registered with the collector); ids from 4
// up to 2^32 - 1 are streams registered by the stream built-ins; ids of 2^32
// and more belong to the socket layer and are never in this table.
//
// The table is process-wide, created on first use and never re-created (a
// preset id that was closed stays closed), guarded by one mutex (the table
// lock). Ids come from a counter behind a mutex of its own, starting at 4 and
// never reused. Lock order: the counter's mutex before the table lock; the
// collector's proxy release takes only the table lock.
//
// Every stream with an id from 4 has a collector proxy (gc::handles): when no
// reachable value names the id any more, the proxy's release removes the id
// from the table and releases the stream as fclose does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tavun.h"

namespace tavun::gc::finalize {
class Queue;
}  // namespace tavun::gc::finalize

namespace tavun::stdlib_io {

enum class StreamKind : uint8_t { File, Stdin, Stdout, Stderr, Output, Memory };

// One open stream. A File stream owns its descriptor and a Memory stream its
// content; releasing the stream (close_stream) closes the one and frees the
// other. The other kinds hold nothing.
struct Stream {
    // Bytes read ahead by the line reader on a stream that cannot be
    // repositioned; later reads take from it first.
    std::vector<uint8_t> pushback;
    StreamKind kind = StreamKind::Memory;
    // Read and write offset of a Memory stream.
    uint64_t position = 0;
    bool eof = false;
    bool readable = false;
    bool writable = false;
    // Writes to a Memory stream go to its end.
    bool append = false;
    // File: the open descriptor; -1 for every other kind.
    int fd = -1;
    // Memory: the stream's content.
    std::vector<uint8_t> content;

    // The capacities of the stream's buffers (the collector's external-bytes
    // estimate adds them to 64).
    uint64_t buffer_capacity() const;
};

using StreamMap = std::unordered_map<uint64_t, Stream>;

// The table lock.
std::mutex& table_lock();
// The table, created with ids 1 (Stdin, readable), 2 (Stdout, writable) and
// 3 (Stderr, writable) on first use. The caller holds table_lock().
StreamMap& stream_table();

// Takes the next id, inserts the stream under it (an entry already there is
// replaced and released), registers the id with the collector and returns
// the handle (type code 26).
Pval register_stream(Stream stream);

// Removes the id from the table and releases the stream (File: the
// descriptor is closed; Memory: the bytes are freed). False when the id was
// not in the table.
bool close_stream(uint64_t id);

// Whether the id is in the table (under the table lock).
bool stream_is_open(uint64_t id);

// Releases what a stream removed from the table holds.
void release_stream(Stream& stream);

// The stream kind's table operations (the module record's resource kind):
// the collector releases an unreachable stream through close_stream; the
// estimate is 64 + the buffers' capacities.
void release_proxy_stream(uint64_t id, const std::shared_ptr<gc::finalize::Queue>& queue);
uint64_t proxy_stream_bytes(uint64_t id);

// A stream value with this id.
inline Pval stream_handle(uint64_t id) { return Pval{id, TAVUN_T_STREAM}; }

// The socket layer's close for socket ids (2^32 and more), used by fclose:
// true when the socket was open. Until the socket layer installs one, no
// socket is open.
using SocketClose = bool (*)(uint64_t id);
void set_socket_close(SocketClose fn);

// tmpfile(): a new empty Memory stream, readable and writable.
Pval tmpfile();
// fclose(stream): raises TypeError "fclose(): supplied resource is not a
// valid stream resource" for a value that is not a stream handle.
bool fclose(Pval stream);

}  // namespace tavun::stdlib_io
