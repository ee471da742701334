// pipe: the runtime's named pipes - Unix-domain stream sockets at paths made
// from a short pipe name (`pipe::normalize_pipe_name`), the connected stream
// `PipeStream` and the listening end `PipeListener`. The socket functions
// connect to a "pipe://" host through PipeStream; the HTTP server can serve
// on a PipeListener.
//
// A pipe never endangers another file or user: binding removes only a
// socket file of this user that no one answers on (a regular file, a link,
// a directory or another user's socket at the path is refused); the base
// directory a relative name lands in is made 0700 and must be a directory
// of this user that no one else can enter; the socket file is made 0600
// before the socket listens, so no other user can connect in between. A
// listener removes its file when dropped only while the file is still its
// own socket. Writes never raise SIGPIPE.
//
// Blocking reads, writes, connects and accepts run with the mutator parked
// (gc::parked_call) so collections go on meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "support/result.h"

namespace tavun::pipe {

// A failed operation: the system's errno and its text.
struct PipeError {
    int code = 0;
    std::string message;
};

template <class T>
using PipeResult = support::Result<T, PipeError>;

struct Done {};

// The socket path of a pipe name (see the header of pipe.cpp for the rule);
// makes the base directory of a relative name (0700). Never fails.
std::string normalize_pipe_name(std::string_view name);

// One receive on a connected pipe descriptor, repeated while a signal
// interrupts it: bytes, 0 at the peer's end, or the error (would-block and
// time-outs included). The caller parks the mutator around it.
PipeResult<size_t> receive(int fd, char* buffer, size_t size);

class PipeStream {
public:
    using Duration = std::chrono::nanoseconds;

    static PipeResult<PipeStream> connect(std::string_view name);
    // As connect; a Unix-domain connect does not wait, so the limit is unused.
    static PipeResult<PipeStream> connect_with_timeout(std::string_view name, Duration limit);

    PipeStream(PipeStream&& other) noexcept;
    PipeStream& operator=(PipeStream&& other) noexcept;
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;
    ~PipeStream();

    // Receive and send time-outs; none removes both; zero is refused (EINVAL).
    PipeResult<Done> set_timeout(std::optional<Duration> timeout);
    PipeResult<Done> set_nonblocking(bool on);
    // A stream on a duplicate descriptor (close-on-exec) sharing the socket.
    PipeResult<PipeStream> try_clone() const;
    // Reads what is there (0 at the peer's end or when the stop flag is set).
    // With a stop flag attached a blocking stream waits across receive
    // time-outs, looking at the flag once per time-out period.
    PipeResult<size_t> read(char* buffer, size_t size);
    // One system write; possibly fewer bytes than given.
    PipeResult<size_t> write(std::string_view bytes);

    void attach_stop_flag(std::shared_ptr<std::atomic<bool>> flag) { stop_ = std::move(flag); }

    const std::string& path() const { return path_; }
    std::optional<Duration> timeout() const { return timeout_; }
    bool nonblocking() const { return nonblocking_; }
    int fd() const { return fd_; }

private:
    PipeStream(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    friend class PipeListener;

    std::string path_;
    std::optional<Duration> timeout_;
    std::shared_ptr<std::atomic<bool>> stop_;
    int fd_ = -1;
    bool nonblocking_ = false;
};

class PipeListener {
public:
    // Fails with EADDRINUSE "{path} is already served by another process"
    // when something answers at the path, and with EEXIST or EACCES when the
    // path holds something that is not a stale socket of this user.
    static PipeResult<PipeListener> bind(std::string_view name);
    PipeResult<PipeStream> accept();

    PipeListener(PipeListener&& other) noexcept;
    PipeListener& operator=(PipeListener&& other) noexcept;
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;
    ~PipeListener();

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    PipeListener(std::string path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
    void release();

    std::string path_;
    int fd_ = -1;
    dev_t dev_ = 0;  // the socket file this listener made
    ino_t ino_ = 0;
};

}  // namespace tavun::pipe
