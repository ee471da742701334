// Halvex\Client\Model\ArtifactDownload: the body of a download thread.
// run fetches a build artifact piece after piece into a partial file beside
// the destination, checks every piece and then the whole file's SHA-256
// against the signed artifact record, and moves the file into place with
// mode 0500. chunk fetches one piece and absorbs that piece's passing
// failures: it repeats a request that may succeed later with growing
// pauses, and renews an export job's expired ticket through a verified
// re-export of the same build.
//
// Two piece protocols: JSON pieces (base64 in an API envelope, up to
// 512 KiB each, written by run) and byte ranges (PackageRange writes the
// reply into the open file itself).
#include <sys/file.h>

#include <atomic>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "std_lib.h"

namespace halvex::api {

using namespace tavun::std_lib;
using halvex::app::is_false;
using halvex::app::throw_runtime;

namespace {

constexpr int64_t MAX_PIECE = 524288;
constexpr int MAX_ATTEMPT = 10;
constexpr char CANNOT_SAVE[] = "无法保存交付文件";
constexpr char VERIFY_FAILED[] = "下载文件校验失败";
constexpr char LENGTH_MISMATCH[] = "下载文件长度不一致";
constexpr char RETRIES_USED[] = "下载连接失败，已重试10次，请重新导出";
constexpr char BUILD_CHANGED[] = "安装包已变更，请重新导出";

void sleep_thread(int64_t ms) { tavun_thread_sleep(integer(ms)); }
std::atomic<Sleep> g_sleep{&sleep_thread};

Pval member(Pval array, const char* key) { return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent(); }
bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }
// A member, or `fallback` when it is absent or null.
Pval member_or(Pval array, const char* key, Pval fallback) {
    Pval v = member(array, key);
    return present(v) ? v : fallback;
}
// A required member, read plainly: a missing one is null with the
// runtime's warning.
Pval required(Pval array, const char* key) { return tavun_array_get(array, str(key)); }
// A member read as text: missing or null is the empty text.
Pval code_of(Pval result) { return strval(member_or(result, "code", str(""))); }

Pval pair(Pval result, Pval job) {
    Frame<3> f;
    f.enter_with({result, job});
    f[2] = tavun_new_array();
    f[2] = tavun_array_push(f[2], tavun_share(f[0]));
    f[2] = tavun_array_push(f[2], tavun_share(f[1]));
    return f.leave(f[2]);
}

Pval ok_only() { return tavun_array_set(tavun_new_array(), str("ok"), boolean(true)); }

Pval failure_record(Pval code, Pval message) {
    Frame<3> f;
    f.enter_with({code, message});
    f[2] = tavun_new_array();
    f[2] = tavun_array_set(f[2], str("ok"), boolean(false));
    if (type_of(f[0]) != TAVUN_T_ABSENT) f[2] = tavun_array_set(f[2], str("code"), tavun_share(f[0]));
    f[2] = tavun_array_set(f[2], str("message"), tavun_share(f[1]));
    return f.leave(f[2]);
}

// The log line of one failed attempt, through the library's error_log.
void log_attempt(int64_t offset, int attempt, Pval result) {
    Frame<2> f;
    f.enter_with({result});
    Pval errnum = member(f[0], "transport_errno");
    char a[24], b[24];
    f[1] = cat({"Artifact download offset=", decimal(offset, a), " attempt=", decimal(attempt + 1, b), " code="});
    f[1] = tavun_concat(f[1], strval(member_or(f[0], "code", str(""))));
    f[1] = tavun_concat(f[1], str(" errno="));
    f[1] = tavun_concat(f[1], present(errnum) ? strval(errnum) : str("0"));
    call("error_log", {f[1]});
    f.leave();
}

// flock(stream, LOCK_EX | LOCK_NB): whether the lock was taken. (The entry
// returns [would block, result], its by-reference argument first.)
bool try_lock(Pval stream) {
    Frame<1> f;
    f.enter_with({tavun_fn_flock(stream, integer(LOCK_EX | LOCK_NB), absent())});
    const bool taken = truthy(tavun_array_get(f[0], integer(1)));
    return f.leave(boolean(taken)).payload != 0;
}

void silenced_unlink(Pval path) {
    tavun_silence_begin();
    tavun_silence_end(tavun_unlink(path, absent()));
}

// The partial file opened exclusively and locked for this job; false when
// a file already stands at the path. Such a file is deleted, so that the
// next attempt with the same path starts clean, unless another job holds
// its lock: a running download's file is left alone.
Pval open_partial(Pval path) {
    Frame<3> f;
    f.enter_with({path});
    // Not silenced: the failed open's warning goes to the log.
    f[1] = tavun_fn_fopen(f[0], str("xb"));
    if (!is_false(f[1])) {
        if (try_lock(f[1])) return f.leave(f[1]);
        tavun_fn_fclose(f[1]);
        return f.leave(boolean(false));
    }
    if (!truthy(tavun_is_file(f[0]))) return f.leave(boolean(false));
    tavun_silence_begin();
    f[2] = tavun_silence_end(tavun_fn_fopen(f[0], str("rb")));
    if (is_false(f[2])) return f.leave(boolean(false));
    if (try_lock(f[2])) silenced_unlink(f[0]);
    tavun_fn_fclose(f[2]);
    return f.leave(boolean(false));
}

// Renews the job's ticket by sending its export request again. Returns the
// pair to hand back when the renewal ends the call (the export refused),
// null when the call goes on to its wait. The job and the piece request
// are changed in place through their slots.
Pval renew_ticket(Pval* job, Pval* piece) {
    // 0 export request, 1 export result, 2 data, 3 payload, 4 envelope, 5 scratch
    Frame<6> f;
    f.enter();
    f[0] = tavun_share(member(*job, "export_request"));
    f[1] = http_transport_perform(f[0]);
    if (!truthy(member_or(f[1], "ok", boolean(false)))) {
        if (bytes(code_of(f[1])) == "network_unknown") return f.leave(null());
        return f.leave(pair(f[1], *job));
    }
    f[2] = member(f[1], "data");
    f[4] = halvex::apps::trusted_envelope_new(member(*job, "public_keys"));
    f[3] = halvex::apps::trusted_envelope_verify(f[4], member(f[2], "signed_build"));
    const bool same = identical(member_or(f[3], "release_id", str("")), member_or(*job, "release_id", absent())) &&
                      identical(member_or(f[3], "scope_app_id", str("")), member_or(*job, "app_id", absent())) &&
                      identical(member_or(f[3], "artifact", null()), member_or(*job, "artifact", null())) &&
                      identical(member_or(f[2], "download_url", str("")), member_or(*job, "path", absent()));
    if (!same) throw_runtime(BUILD_CHANGED);
    f[5] = member(f[2], "ticket");
    // The job is the caller's too: every write separates it first.
    *job = tavun_array_set_cow(tavun_share(*job), str("token"), f[5]);
    *piece = tavun_array_set_cow(*piece, str("token"), f[5]);
    f[0] = tavun_array_set_cow(f[0], str("idempotency_key"), tavun_fn_bin2hex(tavun_fn_random_bytes(integer(16))));
    *job = tavun_array_set_cow(*job, str("export_request"), f[0]);
    return f.leave(null());
}

}  // namespace

