// Streams between threads and processes: the first id of a fresh process,
// standard input's push-back, read-ahead kept on a FIFO, flock against a
// second process (php-cli holding the lock), a pipe reader that waits
// parked while other streams and a collection go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/binding.h"
#include "gcheap/heap_fixture.h"
#include "output/output.h"
#include "stdlib_io/stream.h"
#include "support/child.h"
#include "support/php_cli.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using heapfix::Bound;

namespace {

Pval S(const std::string& s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
const Pval NONE = value::absent();
std::string text(Pval v) { return type_code(v) == TAVUN_T_STRING ? std::string(value::string_bytes(v)) : "<not a string>"; }
bool is_false(Pval v) { return type_code(v) == TAVUN_T_BOOL && v.payload == 0; }

std::string fresh_dir() {
    char tmpl[] = "/tmp/tavun_streams_XXXXXX";
    return mkdtemp(tmpl);
}

// [would_block, success] of flock as text.
std::string lock_result(Pval list) {
    const TavunArray* a = value::array_block(list);
    return std::to_string(static_cast<int64_t>(a->entries[0].value.payload)) + "," +
           (a->entries[1].value.payload ? "true" : "false");
}

// ---- a fresh process -----------------------------------------------------------------

// Runs this test binary again with only `test` selected and FRESH set, so
// that the case sees a process in which no stream was made yet.
int run_fresh(const std::string& test) {
    std::string cmd = std::string("TAVUN_STREAMS_FRESH=1 '") + TAVUN_TEST_BINARY + "' --gtest_filter=" + test +
                      " >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

bool fresh() { return std::getenv("TAVUN_STREAMS_FRESH") != nullptr; }

TEST(FreshProcess, FirstStreamsTakeIdsFromFourAndStdioNamesCreateNone) {
    if (!fresh()) {
        EXPECT_EQ(run_fresh("FreshProcess.FirstStreamsTakeIdsFromFourAndStdioNamesCreateNone"), 0);
        return;
    }
    // The standard names give the preset handles without taking ids.
    EXPECT_EQ(stdlib_io::fn_fopen(S("PHP://STDIN"), S("w")).payload, 1u);
    EXPECT_EQ(stdlib_io::fn_fopen(S("php://stdin"), S("r")).payload, 1u);
    EXPECT_EQ(stdlib_io::fn_fopen(S("php://stderr"), S("r")).payload, 3u);
    EXPECT_EQ(stdlib_io::tmpfile().payload, 4u);
    EXPECT_EQ(stdlib_io::tmpfile().payload, 5u);
    EXPECT_EQ(stdlib_io::fn_fopen(S("php://memory"), S("q")).payload, 6u);
}

TEST(FreshProcess, AClosedStandardStreamStaysClosed) {
    if (!fresh()) {
        EXPECT_EQ(run_fresh("FreshProcess.AClosedStandardStreamStaysClosed"), 0);
        return;
    }
    Pval out = tavun_stdio_stream(I(1));
    EXPECT_TRUE(stdlib_io::fclose(out));
    EXPECT_FALSE(stdlib_io::fclose(out));
    Pval again = stdlib_io::fn_fopen(S("php://stdout"), S("w"));
    EXPECT_EQ(again.payload, 2u);
    try {
        stdlib_io::fn_fwrite(again, S("x"), NONE);
        ADD_FAILURE() << "fwrite to a closed STDOUT returned";
    } catch (const errors::Raise& e) {
        EXPECT_EQ(e.message(), "fwrite(): supplied resource is not a valid stream resource");
    }
}

// ---- reads that cannot be given back by a seek --------------------------------------

TEST(Pushback, StandardInputKeepsTheBytesReadPastALine) {
    tavun_test::ChildEnd end = tavun_test::run_in_child([] {
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        const char data[] = "one\ntwo\n";
        if (write(fds[1], data, 8) != 8) _exit(2);
        close(fds[1]);
        dup2(fds[0], 0);
        close(fds[0]);
        Pval in = tavun_stdio_stream(I(0));
        std::string log = text(stdlib_io::fn_fgets(in, NONE));
        {
            stdlib_io::StreamGuard s(stdlib_io::find_stream(1));
            log += "|" + std::string(stdlib_io::pushback_view(*s));
        }
        log += "|" + text(stdlib_io::fn_fread(in, I(100)));
        log += "|" + std::to_string(is_false(stdlib_io::fn_fgets(in, NONE)));
        log += "|" + std::to_string(stdlib_io::fn_feof(in).payload);
        // fseek gives -1 but drops what was held.
        int fds2[2];
        if (pipe(fds2) != 0) _exit(2);
        if (write(fds2[1], "a\nb\n", 4) != 4) _exit(2);
        close(fds2[1]);
        dup2(fds2[0], 0);
        log += "|" + text(stdlib_io::fn_fgets(in, NONE));
        log += "|" + std::to_string(static_cast<int64_t>(stdlib_io::fn_fseek(in, I(0), NONE).payload));
        log += "|" + std::to_string(is_false(stdlib_io::fn_fgets(in, NONE)));
        std::fputs(log.c_str(), stderr);
        std::fflush(stderr);
        _exit(0);
    });
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.err, "one\n|two\n|two\n|1|1|a\n|-1|1");
}

TEST(Pushback, AFifoKeepsItsReadAheadInsteadOfLosingIt) {
    std::string dir = fresh_dir();
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            (void)!write(fd, "a\nb\nc", 5);
            close(fd);
        }
    });
    Pval h = stdlib_io::fn_fopen(S(fifo), S("r"));
    writer.join();
    ASSERT_EQ(type_code(h), TAVUN_T_STREAM);
    struct Step {
        const char* want;  // nullptr: false
        bool eof_after;
    };
    const Step steps[] = {{"a\n", false}, {"b\n", false}, {"c", true}, {nullptr, true}};
    for (const Step& st : steps) {
        Pval line = stdlib_io::fn_fgets(h, NONE);
        if (st.want) {
            EXPECT_EQ(text(line), st.want);
        } else {
            EXPECT_TRUE(is_false(line));
        }
        EXPECT_EQ(stdlib_io::fn_feof(h).payload, st.eof_after ? 1u : 0u) << (st.want ? st.want : "end");
    }
    // A FIFO has no position.
    EXPECT_TRUE(is_false(stdlib_io::fn_ftell(h)));
    EXPECT_TRUE(stdlib_io::fclose(h));
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// ---- flock against another process ---------------------------------------------------

