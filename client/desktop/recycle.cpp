// Renaming an application, moving it to the recycle bin, and the recycle
// bin with restore and final deletion (renameApplication,
// deleteApplication, showRecycleBin).
//
// An application leaves in two steps: the move to the bin stops the
// service's work on it, and only from the bin can it be deleted for good,
// after a second confirmation. The bin reloads itself every 2 s while any
// item is still being processed and the user stays on the page.
//
// Every write makes a fresh idempotency key at its press. Ids from records
// go into request paths only when they are plain ids (1 to 128 of A-Z,
// a-z, 0-9, "_", "-"): an id holding "/", ".." or "?" would send the
// bearer-authenticated request elsewhere, so such a record is refused with
// the generic notice and nothing is sent.
#include "support.h"

#include "api.h"
#include "ids.h"
#include "export.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char GO_HOME[] = "__halvex_desktop_recycle_home";              // (self)
constexpr char GO_BIN[] = "__halvex_desktop_recycle_bin";                // (self)
constexpr char RENAME_SAVE[] = "__halvex_desktop_rename_save";           // (app, field, self)
constexpr char RENAME_OK[] = "__halvex_desktop_rename_ok";               // (data, self)
constexpr char MOVE_CONFIRM[] = "__halvex_desktop_move_confirm";         // (index, label, app, self)
constexpr char MOVE_OK[] = "__halvex_desktop_move_ok";                   // (data, self)
constexpr char LIST_OK[] = "__halvex_desktop_trash_list";                // (data, list, revision, self)
constexpr char REFRESH_TICK[] = "__halvex_desktop_trash_tick";           // (revision, self)
constexpr char RESTORE[] = "__halvex_desktop_trash_restore";             // (item, self)
constexpr char RESTORE_OK[] = "__halvex_desktop_trash_restored";         // (data, item, self)
constexpr char PURGE[] = "__halvex_desktop_trash_purge";                 // (item, self)
constexpr char PURGE_CONFIRM[] = "__halvex_desktop_trash_purge_confirm"; // (index, label, item, self)
constexpr char PURGE_OK[] = "__halvex_desktop_trash_purged";             // (data, self)

constexpr int64_t NAME_LIMIT = 100;
constexpr int64_t REFRESH_MS = 2000;

bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
bool mobile(Pval self) { return truthy(halvex::app::prop(get(self, C_CONFIG), "mobile")); }
bool current(Pval self, Pval revision) { return identical(get(self, C_REVISION), revision); }

// A field of a record, null when the record is no array or lacks it.
Pval field(Pval record, const char* key) { return is_arr(record) ? member(record, key) : null(); }

// A scalar field as text for a label ("" for null and for arrays).
Pval label_text(Pval v) { return is_null(v) || is_arr(v) || type_of(v) == TAVUN_T_OBJECT ? str("") : strval(v); }

// The record's id as a path component, or null when it may not be one.
Pval path_id(Pval record) { return plain_id(field(record, "id")); }

