// The creation list `Mobile\CreationListView` (the user's conversations,
// one row each, for the phone and the desktop layout alike) and the phone
// controller's creation list screen. Each row's id names its application;
// a press opens the row's own conversation.
#include "phone_support.h"

namespace halvex::phone {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// Button presses reach this code by name: closure() pairs one of these names with captured values,
// and register_creation_callbacks ties each name to its function. The view is built by
// creation_list_construct, which stores its widgets in the L_ slots; creation_list_render and
// creation_list_failed then refill or toggle what those slots hold, so construction has to come
// first.
constexpr char CREATE[] = "__halvex_phone_creations_create";  // (create)
constexpr char OPEN[] = "__halvex_phone_creations_open";      // (open, id)
constexpr char RETRY[] = "__halvex_phone_creations_retry";    // (retry)

// The view's properties, in declaration order.
enum ListSlot : uint32_t { L_LIST, L_NEW, L_SCROLL, L_EMPTY, L_SLOTS };

// Shanghai keeps UTC+8 all year.
constexpr int64_t SHANGHAI_OFFSET = 8 * 3600;

Pval create(Pval on_create) {
    call(on_create, {});
    return null();
}
Pval open(Pval on_open, Pval id) {
    call(on_open, {id});
    return null();
}

// Null becomes empty text, so callers can test the bytes for emptiness without a null check first.
Pval text_of(Pval v) { return is_null(v) ? str("") : strval(v); }
// The timestamp is shifted and then formatted as UTC, so the result does not depend on the
// process's own time zone. 16:30 UTC comes out as 00:30 of the next day.
Pval shanghai(const char* format, int64_t t) { return tavun_fn_gmdate(str(format), integer(t + SHANGHAI_OFFSET)); }

// The value under `key`, else under `fallback` when that one is absent or null.
Pval either(Pval record, const char* key, const char* fallback) {
    // Only null moves on to the fallback. An empty string under `key` is kept, so an empty `name`
    // wins over a filled `title`.
    Pval v = member(record, key);
    return is_null(v) ? member(record, fallback) : v;
}

}  // namespace

Pval creation_list_construct(Pval self, Pval page, Pval on_create) {
    // 0 self, 1 page, 2 create, 3 header, 4 widget, 5 list
    Frame<6> f;
    f.enter_with({self, page, on_create});
    f[3] = row(8);
    wcall(f[3], "setAlignItems", {str("center")});
    f[4] = m_text(str("创作记录"), 21);
    wcall(f[4], "setBold", {boolean(true)});
    wcall(f[4], "setFlex", {integer(1)});
    add(f[3], f[4]);
    f[4] = m_button(str("＋ 新建"), closure(CREATE, {f[2]}), "active", "new-creation");
    wcall(f[4], "setFlex", {integer(0)});
    // Kept in a slot because creation_list_render hides this button when there are no items; the
    // "first-creation" button of the empty state then stands in for it with the same handler.
    put(f[0], L_NEW, f[4]);
    add(f[3], f[4]);
    add(f[1], f[3]);
    f[5] = column(0);
    // This text stays until creation_list_render or creation_list_failed clears the column.
    add(f[5], m_muted(str("正在加载创作记录…")));
    put(f[0], L_LIST, f[5]);
    // The column and its scroll view get separate slots: L_LIST is what gets cleared and refilled,
    // L_SCROLL is what gets shown, hidden and measured.
    f[4] = widget("ScrollView", {f[5]});
    wcall(f[4], "setVerticalScrollbarVisible", {boolean(true)});
    wcall(f[4], "setFlex", {integer(1)});
    put(f[0], L_SCROLL, f[4]);
    add(f[1], f[4]);
    f[4] = column(12);
    wcall(f[4], "setFlex", {integer(1)});
    wcall(f[4], "setJustify", {str("center")});
    wcall(f[4], "setAlignItems", {str("center")});
    add(f[4], m_text(str("想做什么工具？从一句话开始。"), 15));
    add(f[4], m_button(str("新建创作"), closure(CREATE, {f[2]}), "primary", "first-creation"));
    // Starts hidden so that the invitation does not appear while the items are still loading;
    // creation_list_render decides between it and the list.
    wcall(f[4], "setVisible", {boolean(false)});
    put(f[0], L_EMPTY, f[4]);
    add(f[1], f[4]);
    return f.leave(null());
}

