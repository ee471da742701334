// Shared support of the launcher tests: a signing key made by openssl and
// envelopes signed with it, release answers built from JSON text, a
// desktop program that records how it was started, php-cli as an oracle,
// and the desk: the launcher with its API client, driven as the desktop
// controller's 50 ms timer drives it (the API client's tick, then the
// launcher's), with the notices it shows collected in order.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "launcher.h"

namespace launcher_test {

using namespace client_test;
namespace launcher = halvex::launcher;

inline std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::string base64(const std::string& bytes) { return text(tavun_base64_encode(S(bytes))); }
inline std::string sha256_hex(const std::string& bytes) {
    return text(tavun_fn_hash(S("sha256"), S(bytes), tavun_pval_bool(false)));
}
inline int mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
// php-cli's output of `code` (a PHP statement list), with the arguments as
// $argv[1..].
inline std::string php(const std::string& code, const std::vector<std::string>& args = {}) {
    std::string cmd = "php -n -r " + quote(code);
    cmd += " --";
    for (const auto& a : args) cmd += " " + quote(a);
    return sh(cmd + " 2>&1");
}

// The JSON result of a call, or the class and message of what it threw.
template <class F>
std::string outcome(F&& call) {
    std::string got;
    Try t;
    TAVUN_TRY(t) {
        got = json(call());
        t.close();
    } else {
        Pval e = t.caught();
        got = text(tavun_fn_get_class(e)) + ": " + text(tavun_exception_get_message(e));
    }
    return got;
}

// An RSA key made by openssl; envelopes are signed with `openssl dgst`.
class Signer {
public:
    Signer() {
        sh("openssl genrsa -out " + quote(dir_ / "key.pem") + " 2048 2>/dev/null && openssl rsa -in " +
           quote(dir_ / "key.pem") + " -pubout -out " + quote(dir_ / "pub.pem") + " 2>/dev/null");
    }
    std::string public_pem() const { return read_file(dir_ / "pub.pem"); }
    // The trusted key set as the build carries it: base64 of {key id: PEM}.
    std::string key_set(const std::string& key_id = "k1") const {
        return base64("{\"" + key_id + "\":" + json(S(public_pem())) + "}");
    }
    // The envelope JSON of a payload JSON text.
    std::string envelope(const std::string& payload_json, const std::string& key_id = "k1") const {
        std::lock_guard<std::mutex> g(m_);
        const std::string payload = base64(payload_json);
        write_file(dir_ / "payload", payload);
        sh("openssl dgst -sha256 -sign " + quote(dir_ / "key.pem") + " -out " + quote(dir_ / "sig") + " " +
           quote(dir_ / "payload"));
        return "{\"key_id\":\"" + key_id + "\",\"payload\":\"" + payload + "\",\"signature\":\"" +
               base64(read_file(dir_ / "sig")) + "\",\"algorithm\":\"RS256\"}";
    }

private:
    Scratch dir_;
    mutable std::mutex m_;
};

// A desktop program (compiled with cc) that writes, beside a record
// directory, "record-<version>": its pid, its arguments, its working
// directory and the launch-context file it was given; and "term" when it
// is asked to end.
inline std::string build_program(const Scratch& dir, const std::string& version, const std::string& records) {
    const std::string src = dir / ("program-" + version + ".c"), path = dir / ("program-" + version);
    write_file(src, R"(#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static char out[4096];
static void term(int s) { (void)s; FILE* f = fopen(out, "a"); fputs("term\n", f); fclose(f); _exit(0); }
int main(int argc, char** argv) {
    char tmp[4200], cwd[4096], buf[8192];
    snprintf(out, sizeof out, "%s/record-%s", RECORDS, VERSION);
    snprintf(tmp, sizeof tmp, "%s.tmp", out);
    signal(SIGTERM, term);
    FILE* f = fopen(tmp, "w");
    fprintf(f, "pid %d\n", (int)getpid());
    for (int i = 1; i < argc; i++) fprintf(f, "arg %s\n", argv[i]);
    fprintf(f, "cwd %s\n", getcwd(cwd, sizeof cwd));
    if (argc > 2) {
        FILE* c = fopen(argv[2], "r");
        size_t n = c ? fread(buf, 1, sizeof buf, c) : 0;
        if (c) fclose(c);
        fprintf(f, "context ");
        fwrite(buf, 1, n, f);
        fprintf(f, "\n");
    }
    fclose(f);
    rename(tmp, out);
    for (;;) pause();
}
)");
    sh("cc -DVERSION='\"" + version + "\"' -DRECORDS='\"" + records + "\"' -o " + quote(path) + " " + quote(src) +
       " 2>&1");
    return path;
}

// One artifact: its bytes and its record.
struct Artifact {
    std::string id, bytes, sha256;
    std::string os = "linux", arch = "x86_64", kind = "desktop";
    std::string extra;  // more members of the record (",\"k\":v")
    std::string record_json() const {
        return "{\"id\":\"" + id + "\",\"kind\":\"" + kind + "\",\"os\":\"" + os + "\",\"arch\":\"" + arch +
               "\",\"sha256\":\"" + sha256 + "\",\"byte_size\":" + std::to_string(bytes.size()) + extra + "}";
    }
};
inline Artifact artifact_of(const std::string& id, const std::string& bytes) {
    Artifact a;
    a.id = id;
    a.bytes = bytes;
    a.sha256 = sha256_hex(bytes);
    return a;
}

// A JSON piece of the artifact from `offset`, `size` bytes long.
inline std::string piece_json(const Artifact& a, size_t offset, size_t size) {
    const size_t end = std::min(a.bytes.size(), offset + size);
    return "{\"encoding\":\"base64\",\"content\":\"" + base64(a.bytes.substr(offset, end - offset)) +
           "\",\"artifact_id\":\"" + a.id + "\",\"offset\":" + std::to_string(offset) +
           ",\"next_offset\":" + std::to_string(end) + ",\"sha256\":\"" + a.sha256 +
           "\",\"done\":" + (end == a.bytes.size() ? "true" : "false") + "}";
}
inline long offset_of(const BackendRequest& r) {
    const size_t q = r.path.find("?offset=");
    return q == std::string::npos ? -1 : std::stol(r.path.substr(q + 8));
}

// The documents of one release, as text; answer_json signs them.
struct Release {
    std::string app = "app1", user = "u1", release = "rel1", version = "1.0.0";
    Artifact artifact;
    std::string grant_expires = "2026-01-02T05:00:00Z";
    std::string requires_backend = "true";  // JSON; empty: the member is left out
    std::string schema = "";                 // JSON of schema_version; empty: left out
    std::string release_extra;  // more members of the release payload (",\"k\":v")
    std::string grant_extra;    // more members of the launch context
    std::string config_revision = "1";
    std::string api_base_url;  // default: https://<user>.apps.halvex.app/apps/<app>/api
    std::string config_expires = "2026-01-02T06:00:00Z";
    std::string api_major = "1";
    std::string answer_artifact;  // the unsigned artifact of the answer; empty: the signed record
    std::string answer_extra;     // more members of the answer (",\"k\":v")
    bool with_runtime = true;

