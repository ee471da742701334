// Stream reading and writing: fwrite and fread of 1 GB in 8 KB and 1 MB
// chunks, fgets over a 100 MB file of short lines, fgetcsv of 10^6 rows,
// and the same with 8 threads, each on a file of its own (the fwrite and
// fread rows move 1 GB in all, 128 MB per thread; the fgets and fgetcsv rows
// give every thread the whole file's work). One iteration is one whole
// workload. bench/compare_php_streams.sh runs the same loops in php-cli.
//
// The files live under TAVUN_BENCH_STREAMS_DIR (default
// /tmp/tavun_bench_streams, removed at exit); TAVUN_BENCH_STREAMS_MB scales the 1 GB rows
// (default 1024).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "arena/arena.h"
#include "stdlib_io/stream.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

const std::string& bench_dir() {
    static const std::string dir = [] {
        const char* env = std::getenv("TAVUN_BENCH_STREAMS_DIR");
        std::string d = env && *env ? env : "/tmp/tavun_bench_streams";
        mkdir(d.c_str(), 0755);
        // The default directory holds gigabytes of the run's own files:
        // they go at exit, so repeated runs do not fill the disk.
        if (!(env && *env)) std::atexit([] { std::filesystem::remove_all("/tmp/tavun_bench_streams"); });
        return d;
    }();
    return dir;
}

uint64_t total_bytes() {
    const char* env = std::getenv("TAVUN_BENCH_STREAMS_MB");
    uint64_t mb = env && *env ? std::strtoull(env, nullptr, 10) : 1024;
    return mb << 20;
}

std::string file_for(const char* what, int thread) {
    return bench_dir() + "/" + what + std::to_string(thread);
}

// Makes a file of `lines` lines from the line maker.
template <class F>
void make_lines(const std::string& path, uint64_t lines, F&& line) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    for (uint64_t i = 0; i < lines; i++) {
        std::string l = line(i);
        std::fwrite(l.data(), 1, l.size(), f);
    }
    std::fclose(f);
}

Pval S(const std::string& s) { return value::from_str(s); }

// Writes `bytes` in chunks of `chunk`, then closes the file.
void write_file(benchmark::State& state, const std::string& path, uint64_t bytes, uint64_t chunk) {
    arena::begin_request_scope();
    const Pval data = S(std::string(chunk, 'x'));
    Pval h = stdlib_io::fn_fopen(S(path), S("w"));
    for (uint64_t done = 0; done < bytes; done += chunk) {
        Pval n = stdlib_io::fn_fwrite(h, data, value::absent());
        if (n.payload != chunk) state.SkipWithError("short write");
    }
    stdlib_io::fclose(h);
    arena::end_request_scope();
}

void read_file(benchmark::State& state, const std::string& path, uint64_t bytes, uint64_t chunk) {
    Pval h = stdlib_io::fn_fopen(S(path), S("r"));
    uint64_t got = 0;
    const Pval len = value::integer(static_cast<int64_t>(chunk));
    for (;;) {
        // A request scope per batch bounds the arena to a few chunks.
        arena::begin_request_scope();
        uint64_t batch = 0;
        for (int i = 0; i < 16; i++) {
            Pval s = stdlib_io::fn_fread(h, len);
            uint64_t n = type_code(s) == TAVUN_T_STRING ? value::string_length(s) : 0;
            batch += n;
            if (n == 0) break;
        }
        arena::end_request_scope();
        got += batch;
        if (batch == 0) break;
    }
    stdlib_io::fclose(h);
    if (got != bytes) state.SkipWithError("read back a different size");
}

void BM_Fwrite(benchmark::State& state, uint64_t chunk) {
    int threads = state.threads();
    uint64_t bytes = total_bytes() / static_cast<uint64_t>(threads);
    std::string path = file_for("data", state.thread_index());
    for (auto _ : state) write_file(state, path, bytes, chunk);
    if (state.thread_index() == 0) state.SetItemsProcessed(state.iterations());
}

