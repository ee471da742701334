#include "device/release.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tavun::device {

std::vector<std::string> shortcut_tokens(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t plus = text.find('+', start);
        std::string_view piece = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        size_t a = piece.find_first_not_of(" \t\r\n\f\v");
        if (a != std::string_view::npos) {
            size_t b = piece.find_last_not_of(" \t\r\n\f\v");
            std::string t(piece.substr(a, b - a + 1));
            for (char& c : t)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (t == "cmd" || t == "command" || t == "super" || t == "win") t = "win";
            else if (t == "control") t = "ctrl";
            else if (t == "option") t = "alt";
            else if (t == "return") t = "enter";
            else if (t == "esc") t = "escape";
            else if (t == "del") t = "delete";
            out.push_back(std::move(t));
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return out;
}

std::string canonical_shortcut(std::string_view text) {
    std::vector<std::string> t = shortcut_tokens(text);
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    std::string out;
    for (const std::string& s : t) out += (out.empty() ? "" : "+") + s;
    return out;
}

std::vector<int16_t> pcm16_samples(std::string_view data) {
    std::vector<int16_t> out(data.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(data[2 * i])) |
                                      static_cast<uint16_t>(static_cast<uint8_t>(data[2 * i + 1])) << 8);
    return out;
}

bool release_pty_child(pid_t child, int master_fd) {
    bool killed = false;
    if (child > 0) {
        int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (pfd >= 0) {
            siginfo_t si{};
            // Our own child, not yet reaped (WNOWAIT leaves it so); ECHILD
            // for a process that is not our child.
            if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pfd), &si, WEXITED | WNOHANG | WNOWAIT) == 0) {
                if (si.si_pid == 0)
                    killed = ::syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0) == 0;
                while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pfd), &si, WEXITED) != 0 &&
                       errno == EINTR) {
                }
            }
            ::close(pfd);
        } else if (errno == ENOSYS) {
            // Without pidfds: the number is ours only while it is an
            // unreaped child of this process.
            siginfo_t si{};
            if (::waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOHANG | WNOWAIT) == 0) {
                if (si.si_pid == 0) killed = ::kill(child, SIGKILL) == 0;
                ::waitpid(child, nullptr, 0);
            }
        }
    }
    if (master_fd >= 0) ::close(master_fd);
    return killed;
}

}  // namespace tavun::device
