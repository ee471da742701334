// Artifact downloads of 256 MiB (TAVUN_BENCH_DOWNLOAD_MIB to change it) from
// a loopback server: the JSON-piece job (512 KiB pieces in base64) and the
// byte-range job (16 MiB ranges) beside one `curl -o` of the same file from
// the same server, and the streaming file digest beside `sha256sum`. The
// server is the tests' scripted backend, answering from bytes prepared at
// start-up; each benchmark checks the file it made.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "std_lib.h"
#include "support/scripted_backend.h"

using testsupport::BackendReply;
using testsupport::BackendRequest;
using testsupport::ScriptedBackend;

namespace {

// The step at which the constructor cuts the pieces and the divisor with which answer() finds them
// again. Both must use the same value.
constexpr size_t PIECE = 524288;

// Runs a shell command and returns what it wrote to standard output, or an empty string if it
// could not be started.
std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}
Pval S(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }
std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    // Copied by length, so zero bytes inside the value survive.
    return std::string(p, n);
}
std::string base64(const std::string& bytes) { return text(tavun_base64_encode(S(bytes))); }

struct Fixture {
    std::string dir, file, sha256;
    std::vector<std::string> pieces;  // the JSON envelope of each piece
    std::string bytes;
    // Declared last and therefore destroyed first: its handler reads pieces and bytes, which must
    // outlive it.
    std::unique_ptr<ScriptedBackend> server;