// The path prefix + id + suffix of a record, or null (and the generic
// notice) when its id may not go into a path.
Pval record_path(Pval self, Pval record, const char* suffix) {
    Frame<2> f;
    f.enter_with({self, path_id(record)});
    if (is_null(f[1])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    return f.leave(cat({"/api/v1/apps/", bytes(f[1]), suffix}));
}

Pval go_home(Pval self) {
    call_method(self, "home");
    return null();
}
Pval go_bin(Pval self) {
    call_method(self, "showRecycleBin");
    return null();
}

// ---- rename ----

Pval rename_save(Pval app, Pval name_field, Pval self) {
    // 0 app, 1 field, 2 self, 3 name, 4 path, 5 body
    Frame<6> f;
    f.enter_with({app, name_field, self});
    f[3] = tavun_trim(strval(wcall(f[1], "getText", {})), absent());
    if (is_text(f[3], "") || intval(tavun_mb_strlen(f[3], absent())) > NAME_LIMIT) {
        call_method(f[2], "flash", {str("应用名称需为1至100个字符")});
        return f.leave(null());
    }
    f[4] = record_path(f[2], f[0], "");
    if (is_null(f[4])) return f.leave(null());
    f[5] = tavun_new_array();
    f[5] = tavun_array_set(f[5], str("name"), f[3]);
    controller_request(f[2], str("PATCH"), f[4], f[5], closure(RENAME_OK, {f[2]}), halvex::api::async_api_key(),
                       null(), null(), null());
    return f.leave(null());
}

Pval rename_ok(Pval, Pval self) {
    Frame<1> f;
    f.enter_with({self});
    call_method(f[0], "home");
    call_method(f[0], "flash", {str("应用名称已更新"), boolean(true)});
    return f.leave(null());
}

// ---- the move to the bin ----

Pval move_confirm(Pval index, Pval, Pval app, Pval self) {
    Frame<3> f;
    f.enter_with({index, app, self});
    if (!identical(f[0], integer(1))) return f.leave(null());
    f[0] = record_path(f[2], f[1], "");
    if (is_null(f[0])) return f.leave(null());
    controller_request(f[2], str("DELETE"), f[0], tavun_new_array(), closure(MOVE_OK, {f[2]}),
                       halvex::api::async_api_key(), null(), null(), null());
    return f.leave(null());
}

Pval move_ok(Pval, Pval self) {
    Frame<1> f;
    f.enter_with({self});
    call_method(f[0], "home");
    call_method(f[0], "flash", {str("应用已移入回收站"), boolean(true)});
    return f.leave(null());
}

// ---- the bin ----

// A card: the name, the deletion time, the progress line and the retry
// note as they apply, and the two actions once the item has settled.
// Returns whether the item is still being processed.
bool add_card(Pval list, Pval item, Pval self) {
    // 0 list, 1 item, 2 self, 3 card, 4 widget, 5 row, 6 id
    Frame<7> f;
    f.enter_with({list, item, self});
    f[3] = widget("Column", {integer(8), integer(16)});
    wcall(f[3], "setBackgroundColor", {str("#FFFFFF")});
    wcall(f[3], "setCornerRadius", {integer(12)});
    wcall(f[3], "add", {kit::ui_title(label_text(field(f[1], "name")), integer(16))});
    f[4] = label_text(field(f[1], "deleted_at"));
    wcall(f[3], "add", {kit::ui_muted(cat({"删除时间 ", bytes(f[4])}))});
    f[4] = field(f[1], "state");
    const bool ready = is_text(f[4], "trash") && is_text(field(f[1], "phase"), "trash_ready");
    if (!ready)
        wcall(f[3], "add", {kit::ui_muted(str(is_text(f[4], "purging") ? "正在彻底删除…" : "正在停止任务与服务…"))});
    if (!is_null(field(f[1], "last_error_code")))
        wcall(f[3], "add", {kit::ui_muted(str("后台正在重试处理，请稍后刷新；必要时可联系管理员查看原因。"))});
    if (ready) {
        f[6] = label_text(field(f[1], "id"));
        f[5] = widget("Row", {integer(8), integer(0)});
        wcall(f[5], "add", {kit::ui_button(str("恢复"), closure(RESTORE, {f[1], f[2]}), boolean(false),
                                           cat({"restore-", bytes(f[6])}))});
        wcall(f[5], "add", {kit::ui_button(str("彻底删除"), closure(PURGE, {f[1], f[2]}), boolean(false),
                                           cat({"purge-", bytes(f[6])}))});
        wcall(f[3], "add", {f[5]});
    }
    wcall(f[0], "add", {f[3]});
    f.leave();
    return !ready;
}

Pval list_ok(Pval data, Pval list, Pval revision, Pval self) {
    // 0 data, 1 list, 2 revision, 3 self, 4 items
    Frame<5> f;
    f.enter_with({data, list, revision, self});
    if (!current(f[3], f[2])) return f.leave(null());
    bool pending = false;
    f[4] = field(f[0], "items");
    if (is_arr(f[4]) && tavun_array_count(f[4]) == 0) wcall(f[1], "add", {kit::ui_muted(str("回收站为空"))});
    const uint64_t n = is_arr(f[4]) ? tavun_array_iter_len(f[4]) : 0;
    for (uint64_t i = 0; i < n; i++) pending = add_card(f[1], tavun_array_iter_val(f[4], i), f[3]) || pending;
    if (pending) call_static("App", "setTimeout", {integer(REFRESH_MS), closure(REFRESH_TICK, {f[2], f[3]})});
    return f.leave(null());
}

Pval refresh_tick(Pval revision, Pval self) {
    if (current(self, revision)) call_method(self, "showRecycleBin");
    return null();
}

Pval restore(Pval item, Pval self) {
    Frame<3> f;
    f.enter_with({item, self});
    f[2] = record_path(f[1], f[0], "/restore");
    if (is_null(f[2])) return f.leave(null());
    controller_request(f[1], str("POST"), f[2], tavun_new_array(), closure(RESTORE_OK, {f[0], f[1]}),
                       halvex::api::async_api_key(), null(), null(), null());
    return f.leave(null());
}

// The notice asks for the service to be published again when the restored
// application needs its backend: the reply says so when it carries the
// flag, the bin's item otherwise.
Pval restore_ok(Pval data, Pval item, Pval self) {
    Frame<4> f;
    f.enter_with({data, item, self});
    const bool backend = intval(field(f[1], "requires_backend")) == 1;
    call_method(f[2], "showRecycleBin");
    call_method(f[2], "flash", {str(backend ? "应用已恢复，请重新发布服务" : "应用已恢复，正在准备使用"), boolean(true)});
    return f.leave(null());
}

Pval purge(Pval item, Pval self) {
    Frame<3> f;
    f.enter_with({item, self});
    f[2] = label_text(field(f[0], "name"));
    f[2] = cat({"彻底删除“", bytes(f[2]), "”的源码、创作内容和交付文件？操作无法恢复，账单、资金流水和必要审计记录仍会保留。"});
    call_static("Dialog", "confirm",
                {f[2], str("彻底删除应用"), closure(PURGE_CONFIRM, {f[0], f[1]}), str("取消"), str("彻底删除")});
    return f.leave(null());
}

Pval purge_confirm(Pval index, Pval, Pval item, Pval self) {
    // 0 index, 1 item, 2 self, 3 path, 4 body
    Frame<5> f;
    f.enter_with({index, item, self});
    if (!identical(f[0], integer(1))) return f.leave(null());
    f[3] = record_path(f[2], f[1], "/trash");
    if (is_null(f[3])) return f.leave(null());
    f[4] = tavun_new_array();
    f[4] = tavun_array_set(f[4], str("confirmed"), boolean(true));
    controller_request(f[2], str("DELETE"), f[3], f[4], closure(PURGE_OK, {f[2]}), halvex::api::async_api_key(),
                       null(), null(), null());
    return f.leave(null());
}

Pval purge_ok(Pval, Pval self) {
    call_method(self, "showRecycleBin");
    return null();
}

}  // namespace

