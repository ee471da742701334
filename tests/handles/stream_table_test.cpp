// The stream table itself: preset standard streams, ids, tmpfile, fclose,
// STDIN/STDOUT/STDERR handles and is_resource.
#include <gtest/gtest.h>

#include <cstdlib>

#include "errors/errors.h"
#include "gcheap/child.h"
#include "value/convert.h"
#include "stdlib_io/stream.h"
#include "support/child.h"
#include "tavun.h"

using namespace tavun;
using tavun_test::run_in_child;

namespace {

bool truthy(Pval v) { return value::is_truthy(v); }

TEST(StreamTable, PresetStandardStreams) {
    // The lock is held for the whole test because `t` is a reference into the shared table, not a
    // copy.
    std::lock_guard<std::mutex> g(stdlib_io::table_lock());
    const stdlib_io::StreamMap& t = stdlib_io::stream_table();
    struct Case {
        uint64_t id;
        stdlib_io::StreamKind kind;
        bool readable, writable;
    };
    const Case cases[] = {
        {1, stdlib_io::StreamKind::Stdin, true, false},
        {2, stdlib_io::StreamKind::Stdout, false, true},
        {3, stdlib_io::StreamKind::Stderr, false, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(t.count(c.id)) << c.id;
        const stdlib_io::Stream& s = t.at(c.id)->stream;
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.readable, c.readable);
        EXPECT_EQ(s.writable, c.writable);
        EXPECT_FALSE(s.append || s.eof);
        // The preset records carry no descriptor number of their own, not even 0, 1 or 2.
        EXPECT_EQ(s.fd, -1);
    }
}

TEST(StreamTable, StdioHandlesClampTheirIndex) {
    struct Case {
        Pval index;
        uint64_t id;
    };
    // The index becomes an integer, is clamped to 0..2 and gets 1 added: 7 clamps to 2 and gives
    // id 3, -1 clamps to 0 and gives id 1. Null and absent count as 0, and the string "2" as 2.
    const Case cases[] = {
        {value::integer(0), 1}, {value::integer(1), 2},  {value::integer(2), 3},
        {value::integer(7), 3}, {value::integer(-1), 1}, {value::null(), 1},
        {value::absent(), 1},   {value::from_str("2"), 3},
    };
    for (const Case& c : cases) {
        Pval h = tavun_stdio_stream(c.index);
        EXPECT_EQ(type_code(h), TAVUN_T_STREAM);
        EXPECT_EQ(h.payload, c.id);
        // Compares the whole tag, so a handle with auxiliary bits beside the type code would fail
        // here.
        EXPECT_EQ(h.tag, uint64_t{TAVUN_T_STREAM});
    }
}

TEST(StreamTable, TmpfileIdsAreConsecutiveAndFcloseRetiresThem) {
    // Declarators in one declaration are evaluated left to right, so `a` takes the lower id.
    Pval a = tavun_fn_tmpfile(), b = tavun_fn_tmpfile();
    // Only a lower bound, since earlier tests in the same process may already have used up ids
    // from 4 on.
    EXPECT_GE(a.payload, 4u);
    EXPECT_EQ(b.payload, a.payload + 1);
    EXPECT_TRUE(truthy(tavun_fn_is_resource(a)));
    EXPECT_TRUE(truthy(tavun_fn_fclose(a)));
    EXPECT_FALSE(truthy(tavun_fn_is_resource(a)));
    EXPECT_FALSE(truthy(tavun_fn_fclose(a)));  // already closed
    EXPECT_TRUE(truthy(tavun_fn_is_resource(b)));
    EXPECT_TRUE(truthy(tavun_fn_fclose(b)));
    // Ids are never reused.
    Pval c = tavun_fn_tmpfile();
    EXPECT_EQ(c.payload, b.payload + 1);
    // No heap is bound in this test, so no collection would close the stream.
    EXPECT_TRUE(stdlib_io::close_stream(c.payload));
}

TEST(StreamTable, FcloseOfOtherValues) {
    struct Case {
        Pval v;
        bool type_error;
    };
    // The tag decides, not the payload: integer 4 raises even if a stream 4 exists, while a stream
    // value with an unknown id just returns false.
    const Case cases[] = {
        {value::integer(4), true},
        {value::from_str("STDOUT"), true},
        {value::null(), true},
        {Pval{0x7FFFFFF0, TAVUN_T_STREAM}, false},     // never opened
        {Pval{0x100000001ull, TAVUN_T_STREAM}, false},  // a socket id, no socket open
    };
    for (const Case& c : cases) {
        try {
            EXPECT_FALSE(stdlib_io::fclose(c.v));
            // Reached only when nothing was raised, so a missing TypeError fails here.
            EXPECT_FALSE(c.type_error) << type_code(c.v);
        } catch (const errors::Raise& e) {
            EXPECT_TRUE(c.type_error) << type_code(c.v);
            EXPECT_EQ(e.class_name(), "TypeError");
            EXPECT_EQ(e.message(), "fclose(): supplied resource is not a valid stream resource");
        }
    }
    // The socket layer's close answers for socket ids.
    const stdlib_io::SocketIo installed = stdlib_io::socket_io();
    // Starts from a copy so that only `close` changes and the other installed callbacks stay in
    // place.
    stdlib_io::SocketIo io = installed;
    io.close = [](uint64_t id) { return id == 0x100000001ull; };
    stdlib_io::set_socket_io(io);
    EXPECT_TRUE(stdlib_io::fclose(Pval{0x100000001ull, TAVUN_T_STREAM}));
    EXPECT_FALSE(stdlib_io::fclose(Pval{0x100000002ull, TAVUN_T_STREAM}));
    // The callbacks outlive this test, so they are put back; a failed EXPECT above does not skip
    // this line.
    stdlib_io::set_socket_io(installed);
}

TEST(StreamTable, ClosingAStandardStreamRetiresItForGood) {
    // Runs in a child because a closed standard stream stays closed, which would break the tests
    // that expect ids 1 to 3. Each exit code names the step that failed.
    auto end = run_in_child([] {
        if (!stdlib_io::fclose(tavun_stdio_stream(value::integer(1)))) _exit(2);
        if (stdlib_io::fclose(tavun_stdio_stream(value::integer(1)))) _exit(3);
        if (value::is_truthy(tavun_fn_is_resource(Pval{2, TAVUN_T_STREAM}))) _exit(4);
        if (!value::is_truthy(tavun_fn_is_resource(Pval{1, TAVUN_T_STREAM}))) _exit(5);
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
}

TEST(StreamTable, FirstStreamOfAFreshProcessIsFour) {
    // The test starts itself again in a new process, where no earlier test has taken an id; the
    // child takes this branch, and its abort reaches the parent as a failed exit.
    if (childproc::in_child()) {
        Pval h = tavun_fn_tmpfile();
        if (h.payload != 4) std::abort();
        return;
    }
    childproc::Result r = childproc::run("StreamTable.FirstStreamOfAFreshProcessIsFour");
    EXPECT_TRUE(r.exited_ok()) << r.err;
}

}  // namespace
