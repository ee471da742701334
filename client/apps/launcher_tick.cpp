// Launcher::tick, the launcher's main loop (the desktop controller's 50 ms
// timer calls it right after the API client's tick), and the build-status
// answer of build polling. The tick never blocks: it joins a worker only
// after the worker has ended, queues backend calls and reads the clock in
// whole seconds. Each walk goes over its table as it stood when the walk
// began, and each finished entry is removed before its result is used.
#include "api.h"
#include "launcher.h"
#include "launcher_support.h"

namespace halvex::launcher {

using namespace detail;

namespace {

constexpr char BUILD_ANSWER[] = "__tavun_closure_327";
constexpr char RUNTIME_ANSWER[] = "__tavun_closure_328";

bool alive(Pval entry) { return truthy(tavun_thread_is_alive(member(entry, "thread"))); }

// The same list without the entry at iteration index `at` (renumbered).
Pval list_without(Pval list, Pval entry) {
    Frame<3> f;
    f.enter_with({list, entry});
    f[2] = tavun_new_array();
    bool dropped = false;
    for (uint64_t i = 0, n = tavun_array_iter_len(f[0]); i < n; i++) {
        Pval e = tavun_array_iter_val(f[0], i);
        if (!dropped && identical(member(e, "thread"), member(f[1], "thread"))) {
            dropped = true;
            continue;
        }
        f[2] = tavun_array_push(f[2], tavun_share(e));
    }
    return f.leave(f[2]);
}

void drop_from_list(Pval self, uint32_t slot, Pval entry) {
    Frame<2> f;
    f.enter_with({self, entry});
    put(f[0], slot, list_without(tavun_share(get(f[0], slot)), f[1]));
    f.leave();
}

bool token_stale(Pval self, Pval entry) {
    Pval token = api_token(self);
    return !identical(member(entry, "token"), token) || bytes(strval(token)).empty();
}
bool generation_stale(Pval self, Pval entry) {
    return !identical(member(entry, "generation"), get(self, L_PAGE_GENERATION));
}

// Ends an opening that failed: the busy mark goes first, then the text.
void fail_opening(Pval self, Pval app_id, Pval notice, Pval message) {
    Frame<4> f;
    f.enter_with({self, app_id, notice, message});
    table_unset(f[0], L_BUSY, f[1]);
    notify(f[2], f[3]);
    f.leave();
}

// Step 1: applet preparations.
void preparations(Pval self) {
    // 0 self, 1 snapshot, 2 entry, 3 result, 4 app, 5 plan, 6 notice,
    // 7 return content, 8 scratch
    Frame<9> f;
    f.enter_with({self});
    f[1] = tavun_share(get(f[0], L_MOBILE_JOBS));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
        f[2] = tavun_share(tavun_array_iter_val(f[1], i));
        if (alive(f[2])) continue;
        drop_from_list(f[0], L_MOBILE_JOBS, f[2]);
        f[3] = halvex::app::join_guarded(member(f[2], "thread"));
        if (generation_stale(f[0], f[2]) || !identical(member(f[2], "token"), api_token(f[0]))) continue;
        f[4] = member(f[2], "app_id");
        f[5] = tavun_share(member(f[2], "prepared"));
        f[6] = member(f[2], "notice");
        f[7] = member_or(f[2], "return_content", null());
        Try t;
        TAVUN_TRY(t) {
            if (present(member(f[3], "info"))) {
                f[5] = with(f[5], "install_info", member(f[3], "info"));
                launcher_start(f[0], f[4], f[5], f[6], f[7]);
            } else if (truthy(member(f[5], "local"))) {
                launcher_acquire(f[0], f[4], member(f[5], "user_id"), member(f[5], "name"), f[6], f[7], null(),
                                 boolean(false));
            } else if (present(member(f[5], "download_job")) && !truthy(member(f[5], "downloaded"))) {
                f[8] = strval(member(f[5], "file"));
                if (bytes(tavun_basename(f[8], absent())) == "app.qvo") {
                    f[8] = cat({bytes(tavun_dirname(f[8], integer(1))), "/download-",
                                bytes(strval(member(member(f[5], "artifact"), "sha256"))), ".qvo"});
                    f[5] = with(f[5], "file", f[8]);
                }
                launcher_download(f[0], f[4], member(f[5], "download_job"), f[5], f[6], f[7]);
            } else {
                f[8] = member(f[3], "error");
                fail_opening(f[0], f[4], f[6], present(f[8]) ? strval(f[8]) : str("小程序准备失败"));
            }
            t.close();
        } else {
            f[8] = t.caught();
            fail_opening(f[0], f[4], f[6], message_of(f[8]));
        }
    }
    f.leave();
}

// Step 2: build records.
void builds(Pval self) {
    // 0 self, 1 snapshot, 2 app, 3 record, 4 callback, 5 caught
    Frame<6> f;
    f.enter_with({self});
    f[1] = tavun_share(get(f[0], L_BUILDS));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
        f[2] = tavun_array_iter_key(f[1], i);
        f[3] = tavun_share(tavun_array_iter_val(f[1], i));
        if (token_stale(f[0], f[3])) {
            table_unset(f[0], L_BUILDS, f[2]);
            table_unset(f[0], L_BUSY, f[2]);
            continue;
        }
        if (truthy(member(f[3], "active")) || now() < intval(member(f[3], "next"))) continue;
        table_set(f[0], L_BUILDS, f[2], with(tavun_share(f[3]), "active", boolean(true)));
        Try t;
        TAVUN_TRY(t) {
            Pval bound[3] = {f[2], f[3], f[0]};
            f[4] = tavun_closure_new(BUILD_ANSWER, sizeof BUILD_ANSWER - 1, bound, 3);
            halvex::api::async_api_request(get(f[0], L_API), str("GET"), member(f[3], "url"), null(), f[4], absent(),
                                           absent());
            t.close();
        } else {
            // A request that cannot even be queued ends the opening, so the
            // application does not stay "being prepared" for good.
            f[5] = t.caught();
            table_unset(f[0], L_BUILDS, f[2]);
            fail_opening(f[0], f[2], member(f[3], "notice"), message_of(f[5]));
        }
    }
    f.leave();
}

