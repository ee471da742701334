// The application launcher: one tick with 0, 10 and 100 entries in its
// tables (half of them build records waiting for their next second, half
// downloads whose threads still run: the tick asks each thread whether it
// is alive and never waits), and the four RSA verifications of `prepare`
// (release, launch grant, signed build, runtime configuration) on a
// release answer signed at start-up by a key openssl makes, beside
// `openssl speed -seconds 2 rsa2048`'s verify time for four signatures.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "launcher.h"
#include "std_lib.h"

namespace {

// Returns what the command wrote to standard output, or an empty string if no shell could be
// started. The exit status is dropped, so a caller learns of a failure from the text or from the
// files it expected.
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
// Copies by length, so zero bytes inside the string survive.
std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}
Pval J(const std::string& s) { return tavun_fn_json_decode(S(s), tavun_pval_bool(true), Pval{0, 0}, Pval{0, 0}); }
std::string base64(const std::string& s) { return text(tavun_base64_encode(S(s))); }
// Binary mode matters for the raw signature bytes; a file that can't be opened reads as an empty
// string.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Set by ~Fixture and polled by the worker threads; atomic because the two sides share no lock.
std::atomic<bool> g_release{false};
// A worker that keeps running until the benchmark ends.
Pval waiting_worker(Pval) {
    while (!g_release.load()) tavun_thread_sleep(tavun_pval_int(5));
    return tavun_pval_null();
}

// The state both launcher benchmarks share. The constructor's order counts: the key pair first,
// then the registrations, then the config, the api made from it and the launcher made from both,
// and last the answer, which needs the private key and the runtime's functions.
struct Fixture {
    std::string dir, keys;
    Pval config{}, api{}, launcher{}, answer{};
    Fixture() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/bench_launcher_XXXXXX";
        dir = mkdtemp(tmpl);
        // The && extracts the public half only if the private key was made.
        sh("openssl genrsa -out " + dir + "/key.pem 2048 2>/dev/null && openssl rsa -in " + dir +
           "/key.pem -pubout -out " + dir + "/pub.pem 2>/dev/null");
        register_program();
        tavun::std_lib::register_functions();
        halvex::app::register_start_up_classes();
        halvex::apps::register_apps_classes();
        halvex::api::register_api_classes();
        halvex::launcher::register_launcher_classes();
        // BM_Tick reaches the worker through this name, so the registration has to come before its
        // closures are run.
        tavun::compiled::register_function("bench_waiting_worker", waiting_worker, 1);
        // A base64 JSON object from key id to PEM text. The id k1 has to match the key_id that
        // envelope() writes, and json_encode escapes the PEM's line breaks.
        keys = base64("{\"k1\":" + text(tavun_json_encode_flags(S(slurp(dir + "/pub.pem")), tavun_pval_int(64))) + "}");
        auto& b = halvex::app::build_settings();
        b.platform = "linux";
        // The settings hold a bare pointer into keys, so keys is a member, not a local, and must
        // not be changed after this.
        b.trusted_keys = keys.c_str();
        setenv("HALVEX_CLIENT_DATA", (dir + "/data").c_str(), 1);
        setenv("HALVEX_CLIENT_ORIGIN", "http://127.0.0.1:9", 1);
        config = halvex::app::client_config_new(Pval{0, 0});
        // The root is the member's address, so the fixture must stay where it is; as a static in
        // fixture() it does. Each value is rooted right after it is made, ahead of the calls that
        // follow.
        tavun_gc_roots_static(&config);
        api = halvex::api::api_client_new(config);
        tavun_gc_roots_static(&api);
        // The same token as in the build and download entries of BM_Tick.
        halvex::api::async_api_reset(api, S("session"));
        launcher = halvex::launcher::launcher_new(config, api, tavun_pval_null());
        tavun_gc_roots_static(&launcher);
        answer = J(signed_answer());
        tavun_gc_roots_static(&answer);
    }
    ~Fixture() {
        // Lets the workers leave their loop at their next check; without it they would go on
        // polling.
        g_release.store(true);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Wraps a JSON text as a signed envelope. The signature covers the base64 text and not the
    // JSON beneath it, so the payload must go into the answer exactly as it was signed.
    std::string envelope(const std::string& payload_json) {
        const std::string payload = base64(payload_json);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before openssl reads it.
        std::ofstream(dir + "/payload", std::ios::binary) << payload;
        sh("openssl dgst -sha256 -sign " + dir + "/key.pem -out " + dir + "/sig " + dir + "/payload");
        return "{\"key_id\":\"k1\",\"payload\":\"" + payload + "\",\"signature\":\"" + base64(slurp(dir + "/sig")) +
               "\",\"algorithm\":\"RS256\"}";
    }
    std::string signed_answer() {
        // One string used twice, inside the signed build and bare in the answer, so the two
        // descriptions can't differ. The 64 letters have the length of a SHA-256 in hex.
        const std::string artifact = "{\"id\":\"art1\",\"kind\":\"desktop\",\"os\":\"linux\",\"arch\":\"x86_64\",\"sha256\":\"" +
                                     std::string(64, 'a') + "\",\"byte_size\":1024}";
        const std::string recipe = "{\"steps\":[\"build\"]}";
        // Hashed over the exact text that goes into the release; the signed build carries the
        // result. Even an added space in the recipe would give another hash.
        const std::string recipe_sha = text(tavun_fn_hash(S("sha256"), S(recipe), tavun_pval_bool(false)));
        // Kept without braces so that it can be spliced in twice: as the signed payload and as
        // plain fields beside it, with equal values.
        const std::string config_fields = "\"app_id\":\"app1\",\"deployment_id\":\"d1\",\"config_revision\":1,"
                                          "\"api_base_url\":\"https://u1.apps.halvex.app/apps/app1/api\","
                                          "\"expires_at\":\"2099-01-01T00:00:00Z\",\"compatibility\":{\"api_major\":1}";
        // The ids tie the parts together: app1, rel1, art1 and u1 have to agree across the
        // envelopes and with the arguments BM_PrepareFourVerifications passes.
        return "{\"signed_release\":" +
               envelope("{\"app_id\":\"app1\",\"release_id\":\"rel1\",\"schema_version\":2,\"requires_backend\":true,"
                        "\"source\":{\"source_sha256\":\"s1\",\"recipe\":" + recipe + "}}") +
               ",\"launch_context\":" +
               envelope("{\"app_id\":\"app1\",\"user_id\":\"u1\",\"release_id\":\"rel1\",\"artifact_id\":\"art1\","
                        "\"expires_at\":\"2099-01-01T00:00:00Z\"}") +
               ",\"signed_build\":" +
               envelope("{\"type\":\"platform_build\",\"release_id\":\"rel1\",\"source_sha256\":\"s1\","
                        "\"recipe_sha256\":\"" + recipe_sha + "\",\"artifact\":" + artifact + "}") +
               ",\"artifact\":" + artifact + ",\"runtime_config\":{\"signed_config\":" +
               envelope("{" + config_fields + "}") + "," + config_fields + "}}";
    }
};

