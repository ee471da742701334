// Halvex\Client\View\Desktop\ApplicationsView: the library page's frame
// (toolbar with the search field, the two tabs, the count header, the
// loader's status container and the tile grid with its breakpoint table),
// the tiles (a click opens, the context menu and the "···" button offer
// the actions), the hover-and-focus rule of the "···" button and the
// popover menu the delivery panel's export menu shares. All static; what a
// tile needs later lives in the closures its widgets hold.
#include "support.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char CALL_WITH[] = "__halvex_desktop_library_call_with";
constexpr char MANAGE_CLICK[] = "__halvex_desktop_library_manage_click";
constexpr char MENU_ENTRY[] = "__halvex_desktop_library_menu_entry";
constexpr char VISIBILITY[] = "__halvex_desktop_library_visibility";
constexpr char HOVER[] = "__halvex_desktop_library_hover";

constexpr int64_t TILE_WIDTH = 220;
constexpr int64_t TILE_GAP = 14;
constexpr int64_t GRID_LIMIT = 8192;

// A reference cell (the tile's hover flag) and its value.
Pval cell(Pval v) { return tavun_pval_reference(tavun_ref_new(v)); }
Pval cell_get(Pval ref) { return type_of(ref) == TAVUN_T_REFERENCE ? *reinterpret_cast<Pval*>(ref.payload) : ref; }
void cell_set(Pval ref, Pval v) {
    if (type_of(ref) == TAVUN_T_REFERENCE) *reinterpret_cast<Pval*>(ref.payload) = tavun_share(v);
}

// The callable with its one bound value: the tile's click, an action item.
Pval call_with(Pval callable, Pval value) {
    call(callable, {value});
    return null();
}

Pval manage_click(Pval button, Pval items) {
    call_static("Halvex\\Client\\View\\Desktop\\ApplicationsView", "menu", {button, items});
    return null();
}

// The one open "···" menu (or the export menu that shares it), kept beside
// the widget tree: a new menu closes it first, so a menu opened again while
// its button keeps the keyboard (Enter, Space) replaces it rather than
// stacking another copy, and a new page or a new grid closes it with the
// tiles it belonged to.
constexpr char OPEN_MENU[] = "halvex.desktop.openMenu";

// A popover entry: the popover closes first, then the item runs.
Pval menu_entry(Pval popover, Pval on_click) {
    wcall(popover, "hide", {});
    if (!is_null(on_click)) call(on_click, {});
    return null();
}

// Only the opacity changes: the button keeps its place in the row.
Pval visibility(Pval hovered, Pval tile, Pval button) {
    const bool on = truthy(cell_get(hovered)) || truthy(wcall(tile, "isFocused", {})) ||
                    truthy(wcall(button, "isFocused", {}));
    wcall(button, "setOpacity", {integer(on ? 1 : 0)});
    return null();
}

Pval hover(Pval state, Pval hovered, Pval update) {
    cell_set(hovered, boolean(truthy(state)));
    call(update, {});
    return null();
}

bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }

// Whether a record field counts as set (PHP truthiness; missing is unset).
bool set_field(Pval record, const char* key) { return truthy(member(record, key)); }

// The search needle: the query trimmed, then lower-cased.
Pval needle_of(Pval query) { return tavun_mb_strtolower(tavun_trim(strval(query), absent())); }

Pval item(Pval label, Pval id, Pval on_click) {
    Frame<4> f;
    f.enter_with({label, id, on_click});
    f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], str("label"), f[0]);
    f[3] = tavun_array_set(f[3], str("id"), f[1]);
    f[3] = tavun_array_set(f[3], str("onClick"), f[2]);
    return f.leave(f[3]);
}