// Step 3: desktop starts.
void starts(Pval self) {
    // 0 self, 1 snapshot, 2 app, 3 entry, 4 result, 5 plan, 6 notice,
    // 7 return content, 8 scratch
    Frame<9> f;
    f.enter_with({self});
    f[1] = tavun_share(get(f[0], L_STARTS));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
        f[2] = tavun_array_iter_key(f[1], i);
        f[3] = tavun_share(tavun_array_iter_val(f[1], i));
        if (alive(f[3])) continue;
        f[4] = halvex::app::join_guarded(member(f[3], "thread"));
        // Only the entry this walk saw: a newer start of the same
        // application stays in the table.
        if (identical(member(table_get(f[0], L_STARTS, f[2]), "thread"), member(f[3], "thread")))
            table_unset(f[0], L_STARTS, f[2]);
        if (truthy(member(f[3], "cancelled")) || token_stale(f[0], f[3])) continue;
        f[5] = tavun_share(member(f[3], "prepared"));
        f[6] = member(f[3], "notice");
        f[7] = member_or(f[3], "return_content", null());
        Try t;
        TAVUN_TRY(t) {
            if (!is_arr(f[4]) || !truthy(member(f[4], "ok"))) {
                f[8] = member(f[4], "restored");
                if (present(f[8]) && table_has(f[0], L_RUNNING, f[2])) {
                    f[8] = with(tavun_share(table_get(f[0], L_RUNNING, f[2])), "process", f[8]);
                    f[8] = with(f[8], "pid", member(member(f[4], "restored"), "pid"));
                    table_set(f[0], L_RUNNING, f[2], f[8]);
                }
                if (truthy(member(f[5], "local"))) {
                    launcher_acquire(f[0], f[2], member(f[5], "user_id"), member(f[5], "name"), f[6], f[7], null(),
                                     boolean(false));
                } else if (identical(member_or(f[4], "code", str("")), str("artifact_invalid")) &&
                           !truthy(member(f[5], "downloaded"))) {
                    launcher_download(f[0], f[2], member(f[5], "download_job"), f[5], f[6], f[7]);
                } else {
                    f[8] = member(f[4], "message");
                    fail_opening(f[0], f[2], f[6], present(f[8]) ? strval(f[8]) : str("应用启动失败，请重试"));
                }
            } else if (truthy(member(f[4], "closed"))) {
                launcher_remember(f[0], f[5]);
                table_unset(f[0], L_BUSY, f[2]);
                table_unset(f[0], L_RUNNING, f[2]);
            } else {
                f[5] = with(f[5], "pid", member(f[4], "pid"));
                f[8] = member(f[4], "process");
                f[5] = with(f[5], "process", present(f[8]) ? f[8] : tavun_new_array());
                notify(f[6], truthy(member(f[3], "dry_run")) ? VERIFIED_NOTICE : STARTED_NOTICE);
                launcher_opened(f[0], f[2], f[5], f[6], f[7]);
            }
            t.close();
        } else {
            // A failure in the next step (a receipt that cannot be encoded,
            // a request that cannot be queued) ends the opening with its
            // text instead of leaving the application busy for good.
            f[8] = t.caught();
            fail_opening(f[0], f[2], f[6], message_of(f[8]));
        }
    }
    f.leave();
}

