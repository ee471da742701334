// process_run, process_spawn and the reaper (see process.h).
#include "process_control/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>

#include <thread>

#include "gc/native_borrow.h"
#include "gc/parked_call.h"
#include "sandbox/sandbox.h"
#include "support/env.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

extern char** environ;

namespace tavun::process_control {

namespace {

// Thrown by the option readers below and caught in parse_spec, which returns the text as its
// error.
struct Failed {
    std::string text;
};

// Puts the number after the system's text, for example "No such file or directory (os error 2)"
// for ENOENT.
std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Searches the entries in order and compares integer keys by their decimal text. Options that are
// not an array, a missing key and a null value all come back as nothing, so callers apply their
// default in each case.
std::optional<Pval> option(Pval options, std::string_view key) {
    if (type_code(options) != TAVUN_T_ARRAY || !options.payload) return std::nullopt;
    const TavunArray* a = value::array_block(options);
    for (uint64_t i = 0; i < a->count(); i++) {
        const Entry& e = a->entries[i];
        std::string k = type_code(e.key) == TAVUN_T_INT ? std::to_string(value::int_of(e.key))
                                                        : std::string(value::string_bytes(e.key));
        if (k == key) {
            if (value::is_nullish(e.value)) return std::nullopt;
            return e.value;
        }
    }
    return std::nullopt;
}

// Takes strings as they are and integers as decimal text; other types are refused. A NUL is
// refused because exec strings end at the first one, which would silently shorten the argument.
// Arguments and environment entries use this directly, so their bytes need not be UTF-8.
std::string process_bytes(Pval v) {
    std::string out;
    if (value::is_string(v))
        out = std::string(value::string_bytes(v));
    else if (type_code(v) == TAVUN_T_INT)
        out = std::to_string(value::int_of(v));
    else
        throw Failed{"Expected string"};
    if (out.find('\0') != std::string::npos) throw Failed{"NUL in process argument"};
    return out;
}

std::string utf8_arg(Pval v) {
    std::string s = process_bytes(v);
    if (!value::utf8::is_valid(s)) throw Failed{"Paths and names must be valid UTF-8"};
    return s;
}

std::string string_option(Pval options, std::string_view key) {
    std::optional<Pval> v = option(options, key);
    return v ? utf8_arg(*v) : std::string();
}

// The default stands in for a missing or null option; an explicit 0 is passed on as 0.
int64_t int_option(Pval options, std::string_view key, int64_t def) {
    std::optional<Pval> v = option(options, key);
    return v ? value::to_int(*v) : def;
}

// Null means that the option was not given, which callers test before looping; a value of another
// type throws.
const TavunArray* map_option(Pval options, std::string_view key) {
    std::optional<Pval> v = option(options, key);
    if (!v) return nullptr;
    if (type_code(*v) != TAVUN_T_ARRAY) throw Failed{"Environment/mounts must be an array"};
    return value::array_block(*v);
}

// Keys are compared as text after conversion, so when two entries give the same text the later one
// wins.
std::map<std::string, std::string> path_map(Pval options, std::string_view key) {
    std::map<std::string, std::string> m;
    if (const TavunArray* a = map_option(options, key))
        for (uint64_t i = 0; i < a->count(); i++) m[utf8_arg(a->entries[i].key)] = utf8_arg(a->entries[i].value);
    return m;
}

}  // namespace

// Copies everything out of the script values into a plain spec, or returns the text of the first
// problem found. Both process_run and process_spawn start here, so a limit or check added here
// holds for both.
std::variant<ProcessSpec, std::string> parse_spec(Pval command, Pval args, Pval options) {
    ProcessSpec s;
    try {
        s.command = utf8_arg(command);
        // The sandbox is asked before any other option is read, and its refusal becomes the error
        // text unchanged.
        if (std::optional<std::string> refusal = sandbox::check_exec(s.command)) return *refusal;
        if (!value::is_nullish(args)) {
            if (type_code(args) != TAVUN_T_ARRAY) throw Failed{"Arguments must be an array"};
            const TavunArray* a = value::array_block(args);
            for (uint64_t i = 0; a && i < a->count(); i++) s.args.push_back(process_bytes(a->entries[i].value));
        }
        s.cwd = string_option(options, "cwd");
        if (const TavunArray* a = map_option(options, "env"))
            for (uint64_t i = 0; i < a->count(); i++)
                s.env[process_bytes(a->entries[i].key)] = process_bytes(a->entries[i].value);
        if (std::optional<Pval> v = option(options, "clear_env")) s.clear_env = value::is_truthy(*v);
        s.stdout_path = string_option(options, "stdout");
        s.stderr_path = string_option(options, "stderr");
        if (std::optional<Pval> v = option(options, "input")) s.input = value::to_php_bytes(*v).bytes();
        int64_t t = int_option(options, "timeout_ms", 30000);
        // Zero and negative values become 0, which run_spec treats as no time limit; a missing
        // option gives 30 seconds.
        s.timeout_ms = t < 1 ? 0 : static_cast<uint64_t>(t);
        int64_t l = int_option(options, "output_limit", 1048576);
        // Keeps the limit between 1 KiB and 16 MiB: 500 becomes 1024 and 20000000 becomes
        // 16777216. It applies to each output stream separately.
        s.output_limit = static_cast<uint64_t>(l < 1024 ? 1024 : l > 16777216 ? 16777216 : l);
        s.cgroup = string_option(options, "cgroup");
        s.netns = string_option(options, "netns");
        s.rootfs = string_option(options, "rootfs");
        // Clamps to the 32-bit range before the cast, which would otherwise wrap: -5 becomes 0 and
        // 5000000000 becomes 4294967295. The isolation test below reads 0 as "not given".
        auto id = [&](std::string_view key) {
            int64_t v = int_option(options, key, 0);
            return static_cast<uint32_t>(v < 0 ? 0 : v > 4294967295LL ? 4294967295LL : v);
        };
        s.uid = id("uid");
        s.gid = id("gid");
        s.readonly_mounts = path_map(options, "readonly_mounts");
        s.writable_mounts = path_map(options, "writable_mounts");
        if (const TavunArray* a = map_option(options, "files"))
            for (uint64_t i = 0; i < a->count(); i++) {
                if (!value::is_string(a->entries[i].value)) throw Failed{"File contents must be strings"};
                s.files[utf8_arg(a->entries[i].key)] = std::string(value::string_bytes(a->entries[i].value));
            }
        // Entries are passed on as "name=value", so a name with "=" would be read differently:
        // "A=B" with value "c" would arrive as A holding "B=c".
        for (const auto& [k, v] : s.env)
            if (k.empty() || k.find('=') != std::string::npos) throw Failed{"Invalid environment name"};
        // Isolation settings without a rootfs are refused, so that a caller does not get an
        // ordinary process while believing it is isolated.
        bool isolated = !s.cgroup.empty() || !s.netns.empty() || s.uid != 0 || s.gid != 0 ||
                        !s.readonly_mounts.empty() || !s.writable_mounts.empty() || !s.files.empty();
        if (s.rootfs.empty() && isolated)
            return std::string("Isolation options require rootfs, cgroup, netns and non-root uid/gid together");
    } catch (const Failed& f) {
        return f.text;
    }
    return s;
}

namespace {

// The program, arguments and environment of the child, ready for exec.
struct Command {
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    std::string error;  // set when the program cannot be found
};

// Merges the environments, builds the argument list and finds the program file. The only failures
// are an empty command and an unsuccessful search; they are reported in error, with program left
// empty.
Command build_command(const ProcessSpec& spec) {
    Command c;
    std::vector<std::pair<std::string, std::string>> env;
    if (!spec.clear_env) env = support::env_all_assignments();
    for (const auto& [k, v] : spec.env) {
        bool replaced = false;
        // An inherited entry is overwritten in its place and the loop runs on, so if a name occurs
        // twice both get the new value.
        for (auto& e : env)
            if (e.first == k) {
                e.second = v;
                replaced = true;
            }
        if (!replaced) env.emplace_back(k, v);
    }
    for (const auto& [k, v] : env) c.envp.push_back(k + "=" + v);
    // The child sees the command as it was written, not the path found by the search below.
    c.argv.push_back(spec.command);
    for (const std::string& a : spec.args) c.argv.push_back(a);
    if (spec.command.empty()) {
        c.error = os_error(ENOENT);
        return c;
    }
    // A command with a slash is not searched for or tested here; if it cannot be run, posix_spawn
    // reports it.
    if (spec.command.find('/') != std::string::npos) {
        c.program = spec.command;
        return c;
    }
    std::string path;
    // A PATH in the spec decides the search; otherwise this process's own PATH is used, even when
    // clear_env keeps it out of the child's environment.
    auto set = spec.env.find("PATH");
    if (set != spec.env.end())
        path = set->second;
    else if (std::optional<std::string> p = support::env_get("PATH"))
        path = *p;
    size_t start = 0;
    // Starts as "not found" and turns into "permission denied" once a regular file of that name
    // without execute permission is seen, so the error names the nearer cause.
    int last = ENOENT;
    for (;;) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty part of PATH means the current directory: for "ls" the path ":/bin" tries
        // "./ls", then "/bin/ls".
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + spec.command;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                c.program = candidate;
                return c;
            }
            last = EACCES;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    c.error = os_error(last);
    return c;
}

// Starts the child with the given descriptors as its standard streams. The
// process id, or the error text.
std::variant<pid_t, std::string> start(const ProcessSpec& spec, int in, int out, int err, bool new_session) {
    Command c = build_command(spec);
    if (!c.error.empty()) return c.error;
    // These pointers refer into the strings of c, so c must stay alive and unchanged until
    // posix_spawn returns. Both lists need the closing null pointer.
    std::vector<char*> argv, envp;
    for (std::string& a : c.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : c.envp) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made as 0, 1 and 2 stay open across exec, while the original descriptors are
    // marked close-on-exec by the callers and disappear.
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child would inherit the calling thread's signal mask; an empty one keeps signals blocked
    // here from staying blocked there.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    // A new session makes the child the leader of its own process group, which run_spec needs to
    // end the child and its descendants with one kill(-pid).
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, c.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself and does not report through errno.
    if (rc != 0) return os_error(rc);
    return pid;
}

// Set by run_spec when it stops waiting for the child; the pipe threads poll it to know when to
// give up.
struct Shared {
    std::atomic<bool> finished{false};
};

// Written by one reader thread and read by run_spec after joining that thread, so it needs no
// lock.
struct Captured {
    std::string bytes;
    bool truncated = false;
};

// Reads one output pipe until its end and closes fd itself. Needs a nonblocking descriptor, or a
// silent pipe would hold it in read, where it cannot look at finished.
void capture(int fd, uint64_t limit, std::shared_ptr<Shared> shared, Captured* result) {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> seen;
    char buf[8192];
    for (;;) {
        if (shared->finished) {
            // A descendant of the child can hold the pipe open and keep writing after the child
            // has ended. Reading then goes on for about 100 ms more and the result is marked as
            // truncated.
            if (!seen) seen = clock::now();
            if (clock::now() - *seen > std::chrono::milliseconds(100)) {
                result->truncated = true;
                break;
            }
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) {
            // With a limit of 1024, 1000 bytes held and 100 read, room is 24: 24 bytes are kept
            // and the rest marks truncation. Reading continues past the limit so that the child
            // does not block on a full pipe.
            uint64_t room = limit > result->bytes.size() ? limit - result->bytes.size() : 0;
            uint64_t take = static_cast<uint64_t>(n) < room ? static_cast<uint64_t>(n) : room;
            result->bytes.append(buf, take);
            if (static_cast<uint64_t>(n) > room) result->truncated = true;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // After the child has ended, an empty pipe ends the reading even if another process
            // still holds the write end.
            if (shared->finished) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (errno == EINTR) continue;
        break;
    }
    ::close(fd);
}

void write_input(int fd, std::string input, std::shared_ptr<Shared> shared) {
    // A child that exits without reading its input closes the pipe: the
    // write must fail with EPIPE on this thread, not raise SIGPIPE, whose
    // default action ends the whole process. Blocked here, the signal stays
    // pending on this thread alone and is discarded when the thread ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Counts the bytes already taken, since a nonblocking write may accept just part of them. The
    // close after the loop is the child's end of input, so it happens for an empty input too.
    size_t done = 0;
    while (done < input.size()) {
        // A descendant may keep the read end open without reading, and the full pipe would then
        // hold this loop for good.
        if (shared->finished) break;
        ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (errno == EINTR) continue;
        break;
    }
    ::close(fd);
}

// Close-on-exec is set in the creating call, so a process started meanwhile on another thread
// cannot inherit an end and hold back the end of file.
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace

// Runs the child to its end with three helper threads, one for each standard stream, so that a
// child that fills one pipe while waiting on another cannot block the exchange. The calling thread
// waits for the exit and watches the time limit.
std::variant<RunOutcome, std::string> run_spec(const ProcessSpec& spec) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
        // Saved before the closes can change errno. Pipes not yet made still hold -1, which
        // close_all skips.
        int e = errno;
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        return os_error(e);
    }
    std::variant<pid_t, std::string> started = start(spec, in[0], out[1], err[1], true);
    // The child's ends must be closed here: while this process holds a write end, the readers get
    // no end of file, and while it holds the read end, the writer gets no EPIPE.
    close_all({in[0], out[1], err[1]});
    if (auto* e = std::get_if<std::string>(&started)) {
        close_all({in[1], out[0], err[0]});
        return *e;
    }
    pid_t pid = std::get<pid_t>(started);
    // Only this side becomes nonblocking. The two ends of a pipe have separate status flags, so
    // the child still sees ordinary blocking streams.
    for (int fd : {in[1], out[0], err[0]}) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
            int e = errno;
            ::kill(pid, SIGKILL);
            int st;
            // The killed child is collected here, since no later code would wait for it and it
            // would remain as a zombie.
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            close_all({in[1], out[0], err[0]});
            return os_error(e);
        }
    }
    auto shared = std::make_shared<Shared>();
    auto out_cap = std::make_shared<Captured>();
    auto err_cap = std::make_shared<Captured>();
    // Each thread holds its own share of the flag and the buffer, so both outlive this function
    // when the threads are detached below. The threads also take over closing their descriptors.
    std::thread out_reader([fd = out[0], lim = spec.output_limit, shared, out_cap] { capture(fd, lim, shared, out_cap.get()); });
    std::thread err_reader([fd = err[0], lim = spec.output_limit, shared, err_cap] { capture(fd, lim, shared, err_cap.get()); });
    std::thread writer(write_input, in[1], spec.input, shared);

    RunOutcome r;
    auto begin = std::chrono::steady_clock::now();
    for (;;) {
        int st = 0;
        // Polling without blocking, with 5 ms pauses, lets the same loop check the time limit.
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            int e = errno;
            // Without a status there is no point in waiting for the threads: they are told to stop
            // and run out on their own.
            shared->finished = true;
            out_reader.detach();
            err_reader.detach();
            writer.detach();
            return os_error(e);
        }
        if (w == pid) {
            // A child ended by a signal has no exit status and is reported as -1.
            r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        // The group is killed first to reach descendants that stayed in the child's session, then
        // the child itself. The blocking wait that follows is short because SIGKILL cannot be
        // ignored.
        if (spec.timeout_ms != 0 &&
            std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(spec.timeout_ms)) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            r.exit_code = -1;
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before the joins, or a descendant that keeps a pipe open could hold them up
    // without end.
    shared->finished = true;
    writer.join();
    out_reader.join();
    err_reader.join();
    r.out = std::move(out_cap->bytes);
    r.err = std::move(err_cap->bytes);
    r.truncated = out_cap->truncated || err_cap->truncated;
    return r;
}