// The tiles of the last render of one grid, so that a search keystroke puts
// back the tiles it shows instead of making them again. One grid is kept
// (the library page shows one at a time); its record is
// [grid, config, open, resume, rename, delete, tiles by the apps' position],
// each tile [record, tile widget, hover flag, icon image file].
constexpr int64_t KEPT_RECORD = 0, KEPT_TILE = 1, KEPT_HOVER = 2, KEPT_IMAGE = 3;
constexpr int64_t KEPT_CALLBACKS = 4, KEPT_LIST = 6;

Pval& kept_record() {
    static Pval* slot = [] {
        static Pval v = tavun_pval_null();
        tavun_gc_roots_static(&v);
        return &v;
    }();
    return *slot;
}

// The kept tiles when the last render was of this grid with the same
// configuration and the same four tile callbacks, else an empty list.
Pval kept_tiles(Pval grid, Pval config, const Pval* callbacks) {
    Pval kept = kept_record();
    bool same = is_arr(kept) && identical(tavun_array_get_quiet(kept, integer(0)), grid) &&
                identical(tavun_array_get_quiet(kept, integer(1)), config);
    for (int64_t c = 0; same && c < KEPT_CALLBACKS; c++)
        same = identical(tavun_array_get_quiet(kept, integer(2 + c)), callbacks[c]);
    return same ? tavun_array_get_quiet(kept, integer(KEPT_LIST)) : tavun_new_array();
}

void keep_tiles(Pval grid, Pval config, const Pval* callbacks, Pval tiles) {
    Frame<2> f;
    f.enter_with({tiles, tavun_new_array()});
    f[1] = tavun_array_push(f[1], grid);
    f[1] = tavun_array_push(f[1], config);
    for (int64_t c = 0; c < KEPT_CALLBACKS; c++) f[1] = tavun_array_push(f[1], callbacks[c]);
    f[1] = tavun_array_push(f[1], f[0]);
    kept_record() = f[1];
    f.leave(null());
}

// A kept tile of the same record is put back when a fresh one would be the
// same: its widgets hold no pointer, focus, press, menu or selection (so the
// "···" button is hidden, as on a new tile), the record has its name (a
// fresh tile reads it with a warning otherwise) and the icon's image file is
// the one the tile shows.
bool tile_reusable(Pval kept, Pval record, Pval image_file) {
    if (truthy(cell_get(tavun_array_get_quiet(kept, integer(KEPT_HOVER))))) return false;
    if (type_of(member(record, "name")) == TAVUN_T_ABSENT) return false;
    if (!identical(tavun_array_get_quiet(kept, integer(KEPT_IMAGE)), image_file)) return false;
    return truthy(ui_widget_at_rest(tavun_array_get_quiet(kept, integer(KEPT_TILE))));
}

// The "···" button starts hidden and shows while the tile is hovered or the
// tile or the button has the focus; the hover flag is returned.
Pval bind_menu_visibility(Pval tile, Pval button) {
    // 0 tile, 1 button, 2 hover flag, 3 updater, 4 hover handler
    Frame<5> f;
    f.enter_with({tile, button});
    wcall(f[1], "setOpacity", {integer(0)});
    f[2] = cell(boolean(false));
    f[3] = closure(VISIBILITY, {f[2], f[0], f[1]});
    f[4] = closure(HOVER, {f[2], f[3]});
    for (int w : {0, 1}) {
        wcall(f[w], "onHover", {f[4]});
        wcall(f[w], "onFocus", {f[3]});
        wcall(f[w], "onBlur", {f[3]});
    }
    return f.leave(f[2]);
}

}  // namespace

namespace detail {

void register_library_callbacks() {
    tavun::compiled::register_function(CALL_WITH, call_with, 2);
    tavun::compiled::register_function(MANAGE_CLICK, manage_click, 2);
    tavun::compiled::register_function(MENU_ENTRY, menu_entry, 2);
    tavun::compiled::register_function(VISIBILITY, visibility, 3);
    tavun::compiled::register_function(HOVER, hover, 3);
}

}  // namespace detail

