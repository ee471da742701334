// Named pipes: the path rule, a round trip through a listener, and that
// binding never harms what it finds - a live server is reported, a stale
// socket of ours is replaced, a regular file, a link, a directory or a
// directory of another user is left alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pipe/pipe.h"
#include "support/env.h"

namespace fs = std::filesystem;
using namespace tavun::pipe;
using namespace std::chrono_literals;

namespace {

// Reads the permission bits with lstat, so a link is judged itself and not its target. The failure
// value 0xFFFF has bits outside the 07777 mask, so a missing file never equals an expected mode
// such as 0600.
unsigned mode_of(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}
// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so a lost
// file shows up as a failed comparison and not as an exception.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Saves and restores the three variables the path rule reads.
class Pipes : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty optional in saved_ records a variable that was not set, so that TearDown can
        // unset it again instead of leaving it set to an empty value.
        for (const char* n : {"XDG_RUNTIME_DIR", "HOME"}) saved_.emplace_back(n, tavun::support::env_get(n));
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array. A short root also keeps the socket paths below the size limit of
        // sun_path.
        char tmpl[] = "/tmp/tavun_pipe_XXXXXX";
        root_ = mkdtemp(tmpl);
        tavun::support::env_set("XDG_RUNTIME_DIR", root_);
    }
    // Runs after a failed ASSERT too, since that merely returns from the test body. The sockets,
    // links and files the tests plant under root_ go with it.
    void TearDown() override {
        for (auto& [n, v] : saved_) {
            if (v) tavun::support::env_set(n, *v);
            else tavun::support::env_unset(n);
        }
        fs::remove_all(root_);
    }
    std::string root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Pipes, NamesBecomePaths) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string name, path;
    };
    // The test creates none of the directories named below root_, so the mode check further down
    // also shows that normalize_pipe_name makes the base directory together with its missing
    // parents.
    const std::string r = root_;
    const Case cases[] = {
        {r + "/run/user/501", r + "/h", "api", r + "/run/user/501/tavun/api.sock"},
        {r + "/run/user/501", r + "/h", "pipe://api", r + "/run/user/501/tavun/api.sock"},
        {"", r + "/Users/u", "api", r + "/Users/u/.tavun/run/api.sock"},
        {std::nullopt, r + "/Users/u", "api", r + "/Users/u/.tavun/run/api.sock"},
        {std::nullopt, std::nullopt, "api", "/tmp/.tavun/run/api.sock"},
        {r, r, "pipe:///var/run/x.sock", "/var/run/x.sock"},
        {r, r, "/var/run/x.sock", "/var/run/x.sock"},
        {r, r, "", r + "/tavun/.sock"},
        {r, r, "PIPE://api", r + "/tavun/PIPE://api.sock"},
    };
    for (const Case& c : cases) {
        if (c.xdg) tavun::support::env_set("XDG_RUNTIME_DIR", *c.xdg);
        else tavun::support::env_unset("XDG_RUNTIME_DIR");
        if (c.home) tavun::support::env_set("HOME", *c.home);
        else tavun::support::env_unset("HOME");
        EXPECT_EQ(normalize_pipe_name(c.name), c.path) << c.name;
        const std::string base = c.path.substr(0, c.path.rfind('/'));
        // A name with a slash may point into a system directory such as /var/run, whose mode is
        // not ours to judge. The base under /tmp is left out as well: it lies outside root_ and
        // may exist before the test runs.
        if (c.name.find('/') == std::string::npos && base.rfind("/tmp/.tavun", 0) != 0) {
            EXPECT_EQ(mode_of(base), 0700u) << c.name << ": the base directory is private";
        }
    }
}

