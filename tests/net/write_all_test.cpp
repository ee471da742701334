// The one write-all loop on pipes and loopback sockets: a non-blocking pipe
// far smaller than the buffer drained by a slow reader (short writes and
// EAGAIN waits), a full pipe nobody drains (the deadline ends the wait), a
// socket whose peer has gone (EPIPE, no SIGPIPE) and a descriptor that is
// not open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/write_all.h"

using tavun::support::write_all;

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0);
        ::fcntl(fd[1], F_SETFL, ::fcntl(fd[1], F_GETFL) | O_NONBLOCK);
        ::fcntl(fd[1], F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        if (fd[0] >= 0) ::close(fd[0]);
        if (fd[1] >= 0) ::close(fd[1]);
    }
};

TEST(WriteAll, FillsASmallNonBlockingPipeThroughItsReader) {
    Pipe p;
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
    std::string got;
    std::thread reader([&] {
        char buf[1000];  // smaller than the pipe: the writer meets a full pipe again and again
        for (;;) {
            ssize_t n = ::read(p.fd[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    size_t written = 0;
    const int rc = write_all(p.fd[1], bytes, {}, &written);
    ::close(p.fd[1]);
    p.fd[1] = -1;
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(written, bytes.size());
    EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes arrived";
}

TEST(WriteAll, DeadlineEndsTheWaitOnAFullPipe) {
    Pipe p;
    const std::string bytes(1 << 20, 'x');
    for (int ms : {0, 50}) {
        size_t written = 0;
        const auto start = std::chrono::steady_clock::now();
        const int rc = write_all(p.fd[1], bytes, {.deadline = start + std::chrono::milliseconds(ms)}, &written);
        EXPECT_EQ(rc, ETIMEDOUT) << ms;
        EXPECT_EQ(errno, ETIMEDOUT) << ms;
        EXPECT_LT(written, bytes.size()) << ms;
        // A hang check only: the wait ends near its deadline, far below this.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << ms;
    }
}

TEST(WriteAll, FailuresAreTheirErrno) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    // Without MSG_NOSIGNAL this write would raise SIGPIPE and end the test process.
    EXPECT_EQ(write_all(pair[0], std::string_view("gone"), {.socket = true, .deadline = std::nullopt}), EPIPE);
    ::close(pair[0]);

    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_all(fd, std::string_view("read-only")), EBADF);
    ::close(fd);
    size_t written = 99;
    EXPECT_EQ(write_all(-1, std::string_view("x"), {}, &written), EBADF);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(write_all(-1, std::string_view()), 0);  // nothing to write touches nothing
}

}  // namespace