Pval library_breakpoints() {
    Frame<1> f;
    f.enter_with({tavun_new_array()});
    f[0] = tavun_array_set(f[0], integer(0), integer(1));
    for (int64_t n = 2; n * TILE_WIDTH + (n - 1) * TILE_GAP <= GRID_LIMIT; n++)
        f[0] = tavun_array_set(f[0], integer(n * TILE_WIDTH + (n - 1) * TILE_GAP), integer(n));
    return f.leave(f[0]);
}

Pval library_build(Pval page, Pval tab, Pval on_own, Pval on_market, Pval on_create, Pval on_recycle) {
    // 0 page, 1 tab, 2 own, 3 market, 4 create, 5 recycle, 6 toolbar, 7
    // search, 8 widget, 9 row, 10 count, 11 status, 12 grid, 13 scroll,
    // 14 result
    Frame<15> f;
    f.enter_with({page, tab, on_own, on_market, on_create, on_recycle});
    const bool mine = is_text(f[1], "mine");
    f[6] = widget("Row", {integer(12), integer(0)});
    f[7] = widget("TextField", {str(mine ? "搜索我的应用" : "搜索应用市场"), null()});
    wcall(f[7], "setId", {str(mine ? "app-search" : "market-search")});
    wcall(f[7], "setMaxWidth", {integer(440)});
    wcall(f[7], "setFlex", {integer(1)});
    wcall(f[6], "add", {f[7]});
    wcall(f[6], "add", {widget("Spacer", {})});
    wcall(f[6], "add", {kit::ui_button(str("＋ 创建应用"), f[4], boolean(true), str("new-app"))});
    wcall(f[0], "add", {f[6]});

    f[9] = widget("Row", {integer(8), integer(0)});
    struct Tab {
        const char* key;
        const char* label;
        const char* id;
        int callback;
    };
    for (const Tab& t : {Tab{"mine", "我的应用", "my-apps", 2}, Tab{"market", "应用市场", "market-tab", 3}}) {
        f[8] = kit::ui_button(str(t.label), f[t.callback], boolean(false), str(t.id));
        wcall(f[8], "setBackgroundColor", {str(is_text(f[1], t.key) ? "#EEF1FF" : "#FFFFFF")});
        wcall(f[9], "add", {f[8]});
    }
    wcall(f[0], "add", {f[9]});
    f[14] = tavun_new_array();
    f[14] = tavun_array_push(f[14], f[7]);
    if (is_text(f[1], "market")) return f.leave(f[14]);

    f[9] = widget("Row", {integer(12), integer(0)});
    wcall(f[9], "setAlignItems", {str("center")});
    f[10] = kit::ui_title(str("全部应用"), integer(18));
    wcall(f[10], "setId", {str("app-count")});
    wcall(f[10], "setFlex", {integer(1)});
    wcall(f[9], "add", {f[10]});
    wcall(f[9], "add", {kit::ui_button(str("回收站"), f[5], boolean(false), str("recycle-bin"))});
    wcall(f[0], "add", {f[9]});
    f[11] = widget("Column", {integer(0), integer(0)});
    wcall(f[0], "add", {f[11]});
    f[12] = widget("Grid", {integer(1), integer(TILE_GAP)});
    wcall(f[12], "setColumns", {library_breakpoints()});
    wcall(f[12], "setId", {str("desktop-app-grid")});
    f[13] = widget("ScrollView", {f[12]});
    wcall(f[13], "setVerticalScrollbarVisible", {boolean(true)});
    wcall(f[13], "setFlex", {integer(1)});
    wcall(f[0], "add", {f[13]});
    f[14] = tavun_array_push(f[14], f[12]);
    f[14] = tavun_array_push(f[14], f[10]);
    f[14] = tavun_array_push(f[14], f[11]);
    return f.leave(f[14]);
}

