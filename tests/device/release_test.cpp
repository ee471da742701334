// Shortcut key names, 16-bit PCM samples, and the release of a
// pseudo-terminal's child, which never signals a process that is not still
// this process's own child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include "device/release.h"

using namespace tavun::device;

namespace {

TEST(DeviceRelease, ShortcutTokens) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> table = {
        {"Cmd + Shift+K", {"win", "shift", "k"}},
        {"Ctrl++A", {"ctrl", "a"}},
        {"Command+SUPER+win", {"win", "win", "win"}},
        {"Control+Option+Return+Esc+Del+delete", {"ctrl", "alt", "enter", "escape", "delete", "delete"}},
        {" F5 ", {"f5"}},
        {"", {}},
        {"+ +", {}},
    };
    for (const auto& [text, tokens] : table) EXPECT_EQ(shortcut_tokens(text), tokens) << text;
    EXPECT_EQ(canonical_shortcut("Shift+Cmd+K"), canonical_shortcut("super + k + SHIFT + shift"));
    EXPECT_EQ(canonical_shortcut("Shift+Cmd+K"), "k+shift+win");
}

TEST(DeviceRelease, Pcm16Samples) {
    EXPECT_EQ(pcm16_samples(std::string("\x01\x00\xff\xff\x07", 5)), (std::vector<int16_t>{1, -1}));
    EXPECT_EQ(pcm16_samples(std::string("\x00\x80", 2)), (std::vector<int16_t>{-32768}));
    EXPECT_TRUE(pcm16_samples("").empty());
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(DeviceRelease, PtyChildIsKilledOnlyWhileItIsOurs) {
    // A running child: killed, reaped, descriptor closed.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    int fd = ::dup(1);
    EXPECT_TRUE(release_pty_child(child, fd));
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(errno, ECHILD);

    // A child that has exited already: reaped, descriptor still closed.
    child = ::fork();
    if (child == 0) ::_exit(0);
    // Until it has exited, not reaping it (a fixed sleep lost to a loaded
    // machine: the child was still running and was killed).
    siginfo_t exited{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOWAIT), 0);
    fd = ::dup(1);
    EXPECT_FALSE(release_pty_child(child, fd));
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);

    // A process that is not our child (a grandchild handed to init) keeps
    // running: its number names someone else's process.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t middle = ::fork();
    if (middle == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::pause();
            ::_exit(0);
        }
        ssize_t w = ::write(pipefd[1], &grandchild, sizeof grandchild);
        ::_exit(w == sizeof grandchild ? 0 : 1);
    }
    pid_t stranger = 0;
    ASSERT_EQ(::read(pipefd[0], &stranger, sizeof stranger), static_cast<ssize_t>(sizeof stranger));
    ::waitpid(middle, nullptr, 0);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    EXPECT_FALSE(release_pty_child(stranger, -1));
    EXPECT_TRUE(alive(stranger));
    ::kill(stranger, SIGKILL);

    // A number reaped before the release is not signalled again.
    child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(release_pty_child(child, -1));
}

}  // namespace
