// The shell runner and the output splitter (see shell.h).
#include "process_control/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "diag/diag.h"
#include "gc/parked_call.h"
#include "sandbox/sandbox.h"
#include "support/env.h"

extern char** environ;

namespace tavun::process_control {

namespace {

int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

std::optional<ShellRun> run_shell_unchecked(const std::string& command) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dash_c, text.data(), nullptr};
    pid_t pid = -1;
    int rc;
    {
        // The child gets a copy of the environment, read under its lock.
        std::lock_guard<std::mutex> lock(support::env_mutex());
        rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    ShellRun run;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            run.output.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    run.exit_code = w == pid ? exit_code_of(status) : -1;
    return run;
}

std::optional<ShellRun> run_shell(const std::string& command, std::initializer_list<Pval> keep) {
    if (std::optional<std::string> refusal = sandbox::check_exec(command)) {
        diag::report(2, *refusal);
        return std::nullopt;
    }
    return gc::allocation::parked_call_pinning(keep, [&] { return run_shell_unchecked(command); });
}

std::vector<std::string> split_output_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t lf = bytes.find('\n', start);
        std::string_view piece = bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        lines.emplace_back(piece);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    if (lines.back().empty()) lines.pop_back();
    for (std::string& l : lines) {
        size_t end = l.size();
        while (end > 0) {
            char c = l[end - 1];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
                end--;
            else
                break;
        }
        l.resize(end);
    }
    return lines;
}

}  // namespace tavun::process_control