namespace {

Pval result_array(std::initializer_list<std::pair<const char*, Pval>> pairs) {
    TavunArray a = TavunArray::with_capacity(pairs.size());
    for (const auto& [k, v] : pairs) a.set(value::from_str(k), v);
    return value::from_array(a);
}

// The form in which failures reach the script: an array with ok false and the text, not a raised
// error.
Pval error_result(const std::string& text) {
    return gc::with_native_borrow(
        [&] { return result_array({{"ok", value::boolean(false)}, {"error", value::from_str(text)}}); });
}

using gc::allocation::parked_call_pinning;

}  // namespace

Pval process_run(Pval command, Pval args, Pval options) {
    std::variant<ProcessSpec, std::string> parsed = parse_spec(command, args, options);
    if (auto* e = std::get_if<std::string>(&parsed)) return error_result(*e);
    const ProcessSpec& spec = std::get<ProcessSpec>(parsed);
    if (!spec.rootfs.empty()) return error_result("Use tavun_process_spawn for isolated services");
    // The work reads the spec, which holds its own copies, and not the script values, so it can
    // run while parked.
    std::variant<RunOutcome, std::string> run = parked_call_pinning({command, args, options}, [&] { return run_spec(spec); });
    if (auto* e = std::get_if<std::string>(&run)) return error_result(*e);
    RunOutcome& r = std::get<RunOutcome>(run);
    return gc::with_native_borrow([&] {
        Pval out = value::from_string(std::move(r.out));
        Pval err = value::from_string(std::move(r.err));
        // ok speaks of the run, not of the program's success: a child that exits with 3 gives ok
        // true and exit_code 3, while a time-out or cut output gives ok false.
        return result_array({{"ok", value::boolean(!r.timed_out && !r.truncated)},
                             {"exit_code", value::integer(r.exit_code)},
                             {"stdout", out},
                             {"stderr", err},
                             {"timed_out", value::boolean(r.timed_out)},
                             {"truncated", value::boolean(r.truncated)}});
    });
}