void BM_Fread(benchmark::State& state, uint64_t chunk) {
    int threads = state.threads();
    uint64_t bytes = total_bytes() / static_cast<uint64_t>(threads);
    std::string path = file_for("data", state.thread_index());
    write_file(state, path, bytes, 1 << 20);
    for (auto _ : state) read_file(state, path, bytes, chunk);
    if (state.thread_index() == 0) state.SetItemsProcessed(state.iterations());
}

constexpr uint64_t LINES = (uint64_t{100} << 20) / 12;  // "line 000000\n" is 12 bytes

void BM_Fgets100MB(benchmark::State& state) {
    std::string path = file_for("lines", state.thread_index());
    make_lines(path, LINES, [](uint64_t i) {
        char b[16];
        std::snprintf(b, sizeof b, "line %06u\n", static_cast<unsigned>(i % 1000000));
        return std::string(b);
    });
    for (auto _ : state) {
        Pval h = stdlib_io::fn_fopen(S(path), S("r"));
        uint64_t n = 0;
        for (bool more = true; more;) {
            arena::begin_request_scope();
            for (int i = 0; i < 4096; i++) {
                Pval l = stdlib_io::fn_fgets(h, value::absent());
                if (type_code(l) != TAVUN_T_STRING) {
                    more = false;
                    break;
                }
                n++;
            }
            arena::end_request_scope();
        }
        stdlib_io::fclose(h);
        if (n != LINES) state.SkipWithError("wrong line count");
    }
    if (state.thread_index() == 0) state.SetItemsProcessed(state.iterations());
}

constexpr uint64_t ROWS = 1000000;

void BM_Fgetcsv1e6(benchmark::State& state) {
    std::string path = file_for("rows", state.thread_index());
    make_lines(path, ROWS, [](uint64_t i) {
        return "id" + std::to_string(i) + ",\"name, quoted\",12.5,\"say \"\"hi\"\"\",last\n";
    });
    for (auto _ : state) {
        Pval h = stdlib_io::fn_fopen(S(path), S("r"));
        uint64_t n = 0;
        for (bool more = true; more;) {
            arena::begin_request_scope();
            for (int i = 0; i < 4096; i++) {
                Pval r = stdlib_io::fn_fgetcsv(h, value::absent(), value::absent(), value::absent(), value::absent());
                if (type_code(r) != TAVUN_T_ARRAY) {
                    more = false;
                    break;
                }
                if (value::array_block(r)->count() != 5) state.SkipWithError("wrong field count");
                n++;
            }
            arena::end_request_scope();
        }
        stdlib_io::fclose(h);
        if (n != ROWS) state.SkipWithError("wrong row count");
    }
    if (state.thread_index() == 0) state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_Fwrite, 8K, 8192)->Name("BM_Fwrite1GB_8K")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fwrite, 1M, 1 << 20)->Name("BM_Fwrite1GB_1M")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fread, 8K, 8192)->Name("BM_Fread1GB_8K")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fread, 1M, 1 << 20)->Name("BM_Fread1GB_1M")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Fgets100MB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Fgetcsv1e6)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fwrite, 8K, 8192)->Name("BM_Fwrite1GB_8K_8T")->Unit(benchmark::kMillisecond)->Iterations(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fwrite, 1M, 1 << 20)->Name("BM_Fwrite1GB_1M_8T")->Unit(benchmark::kMillisecond)->Iterations(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fread, 8K, 8192)->Name("BM_Fread1GB_8K_8T")->Unit(benchmark::kMillisecond)->Iterations(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fread, 1M, 1 << 20)->Name("BM_Fread1GB_1M_8T")->Unit(benchmark::kMillisecond)->Iterations(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Fgets100MB)->Name("BM_Fgets100MB_8T")->Unit(benchmark::kMillisecond)->Iterations(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Fgetcsv1e6)->Name("BM_Fgetcsv1e6_8T")->Unit(benchmark::kMillisecond)->Iterations(1)->Threads(8)->UseRealTime();
