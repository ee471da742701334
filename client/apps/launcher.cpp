// Halvex\Client\Model\Launcher: its tables, opening, the launch-ticket
// answer, install receipts, the launch-context file and the desktop start.
// The verification gate is launcher_prepare.cpp, the tick and the build
// polling launcher_tick.cpp.
#include <atomic>

#include "api.h"
#include "apps.h"
#include "launcher.h"
#include "launcher_support.h"

namespace halvex::launcher {

using namespace detail;
using halvex::app::prop;
using halvex::app::throw_runtime;

namespace {

int64_t system_clock() { return int_of(tavun_time()); }
std::atomic<Clock> g_clock{&system_clock};

constexpr char TICKET_ANSWER[] = "__tavun_closure_317";
constexpr char DOWNLOAD_THREAD[] = "__tavun_closure_320";
constexpr char START_THREAD[] = "__tavun_closure_321";

}  // namespace

LauncherSettings& launcher_settings() {
    static LauncherSettings s;
    return s;
}
void set_clock(Clock clock) { g_clock.store(clock ? clock : &system_clock); }

namespace detail {

int64_t now() { return g_clock.load()(); }

bool table_has(Pval self, uint32_t slot, Pval key) {
    Pval t = get(self, slot);
    return is_arr(t) && tavun_array_key_exists(key, t);
}
Pval table_get(Pval self, uint32_t slot, Pval key) {
    Pval t = get(self, slot);
    return is_arr(t) ? tavun_array_get_quiet(t, key) : absent();
}
void table_set(Pval self, uint32_t slot, Pval key, Pval value) {
    Frame<4> f;
    f.enter_with({self, key, value});
    f[3] = tavun_array_set_cow(tavun_share(get(f[0], slot)), f[1], tavun_share(f[2]));
    put(f[0], slot, f[3]);
    f.leave();
}
void table_unset(Pval self, uint32_t slot, Pval key) {
    Frame<3> f;
    f.enter_with({self, key});
    if (table_has(f[0], slot, f[1])) {
        f[2] = tavun_array_unset_cow(tavun_share(get(f[0], slot)), f[1]);
        put(f[0], slot, f[2]);
    }
    f.leave();
}
void table_push(Pval self, uint32_t slot, Pval value) {
    Frame<3> f;
    f.enter_with({self, value});
    f[2] = tavun_array_push_cow(tavun_share(get(f[0], slot)), tavun_share(f[1]));
    put(f[0], slot, f[2]);
    f.leave();
}

Pval config_of(Pval self) { return get(self, L_CONFIG); }
bool mobile(Pval self) { return truthy(prop(config_of(self), "mobile")); }
Pval config_field(Pval self, std::string_view name) { return prop(config_of(self), name); }
Pval api_token(Pval self) {
    Pval api = get(self, L_API);
    if (type_of(api) != TAVUN_T_OBJECT) return str("");
    return prop(api, "token");
}

void notify(Pval notice, Pval text) {
    Frame<2> f;
    f.enter_with({notice, text});
    if (truthy(tavun_fn_is_callable(f[0]))) {
        Pval arg[1] = {f[1]};
        tavun_call_callable(f[0], arg, 1);
    }
    f.leave();
}

Pval message_of(Pval exception) { return strval(tavun_exception_get_message(exception)); }

bool write_private(Pval path, Pval text) {
    // 0 path, 1 text, 2 temporary, 3 stream, 4 scratch
    Frame<5> f;
    f.enter_with({strval(path), strval(text)});
    f[2] = cat({bytes(f[0]), ".tmp.", bytes(tavun_fn_bin2hex(tavun_fn_random_bytes(integer(8))))});
    bool ok = false;
    tavun_silence_begin();
    f[3] = tavun_silence_end(tavun_fn_fopen(f[2], str("xb")));
    if (type_of(f[3]) == TAVUN_T_STREAM) {
        // The mode is set before the first byte is written, so the grant is
        // never readable by others, not even for a moment. Its result is
        // not looked at: a data folder that refuses chmod (a FAT volume)
        // still takes the file.
        tavun_silence_begin();
        tavun_silence_end(tavun_fn_chmod(f[2], integer(0600)));
        tavun_silence_begin();
        f[4] = tavun_silence_end(tavun_fn_fwrite(f[3], f[1], absent()));
        ok = identical(f[4], integer(static_cast<int64_t>(bytes(f[1]).size())));
        tavun_silence_begin();
        f[4] = tavun_silence_end(tavun_fn_fclose(f[3]));
        ok = ok && truthy(f[4]);
        if (ok) {
            tavun_silence_begin();
            ok = truthy(tavun_silence_end(tavun_fn_rename(f[2], f[0], absent())));
        }
    }
    if (truthy(tavun_is_file(f[2]))) {
        tavun_silence_begin();
        tavun_silence_end(tavun_unlink(f[2], absent()));
    }
    f.leave();
    return ok;
}

Pval spawn(const char* name, Pval job) {
    Frame<2> f;
    f.enter_with({job});
    f[1] = tavun_closure_new(name, std::char_traits<char>::length(name), nullptr, 0);
    return f.leave(tavun_thread_spawn(f[1], f[0]));
}

}  // namespace detail

NoticeKind notice_kind(std::string_view text) {
    for (std::string_view done : {STARTED_NOTICE, VERIFIED_NOTICE, ADAPTING_NOTICE})
        if (text == done) return NoticeKind::Done;
    return text.starts_with("正在") ? NoticeKind::Progress : NoticeKind::Failure;
}

bool valid_identifier(Pval value) { return is_str(value) && halvex::app::valid_id(bytes(value)); }

// ---- state ----

Pval launcher_initialize(Pval self) {
    for (uint32_t slot : {L_BUSY, L_RUNNING, L_MOBILE_PAGE, L_MOBILE_JOBS, L_BUILDS, L_UPDATE_POPUPS, L_DOWNLOADS,
                          L_STARTS})
        put(self, slot, tavun_new_array());
    put(self, L_REFRESH_AT, integer(0));
    put(self, L_MOBILE_APPLET, null());
    put(self, L_PAGE_GENERATION, integer(0));
    return null();
}

Pval launcher_construct(Pval self, Pval config, Pval api, Pval window) {
    Frame<5> f;
    f.enter_with({self, config, api, window});
    put(f[0], L_CONFIG, f[1]);
    put(f[0], L_API, f[2]);
    put(f[0], L_WINDOW, f[3]);
    f[4] = halvex::apps::trusted_envelope_new(tavun_share(prop(f[1], "publicKeys")));
    put(f[0], L_TRUST, f[4]);
    return f.leave(null());
}

Pval launcher_new(Pval config, Pval api, Pval window) {
    static const char NAME[] = "Halvex\\Client\\Model\\Launcher";
    Frame<4> f;
    f.enter_with({config, api, window});
    f[3] = tavun_new_object(LAUNCHER_CLASS, LAUNCHER_SLOTS, NAME, sizeof NAME - 1);
    tavun_initialize_object(f[3]);
    launcher_construct(f[3], f[0], f[1], f[2]);
    return f.leave(f[3]);
}

Pval launcher_is_running(Pval self, Pval app_id) {
    Frame<4> f;
    f.enter_with({self, app_id});
    if (!table_has(f[0], L_RUNNING, f[1])) return f.leave(boolean(false));
    if (mobile(f[0])) return f.leave(boolean(true));
    f[2] = table_get(f[0], L_RUNNING, f[1]);
    const int64_t pid = intval(member_or(f[2], "pid", integer(0)));
    // A start that recorded its process is judged by the process rule the
    // update's close uses (its id and start stamp), so a pid the system has
    // handed to another process since does not keep the application
    // "running"; an entry without such a record by its pid alone.
    f[3] = member(f[2], "process");
    if (pid >= 1 && is_arr(f[3]) && identical(member_or(f[3], "pid", integer(0)), integer(pid)) &&
        !bytes(strval(member_or(f[3], "stamp", str("")))).empty())
        return f.leave(halvex::apps::platform_process_running(f[3], config_field(f[0], "platform")));
    return f.leave(halvex::apps::platform_process_alive(integer(pid), config_field(f[0], "platform")));
}

Pval launcher_storage_busy(Pval self, Pval app_id) {
    // 0 self, 1 id, 2 table, 3 entry
    Frame<4> f;
    f.enter_with({self, app_id});
    if (table_has(f[0], L_BUSY, f[1]) || truthy(launcher_is_running(f[0], f[1]))) return f.leave(boolean(true));
    f[2] = tavun_share(get(f[0], L_DOWNLOADS));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[2]); i < n; i++)
        if (identical(member(tavun_array_iter_val(f[2], i), "app_id"), f[1])) return f.leave(boolean(true));
    f[2] = tavun_share(get(f[0], L_MOBILE_JOBS));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[2]); i < n; i++) {
        f[3] = member(member(tavun_array_iter_val(f[2], i), "prepared"), "release");
        if (identical(member_or(f[3], "app_id", str("")), f[1])) return f.leave(boolean(true));
    }
    return f.leave(boolean(false));
}

