// The removal of stale session files, on a thread of its own: a request
// that draws the clean-up only asks for it, so no request walks the folder,
// however many files it holds. The thread walks one folder at a time, a
// bounded step of entries after another; a folder asked for while it is
// due or being walked is not queued again, so however many requests ask,
// at most one walk of a folder is under way and one more waits.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "request/request.h"

namespace tavun::request {

namespace {

constexpr int64_t STALE_SECONDS = 1440;
// Entries looked at in one step of a walk, and the most folders waiting.
constexpr size_t SWEEP_STEP = 256;
constexpr size_t MOST_DUE = 16;

// A folder waiting: its name, and its walked descriptor when it has one.
using Due = std::pair<std::string, std::shared_ptr<const int>>;

struct Sweeper {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<Due> due;
    std::string walking;  // empty: none
    // The process whose thread runs the walks (a forked child has none).
    pid_t started_in = 0;
    bool held = false;
};

// Never destroyed: the thread may still run while the process exits.
Sweeper& sweeper() {
    static Sweeper* s = new Sweeper;
    return *s;
}

// One step: up to SWEEP_STEP entries of the open folder; false at its end.
bool sweep_step(DIR* d, int64_t now) {
    for (size_t n = 0; n < SWEEP_STEP; n++) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) return false;
        if (std::strncmp(e->d_name, "sess_", 5) != 0) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime > STALE_SECONDS) ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    return true;
}

void walk(const Due& dir) {
    // A held folder is opened as the descriptor the sandbox walked, so a
    // link swapped in since cannot send the removals elsewhere.
    DIR* d = nullptr;
    if (dir.second) {
        const int fd = ::openat(*dir.second, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && !(d = ::fdopendir(fd))) ::close(fd);
    } else {
        d = ::opendir(dir.first.c_str());
    }
    if (!d) return;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    while (sweep_step(d, now)) ::sched_yield();
    ::closedir(d);
}

void* sweep_thread(void*) {
    Sweeper& s = sweeper();
    std::unique_lock<std::mutex> g(s.lock);
    for (;;) {
        s.cv.wait(g, [&] { return !s.due.empty() && !s.held; });
        const Due dir = std::move(s.due.front());
        s.due.pop_front();
        s.walking = dir.first;
        g.unlock();
        walk(dir);
        g.lock();
        s.walking.clear();
        s.cv.notify_all();
    }
    return nullptr;
}

// Starts the thread for this process when it has none; false when it
// cannot be started. Called with the lock held.
bool thread_running(Sweeper& s) {
    const pid_t me = ::getpid();
    if (s.started_in == me) return true;
    // A child forked from a process with a walk under way: that walk and
    // the thread are not in this process.
    s.walking.clear();
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const bool ok = ::pthread_create(&t, &attr, sweep_thread, nullptr) == 0;
    ::pthread_attr_destroy(&attr);
    if (!ok) return false;
    ::pthread_setname_np(t, "tavun-sessions");
    s.started_in = me;
    return true;
}

}  // namespace

void sweep_stale_sessions(const std::string& dir, std::shared_ptr<const int> held) {
    Sweeper& s = sweeper();
    std::lock_guard<std::mutex> g(s.lock);
    if (dir == s.walking || s.due.size() >= MOST_DUE) return;
    for (const Due& d : s.due)
        if (d.first == dir) return;
    // Without the thread the clean-up waits for a later draw.
    if (!thread_running(s)) return;
    s.due.emplace_back(dir, std::move(held));
    s.cv.notify_all();
}

void hold_session_sweeps(bool held) {
    Sweeper& s = sweeper();
    std::lock_guard<std::mutex> g(s.lock);
    s.held = held;
    s.cv.notify_all();
}

void wait_for_session_sweeps() {
    Sweeper& s = sweeper();
    std::unique_lock<std::mutex> g(s.lock);
    if (s.started_in != ::getpid()) return;
    s.cv.wait(g, [&] { return (s.due.empty() || s.held) && s.walking.empty(); });
}

}  // namespace tavun::request