    std::string release_payload() const {
        return "{\"app_id\":\"" + app + "\",\"release_id\":\"" + release + "\",\"version\":\"" + version + "\"" +
               (requires_backend.empty() ? "" : ",\"requires_backend\":" + requires_backend) +
               (schema.empty() ? "" : ",\"schema_version\":" + schema) +
               ",\"compatibility\":{\"api_major\":1},\"artifacts\":[" + artifact.record_json() + "]" + release_extra +
               "}";
    }
    std::string grant_payload() const {
        return "{\"app_id\":\"" + app + "\",\"user_id\":\"" + user + "\",\"release_id\":\"" + release +
               "\",\"artifact_id\":\"" + artifact.id + "\",\"expires_at\":\"" + grant_expires + "\"" + grant_extra +
               "}";
    }
    std::string config_fields() const {
        const std::string url =
            api_base_url.empty() ? "https://" + user + ".apps.halvex.app/apps/" + app + "/api" : api_base_url;
        return "\"app_id\":\"" + app + "\",\"deployment_id\":\"dep1\",\"config_revision\":" + config_revision +
               ",\"api_base_url\":" + json(S(url)) + ",\"expires_at\":\"" + config_expires +
               "\",\"compatibility\":{\"api_major\":" + api_major + "}";
    }
    std::string runtime_config(const Signer& s) const {
        return "{\"signed_config\":" + s.envelope("{" + config_fields() + "}") + "," + config_fields() + "}";
    }
    // The ready answer of a launch ticket.
    std::string answer_json(const Signer& s) const {
        return "{\"state\":\"ready\",\"signed_release\":" + s.envelope(release_payload()) +
               ",\"launch_context\":" + s.envelope(grant_payload()) +
               ",\"artifact\":" + (answer_artifact.empty() ? artifact.record_json() : answer_artifact) +
               (with_runtime ? ",\"runtime_config\":" + runtime_config(s) : std::string()) +
               ",\"download_url\":\"/api/v1/artifacts/" + artifact.id + "/download\",\"ticket\":\"dl-ticket-" +
               artifact.id + "\"" + answer_extra + "}";
    }
};

// The build settings a test runs under: this machine's platform (so a
// started process can be recognised here) and the test key as the one
// trusted key.
struct BuildUnder {
    explicit BuildUnder(const Signer& signer, const char* platform = "linux") : keys(signer.key_set()) {
        auto& b = halvex::app::build_settings();
        saved = b;
        b.platform = platform;
        b.trusted_keys = keys.c_str();
    }
    ~BuildUnder() { halvex::app::build_settings() = saved; }
    std::string keys;
    halvex::app::BuildSettings saved{};
};

// The notices the launcher showed, in order.
inline std::vector<std::string>& notices() {
    static std::vector<std::string> n;
    return n;
}
inline Pval record_notice(Pval text_value) {
    notices().push_back(text(tavun_strval(text_value)));
    return tavun_pval_null();
}

// The launcher as the desktop controller holds it.
class Desk {
public:
    explicit Desk(Client& client, const std::string& token = "session-1") : client_(client) {
#if defined(__SANITIZE_ADDRESS__)
        // The harness runs without the collector, so the tables the launcher
        // replaces on every copy-on-write write (and their entry storage)
        // are never freed here; in the program the collector frees them.
        // The leak checker would report each one left over at exit.
        __lsan_disable();
#endif
        static bool registered = false;
        if (!registered) {
            launcher::register_launcher_classes();
            tavun::compiled::register_function("launcher_test_notice", record_notice, 1);
            registered = true;
        }
        notices().clear();
        api_ = halvex::api::api_client_new(client.config());
        tavun_gc_roots_static(&api_);
        halvex::api::async_api_reset(api_, S(token));
        launcher_ = launcher::launcher_new(client.config(), api_, tavun_pval_null());
        tavun_gc_roots_static(&launcher_);
        notice_ = tavun_closure_new("launcher_test_notice", 20, nullptr, 0);
        tavun_gc_roots_static(&notice_);
    }
    ~Desk() {
        for (int pid : pids()) ::kill(pid, SIGKILL);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    Pval launcher() const { return launcher_; }
    Pval api() const { return api_; }
    Pval notice() const { return notice_; }

    void open(const std::string& app, const std::string& user = "u1", const std::string& name = "应用一") {
        launcher::launcher_open(launcher_, S(app), S(user), S(name), notice_, tavun_pval_null());
    }
    // One period of the controller's timer: the clock moves 50 ms, then the
    // API client's tick, then the launcher's.
    void period() {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        client_.advance(50);
        halvex::api::async_api_tick(api_);
        launcher::launcher_tick(launcher_);
    }
    template <class F>
    bool run_until(F&& done, int64_t ms = 60000) {
        for (int64_t t = 0; t < ms; t += 50) {
            if (done()) return true;
            period();
        }
        return done();
    }
    // A table of the launcher (for the checks of its state).
    Pval table(uint32_t slot) const { return tavun_object_get_prop(launcher_.payload, launcher_.tag, slot); }
    std::string table_json(uint32_t slot) const { return json(table(slot)); }
    bool has(uint32_t slot, const std::string& app) const {
        return tavun_array_key_exists(S(app), table(slot));
    }
    void set(uint32_t slot, Pval value) { tavun_object_set_prop(launcher_.payload, launcher_.tag, slot, value); }
    std::vector<int>& pids() { return pids_; }

private:
    Client& client_;
    Pval api_{}, launcher_{}, notice_{};
    std::vector<int> pids_;
};

// The test wall clock in whole seconds.
inline int64_t now_s() { return static_cast<int64_t>(tavun_time().payload); }

}  // namespace launcher_test