namespace detail {

void register_recycle_callbacks() {
    using tavun::compiled::register_function;
    register_function(GO_HOME, go_home, 1);
    register_function(GO_BIN, go_bin, 1);
    register_function(RENAME_SAVE, rename_save, 3);
    register_function(RENAME_OK, rename_ok, 2);
    register_function(MOVE_CONFIRM, move_confirm, 4);
    register_function(MOVE_OK, move_ok, 2);
    register_function(LIST_OK, list_ok, 4);
    register_function(REFRESH_TICK, refresh_tick, 2);
    register_function(RESTORE, restore, 2);
    register_function(RESTORE_OK, restore_ok, 3);
    register_function(PURGE, purge, 2);
    register_function(PURGE_CONFIRM, purge_confirm, 4);
    register_function(PURGE_OK, purge_ok, 2);
}

}  // namespace detail

Pval controller_rename_application(Pval self, Pval app) {
    // 0 self, 1 app, 2 field
    Frame<3> f;
    f.enter_with({self, app});
    call_method(f[0], "saveDraft");
    put(f[0], C_SECTION, str("apps"));
    call_method(f[0], "base", {boolean(true)});
    call_method(f[0], "heading", {str("修改应用名称"), str("名称会同步显示在我的应用和创作列表中。")});
    f[2] = widget("TextField", {str("应用名称"), null()});
    wcall(f[2], "setId", {str("rename-app-name")});
    wcall(f[2], "setText", {label_text(field(f[1], "name"))});
    if (mobile(f[0])) kit::mobile_field(f[2]);
    wcall(get(f[0], C_PAGE), "add", {f[2]});
    wcall(get(f[0], C_PAGE), "add",
          {kit::ui_button(str("保存名称"), closure(RENAME_SAVE, {f[1], f[2], f[0]}), boolean(true),
                          str("rename-app-save"))});
    wcall(get(f[0], C_PAGE), "add",
          {kit::ui_button(str("取消"), closure(GO_HOME, {f[0]}), boolean(false), str("rename-app-cancel"))});
    return f.leave(null());
}

