// The event loop's answers to static files: a request for a static
// mount's file answered by the loop itself, the small files it keeps with
// what they were (checked by stat, by reading them again and by change
// notices), and the pieces of a file body read for a TLS session.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <algorithm>
#include <chrono>

#include "http/event_loop.h"
#include "http/http.h"
#include "http/parse.h"
#include "support/work_count.h"

namespace tavun::http::event_loop {

namespace {

// The largest file the loop reads into its answer's buffer (the head and
// the body leave in one send) instead of sending it by sendfile.
constexpr uint64_t SMALL_FILE_BYTES = 16384;

// The most file bytes a loop keeps (past it, it forgets them all and starts
// again).
constexpr size_t CACHED_FILE_BYTES = 1u << 20;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The most watches (files and folders) a loop holds.
constexpr size_t MAX_WATCHES = 256;

// How long a watched file's answer is used without a stat, and any kept
// answer without reading its file again: the notices tell every change
// made through the file or its name in its folder at once; a change they
// do not report is seen within this time, a folder further up replaced by
// the stat and a write through a shared mapping by the read (such a write
// to a page written before and not yet on the disk changes no time of the
// file, so no stat can see it).
constexpr auto RECHECK_WATCHED = std::chrono::milliseconds(100);

bool same_file(const struct stat& st, dev_t dev, ino_t ino, off_t size, const timespec& mtime,
               const timespec& ctime) {
    return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           same_time(st.st_mtim, mtime) && same_time(st.st_ctim, ctime);
}

// Whether the open file's bytes are exactly `bytes` (a small file's).
bool reads_as(int fd, std::string_view bytes) {
    char buf[SMALL_FILE_BYTES + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return std::string_view(buf, got) == bytes;
}

}  // namespace

// A cached answer is used only while the path names the same file with the
// same size and times. The change time cannot be set back by anyone, and a
// file is remembered only once both its times are more than a second old
// when it is read: a write after that gives it a later change time even
// where the clock that stamps files is coarse, so such a write is seen at
// the next stat. A write through a shared mapping may change no time: the
// bytes are read again and compared at the first use RECHECK_WATCHED after
// the last comparison, so an answer is at most that stale. A watched file
// is stat'ed only every RECHECK_WATCHED: its notices
// are read first, at the start of the round when the request is the whole
// of a read on an empty buffer (`noted`: a change made before the client
// sent it had queued its notice before the request's bytes came, and epoll
// reports ready descriptors in the order they became ready), else here.
EventLoop::CachedFile* EventLoop::cached_file(const std::string& path, bool noted) {
    if (files_.empty()) return nullptr;
    if (!noted) take_notes();
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    CachedFile& f = it->second;
    const Clock::time_point now = Clock::now();
    if (f.watched && now - f.checked < RECHECK_WATCHED) return &f;
    struct stat st;
    bool same;
    const bool compare = now - f.compared >= RECHECK_WATCHED;
    if (compare) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        same = fd >= 0 && ::fstat(fd, &st) == 0 && same_file(st, f.dev, f.ino, f.size, f.mtime, f.ctime) &&
               reads_as(fd, f.answer.body);
        if (fd >= 0) ::close(fd);
    } else {
        same = ::stat(path.c_str(), &st) == 0 && same_file(st, f.dev, f.ino, f.size, f.mtime, f.ctime);
    }
    if (same) {
        f.checked = now;
        if (compare) f.compared = now;
        return &f;
    }
    forget_file(path);
    return nullptr;
}

void EventLoop::forget_file(const std::string& path) {
    auto it = files_.find(path);
    if (it == files_.end()) return;
    cached_bytes_ -= it->second.answer.body.size();
    files_.erase(it);
}

void EventLoop::forget_all_files() {
    files_.clear();
    cached_bytes_ = 0;
    for (const auto& [wd, paths] : watched_) ::inotify_rm_watch(notes_, wd);
    watched_.clear();
}

// The file itself (through a symbolic link, its target: a write, a
// truncation, a change of its times, mode or links, which a rename over it
// or an unlink makes, or its own move) and the folder the path names it in
// (another file put in its place there). The path is looked at once more
// after both watches are set: a change before them gave the file other
// times or another inode than those it was read with.
void EventLoop::watch_file(const std::string& path, CachedFile& f) {
    // The notices' instance is made with the first answer kept (instances
    // and watches count against limits shared by all of the user's
    // processes: often 128 and 8,192); past its share of watches a loop
    // keeps answers unwatched, stat'ed at each use.
    if (notes_ < 0 && !notes_tried_) {
        notes_tried_ = true;
        notes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notes_ >= 0) add(notes_);
    }
    if (notes_ < 0 || watched_.size() >= MAX_WATCHES) return;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int file_wd = ::inotify_add_watch(notes_, path.c_str(),
                                            IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
    const int folder_wd = ::inotify_add_watch(
        notes_, folder.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
    if (file_wd >= 0) watched_[file_wd].insert(path);
    if (folder_wd >= 0) watched_[folder_wd].insert(path);
    if (file_wd < 0 || folder_wd < 0) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino ||
        st.st_size != f.size || !same_time(st.st_mtim, f.mtime) || !same_time(st.st_ctim, f.ctime))
        return;
    f.watched = true;
    f.checked = Clock::now();
}

void EventLoop::take_notes() {
    if (notes_ < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(notes_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                forget_all_files();
                continue;
            }
            auto it = watched_.find(e->wd);
            if (it == watched_.end()) continue;
            if (e->len > 0) {
                // A name in a watched folder: the answers of that name.
                const std::string name = std::string("/") + e->name;
                for (auto p = it->second.begin(); p != it->second.end();) {
                    if (p->size() >= name.size() && p->compare(p->size() - name.size(), name.size(), name) == 0) {
                        forget_file(*p);
                        p = it->second.erase(p);
                    } else {
                        ++p;
                    }
                }
                continue;
            }
            for (const std::string& p : it->second) forget_file(p);
            if (e->mask & IN_IGNORED) watched_.erase(it);
            else it->second.clear();
        }
    }
}