// Shortens a time to what the reader needs: the clock time for today, month and day within this
// year, else the full date. Empty or unparsable input gives an empty string, and
// creation_list_render then leaves the time widget out.
Pval creation_list_activity_time(Pval value) {
    Frame<2> f;
    f.enter_with({strval(or_default(value, str("")))});
    if (bytes(f[0]).empty()) return f.leave(str(""));
    f[1] = tavun_fn_strtotime(f[0], absent());
    if (!is_int(f[1])) return f.leave(str(""));
    const int64_t t = int_of(f[1]), now = intval(tavun_time());
    // Both sides are compared as Shanghai calendar text, not as a span of 24 hours. Something from
    // 23:50 looked at ten minutes past midnight is already shown with its month and day.
    if (identical(shanghai("Y-m-d", t), shanghai("Y-m-d", now))) return f.leave(shanghai("H:i", t));
    if (identical(shanghai("Y", t), shanghai("Y", now))) return f.leave(shanghai("m-d", t));
    return f.leave(shanghai("Y-m-d", t));
}

// Picks the short label for a row from the run's state. An empty result means no label, and
// creation_list_render tests for exactly that.
Pval creation_list_status(Pval item) {
    Frame<3> f;
    f.enter_with({item, text_of(member(item, "run_state"))});
    const std::string state(bytes(f[1]));
    if (state.empty()) {
        // An empty state has two meanings. A record that carries the key with null or empty text
        // has no run yet and gets a label; a record without the key says nothing about runs and
        // gets none.
        const bool has_key = is_arr(f[0]) && tavun_array_key_exists(str("run_state"), f[0]);
        return f.leave(str(has_key ? "待创作" : ""));
    }
    if (state == "awaiting_review") return f.leave(str("待你确认"));
    if (state == "awaiting_answer") return f.leave(str("待你回答"));
    if (state == "verifying") return f.leave(str("验证中"));
    if (state == "running") {
        struct Stage {
            const char* stage;
            const char* label;
        };
        static constexpr Stage STAGES[] = {{"planning", "设计中"}, {"testing", "测试中"}, {"building", "构建中"},
                                           {"healing", "修复中"}, {"developing", "开发中"}};
        // A known stage decides the label first; run_phase is consulted only when no stage in the
        // table matches, so "testing" in phase "develop" reads as testing.
        for (const Stage& s : STAGES)
            if (is_text(member(f[0], "run_stage"), s.stage)) return f.leave(str(s.label));
        return f.leave(str(is_text(member(f[0], "run_phase"), "develop") ? "开发中" : "执行中"));
    }
    f[2] = strval(kit::ui_state(f[1]));
    // When ui_state hands the state back unchanged there is no wording for it, and the raw
    // identifier is kept off the screen.
    return f.leave(identical(f[2], f[1]) ? str("") : f[2]);
}

