// Artifact downloads, the signed envelopes they renew tickets with and the
// file digest they end with: JSON pieces and byte ranges against the
// scripted backend (drops, 503s, 429s, expired tickets, replies that are not
// the range asked for), byte ranges against a real nginx (its 206 replies
// are the oracle for ranges, beside `curl -r`), sha256sum for every finished
// file, and openssl for the signatures. The pauses between attempts go to
// an injected sleep, so the retry schedule is checked without waiting.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>

#include "api_test.h"
#include "support/nginx.h"

using namespace api_test;
namespace api = halvex::api;
namespace apps = halvex::apps;

namespace {

// Pauses asked for, in milliseconds and in order. SetUp empties it for each test, and a test that
// checks a second job's schedule clears it in between, so the two do not run together.
std::vector<int64_t> g_waits;
void record_wait(int64_t ms) { g_waits.push_back(ms); }

// Returns what the command prints on standard output. The exit status is dropped, so a command
// that fails shows up as empty or wrong text in the comparison that uses it. Callers put paths in
// single quotes.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
// A file that cannot be opened reads as empty. Tests that care whether a file is there at all ask
// std::filesystem::exists as well.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// sha256sum prints the digest, then the file name. The first 64 characters are the digest in hex.
std::string sha256sum(const std::string& path) { return sh("sha256sum '" + path + "'").substr(0, 64); }
// Leaves its input behind as "digest-input" in the scratch folder, which is why the checks for
// leftover files have to allow for that name.
std::string sha256_of(const std::string& bytes, const Scratch& dir) {
    write_file(dir / "digest-input", bytes);
    return sha256sum(dir / "digest-input");
}
// The same seed gives the same bytes on each run, so a failure can be repeated. Tests that need
// two different artifacts pass different seeds.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}
std::string base64(const std::string& bytes) { return text(tavun_base64_encode(S(bytes))); }
// The mask drops the file type bits, so the result compares directly with a mode such as 0500. A
// missing file gives -1, which no mode equals.
int mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
// The names in a folder besides `keep`.
std::vector<std::string> leftovers(const std::string& dir, const std::string& keep) {
    std::vector<std::string> out;
    // Directory order is unspecified, so callers either compare with a list of one name or look at
    // each name by itself.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != keep) out.push_back(e.path().filename());
    return out;
}

// What a call wrote to standard error (error_log writes to fd 2).
template <class F>
std::string stderr_of(F&& f) {
    // Text already buffered belongs to the real standard error and must leave before fd 2 is
    // pointed at the temporary file.
    std::fflush(stderr);
    char tmpl[] = "/tmp/halvex_stderr_XXXXXX";
    int fd = mkstemp(tmpl);
    int saved = dup(2);
    dup2(fd, 2);
    // fd 2 is put back after this call, so f has to return normally. Until then the whole process
    // writes its standard error to the temporary file, other threads included.
    f();
    // Flushed again before fd 2 is restored. Otherwise buffered text from f would go to the real
    // standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    std::string out = read_file(tmpl);
    ::unlink(tmpl);
    return out;
}

// A call's result record as JSON, or the message of what it threw.
template <class F>
std::string outcome(F&& call) {
    // Declared before the try so that both branches can fill it. A throw skips the destructors of
    // temporaries made inside the call, so callers build arguments that own memory beforehand.
    std::string got;
    Try t;
    TAVUN_TRY(t) {
        got = json(call());
        t.close();
    } else {
        got = text(tavun_exception_get_message(t.caught()));
    }
    return got;
}

// An artifact the backend serves: its bytes, id and digest.
struct Artifact {
    std::string id = "art-1";
    std::string bytes;
    std::string sha256;
    std::string record_json() const {
        // The order id, byte_size, sha256 matters. A renewed build is compared with the job's
        // record in order, and the renewal test shows the same three values in another order being
        // refused.
        return "{\"id\":\"" + id + "\",\"byte_size\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" + sha256 +
               "\"}";
    }
    std::string path() const { return "/api/v1/artifacts/" + id + "/download"; }
};

// The offset a piece request asks for, or -1.
long offset_of(const BackendRequest& r) {
    // "?offset=" is 8 characters long, so the number starts at q + 8, and stol stops at the first
    // character that is not a digit.
    const size_t q = r.path.find("?offset=");
    return q == std::string::npos ? -1 : std::stol(r.path.substr(q + 8));
}

// A JSON piece of the artifact from `offset`, `size` bytes long.
std::string piece_json(const Artifact& a, size_t offset, size_t size) {
    // Clamped to the artifact's end. With 1000 bytes, offset 900 and size 300, end is 1000, the
    // piece holds 100 bytes, and done is true.
    const size_t end = std::min(a.bytes.size(), offset + size);
    // sha256 is the digest of the whole artifact, repeated in each piece, not the digest of the
    // piece's own bytes.
    return "{\"encoding\":\"base64\",\"content\":\"" + base64(a.bytes.substr(offset, end - offset)) +
           "\",\"artifact_id\":\"" + a.id + "\",\"offset\":" + std::to_string(offset) +
           ",\"next_offset\":" + std::to_string(end) + ",\"sha256\":\"" + a.sha256 +
           "\",\"done\":" + (end == a.bytes.size() ? "true" : "false") + "}";
}

// The 206 reply to a byte-range request of the artifact, as nginx sends it.
BackendReply range_reply(const Artifact& a, const BackendRequest& r) {
    // For "bytes=200-499" the equals sign is at 5 and the dash at 9, giving from 200 and to 499.
    // Both ends are included, so the body is 499 - 200 + 1 = 300 bytes. The request must name both
    // ends, or stoul throws.
    const std::string range = r.header("range");
    const size_t eq = range.find('='), dash = range.find('-');
    const size_t from = std::stoul(range.substr(eq + 1, dash - eq - 1)), to = std::stoul(range.substr(dash + 1));
    BackendReply reply{206, a.bytes.substr(from, to - from + 1)};
    reply.content_type = "application/octet-stream";
    // The total after the slash is the artifact's full size, not the length of this body. The text
    // brings its own CRLF line end.
    reply.extra_headers = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                          std::to_string(a.bytes.size()) + "\r\n";
    return reply;
}

// Gives each test a scratch folder of its own and a sleep that records the pause and returns at
// once. TearDown takes the recorder out again, so later suites do not write to g_waits.
class Downloads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_all(); }
    void SetUp() override {
        g_waits.clear();
        api::set_sleep(record_wait);
    }
    void TearDown() override { api::set_sleep(nullptr); }

    // The expected digest comes from sha256sum rather than from the code under test, so a fault in
    // the program's own hashing cannot hide itself.
    Artifact artifact(size_t size, unsigned seed = 1) {
        Artifact a;
        a.bytes = random_bytes(size, seed);
        a.sha256 = sha256_of(a.bytes, dir_);
        return a;
    }
    // A download job for the artifact: JSON members given, origin set.
    Pval job(const std::string& origin, const Artifact& a, const std::string& members = "") {
        // `members` is spliced in as the last members of the object, so it is written without a
        // leading comma or outer braces. Tests that need another token replace it in the finished
        // array.
        std::string j = "{\"method\":\"GET\",\"path\":\"" + a.path() + "\",\"token\":\"ticket-1\",\"destination\":\"" +
                        dest() + "\",\"artifact\":" + a.record_json();
        if (!members.empty()) j += "," + members;
        j += "}";
        return tavun_array_set(J(j), S("origin"), S(origin));
    }
    // There is no try here, unlike in outcome(), so a job is expected to report its failures in
    // the result record and not by throwing.
    std::string run(Pval job) { return json(api::artifact_download_run(job)); }
    std::string dest() const { return dir_ / "app.bin"; }

    Scratch dir_;
};