Pval launcher_reset(Pval self) {
    // 0 self, 1 snapshot, 2 entry, 3 applet, 4 table
    Frame<5> f;
    f.enter_with({self});
    put(f[0], L_PAGE_GENERATION, integer(intval(get(f[0], L_PAGE_GENERATION)) + 1));
    launcher_leave_mobile_page(f[0]);
    f[1] = tavun_array_keys(get(f[0], L_UPDATE_POPUPS));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++)
        launcher_close_update_popup(f[0], tavun_array_iter_val(f[1], i));
    f[1] = tavun_share(get(f[0], L_RUNNING));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
        f[3] = member(tavun_array_iter_val(f[1], i), "applet");
        if (type_of(f[3]) != TAVUN_T_OBJECT) continue;
        f[2] = tavun_call_method_dynamic(f[3], "view", 4, nullptr, 0);
        Pval blank[1] = {str("about:blank")};
        tavun_call_method_dynamic(f[2], "navigate", 8, blank, 1);
        tavun_call_method_dynamic(f[3], "close", 5, nullptr, 0);
    }
    // Desktop processes keep running: the launcher only forgets them.
    put(f[0], L_RUNNING, tavun_new_array());
    put(f[0], L_BUSY, tavun_new_array());
    put(f[0], L_BUILDS, tavun_new_array());
    put(f[0], L_MOBILE_APPLET, null());
    for (uint32_t slot : {L_DOWNLOADS, L_STARTS}) {
        f[4] = tavun_share(get(f[0], slot));
        f[1] = tavun_new_array();
        for (uint64_t i = 0, n = tavun_array_iter_len(f[4]); i < n; i++) {
            f[2] = with(tavun_share(tavun_array_iter_val(f[4], i)), "cancelled", boolean(true));
            f[1] = tavun_array_set(f[1], tavun_array_iter_key(f[4], i), f[2]);
        }
        put(f[0], slot, f[1]);
    }
    return f.leave(null());
}

