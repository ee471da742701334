// Pseudo-terminals: one process-wide table under one mutex, held for each
// method's whole work (every call on the master is non-blocking).
#include "device/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "device/release.h"
#include "device/virtual.h"
#include "sandbox/sandbox.h"
#include "value/convert.h"
#include "value/pval.h"

extern char** environ;

namespace tavun::device::pty {

namespace {

constexpr size_t READ_MAX = 8192;
constexpr const char* INVALID = "Pty: invalid or closed handle";

struct Terminal {
    std::string output;  // virtual terminals' pending output
    bool real = false;
    pid_t child = -1;
    int master = -1;
    uint32_t cols = 80;
    uint32_t rows = 24;
};

std::mutex g_mu;
std::unordered_map<int64_t, Terminal> g_terms;
std::atomic<int64_t> g_next{1};

uint32_t cols_arg(Args args, size_t index) { return static_cast<uint32_t>(std::clamp<int64_t>(i_arg(args, index, 80), 10, 500)); }
uint32_t rows_arg(Args args, size_t index) { return static_cast<uint32_t>(std::clamp<int64_t>(i_arg(args, index, 24), 5, 200)); }

// A string's bytes as stored, another value's text; absent or null: none.
std::string text_arg(Args args, size_t index, std::string_view fallback) {
    if (index >= args.size() || value::is_nullish(args[index])) return std::string(fallback);
    return value::to_string_lossy(args[index]);
}

bool set_size(int fd, uint32_t cols, uint32_t rows) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    return ::ioctl(fd, TIOCSWINSZ, &ws) == 0;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int take() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Opens the terminal and starts the program; the reason of a failure, else
// nothing (`term` then holds the child and the master).
std::optional<std::string> start(const std::string& program, Terminal& term) {
    if (auto refused = sandbox::check_exec(program)) return *refused;
    Fd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (master.fd < 0) return std::string("posix_openpt failed");
    if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) return std::string("grantpt/unlockpt failed");
    char name[128];
    if (::ptsname_r(master.fd, name, sizeof name) != 0) return std::string("ptsname failed");
    // Held open here so the terminal stays set up until the child has its
    // own descriptors (closed on exec in the child).
    Fd slave{::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (slave.fd < 0) return std::string("open(pts) failed");
    set_size(master.fd, term.cols, term.rows);

    // The child starts a session of its own (before its file actions), then
    // opens the terminal as its standard input without O_NOCTTY, which makes
    // it the session's controlling terminal, and duplicates it to standard
    // output and error. No fork of a threaded process, no code between fork
    // and exec.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::string("dup(pts) failed");
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // An unblocked mask and the default action for the signals a terminal
    // program expects to receive, whatever this process ignores.
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&reset, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &reset);
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, 0, 1) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, 0, 2) == 0;
    pid_t child = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    int rc = ok ? posix_spawnp(&child, program.c_str(), &actions, &attr, argv, environ) : ENOMEM;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (!ok) return std::string("dup(pts) failed");
    if (rc != 0) return "spawn " + program + ": " + std::strerror(rc);
    int flags = ::fcntl(master.fd, F_GETFL);
    ::fcntl(master.fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    term.real = true;
    term.child = child;
    term.master = master.take();
    return std::nullopt;
}

Answer spawn(Args args) {
    std::string program = text_arg(args, 0, "bash");
    Terminal term;
    term.cols = cols_arg(args, 1);
    term.rows = rows_arg(args, 2);
    int64_t id = g_next.fetch_add(1);
    std::string size = std::to_string(term.cols) + "x" + std::to_string(term.rows);
    if (is_virtual()) {
        push_log("pty: spawn " + program + " (" + size + ") -> id " + std::to_string(id));
        term.output = "Tavun Terminal v1.0 [Virtual] (" + program + ")\r\n$ ";
    } else if (auto reason = start(program, term)) {
        return Answer::fail("Pty: failed to spawn " + program + ": " + *reason);
    }
    std::lock_guard lock(g_mu);
    g_terms.emplace(id, std::move(term));
    return Answer::of(value::integer(id));
}