namespace {

// The background children, from their start until the first reaper pass
// after they ended. Both live until the process ends, never destroyed: the
// reaper thread runs on through the exit's destructors.
std::mutex& children_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<pid_t>& children() {
    static std::vector<pid_t>* list = new std::vector<pid_t>;
    return *list;
}

void reap() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Taken after the sleep, so a spawn waits at most for one pass over the list and not for
        // the 200 ms.
        std::lock_guard<std::mutex> lock(children_mutex());
        std::vector<pid_t>& list = children();
        std::vector<pid_t> running;
        for (pid_t pid : list) {
            int st;
            pid_t w;
            do {
                // Asks for each listed process by its id. Waiting for any child would also take
                // the exit status that run_spec is waiting for on another thread.
                w = ::waitpid(pid, &st, WNOHANG);
            } while (w < 0 && errno == EINTR);
            if (w == 0) running.push_back(pid);  // ended or unknown: dropped
        }
        list.swap(running);
    }
}

// Starts the reaper once. A refused thread leaves the children to be
// collected by the next spawn's attempt (the start is tried again).
void start_reaper() {
    static std::mutex m;
    static bool started = false;
    // spawn_spec calls this while it holds the children lock. The order is always that lock first,
    // then this one; reap takes only the children lock, so the two cannot block each other.
    std::lock_guard<std::mutex> lock(m);
    if (started) return;
    try {
        std::thread t(reap);
        // Thread names are at most 15 bytes here.
        pthread_setname_np(t.native_handle(), "tavun-process-r");
        t.detach();
        started = true;
    } catch (const std::system_error&) {
    }
}