// Step 4: downloads.
void downloads(Pval self) {
    // 0 self, 1 snapshot, 2 entry, 3 result, 4 app, 5 plan, 6 notice, 7 scratch
    Frame<8> f;
    f.enter_with({self});
    f[1] = tavun_share(get(f[0], L_DOWNLOADS));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
        f[2] = tavun_share(tavun_array_iter_val(f[1], i));
        if (alive(f[2])) continue;
        f[3] = halvex::app::join_guarded(member(f[2], "thread"));
        drop_from_list(f[0], L_DOWNLOADS, f[2]);
        if (truthy(member(f[2], "cancelled")) || generation_stale(f[0], f[2]) || token_stale(f[0], f[2])) continue;
        f[4] = member(f[2], "app_id");
        f[6] = member(f[2], "notice");
        Try t;
        TAVUN_TRY(t) {
            if (!is_arr(f[3]) || !truthy(member(f[3], "ok"))) {
                f[7] = member(f[3], "message");
                fail_opening(f[0], f[4], f[6], present(f[7]) ? strval(f[7]) : str("下载未完成，请重试"));
            } else {
                f[5] = with(tavun_share(member(f[2], "prepared")), "downloaded", boolean(true));
                launcher_start(f[0], f[4], f[5], f[6], member_or(f[2], "return_content", null()));
            }
            t.close();
        } else {
            f[7] = t.caught();
            fail_opening(f[0], f[4], f[6], message_of(f[7]));
        }
    }
    f.leave();
}

// Steps 5 and 6: update popups and the phone page's update marker.
void popups_and_page(Pval self) {
    // 0 self, 1 keys, 2 app, 3 page
    Frame<4> f;
    f.enter_with({self});
    f[1] = tavun_array_keys(get(f[0], L_UPDATE_POPUPS));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
        f[2] = tavun_array_iter_val(f[1], i);
        if (table_has(f[0], L_BUSY, f[2]) && table_has(f[0], L_RUNNING, f[2])) continue;
        Try t;
        TAVUN_TRY(t) {
            launcher_close_update_popup(f[0], f[2]);
            t.close();
        } else {
            t.caught();
        }
    }
    f[3] = tavun_share(get(f[0], L_MOBILE_PAGE));
    if (present(member(f[3], "update_release")) && !table_has(f[0], L_BUSY, member(f[3], "app_id"))) {
        put(f[0], L_MOBILE_PAGE, tavun_array_unset_cow(f[3], str("update_release")));
        if (truthy(member(f[3], "failed"))) {
            Pval text[1] = {str("当前版本运行失败，请关闭后重新打开以重试更新。")};
            tavun_call_method_dynamic(member(f[3], "status"), "setText", 7, text, 1);
        }
    }
    f.leave();
}

