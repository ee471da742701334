// The conversation page holds steady memory while it stays open: the client
// in a process whose collector starts before the runtime (as the
// executable's start does), through the client harness against the
// scripted backend. The page's own timers poll the conversation every two
// seconds of the harness clock, each reply taken in by the API client's
// tick, and after each tick the run loop's safepoint passes, as it does
// between the loop's turns (the timers' callbacks run inside a native
// borrow, where nothing is collected). Every fifth reply carries another
// last message, so the transcript is drawn again, and the release list is
// fetched every third poll. After a warm-up, 2,000 polls (a little over an
// hour of the page's polling) may add to the heap's live bytes after a full
// collection, to the native heap's bytes in use and to the process's
// resident set only bounded numbers of bytes, as may the system memory
// malloc holds in all its arenas (each poll's worker is a new thread, and a
// new thread may be given an arena of its own to grow), and the collector's
// peak stays near its first threshold.
#include <algorithm>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "conversation_fixture.h"
#include "program.h"

using namespace conversation_test;

namespace {

constexpr const char* PATH = "/api/v1/conversations/c1";

// What malloc holds from the system in all its arenas: its heaps and its
// mapped chunks.
uint64_t malloc_system_bytes() {
    struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd;
}

uint64_t live_bytes() { return client_test::internals::live_bytes_after_collection(); }

// The process's resident set in bytes (/proc/self/statm).
uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string record(int generation) {
    std::string messages = "[";
    for (int i = 0; i < 20; i++) {
        const bool last = i == 19;
        messages += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + R"(","role":")" +
                    (i % 2 ? "assistant" : "user") + R"(","content":{"text":"第 )" + std::to_string(i) +
                    " 条：按月份统计支出并导出表格" + (last ? "（第 " + std::to_string(generation) + " 版）" : "") +
                    "\"}}";
    }
    return conversation_with(R"({"id":"r1","state":"running","progress":{"current":"coding"}})", messages + "]");
}

}  // namespace

TEST(ConversationMemory, TwoThousandPollsKeepTheHeapAndTheResidentSetSteady) {
    // The collector first, then the runtime: the executable's order.
    register_program();
    ASSERT_EQ(tavun_gc_start(TAVUN_GC_PROTOCOL), 1u);
    tavun_init();
    register_program();

    Page p;
    auto& app = p.app();
    auto& backend = app.client().backend();
    p.service().set_conversation(record(0));
    p.service().set("GET /api/v1/apps/a1/releases", BackendReply::ok(R"({"items":[{"id":"rel1","version":"1.0"}]})"));
    p.open();
    ASSERT_TRUE(app.exists("composer"));

    // One poll: the harness clock runs in 50 ms ticks until the page's
    // timer has fetched once more and the reply has been taken in (while a
    // worker runs, the tick waits for it: a hang check bounds the wait).
    // The backend's log of requests is emptied after each poll; the
    // conversation fetches and the release fetches are counted here.
    auto fetches = [&] {
        std::lock_guard<std::mutex> lock(p.service().m);
        return static_cast<size_t>(p.service().conversation_gets);
    };
    size_t polls = fetches(), releases = 0;
    auto poll = [&] {
        const size_t want = polls + 1;
        for (int tick = 0; tick < 400; tick++) {
            if (fetches() >= want && !tavun_is_truthy(app.slot(d::C_POLLING)) &&
                client_test::internals::running_threads() == 0)
                break;
            for (int wait = 0; wait < 20000 && client_test::internals::running_threads() > 0; wait++)
                ::usleep(100);
            app.client().advance(50);
            client_test::internals::run_loop_safepoint();
        }
        polls = fetches();
        releases += app.count("/api/v1/apps/a1/releases");
        backend.forget_requests();
        if (polls % 5 == 0) p.service().set_conversation(record(static_cast<int>(polls / 5 % 2)));
        return polls == want;
    };
    auto peak = [] {
        uint64_t w[7] = {};
        tavun_gc_status(TAVUN_GC_STATUS_VERSION, w, sizeof w);
        return w[5];
    };

    for (int i = 0; i < 200; i++) ASSERT_TRUE(poll()) << "warm-up poll " << i;
    const uint64_t live0 = live_bytes(), rss0 = resident_bytes(), native0 = mallinfo2().uordblks,
                   system0 = malloc_system_bytes();
    uint64_t rss_at_hour = 0;
    // malloc's system bytes at the start and after each quarter of the run.
    uint64_t system_at[5] = {system0, 0, 0, 0, 0};
    for (int i = 1; i <= 2000; i++) {
        ASSERT_TRUE(poll()) << "poll " << i;
        if (i == 1800) rss_at_hour = resident_bytes();  // an hour of polling every two seconds
        if (i % 500 == 0) system_at[i / 500] = malloc_system_bytes();
    }
    const uint64_t live1 = live_bytes(), rss1 = resident_bytes(), native1 = mallinfo2().uordblks,
                   system1 = malloc_system_bytes();
    std::printf("live bytes after a full collection %llu -> %llu; collector peak %llu; resident %llu -> %llu "
                "(%llu after 1800 polls); native bytes in use %llu -> %llu; malloc's system bytes %llu -> %llu\n",
                static_cast<unsigned long long>(live0), static_cast<unsigned long long>(live1),
                static_cast<unsigned long long>(peak()), static_cast<unsigned long long>(rss0),
                static_cast<unsigned long long>(rss1), static_cast<unsigned long long>(rss_at_hour),
                static_cast<unsigned long long>(native0), static_cast<unsigned long long>(native1),
                static_cast<unsigned long long>(system0), static_cast<unsigned long long>(system1));
    // The page really polled, redrew and asked for its releases throughout.
    EXPECT_GE(polls, 2200u);
    EXPECT_GE(releases, 600u);
    EXPECT_NE(app.client().tree().find("（第 "), std::string::npos);

    // Bounds in bytes. The heap: a poll that kept 32 bytes would fail the
    // first. The native heap (widgets, texts, request records): one that
    // kept 300 bytes (what varies here is the thread caches' contents and
    // the widget table growing its buckets once: 110-150 KB over the run).
    // The resident set, read after a collection at the run loop's step,
    // which gives the memory the collections freed back to the system, and
    // where the allocator's own keeping of freed memory shows too: one that
    // kept 800 bytes (it grew by 0.40-0.68 MB over the run, twenty runs side
    // by side on a loaded machine; an earlier fault kept about 46 KB a poll).
    EXPECT_LE(live1, live0 + 64 * 1024) << "live bytes " << live0 << " -> " << live1;
    EXPECT_LE(peak(), uint64_t{16} << 20);
#if !defined(__SANITIZE_ADDRESS__)
    // Not under AddressSanitizer: its allocator keeps freed blocks in a
    // quarantine (hundreds of MB over this run) and answers mallinfo2 with
    // nothing, so neither figure is the program's.
    EXPECT_LE(native1, native0 + (uint64_t{512} << 10)) << "native bytes " << native0 << " -> " << native1;
    EXPECT_LE(rss1, rss0 + (uint64_t{1536} << 10)) << "resident bytes " << rss0 << " -> " << rss1;
    // malloc's system memory: growth that goes on shows in every quarter of
    // the run, so the two quarters that grew least are held to 512 bytes a
    // poll (they grow by a few KB here). A step of malloc's high-water mark
    // stays: on a loaded machine two workers that overlap can grow an arena
    // by a megabyte or two at once (seen in two quarters of one run), and
    // workers free to take arenas of their own fill them in such steps until
    // the arena limit is reached. So the two largest quarters are left out.
    uint64_t steps[4];
    for (int q = 1; q <= 4; q++)
        steps[q - 1] = system_at[q] > system_at[q - 1] ? system_at[q] - system_at[q - 1] : 0;
    std::sort(steps, steps + 4);
    EXPECT_LE(steps[0] + steps[1], uint64_t{2 * 500 * 512})
        << "malloc's system bytes " << system_at[0] << ", " << system_at[1] << ", " << system_at[2] << ", "
        << system_at[3] << ", " << system_at[4] << " after each 500 polls";
    std::printf("malloc's system bytes grew %llu, %llu, %llu, %llu in the quarters (sorted)\n",
                static_cast<unsigned long long>(steps[0]), static_cast<unsigned long long>(steps[1]),
                static_cast<unsigned long long>(steps[2]), static_cast<unsigned long long>(steps[3]));
#else
    (void)system_at;  // read by the bounds above only
#endif
}