std::variant<int, std::string> open_output(const std::string& path) {
    // An empty path discards the output. A named file is opened for appending, so earlier content
    // stays, and stdout and stderr sent to the same file do not overwrite each other.
    int fd = path.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                          : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    return fd;
}

}  // namespace

// Starts a background child and returns at once with its process id. The input, timeout_ms and
// output_limit fields of the spec have no effect here; standard input is empty.
std::variant<int64_t, std::string> spawn_spec(const ProcessSpec& spec) {
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) return os_error(errno);
    std::variant<int, std::string> out = open_output(spec.stdout_path);
    if (auto* e = std::get_if<std::string>(&out)) {
        ::close(in);
        return *e;
    }
    std::variant<int, std::string> err = open_output(spec.stderr_path);
    if (auto* e = std::get_if<std::string>(&err)) {
        close_all({in, std::get<int>(out)});
        return *e;
    }
    // The lock is held across the start so that the reaper never collects
    // a child before it is in the list.
    std::lock_guard<std::mutex> lock(children_mutex());
    // The last argument is false, so unlike a child of run_spec this one stays in the caller's
    // session and process group.
    std::variant<pid_t, std::string> started = start(spec, in, std::get<int>(out), std::get<int>(err), false);
    close_all({in, std::get<int>(out), std::get<int>(err)});
    if (auto* e = std::get_if<std::string>(&started)) return *e;
    pid_t pid = std::get<pid_t>(started);
    children().push_back(pid);
    start_reaper();
    return static_cast<int64_t>(pid);
}