// Compared as whole text, so a success record with one more member would fail the tests.
const std::string OK = "{\"ok\":true}";
// The message goes in unescaped. It must therefore hold nothing JSON would escape, and the match
// also needs json() to leave non-ASCII characters as they are.
std::string failed(const std::string& message) { return "{\"ok\":false,\"message\":\"" + message + "\"}"; }

}  // namespace

// ---- JSON pieces ----

TEST_F(Downloads, JsonPiecesCompleteThroughDropsBusyAndRateLimits) {
    const Artifact a = artifact(1000);
    std::mutex m;
    // Counts requests over the whole job, retries included, so each scripted failure falls on a
    // known offset: requests 1 and 2 at offset 0, request 4 at offset 300.
    int served = 0;
    // The first request is dropped, the second answered 503, the fourth 429;
    // every other is the piece of 300 bytes at the asked offset.
    ScriptedBackend b([&](const BackendRequest& r) {
        std::lock_guard<std::mutex> g(m);
        const int n = ++served;
        if (n == 1) return BackendReply::dropped();
        if (n == 2) return BackendReply::refusal(503, "\"busy\"", "later");
        if (n == 4) return BackendReply::refusal(429, "\"slow_down\"", "later");
        return BackendReply::ok(piece_json(a, static_cast<size_t>(offset_of(r)), 300));
    });
    std::string log = stderr_of([&] { EXPECT_EQ(run(job(b.origin(), a)), OK); });
    EXPECT_EQ(read_file(dest()), a.bytes);
    EXPECT_EQ(sha256sum(dest()), a.sha256);
    // The owner may read and execute the finished program but not write to it.
    EXPECT_EQ(mode_of(dest()), 0500);
    // "digest-input" comes from the fixture's own hashing. Any other name would be a partial file
    // the job left behind.
    EXPECT_TRUE(leftovers(dir_.path(), "app.bin").empty() || leftovers(dir_.path(), "app.bin") ==
                                                                   std::vector<std::string>{"digest-input"});
    // The two failures at offset 0 wait 250 and then 500 ms. The piece that follows resets the
    // count, so the failure at offset 300 starts again at 250.
    EXPECT_EQ(g_waits, (std::vector<int64_t>{250, 500, 250}));
    // Only the dropped connection has a transport error number. A reply that arrived with an HTTP
    // status logs errno=0 and the code from its body.
    EXPECT_EQ(log,
              "Artifact download offset=0 attempt=1 code=network_unknown errno=52\n"
              "Artifact download offset=0 attempt=2 code=busy errno=0\n"
              "Artifact download offset=300 attempt=1 code=slow_down errno=0\n");
    std::vector<long> offsets;
    for (const auto& r : b.requests()) {
        offsets.push_back(offset_of(r));
        EXPECT_EQ(r.header("authorization"), "Bearer ticket-1");
    }
    // Offset 0 is asked three times and 300 twice because a retry repeats the offset that failed.
    // The piece at 900 holds the last 100 bytes.
    EXPECT_EQ(offsets, (std::vector<long>{0, 0, 0, 300, 300, 600, 900}));
}

