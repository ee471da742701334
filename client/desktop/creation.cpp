// The two ways into a new creation and the creation list: the idea page
// (one sentence becomes the application's name and its first message), the
// naming form, and the list of the user's conversations with its retry.
//
// A creation page makes one idempotency key when it is built and keeps it
// while the request body stays the same (its SHA-256 unchanged): a double
// press, or a retry after a lost reply, sends the same key, so the service
// creates one application; an edited idea or name is a new application and
// gets a new key, so the service cannot answer it with the application it
// created under the earlier name.
#include "support.h"

#include "api.h"
#include "conversation.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace detail {

// A page's creation key, made once when the page is built: every press of
// its submit button sends it, also after the name was changed, so a first
// attempt whose reply was lost and a retry under another name create one
// application, not two.
Pval creation_key() { return halvex::api::async_api_key(); }

}  // namespace detail

namespace {

constexpr char BACK[] = "__halvex_desktop_creation_back";                // (self)
constexpr char IDEA_SUBMIT[] = "__halvex_desktop_creation_idea_submit";  // (area, key, revision, self)
constexpr char IDEA_OK[] = "__halvex_desktop_creation_idea_ok";          // (data, revision, text, self)
constexpr char NAME_SUBMIT[] = "__halvex_desktop_creation_name_submit";  // (field, key, self)
constexpr char NAME_OK[] = "__halvex_desktop_creation_name_ok";          // (data, self)
constexpr char LIST_NEW[] = "__halvex_desktop_creation_list_new";        // (self)
constexpr char LIST_OK[] = "__halvex_desktop_creation_list_ok";          // (data, view, self)
constexpr char LIST_OPEN[] = "__halvex_desktop_creation_list_open";      // (id, self)
constexpr char LIST_FAILED[] = "__halvex_desktop_creation_list_failed";  // (result, view, self)
constexpr char LIST_RETRY[] = "__halvex_desktop_creation_list_retry";    // (self)

constexpr char LIST_VIEW[] = "Halvex\\Client\\View\\Mobile\\CreationListView";

bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
bool mobile(Pval self) { return truthy(halvex::app::prop(get(self, C_CONFIG), "mobile")); }
bool current(Pval self, Pval revision) { return identical(get(self, C_REVISION), revision); }

Pval creation_body(Pval name, const char* profile) {
    Frame<2> f;
    f.enter_with({name});
    f[1] = tavun_new_array();
    f[1] = tavun_array_set(f[1], str("name"), f[0]);
    f[1] = tavun_array_set(f[1], str("ui_profile"), str(profile));
    return f.leave(f[1]);
}

Pval back(Pval self) {
    call_method(self, "home");
    return null();
}

Pval idea_submit(Pval area, Pval key, Pval revision, Pval self) {
    // 0 area, 1 key, 2 revision, 3 self, 4 text, 5 name, 6 body
    Frame<7> f;
    f.enter_with({area, key, revision, self});
    f[4] = tavun_trim(strval(wcall(f[0], "getText", {})), absent());
    if (is_text(f[4], "")) {
        call_method(f[3], "flash", {str("请先写下你的需求")});
        return f.leave(null());
    }
    f[5] = call("preg_replace", {str("/\\s+/u"), str(" "), f[4]});
    f[5] = tavun_mb_substr(strval(f[5]), integer(0), integer(24));
    f[6] = creation_body(f[5], mobile(f[3]) ? "mobile" : "desktop");
    controller_request(f[3], str("POST"), str("/api/v1/apps"), f[6], closure(IDEA_OK, {f[2], f[4], f[3]}), f[1],
                       null(), null(), f[2]);
    return f.leave(null());
}

// The first reply opens the new conversation (which moves the revision on,
// so a second press's reply is dropped) and sends the idea as its first
// message. The phone's send waits for the conversation's first reply (its
// state is unknown until then), which would leave the idea unsent in the
// composer; a conversation just created has no run, so the phone sends
// through the desktop's send at once, as the desktop does.
Pval idea_ok(Pval data, Pval revision, Pval text, Pval self) {
    Frame<4> f;
    f.enter_with({data, revision, text, self});
    if (!current(f[3], f[1])) return f.leave(null());
    call_method(f[3], "openConversation", {member(f[0], "conversation_id")});
    if (!is_null(get(f[3], C_COMPOSER))) wcall(get(f[3], C_COMPOSER), "setText", {f[2]});
    call_method(f[3], "changeDraft", {f[2]});
    if (mobile(f[3]))
        controller_send_or_stop(f[3]);
    else
        call_method(f[3], "submitComposer");
    return f.leave(null());
}

Pval name_submit(Pval field, Pval key, Pval self) {
    // 0 field, 1 key, 2 self, 3 name, 4 body
    Frame<5> f;
    f.enter_with({field, key, self});
    f[3] = tavun_trim(strval(wcall(f[0], "getText", {})), absent());
    if (is_text(f[3], "")) {
        call_method(f[2], "flash", {str("请输入应用名称")});
        return f.leave(null());
    }
    f[4] = creation_body(f[3], "desktop");
    controller_request(f[2], str("POST"), str("/api/v1/apps"), f[4], closure(NAME_OK, {f[2]}), f[1],
                       null(), null(), null());
    return f.leave(null());
}

Pval name_ok(Pval data, Pval self) {
    call_method(self, "openConversation", {member(data, "conversation_id")});
    return null();
}

// ---- the creation list ----

Pval list_new(Pval self) {
    call_method(self, "createFromIdea");
    return null();
}

Pval list_ok(Pval data, Pval view, Pval self) {
    Frame<4> f;
    f.enter_with({data, view, self});
    f[3] = member(f[0], "items");
    put(f[2], C_CONVERSATIONS, f[3]);
    call_method(f[1], "render", {f[3], closure(LIST_OPEN, {f[2]})});
    return f.leave(null());
}

Pval list_open(Pval id, Pval self) {
    call_method(self, "openConversation", {id});
    return null();
}

Pval list_failed(Pval, Pval view, Pval self) {
    Frame<2> f;
    f.enter_with({view, self});
    call_method(f[0], "failed", {closure(LIST_RETRY, {f[1]})});
    return f.leave(null());
}

Pval list_retry(Pval self) {
    call_method(self, "creationList");
    return null();
}

}  // namespace