    Fixture() {
        register_program();
        tavun::std_lib::register_functions();
        halvex::app::register_start_up_classes();
        halvex::apps::register_apps_classes();
        halvex::api::register_api_classes();
        const char* mib = std::getenv("TAVUN_BENCH_DOWNLOAD_MIB");
        // The number counts MiB; shifting by 20 makes bytes, so 256 becomes 268435456.
        const size_t size = (mib ? std::strtoul(mib, nullptr, 10) : 256) << 20;
        char tmpl[] = "/tmp/bench_downloads_XXXXXX";
        dir = mkdtemp(tmpl);
        bytes.resize(size);
        // A fixed seed gives the same file on every run, which keeps figures comparable.
        std::mt19937_64 g(7);
        // Writes whole 8-byte words. The size is a multiple of 1 MiB, so no tail is left unfilled.
        for (size_t i = 0; i + 8 <= size; i += 8) {
            const uint64_t w = g();
            std::memcpy(&bytes[i], &w, 8);
        }
        file = dir + "/artifact";
        // The stream is a temporary, closed at the end of this statement, so the whole file is
        // written before sha256sum reads it on the next line.
        std::ofstream(file, std::ios::binary) << bytes;
        // sha256sum prints 64 hex digits followed by the file name; only the digits are kept.
        sha256 = sh("sha256sum '" + file + "'").substr(0, 64);
        // Encoding all pieces here keeps base64 work on the server's side out of the timings, at
        // the price of memory: 256 MiB makes 512 pieces, and each 524288 bytes become 699052
        // characters, about 341 MiB in all.
        for (size_t off = 0; off < size; off += PIECE) {
            const size_t end = std::min(size, off + PIECE);
            pieces.push_back("{\"code\":0,\"message\":\"ok\",\"data\":{\"encoding\":\"base64\",\"content\":\"" +
                             base64(bytes.substr(off, end - off)) + "\",\"artifact_id\":\"a1\",\"offset\":" +
                             std::to_string(off) + ",\"next_offset\":" + std::to_string(end) + ",\"sha256\":\"" +
                             sha256 + "\",\"done\":" + (end == size ? "true" : "false") + "}}");
        }
        // Started last, since requests are answered from the members filled above. The handler
        // holds this, so the Fixture must stay where it is; fixture() keeps it in a static.
        server = std::make_unique<ScriptedBackend>([this](const BackendRequest& r) { return answer(r); });
    }
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }

    BackendReply answer(const BackendRequest& r) const {
        const size_t q = r.path.find("?offset=");
        // An offset in the query marks the JSON job. The 8 skips the text "?offset=", and 1048576
        // / 524288 picks pieces[2].
        if (q != std::string::npos) return BackendReply{200, pieces[std::stoul(r.path.substr(q + 8)) / PIECE]};
        const std::string range = r.header("range");
        BackendReply p;
        p.content_type = "application/octet-stream";
        // Neither an offset nor a range: the whole file in one reply, which is what the curl
        // benchmark asks for.
        if (range.empty()) {
            p.body = bytes;
            return p;
        }
        const size_t eq = range.find('='), dash = range.find('-');
        // Both ends of a range are inclusive. "bytes=0-16777215" gives from 0 and to 16777215, so
        // the body below takes to - from + 1 = 16777216 bytes, which is 16 MiB.
        const size_t from = std::stoul(range.substr(eq + 1, dash - eq - 1)), to = std::stoul(range.substr(dash + 1));
        p.status = 206;
        p.body = bytes.substr(from, to - from + 1);
        p.extra_headers = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                          std::to_string(bytes.size()) + "\r\n";
        return p;
    }
    Pval job(bool binary) const {
        // The previous pass left its output here. It is deleted first so that each download starts
        // without a finished file at its destination.
        const std::string dest = dir + "/out";
        ::unlink(dest.c_str());
        std::string j = "{\"origin\":\"" + server->origin() +
                        "\",\"method\":\"GET\",\"path\":\"/api/v1/artifacts/a1/download\",\"token\":\"t\","
                        "\"destination\":\"" + dest + "\",\"artifact\":{\"id\":\"a1\",\"byte_size\":" +
                        std::to_string(bytes.size()) + ",\"sha256\":\"" + sha256 + "\"}";
        // These two fields are all that differs between the jobs. The object is still open here;
        // the closing brace is added on the next line.
        if (binary) j += ",\"binary\":true,\"part\":\"" + dest + ".part\"";
        return tavun_fn_json_decode(S(j + "}"), tavun_pval_bool(true), Pval{0, 0}, Pval{0, 0});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void download(benchmark::State& state, bool binary) {
    // The first call builds the fixture, which takes long, so it has to come ahead of the timed
    // loop.
    Fixture& f = fixture();
    for (auto _ : state) {
        Pval r = halvex::api::artifact_download_run(f.job(binary));
        Pval ok = tavun_array_get_quiet(r, S("ok"));
        if (!tavun_is_truthy(ok)) state.SkipWithError("the download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
void BM_DownloadJsonPieces(benchmark::State& state) { download(state, false); }
void BM_DownloadByteRanges(benchmark::State& state) { download(state, true); }
void BM_CurlToolOneRequest(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = f.dir + "/curl-out";
    for (auto _ : state) {
        if (std::system(("curl -s -o '" + out + "' '" + f.server->origin() + "/file'").c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    // The size is looked at once, after the loop, so it speaks for the file of the last pass.
    struct stat st{};
    if (::stat(out.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != f.bytes.size())
        state.SkipWithError("curl fetched another size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
void BM_FileDigest(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        Pval d = halvex::apps::application_archive_digest(S(f.file), S("sha256"));
        // The expected digest comes from the sha256sum tool, so the code under test is not checked
        // against itself.
        if (text(d) != f.sha256) state.SkipWithError("digest differs from sha256sum");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
void BM_Sha256sumTool(benchmark::State& state) {
    Fixture& f = fixture();
    // The time includes starting a shell and the tool, a fixed cost that weighs more when a
    // smaller file is chosen.
    for (auto _ : state) benchmark::DoNotOptimize(sh("sha256sum '" + f.file + "'"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

}  // namespace

// Wall-clock time is used because much of the work runs in server threads or child processes,
// which the CPU time of the benchmark's own thread would leave out.
BENCHMARK(BM_DownloadJsonPieces)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadByteRanges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlToolOneRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime();