TEST(Locks, AnotherProcessHoldingTheLockIsSeenAndWaitedFor) {
    TAVUN_REQUIRE_PHP();
    std::string dir = fresh_dir();
    std::string file = dir + "/locked";
    std::ofstream(file) << "old contents";
    std::string go = dir + "/go";
    // php-cli takes the exclusive lock, says so, and keeps it until the file
    // `go` appears.
    std::string script = "$h = fopen(\"" + file + "\", \"c\"); flock($h, LOCK_EX); echo \"locked\\n\"; "
                         "while (!file_exists(\"" + go + "\")) usleep(10000); flock($h, LOCK_UN);";
    std::string cmd = "php -n -r '" + script + "'";
    FILE* php = popen(cmd.c_str(), "r");
    ASSERT_NE(php, nullptr);
    char buf[16] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, php), nullptr);
    ASSERT_STREQ(buf, "locked\n");

    Pval h = stdlib_io::fn_fopen(S(file), S("r+"));
    ASSERT_EQ(type_code(h), TAVUN_T_STREAM);
    struct Case {
        int64_t op;
        const char* result;
    };
    const Case held[] = {{6, "1,false"}, {5, "1,false"}, {4, "0,false"}, {0, "0,false"}, {8, "0,false"},
                         {-1, "0,false"}};
    for (const Case& c : held) EXPECT_EQ(lock_result(stdlib_io::fn_flock(h, I(c.op))), c.result) << c.op;

    // A locked write waits for the holder, and truncates only once it holds
    // the lock: until then the file keeps its old contents.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        Pval r = stdlib_io::file_put_contents(S(file), S("new"), I(2));
        written = r.payload == 3;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string before;
    std::getline(std::ifstream(file), before);
    EXPECT_EQ(before, "old contents");
    std::ofstream(go) << "";
    writer.join();
    EXPECT_TRUE(written.load());
    pclose(php);
    std::string after;
    std::getline(std::ifstream(file), after);
    EXPECT_EQ(after, "new");

    const Case free_now[] = {{6, "0,true"}, {3, "0,true"}, {1, "0,true"}, {7, "0,true"}, {2, "0,true"}};
    for (const Case& c : free_now) EXPECT_EQ(lock_result(stdlib_io::fn_flock(h, I(c.op))), c.result) << c.op;
    EXPECT_TRUE(stdlib_io::fclose(h));

    // Streams that are not files, and closed ones, answer [0, false].
    Pval t = stdlib_io::tmpfile();
    EXPECT_EQ(lock_result(stdlib_io::fn_flock(t, I(2))), "0,false");
    stdlib_io::fclose(t);
    EXPECT_EQ(lock_result(stdlib_io::fn_flock(t, I(2))), "0,false");
    EXPECT_EQ(lock_result(stdlib_io::fn_flock(I(5), I(2))), "0,false");
    EXPECT_FALSE(stdlib_io::sync_stream(t));
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// ---- a blocked reader holds up nothing else ----------------------------------------