// Made by the first benchmark that asks and destroyed at exit, so generating the key and signing
// happen once a run.
Fixture& fixture() {
    static Fixture f;
    return f;
}

Pval get(uint32_t slot) { return tavun_object_get_prop(fixture().launcher.payload, fixture().launcher.tag, slot); }
void put(uint32_t slot, Pval v) { tavun_object_set_prop(fixture().launcher.payload, fixture().launcher.tag, slot, v); }

void BM_Tick(benchmark::State& state) {
    Fixture& fx = fixture();
    const int64_t n = state.range(0);
    Pval builds = tavun_new_array(), downloads = tavun_new_array();
    // Each turn adds one build and one download, so n = 10 gives five of each and n = 0 leaves
    // both tables empty.
    for (int64_t i = 0; i < n / 2; i++) {
        // The next second lies decades ahead, so no build comes due while the loop runs.
        Pval rec = J("{\"id\":\"bld\",\"url\":\"/api/v1/builds/x\",\"next\":4102444800,\"active\":false,\"token\":\"session\","
                     "\"generation\":0}");
        // The set and push calls return the array to go on with, so their result must be stored.
        // Distinct keys keep the builds from replacing one another.
        builds = tavun_array_set(builds, S("app" + std::to_string(i)), rec);
        Pval entry = J("{\"app_id\":\"d" + std::to_string(i) + "\",\"generation\":0,\"token\":\"session\"}");
        // The 20 is the length of the worker's name and has to change with it.
        entry = tavun_array_set(entry, S("thread"),
                                tavun_thread_spawn(tavun_closure_new("bench_waiting_worker", 20, nullptr, 0), tavun_pval_null()));
        downloads = tavun_array_push(downloads, entry);
    }
    put(halvex::launcher::L_BUILDS, builds);
    put(halvex::launcher::L_DOWNLOADS, downloads);
    // Also far ahead, so that a refresh doesn't fall into the measured ticks.
    put(halvex::launcher::L_REFRESH_AT, tavun_pval_int(4102444800));
    for (auto _ : state) halvex::launcher::launcher_tick(fx.launcher);
    // Had the tick finished or dropped an entry, later iterations would have timed a shorter
    // table, so the run is reported as an error.
    if (tavun_array_count(get(halvex::launcher::L_BUILDS)) != static_cast<uint64_t>(n / 2) ||
        tavun_array_count(get(halvex::launcher::L_DOWNLOADS)) != static_cast<uint64_t>(n / 2))
        state.SkipWithError("the tick changed its tables");
    state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_Tick)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_PrepareFourVerifications(benchmark::State& state) {
    Fixture& fx = fixture();
    for (auto _ : state) {
        Pval plan = halvex::launcher::launcher_prepare(fx.launcher, fx.answer, S("app1"), S("u1"), S("n"),
                                                       tavun_pval_bool(false));
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_PrepareFourVerifications)->Unit(benchmark::kMicrosecond);

// openssl's own verify rate for 2048-bit RSA, as the time of four.
void BM_OpensslSpeedFourVerifications(benchmark::State& state) {
    // Run once, outside the loop; the grep leaves just the line with the result.
    const std::string out = sh("openssl speed -seconds 2 rsa2048 2>/dev/null | grep '^rsa 2048'");
    double sign = 0, verify = 0;
    // Reads a line such as "rsa 2048 bits 0.000500s 0.000015s": the sign time, then the verify
    // time, in seconds. Here that would report 4 * 15 = 60 microseconds.
    if (std::sscanf(out.c_str(), "rsa 2048 bits %lfs %lfs", &sign, &verify) != 2) {
        state.SkipWithError("openssl speed gave no rsa2048 line");
        return;
    }
    for (auto _ : state) state.SetIterationTime(4 * verify);
    state.counters["verify_us"] = verify * 1e6;
}
// The loop does no work and hands over a computed time, so one iteration is enough.
BENCHMARK(BM_OpensslSpeedFourVerifications)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