// Step 7: the runtime-configuration refresh of every running application.
void refresh(Pval self) {
    // 0 self, 1 snapshot, 2 app, 3 callback, 4 path
    Frame<5> f;
    f.enter_with({self});
    if (bytes(strval(api_token(f[0]))).empty() || now() < intval(get(f[0], L_REFRESH_AT))) return f.leave();
    put(f[0], L_REFRESH_AT, integer(now() + 30));
    f[1] = tavun_share(get(f[0], L_RUNNING));
    for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
        if (!present(member(tavun_array_iter_val(f[1], i), "runtime"))) continue;
        f[2] = tavun_array_iter_key(f[1], i);
        f[4] = cat({"/api/v1/apps/", bytes(strval(f[2])), "/runtime-config"});
        if (!valid_identifier(strval(f[2]))) continue;
        Try t;
        TAVUN_TRY(t) {
            Pval bound[2] = {f[2], f[0]};
            f[3] = tavun_closure_new(RUNTIME_ANSWER, sizeof RUNTIME_ANSWER - 1, bound, 2);
            halvex::api::async_api_request(get(f[0], L_API), str("GET"), f[4], null(), f[3], absent(), absent());
            t.close();
        } else {
            t.caught();  // a background refresh reports nothing; the next round asks again
        }
    }
    f.leave();
}

}  // namespace

Pval launcher_tick(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    preparations(f[0]);
    builds(f[0]);
    starts(f[0]);
    downloads(f[0]);
    popups_and_page(f[0]);
    refresh(f[0]);
    return f.leave(null());
}

bool launcher_idle(Pval self) {
    static constexpr char NAME[] = "Halvex\\Client\\Model\\Launcher";
    if (!tavun_instanceof_pval(self, str(NAME))) return false;  // another ticker keeps the ticks going
    for (uint32_t slot : {L_BUSY, L_RUNNING, L_MOBILE_PAGE, L_MOBILE_JOBS, L_BUILDS, L_UPDATE_POPUPS, L_DOWNLOADS,
                          L_STARTS}) {
        Pval v = get(self, slot);
        if (is_arr(v) && tavun_array_count(v) > 0) return false;
    }
    return !present(get(self, L_MOBILE_APPLET));
}

Pval launcher_build_answer(Pval result, Pval app_id, Pval record, Pval self) {
    // 0 result, 1 app, 2 record, 3 self, 4 held, 5 notice, 6 data, 7 state
    Frame<8> f;
    f.enter_with({result, app_id, record, self});
    if (!identical(member(f[2], "generation"), get(f[3], L_PAGE_GENERATION)) || !table_has(f[3], L_BUILDS, f[1]))
        return f.leave(null());
    f[4] = table_get(f[3], L_BUILDS, f[1]);
    if (!identical(member(f[4], "id"), member(f[2], "id"))) return f.leave(null());
    f[5] = member(f[2], "notice");
    if (!truthy(member(f[0], "ok"))) {
        table_unset(f[3], L_BUILDS, f[1]);
        fail_opening(f[3], f[1], f[5], strval(member(f[0], "message")));
        return f.leave(null());
    }
    f[6] = member(f[0], "data");
    if (!identical(member_or(f[6], "build_id", str("")), member(f[2], "id")) ||
        !identical(member_or(f[6], "release_id", str("")), member(f[2], "release_id"))) {
        table_unset(f[3], L_BUILDS, f[1]);
        fail_opening(f[3], f[1], f[5], str("构建任务信息不一致"));
        return f.leave(null());
    }
    f[7] = member_or(f[6], "state", str(""));
    const std::string_view state = is_str(f[7]) ? bytes(f[7]) : std::string_view();
    if (is_str(f[7]) && state == "ready") {
        table_unset(f[3], L_BUILDS, f[1]);
        launcher_acquire(f[3], f[1], member(f[2], "user_id"), member(f[2], "name"), f[5],
                         member_or(f[2], "return_content", null()), member(f[2], "id"), member(f[2], "background"));
        return f.leave(null());
    }
    if (is_str(f[7]) && (state == "queued" || state == "building" || state == "validating")) {
        f[4] = with(tavun_share(f[4]), "active", boolean(false));
        f[4] = with(f[4], "next", integer(now() + 2));
        table_set(f[3], L_BUILDS, f[1], f[4]);
        return f.leave(null());
    }
    table_unset(f[3], L_BUILDS, f[1]);
    fail_opening(f[3], f[1], f[5], str("应用准备失败，请再次点击打开应用重试"));
    return f.leave(null());
}

}  // namespace halvex::launcher