TEST(Blocking, APipeReaderWaitsParkedWhileOtherStreamsAndACollectionGoOn) {
    Bound b;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Rooted: the collection below must keep the stream.
    heapfix::Rooted roots(1);
    roots[0] = stdlib_io::fn_fopen(S("/dev/fd/" + std::to_string(fds[0])), S("r"));
    const Pval pipe_h = roots[0];
    ASSERT_EQ(type_code(pipe_h), TAVUN_T_STREAM);
    close(fds[0]);

    // Two readers of the same pipe: one waits in the read, the other for the
    // stream's lock; both wait parked.
    std::vector<std::string> got(2);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; i++) {
        readers.emplace_back([&, i] {
            gc::COMPILER_MUTATOR.emplace(b.world->register_mutator());
            gc::allocation::bind_heap(b.heap);
            Pval r = stdlib_io::fn_fread(pipe_h, I(100));
            got[i] = text(r);
            gc::allocation::take_heap();
            gc::COMPILER_MUTATOR.reset();
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Meanwhile another stream is written, repositioned and read.
    std::string dir = fresh_dir();
    Pval f = stdlib_io::fn_fopen(S(dir + "/other"), S("w+"));
    EXPECT_EQ(stdlib_io::fn_fwrite(f, S("line 1\nline 2\n"), NONE).payload, 14u);
    EXPECT_EQ(stdlib_io::fn_rewind(f).payload, 1u);
    EXPECT_EQ(text(stdlib_io::fn_fgets(f, NONE)), "line 1\n");
    EXPECT_EQ(text(stdlib_io::fn_fgets(f, NONE)), "line 2\n");
    EXPECT_TRUE(stdlib_io::fclose(f));
    // And a collection stops the world: the readers are parked.
    b.collect();

    ASSERT_EQ(write(fds[1], "data", 4), 4);
    close(fds[1]);
    for (auto& t : readers) t.join();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"", "data"}));
    EXPECT_TRUE(stdlib_io::fclose(pipe_h));
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Blocking, AWholeFileReadOfAFifoWaitsParkedForItsWriter) {
    Bound b;
    std::string dir = fresh_dir();
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
        gc::COMPILER_MUTATOR.emplace(b.world->register_mutator());
        gc::allocation::bind_heap(b.heap);
        got = text(stdlib_io::file_get_contents(S(fifo)));
        gc::allocation::take_heap();
        gc::COMPILER_MUTATOR.reset();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The reader waits in open or read, parked: the world can stop.
    b.collect();
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "whole", 5), 5);
    close(fd);
    reader.join();
    EXPECT_EQ(got, "whole");
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// ---- warning levels -----------------------------------------------------------------