void set_sleep(Sleep sleep) { g_sleep.store(sleep ? sleep : &sleep_thread); }

Pval artifact_download_chunk(Pval job, Pval offset, Pval file) {
    // 0 job, 1 offset, 2 file, 3 piece request, 4 result, 5 range, 6 scratch
    Frame<7> f;
    f.enter_with({job, offset, file});
    char a[24];
    f[6] = strval(member(f[0], "path"));
    f[3] = tavun_array_set_cow(tavun_share(f[0]), str("path"), cat({bytes(f[6]), "?offset=", decimal(intval(f[1]), a)}));
    for (int attempt = 0;; attempt++) {
        const bool binary = truthy(member_or(f[0], "binary", boolean(false)));
        int64_t at = intval(f[1]);
        if (binary) {
            f[6] = tavun_fn_ftell(f[2]);
            at = intval(f[6]);
            f[5] = package_range_new();
            f[4] = package_range_receive(f[5], f[0], f[2], integer(at));
            if (bytes(code_of(f[4])) == "network_unknown" && intval(tavun_fn_ftell(f[2])) > at)
                return f.leave(pair(ok_only(), f[0]));
        } else {
            f[4] = http_transport_perform(f[3]);
        }
        if (truthy(member_or(f[4], "ok", boolean(false)))) return f.leave(pair(f[4], f[0]));
        const std::string_view code = bytes(f[6] = code_of(f[4]));
        const bool renew = code == "invalid_launch_ticket" && present(member(f[0], "export_request"));
        const Pval status = member_or(f[4], "status", integer(0));
        const bool retry = code == "network_unknown" ||
                           (is_int(status) && (int_of(status) == 408 || int_of(status) == 429 ||
                                               int_of(status) == 502 || int_of(status) == 503 || int_of(status) == 504));
        if (!renew && !retry) return f.leave(pair(f[4], f[0]));
        log_attempt(at, attempt, f[4]);
        if (attempt == MAX_ATTEMPT) throw_runtime(RETRIES_USED);
        if (renew) {
            f[6] = renew_ticket(&f[0], &f[3]);
            if (type_of(f[6]) != TAVUN_T_NULL) return f.leave(f[6]);
        }
        g_sleep.load()(std::min<int64_t>(3000, int64_t{250} << std::min(attempt, 4)));
    }
}

