// stdlib_io/stream: the open-stream table, its entries and the stream
// built-ins (fopen, reading, writing, positioning, locks, CSV, whole files).
//
// Scripts name open streams by stream handles: values of type code 26 whose
// payload is the stream id. Ids 1, 2 and 3 are the standard streams (preset
// when the table is made, never registered with the collector); ids from 4
// up to 2^32 - 1 are streams registered by the stream built-ins; ids of 2^32
// and more belong to the socket layer and are never in this table.
//
// The table is process-wide, created on first use and never re-created (a
// preset id that was closed stays closed), guarded by one mutex (the table
// lock), which is held only to find, insert or remove an entry. Each entry
// has a lock of its own, held for the whole of one operation on the stream,
// so a slow stream (a pipe, a terminal, a lock wait) never holds up the
// others. Ids come from a counter behind a mutex of its own, starting at 4
// and never reused. Lock order: the counter's mutex before the table lock;
// a stream's lock is never taken while the table lock is held.
//
// Every stream with an id from 4 has a collector proxy (gc::handles): when no
// reachable value names the id any more, the proxy's release removes the id
// from the table. The collector releases under the heap lock, so it takes
// only the table lock and never a stream's lock: an entry is shared, and
// what it holds (descriptor, content) is released when its last user lets
// it go. For the same reason no thread parks while it holds the table lock;
// a thread may park while it holds a stream's lock (a blocking read).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
    // The bytes still held are pushback[pushback_from..]; taking bytes moves
    // the mark instead of the rest, so a line taken from the front costs its
    // own length only.
    std::vector<uint8_t> pushback;
    size_t pushback_from = 0;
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
    // File: a read or write may wait (a pipe, a FIFO, a terminal, a socket
    // or a device rather than a regular file), so it is made parked.
    bool may_block = false;
    // A read failed with an error other than an interruption: feof answers
    // true from then on.
    bool error = false;

    // The capacities of the stream's buffers (the collector's external-bytes
    // estimate adds them to 64).
    uint64_t buffer_capacity() const;
};

// One table entry: the stream behind its own lock. The entry releases the
// stream when the last holder drops it (the table, or an operation that
// found it before it was closed).
struct StreamSlot {
    std::mutex lock;
    Stream stream;
    // The collector's estimate of the stream's buffers, refreshed after every
    // operation so the collector never reads a stream another thread holds.
    std::atomic<uint64_t> capacity{0};
    // Set once the entry has left the table (fclose, the collector): a
    // thread's cached look-up of the id no longer finds it.
    std::atomic<bool> closed{false};
    StreamSlot() = default;
    explicit StreamSlot(Stream s) : stream(std::move(s)) {}
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
    ~StreamSlot();
};

// The pushback buffer's bytes still held.
inline size_t pushback_size(const Stream& s) { return s.pushback.size() - s.pushback_from; }
inline std::string_view pushback_view(const Stream& s) {
    return {reinterpret_cast<const char*>(s.pushback.data()) + s.pushback_from, pushback_size(s)};
}
// Takes n held bytes from the front (n at most pushback_size).
inline void pushback_consume(Stream& s, size_t n) {
    s.pushback_from += n;
    if (s.pushback_from == s.pushback.size()) {
        s.pushback.clear();
        s.pushback_from = 0;
    }
}
inline void pushback_clear(Stream& s) {
    std::vector<uint8_t>().swap(s.pushback);
    s.pushback_from = 0;
}

using StreamMap = std::unordered_map<uint64_t, std::shared_ptr<StreamSlot>>;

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

// The entry of a table id (ids of 2^32 and more are never there), or null.
// Takes the table lock only for the look-up, and not at all when the calling
// thread's last look-up was of the same id and the entry is still open, so
// threads working on streams of their own do not meet at the table lock.
std::shared_ptr<StreamSlot> find_stream(uint64_t id);

// Holds a stream's lock for one operation. A lock another thread holds is
// waited for parked, so a long operation on the stream never holds up a
// collection; the stream's collector estimate is refreshed on release.
class StreamGuard {
public:
    explicit StreamGuard(std::shared_ptr<StreamSlot> slot);
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;
    ~StreamGuard();
    Stream& operator*() const { return slot_->stream; }
    Stream* operator->() const { return &slot_->stream; }

private:
    std::shared_ptr<StreamSlot> slot_;
};

// A stream value with this id.
inline Pval stream_handle(uint64_t id) { return Pval{id, TAVUN_T_STREAM}; }

// The socket layer's close, reads, writes and end test for socket ids (2^32
// and more), used by fclose, fread, fgets, fwrite/fputs and feof; the
// sockets module fills them in its record (module::Module::socket_io) and
// module::register_record hands them here. Until then no socket is open:
// fclose answers false, reads and writes fail, feof answers true.
struct SocketIo {
    // True when the socket was open.
    bool (*close)(uint64_t id) = nullptr;
    std::optional<std::string> (*read)(uint64_t id, size_t n) = nullptr;
    std::optional<std::string> (*read_line)(uint64_t id, size_t max) = nullptr;
    std::optional<size_t> (*write)(uint64_t id, std::string_view bytes) = nullptr;
    // True when the socket is open and not at its end.
    bool (*open_not_at_end)(uint64_t id) = nullptr;
};
void set_socket_io(const SocketIo& io);
// What is installed (every member null before).
SocketIo socket_io();