TEST(Diagnostics, ReadAndWriteRefusalsAreNotices) {
    // Level 8, as php-cli reports them.
    std::string dir = fresh_dir();
    Pval w = stdlib_io::fn_fopen(S(dir + "/w"), S("w"));
    Pval r = stdlib_io::fn_fopen(S(dir + "/w"), S("r"));
    diag::clear_last_error();
    EXPECT_TRUE(is_false(stdlib_io::fn_fread(w, I(3))));
    auto d = diag::last_error();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->level, 8u);
    EXPECT_EQ(d->message, "fread(): Read of 8192 bytes failed with errno=9 Bad file descriptor");
    diag::clear_last_error();
    EXPECT_TRUE(is_false(stdlib_io::fn_fwrite(r, S("hello"), NONE)));
    d = diag::last_error();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->level, 8u);
    EXPECT_EQ(d->message, "fwrite(): Write of 5 bytes failed with errno=9 Bad file descriptor");
    diag::clear_last_error();
    stdlib_io::fclose(w);
    stdlib_io::fclose(r);
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// Standard output on a device that refuses every write (/dev/full): the
// refusal is the failed call's own, a notice as php-cli reports it at the
// fwrite, and a flush of what echo left waiting answers false.
TEST(Diagnostics, RefusedStandardOutputWritesFail) {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    (void)output::flush_stdout();
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(full, 1), 1);
    Pval out = stdlib_io::fn_fopen(S("php://stdout"), S("w"));
    struct Case {
        const char* bytes;
        const char* warning;
    };
    const Case cases[] = {
        {"hello", "fwrite(): Write of 5 bytes failed with errno=28 No space left on device"},
        {"a\nb", "fwrite(): Write of 3 bytes failed with errno=28 No space left on device"},
    };
    for (const Case& c : cases) {
        diag::clear_last_error();
        Pval r = stdlib_io::fn_fwrite(out, S(c.bytes), NONE);
        auto d = diag::last_error();
        EXPECT_TRUE(is_false(r)) << c.bytes;
        ASSERT_TRUE(d) << c.bytes;
        EXPECT_EQ(d->level, 8u);
        EXPECT_EQ(d->message, c.warning);
    }
    Pval flushed = stdlib_io::fn_fflush(out);  // nothing waits: nothing is refused
    output::echo_bytes("waiting");
    Pval refused = stdlib_io::fn_fflush(out);
    dup2(saved, 1);
    close(saved);
    close(full);
    stdlib_io::fclose(out);
    EXPECT_FALSE(is_false(flushed));
    EXPECT_TRUE(is_false(refused));

    // php-cli gives the same answers for the same writes.
    if (!tavun_test::php_oracle()) return;
    std::string got = tavun_test::php_file_output(
        "<?php set_error_handler(function ($n, $s) { fwrite(STDERR, $s . \"\\n\"); return true; });"
        "fwrite(STDERR, var_export(fwrite(STDOUT, 'hello'), true) . \"\\n\");"
        "fwrite(STDERR, var_export(fwrite(STDOUT, \"a\\nb\"), true) . \"\\n\");",
        "-n", "2>&1 >/dev/full").value_or("");
    EXPECT_EQ(got, std::string(cases[0].warning) + "\nfalse\n" + cases[1].warning + "\nfalse\n");
}

}  // namespace
