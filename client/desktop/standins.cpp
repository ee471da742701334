// The stand-ins of the classes the controller reaches but whose own issues
// have not landed: the phone's creation list view.
// Each answers the calls the controller makes of it and records what it was
// handed, so that the controller's side can be driven and checked.
#include "support.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char CREATION_PICK[] = "__halvex_desktop_creation_pick";  // (on select, id)

}  // namespace

// ---- Halvex\Client\View\Mobile\CreationListView ----
//
// The list page of the user's creations: the title, the new-creation
// button, the loading text, the rows (one button per conversation, keyed by
// the conversation id), the empty state and the retry button.

Pval creation_pick(Pval on_select, Pval id) {
    call(on_select, {id});
    return null();
}

Pval creation_list_construct(Pval self, Pval page, Pval on_create) {
    // 0 self, 1 page, 2 on create, 3 widget, 4 empty
    Frame<5> f;
    f.enter_with({self, page, on_create});
    put(f[0], CL_PAGE, f[1]);
    wcall(f[1], "add", {kit::ui_title(str("创作记录"), absent())});
    f[3] = kit::ui_button(str("＋ 新建"), f[2], boolean(true), str("new-creation"));
    put(f[0], CL_NEW, f[3]);
    wcall(f[1], "add", {f[3]});
    f[3] = widget("Column", {integer(8), integer(0)});
    wcall(f[3], "setId", {str("creation-list")});
    wcall(f[3], "add", {kit::ui_muted(str("正在加载创作记录…"))});
    put(f[0], CL_LIST, f[3]);
    wcall(f[1], "add", {f[3]});
    f[4] = widget("Column", {integer(8), integer(0)});
    wcall(f[4], "setId", {str("creation-empty")});
    wcall(f[4], "add", {kit::ui_muted(str("想做什么工具？从一句话开始。"))});
    wcall(f[4], "add", {kit::ui_button(str("新建创作"), f[2], boolean(true), str("first-creation"))});
    wcall(f[4], "setVisible", {boolean(false)});
    put(f[0], CL_EMPTY, f[4]);
    wcall(f[1], "add", {f[4]});
    return f.leave(null());
}

Pval creation_list_render(Pval self, Pval items, Pval on_select) {
    // 0 self, 1 items, 2 on select, 3 list, 4 item, 5 id
    Frame<6> f;
    f.enter_with({self, items, on_select, get(self, CL_LIST)});
    wcall(f[3], "clear", {});
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    wcall(f[3], "setVisible", {boolean(n > 0)});
    wcall(get(f[0], CL_NEW), "setVisible", {boolean(n > 0)});
    wcall(get(f[0], CL_EMPTY), "setVisible", {boolean(n == 0)});
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_val(f[1], i);
        if (!is_arr(f[4])) continue;
        f[5] = member(f[4], "id");
        f[5] = is_str(f[5]) || is_int(f[5]) ? strval(f[5]) : str("");
        wcall(f[3], "add", {kit::ui_button(strval(or_default(member(f[4], "title"), str(""))),
                                           closure(CREATION_PICK, {f[2], member(f[4], "id")}), boolean(false),
                                           cat({"creation-open-", bytes(f[5])}))});
    }
    return f.leave(null());
}

Pval creation_list_failed(Pval self, Pval on_retry) {
    Frame<3> f;
    f.enter_with({self, on_retry, get(self, CL_LIST)});
    wcall(f[2], "clear", {});
    wcall(f[2], "setVisible", {boolean(true)});
    wcall(f[2], "add", {kit::ui_button(str("重新加载创作记录"), f[1], boolean(false), str("retry-creations"))});
    return f.leave(null());
}

namespace detail {

void register_stand_in_callbacks() {
    using tavun::compiled::register_function;
    register_function(CREATION_PICK, creation_pick, 2);
}

}  // namespace detail

}  // namespace halvex::desktop