TEST_F(Pipes, RoundTripThroughListener) {
    PipeResult<PipeListener> l = PipeListener::bind("svc");
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_EQ(l->path(), root_ + "/tavun/svc.sock");
    EXPECT_EQ(mode_of(l->path()), 0600u);
    // The listener is bound before this thread starts, so the client may connect before accept is
    // reached. The lambda returns void, as ASSERT needs. Both s and its clone close when it ends,
    // and that gives the client its end of stream.
    std::thread server([&] {
        PipeResult<PipeStream> s = l->accept();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->path(), root_ + "/tavun/svc.sock");
        char buf[64];
        PipeResult<size_t> n = s->read(buf, sizeof buf);
        ASSERT_TRUE(n);
        PipeResult<PipeStream> clone = s->try_clone();
        ASSERT_TRUE(clone);
        // Descriptors 0 to 2 are the standard streams, and a clone must not take the place of one.
        EXPECT_GE(clone->fd(), 3);
        EXPECT_FALSE(clone->timeout());
        ASSERT_TRUE(clone->write("echo:" + std::string(buf, *n)));
    });
    PipeResult<PipeStream> c = PipeStream::connect("pipe://svc");
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->write("hello"));
    std::string got;
    char buf[64];
    for (;;) {
        PipeResult<size_t> n = c->read(buf, sizeof buf);
        ASSERT_TRUE(n);
        // Zero bytes mean that the server side is closed. A stream socket may deliver the answer
        // in pieces, so they are gathered until then.
        if (*n == 0) break;
        got.append(buf, *n);
    }
    server.join();
    EXPECT_EQ(got, "echo:hello");
    // An empty buffer gives a count of zero and not an error, even after the peer has closed.
    EXPECT_EQ(*c->read(buf, 0), 0u);
    // The peer is gone: a write fails with EPIPE and raises no SIGPIPE.
    PipeResult<size_t> w = c->write("x");
    // Up to three more writes may pass before the failure has to show. The loop stops at the first
    // error, which w then holds for the checks.
    for (int i = 0; i < 3 && w; ++i) w = c->write("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, EPIPE);
}

TEST_F(Pipes, BindTwiceThenAfterDrop) {
    std::string path;
    {
        // The inner scope sets the lifetime of the first listener. While it lives, a second bind
        // must fail; when it is dropped, its destructor removes the socket file, so the path is
        // gone and the name can be bound again.
        PipeResult<PipeListener> first = PipeListener::bind("dup");
        ASSERT_TRUE(first);
        path = first->path();
        PipeResult<PipeListener> second = PipeListener::bind("dup");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EADDRINUSE);
        EXPECT_EQ(second.error().message, path + " is already served by another process");
        EXPECT_TRUE(fs::exists(path)) << "the live server's socket stays";
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(PipeListener::bind("dup"));
}

