// Application packages of 256 MiB (TAVUN_BENCH_PACKAGE_MIB to change it):
// inspection beside `unzip -t`, extraction beside `unzip -q`, and the file
// digest beside `openssl dgst -sha256`, on the same package written by our
// writer at start-up (two payload files: a 1 KiB entry file and the rest).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "app.h"
#include "apps.h"
#include "std_lib.h"

namespace {

// The length is passed explicitly, so zero bytes inside the string are kept.
Pval S(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }
// The bytes are copied into a std::string while v is still in scope, so the result does not depend
// on the pointer afterwards.
std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}
Pval J(const std::string& s) { return tavun_fn_json_decode(S(s), tavun_pval_bool(true), Pval{0, 0}, Pval{0, 0}); }
std::string sha256_file(const std::string& p) {
    return text(halvex::apps::application_archive_digest(S(p), S("sha256")));
}

// Built once and shared by the six benchmarks. The registrations come first because the digest,
// JSON and archive calls further down go through the runtime. The payload files must be on disk
// before the manifest, which embeds their digests, and the manifest must exist before the package
// is written.
struct Fixture {
    std::string dir, package;
    size_t bytes = 0;
    Fixture() {
        register_program();
        tavun::std_lib::register_functions();
        halvex::app::register_start_up_classes();
        halvex::apps::register_apps_classes();
        const char* mib = std::getenv("TAVUN_BENCH_PACKAGE_MIB");
        // The shift turns MiB into bytes: the default 256 becomes 268435456.
        bytes = (mib ? std::strtoul(mib, nullptr, 10) : 256) << 20;
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/bench_packages_XXXXXX";
        dir = mkdtemp(tmpl);
        std::string data(bytes, '\0');
        // The fixed seed gives the same payload on every run, and random words leave a compressor
        // almost nothing to shrink. The size is a whole number of MiB, so the 8-byte steps fill it
        // exactly.
        std::mt19937_64 g(3);
        for (size_t i = 0; i + 8 <= bytes; i += 8) {
            const uint64_t w = g();
            std::memcpy(&data[i], &w, 8);
        }
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before sha256_file reads it.
        std::ofstream(dir + "/data.bin", std::ios::binary) << data;
        std::ofstream(dir + "/run", std::ios::binary) << std::string(1024, 'r');
        const std::string manifest = "{\"schema_version\":1,\"format\":\"tavun-app-zip-v1\",\"os\":\"linux\","
                                     "\"arch\":\"x86_64\",\"entry_file\":\"run\",\"files\":[{\"path\":\"run\",\"size\":1024,"
                                     "\"sha256\":\"" + sha256_file(dir + "/run") + "\"},{\"path\":\"data.bin\",\"size\":" +
                                     std::to_string(bytes) + ",\"sha256\":\"" + sha256_file(dir + "/data.bin") + "\"}]}";
        package = dir + "/app.pkg";
        // The last argument maps each path named in the manifest to the file on disk that supplies
        // its content.
        halvex::apps::application_archive_create(
            S(package), J(manifest), J("{\"run\":\"" + dir + "/run\",\"data.bin\":\"" + dir + "/data.bin\"}"));
    }
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};
// The package is built on the first call. Each benchmark calls this before its loop, so the set-up
// is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Inspect(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // The int64_t matters: 1 << 31 does not fit a 32-bit int, while here it gives 2147483648.
        Pval r = halvex::apps::application_archive_inspect(S(f.package), tavun_pval_int(int64_t{1} << 31),
                                                           tavun_pval_int(10));
        // The expected count is one more than the two payload files.
        if (tavun_array_count(tavun_array_get(r, S("files"))) != 3) state.SkipWithError("inspection differs");
    }
    // The rate counts only the bytes of data.bin, leaving out the 1 KiB entry file and the
    // archive's own overhead. All six benchmarks use this figure, so their rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
void BM_UnzipTest(benchmark::State& state) {
    Fixture& f = fixture();
    // The measured time includes starting a shell and the unzip process.
    for (auto _ : state)
        if (std::system(("unzip -tqq '" + f.package + "' >/dev/null").c_str()) != 0) state.SkipWithError("unzip -t");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
void BM_Extract(benchmark::State& state) {
    Fixture& f = fixture();
    // Inspected once outside the loop, since extraction takes the result as an argument; only
    // extraction is timed.
    Pval r = halvex::apps::application_archive_inspect(S(f.package), tavun_pval_int(int64_t{1} << 31), tavun_pval_int(10));
    for (auto _ : state) {
        state.PauseTiming();
        // Clears the previous pass's output with the clock stopped. Write permission is restored
        // first because rm cannot empty a directory that lacks it. On the first pass there is no
        // such directory, and chmod's complaint is discarded.
        std::system(("chmod -R u+w '" + f.dir + "/out' 2>/dev/null; rm -rf '" + f.dir + "/out'").c_str());
        state.ResumeTiming();
        halvex::apps::application_archive_extract(S(f.package), S(f.dir + "/out"), r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
void BM_UnzipQuiet(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, unzip would find the files of the previous pass and ask whether to
        // overwrite them.
        std::system(("rm -rf '" + f.dir + "/uz'").c_str());
        state.ResumeTiming();
        if (std::system(("unzip -q '" + f.package + "' -d '" + f.dir + "/uz'").c_str()) != 0)
            state.SkipWithError("unzip -q");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
void BM_Digest(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(halvex::apps::application_archive_digest(S(f.package), S("sha256")));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
void BM_OpensslDgst(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        if (std::system(("openssl dgst -sha256 '" + f.package + "' >/dev/null").c_str()) != 0)
            state.SkipWithError("openssl dgst");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

}  // namespace

// Wall-clock time is needed because the work of unzip and openssl happens in child processes,
// which this process's CPU time does not show. The in-process benchmarks use it too, so each pair
// is measured alike.
BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipTest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipQuiet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();