EventLoop::CachedFile* EventLoop::remember_file(const std::string& path, const struct stat& st,
                                                const HttpResponse& answer) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto settled = [&](const timespec& t) { return t.tv_sec + 1 < now.tv_sec; };
    if (!S_ISREG(st.st_mode) || !settled(st.st_mtim) || !settled(st.st_ctim)) return nullptr;
    forget_file(path);
    if (cached_bytes_ + answer.body.size() > CACHED_FILE_BYTES) forget_all_files();
    auto [it, inserted] = files_.insert_or_assign(
        path, CachedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, answer, {}});
    (void)inserted;
    cached_bytes_ += answer.body.size();
    it->second.compared = Clock::now();
    watch_file(path, it->second);
    return &it->second;
}

// A request for a static mount's file, answered as a worker would answer
// it (static_response, the same head and keep-alive rule, at most 1,000
// requests on a connection); NO when it is not one (or the parser would
// answer it: the worker does), leaving everything as it was. A small file
// that has not changed since the loop last read it whole is answered from
// the loop's copy (cached_file).
EventLoop::Answered EventLoop::answer_file(int fd, Waiting& w, size_t length) {
    std::string_view all(w.c.buffered.data(), length);
    // Only a GET or HEAD whose target begins with a mount's fixed part is
    // parsed here: other requests cost a look at their first bytes.
    size_t space = all.find(' ');
    if (space == std::string_view::npos) return Answered::NO;
    std::string_view method = all.substr(0, space);
    if (method != "GET" && method != "HEAD") return Answered::NO;
    std::string_view target = all.substr(space + 1);
    bool under = false;
    for (const StaticMount& m : config_->static_mounts) {
        std::string_view fixed = std::string_view(m.pattern).substr(0, m.pattern.find('{'));
        if (target.substr(0, fixed.size()) == fixed) under = true;
    }
    if (!under) return Answered::NO;
    const bool noted = std::exchange(read_fresh_, false) && length == w.c.buffered.size();
    Reader& reader = reader_;
    reader.buffer.assign(all);
    reader.pos = 0;
    reader.len = all.size();
    reader.request_bytes = 0;
    HttpRequest request;
    const bool parsed = !read_request(reader, request, config_->max_body_size) && reader.pos == length;
    // (A request with a large body does not leave its size to the loop.)
    if (reader.buffer.capacity() > 2 * READ_BYTES) reader.buffer = std::string(8192, '\0');
    if (!parsed) return Answered::NO;
    // A WebSocket route's path is its worker's.
    for (const std::string& route : config_->websocket_routes)
        if (match_route(route, request.path)) return Answered::NO;
    std::optional<std::string> path = static_path(config_->static_mounts, request);
    if (!path) return Answered::NO;
    const bool head = request.method == "HEAD";
    const bool keep = keep_alive_for(request) && w.c.served < 999;
    const bool ended_by_server = !keep && keep_alive_for(request);
    // A small file answered before and unchanged since: its answer as it was
    // (no open, read or close; one stat to see that it is the same file).
    const bool whole = !request.header("range");
    CachedFile* cached = whole ? cached_file(*path, noted) : nullptr;
    std::optional<HttpResponse> response;
    if (!cached) {
        response = static_file_response(*path, request, true);
        if (!response) return Answered::NO;
    }

    if (!w.c.configured) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        w.c.configured = true;
    }
    bool file_follows = !cached && response->file && !head && response->file->length > 0;
    if (file_follows && response->file->length <= SMALL_FILE_BYTES) {
        const uint64_t expected = response->file->length;
        // What the file is as it is read, to know it again.
        struct stat st;
        const bool known = whole && response->status == 200 && ::fstat(response->file->fd, &st) == 0;
        load_file_body(*response);
        // A file that ended early: its head would announce more than there
        // is, so the connection just closes (as a worker's send fails).
        if (response->body.size() != expected) {
            close_waiting(fd);
            return Answered::DONE;
        }
        file_follows = false;
        if (known && static_cast<uint64_t>(st.st_size) == expected) cached = remember_file(*path, st, *response);
    }
    std::string owned;
    std::string_view bytes;
    if (cached) {
        bytes = cached->bytes(keep, head);
    } else {
        owned = serialize_response(*response, keep, head);
        bytes = owned;
    }
    // A large file on a connection that closes after it leaves in whole
    // segments only (corked: the socket has no delay otherwise, and sends a
    // part-filled segment each time the client's window opens a little);
    // the close pushes out the last one with the end of the stream.
    if (file_follows && !keep) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    }
    w.c.buffered.erase(0, length);
    w.c.served++;
    w.scan = RequestScanner(config_->max_body_size);
    w.in_request = false;
    w.interim_sent = false;
    w.last = Clock::now();
    recount(w);
    // (On a connection that closes after it, the answer is held back too:
    // the close sends its last segment with the end of the stream, one
    // segment for the client where there were two.)
    ssize_t n = ::send(fd, bytes.data(), bytes.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT | (file_follows || !keep ? MSG_MORE : 0));
    support::work::add(support::work::HTTP_SOCKET_WRITES);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_waiting(fd);
        return Answered::DONE;
    }
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent < bytes.size()) {
        w.unsent.assign(bytes.substr(sent));
        recount(w);
    }
    if (file_follows) w.c.sending = response->file;
    w.c.close_after = !keep;
    bool again = false;
    // (So is a connection the server ends after its thousandth answer
    // while the client asked to keep it: its next requests may be on their
    // way.)
    after_answer(fd, w, again, file_follows || ended_by_server);
    return again ? Answered::AGAIN : Answered::DONE;
}

// The next piece of a file body (64 KiB at most) read into `into`, the
// file's offset and length past it; false when the file ended before its
// length.
bool next_piece(FileBody& file, std::string& into) {
    into.resize(static_cast<size_t>(std::min<uint64_t>(file.length, 65536)));
    for (;;) {
        ssize_t n = ::pread(file.fd, into.data(), into.size(), static_cast<off_t>(file.offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.resize(static_cast<size_t>(n));
        file.offset += static_cast<uint64_t>(n);
        file.length -= static_cast<uint64_t>(n);
        return true;
    }
}

}  // namespace tavun::http::event_loop
