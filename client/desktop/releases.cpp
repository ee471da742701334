// The release panel of AppController: the release list of the open
// conversation's application (loadReleases, releaseReadError,
// renderReleaseList) with the actions its panel offers, and the package
// export of a release (exportPackage).
//
// loadReleases sends at most one release request per page revision; the
// conversation page's refresh calls it with the revision its own request
// was sent under. The panel is drawn only when the list changed, with a
// fresh publish key per release at every drawing, so repeated clicks on one
// drawn button reuse one key. One export runs per release and target; the
// exports outlive page changes, but their texts reach only the panel of the
// page that started them. Application ids reach request paths only as
// plain ids (the export checks its own ids before its first request).
#include "support.h"

#include "api.h"
#include "export.h"
#include "ids.h"

namespace halvex::desktop {

using namespace detail;

namespace {

constexpr char RELEASES_OK[] = "__halvex_desktop_releases_ok";          // (data; app id, self)
constexpr char RELEASES_FAILED[] = "__halvex_desktop_releases_failed";  // (result; app id, self)
constexpr char MARKET_LABEL[] = "__halvex_desktop_releases_market_label";  // (data; button)
constexpr char SILENT[] = "__halvex_desktop_releases_silent";           // (result)
constexpr char OPEN_CLICK[] = "__halvex_desktop_releases_open";         // (; app id, self)
constexpr char PUBLISH_CLICK[] = "__halvex_desktop_releases_publish";   // (release; keys, self)
constexpr char BILLS_CLICK[] = "__halvex_desktop_releases_bills";       // (; app, self)
constexpr char MARKET_CLICK[] = "__halvex_desktop_releases_market";     // (; app id, self)
constexpr char EXPORT_CLICK[] = "__halvex_desktop_releases_export";     // (release, target, status; app id, self)
constexpr char EXPORT_FINISH[] = "__halvex_desktop_export_finish";      // (text; key, status, revision, self)
constexpr char EXPORT_PROGRESS[] = "__halvex_desktop_export_progress";  // (text; status, revision, self)
constexpr char EXPORT_ACTIVE[] = "__halvex_desktop_export_active";      // (; revision, self)

bool empty_array(Pval v) { return is_arr(v) && tavun_array_count(v) == 0; }

// The failure callback of every market-label read: shows nothing. Made
// once and shared by every drawing of the panel.
Pval silent_callback() {
    static Pval silent{};
    if (silent.tag == 0) {
        tavun_gc_roots_static(&silent);
        silent = closure(SILENT);
    }
    return silent;
}

// ---- the release request ----

Pval releases_ok(Pval data, Pval app_id, Pval self) {
    // 0 data, 1 app id, 2 self, 3 items
    Frame<4> f;
    f.enter_with({data, app_id, self});
    put(f[2], C_RELEASE_REQUEST_REVISION, integer(-1));
    f[3] = tavun_share(member(f[0], "items"));
    // A reply without a list of releases reads as an empty list.
    if (!is_arr(f[3])) f[3] = tavun_new_array();
    if (!empty_array(get(f[2], C_RELEASES)) && identical(f[3], get(f[2], C_RELEASES))) return f.leave(null());
    put(f[2], C_RELEASES, f[3]);
    call_method(f[2], "renderReleaseList", {f[1], f[3]});
    return f.leave(null());
}

Pval releases_failed(Pval result, Pval app_id, Pval self) {
    Frame<4> f;
    f.enter_with({result, app_id, self});
    put(f[2], C_RELEASE_REQUEST_REVISION, integer(-1));
    f[3] = call_method(f[2], "releaseReadError", {f[1], strval(member(f[0], "message"))});
    return f.leave(f[3]);
}

Pval market_label(Pval data, Pval button) {
    wcall(button, "setText", {str(truthy(member(data, "listing")) ? "管理市场展示" : "申请上架")});
    return null();
}

Pval silent(Pval) { return boolean(true); }

// ---- the panel's actions ----

// The application record of the open action: the application id and the
// conversation's title as it is at the click.
Pval open_body(Pval app_id, Pval self) {
    Frame<3> f;
    f.enter_with({app_id, self});
    f[2] = tavun_array_set(tavun_new_array(), str("id"), tavun_share(f[0]));
    f[2] = tavun_array_set(f[2], str("name"), tavun_share(member(get(f[1], C_DETAIL), "title")));
    call_method(f[1], "openApplication", {f[2]});
    return f.leave(null());
}
Pval open_click(Pval app_id, Pval self) {
    guarded(self, open_body, {app_id, self});
    return null();
}

Pval publish_body(Pval release, Pval keys, Pval self) {
    Frame<4> f;
    f.enter_with({release, keys, self, member(release, "id")});
    call_method(f[2], "publishRelease", {f[3], tavun_array_get_quiet(f[1], f[3])});
    return f.leave(null());
}
Pval publish_click(Pval release, Pval keys, Pval self) {
    guarded(self, publish_body, {release, keys, self});
    return null();
}

Pval bills_body(Pval app, Pval self) {
    Frame<2> f;
    f.enter_with({app, self});
    call_method(f[1], "saveDraft");
    call_method(f[1], "account", {member(f[0], "id"), member(f[0], "name")});
    return f.leave(null());
}
Pval bills_click(Pval app, Pval self) {
    guarded(self, bills_body, {app, self});
    return null();
}

Pval market_body(Pval app_id, Pval self) {
    call_method(self, "marketSubmission", {app_id});
    return null();
}
Pval market_click(Pval app_id, Pval self) {
    guarded(self, market_body, {app_id, self});
    return null();
}

Pval export_body(Pval release, Pval target, Pval status, Pval app_id, Pval self) {
    call_method(self, "exportPackage", {app_id, release, target, status});
    return null();
}
Pval export_click(Pval release, Pval target, Pval status, Pval app_id, Pval self) {
    guarded(self, export_body, {release, target, status, app_id, self});
    return null();
}

// ---- an export's callbacks ----

Pval export_finish(Pval text, Pval key, Pval status, Pval revision, Pval self) {
    Frame<6> f;
    f.enter_with({text, key, status, revision, self});
    f[5] = tavun_share(get(f[4], C_PACKAGE_EXPORTS));
    if (is_arr(f[5])) put(f[4], C_PACKAGE_EXPORTS, tavun_array_unset_cow(f[5], f[1]));
    if (identical(f[3], get(f[4], C_REVISION))) call(f[2], {f[0]});
    return f.leave(null());
}

Pval export_progress(Pval text, Pval status, Pval revision, Pval self) {
    if (identical(revision, get(self, C_REVISION))) call(status, {text});
    return null();
}

Pval export_active(Pval revision, Pval self) { return boolean(identical(revision, get(self, C_REVISION))); }

}  // namespace

namespace detail {

void register_release_callbacks() {
    using tavun::compiled::register_function;
    register_function(RELEASES_OK, releases_ok, 3);
    register_function(RELEASES_FAILED, releases_failed, 3);
    register_function(MARKET_LABEL, market_label, 2);
    register_function(SILENT, silent, 1);
    register_function(OPEN_CLICK, open_click, 2);
    register_function(PUBLISH_CLICK, publish_click, 3);
    register_function(BILLS_CLICK, bills_click, 2);
    register_function(MARKET_CLICK, market_click, 2);
    register_function(EXPORT_CLICK, export_click, 5);
    register_function(EXPORT_FINISH, export_finish, 5);
    register_function(EXPORT_PROGRESS, export_progress, 4);
    register_function(EXPORT_ACTIVE, export_active, 2);
}

}  // namespace detail

Pval controller_load_releases(Pval self, Pval app_id, Pval revision) {
    // 0 self, 1 app id, 2 revision, 3 path id, 4 path, 5 success, 6 failure
    Frame<7> f;
    f.enter_with({self, app_id, revision});
    if (identical(get(f[0], C_RELEASE_REQUEST_REVISION), f[2])) return f.leave(null());
    f[3] = plain_id(f[1]);
    if (is_null(f[3])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    put(f[0], C_RELEASE_REQUEST_REVISION, f[2]);
    f[4] = cat({"/api/v1/apps/", bytes(f[3]), "/releases"});
    f[5] = closure(RELEASES_OK, {f[1], f[0]});
    f[6] = closure(RELEASES_FAILED, {f[1], f[0]});
    controller_request(f[0], str("GET"), f[4], null(), f[5], str(""), f[6], null(), f[2]);
    return f.leave(null());
}

// The desktop shows nothing of its own: the request wrapper puts the
// message in the notice line.
Pval controller_release_read_error(Pval, Pval, Pval) { return boolean(false); }

Pval controller_render_release_list(Pval self, Pval app_id, Pval releases) {
    // 0 self, 1 app id, 2 releases, 3 keys, 4 release id, 5 app record, 6 apps,
    // 7 entry, 8-12 callbacks, 13 market button, 14 path id, 15 results
    Frame<16> f;
    f.enter_with({self, app_id, tavun_share(releases)});
    f[15] = get(f[0], C_RESULTS);
    // No conversation page, no panel to draw into.
    if (is_null(f[15])) return f.leave(null());
    f[3] = tavun_new_array();
    const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = member(tavun_array_iter_val(f[2], i), "id");
        if (is_str(f[4]) || is_int(f[4])) f[3] = tavun_array_set(f[3], f[4], halvex::api::async_api_key());
    }
    f[5] = tavun_array_set(tavun_new_array(), str("id"), tavun_share(f[1]));
    f[5] = tavun_array_set(f[5], str("name"), tavun_share(member(get(f[0], C_DETAIL), "title")));
    f[6] = tavun_share(get(f[0], C_APPS));
    const uint64_t apps = is_arr(f[6]) ? tavun_array_iter_len(f[6]) : 0;
    for (uint64_t i = 0; i < apps; i++) {
        f[7] = tavun_array_iter_val(f[6], i);
        if (is_arr(f[7]) && identical(member(f[7], "id"), f[1])) {
            f[5] = tavun_share(f[7]);
            break;
        }
    }
    f[8] = closure(OPEN_CLICK, {f[1], f[0]});
    f[9] = closure(PUBLISH_CLICK, {f[3], f[0]});
    f[10] = closure(BILLS_CLICK, {f[5], f[0]});
    f[11] = closure(MARKET_CLICK, {f[1], f[0]});
    f[12] = closure(EXPORT_CLICK, {f[1], f[0]});
    f[13] = halvex::ui::delivery_render(f[15], f[2], f[8], f[9], f[10], f[11], f[12], get(f[0], C_CONFIG), f[5]);
    if (is_null(f[13])) return f.leave(null());
    f[14] = plain_id(f[1]);
    // A listing that cannot be asked for keeps the panel's own label.
    if (is_null(f[14])) return f.leave(null());
    f[4] = cat({"/api/v1/apps/", bytes(f[14]), "/market-listing"});
    controller_request(f[0], str("GET"), f[4], null(), closure(MARKET_LABEL, {f[13]}), str(""), silent_callback(),
                       null(), get(f[0], C_REVISION));
    return f.leave(null());
}

Pval controller_export_package(Pval self, Pval app_id, Pval release_id, Pval target, Pval status) {
    // 0 self, 1 app id, 2 release id, 3 target, 4 status, 5 key, 6 row, 7 revision,
    // 8 name, 9-11 callbacks, 12 export, 13 exports
    Frame<14> f;
    f.enter_with({self, app_id, release_id, target, status});
    f[5] = strval(f[2]);
    f[6] = strval(f[3]);
    f[5] = cat({bytes(f[5]), "-", bytes(f[6])});
    f[13] = tavun_share(get(f[0], C_PACKAGE_EXPORTS));
    if (is_arr(f[13]) && tavun_array_isset(f[13], f[5])) return f.leave(null());
    f[6] = halvex::apps::export_target_row(f[3]);
    // The panel offers only the table's targets; anything else starts nothing.
    if (is_null(f[6])) return f.leave(null());
    f[6] = strval(member(f[6], "label"));
    call(f[4], {cat({"正在检查 ", bytes(f[6]), " 导出条件"})});
    f[7] = get(f[0], C_REVISION);
    f[8] = member(get(f[0], C_DETAIL), "title");
    f[8] = is_null(f[8]) ? str("App") : strval(f[8]);
    f[9] = closure(EXPORT_FINISH, {f[5], f[4], f[7], f[0]});
    f[10] = closure(EXPORT_PROGRESS, {f[4], f[7], f[0]});
    f[11] = closure(EXPORT_ACTIVE, {f[7], f[0]});
    f[12] = halvex::apps::package_export_new(get(f[0], C_CONFIG), get(f[0], C_API), f[1], f[2], f[3], f[8], f[9],
                                            f[10], f[11]);
    f[13] = tavun_share(get(f[0], C_PACKAGE_EXPORTS));
    if (!is_arr(f[13])) f[13] = tavun_new_array();
    put(f[0], C_PACKAGE_EXPORTS, tavun_array_set_cow(f[13], f[5], f[12]));
    call_method(f[12], "start");
    return f.leave(null());
}

}  // namespace halvex::desktop