// ---- opening ----

Pval launcher_open(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content) {
    Frame<6> f;
    f.enter_with({self, app_id, user_id, name, notice, or_default(return_content, null())});
    if (table_has(f[0], L_BUSY, f[1])) {
        notify(f[4], "正在准备应用，请稍候");
        return f.leave(null());
    }
    table_set(f[0], L_BUSY, f[1], get(f[0], L_PAGE_GENERATION));
    if (truthy(launcher_is_running(f[0], f[1]))) {
        launcher_acquire(f[0], f[1], f[2], f[3], f[4], f[5], null(), boolean(true));
        return f.leave(null());
    }
    table_unset(f[0], L_RUNNING, f[1]);
    if (mobile(f[0]) && type_of(f[5]) != TAVUN_T_NULL) {
        launcher_open_phone(f[0], f[1], f[2], f[3], f[4], f[5]);
        return f.leave(null());
    }
    launcher_open_available(f[0], f[1], f[2], f[3], f[4], f[5]);
    return f.leave(null());
}

Pval launcher_open_available(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content) {
    // 0 self, 1 app, 2 user, 3 name, 4 notice, 5 return content, 6 path,
    // 7 receipt, 8 plan
    Frame<9> f;
    f.enter_with({self, app_id, user_id, name, notice, return_content});
    f[6] = launcher_receipt_path(f[0], f[1], f[2]);
    if (truthy(tavun_is_file(f[6]))) {
        Try t;
        TAVUN_TRY(t) {
            f[7] = strval(tavun_file_get_contents(f[6]));
            f[7] = tavun_fn_json_decode(f[7], boolean(true), integer(512), integer(JSON_THROW_ON_ERROR));
            f[8] = launcher_prepare(f[0], f[7], f[1], f[2], f[3], boolean(true));
            f[7] = member(f[8], "file");
            const bool ready = truthy(tavun_is_file(strval(f[7]))) &&
                               identical(tavun_fn_filesize(strval(f[7])), member(member(f[8], "artifact"), "byte_size"));
            if (ready) launcher_start(f[0], f[1], f[8], f[4], f[5]);
            t.close();
            if (ready) return f.leave(null());
        } else {
            t.caught();
        }
    }
    notify(f[4], "正在获取可用版本…");
    launcher_acquire(f[0], f[1], f[2], f[3], f[4], f[5], null(), boolean(false));
    return f.leave(null());
}