inline constexpr uint64_t SOCKET_IDS = uint64_t{1} << 32;
// One read(2) of standard input at most: the size of a pipe's buffer on Linux.
inline constexpr size_t STDIN_READ_MAX = 65536;
inline constexpr size_t LINE_CHUNK = 4096;
// Read size of stream_get_contents: large enough for few calls, small enough to stay cached.
inline constexpr size_t CONTENTS_CHUNK = 65536;
// The largest content a Memory stream may be given; a write or truncation
// beyond it fails instead of asking for the memory.
inline constexpr uint64_t MEMORY_STREAM_LIMIT = uint64_t{1} << 34;

// ---- the shared read routines (the caller holds the stream's lock) ----------

// Up to n bytes: the pushback buffer first, else the stream's kind. A read
// error other than an interruption (which is retried) is reported as the
// warning "{name}(): Read of {n} bytes failed with errno={e} {text}", sets
// the stream's error state and gives nothing, with `failed` set.
struct ReadResult {
    std::string bytes;
    bool failed = false;
    // The bytes came from the pushback buffer (a give-back returns there).
    bool from_pushback = false;
};
ReadResult stream_read(Stream& s, size_t n, std::string_view name);
// One line of at most `max` bytes, ending with its line feed when one came
// within that; nothing at the end of the data (or after a read error with no
// bytes). Bytes read past the line feed are given back: by a seek on files
// and memory, into the pushback buffer on streams that cannot seek (a pipe
// or a terminal fails the seek, so its bytes are kept there too).
std::optional<std::string> stream_read_line(Stream& s, size_t max, std::string_view name);

// ---- the stream built-ins (stream_io.cpp, csv.cpp, whole_file.cpp) ----------

Pval fn_fopen(Pval filename, Pval mode);
Pval fn_fread(Pval stream, Pval length);
Pval fn_fgets(Pval stream, Pval length);
Pval fn_fgetc(Pval stream);
Pval fn_stream_get_contents(Pval stream, Pval length, Pval offset);
Pval fn_fwrite(Pval stream, Pval data, Pval length);
Pval fn_fflush(Pval stream);
Pval fn_feof(Pval stream);
Pval fn_fseek(Pval stream, Pval offset, Pval whence);
Pval fn_ftell(Pval stream);
Pval fn_rewind(Pval stream);
Pval fn_ftruncate(Pval stream, Pval size);
// fsync and fdatasync: a full flush of a File stream's data and metadata.
bool sync_stream(Pval stream);
Pval fn_fsync(Pval stream);
// flock: [would-block as int, success]; would_block is not read.
Pval fn_flock(Pval stream, Pval operation, Pval would_block = Pval{});
// flock's operation on a descriptor: (success, would-block).
std::pair<bool, bool> apply_lock(int64_t operation, int fd);
Pval fn_fgetcsv(Pval stream, Pval length, Pval separator, Pval enclosure, Pval escape);
Pval fn_fscanf(const Pval* args, uint32_t count);

Pval file_get_contents(Pval path);
// file_get_contents with PHP's trailing parameters: the include path
// searched for a relative name when use_include_path is true; a stream
// context (null, or one stream_context_create made) whose "http" options
// shape a URL read (method, header, content, timeout, user_agent,
// follow_location, max_redirects, ignore_errors); the bytes from `offset`
// (from the end when negative; a file that cannot seek, or a position before
// its start, warns "Failed to seek to position {offset} in the stream" and
// gives false), at most `length` of them (ValueError below 0).
Pval file_get_contents_ext(Pval path, Pval use_include_path, Pval context, Pval offset, Pval length);
// fopen with PHP's use_include_path (a read-only open searches the include
// path for a relative name) and context (null or a stream context; a plain
// file's open reads nothing of it).
Pval fn_fopen_ext(Pval filename, Pval mode, Pval use_include_path, Pval context);

// ---- stream contexts (context.cpp) -------------------------------------------------

// stream_context_create(options, params): a context carrying both arrays;
// options must be wrapper names mapping to arrays of options, else
// ValueError "Options should have the form [\"wrappername\"]
// [\"optionname\"] = $value".
Pval stream_context_create(Pval options, Pval params);
// The options a context carries; TypeError for a value that is none.
Pval stream_context_get_options(Pval context);
// A context argument: none for null or an omitted one, the context's
// options for a context, TypeError "{function}(): Argument #{position}
// ($context) must be of type resource or null, {type} given" otherwise.
std::optional<Pval> context_options(Pval context, std::string_view function, int position);
// The option `name` of the wrapper `wrapper` in the options, absent when
// not set.
Pval context_option(const std::optional<Pval>& options, std::string_view wrapper, std::string_view name);
// A use_include_path argument as a bool (null and omitted: false), TypeError
// for an array or object.
bool use_include_path(Pval v, std::string_view function, int position);
// The first directory of the include_path setting holding the relative
// `path`, joined to it; the path unchanged when it is absolute, names a
// stream or no directory holds it.
std::string include_path_search(const std::string& path);
Pval file_put_contents(Pval path, Pval data, Pval flags);
// file_put_contents with LOCK_EX: open without truncating, lock, then
// truncate or move to the end, write. The error text, or nothing.
std::optional<std::string> put_locked(int fd, bool append, std::string_view bytes);
// The header lines of the calling thread's last URL read.
Pval last_http_headers();
Pval http_headers_after(Pval path, Pval current);

// tmpfile(): a new empty Memory stream, readable and writable.
Pval tmpfile();
// fclose(stream): raises TypeError "fclose(): supplied resource is not a
// valid stream resource" for a value that is not a stream handle.
bool fclose(Pval stream);
Pval fn_fclose(Pval stream);

}  // namespace tavun::stdlib_io