// Refills the list from scratch on every call and switches between list and empty state. The text
// budgets are worked out from the scroll view's current width, so a changed width takes effect
// only with the next render.
Pval creation_list_render(Pval self, Pval items, Pval on_open) {
    // 0 self, 1 items, 2 open, 3 list, 4 record, 5 row, 6 line, 7 widget,
    // 8 title, 9 time, 10 label, 11 preview, 12 bounds
    Frame<13> f;
    f.enter_with({self, tavun_share(items), on_open, get(self, L_LIST)});
    wcall(f[3], "clear", {});
    // Only a real array with no entries counts as empty. For a value that is not an array the list
    // area stays visible, without rows.
    const bool none = is_arr(f[1]) && tavun_array_count(f[1]) == 0;
    wcall(get(f[0], L_NEW), "setVisible", {boolean(!none)});
    wcall(get(f[0], L_SCROLL), "setVisible", {boolean(!none)});
    wcall(get(f[0], L_EMPTY), "setVisible", {boolean(none)});
    f[12] = wcall(get(f[0], L_SCROLL), "getBounds", {});
    int64_t width = is_arr(f[12]) ? intval(or_default(member(f[12], "width"), integer(0))) : 0;
    // Without a usable width, for instance before layout, 288 is assumed.
    if (width <= 0) width = 288;
    // The title's limit is the width less a fixed 110, at 17 per character, and at least 6. With
    // 288 that is 178 / 17, so 10.
    const int64_t title_budget = std::max<int64_t>(6, (width - 110) / 17);
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_val(f[1], i);
        f[8] = text_of(either(f[4], "name", "title"));
        f[9] = creation_list_activity_time(text_of(either(f[4], "activity_at", "updated_at")));
        f[10] = creation_list_status(f[4]);
        const bool attention = is_text(member(f[4], "run_state"), "awaiting_review") ||
                               is_text(member(f[4], "run_state"), "awaiting_answer");
        // Runs of white space, line breaks included, collapse to one space because the preview has
        // a single line. In `u` mode preg_replace yields null on malformed UTF-8, which strval
        // turns into an empty preview.
        f[11] = call("preg_replace", {str("/\\s+/u"), str(" "), text_of(member(f[4], "preview"))});
        f[11] = tavun_trim(strval(f[11]), absent());
        const int64_t label_chars = intval(tavun_mb_strlen(f[10], absent()));
        // The status label takes its share first, 13 per character. At width 288 a three-character
        // label leaves (288 - 64 - 39) / 13 = 14 characters for the preview; with no label it is
        // 17.
        const int64_t preview_budget = std::max<int64_t>(6, (width - 64 - 13 * label_chars) / 13);

        f[5] = column(2);
        wcall(f[5], "setHeight", {integer(75)});
        wcall(f[5], "setJustify", {str("center")});
        wcall(f[5], "setPadding", {integer(0), integer(10)});
        wcall(f[5], "setBackgroundColor", {str(SURFACE)});
        wcall(f[5], "setRole", {str("button")});
        wcall(f[5], "setId", {cat({"creation-open-", bytes(text_of(member(f[4], "app_id")))})});
        // Carries the full title, since the visible one may be cut to title_budget.
        wcall(f[5], "setAccessibilityLabel", {f[8]});
        f[6] = row(8);
        wcall(f[6], "setAlignItems", {str("center")});
        f[7] = m_text(kit::ui_short(f[8], integer(title_budget)), 16);
        wcall(f[7], "setBold", {boolean(true)});
        wcall(f[7], "setFlex", {integer(1)});
        add(f[6], f[7]);
        if (!bytes(f[9]).empty()) {
            f[7] = m_muted(f[9], 12);
            wcall(f[7], "setFlex", {integer(0)});
            add(f[6], f[7]);
        }
        add(f[5], f[6]);
        f[6] = row(6);
        wcall(f[6], "setAlignItems", {str("center")});
        if (!bytes(f[10]).empty()) {
            f[7] = m_text(f[10], 12, attention ? "#865324" : "#58677D");
            wcall(f[7], "setFlex", {integer(0)});
            wcall(f[7], "setPadding", {integer(1), integer(5)});
            wcall(f[7], "setCornerRadius", {integer(4)});
            wcall(f[7], "setBackgroundColor", {str(attention ? "#FFF0DA" : "#EFF2F6")});
            add(f[6], f[7]);
        }
        f[7] = m_muted(kit::ui_short(f[11], integer(preview_budget)), 13);
        wcall(f[7], "setFlex", {integer(1)});
        add(f[6], f[7]);
        f[7] = widget("Icon", {str("chevron-right"), integer(14), str("#8792A5")});
        wcall(f[7], "setFlex", {integer(0)});
        add(f[6], f[7]);
        add(f[5], f[6]);
        // The press passes on the record's `id`, while the widget id above is made from `app_id`;
        // the two are not interchangeable.
        wcall(f[5], "onClick", {closure(OPEN, {f[2], or_default(member(f[4], "id"), null())})});
        add(f[3], f[5]);
        f[7] = widget("Container", {});
        wcall(f[7], "setHeight", {integer(1)});
        wcall(f[7], "setBackgroundColor", {str(HAIRLINE)});
        add(f[3], f[7]);
    }
    return f.leave(null());
}

// Replaces whatever the list column holds, such as the loading text, with a single retry button.
// Calling it twice still leaves one button, because the column is cleared first.
Pval creation_list_failed(Pval self, Pval on_retry) {
    Frame<2> f;
    f.enter_with({self, on_retry});
    wcall(get(f[0], L_LIST), "clear", {});
    add(get(f[0], L_LIST), m_button(str("重新加载创作记录"), closure(RETRY, {f[1]}), "normal", "retry-creations"));
    return f.leave(null());
}

