// Halvex\Client\Model\PackageExport: one export of a release as an
// installable package for one target, from the export request through the
// build polling, the adaptation offer and the signed download to the file
// the user saves. Everything runs on the UI thread, driven by API replies,
// UI timers and the dialogs' callbacks; only the transfer runs on a thread
// of its own. Every callback first compares the API client's token with the
// one the export began under and stops silently when they differ; the
// download's polling alone goes on and then deletes the downloaded file.
//
// Ids reach request paths only checked: the release and application ids
// when the export starts (an export with another id ends at once), build
// ids by their own pattern, artifact ids by theirs; the application id in
// the poll's query is percent-encoded as well.
//
// The closures (captured values after the call's arguments):
//   334 export reply (result; export)         335 poll timer (; export, build id)
//   336 poll reply (result; export)           337 adaptation dialog (choice, label; export, profile)
//   338 adaptation reply (result; export)     339 download thread (job)
//   340 download poll (; export, thread, destination, requires signing, size)
//   341 save panel (saved; export, destination, requires signing)
#include <algorithm>
#include <cstring>

#include "app.h"
#include "apps.h"
#include "export.h"
#include "std_lib.h"

namespace halvex::apps {

using namespace tavun::std_lib;
using halvex::app::prop;
using halvex::app::throw_runtime;

namespace {

constexpr char EXPORT_REPLY[] = "__tavun_closure_334";
constexpr char POLL_TIMER[] = "__tavun_closure_335";
constexpr char POLL_REPLY[] = "__tavun_closure_336";
constexpr char ADAPT_DIALOG[] = "__tavun_closure_337";
constexpr char ADAPT_REPLY[] = "__tavun_closure_338";
constexpr char DOWNLOAD_THREAD[] = "__tavun_closure_339";
constexpr char DOWNLOAD_POLL[] = "__tavun_closure_340";
constexpr char SAVE_PANEL[] = "__tavun_closure_341";

constexpr char REQUEST_FAILED[] = "导出请求失败，请重试";
constexpr char BUILD_FAILED[] = "安装包构建失败，请重新导出";
constexpr char ADAPT_FAILED[] = "适配请求失败，请重试";
constexpr char DOWNLOAD_FAILED[] = "安装包下载失败，请重新导出";
constexpr char INVALID_TASK[] = "导出任务无效";
constexpr char MISMATCH[] = "适配信息与所选安装包不匹配，请刷新后重试";
constexpr char SIGNATURE_FAILED[] = "安装包签名校验失败";
constexpr int64_t MAX_PACKAGE_BYTES = 268435456;

// The dialog's buttons: "取消导出" first (0), "同意适配" second (1); Enter
// gives the last button, so it counts as consent, and Escape (-1) declines.
constexpr int64_t CONSENT = 1;
constexpr char CONSENT_LABEL[] = "同意适配";
constexpr char DECLINE_LABEL[] = "取消导出";

using halvex::app::get;
using halvex::app::put;
bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }
Pval member(Pval array, const char* key) { return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent(); }
// A member, with a missing or null one read as the empty string.
Pval member_text(Pval array, const char* key) {
    Pval v = member(array, key);
    return present(v) ? v : str("");
}
using halvex::app::call_static;
using halvex::app::closure;
void call_with(Pval callable, Pval message) { call(callable, {message}); }

// The export's token is still the API client's.
bool same_session(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    const bool same = identical(get(f[0], EXPORT_TOKEN), prop(get(f[0], EXPORT_API), "token"));
    f.leave(null());
    return same;
}
void finish(Pval self, Pval message) { call_with(get(self, EXPORT_FINISH), message); }
bool page_gone(Pval self) {
    Pval page = get(self, EXPORT_PAGE_ACTIVE);
    return present(page) && !truthy(call(page));
}
Pval new_key() { return call("Halvex\\Shared\\AsyncApi::key"); }
// api->request(method, path, body, callback[, key]).
void request(Pval self, Pval method, Pval path, Pval body, Pval callback, Pval key) {
    static TavunMethodSite with_key, without_key;
    Pval api = get(self, EXPORT_API);
    if (is_absent(key)) method_call(without_key, api, str("request"), method, path, body, callback);
    else method_call(with_key, api, str("request"), method, path, body, callback, key);
}
// The target row's field, or the empty string when the format names none.
Pval row_field(Pval row, const char* key) { return member_text(row, key); }

bool matches_hex(std::string_view s, std::string_view prefix, size_t digits) {
    if (s.size() != prefix.size() + digits || s.substr(0, prefix.size()) != prefix) return false;
    for (char c : s.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The default name of the saved package: the cleaned name, the target key
// for desktop packages, the extension.
Pval default_name(Pval self, Pval row) {
    // 0 self, 1 row, 2 name, 3 scratch
    Frame<4> f;
    f.enter_with({self, row});
    f[3] = tavun_fn_preg_replace(str("~[^\\p{L}\\p{N} _.-]+~u"), str("_"), strval(get(f[0], EXPORT_NAME)), absent(),
                                 absent());
    f[3] = is_arr(f[3]) ? tavun_array_get_quiet(f[3], integer(1)) : null();
    f[2] = tavun_trim(strval(f[3]), str(" .-"));
    if (!truthy(f[2])) f[2] = str("app");
    if (identical(row_field(f[1], "kind"), str("desktop_zip")))
        f[2] = cat({bytes(f[2]), "-", bytes(f[3] = strval(get(f[0], EXPORT_FORMAT)))});
    return f.leave(cat({bytes(f[2]), ".", bytes(f[3] = row_field(f[1], "ext"))}));
}

void remove_file(Pval path) {
    if (truthy(tavun_is_file(path))) tavun_unlink(path, absent());
}

}  // namespace

// ---- construction and the code table ----

Pval package_export_initialize(Pval self) {
    for (uint32_t s = 0; s < EXPORT_SLOTS; s++) put(self, s, null());
    put(self, EXPORT_LAST_PERCENT, integer(-1));
    return null();
}

Pval package_export_construct(Pval self, Pval config, Pval api, Pval app, Pval release, Pval format, Pval name,
                              Pval finish_callable, Pval progress, Pval page_active) {
    Frame<10> f;
    f.enter_with({self, config, api, app, release, format, name, finish_callable, or_default(progress, null()),
                  or_default(page_active, null())});
    const uint32_t slots[] = {EXPORT_CONFIG, EXPORT_API,    EXPORT_APP,      EXPORT_RELEASE,     EXPORT_FORMAT,
                              EXPORT_NAME,   EXPORT_FINISH, EXPORT_PROGRESS, EXPORT_PAGE_ACTIVE};
    for (uint32_t i = 0; i < 9; i++) put(f[0], slots[i], f[i + 1]);
    put(f[0], EXPORT_TOKEN, prop(f[2], "token"));
    return f.leave(null());
}

Pval package_export_new(Pval config, Pval api, Pval app, Pval release, Pval format, Pval name, Pval finish_callable,
                        Pval progress, Pval page_active) {
    static const char NAME[] = "Halvex\\Client\\Model\\PackageExport";
    Frame<10> f;
    f.enter_with({config, api, app, release, format, name, finish_callable, progress, page_active});
    f[9] = tavun_new_object(PACKAGE_EXPORT_CLASS, EXPORT_SLOTS, NAME, sizeof NAME - 1);
    tavun_initialize_object(f[9]);
    package_export_construct(f[9], f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
    return f.leave(f[9]);
}

Pval package_export_request_failure(Pval code, Pval fallback) {
    static const std::pair<const char*, const char*> TEXTS[] = {
        {"network_unknown", "连接失败，请检查网络后重试"},
        {"insufficient_balance", "余额不足，请充值后重试"},
        {"build_target_unavailable", "当前平台暂时无法构建，请稍后重试"},
        {"build_toolchain_unavailable", "当前平台暂时无法构建，请稍后重试"},
        {"build_toolchain_changed", "当前平台暂时无法构建，请稍后重试"},
        {"source_release_required", "此版本缺少可导出的源码，请先交付新版本"},
    };
    if (is_str(code))
        for (const auto& [known, text] : TEXTS)
            if (bytes(code) == known) return str(text);
    return fallback;
}

// ---- the export request and the build polling ----

Pval package_export_start(Pval self, Pval retry) {
    // 0 self, 1 retry, 2 path, 3 body, 4 scratch
    Frame<5> f;
    f.enter_with({self, or_default(retry, boolean(true))});
    f[2] = get(f[0], EXPORT_RELEASE);
    // The release id goes into the path and is checked; the application id
    // is sent percent-encoded, in the poll's query and in the adaptation's
    // path.
    if (!is_str(f[2]) || !valid_id(bytes(f[2]))) {
        finish(f[0], str(REQUEST_FAILED));
        return f.leave(null());
    }
    f[2] = cat({"/api/v1/releases/", bytes(f[2]), "/exports"});
    f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], str("format"), get(f[0], EXPORT_FORMAT));
    f[3] = tavun_array_set(f[3], str("retry"), boolean(truthy(f[1])));
    f[4] = new_key();
    request(f[0], str("POST"), f[2], f[3], closure(EXPORT_REPLY, {f[0]}), f[4]);
    return f.leave(null());
}

Pval package_export_receive(Pval self, Pval result, Pval polling) {
    // 0 self, 1 result, 2 polling, 3 data, 4 state, 5 scratch, 6 row
    Frame<7> f;
    f.enter_with({self, result, polling});
    if (!same_session(f[0])) return f.leave(null());
    Try t;
    TAVUN_TRY(t) {
        if (!truthy(member(f[1], "ok"))) {
            f[5] = package_export_request_failure(strval(member_text(f[1], "code")), str(REQUEST_FAILED));
            throw_runtime(bytes(f[5]));
        }
        f[3] = member(f[1], "data");
        f[4] = member(f[3], "state");
        if (identical(f[4], str("ui_adaptation_required"))) {
            package_export_offer_adaptation(f[0], f[3]);
        } else if (identical(f[4], str("ready"))) {
            if (truthy(f[2])) package_export_start(f[0], boolean(false));
            else package_export_download(f[0], f[3]);
        } else if (identical(f[4], str("failed"))) {
            f[5] = package_export_request_failure(strval(member_text(f[3], "error_code")), str(BUILD_FAILED));
            throw_runtime(bytes(f[5]));
        } else {
            f[5] = member_text(f[3], "build_id");
            if (!is_str(f[5]) || !matches_hex(bytes(f[5]), "bld", 40)) throw_runtime(INVALID_TASK);
            Pval progress = get(f[0], EXPORT_PROGRESS);
            if (!truthy(f[2]) && present(progress)) {
                f[6] = export_target_row(get(f[0], EXPORT_FORMAT));
                f[6] = cat({"正在准备 ", bytes(f[6] = row_field(f[6], "label")), " 安装包"});
                call_with(get(f[0], EXPORT_PROGRESS), f[6]);
            }
            call_static("App", "setTimeout", {integer(2000), closure(POLL_TIMER, {f[0], f[5]})});
        }
        t.close();
    } else {
        f[5] = tavun_exception_get_message(t.caught());
        finish(f[0], strval(f[5]));
    }
    return f.leave(null());
}

// The poll timer: one build poll, unless the session changed.
Pval package_export_poll(Pval self, Pval build) {
    // 0 self, 1 build, 2 path
    Frame<3> f;
    f.enter_with({self, build});
    if (!same_session(f[0])) return f.leave(null());
    f[2] = tavun_fn_rawurlencode(strval(get(f[0], EXPORT_APP)));
    f[2] = cat({"/api/v1/builds/", bytes(f[1]), "?app_id=", bytes(f[2])});
    request(f[0], str("GET"), f[2], null(), closure(POLL_REPLY, {f[0]}), absent());
    return f.leave(null());
}

Pval package_export_export_reply(Pval result, Pval self) { return package_export_receive(self, result, boolean(false)); }
Pval package_export_poll_reply(Pval result, Pval self) { return package_export_receive(self, result, boolean(true)); }

// ---- the adaptation offer ----

Pval package_export_offer_adaptation(Pval self, Pval data) {
    // 0 self, 1 data, 2 row, 3 profile, 4 message, 5 scratch
    Frame<6> f;
    f.enter_with({self, data});
    f[2] = export_target_row(get(f[0], EXPORT_FORMAT));
    f[3] = str(identical(row_field(f[2], "kind"), str("desktop_zip")) ? "desktop" : "mobile");
    if (!identical(member_text(f[1], "app_id"), get(f[0], EXPORT_APP)) ||
        !identical(member_text(f[1], "base_release_id"), get(f[0], EXPORT_RELEASE)) ||
        !identical(member_text(f[1], "target_profile"), f[3]))
        throw_runtime(MISMATCH);
    if (is_arr(member(f[1], "task"))) {
        finish(f[0], str("此版本已有适配记录，请在原创作会话查看进度，完成后从新版本导出"));
        return f.leave(null());
    }
    if (page_gone(f[0])) {
        finish(f[0], str(""));
        return f.leave(null());
    }
    f[4] = cat({"导出 ", bytes(f[5] = row_field(f[2], "label")), " 需要先适配",
                identical(f[3], str("mobile")) ? "移动端" : "桌面端",
                "界面。是否在原创作会话中开始适配？将按实际模型用量计费。"});
    call_static("Dialog", "confirm",
                {f[4], str("导出前需要适配"), closure(ADAPT_DIALOG, {f[0], f[3]}), str(DECLINE_LABEL),
                 str(CONSENT_LABEL)});
    return f.leave(null());
}

Pval package_export_adaptation_choice(Pval choice, Pval label, Pval self, Pval profile) {
    (void)label;
    // 0 choice, 1 self, 2 profile, 3 path, 4 body, 5 key
    Frame<6> f;
    f.enter_with({choice, self, profile});
    if (!same_session(f[1])) return f.leave(null());
    if (!identical(f[0], integer(CONSENT)) || page_gone(f[1])) {
        finish(f[1], str("已取消导出"));
        return f.leave(null());
    }
    // The application id stands as one segment of the path whatever it
    // holds; one that cannot ("", ".", "..") sends nothing.
    f[3] = halvex::app::path_segment(get(f[1], EXPORT_APP));
    if (!present(f[3])) {
        finish(f[1], str(ADAPT_FAILED));
        return f.leave(null());
    }
    f[3] = cat({"/api/v1/apps/", bytes(f[3]), "/ui-adaptations"});
    f[4] = tavun_new_array();
    f[4] = tavun_array_set(f[4], str("base_release_id"), get(f[1], EXPORT_RELEASE));
    f[4] = tavun_array_set(f[4], str("target_profile"), f[2]);
    f[4] = tavun_array_set(f[4], str("consent"), boolean(true));
    f[5] = new_key();
    request(f[1], str("POST"), f[3], f[4], closure(ADAPT_REPLY, {f[1]}), f[5]);
    return f.leave(null());
}

Pval package_export_adaptation_reply(Pval result, Pval self) {
    // 0 result, 1 self, 2 scratch
    Frame<3> f;
    f.enter_with({result, self});
    if (!same_session(f[1])) return f.leave(null());
    if (!truthy(member(f[0], "ok"))) {
        finish(f[1], package_export_request_failure(strval(member_text(f[0], "code")), str(ADAPT_FAILED)));
        return f.leave(null());
    }
    f[2] = member_text(member(f[0], "data"), "state");
    if (!identical(f[2], str("ready")))
        finish(f[1], str("适配任务已提交。可在原创作会话查看进度，交付后从新版本导出。"));
    else
        package_export_start(f[1], boolean(false));
    return f.leave(null());
}

// ---- the signed download ----

Pval package_export_download(Pval self, Pval data) {
    // 0 self, 1 data, 2 build, 3 artifact, 4 row, 5 config, 6 destination,
    // 7 export request, 8 job, 9 scratch, 10 thread
    Frame<11> f;
    f.enter_with({self, data});
    f[5] = get(f[0], EXPORT_CONFIG);
    f[9] = trusted_envelope_new(prop(f[5], "publicKeys"));
    f[2] = trusted_envelope_verify(f[9], member(f[1], "signed_build"));
    f[3] = member(f[2], "artifact");
    if (!present(f[3])) f[3] = tavun_new_array();
    f[4] = export_target_row(get(f[0], EXPORT_FORMAT));
    bool ok = is_arr(f[4]) && identical(member_text(f[2], "type"), str("platform_build")) &&
              identical(member_text(f[2], "scope_app_id"), get(f[0], EXPORT_APP)) &&
              identical(member_text(f[2], "release_id"), get(f[0], EXPORT_RELEASE));
    for (const char* key : {"kind", "format", "os", "arch"}) {
        if (!ok) break;
        ok = identical(member_text(f[3], key), row_field(f[4], std::string_view(key) == "format" ? "ext" : key));
    }
    if (ok) {
        f[9] = member_text(f[3], "id");
        ok = is_str(f[9]) && matches_hex(bytes(f[9]), "art", 24);
    }
    if (ok) {
        f[9] = member_text(f[3], "sha256");
        ok = is_str(f[9]) && matches_hex(bytes(f[9]), "", 64);
    }
    if (ok) {
        f[9] = member(f[3], "byte_size");
        f[9] = present(f[9]) ? f[9] : null();
        ok = !truthy(tavun_lt(f[9], integer(1))) && !truthy(tavun_gt(f[9], integer(MAX_PACKAGE_BYTES)));
    }
    if (ok) {
        f[9] = cat({"/api/v1/artifacts/", bytes(f[9] = member_text(f[3], "id")), "/download"});
        ok = identical(member(f[1], "download_url"), f[9]);
    }
    if (!ok) throw_runtime(SIGNATURE_FAILED);

    f[9] = tavun_fn_bin2hex(tavun_fn_random_bytes(integer(12)));
    f[6] = cat({bytes(f[10] = strval(prop(f[5], "dataDirectory"))), "/export-", bytes(f[9]), ".",
                bytes(f[10] = row_field(f[4], "ext"))});

    f[7] = tavun_new_array();
    f[7] = tavun_array_set(f[7], str("origin"), prop(f[5], "origin"));
    f[7] = tavun_array_set(f[7], str("method"), str("POST"));
    f[7] = tavun_array_set(f[7], str("path"),
                           cat({"/api/v1/releases/", bytes(f[10] = get(f[0], EXPORT_RELEASE)), "/exports"}));
    f[9] = tavun_new_array();
    f[9] = tavun_array_set(f[9], str("format"), get(f[0], EXPORT_FORMAT));
    f[9] = tavun_array_set(f[9], str("retry"), boolean(false));
    f[7] = tavun_array_set(f[7], str("body"), f[9]);
    f[7] = tavun_array_set(f[7], str("token"), get(f[0], EXPORT_TOKEN));
    f[7] = tavun_array_set(f[7], str("idempotency_key"), new_key());

    f[8] = tavun_new_array();
    f[8] = tavun_array_set(f[8], str("origin"), prop(f[5], "origin"));
    f[8] = tavun_array_set(f[8], str("method"), str("GET"));
    f[8] = tavun_array_set(f[8], str("path"), member(f[1], "download_url"));
    f[8] = tavun_array_set(f[8], str("token"), member(f[1], "ticket"));
    f[8] = tavun_array_set(f[8], str("destination"), f[6]);
    f[8] = tavun_array_set(f[8], str("part"), cat({bytes(f[6]), ".part"}));
    f[8] = tavun_array_set(f[8], str("artifact"), f[3]);
    f[8] = tavun_array_set(f[8], str("binary"),
                           boolean(identical(member_text(f[1], "download_protocol"), str("byte-range-v1"))));
    f[8] = tavun_array_set(f[8], str("export_request"), f[7]);
    f[8] = tavun_array_set(f[8], str("release_id"), get(f[0], EXPORT_RELEASE));
    f[8] = tavun_array_set(f[8], str("app_id"), get(f[0], EXPORT_APP));
    f[8] = tavun_array_set(f[8], str("public_keys"), prop(f[5], "publicKeys"));

    f[10] = tavun_thread_spawn(closure(DOWNLOAD_THREAD, {}), f[8]);
    package_export_await_file(f[0], f[10], f[6], boolean(truthy(member(f[3], "requires_signing"))),
                              tavun_intval(member(f[3], "byte_size")));
    return f.leave(null());
}

Pval package_export_download_thread(Pval job) { return call("Halvex\\Client\\Model\\ArtifactDownload::run", {job}); }

// ---- following the download and saving ----

Pval package_export_await_file(Pval self, Pval thread, Pval destination, Pval requires_signing, Pval byte_size) {
    // 0 self, 1 thread, 2 destination, 3 requires signing, 4 size, 5 part,
    // 6 result, 7 scratch, 8 options
    Frame<9> f;
    f.enter_with({self, thread, destination, requires_signing, byte_size});
    if (truthy(tavun_thread_is_alive(f[1]))) {
        f[5] = cat({bytes(f[2]), ".part"});
        int64_t percent = 0;
        if (truthy(tavun_is_file(f[5]))) {
            // The thread renames the part file when it is done: a size read
            // just after that counts as nothing yet.
            tavun_silence_begin();
            const int64_t size = intval(tavun_silence_end(tavun_fn_filesize(f[5])));
            const int64_t total = std::max<int64_t>(int_of(f[4]), 1);
            percent = std::min<int64_t>(size / total * 100 + (size % total) * 100 / total, 99);
        }
        if (present(get(f[0], EXPORT_PROGRESS)) && !identical(integer(percent), get(f[0], EXPORT_LAST_PERCENT)) &&
            same_session(f[0])) {
            char digits[24];
            f[7] = cat({"正在下载 ", bytes(f[7] = tavun_strtoupper(strval(get(f[0], EXPORT_FORMAT)))), " · ",
                        decimal(percent, digits), "%"});
            call_with(get(f[0], EXPORT_PROGRESS), f[7]);
            put(f[0], EXPORT_LAST_PERCENT, integer(percent));
        }
        call_static("App", "setTimeout", {integer(350), closure(DOWNLOAD_POLL, {f[0], f[1], f[2], f[3], f[4]})});
        return f.leave(null());
    }
    Try t;
    TAVUN_TRY(t) {
        f[6] = tavun_thread_join(f[1]);
        if (!same_session(f[0])) {
            remove_file(f[2]);
        } else {
            if (!truthy(member(f[6], "ok"))) {
                f[7] = package_export_request_failure(strval(member_text(f[6], "code")), str(DOWNLOAD_FAILED));
                throw_runtime(bytes(f[7]));
            }
            f[7] = default_name(f[0], export_target_row(get(f[0], EXPORT_FORMAT)));
            f[8] = tavun_new_array();
            f[8] = tavun_array_set(f[8], str("source"), f[2]);
            f[8] = tavun_array_set(f[8], str("defaultName"), f[7]);
            call_static("FileDialog", "save", {f[8], closure(SAVE_PANEL, {f[0], f[2], f[3]})});
        }
        t.close();
    } else {
        f[7] = tavun_exception_get_message(t.caught());
        remove_file(f[2]);
        finish(f[0], strval(f[7]));
    }
    return f.leave(null());
}

Pval package_export_download_poll(Pval self, Pval thread, Pval destination, Pval requires_signing, Pval byte_size) {
    return package_export_await_file(self, thread, destination, requires_signing, byte_size);
}

Pval package_export_saved(Pval saved, Pval self, Pval destination, Pval requires_signing) {
    Frame<4> f;
    f.enter_with({saved, self, destination, requires_signing});
    remove_file(f[2]);
    const char* text = !truthy(f[0]) ? "已取消保存" : truthy(f[3]) ? "IPA 已保存，签名后可安装" : "安装包已保存";
    finish(f[1], str(text));
    return f.leave(null());
}

void register_export_closures() {
    register_function(EXPORT_REPLY, package_export_export_reply, 2);
    register_function(POLL_TIMER, package_export_poll, 2);
    register_function(POLL_REPLY, package_export_poll_reply, 2);
    register_function(ADAPT_DIALOG, package_export_adaptation_choice, 4);
    register_function(ADAPT_REPLY, package_export_adaptation_reply, 2);
    register_function(DOWNLOAD_THREAD, package_export_download_thread, 1);
    register_function(DOWNLOAD_POLL, package_export_download_poll, 5);
    register_function(SAVE_PANEL, package_export_saved, 4);
}

}  // namespace halvex::apps