TEST_F(Downloads, EveryJsonPieceIsCheckedBeforeItIsWritten) {
    const Artifact a = artifact(700);
    // One piece holds all 700 bytes, so next_offset is 700, done is true, and a single changed
    // member is enough to make it wrong.
    const std::string good = piece_json(a, 0, 700);
    // Changes the first match only. `from` must occur in the piece, since replace throws at npos.
    // The opening quote in "\"offset\":0" keeps it from matching inside next_offset.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string p = good;
        p.replace(p.find(from), from.size(), to);
        return p;
    };
    const std::string verify = "下载文件校验失败", length = "下载文件长度不一致";
    struct Case {
        const char* label;
        std::string piece;
        std::string message;
    };
    // Apart from the empty piece, each case spoils one member of a valid piece. The last has all
    // 700 bytes and passes the piece checks, so it is the disagreement about the end that gives
    // the length message.
    const Case cases[] = {
        {"encoding other than base64", with("\"base64\"", "\"hex\""), verify},
        {"empty piece", "{\"encoding\":\"base64\",\"content\":\"\",\"artifact_id\":\"art-1\",\"offset\":0,"
                        "\"next_offset\":0,\"sha256\":\"" + a.sha256 + "\",\"done\":false}", verify},
        {"offset as text", with("\"offset\":0", "\"offset\":\"0\""), verify},
        {"next offset off by one", with("\"next_offset\":700", "\"next_offset\":699"), verify},
        {"another artifact id", with("\"artifact_id\":\"art-1\"", "\"artifact_id\":\"art-2\""), verify},
        {"the piece's own digest", with(a.sha256, std::string(64, 'a')), verify},
        {"last piece not done", with("\"done\":true", "\"done\":false"), length},
    };
    for (const Case& c : cases) {
        ScriptedBackend b([&](const BackendRequest&) { return BackendReply::ok(c.piece); });
        // Written afresh for each case, so the check below shows that a refused download leaves
        // the installed file untouched.
        write_file(dest(), "installed");
        EXPECT_EQ(run(job(b.origin(), a)), failed(c.message)) << c.label;
        EXPECT_EQ(read_file(dest()), "installed") << c.label;
        // Looks for ".part." in the names, so the fixture's "digest-input" does not count as a
        // leftover.
        for (const auto& name : leftovers(dir_.path(), "app.bin"))
            EXPECT_EQ(name.find(".part."), std::string::npos) << c.label << ": " << name;
    }
    // A piece that would end past the artifact, and an early piece marked done.
    const Artifact two = artifact(1000, 2);
    ScriptedBackend past([&](const BackendRequest& r) {
        const long off = offset_of(r);
        std::string p = piece_json(two, static_cast<size_t>(off), 600);
        // The first piece, 0 to 600, is good. This one agrees with itself, 600 + 500 = 1100, so it
        // is the artifact's size of 1000 that shows it to be wrong.
        if (off == 600) p = "{\"encoding\":\"base64\",\"content\":\"" + base64(std::string(500, 'x')) +
                            "\",\"artifact_id\":\"art-1\",\"offset\":600,\"next_offset\":1100,\"sha256\":\"" +
                            two.sha256 + "\",\"done\":true}";
        return BackendReply::ok(p);
    });
    EXPECT_EQ(run(job(past.origin(), two)), failed(verify));
    ScriptedBackend early([&](const BackendRequest& r) {
        std::string p = piece_json(two, static_cast<size_t>(offset_of(r)), 600);
        // "\"done\":false" is 12 characters long. The first piece ends at 600 of 1000 bytes, so
        // marking it done claims an end that the size contradicts.
        const size_t d = p.find("\"done\":false");
        if (d != std::string::npos) p.replace(d, 12, "\"done\":true");
        return BackendReply::ok(p);
    });
    EXPECT_EQ(run(job(early.origin(), two)), failed(length));
    // A single request shows that a failed check ends the job, while a connection failure would
    // have been tried again.
    EXPECT_EQ(early.requests().size(), 1u);
}

TEST_F(Downloads, PieceSizeLimitAndTheEmptyArtifact) {
    // Exactly 512 KiB in one piece is taken; one byte more is refused.
    for (size_t size : {size_t{524288}, size_t{524289}}) {
        const Artifact a = artifact(size, 3);
        // Offsets, id and digest are right for both sizes, so the size alone decides. Both encode
        // to 699052 base64 characters, which also keeps the answers under the 1 MiB cap on a piece
        // answer.
        ScriptedBackend b([&](const BackendRequest&) { return BackendReply::ok(piece_json(a, 0, size)); });
        EXPECT_EQ(run(job(b.origin(), a)), size == 524288 ? OK : failed("下载文件校验失败")) << size;
        ::unlink(dest().c_str());
    }
    // An empty artifact needs no request: its digest alone decides.
    ScriptedBackend none([](const BackendRequest&) { return BackendReply::ok(); });
    Artifact empty = artifact(0);
    EXPECT_EQ(run(job(none.origin(), empty)), OK);
    EXPECT_EQ(read_file(dest()), "");
    // With no bytes to fetch, a wrong digest still has to fail the job, so the final check may not
    // be skipped for size 0.
    empty.sha256 = std::string(64, '0');
    EXPECT_EQ(run(job(none.origin(), empty)), failed("下载文件校验失败"));
    EXPECT_TRUE(none.requests().empty());
}

TEST_F(Downloads, RetriesEndAfterTheEleventhFailureAndOtherFailuresComeBackAtOnce) {
    const Artifact a = artifact(100);
    ScriptedBackend down([](const BackendRequest&) { return BackendReply::dropped(); });
    std::string log = stderr_of([&] { EXPECT_EQ(run(job(down.origin(), a)), failed("下载连接失败，已重试10次，请重新导出")); });
    EXPECT_EQ(down.requests().size(), 11u);
    // Eleven failures have ten pauses between them, since the last is followed by none. The pause
    // doubles from 250 to 2000 ms, and the next doubling, 4000, is held at 3000.
    EXPECT_EQ(g_waits, (std::vector<int64_t>{250, 500, 1000, 2000, 3000, 3000, 3000, 3000, 3000, 3000}));
    // The failure that ends the job is logged too, although no retry follows it.
    EXPECT_NE(log.find("attempt=11 code=network_unknown errno=52\n"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dest()));

    // Emptied so that the check for no waits below sees this second job alone.
    g_waits.clear();
    ScriptedBackend gone([](const BackendRequest&) { return BackendReply::refusal(404, "42", "没有这个文件"); });
    log = stderr_of([&] {
        // The backend sends its code as the JSON number 42 and the record carries it as the text
        // "42", while the message passes through unchanged.
        EXPECT_EQ(run(job(gone.origin(), a)), "{\"ok\":false,\"code\":\"42\",\"message\":\"没有这个文件\"}");
    });
    EXPECT_EQ(gone.requests().size(), 1u);
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_TRUE(g_waits.empty());
    // An expired ticket on a job that cannot renew it is an ordinary failure.
    ScriptedBackend expired(
        [](const BackendRequest&) { return BackendReply::refusal(401, "\"invalid_launch_ticket\"", "过期"); });
    // export_request is present but null, which counts the same as having no way to renew.
    EXPECT_EQ(run(job(expired.origin(), a, "\"export_request\":null")),
              "{\"ok\":false,\"code\":\"invalid_launch_ticket\",\"message\":\"过期\"}");
    EXPECT_EQ(expired.requests().size(), 1u);
}

