// launcher.h - the application launcher (Halvex\Client\Model\Launcher): it
// opens a user's applications, from the install receipt of an earlier
// opening or from a launch ticket of the backend, follows builds the
// backend is still producing, verifies every signed document before
// anything is written or started, downloads the artifact on a worker
// thread, starts the desktop process on another one with its launch-context
// file, and refreshes the signed runtime configuration of the running
// applications.
//
// Everything runs on the UI thread; the desktop controller's 50 ms timer
// calls tick right after the API client's tick, and tick is the only place
// where worker results are collected. Workers get a deep copy of their job
// and hand back one result record.
//
// Hand-compiled code on the support layer over tavun.h, as client/app. The
// launcher sits above the backend calls (client/api), so it is a library of
// its own (halvex_launcher) although its files live beside the packages.
//
// Class:
//   31 Halvex\Client\Model\Launcher   15 private properties
// Closures: "__tavun_closure_317" (launch-ticket answer), "_318" (adaptation
// answer), "_319" (adaptation choice), "_320" (download thread), "_321"
// (process-start thread), "_327" (build status answer), "_328"
// (runtime-configuration answer); the announcements' "__halvex_launcher_popup_*".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app.h"
#include "compiled.h"

namespace halvex::launcher {

constexpr uint32_t LAUNCHER_CLASS = 31;
constexpr uint32_t APPLET_CLASS = 32;
constexpr uint32_t APPLET_EXCEPTION_CLASS = 33;

enum LauncherSlot : uint32_t {
    L_CONFIG = 0,
    L_API = 1,
    L_WINDOW = 2,
    L_TRUST = 3,
    L_BUSY = 4,
    L_RUNNING = 5,
    L_REFRESH_AT = 6,
    L_MOBILE_APPLET = 7,
    L_MOBILE_PAGE = 8,
    L_MOBILE_JOBS = 9,
    L_PAGE_GENERATION = 10,
    L_BUILDS = 11,
    L_UPDATE_POPUPS = 12,
    L_DOWNLOADS = 13,
    L_STARTS = 14,
    LAUNCHER_SLOTS = 15
};

// What a deployment fixes: the domain suffix (starting with a dot) under
// which every application's service host lies, as user id + suffix.
struct LauncherSettings {
    const char* app_domain_suffix = ".apps.halvex.app";
};
LauncherSettings& launcher_settings();

// The clock every launcher deadline is read from, in whole Unix seconds
// (time() unless a test sets another).
using Clock = int64_t (*)();
void set_clock(Clock clock);

// ---- Halvex\Client\Model\Launcher ----

Pval launcher_initialize(Pval self);
Pval launcher_construct(Pval self, Pval config, Pval api, Pval window);
// A new launcher over the configuration, the API client and the window.
Pval launcher_new(Pval config, Pval api, Pval window);

// Whether the opened copy still runs: on phones the running entry alone;
// on desktops the recorded process (its id and start stamp), the id alone
// only for an entry that recorded no process.
Pval launcher_is_running(Pval self, Pval app_id);
Pval launcher_storage_busy(Pval self, Pval app_id);
// Sign-out: every outstanding result goes stale; desktop processes are
// left running and forgotten.
Pval launcher_reset(Pval self);

Pval launcher_open(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content);
Pval launcher_open_available(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content);
Pval launcher_acquire(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content,
                      Pval build_id, Pval background);
// The launch-ticket answer (closure 317): the result record, then the
// values acquire bound.
Pval launcher_ticket_answer(Pval result, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content,
                            Pval background, Pval token, Pval generation, Pval self);

// The one gate between a release answer (or a stored receipt) and the
// disk: the install plan, or RuntimeException with the user's text.
Pval launcher_prepare(Pval self, Pval answer, Pval app_id, Pval user_id, Pval name, Pval local);
// The runtime configuration, unchanged, once its signature, its plain
// fields and its service address hold.
Pval launcher_runtime(Pval self, Pval config, Pval app_id, Pval user_id);
Pval launcher_runtime_answer(Pval result, Pval app_id, Pval self);

Pval launcher_receipt_path(Pval self, Pval app_id, Pval user_id);
Pval launcher_remember(Pval self, Pval plan);
Pval launcher_opened(Pval self, Pval app_id, Pval plan, Pval notice, Pval return_content);
Pval launcher_write_context(Pval self, Pval plan);

Pval launcher_start(Pval self, Pval app_id, Pval plan, Pval notice, Pval return_content);
Pval launcher_download(Pval self, Pval app_id, Pval job, Pval plan, Pval notice, Pval return_content);
Pval launcher_download_thread(Pval job);
Pval launcher_start_thread(Pval job);

Pval launcher_tick(Pval self);
// Whether a tick would find nothing to do: no opening, build, download or
// start under way, no application running, no announcement or applet page
// waiting. The desktop controller's 50 ms timer stops while this holds and
// starts again with the next opening.
bool launcher_idle(Pval self);

// The texts the launcher reports when an opening has gone ahead: the process
// started, a package verified in test mode, an adaptation begun.
inline constexpr char STARTED_NOTICE[] = "已发起独立应用启动";
inline constexpr char VERIFIED_NOTICE[] = "交付已校验（测试模式未启动）";
inline constexpr char ADAPTING_NOTICE[] = "已开始适配，可回原创作会话查看和继续交流；交付后再次打开即可";
// What a text of the notice callback reports: a step on its way (the texts
// that begin "正在"), an opening that went ahead (the three above), or, for
// any other text, a refusal or failure. The page shows each in its colour.
enum class NoticeKind { Progress, Done, Failure };
NoticeKind notice_kind(std::string_view text);
Pval launcher_build_answer(Pval result, Pval app_id, Pval record, Pval self);

// The phone side (launcher_applet.cpp): the applet page replacing the
// window's content (its status line shown after 300 ms unless the applet is
// ready, one back handler for its two buttons and the system back action),
// the phone opening through that page, the applet start with its storage
// scope, trust list and the one service origin the applet may reach, the
// preparation thread (closure 322) and the live switch: its fallback
// (323, after 10 s), the running version's answer (324), and the ready
// and error callbacks of every opened applet (325, 326).
Pval launcher_show_mobile_page(Pval self, Pval app_id, Pval name, Pval return_content, Pval generation);
Pval launcher_leave_mobile_page(Pval self);
Pval launcher_mobile_failed(Pval self, Pval app_id, Pval applet, Pval notice);
Pval launcher_page_reveal(Pval generation, Pval status, Pval self);
Pval launcher_page_back(Pval generation, Pval app_id, Pval return_content, Pval self);
Pval launcher_open_phone(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content);
Pval launcher_phone_open(Pval app_id, Pval user_id, Pval name, Pval status, Pval return_content, Pval generation,
                         Pval self);
Pval launcher_phone_status(Pval text, Pval generation, Pval notice, Pval self);
Pval launcher_start_applet(Pval self, Pval app_id, Pval plan, Pval notice, Pval return_content);
Pval launcher_prepare_thread(Pval job);
Pval launcher_switch_fallback(Pval token, Pval applet, Pval app_id, Pval plan, Pval notice, Pval self);
Pval launcher_switch_message(Pval message, Pval token, Pval applet, Pval app_id, Pval plan, Pval notice,
                             Pval return_content, Pval fallback, Pval self);
Pval launcher_applet_ready(Pval app_id, Pval applet, Pval self);
Pval launcher_applet_error(Pval error, Pval app_id, Pval notice, Pval applet, Pval self);

// Update announcements (launcher_offers.cpp): at most one per application,
// its closer kept in updatePopups; a Dialog over the phone applet page, a
// 410 x 158 window that stays on top on desktops.
Pval launcher_announce_update(Pval self, Pval app_id, Pval release_id);
Pval launcher_close_update_popup(Pval self, Pval app_id);
Pval launcher_popup_close(Pval ignored, Pval popup);
Pval launcher_popup_dismissed(Pval index, Pval label, Pval self, Pval app_id);
Pval launcher_popup_window_closed(Pval self, Pval app_id);

// The interface-adaptation offer: the consent dialog (its consent button
// first, so that Enter declines), the choice (closure 319, the dialog's
// index and label, then the offer's bound values) and the request's answer
// (closure 318).
Pval launcher_offer_adaptation(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content,
                               Pval data);
Pval launcher_adaptation_choice(Pval choice, Pval label, Pval app_id, Pval user_id, Pval name, Pval notice,
                                Pval return_content, Pval answer, Pval profile, Pval token, Pval key, Pval generation,
                                Pval self);
Pval launcher_adaptation_answer(Pval result, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content,
                                Pval token, Pval generation, Pval self);

// 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-": the only form in which
// an id from a caller or a reply becomes part of a path or a request.
bool valid_identifier(Pval value);
// Whether a runtime service address may be reached: HTTPS, or plain HTTP
// to a loopback host only ("localhost" and its sub-domains, 127.0.0.0/8,
// "[::1]").
bool runtime_scheme_allowed(Pval scheme, Pval host);

std::span<const halvex::app::ClassRow> launcher_classes();
// Registers the class and its closures (after the package and API classes).
void register_launcher_classes();

}  // namespace halvex::launcher