Pval launcher_acquire(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content,
                      Pval build_id, Pval background) {
    // 0 self, 1 app, 2 user, 3 name, 4 notice, 5 return content, 6 build,
    // 7 background, 8 body, 9 callback, 10 path
    Frame<11> f;
    f.enter_with({self, app_id, user_id, name, notice, or_default(return_content, null()),
                  or_default(build_id, null()), or_default(background, boolean(false))});
    // The id goes into the request path as it stands, so it must be one.
    if (!valid_identifier(f[1])) {
        table_unset(f[0], L_BUSY, f[1]);
        if (!truthy(f[7])) notify(f[4], "应用标识无效");
        return f.leave(null());
    }
    f[8] = tavun_new_array();
    f[8] = with(f[8], "os", config_field(f[0], "platform"));
    f[8] = with(f[8], "arch", config_field(f[0], "arch"));
    f[8] = with(f[8], "protocol_version", integer(2));
    f[8] = with(f[8], "retry_build", boolean(type_of(f[6]) == TAVUN_T_NULL));
    if (type_of(f[6]) != TAVUN_T_NULL) f[8] = with(f[8], "build_id", f[6]);
    {
        Pval bound[9] = {f[1], f[2], f[3], f[4], f[5], f[7], api_token(f[0]), get(f[0], L_PAGE_GENERATION), f[0]};
        f[9] = tavun_closure_new(TICKET_ANSWER, sizeof TICKET_ANSWER - 1, bound, 9);
    }
    f[10] = cat({"/api/v1/apps/", bytes(f[1]), "/launch-ticket"});
    halvex::api::async_api_request(get(f[0], L_API), str("POST"), f[10], f[8], f[9], halvex::api::async_api_key(),
                                   null());
    return f.leave(null());
}

// ---- the launch-ticket answer ----