Pval library_render(Pval config, Pval grid, Pval count_label, Pval apps, Pval query, Pval on_open, Pval on_resume,
                    Pval on_rename, Pval on_delete, Pval on_create, Pval on_clear) {
    // 0 config, 1 grid, 2 count, 3 apps, 4 query, 5 open, 6 resume, 7
    // rename, 8 delete, 9 create, 10 clear, 11 needle, 12 record, 13 tile,
    // 14 items, 15 id, 16 header, 17 button, 18 meta, 19 state, 20 scratch,
    // 21 the last render's tiles, 22 this render's, 23 a kept tile, 24 the
    // icon's image file, 25 hover flag
    Frame<26> f;
    f.enter_with({config, grid, count_label, tavun_share(apps), strval(or_default(query, str(""))), on_open,
                  on_resume, on_rename, on_delete, on_create, on_clear});
    library_close_menu();
    wcall(f[1], "clear", {});
    f[11] = needle_of(f[4]);
    const bool searching = !bytes(f[11]).empty();
    f[21] = kept_tiles(f[1], f[0], &f[5]);
    f[22] = tavun_new_array();
    int64_t shown = 0;
    const uint64_t n = is_arr(f[3]) ? tavun_array_iter_len(f[3]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[12] = tavun_array_iter_val(f[3], i);
        f[23] = tavun_array_get_quiet(f[21], integer(static_cast<int64_t>(i)));
        const bool same_record = is_arr(f[23]) && identical(tavun_array_get_quiet(f[23], integer(KEPT_RECORD)), f[12]);
        if (searching && !truthy(tavun_str_contains(tavun_mb_strtolower(strval(member(f[12], "name"))), f[11]))) {
            // Kept for a later keystroke that shows it again.
            if (same_record) f[22] = tavun_array_set(f[22], integer(static_cast<int64_t>(i)), f[23]);
            continue;
        }
        shown++;
        Pval image = member(f[12], "icon");
        f[24] = is_arr(image) ? halvex::app::image_cache_file(f[0], image) : str("");
        if (same_record && tile_reusable(f[23], f[12], f[24])) {
            wcall(f[1], "add", {tavun_array_get_quiet(f[23], integer(KEPT_TILE))});
            f[22] = tavun_array_set(f[22], integer(static_cast<int64_t>(i)), f[23]);
            continue;
        }
        f[15] = strval(member(f[12], "id"));
        const std::string_view id = bytes(f[15]);
        f[13] = widget("Column", {integer(8), integer(16)});
        wcall(f[13], "setCornerRadius", {integer(14)});
        wcall(f[13], "setBorder", {integer(1), str("#E3E7EF")});
        wcall(f[13], "setBackgroundColor", {str("#FFFFFF")});
        wcall(f[13], "setHoverColor", {str("#F7F8FD")});
        wcall(f[13], "setId", {cat({"open-", id})});
        wcall(f[13], "setAccessibilityLabel", {cat({"打开", bytes(strval(member(f[12], "name")))})});
        wcall(f[13], "onClick", {closure(CALL_WITH, {f[5], f[12]})});

        f[14] = tavun_new_array();
        if (!set_field(f[12], "source_app_id")) {
            f[14] = tavun_array_push(
                f[14], item(str("继续创作"), cat({"resume-", id}), closure(CALL_WITH, {f[6], member(f[12], "id")})));
            f[14] = tavun_array_push(f[14],
                                     item(str("重命名"), cat({"rename-", id}), closure(CALL_WITH, {f[7], f[12]})));
        }
        f[14] = tavun_array_push(f[14],
                                 item(str("移入回收站"), cat({"delete-", id}), closure(CALL_WITH, {f[8], f[12]})));
        wcall(f[13], "setContextMenu", {f[14]});

        f[16] = widget("Row", {integer(6), integer(0)});
        wcall(f[16], "setAlignItems", {str("center")});
        wcall(f[16], "add", {kit::application_icon_make(f[0], f[12], integer(44))});
        wcall(f[16], "add", {widget("Spacer", {})});
        f[17] = widget("Button", {str("···")});
        wcall(f[17], "setId", {cat({"manage-", id})});
        wcall(f[17], "setWidth", {integer(38)});
        wcall(f[17], "setAccessibilityLabel", {cat({"管理", bytes(strval(member(f[12], "name")))})});
        wcall(f[17], "setTooltip", {str("管理应用")});
        wcall(f[17], "onClick", {closure(MANAGE_CLICK, {f[17], f[14]})});
        f[25] = bind_menu_visibility(f[13], f[17]);
        wcall(f[16], "add", {f[17]});
        wcall(f[13], "add", {f[16]});
        wcall(f[13], "add", {kit::ui_title(strval(member(f[12], "name")), integer(16))});

        f[20] = set_field(f[12], "current_version") ? cat({"v", bytes(strval(member(f[12], "current_version")))})
                                                   : str("");
        f[19] = strval(kit::ui_state(member(f[12], "state")));
        if (bytes(f[19]) == "可使用" && !bytes(f[20]).empty()) f[18] = f[20];
        else f[18] = cat({bytes(f[20]), "  ", bytes(f[19])});
        f[18] = tavun_trim(f[18], absent());
        if (!bytes(f[18]).empty()) wcall(f[13], "add", {kit::ui_muted(f[18])});
        wcall(f[1], "add", {f[13]});
        f[23] = tavun_new_array();
        f[23] = tavun_array_set(f[23], integer(KEPT_RECORD), f[12]);
        f[23] = tavun_array_set(f[23], integer(KEPT_TILE), f[13]);
        f[23] = tavun_array_set(f[23], integer(KEPT_HOVER), f[25]);
        f[23] = tavun_array_set(f[23], integer(KEPT_IMAGE), f[24]);
        f[22] = tavun_array_set(f[22], integer(static_cast<int64_t>(i)), f[23]);
    }
    keep_tiles(f[1], f[0], &f[5], f[22]);
    f[20] = integer(shown);
    wcall(f[2], "setText", {cat({searching ? "搜索结果" : "全部应用", " · ", bytes(strval(f[20]))})});
    if (shown > 0) return f.leave(null());
    f[13] = widget("Column", {integer(12), integer(16)});
    wcall(f[13], "add", {kit::ui_text(str(searching ? "没有找到匹配的应用" : "一句话就能创建自己的工具。"))});
    wcall(f[13], "add", {kit::ui_button(str(searching ? "清除搜索" : "创建第一个应用"), searching ? f[10] : f[9],
                                        boolean(true), absent())});
    wcall(f[1], "add", {f[13]});
    return f.leave(null());
}

