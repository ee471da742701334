// File information and glob: stat and file_exists of one existing file,
// 10^5 calls per iteration, with and without a sandbox workspace, and glob
// over a directory of 100,000 files. bench/compare_php_files.sh runs the same
// loops in php-cli (which caches stat results; we keep no cache).
//
// Every iteration runs in a request scope of its own, so its results live in
// the request arena and are released at the scope's end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "arena/arena.h"
#include "sandbox/sandbox.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// The fixture tree, made once: bench_dir()/f.txt and bench_dir()/many/ with
// 100,000 empty files f000000.txt ... (reused when it is already there).
const std::string& bench_dir() {
    static const std::string dir = [] {
        const char* env = std::getenv("TAVUN_BENCH_FILES_DIR");
        std::string d = env && *env ? env : "/tmp/tavun_bench_files";
        mkdir(d.c_str(), 0755);
        mkdir((d + "/many").c_str(), 0755);
        std::ofstream(d + "/f.txt") << "payload";
        char name[32];
        for (int i = 0; i < 100000; i++) {
            std::snprintf(name, sizeof name, "/many/f%06d.txt", i);
            std::string p = d + name;
            if (access(p.c_str(), F_OK) != 0) std::ofstream(p).put('x');
        }
        return d;
    }();
    return dir;
}

constexpr int CALLS = 100000;

void use_sandbox(bool on) {
    if (on) setenv("TAVUN_SANDBOX_DIR", bench_dir().c_str(), 1);
    else unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
}

void BM_Stat1e5(benchmark::State& state) {
    use_sandbox(state.range(0) != 0);
    const Pval path = value::from_str(bench_dir() + "/f.txt");
    for (auto _ : state) {
        arena::begin_request_scope();
        for (int i = 0; i < CALLS; i++) {
            Pval st = tavun_fn_stat(path);
            if (type_code(st) != TAVUN_T_ARRAY) state.SkipWithError("stat failed");
            benchmark::DoNotOptimize(st);
        }
        arena::end_request_scope();
    }
    state.SetItemsProcessed(state.iterations());  // one item: 10^5 calls
    use_sandbox(false);
}

void BM_FileExists1e5(benchmark::State& state) {
    use_sandbox(state.range(0) != 0);
    const Pval path = value::from_str(bench_dir() + "/f.txt");
    for (auto _ : state) {
        for (int i = 0; i < CALLS; i++) {
            Pval r = tavun_file_exists(path);
            if (r.payload != 1) state.SkipWithError("file_exists failed");
        }
    }
    state.SetItemsProcessed(state.iterations());  // one item: 10^5 calls
    use_sandbox(false);
}

void BM_Glob100k(benchmark::State& state) {
    use_sandbox(state.range(0) != 0);
    const Pval pattern = value::from_str(bench_dir() + "/many/*.txt");
    for (auto _ : state) {
        arena::begin_request_scope();
        Pval r = tavun_fn_glob(pattern, value::integer(0));
        if (value::array_block(r)->count() != 100000) state.SkipWithError("glob count");
        arena::end_request_scope();
    }
    state.SetItemsProcessed(state.iterations());
    use_sandbox(false);
}

}  // namespace

// Argument: 0 without a workspace, 1 with bench_dir() as the workspace.
BENCHMARK(BM_Stat1e5)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileExists1e5)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Glob100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
