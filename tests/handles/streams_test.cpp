// Stream proxies on a collector heap: a stream lives while a reachable value
// names it and is closed by the collection after the last one is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "gc/handles.h"
#include "gc/heap_core.h"
#include "gcheap/heap_fixture.h"
#include "stdlib_io/stream.h"
#include "value/convert.h"
#include "support/child.h"
#include "value/array.h"
#include "tavun.h"

using namespace tavun;
using heapfix::Bound;
using heapfix::Rooted;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

bool fd_open(int fd) { return access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) == 0; }

uint64_t proxy_of(uint64_t stream_id) {
    return gc::handles::proxy({gc::resource_kind_named("stream")->slot, stream_id});
}

Pval register_file(int fd) {
    stdlib_io::Stream s;
    s.kind = stdlib_io::StreamKind::File;
    s.fd = fd;
    s.readable = true;
    return stdlib_io::register_stream(std::move(s));
}

TEST(StreamProxy, ClosesTheDescriptorOnceNoValueNamesTheStream) {
    Bound b;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Rooted r(1);
    r[0] = register_file(fd);
    const uint64_t id = r[0].payload;
    ASSERT_GE(id, 4u);
    ASSERT_NE(proxy_of(id), 0u);
    EXPECT_TRUE(b.heap->holds_block(reinterpret_cast<void*>(proxy_of(id))));

    // Rooted: the proxy and the stream survive any number of collections.
    for (int i = 0; i < 3; i++) b.collect();
    EXPECT_TRUE(fd_open(fd));
    EXPECT_TRUE(stdlib_io::stream_is_open(id));
    EXPECT_NE(proxy_of(id), 0u);

    // The last value naming it is gone: the next collection releases it.
    r[0] = Pval{0, TAVUN_T_NULL};
    gc::HeapSnapshot s = b.collect();
    EXPECT_GE(s[8], 1u);  // freed blocks
    EXPECT_FALSE(fd_open(fd));
    EXPECT_FALSE(stdlib_io::stream_is_open(id));
    EXPECT_EQ(proxy_of(id), 0u);
    EXPECT_FALSE(value::is_truthy(tavun_fn_is_resource(Pval{id, TAVUN_T_STREAM})));
}

TEST(StreamProxy, AnyValueNamingTheIdKeepsItAlive) {
    // The proxy is found through the value, not through a pointer: a copy
    // of the handle inside an array keeps the stream open.
    Bound b;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Rooted r(1);
    Pval handle = register_file(fd);
    TavunArray contents = TavunArray::with_capacity(1);
    contents.set(value::integer(0), handle);
    r[0] = value::from_array(contents);
    b.collect();
    EXPECT_TRUE(fd_open(fd));
    r[0] = Pval{0, TAVUN_T_NULL};
    b.collect();
    EXPECT_FALSE(fd_open(fd));
}

TEST(StreamProxy, HeapReleaseClosesWhatIsLeft) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t id;
    {
        Bound b;
        Rooted r(1);
        r[0] = register_file(fd);
        id = r[0].payload;
        b.collect();
        EXPECT_TRUE(fd_open(fd));
    }
    EXPECT_FALSE(fd_open(fd));
    EXPECT_FALSE(stdlib_io::stream_is_open(id));
    EXPECT_EQ(proxy_of(id), 0u);
}

TEST(StreamProxy, ClosedByTheScriptFirst) {
    // fclose retires the id at once; the proxy's later release finds nothing
    // in the table and only leaves the registry.
    Bound b;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Rooted r(1);
    r[0] = register_file(fd);
    const uint64_t id = r[0].payload;
    EXPECT_TRUE(value::is_truthy(tavun_fn_fclose(r[0])));
    EXPECT_FALSE(fd_open(fd));
    EXPECT_FALSE(value::is_truthy(tavun_fn_fclose(r[0])));
    // A new descriptor may now reuse the number; the proxy must not close it.
    int again = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    b.collect();
    EXPECT_NE(proxy_of(id), 0u);
    r[0] = Pval{0, TAVUN_T_NULL};
    b.collect();
    EXPECT_EQ(proxy_of(id), 0u);
    EXPECT_TRUE(fd_open(again));
    close(again);
}