namespace {

bool build_state(Pval state) {
    if (!is_str(state)) return false;
    const std::string_view s = bytes(state);
    return s == "queued" || s == "building" || s == "validating" || s == "failed";
}

// "bld" and 40 lower-case hex digits, nothing after them.
bool build_id_form(Pval id) {
    const std::string_view s = bytes(id);
    if (s.size() != 43 || s.substr(0, 3) != "bld") return false;
    for (char c : s.substr(3))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

Pval launcher_ticket_answer(Pval result, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content,
                            Pval background, Pval token, Pval generation, Pval self) {
    // 0 result, 1 app, 2 user, 3 name, 4 notice, 5 return content,
    // 6 background, 7 token, 8 generation, 9 self, 10 data, 11 state,
    // 12 plan, 13 running entry, 14 scratch, 15 record
    Frame<16> f;
    f.enter_with({result, app_id, user_id, name, notice, return_content, background, token, generation, self});
    if (!identical(api_token(f[9]), f[7]) || !identical(f[8], get(f[9], L_PAGE_GENERATION))) return f.leave(null());
    const bool quiet = truthy(f[6]);
    if (!truthy(member(f[0], "ok"))) {
        table_unset(f[9], L_BUSY, f[1]);
        if (!quiet) notify(f[4], strval(member(f[0], "message")));
        return f.leave(null());
    }
    Try t;
    TAVUN_TRY(t) {
        f[10] = member_or(f[0], "data", tavun_new_array());
        f[11] = member_or(f[10], "state", str(""));
        if (identical(f[11], str("ui_adaptation_required"))) {
            if (quiet) {
                table_unset(f[9], L_BUSY, f[1]);
            } else {
                if (type_of(f[5]) != TAVUN_T_NULL && tavun_array_count(get(f[9], L_MOBILE_PAGE)) > 0) {
                    f[14] = member(get(f[9], L_MOBILE_PAGE), "notice");
                    if (present(f[14])) f[4] = f[14];
                    launcher_leave_mobile_page(f[9]);
                    Pval content[1] = {f[5]};
                    tavun_call_method_dynamic(get(f[9], L_WINDOW), "setContent", 10, content, 1);
                }
                launcher_offer_adaptation(f[9], f[1], f[2], f[3], f[4], f[5], f[10]);
            }
            t.close();
            return f.leave(null());
        }
        if (build_state(f[11])) {
            if (identical(f[11], str("failed"))) throw_runtime("应用准备失败，请再次点击打开应用重试");
            f[14] = strval(member_or(f[10], "build_id", str("")));
            f[12] = cat({"/api/v1/builds/", bytes(f[14]), "?app_id=", bytes(tavun_fn_rawurlencode(strval(f[1])))});
            if (!build_id_form(f[14]) || !identical(member_or(f[10], "status_url", str("")), f[12]))
                throw_runtime("构建任务信息无效");
            f[15] = tavun_new_array();
            f[15] = with(f[15], "id", f[14]);
            f[15] = with(f[15], "release_id", member(f[10], "release_id"));
            f[15] = with(f[15], "url", member(f[10], "status_url"));
            f[15] = with(f[15], "next", integer(now() + 2));
            f[15] = with(f[15], "active", boolean(false));
            f[15] = with(f[15], "token", api_token(f[9]));
            f[15] = with(f[15], "user_id", f[2]);
            f[15] = with(f[15], "name", f[3]);
            f[15] = with(f[15], "notice", f[4]);
            f[15] = with(f[15], "return_content", f[5]);
            f[15] = with(f[15], "background", f[6]);
            f[15] = with(f[15], "generation", f[8]);
            table_set(f[9], L_BUILDS, f[1], f[15]);
            if (quiet) launcher_announce_update(f[9], f[1], member(f[10], "release_id"));
            else notify(f[4], "正在准备应用…");
            t.close();
            return f.leave(null());
        }
        f[12] = launcher_prepare(f[9], f[10], f[1], f[2], f[3], boolean(false));
        f[12] = with(f[12], "background", f[6]);
        if (quiet && table_has(f[9], L_RUNNING, f[1])) {
            f[13] = tavun_share(table_get(f[9], L_RUNNING, f[1]));
            f[14] = member(member(f[13], "release"), "version");
            f[15] = member(member(f[12], "release"), "version");
            if (present(f[14]) && present(f[15]) &&
                truthy(call("Tavun\\Std\\version_compare", {f[15], f[14], str("<")}))) {
                table_unset(f[9], L_BUSY, f[1]);
                t.close();
                return f.leave(null());
            }
            if (identical(member(member(f[13], "release"), "release_id"), member(member(f[12], "release"), "release_id")) &&
                identical(member(f[13], "artifact"), member(f[12], "artifact"))) {
                f[12] = with(f[12], "context_file", member(f[13], "context_file"));
                launcher_write_context(f[9], f[12]);
                launcher_remember(f[9], f[12]);
                Pval parts[2] = {f[13], f[12]};
                f[14] = tavun_fn_array_merge(parts, 2);
                table_set(f[9], L_RUNNING, f[1], f[14]);
                table_unset(f[9], L_BUSY, f[1]);
                t.close();
                return f.leave(null());
            }
        }
        f[14] = member(f[10], "download_url");
        f[15] = cat({"/api/v1/artifacts/", bytes(strval(member(member(f[12], "artifact"), "id"))), "/download"});
        if (!identical(f[14], f[15])) throw_runtime("交付下载地址无效");
        if (quiet) launcher_announce_update(f[9], f[1], member(member(f[12], "release"), "release_id"));
        f[15] = tavun_new_array();
        f[15] = with(f[15], "origin", config_field(f[9], "origin"));
        f[15] = with(f[15], "method", str("GET"));
        f[15] = with(f[15], "path", f[14]);
        f[15] = with(f[15], "token", member(f[10], "ticket"));
        f[12] = with(f[12], "download_job", f[15]);
        f[14] = member(f[12], "file");
        if (truthy(tavun_is_file(strval(f[14]))) &&
            identical(tavun_fn_filesize(strval(f[14])), member(member(f[12], "artifact"), "byte_size")))
            launcher_start(f[9], f[1], f[12], f[4], f[5]);
        else
            launcher_download(f[9], f[1], f[15], f[12], f[4], f[5]);
        t.close();
    } else {
        f[14] = t.caught();
        table_unset(f[9], L_BUSY, f[1]);
        if (!quiet) notify(f[4], message_of(f[14]));
    }
    return f.leave(null());
}

// ---- install receipts ----

Pval launcher_receipt_path(Pval self, Pval app_id, Pval user_id) {
    Frame<4> f;
    f.enter_with({self, app_id, user_id});
    f[3] = tavun_new_array();
    f[3] = tavun_array_push(f[3], tavun_share(f[2]));
    f[3] = tavun_array_push(f[3], tavun_share(f[1]));
    f[3] = tavun_array_push(f[3], tavun_share(config_field(f[0], "platform")));
    f[3] = tavun_array_push(f[3], tavun_share(config_field(f[0], "arch")));
    f[3] = tavun_json_encode_flags(f[3], integer(JSON_THROW_ON_ERROR));
    f[3] = tavun_fn_hash(str("sha256"), f[3], boolean(false));
    return f.leave(cat({bytes(strval(config_field(f[0], "dataDirectory"))), "/installed-", bytes(f[3]), ".json"}));
}

Pval launcher_remember(Pval self, Pval plan) {
    Frame<4> f;
    f.enter_with({self, plan});
    f[2] = launcher_receipt_path(f[0], member(member(f[1], "release"), "app_id"), member(f[1], "user_id"));
    // An encoding error raises before any file is made.
    f[3] = tavun_json_encode_flags(member(f[1], "receipt"), integer(JSON_THROW_ON_ERROR));
    write_private(f[2], f[3]);
    return f.leave(null());
}

Pval launcher_opened(Pval self, Pval app_id, Pval plan, Pval notice, Pval return_content) {
    Frame<5> f;
    f.enter_with({self, app_id, plan, notice, return_content});
    table_set(f[0], L_RUNNING, f[1], f[2]);
    put(f[0], L_REFRESH_AT, integer(now() + 30));
    if (identical(member(f[2], "local"), boolean(true))) {
        launcher_acquire(f[0], f[1], member(f[2], "user_id"), member(f[2], "name"), f[3], f[4], null(), boolean(true));
        return f.leave(null());
    }
    launcher_remember(f[0], f[2]);
    table_unset(f[0], L_BUSY, f[1]);
    return f.leave(null());
}

// ---- the launch-context file ----

Pval launcher_write_context(Pval self, Pval plan) {
    // 0 self, 1 plan, 2 path, 3 document
    Frame<4> f;
    f.enter_with({self, plan});
    f[2] = member(f[1], "context_file");
    if (!present(f[2]))
        f[2] = cat({bytes(strval(member(f[1], "directory"))), "/launch-context-", bytes(strval(member(f[1], "user_id"))),
                    ".json"});
    f[3] = tavun_new_array();
    f[3] = with(f[3], "schema_version", integer(1));
    f[3] = with(f[3], "app_id", member_or(member(f[1], "release"), "app_id", null()));
    f[3] = with(f[3], "runtime_config", member_or(f[1], "runtime", null()));
    f[3] = with(f[3], "launch_context", member_or(f[1], "launch_context", null()));
    f[3] = tavun_json_encode_flags(f[3], integer(JSON_UNESCAPED_UNICODE | JSON_THROW_ON_ERROR));
    if (!write_private(strval(f[2]), f[3])) throw_runtime("运行配置保存失败");
    return f.leave(null());
}

// ---- starting and downloading ----

Pval launcher_start(Pval self, Pval app_id, Pval plan, Pval notice, Pval return_content) {
    // 0 self, 1 app, 2 plan, 3 notice, 4 return content, 5 artifact,
    // 6 context path, 7 job, 8 thread, 9 entry, 10 scratch
    Frame<11> f;
    f.enter_with({self, app_id, tavun_share(plan), notice, return_content});
    f[5] = member(f[2], "artifact");
    f[6] = cat({bytes(strval(member(f[2], "directory"))), "/launch-", bytes(strval(member(f[5], "id"))), "-",
                bytes(strval(member(f[2], "user_id"))), ".json"});
    if (!present(member(f[2], "context_file"))) {
        f[2] = with(f[2], "context_file", f[6]);
        launcher_write_context(f[0], f[2]);
    }
    const bool background = truthy(member(f[2], "background"));
    const bool dry_run = bytes(strval(halvex::app::environment_get(str("HALVEX_LAUNCH_DRY_RUN")))) == "1";
    if (!mobile(f[0])) {
        if (!background) notify(f[3], "正在启动应用…");
        f[7] = tavun_new_array();
        f[7] = with(f[7], "file", member(f[2], "file"));
        f[7] = with(f[7], "context", f[6]);
        f[7] = with(f[7], "platform", config_field(f[0], "platform"));
        f[7] = with(f[7], "sha256", member(f[5], "sha256"));
        f[7] = with(f[7], "byte_size", member(f[5], "byte_size"));
        f[7] = with(f[7], "dry_run", boolean(dry_run));
        f[7] = with(f[7], "artifact", f[5]);
        f[10] = cat({bytes(strval(config_field(f[0], "dataDirectory"))), "/app-data/",
                     bytes(strval(member(f[2], "user_id"))), "/", bytes(strval(f[1]))});
        f[7] = with(f[7], "data_directory", f[10]);
        if (background) {
            f[7] = with(f[7], "replacing", boolean(true));
            f[10] = member(table_get(f[0], L_RUNNING, f[1]), "process");
            f[7] = with(f[7], "previous", present(f[10]) ? f[10] : tavun_new_array());
        }
        f[8] = spawn(START_THREAD, f[7]);
        f[9] = tavun_new_array();
        f[9] = with(f[9], "thread", f[8]);
        f[9] = with(f[9], "prepared", f[2]);
        f[9] = with(f[9], "notice", f[3]);
        f[9] = with(f[9], "token", api_token(f[0]));
        f[9] = with(f[9], "return_content", f[4]);
        f[9] = with(f[9], "dry_run", boolean(dry_run));
        table_set(f[0], L_STARTS, f[1], f[9]);
        return f.leave(null());
    }
    if (background && !table_has(f[0], L_RUNNING, f[1])) {
        launcher_remember(f[0], f[2]);
        table_unset(f[0], L_BUSY, f[1]);
        return f.leave(null());
    }
    if (!dry_run) return f.leave(launcher_start_applet(f[0], f[1], f[2], f[3], f[4]));
    f[10] = halvex::apps::application_archive_digest(member(f[2], "file"), str("sha256"));
    if (!truthy(tavun_fn_hash_equals(strval(member(f[5], "sha256")), f[10]))) throw_runtime("下载文件校验失败");
    notify(f[3], VERIFIED_NOTICE);
    f[2] = with(f[2], "pid", integer(0));
    launcher_opened(f[0], f[1], f[2], f[3], f[4]);
    return f.leave(null());
}

Pval launcher_download(Pval self, Pval app_id, Pval job, Pval plan, Pval notice, Pval return_content) {
    // 0 self, 1 app, 2 job, 3 plan, 4 notice, 5 return content, 6 thread,
    // 7 entry
    Frame<8> f;
    f.enter_with({self, app_id, is_arr(job) ? tavun_share(job) : tavun_new_array(), plan, notice, return_content});
    if (!truthy(member(f[3], "background"))) notify(f[4], "正在下载应用…");
    f[2] = with(f[2], "destination", member(f[3], "file"));
    f[2] = with(f[2], "artifact", member(f[3], "artifact"));
    f[6] = spawn(DOWNLOAD_THREAD, f[2]);
    f[7] = tavun_new_array();
    f[7] = with(f[7], "app_id", f[1]);
    f[7] = with(f[7], "generation", get(f[0], L_PAGE_GENERATION));
    f[7] = with(f[7], "thread", f[6]);
    f[7] = with(f[7], "prepared", f[3]);
    f[7] = with(f[7], "notice", f[4]);
    f[7] = with(f[7], "return_content", f[5]);
    f[7] = with(f[7], "token", api_token(f[0]));
    table_push(f[0], L_DOWNLOADS, f[7]);
    return f.leave(null());
}

Pval launcher_download_thread(Pval job) { return halvex::api::artifact_download_run(job); }
Pval launcher_start_thread(Pval job) { return halvex::apps::platform_process_launch_verified(job); }

}  // namespace halvex::launcher
