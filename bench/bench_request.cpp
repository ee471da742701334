// What a served request costs the request module before and after the
// script: splitting a 16 MiB multipart body (eight 2 MiB files), storing
// its files, parsing a Cookie header of 50 pairs, and writing and reading
// back a session of 1000 entries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "arena/arena.h"
#include "request/request.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Times the work around a request on inputs built in memory: a multipart body, a Cookie header and
// a session array. The body is built on the first call and shared by both multipart benchmarks,
// one that only splits it and one that also stores the files. Each file is 2097152 bytes of 'x'
// with a letter at every 97th position (offset 97 gets 't', as 97 % 26 is 19), and a small text
// field follows the eight files.
const std::string& form_body() {
    static const std::string body = [] {
        std::string b;
        std::string file(2u << 20, 'x');
        for (size_t i = 0; i < file.size(); i += 97) file[i] = static_cast<char>('a' + i % 26);
        for (int i = 0; i < 8; i++)
            b += "--BOUNDARYbenchmark\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
                 "\"; filename=\"file" + std::to_string(i) + ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                 file + "\r\n";
        b += "--BOUNDARYbenchmark\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
             "--BOUNDARYbenchmark--\r\n";
        return b;
    }();
    return body;
}
// The boundary must match the one written in form_body(), where each delimiter line puts "--" in
// front of it and the last one also adds "--" behind.
constexpr const char* FORM_TYPE = "multipart/form-data; boundary=BOUNDARYbenchmark";

void BM_SplitMultipart16MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(request::split_multipart(form_body(), FORM_TYPE));
    // The rate counts the whole body, part headers and delimiters included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * form_body().size()));
}
BENCHMARK(BM_SplitMultipart16MiB)->Unit(benchmark::kMillisecond);

void BM_ParseMultipartAndStore16MiB(benchmark::State& state) {
    for (auto _ : state) {
        request::Multipart m = request::parse_multipart(form_body(), FORM_TYPE);
        // Parsing leaves each upload in a temporary file. Removing them in every iteration keeps
        // the disk from filling, and the removal is part of the measured time.
        for (const request::Upload& u : m.uploads) ::unlink(u.tmp_path.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * form_body().size()));
}
BENCHMARK(BM_ParseMultipartAndStore16MiB)->Unit(benchmark::kMillisecond);

void BM_CookieHeader50(benchmark::State& state) {
    std::string header;
    // Pair 7 reads "cookie_7=value%207; ", so each value has a percent escape and the header ends
    // with a separator.
    for (int i = 0; i < 50; i++) header += "cookie_" + std::to_string(i) + "=value%20" + std::to_string(i) + "; ";
    for (auto _ : state) benchmark::DoNotOptimize(request::parse_cookie_header(header));
}
BENCHMARK(BM_CookieHeader50);

void BM_SessionEncodeDecode1000(benchmark::State& state) {
    // One scope surrounds the whole loop because the session array is built once and must stay
    // valid for every iteration.
    arena::begin_request_scope();
    TavunArray a = TavunArray::with_capacity(1000);
    for (int i = 0; i < 1000; i++) {
        // Odd entries are integers and even ones strings, 500 of each, so both kinds are encoded
        // and decoded: "key1" holds 1, "text2" holds "some session text 2".
        if (i % 2) a.set(value::from_str("key" + std::to_string(i)), value::integer(i));
        else a.set(value::from_str("text" + std::to_string(i)), value::from_str("some session text " + std::to_string(i)));
    }
    Pval session = value::from_array(a);
    for (auto _ : state) {
        std::string file = request::encode_session(session);
        benchmark::DoNotOptimize(request::decode_session(file));
    }
    arena::end_request_scope();
}
BENCHMARK(BM_SessionEncodeDecode1000)->Unit(benchmark::kMicrosecond);

}  // namespace