// What a bind finds at its path: only a stale socket of ours is replaced.
TEST_F(Pipes, BindOverWhatIsFound) {
    // plant puts something at path before the bind; root is there for cases that need a second
    // file outside the socket directory. A failed ASSERT inside plant leaves plant alone, and the
    // lstat after the call then stops the test if nothing was planted.
    struct Case {
        const char* what;
        void (*plant)(const std::string& path, const std::string& root);
        int error;  // 0: the bind succeeds
    };
    const Case cases[] = {
        {"stale socket",
         [](const std::string& path, const std::string&) {
             // A raw socket is used because a dropped PipeListener would remove its file. Closing
             // a plain descriptor leaves the file behind, which is the stale state wanted here.
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::strcpy(a.sun_path, path.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ::close(fd);  // the file stays, nothing answers it
         },
         0},
        {"regular file", [](const std::string& path, const std::string&) { std::ofstream(path) << "precious"; },
         EEXIST},
        {"link to a file",
         [](const std::string& path, const std::string& root) {
             // The target lies outside the socket directory and is read again at the end of the
             // test, which shows that bind did not write through the link.
             std::ofstream(root + "/target") << "precious";
             fs::create_symlink(root + "/target", path);
         },
         EEXIST},
        {"directory", [](const std::string& path, const std::string&) { fs::create_directory(path); }, EEXIST},
    };
    for (const Case& c : cases) {
        // This call also creates the base directory, so it has to come before plant, which creates
        // its file there.
        const std::string path = normalize_pipe_name(std::string("found-") + c.what);
        c.plant(path, root_);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        PipeResult<PipeListener> l = PipeListener::bind(std::string("found-") + c.what);
        if (c.error == 0) {
            ASSERT_TRUE(l) << c.what << ": " << l.error().message;
            // A stale file would refuse the connection, so success shows that the new listener
            // answers at this path.
            EXPECT_TRUE(PipeStream::connect(std::string("found-") + c.what)) << c.what;
            continue;
        }
        ASSERT_FALSE(l) << c.what;
        EXPECT_EQ(l.error().code, c.error) << c.what;
        EXPECT_NE(l.error().message.find("is not removed"), std::string::npos) << c.what;
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.what << ": still there";
        // The same inode number before and after means that the entry was left in place and not
        // deleted and made anew.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    }
    EXPECT_EQ(slurp(normalize_pipe_name("found-regular file")), "precious");
    EXPECT_EQ(slurp(root_ + "/target"), "precious");
}

TEST_F(Pipes, ForeignPlacesRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    // A base directory of another user: neither a server nor a client uses it.
    const std::string base = root_ + "/tavun";
    // Made before any pipe name is used, so that bind finds a directory already there and has to
    // check its owner.
    fs::create_directories(base);
    ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    PipeResult<PipeListener> l = PipeListener::bind("x");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, EACCES);
    EXPECT_NE(l.error().message.find("belongs to another user"), std::string::npos);
    EXPECT_FALSE(PipeStream::connect("x"));
    // The directory goes back to root, so that the second refusal can come from the owner of the
    // socket alone. Otherwise EACCES would again be the answer to the directory.
    ASSERT_EQ(::chown(base.c_str(), 0, 0), 0);
    // A stale socket of another user is not removed.
    const std::string path = normalize_pipe_name("theirs");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    PipeResult<PipeListener> t = PipeListener::bind("theirs");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, EACCES);
    // symlink_status looks at the entry itself, so this holds as long as the refused bind left the
    // name in place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

TEST_F(Pipes, DropLeavesAReplacedFileAlone) {
    std::string path;
    {
        PipeResult<PipeListener> l = PipeListener::bind("moved");
        ASSERT_TRUE(l);
        path = l->path();
        // The file is swapped while the listener is still alive. Its destructor runs at the end of
        // the scope and must notice that the path no longer names the socket it bound; removing by
        // name alone would delete the new file.
        fs::remove(path);
        std::ofstream(path) << "someone else's";
    }
    EXPECT_EQ(slurp(path), "someone else's");
}

TEST_F(Pipes, TimeoutsAndStopFlag) {
    PipeResult<PipeListener> l = PipeListener::bind("slow");
    ASSERT_TRUE(l);
    PipeResult<PipeStream> c = PipeStream::connect("slow");
    ASSERT_TRUE(c);
    // Connecting first and accepting later works in one thread because the connection waits in the
    // listener's queue. Keeping s open matters: without it the reads below would meet an end of
    // stream instead of a time-out.
    PipeResult<PipeStream> s = l->accept();
    ASSERT_TRUE(s);
    char buf[8];

    // Zero is refused and not read as "no time-out"; that is asked for with nullopt, as at the end
    // of this test.
    PipeResult<Done> zero = c->set_timeout(0ns);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().code, EINVAL);
    ASSERT_TRUE(c->set_timeout(20ms));
    EXPECT_EQ(c->timeout(), std::optional<PipeStream::Duration>(20ms));
    // A time-out without a stop flag is an error.
    PipeResult<size_t> n = c->read(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().code == EAGAIN || n.error().code == EWOULDBLOCK);

    // A stop flag already set ends the read at once.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    c->attach_stop_flag(flag);
    // A stop looks like an end of stream to the caller: zero bytes and no error.
    EXPECT_EQ(*c->read(buf, sizeof buf), 0u);
    // Cleared, the read waits across time-outs until data comes ...
    flag->store(false);
    std::thread writer([&] {
        // The 60 ms pause spans about three time-outs of 20 ms, so the read has to try again
        // instead of returning the would-block error it gave without a flag.
        std::this_thread::sleep_for(60ms);
        ASSERT_TRUE(s->write("late"));
    });
    n = c->read(buf, sizeof buf);
    // Joined before the ASSERT, because returning with a joinable std::thread would end the
    // process through std::terminate.
    writer.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "late");
    // ... or until the flag is set from another thread.
    std::thread stopper([&] {
        // No data arrives and the peer stays open, so the flag alone can end this read.
        std::this_thread::sleep_for(50ms);
        flag->store(true);
    });
    n = c->read(buf, sizeof buf);
    stopper.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // Non-blocking with a stop flag: would-block is returned, not waited out.
    flag->store(false);
    ASSERT_TRUE(c->set_nonblocking(true));
    EXPECT_TRUE(c->nonblocking());
    n = c->read(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().code == EAGAIN || n.error().code == EWOULDBLOCK);
    ASSERT_TRUE(c->set_timeout(std::nullopt));
}

TEST_F(Pipes, ConnectErrors) {
    PipeResult<PipeStream> missing = PipeStream::connect("nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // normalize_pipe_name creates the base directory, so the file can be written. A regular file
    // is no socket, hence ECONNREFUSED and not ENOENT.
    std::ofstream(normalize_pipe_name("plain")) << "x";
    PipeResult<PipeStream> refused = PipeStream::connect("plain");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECONNREFUSED);
    // The path has 201 bytes, more than sun_path holds (108 on Linux). It has to be refused, since
    // a shortened path would name a different socket.
    PipeResult<PipeStream> long_path = PipeStream::connect("/" + std::string(200, 'a'));
    ASSERT_FALSE(long_path);
    EXPECT_EQ(long_path.error().code, ENAMETOOLONG);
}

}  // namespace