Pval artifact_download_run(Pval job) {
    // 0 job, 1 part path, 2 artifact, 3 stream, 4 pair, 5 result, 6 data,
    // 7 piece bytes, 8 scratch, 9 record
    Frame<10> f;
    f.enter_with({job});
    f[1] = member(f[0], "part");
    if (!present(f[1]))
        f[1] = cat({bytes(strval(required(f[0], "destination"))), ".part.",
                    bytes(tavun_fn_bin2hex(tavun_fn_random_bytes(integer(8))))});
    f[1] = strval(f[1]);
    f[3] = null();
    volatile bool opened = false;  // this job's own exclusive open succeeded
    Try t;
    TAVUN_TRY(t) {
        f[2] = required(f[0], "artifact");
        int64_t offset = 0;
        f[3] = open_partial(f[1]);
        if (is_false(f[3])) {
            f[3] = null();
            throw_runtime(CANNOT_SAVE);
        }
        opened = true;
        f[9] = null();
        while (truthy(tavun_lt(integer(offset), tavun_array_get(f[2], str("byte_size"))))) {
            f[4] = artifact_download_chunk(f[0], integer(offset), f[3]);
            f[5] = tavun_array_get(f[4], integer(0));
            f[0] = tavun_array_get(f[4], integer(1));
            if (!truthy(member_or(f[5], "ok", boolean(false)))) {
                f[9] = failure_record(strval(member_or(f[5], "code", str("download_failed"))),
                                      member_or(f[5], "message", str("下载未完成，请重试")));
                break;
            }
            if (truthy(member_or(f[0], "binary", boolean(false)))) {
                offset = intval(tavun_fn_ftell(f[3]));
                continue;
            }
            f[6] = member(f[5], "data");
            f[7] = boolean(false);
            if (identical(member_or(f[6], "encoding", str("")), str("base64")))
                f[7] = tavun_base64_decode(strval(member_or(f[6], "content", str(""))));
            const int64_t len = is_str(f[7]) ? static_cast<int64_t>(bytes(f[7]).size()) : -1;
            const bool good = len >= 1 && len <= MAX_PIECE &&
                              identical(member_or(f[6], "artifact_id", str("")), tavun_array_get(f[2], str("id"))) &&
                              identical(member_or(f[6], "offset", integer(-1)), integer(offset)) &&
                              identical(member_or(f[6], "next_offset", integer(-1)), integer(offset + len)) &&
                              identical(member_or(f[6], "sha256", str("")), tavun_array_get(f[2], str("sha256"))) &&
                              !truthy(tavun_gt(integer(offset + len), tavun_array_get(f[2], str("byte_size"))));
            if (!good) throw_runtime(VERIFY_FAILED);
            offset += len;
            const bool last = identical(integer(offset), tavun_array_get(f[2], str("byte_size")));
            if (!identical(member_or(f[6], "done", boolean(false)), boolean(last))) throw_runtime(LENGTH_MISMATCH);
            while (!bytes(f[7]).empty()) {
                f[8] = tavun_fn_fwrite(f[3], f[7], null());
                if (is_false(f[8]) || intval(f[8]) == 0) throw_runtime(CANNOT_SAVE);
                f[7] = tavun_substr(f[7], f[8], absent());
            }
        }
        if (type_of(f[9]) == TAVUN_T_NULL) {
            tavun_fn_fclose(f[3]);
            f[3] = null();
            f[8] = halvex::apps::application_archive_digest(f[1], str("sha256"));
            if (!truthy(tavun_fn_hash_equals(tavun_array_get(f[2], str("sha256")), f[8])))
                throw_runtime(VERIFY_FAILED);
            // A file already at the destination is made the owner's to write
            // first; the rename then replaces it in one step, and a failed
            // rename leaves it there with that mode.
            f[8] = strval(required(f[0], "destination"));
            if (truthy(tavun_is_file(f[8]))) {
                tavun_silence_begin();
                tavun_silence_end(tavun_fn_chmod(f[8], integer(0600)));
            }
            if (is_false(tavun_fn_rename(f[1], f[8], absent()))) throw_runtime(CANNOT_SAVE);
            tavun_silence_begin();
            tavun_silence_end(tavun_fn_chmod(f[8], integer(0500)));
            f[9] = ok_only();
        }
        t.close();
    } else {
        f[8] = t.caught();
        f[9] = failure_record(absent(), strval(tavun_exception_get_message(f[8])));
    }
    if (type_of(f[3]) != TAVUN_T_NULL && truthy(tavun_fn_is_resource(f[3]))) tavun_fn_fclose(f[3]);
    if (opened && truthy(tavun_is_file(f[1]))) silenced_unlink(f[1]);
    return f.leave(f[9]);
}

}  // namespace halvex::api
