// Memory of an open conversation under its polls: the client harness
// (tests/client/harness.h) in this process bound to a collector heap that
// starts before the runtime, as the executable's start does, against the
// scripted backend. The page's own timer polls the conversation, each reply
// taken in by the API client's tick on a fresh worker thread, and the run
// loop's safepoint passes after every tick; the harness clock runs in 50 ms
// steps, so polls come as fast as the workers answer. Every fifth reply
// carries another last message (the transcript is drawn again).
//
// After a warm-up of 200 polls (about five minutes of the page's polling)
// the benchmark runs N polls and reports bytes per poll of: the process's
// resident set, the system memory malloc holds in all its arenas
// (mallinfo2 arena + hblkhd), malloc's bytes in use, and the collector's
// live bytes, each read after a full collection at the run loop's step
// (where the page's own collections come) at the end of the warm-up and at
// the end of the run. The resident set is also read after every poll: the
// highest reading of the run against the highest of the warm-up says
// whether the peaks between collections still climb.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "conversation_fixture.h"
#include "module/module.h"
#include "program.h"

using namespace conversation_test;

namespace {

uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The same without allocating (read after every poll).
uint64_t resident_bytes_quietly() {
    char text[128];
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t system_bytes() {
    struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd;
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

void BM_ConversationPolls(benchmark::State& state) {
    static bool started = [] {
        setenv("TAVUN_FONTS", "none", 0);
        tavun::module::register_all();
        register_program();
        if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 1u) return false;
        tavun_init();
        register_program();
        return true;
    }();
    if (!started) return state.SkipWithError("the collector did not start");
    const int polls_wanted = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Page p;
        auto& app = p.app();
        auto& backend = app.client().backend();
        p.service().set_conversation(record(0));
        p.service().set("GET /api/v1/apps/a1/releases", BackendReply::ok(R"({"items":[{"id":"rel1","version":"1.0"}]})"));
        p.open();
        auto fetches = [&] {
            std::lock_guard<std::mutex> lock(p.service().m);
            return static_cast<size_t>(p.service().conversation_gets);
        };
        size_t polls = fetches();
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
            backend.forget_requests();
            if (polls % 5 == 0) p.service().set_conversation(record(static_cast<int>(polls / 5 % 2)));
            return polls == want;
        };
        uint64_t high_warm = 0, high_run = 0;
        for (int i = 0; i < 200; i++) {
            if (!poll()) return state.SkipWithError("a warm-up poll did not finish");
            high_warm = std::max(high_warm, resident_bytes_quietly());
        }
        const uint64_t live0 = client_test::internals::live_bytes_after_collection(), rss0 = resident_bytes(),
                       sys0 = system_bytes(), use0 = mallinfo2().uordblks;
        for (int i = 0; i < polls_wanted; i++) {
            if (!poll()) return state.SkipWithError("a poll did not finish");
            high_run = std::max(high_run, resident_bytes_quietly());
        }
        const uint64_t live1 = client_test::internals::live_bytes_after_collection(), rss1 = resident_bytes(),
                       sys1 = system_bytes(), use1 = mallinfo2().uordblks;
        const double n = polls_wanted;
        auto per = [n](uint64_t a, uint64_t b) { return (static_cast<double>(b) - static_cast<double>(a)) / n; };
        state.counters["resident_B_per_poll"] = per(rss0, rss1);
        state.counters["malloc_system_B_per_poll"] = per(sys0, sys1);
        state.counters["malloc_in_use_B_per_poll"] = per(use0, use1);
        state.counters["live_B_per_poll"] = per(live0, live1);
        state.counters["resident_MB_over_run"] = (static_cast<double>(rss1) - static_cast<double>(rss0)) / 1048576.0;
        state.counters["resident_high_MB_over_run"] =
            (static_cast<double>(high_run) - static_cast<double>(high_warm)) / 1048576.0;
    }
}
// 2,400 polls: an hour of the page's polling (40 a minute).
BENCHMARK(BM_ConversationPolls)->Arg(2400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