namespace detail {

void register_creation_callbacks() {
    using tavun::compiled::register_function;
    register_function(BACK, back, 1);
    register_function(IDEA_SUBMIT, idea_submit, 4);
    register_function(IDEA_OK, idea_ok, 4);
    register_function(NAME_SUBMIT, name_submit, 3);
    register_function(NAME_OK, name_ok, 2);
    register_function(LIST_NEW, list_new, 1);
    register_function(LIST_OK, list_ok, 3);
    register_function(LIST_OPEN, list_open, 2);
    register_function(LIST_FAILED, list_failed, 3);
    register_function(LIST_RETRY, list_retry, 1);
}

}  // namespace detail

Pval controller_create_from_idea(Pval self) {
    // 0 self, 1 area, 2 key, 3 revision, 4 button
    Frame<5> f;
    f.enter_with({self});
    const bool phone = mobile(f[0]);
    put(f[0], C_SECTION, str("apps"));
    call_method(f[0], "base", {boolean(true)});
    call_method(f[0], "heading", {str("你想做什么工具？")});
    f[1] = widget("TextArea", {});
    wcall(f[1], "setPlaceholder", {str("例如：做一个可以记录日常开支的工具")});
    wcall(f[1], "setId", {str("first-app-idea")});
    wcall(f[1], "setHeight", {integer(104)});
    wcall(get(f[0], C_PAGE), "add", {f[1]});
    f[2] = creation_key();
    f[3] = get(f[0], C_REVISION);
    f[4] = closure(IDEA_SUBMIT, {f[1], f[2], f[3], f[0]});
    f[4] = phone ? kit::mobile_button(str("创建并发送需求"), f[4], str("primary"), str("create-from-idea"))
                 : kit::ui_button(str("创建并发送需求"), f[4], boolean(true), str("create-from-idea"));
    wcall(get(f[0], C_PAGE), "add", {f[4]});
    f[4] = closure(BACK, {f[0]});
    f[4] = phone ? kit::mobile_button(str("返回我的应用"), f[4], str("quiet"), absent())
                 : kit::ui_button(str("返回我的应用"), f[4], boolean(false), absent());
    wcall(get(f[0], C_PAGE), "add", {f[4]});
    return f.leave(null());
}

Pval controller_create_form(Pval self) {
    // 0 self, 1 field, 2 key
    Frame<3> f;
    f.enter_with({self});
    put(f[0], C_SECTION, str("apps"));
    call_method(f[0], "base", {boolean(true)});
    call_method(f[0], "heading", {str("创建应用"), str("先为你的想法取个名字。")});
    f[1] = widget("TextField", {str("应用名称，例如客户管理"), null()});
    wcall(f[1], "setId", {str("new-app-name")});
    f[2] = creation_key();
    wcall(get(f[0], C_PAGE), "add", {f[1]});
    wcall(get(f[0], C_PAGE), "add",
          {kit::ui_button(str("创建并进入创作"), closure(NAME_SUBMIT, {f[1], f[2], f[0]}), boolean(true),
                          str("create-app-submit"))});
    wcall(get(f[0], C_PAGE), "add",
          {kit::ui_button(str("返回应用"), closure(BACK, {f[0]}), boolean(false), absent())});
    return f.leave(null());
}

Pval controller_creation_list(Pval self) {
    // 0 self, 1 view, 2 revision, 3 and 4 the callbacks
    Frame<5> f;
    f.enter_with({self});
    put(f[0], C_SECTION, str("creation"));
    call_method(f[0], "base", {boolean(true)});
    f[1] = get(f[0], C_PAGE);
    f[2] = closure(LIST_NEW, {f[0]});
    f[1] = tavun_new_dyn(str(LIST_VIEW), &f[1], 2);
    f[2] = get(f[0], C_REVISION);
    f[3] = closure(LIST_OK, {f[1], f[0]});
    f[4] = closure(LIST_FAILED, {f[1], f[0]});
    controller_request(f[0], str("GET"), str("/api/v1/conversations"), null(), f[3], str(""), f[4], null(), f[2]);
    return f.leave(null());
}

}  // namespace halvex::desktop