Pval library_bind_menu_visibility(Pval tile, Pval button) {
    bind_menu_visibility(tile, button);
    return null();
}

void library_close_menu() {
    Frame<1> f;
    f.enter();
    f[0] = ui_get_state(str(OPEN_MENU));
    if (!is_null(f[0])) {
        ui_set_state(str(OPEN_MENU), null());
        wcall(f[0], "hide", {});
    }
    f.leave();
}

Pval library_menu(Pval anchor, Pval items) {
    // 0 anchor, 1 items, 2 column, 3 popover, 4 item, 5 id
    Frame<6> f;
    f.enter_with({anchor, tavun_share(items)});
    library_close_menu();
    f[2] = widget("Column", {integer(4), integer(6)});
    wcall(f[2], "setWidth", {integer(174)});
    f[3] = widget("Popover", {f[2]});
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_val(f[1], i);
        f[5] = member(f[4], "id");
        wcall(f[2], "add", {kit::ui_button(member(f[4], "label"), closure(MENU_ENTRY, {f[3], member(f[4], "onClick")}),
                                           boolean(false), is_null(f[5]) ? str("") : f[5])});
    }
    ui_set_state(str(OPEN_MENU), f[3]);
    wcall(f[3], "showAt", {f[0]});
    return f.leave(null());
}

}  // namespace halvex::desktop