// May still count children that have ended, until the next reaper pass drops them.
size_t watched_children() {
    std::lock_guard<std::mutex> lock(children_mutex());
    return children().size();
}

Pval process_spawn(Pval command, Pval args, Pval options) {
    std::variant<ProcessSpec, std::string> parsed = parse_spec(command, args, options);
    if (auto* e = std::get_if<std::string>(&parsed)) return error_result(*e);
    const ProcessSpec& spec = std::get<ProcessSpec>(parsed);
    // Any rootfs is refused at this point, so the isolation fields are parsed but do not lead to a
    // start.
    if (!spec.rootfs.empty()) return error_result("Process namespaces require Linux");
    std::variant<int64_t, std::string> run = parked_call_pinning({command, args, options}, [&] { return spawn_spec(spec); });
    if (auto* e = std::get_if<std::string>(&run)) return error_result(*e);
    int64_t pid = std::get<int64_t>(run);
    return gc::with_native_borrow(
        [&] { return result_array({{"ok", value::boolean(true)}, {"pid", value::integer(pid)}}); });
}

Pval process_info() { return error_result("Process identity inspection currently requires Linux"); }

// Both cases return an error and send no signal; the sandbox state only selects the text.
Pval process_signal() {
    return error_result(sandbox::is_sandbox_active() ? "Host process signaling is forbidden in a sandbox"
                                                     : "Identity-safe signaling requires Linux pidfd support");
}

}  // namespace tavun::process_control