// ---- ticket renewal through a verified re-export ----

namespace {

// An RSA key made by openssl and envelopes signed with it.
struct Signer {
    // Keeps a reference to the folder, so the folder must outlive the signer. Each signer makes a
    // new key pair, and the public half is derived from the private one so that the two belong
    // together.
    explicit Signer(const Scratch& dir) : dir_(dir) {
        sh("openssl genrsa -out '" + dir_ / "key.pem" + "' 2048 2>/dev/null && openssl rsa -in '" + dir_ / "key.pem" +
           "' -pubout -out '" + dir_ / "pub.pem" + "' 2>/dev/null");
    }
    std::string public_pem() const { return read_file(dir_ / "pub.pem"); }
    // The envelope JSON of a payload JSON text.
    std::string envelope(const std::string& payload_json, const std::string& key_id = "k1") const {
        // The signature covers this base64 text, not the JSON inside it. A verifier must therefore
        // check the text as received, before decoding it.
        const std::string payload = base64(payload_json);
        write_file(dir_ / "payload", payload);
        sh("openssl dgst -sha256 -sign '" + dir_ / "key.pem" + "' -out '" + dir_ / "sig" + "' '" + dir_ / "payload" +
           "'");
        return "{\"key_id\":\"" + key_id + "\",\"payload\":\"" + payload + "\",\"signature\":\"" +
               base64(read_file(dir_ / "sig")) + "\",\"algorithm\":\"RS256\"}";
    }
    const Scratch& dir_;
};

}  // namespace

TEST_F(Downloads, AnExpiredTicketIsRenewedByAVerifiedReexport) {
    REQUIRE_TOOL("openssl");
    Signer signer(dir_);
    const Artifact a = artifact(600);
    // A renewal is held against the job: release_id with its release_id, scope_app_id with its
    // app_id, and the artifact record with the record it started from.
    const std::string build = "{\"release_id\":\"r1\",\"scope_app_id\":\"app9\",\"artifact\":" + a.record_json() + "}";
    std::mutex m;
    std::string current_ticket = "ticket-1";
    std::vector<std::string> export_keys;
    ScriptedBackend b([&](const BackendRequest& r) {
        // Held for the whole handler. It covers the ticket and the key list, and also the signer,
        // whose payload and signature files have fixed names.
        std::lock_guard<std::mutex> g(m);
        if (r.method == "POST") {
            export_keys.push_back(r.header("idempotency-key"));
            // The key was added just before, so the first export hands out ticket-2 and the second
            // ticket-3. Earlier tickets stop working at once.
            current_ticket = "ticket-" + std::to_string(export_keys.size() + 1);
            return BackendReply::ok("{\"ticket\":\"" + current_ticket + "\",\"download_url\":\"" + a.path() +
                                    "\",\"signed_build\":" + signer.envelope(build) + "}");
        }
        // Refuses an old ticket, and also offset 300 until a second export has been made. This
        // forces one renewal at the first piece and another in the middle of the file, after a
        // piece has already been written.
        if (r.header("authorization") != "Bearer " + current_ticket || (offset_of(r) == 300 && export_keys.size() < 2))
            return BackendReply::refusal(401, "\"invalid_launch_ticket\"", "expired");
        return BackendReply::ok(piece_json(a, static_cast<size_t>(offset_of(r)), 300));
    });
    // A PEM text holds line breaks, so it goes through json() to become a valid JSON string.
    const std::string keys = "{\"k1\":" + std::string(json(S(signer.public_pem()))) + "}";
    const auto members_for = [&](const std::string& origin) {
        return "\"export_request\":{\"origin\":\"" + origin +
               "\",\"method\":\"POST\",\"path\":\"/api/v1/releases/r1/exports\",\"body\":{\"t\":1},"
               "\"token\":\"session\",\"idempotency_key\":\"first-key\"},\"public_keys\":" + keys +
               ",\"release_id\":\"r1\",\"app_id\":\"app9\"";
    };
    Pval j = job(b.origin(), a, members_for(b.origin()));
    // The backend starts out accepting ticket-1, so this token makes the very first request fail
    // as expired.
    j = tavun_array_set(j, S("token"), S("stale"));
    std::string log = stderr_of([&] { EXPECT_EQ(run(j), OK); });
    EXPECT_EQ(read_file(dest()), a.bytes);
    // The first export replays the job's key; the next carries the fresh
    // 32-digit key the renewal made.
    ASSERT_EQ(export_keys.size(), 2u);
    EXPECT_EQ(export_keys[0], "first-key");
    EXPECT_EQ(export_keys[1].size(), 32u);
    EXPECT_NE(export_keys[1], "first-key");
    EXPECT_EQ(log,
              "Artifact download offset=0 attempt=1 code=invalid_launch_ticket errno=0\n"
              "Artifact download offset=300 attempt=1 code=invalid_launch_ticket errno=0\n");
    // Each renewal counts as a first attempt with a 250 ms pause, because the piece fetched
    // between the two resets the count.
    EXPECT_EQ(g_waits, (std::vector<int64_t>{250, 250}));

    // A renewed build that names another release, or a reordered artifact
    // record, ends the job.
    for (const std::string& other :
         {std::string("{\"release_id\":\"r2\",\"scope_app_id\":\"app9\",\"artifact\":") + a.record_json() + "}",
          "{\"release_id\":\"r1\",\"scope_app_id\":\"app9\",\"artifact\":{\"byte_size\":600,\"id\":\"art-1\",\"sha256\":\"" +
              a.sha256 + "\"}}"}) {
        // Refuses all downloads, so the job depends on its first renewal. That envelope is
        // correctly signed in both cases, and what ends the job is the comparison of its content
        // with the job.
        ScriptedBackend changed([&](const BackendRequest& r) {
            if (r.method == "POST")
                return BackendReply::ok("{\"ticket\":\"t\",\"download_url\":\"" + a.path() + "\",\"signed_build\":" +
                                        signer.envelope(other) + "}");
            return BackendReply::refusal(401, "\"invalid_launch_ticket\"", "expired");
        });
        Pval cj = job(changed.origin(), a, members_for(changed.origin()));
        // The expired ticket is logged before the renewal is judged, so the log is not empty even
        // though the job then ends.
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(run(cj), failed("安装包已变更，请重新导出")); }).empty(), false);
    }
}