Answer read(int64_t id) {
    std::lock_guard lock(g_mu);
    auto it = g_terms.find(id);
    if (it == g_terms.end()) return Answer::fail(INVALID);
    Terminal& t = it->second;
    if (is_virtual()) {
        if (t.output.empty()) return Answer::of(value::null());
        std::string out = std::move(t.output);
        t.output.clear();
        return Answer::of(value::from_str(out));
    }
    if (!t.real) return Answer::of(value::null());
    char buf[READ_MAX];
    ssize_t n;
    do n = ::read(t.master, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return Answer::of(value::null());
    return Answer::of(value::from_str(std::string_view(buf, static_cast<size_t>(n))));
}

Answer write(int64_t id, const std::string& data) {
    std::lock_guard lock(g_mu);
    auto it = g_terms.find(id);
    if (it == g_terms.end()) return Answer::fail(INVALID);
    Terminal& t = it->second;
    if (is_virtual()) {
        push_log("pty: write id " + std::to_string(id) + " len " + std::to_string(data.size()));
        t.output += data;
        if (data.find_first_of("\r\n") != std::string::npos) t.output += "\r\n[ok]\r\n$ ";
        return Answer::of(value::boolean(true));
    }
    if (!t.real) return Answer::of(value::boolean(false));
    // Each write goes on after the bytes already taken. The master is
    // non-blocking: a full terminal input queue fails the write at once
    // (false) rather than waiting, under the table lock, for a child that
    // may never read.
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(t.master, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Answer::of(value::boolean(false));
        done += static_cast<size_t>(n);
    }
    return Answer::of(value::boolean(true));
}

Answer resize(Args args) {
    int64_t id = i_arg(args, 0, 0);
    uint32_t cols = cols_arg(args, 1), rows = rows_arg(args, 2);
    std::lock_guard lock(g_mu);
    auto it = g_terms.find(id);
    if (it == g_terms.end()) return Answer::fail(INVALID);
    Terminal& t = it->second;
    t.cols = cols;
    t.rows = rows;
    if (is_virtual()) {
        push_log("pty: resize id " + std::to_string(id) + " to " + std::to_string(cols) + "x" + std::to_string(rows));
        return Answer::of(value::boolean(true));
    }
    if (!t.real) return Answer::of(value::boolean(true));
    return Answer::of(value::boolean(set_size(t.master, cols, rows)));
}

void end(Terminal& t) {
    if (t.real) release_pty_child(t.child, t.master);
    t.real = false;
    t.master = -1;
}

Answer close(int64_t id) {
    Terminal t;
    {
        std::lock_guard lock(g_mu);
        auto it = g_terms.find(id);
        if (it == g_terms.end()) return Answer::of(value::boolean(false));
        t = std::move(it->second);
        g_terms.erase(it);
        // The child is killed and reaped under the lock, as every method
        // works under it; a kill does not block, the reaping of a killed
        // child is immediate.
        end(t);
    }
    if (is_virtual()) push_log("pty: close id " + std::to_string(id));
    return Answer::of(value::boolean(true));
}

}  // namespace

size_t open_count() {
    std::lock_guard lock(g_mu);
    return g_terms.size();
}

void close_all() {
    std::lock_guard lock(g_mu);
    for (auto& [id, t] : g_terms) end(t);
    g_terms.clear();
}

namespace {
Answer spawn_pty(std::string_view, Args args) { return spawn(args); }
Answer read_pty(std::string_view, Args args) { return read(i_arg(args, 0, 0)); }
Answer write_pty(std::string_view, Args args) { return write(i_arg(args, 0, 0), text_arg(args, 1, "")); }
Answer resize_pty(std::string_view, Args args) { return resize(args); }
Answer close_pty(std::string_view, Args args) { return close(i_arg(args, 0, 0)); }
Answer available(std::string_view, Args) { return Answer::of(value::boolean(true)); }
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"spawn", spawn_pty},
    {"open", spawn_pty},
    {"read", read_pty},
    {"write", write_pty},
    {"resize", resize_pty},
    {"close", close_pty},
    {"isavailable", available},
    {"issupported", available},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::pty