// ---- the controller's creation list ----

namespace {

Pval retry(Pval on_retry) {
    call(on_retry, {});
    return null();
}

}  // namespace

// ---- the controller's creation form ----

namespace {

constexpr char FORM_SUBMIT[] = "__halvex_phone_create_submit";  // (field, key, self)
constexpr char FORM_OK[] = "__halvex_phone_create_ok";          // (data, self)
constexpr char FORM_BACK[] = "__halvex_phone_create_back";      // (self)

// The name's body goes out with the form's key, the same for every press.
Pval form_submit(Pval field, Pval key, Pval self) {
    // 0 field, 1 key, 2 self, 3 name, 4 body
    Frame<5> f;
    f.enter_with({field, key, self});
    // Trimming comes before the check, so a name made only of spaces is refused with a message and
    // no request goes out.
    f[3] = tavun_trim(strval(wcall(f[0], "getText", {})), absent());
    if (bytes(f[3]).empty()) {
        call_method(f[2], "flash", {str("请输入应用名称")});
        return f.leave(null());
    }
    f[4] = tavun_array_set(tavun_new_array(), str("name"), f[3]);
    f[4] = tavun_array_set(f[4], str("ui_profile"), str("mobile"));
    call_method(f[2], "request",
                {str("POST"), str("/api/v1/apps"), f[4], closure(FORM_OK, {f[2]}),
                 f[1]});
    return f.leave(null());
}
// The request supplies `data`, and the captured controller follows it; captured values come after
// the arguments of the call.
Pval form_ok(Pval data, Pval self) {
    call_method(self, "openConversation", {member(data, "conversation_id")});
    return null();
}
Pval form_back(Pval self) {
    call_method(self, "home");
    return null();
}

}  // namespace

// Builds the name form, or hands over to createFromIdea and builds nothing when the flag is
// truthy. A missing flag counts as false.
Pval phone_create_form(Pval self, Pval from_idea) {
    // 0 self, 1 flag, 2 field, 3 key
    Frame<4> f;
    f.enter_with({self, or_default(from_idea, boolean(false))});
    if (truthy(f[1])) {
        call_method(f[0], "createFromIdea");
        return f.leave(null());
    }
    put(f[0], C_SECTION, str("apps"));
    call_method(f[0], "base", {boolean(true)});
    call_method(f[0], "heading", {str("创建应用"), str("从一句需求开始，做自己的软件。")});
    add(get(f[0], C_PAGE), m_text(str("应用名称")));
    f[2] = widget("TextField", {});
    wcall(f[2], "setPlaceholder", {str("例如：客户管理")});
    wcall(f[2], "setId", {str("new-app-name")});
    kit::mobile_field(f[2]);
    add(get(f[0], C_PAGE), f[2]);
    // Made once per form and captured by the submit closure. Making it inside form_submit would
    // give each press a different key.
    f[3] = halvex::desktop::detail::creation_key();
    add(get(f[0], C_PAGE),
        m_button(str("创建并进入创作"), closure(FORM_SUBMIT, {f[2], f[3], f[0]}), "primary", "create-app-submit"));
    add(get(f[0], C_PAGE), m_button(str("返回我的应用"), closure(FORM_BACK, {f[0]}), "quiet"));
    return f.leave(null());
}

// The desktop's list (the same view, request and callbacks) in the phone's
// padded page.
Pval phone_creation_list(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    halvex::desktop::controller_creation_list(f[0]);
    // The padding goes on after the desktop code has run, to the page then found in C_PAGE.
    wcall(get(f[0], C_PAGE), "setPadding", {integer(16)});
    return f.leave(null());
}

namespace detail {

void register_creation_callbacks() {
    using tavun::compiled::register_function;
    // The number is the function's full parameter count, captured values and call arguments
    // together: FORM_OK has 2, one from the request and one captured. It must change along with
    // the signature.
    register_function(CREATE, create, 1);
    register_function(OPEN, open, 2);
    register_function(RETRY, retry, 1);
    register_function(FORM_SUBMIT, form_submit, 3);
    register_function(FORM_OK, form_ok, 2);
    register_function(FORM_BACK, form_back, 1);
}

}  // namespace detail

}  // namespace halvex::phone