TEST(StreamProxy, MemoryStreamBytesAreExternalBytes) {
    Bound b(true);
    gc::HeapSnapshot before = b.snapshot();
    b.heap->flush_schedule_charges();
    uint64_t charged = b.heap->schedule().allocated_bytes();

    Rooted r(1);
    r[0] = tavun_fn_tmpfile();
    const uint64_t id = r[0].payload;
    uint64_t cap;
    {
        // The estimate is refreshed when the stream's guard lets it go.
        stdlib_io::StreamGuard g(stdlib_io::find_stream(id));
        stdlib_io::Stream& s = *g;
        EXPECT_EQ(s.kind, stdlib_io::StreamKind::Memory);
        EXPECT_TRUE(s.readable && s.writable && !s.append);
        s.content.assign(10000, 'x');
        s.pushback.reserve(100);
        cap = s.content.capacity() + s.pushback.capacity();
    }
    b.heap->flush_schedule_charges();
    EXPECT_EQ(b.heap->schedule().allocated_bytes() - charged, 24u);
    gc::HeapSnapshot after = b.snapshot();
    EXPECT_EQ(after[0] - before[0], 1u);          // one block, the proxy
    EXPECT_EQ(after[2] - before[2], 64 + cap);    // its estimate: 64 + buffer capacities
    EXPECT_EQ(after[1] - before[1], 24 + 64 + cap);

    // Closed by the script: the estimate drops to 0 while the proxy lives.
    EXPECT_TRUE(stdlib_io::close_stream(id));
    gc::HeapSnapshot closed = b.snapshot();
    EXPECT_EQ(closed[2], before[2]);
    EXPECT_EQ(closed[0] - before[0], 1u);
}

TEST(StreamProxy, StandardStreamsGetNoProxy) {
    Bound b;
    gc::HeapSnapshot before = b.snapshot();
    for (uint64_t id = 0; id <= 3; id++) gc::handles::register_resource(Pval{id, TAVUN_T_STREAM});
    EXPECT_EQ(b.snapshot()[0], before[0]);
    for (uint64_t id = 1; id <= 3; id++) {
        EXPECT_EQ(proxy_of(id), 0u);
        EXPECT_TRUE(value::is_truthy(tavun_fn_is_resource(tavun_stdio_stream(value::integer(int64_t(id) - 1)))));
    }
}

TEST(StreamProxy, NoHeapNoProxy) {
    // A thread without a heap registers nothing: the stream is released only
    // when the script closes it.
    Pval h = tavun_fn_tmpfile();
    EXPECT_EQ(proxy_of(h.payload), 0u);
    EXPECT_TRUE(stdlib_io::stream_is_open(h.payload));
    EXPECT_TRUE(stdlib_io::close_stream(h.payload));
}

TEST(StreamProxy, DuplicateRegistrationEndsTheProcess) {
    auto end = run_in_child([] {
        Bound b;
        gc::handles::register_resource(Pval{0x7FFF0001, TAVUN_T_STREAM});
        gc::handles::register_resource(Pval{0x7FFF0001, TAVUN_T_STREAM});
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("duplicate native resource GC proxy"));
}

TEST(StreamProxy, RegistrationAfterParentShutdown) {
    auto end = run_in_child([] {
        Bound b;
        gc::startup::session::set_parent_shutdown();
        gc::handles::register_resource(Pval{2, TAVUN_T_STREAM});  // a standard stream: nothing to do
        gc::handles::register_resource(Pval{0x7FFF0002, TAVUN_T_STREAM});
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("PHP entry after parent GC shutdown"));

    // Without a current heap there is nothing to register, flag or not.
    auto heapless = run_in_child([] {
        gc::startup::session::set_parent_shutdown();
        gc::handles::register_resource(Pval{0x7FFF0003, TAVUN_T_STREAM});
        if (proxy_of(0x7FFF0003) != 0) _exit(3);
    });
    EXPECT_TRUE(heapless.exited && heapless.status == 0) << heapless.err;
}

TEST(StreamProxy, AllocationChecksOfTheHeapPath) {
    struct Case {
        const char* name;
        void (*setup)(Bound& b);
        const char* message;
    };
    const Case cases[] = {
        {"no mutator", [](Bound&) { gc::COMPILER_MUTATOR.reset(); }, "GC allocation without mutator"},
        {"world closed", [](Bound& b) { b.world->lock().state().closed = true; }, "GC world is closed"},
        {"parked", [](Bound&) { new gc::world::ParkResult(gc::current_mutator()->park(gc::PublishedRoots{})); },
         "parked GC mutator cannot allocate"},
        {"other world",
         [](Bound&) {
             static auto other = gc::world::World::create(std::make_shared<gc::finalize::Queue>());
             gc::COMPILER_MUTATOR.emplace(other->register_mutator());
         },
         "GC allocator/mutator world mismatch"},
    };
    for (const Case& c : cases) {
        auto end = run_in_child([&] {
            Bound b;
            c.setup(b);
            gc::handles::register_resource(Pval{0x7FFF0010, TAVUN_T_STREAM});
        });
        EXPECT_TRUE(end.aborted()) << c.name;
        EXPECT_EQ(end.err, protocol_line(c.message)) << c.name;
    }
}

}  // namespace