// ---- byte ranges ----

TEST_F(Downloads, ByteRangesFromNginxMatchCurlAndFinishTheFile) {
    REQUIRE_TOOL("/usr/sbin/nginx");
    REQUIRE_TOOL("curl");
    // With no types listed, nginx sends each file as application/octet-stream, the type a range
    // reply must have to be accepted.
    testsupport::Nginx nginx({"  types { }\n  default_type application/octet-stream;", "", ""});
    ASSERT_TRUE(nginx.ready());
    // 16 MiB and a little more: two ranges, the second short.
    const Artifact a = artifact(16777216 + 4096, 4);
    // The file lies under the same path the client asks for. nginx leaves the query out when it
    // looks up a file, so "?format=binary" does not matter.
    std::filesystem::create_directories(nginx.www() + "/api/v1/artifacts/" + a.id);
    write_file(nginx.www() + a.path(), a.bytes);
    // Readable by all, because nginx workers may run as another user than the test.
    chmod((nginx.www() + a.path()).c_str(), 0644);

    // One range of a small artifact by hand beside curl -r: the same bytes
    // land in the file.
    Artifact small = artifact(500, 10);
    small.id = "small";
    std::filesystem::create_directories(nginx.www() + "/api/v1/artifacts/small");
    write_file(nginx.www() + small.path(), small.bytes);
    chmod((nginx.www() + small.path()).c_str(), 0644);
    write_file(dir_ / "curl-range", "");
    // curl's range includes both ends, so 200-499 is 300 bytes, the rest of the 500-byte file.
    sh("curl -s -r 200-499 -o '" + dir_ / "curl-range" + "' '" + nginx.url(small.path()) + "?format=binary'");
    EXPECT_EQ(read_file(dir_ / "curl-range"), small.bytes.substr(200));
    const std::string request = "{\"path\":\"" + small.path() + "\",\"token\":\"t\",\"artifact\":{\"byte_size\":500}}";
    Pval req = tavun_array_set(J(request), S("origin"), S(nginx.origin()));
    std::string file = dir_ / "range-out";
    write_file(file, small.bytes.substr(0, 200));
    // "r+b" opens for writing without cutting the file, so the first 200 bytes stay. The seek to
    // the end (whence 2) puts the position at 200, the offset passed to the call.
    Pval stream = tavun_fn_fopen(S(file), S("r+b"));
    tavun_fn_fseek(stream, tavun_pval_int(0), tavun_pval_int(2));
    Pval range = api::package_range_new();
    EXPECT_EQ(outcome([&] { return api::package_range_receive(range, req, stream, tavun_pval_int(200)); }), OK);
    // Closed before the file is read back, so that buffered writes have reached it.
    tavun_fn_fclose(stream);
    EXPECT_EQ(read_file(file).substr(200), read_file(dir_ / "curl-range"));

    const std::string part = dir_ / "app.bin.part";
    // "binary" selects byte ranges instead of JSON pieces, and "part" names the partial file. The
    // 16 MiB split gives 0-16777215 and then 16777216-16781311.
    EXPECT_EQ(run(job(nginx.origin(), a, "\"binary\":true,\"part\":\"" + part + "\"")), OK);
    EXPECT_EQ(sha256sum(dest()), a.sha256);
    EXPECT_EQ(mode_of(dest()), 0500);
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(Downloads, ByteRangeRepliesThatAreNotTheRangeAreRefused) {
    const Artifact a = artifact(500, 5);
    struct Case {
        const char* label;
        std::function<BackendReply(const BackendRequest&)> reply;
        std::string result;   // the receive record, or the exception's message
        std::string written;  // what the file holds after the call
    };
    const auto good = [&](const BackendRequest& r) { return range_reply(a, r); };
    const std::string range_refused = "安装包下载范围校验失败";
    const std::string tail = a.bytes.substr(200);
    const Case cases[] = {
        {"the range asked for", good, OK, tail},
        {"header names in lower case, type in mixed case",
         [&](const BackendRequest& r) {
             BackendReply p = range_reply(a, r);
             p.content_type = "Application/Octet-Stream";
             // Header names and the media type are compared without regard to case.
             p.extra_headers = "content-range: bytes 200-499/500\r\n";
             return p;
         },
         OK, tail},
        {"an interim answer first",
         [&](const BackendRequest&) {
             BackendReply p;
             // The interim answer has a Content-Range of its own that does not fit the request.
             // Headers must be collected afresh for the final answer, or this good reply would be
             // refused.
             p.wire = "HTTP/1.1 100 Continue\r\nContent-Range: bytes 0-1/2\r\n\r\nHTTP/1.1 206 Partial\r\n"
                      "Content-Type: application/octet-stream\r\nContent-Range: bytes 200-499/500\r\n"
                      "Content-Length: 300\r\nConnection: close\r\n\r\n" + a.bytes.substr(200);
             return p;
         },
         OK, tail},
        {"the whole artifact with 200",
         [&](const BackendRequest&) {
             // A server that ignores the Range header answers like this. Written at offset 200,
             // the whole artifact would spoil the file, so none of it may be written.
             BackendReply p{200, a.bytes};
             p.content_type = "application/octet-stream";
             return p;
         },
         range_refused, ""},
        {"another total",
         [&](const BackendRequest& r) {
             BackendReply p = range_reply(a, r);
             // The range is right but the total is 501 instead of 500, so the reply describes a
             // file of another size than the job's artifact.
             p.extra_headers = "Content-Range: bytes 200-499/501\r\n";
             return p;
         },
         range_refused, ""},
        {"a type with a parameter",
         [&](const BackendRequest& r) {
             BackendReply p = range_reply(a, r);
             p.content_type = "application/octet-stream; q=1";
             return p;
         },
         range_refused, ""},
        {"a space before the colon",
         [&](const BackendRequest& r) {
             BackendReply p = range_reply(a, r);
             // The space makes this a different header name, so the reply counts as having no
             // Content-Range.
             p.extra_headers = "Content-Range : bytes 200-499/500\r\n";
             return p;
         },
         range_refused, ""},
        {"more bytes than asked for",
         [&](const BackendRequest& r) {
             BackendReply p = range_reply(a, r);
             // The body becomes 301 bytes for a range of 300. The file gets nothing, not even the
             // first 300.
             p.body += "!";
             return p;
         },
         range_refused, ""},
        {"a JSON refusal",
         [](const BackendRequest&) { return BackendReply::refusal(404, "\"no_build\"", "没有构建"); },
         "{\"ok\":false,\"status\":404,\"code\":\"no_build\",\"message\":\"没有构建\"}", ""},
        {"an HTML refusal", [](const BackendRequest&) { return BackendReply::raw(503, "<h1>busy</h1>"); },
         "{\"ok\":false,\"status\":503,\"code\":\"download_failed\",\"message\":\"安装包下载失败\"}", ""},
        {"a JSON refusal past 4096 bytes",
         [](const BackendRequest&) {
             // A refusal body past the limit is not read as JSON. Its code "x" is lost and the
             // general code and message take its place, as with HTML.
             return BackendReply::raw(500, "{\"code\":\"x\",\"message\":\"" + std::string(5000, 'm') + "\"}",
                                      "application/json");
         },
         "{\"ok\":false,\"status\":500,\"code\":\"download_failed\",\"message\":\"安装包下载失败\"}", ""},
        {"a cut reply keeps what arrived",
         [&](const BackendRequest& r) {
             BackendReply p = range_reply(a, r);
             // The 120 bytes that arrived stay in the file, so a later request can go on from 320.
             // The record has status 0 even though the reply began as a 206.
             p.cut_body = 120;
             return p;
         },
         "{\"ok\":false,\"status\":0,\"code\":\"network_unknown\",\"transport_errno\":18}", a.bytes.substr(200, 120)},
        {"an empty 206",
         [&](const BackendRequest& r) {
             BackendReply p = range_reply(a, r);
             // No bytes means no progress, so this is reported as a connection failure. The
             // transfer itself ended normally, hence transport_errno 0.
             p.body.clear();
             return p;
         },
         "{\"ok\":false,\"status\":0,\"code\":\"network_unknown\",\"transport_errno\":0}", ""},
    };
    for (const Case& c : cases) {
        ScriptedBackend b([&](const BackendRequest& r) { return c.reply(r); });
        const std::string file = dir_ / "range";
        // The file already holds the first 200 bytes, so the offset of 200 passed below is also
        // where it ends.
        write_file(file, a.bytes.substr(0, 200));
        // Positioned at the end by a seek: an append stream's position
        // reads 0 until its first write, as in PHP.
        Pval req = tavun_array_set(J("{\"path\":\"" + a.path() + "\",\"token\":\"t-1\",\"artifact\":" +
                                     a.record_json() + "}"),
                                   S("origin"), S(b.origin()));
        Pval stream = tavun_fn_fopen(S(file), S("r+b"));
        tavun_fn_fseek(stream, tavun_pval_int(0), tavun_pval_int(2));
        Pval range = api::package_range_new();
        const std::string got =
            outcome([&] { return api::package_range_receive(range, req, stream, tavun_pval_int(200)); });
        tavun_fn_fclose(stream);
        EXPECT_EQ(got, c.result) << c.label;
        // Looks only at what follows the 200 bytes written before the call, so "" means the
        // refused reply added nothing.
        EXPECT_EQ(read_file(file).substr(200), c.written) << c.label;
        const auto requests = b.requests();
        // One call makes one request, whatever comes back. Trying again is left to the job that
        // calls it.
        ASSERT_EQ(requests.size(), 1u) << c.label;
        const BackendRequest& r = requests[0];
        EXPECT_EQ(r.path, a.path() + "?format=binary") << c.label;
        EXPECT_EQ(r.header("range"), "bytes=200-499") << c.label;
        EXPECT_EQ(r.header("authorization"), "Bearer t-1") << c.label;
        EXPECT_EQ(r.header("accept"), "application/octet-stream") << c.label;
        // Asks for the bytes unencoded, because positions in a compressed body would not be
        // positions in the artifact.
        EXPECT_EQ(r.header("accept-encoding"), "identity") << c.label;
    }
}

TEST_F(Downloads, ByteRangeJobsResumeWhereTheFileEnds) {
    const Artifact a = artifact(3000, 6);
    std::mutex m;
    int served = 0;
    // A cut reply (progress: no attempt counted), then a 503 (an attempt and
    // a wait), then the rest.
    ScriptedBackend b([&](const BackendRequest& r) {
        std::lock_guard<std::mutex> g(m);
        const int n = ++served;
        if (n == 2) return BackendReply::refusal(503, "\"busy\"", "later");
        BackendReply p = range_reply(a, r);
        // Sends the first 1000 of the 3000 bytes and then breaks off.
        if (n == 1) p.cut_body = 1000;
        return p;
    });
    const std::string part = dir_ / "app.bin.part";
    std::string log = stderr_of([&] { EXPECT_EQ(run(job(b.origin(), a, "\"binary\":true,\"part\":\"" + part + "\"")), OK); });
    EXPECT_EQ(read_file(dest()), a.bytes);
    std::vector<std::string> ranges;
    for (const auto& r : b.requests()) ranges.push_back(r.header("range"));
    // The second request starts at 1000, where the file ends, not at 0. The 503 adds no bytes, so
    // the third asks for the same range again.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-2999", "bytes=1000-2999", "bytes=1000-2999"}));
    // The cut reply leaves no line here and no pause, since it moved the file forward. The 503 is
    // therefore attempt 1.
    EXPECT_EQ(log, "Artifact download offset=1000 attempt=1 code=busy errno=0\n");
    EXPECT_EQ(g_waits, (std::vector<int64_t>{250}));

    // A reply that is not the range ends the job; the partial file goes.
    ScriptedBackend whole([&](const BackendRequest&) {
        BackendReply p{200, a.bytes};
        p.content_type = "application/octet-stream";
        return p;
    });
    ::unlink(dest().c_str());
    EXPECT_EQ(run(job(whole.origin(), a, "\"binary\":true,\"part\":\"" + part + "\"")), failed("安装包下载范围校验失败"));
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_FALSE(std::filesystem::exists(dest()));
    // A ticket that is not visible ASCII never reaches a header line.
    Pval bad = job(whole.origin(), a, "\"binary\":true,\"part\":\"" + part + "\"");
    // Put into a header as it stands, the line break would end the Authorization line and start
    // another.
    bad = tavun_array_set(bad, S("token"), S("t\r\nX-Evil: 1"));
    // This backend has already served the job above, so the check compares with the count before
    // the call and not with zero.
    const size_t before = whole.requests().size();
    EXPECT_EQ(run(bad), failed("Invalid download ticket"));
    EXPECT_EQ(whole.requests().size(), before);
}

// ---- the partial file and the destination ----

// A partial file already at the path fails the job at once and is
// deleted, so the next attempt starts clean. Departure kept: a file whose
// lock another job holds is a running download's and is left alone
// (deleting it would break that download, an obvious fault).
TEST_F(Downloads, APartialFileOfARunningJobIsLeftAloneAndAStaleOneDeleted) {
    const Artifact a = artifact(400, 7);
    ScriptedBackend b([&](const BackendRequest& r) { return range_reply(a, r); });
    const std::string part = dir_ / "app.bin.part";
    const std::string members = "\"binary\":true,\"part\":\"" + part + "\"";
    // Another job holds the partial file (and its lock): this one fails and
    // leaves it alone.
    write_file(part, "another job's bytes");
    // A flock lock belongs to the open file, not to the process. This separate open therefore
    // blocks the job as another process would, although both run in the test.
    int held = ::open(part.c_str(), O_RDONLY);
    // LOCK_NB makes the test fail at once instead of hanging if the lock cannot be had.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(run(job(b.origin(), a, members)), failed("无法保存交付文件"));
    EXPECT_EQ(read_file(part), "another job's bytes");
    // The partial file is claimed before any request goes out, so a job that cannot have it costs
    // the backend nothing.
    EXPECT_TRUE(b.requests().empty());
    ::close(held);
    // Nobody holds it any more: a leftover, deleted by a job that fails;
    // the next one starts clean.
    EXPECT_EQ(run(job(b.origin(), a, members)), failed("无法保存交付文件"));
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_TRUE(b.requests().empty());
    EXPECT_EQ(run(job(b.origin(), a, members)), OK);
    EXPECT_EQ(read_file(dest()), a.bytes);
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(Downloads, AFailedRenameLeavesTheInstalledFileAsItWas) {
    // The partial file on another file system than the destination: the
    // rename fails (EXDEV) after a verified download.
    const Artifact a = artifact(300, 8);
    ScriptedBackend b([&](const BackendRequest& r) { return range_reply(a, r); });
    write_file(dest(), "installed program");
    // The mode of a finished download, so the installed program is in the state an earlier job
    // would leave it in.
    chmod(dest().c_str(), 0500);
    char tmpl[] = "/dev/shm/halvex_part_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string part = std::string(tmpl) + "/app.bin.part";
    struct stat s1{}, s2{};
    ::stat(tmpl, &s1);
    ::stat(dir_.path().c_str(), &s2);
    // rename works only within one file system. If both folders were on the same one, the rename
    // would succeed and the test would check nothing.
    ASSERT_NE(s1.st_dev, s2.st_dev) << "needs /dev/shm on a file system of its own";
    std::string log = stderr_of([&] {
        EXPECT_EQ(run(job(b.origin(), a, "\"binary\":true,\"part\":\"" + part + "\"")), failed("无法保存交付文件"));
    });
    // The installed file stays, made the owner's to write before the rename.
    EXPECT_EQ(read_file(dest()), "installed program");
    // The mode was changed before the rename was tried and is not put back when it fails, so 0500
    // has become 0600.
    EXPECT_EQ(mode_of(dest()), 0600);
    EXPECT_FALSE(std::filesystem::exists(part));
    ::rmdir(tmpl);
}

// ---- signed envelopes and the file digest ----

TEST_F(Downloads, EnvelopesVerifyOnlyWhatTheKeySigned) {
    REQUIRE_TOOL("openssl");
    Signer signer(dir_);
    const std::string pem = signer.public_pem();
    Pval keys = tavun_array_set(tavun_new_array(), S("k1"), S(pem));
    // By PHP's rules an array key made of digits is stored as an integer, so the text key id "7"
    // has to find this entry too.
    keys = tavun_array_set(keys, S("7"), S(pem));
    Pval envelope_obj = apps::trusted_envelope_new(keys);
    const std::string unverified = "交付签名无法验证，请更新Halvex或联系管理员", invalid = "交付签名内容无效";
    // Captures envelope_obj by reference, so the new key set assigned at the end of the test is
    // the one this then uses.
    const auto verify = [&](Pval envelope) {
        return outcome([&] { return apps::trusted_envelope_verify(envelope_obj, envelope); });
    };
    const std::string good = signer.envelope("{\"release_id\":\"r1\",\"n\":[1,2]}");
    // `from` must occur in the envelope, since replace throws at npos. The signature is not made
    // again, so a changed payload no longer matches it.
    const auto changed = [&](const std::string& from, const std::string& to) {
        std::string e = good;
        e.replace(e.find(from), from.size(), to);
        return J(e);
    };
    struct Case {
        const char* label;
        Pval envelope;
        std::string result;
    };
    const std::string payload = text(tavun_array_get(J(good), S("payload")));
    std::string altered = payload;
    // Swaps one base64 character for another. The text keeps its length and is still valid base64,
    // so it is the signature that gives the change away.
    altered[2] = altered[2] == 'A' ? 'B' : 'A';
    // The two messages mark two stages. Anything wrong up to the signature is unverified, while a
    // payload that is properly signed but does not decode to an object or list, such as 5 or an
    // empty text, is invalid.
    const Case cases[] = {
        {"signed payload", J(good), "{\"release_id\":\"r1\",\"n\":[1,2]}"},
        {"extra fields ignored", changed("\"algorithm\"", "\"extra\":1,\"algorithm\""),
         "{\"release_id\":\"r1\",\"n\":[1,2]}"},
        {"an integer key id", J(signer.envelope("[1,2]", "7")), "[1,2]"},
        {"algorithm in lower case", changed("RS256", "rs256"), unverified},
        {"unknown key id", changed("\"k1\"", "\"k2\""), unverified},
        {"payload altered", changed(payload, altered), unverified},
        {"signature not a string", changed("\"signature\":\"", "\"signature\":5,\"x\":\""), unverified},
        {"signature over the JSON text",
         [&] {
             // A real signature by the right key, but over the JSON instead of its base64 text. It
             // must fail, or the verifier would be checking the wrong bytes.
             write_file(dir_ / "json", "{\"a\":1}");
             sh("openssl dgst -sha256 -sign '" + dir_ / "key.pem" + "' -out '" + dir_ / "sig2" + "' '" + dir_ / "json" + "'");
             return J("{\"key_id\":\"k1\",\"payload\":\"" + base64("{\"a\":1}") + "\",\"signature\":\"" +
                      base64(read_file(dir_ / "sig2")) + "\",\"algorithm\":\"RS256\"}");
         }(),
         unverified},
        {"a number payload", J(signer.envelope("5")), invalid},
        {"an empty payload", J(signer.envelope("")), invalid},
        {"null", tavun_pval_null(), unverified},
        {"empty array", tavun_new_array(), unverified},
    };
    for (const Case& c : cases) EXPECT_EQ(verify(c.envelope), c.result) << c.label;
    Pval none = apps::trusted_envelope_new(tavun_new_array());
    // The good envelope from above is used again, so the missing key is the one thing that can
    // make it fail.
    envelope_obj = none;
    EXPECT_EQ(verify(J(good)), unverified) << "an empty key set";
}

TEST_F(Downloads, FileDigestStreamsTheFile) {
    REQUIRE_TOOL("php");
    // 200000 is no multiple of 4096 or 8192, so reading in blocks of such a size ends with a short
    // one.
    const std::string bytes = random_bytes(200000, 9);
    write_file(dir_ / "f", bytes);
    // Called without a named algorithm, it gives SHA-256, as the comparison shows. The case below
    // names one.
    EXPECT_EQ(text(apps::application_archive_digest(S(dir_ / "f"), Pval{0, 0})), sha256sum(dir_ / "f"));
    // The path reaches PHP as an argument instead of as part of the script, and the single quotes
    // keep the shell from expanding $argv.
    EXPECT_EQ(text(apps::application_archive_digest(S(dir_ / "f"), S("crc32b"))),
              sh("php -r 'echo hash_file(\"crc32b\", $argv[1]);' '" + dir_ / "f" + "'"));
    // The path is made before the call: a throw skips the destructors of
    // temporaries made inside it.
    Pval missing = S(dir_ / "missing");
    // Mutes the warning about the missing file. It has to be ended after the call whether or not
    // that threw, which works because outcome() catches the exception.
    tavun_silence_begin();
    const std::string got = outcome([&] { return apps::application_archive_digest(missing, Pval{0, 0}); });
    tavun_silence_end(tavun_pval_null());
    EXPECT_EQ(got, "Cannot hash file");
}

TEST_F(Downloads, AnAnswerPastItsCapIsRefusedNotHeld) {
    // A piece answer larger than any piece can be is refused as invalid and
    // not retried; the cap is the transport's (1 MiB for pieces by default).
    const Artifact a = artifact(100, 11);
    // Lowered so that an answer of about 8000 bytes is over the cap, without sending a megabyte.
    api::transport_settings().max_piece_answer = 4096;
    ScriptedBackend big([&](const BackendRequest&) {
        // Valid JSON with a 200 status. Read in full it would fail the piece checks with another
        // message, so the one expected below shows that the cap stopped it.
        return BackendReply::ok("{\"pad\":\"" + std::string(8000, 'p') + "\"}");
    });
    EXPECT_EQ(run(job(big.origin(), a)),
              "{\"ok\":false,\"code\":\"invalid_response\",\"message\":\"服务返回无效，请稍后重试\"}");
    EXPECT_EQ(big.requests().size(), 1u);
    EXPECT_TRUE(g_waits.empty());
    // The settings are shared by the whole process, so the defaults are put back for the tests
    // that follow.
    api::transport_settings() = api::TransportSettings{};
}