Pval controller_delete_application(Pval self, Pval app) {
    // 0 self, 1 app, 2 launcher, 3 message
    Frame<4> f;
    f.enter_with({self, app});
    f[2] = get(f[0], C_LAUNCHER);
    if (!is_null(f[2]) && identical(call_method(f[2], "isRunning", {field(f[1], "id")}), boolean(true))) {
        call_method(f[0], "flash", {str("请先正常关闭正在运行的应用")});
        return f.leave(null());
    }
    f[3] = label_text(field(f[1], "name"));
    f[3] = cat({"将“", bytes(f[3]), "”移入回收站？后台会停止创作并停用服务，可在回收站恢复。"});
    call_static("Dialog", "confirm",
                {f[3], str("删除应用"), closure(MOVE_CONFIRM, {f[1], f[0]}), str("取消"), str("移入回收站")});
    return f.leave(null());
}

Pval controller_show_recycle_bin(Pval self) {
    // 0 self, 1 row, 2 list, 3 scroll, 4 revision
    Frame<5> f;
    f.enter_with({self});
    call_method(f[0], "saveDraft");
    put(f[0], C_SECTION, str("apps"));
    call_method(f[0], "base", {boolean(true)});
    call_method(f[0], "heading", {str("回收站"), str("恢复应用，或彻底删除不再需要的应用。")});
    f[1] = widget("Row", {integer(8), integer(0)});
    wcall(f[1], "add", {kit::ui_button(str("返回我的应用"), closure(GO_HOME, {f[0]}), boolean(false), str("trash-back"))});
    wcall(f[1], "add", {kit::ui_button(str("刷新"), closure(GO_BIN, {f[0]}), boolean(false), str("trash-refresh"))});
    wcall(get(f[0], C_PAGE), "add", {f[1]});
    f[2] = widget("Column", {integer(12), integer(0)});
    f[3] = widget("ScrollView", {f[2]});
    wcall(f[3], "setVerticalScrollbarVisible", {boolean(true)});
    wcall(f[3], "setFlex", {integer(1)});
    wcall(get(f[0], C_PAGE), "add", {f[3]});
    f[4] = get(f[0], C_REVISION);
    controller_request(f[0], str("GET"), str("/api/v1/trash"), null(), closure(LIST_OK, {f[2], f[4], f[0]}), str(""),
                       null(), null(), null());
    return f.leave(null());
}

}  // namespace halvex::desktop
