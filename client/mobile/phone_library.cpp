// The phone library: `Mobile\ApplicationsView` (the "mine" tab's page with
// its tile grid, the press gesture that tells a tap from a long press
// (500 ms) and from a drag (more than 6 px on either axis), and the
// application menu as a bottom sheet), and the phone controller's home
// screen on both tabs.
#include "phone_support.h"

#include <cmath>
#include <cstring>

#include "market.h"

namespace halvex::phone {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char VIEW[] = "Halvex\\Client\\View\\Mobile\\ApplicationsView";

// These strings are the names the functions are registered under at the end of the file. In each
// list the arguments given at call time come first and those bound by `closure` come last: a mouse
// press supplies button, x and y, and the tile's closure adds view and app.
constexpr char CREATE_CLICK[] = "__halvex_phone_library_create";    // (on create, flag)
constexpr char CLEAR_CLICK[] = "__halvex_phone_library_clear";      // (view)
constexpr char PRESS[] = "__halvex_phone_tile_press";               // (button, x, y, view, app)
constexpr char MOVE[] = "__halvex_phone_tile_move";                 // (x, y, extra, view)
constexpr char RELEASE[] = "__halvex_phone_tile_release";           // (view)
constexpr char TILE_CLICK[] = "__halvex_phone_tile_click";          // (view, app)
constexpr char LONG_PRESS[] = "__halvex_phone_tile_long_press";     // (view, app)
constexpr char STATUS[] = "__halvex_phone_tile_status";             // (notice, view, app)
constexpr char CLOSE_MENU[] = "__halvex_phone_menu_close";          // (view)
constexpr char MENU_KEY[] = "__halvex_phone_menu_key";              // (key, view)
constexpr char MENU_RENAME[] = "__halvex_phone_menu_rename";        // (view, app)
constexpr char MENU_REMOVE[] = "__halvex_phone_menu_remove";        // (view, app)

// The view's properties, in declaration order.
enum ViewSlot : uint32_t {
    // Each value is the index that `get` and `put` use on the view, so the order has to match the
    // class's own properties. `phone_home` reaches V_LOAD_STATE by its property name, "loadState",
    // instead.
    V_SEARCH, V_LOAD_STATE, V_HEADING, V_OVERLAY, V_GRID, V_EMPTY, V_EMPTY_TEXT, V_FIRST_APP, V_CLEAR_SEARCH,
    V_CREATE_BUTTON, V_HELP, V_RESULTS, V_ITEMS, V_MESSAGES, V_LABELS, V_MENU_OPEN, V_PRESS_TIMER, V_PRESS_X,
    V_PRESS_Y, V_DRAGGED, V_OPEN_APP, V_RENAME_APP, V_REMOVE_APP, V_CONFIG, V_SLOTS
};
// Catches a slot added or dropped without a matching change to the count; two slots swapped would
// still pass.
static_assert(V_SLOTS == 24);

constexpr int64_t LONG_PRESS_MS = 500;
constexpr double MOVE_TOLERANCE = 6;

// The flag is bound when the button is built: false for the header's button, true for the one
// shown in an empty library. It travels through `on_create` to the controller's `createForm`.
Pval create_click(Pval on_create, Pval flag) {
    call(on_create, {flag});
    return null();
}

Pval clear_click(Pval view) {
    wcall(get(view, V_SEARCH), "setText", {str("")});
    // Null items make `render` reuse the list held in V_ITEMS, so clearing the search redraws all
    // tiles without a new fetch.
    call_method(view, "render", {str(""), null()});
    return null();
}

// A pointer coordinate as a double (PHP floatval).
double number(Pval v) {
    const Pval d = tavun_floatval(v);
    double out;
    // The payload holds the bits of the double, so they are copied as they are; a numeric cast
    // would convert the bit pattern instead of reading it.
    std::memcpy(&out, &d.payload, sizeof out);
    return out;
}

}  // namespace

// ---- Halvex\Client\View\Mobile\ApplicationsView ----

Pval library_view_initialize(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    // Every slot gets null first; the lines below then replace those that need a typed start
    // value, so that later reads find an array, a number or a boolean there.
    for (uint32_t s = 0; s < V_SLOTS; s++) put(f[0], s, null());
    put(f[0], V_ITEMS, tavun_new_array());
    put(f[0], V_MESSAGES, tavun_new_array());
    put(f[0], V_LABELS, tavun_new_array());
    put(f[0], V_MENU_OPEN, boolean(false));
    // Zero means that no long press is pending. `cancelPress` and `move` both test for it.
    put(f[0], V_PRESS_TIMER, integer(0));
    put(f[0], V_PRESS_X, tavun_pval_float(0.0));
    put(f[0], V_PRESS_Y, tavun_pval_float(0.0));
    put(f[0], V_DRAGGED, boolean(false));
    return f.leave(null());
}

// The 44 by 44 container, not the 17 px glyph, takes the tap. An icon has no text of its own, so
// the button role and the label are set by hand.
Pval library_view_icon_button(Pval glyph, Pval label, Pval id, Pval action) {
    Frame<5> f;
    f.enter_with({glyph, label, id, action});
    f[4] = widget("Container", {widget("Icon", {f[0], integer(17), str(INACTIVE)})});
    wcall(f[4], "setWidth", {integer(44)});
    wcall(f[4], "setHeight", {integer(44)});
    wcall(f[4], "setFlex", {integer(0)});
    wcall(f[4], "setAlignItems", {str("center")});
    wcall(f[4], "setJustify", {str("center")});
    wcall(f[4], "setRole", {str("button")});
    wcall(f[4], "setAccessibilityLabel", {f[1]});
    wcall(f[4], "setId", {f[2]});
    wcall(f[4], "onClick", {f[3]});
    return f.leave(f[4]);
}

// Adds four parts to the page from top to bottom: header row, load state, scrolling results and
// the empty notice. The last two both take the free height (flex 1), which works because `render`
// shows just one of them at a time. Widgets that change later are kept in slots; the rest are only
// added to their parents.
Pval library_view_construct(Pval self, Pval page, Pval overlay, Pval config, Pval search, Pval on_create,
                            Pval on_trash, Pval open_app, Pval rename_app, Pval remove_app) {
    // 0 self, 1 page, 2 overlay, 3 config, 4 search, 5 on create, 6 on trash,
    // 7 open, 8 rename, 9 remove, 10 header, 11 widget, 12 grid column
    Frame<13> f;
    f.enter_with({self, page, overlay, config, search, on_create, on_trash, open_app, rename_app, remove_app});
    put(f[0], V_CONFIG, f[3]);
    put(f[0], V_OVERLAY, f[2]);
    put(f[0], V_OPEN_APP, f[7]);
    put(f[0], V_RENAME_APP, f[8]);
    put(f[0], V_REMOVE_APP, f[9]);
    put(f[0], V_SEARCH, f[4]);
    f[10] = row(6);
    wcall(f[10], "setAlignItems", {str("center")});
    f[11] = m_text(str("全部应用"), 18);
    wcall(f[11], "setBold", {boolean(true)});
    wcall(f[11], "setFlex", {integer(1)});
    put(f[0], V_HEADING, f[11]);
    add(f[10], f[11]);
    f[11] = m_button(str("＋ 创建"), closure(CREATE_CLICK, {f[5], boolean(false)}), "active", "new-app");
    wcall(f[11], "setFlex", {integer(0)});
    put(f[0], V_CREATE_BUTTON, f[11]);
    add(f[10], f[11]);
    add(f[10], library_view_icon_button(str("trash"), str("回收站"), str("recycle-bin"), f[6]));
    add(f[1], f[10]);
    // Starts as an empty column. `phone_home` hands it to the loader, which therefore has its own
    // place between the header and the results.
    f[11] = column(0);
    put(f[0], V_LOAD_STATE, f[11]);
    add(f[1], f[11]);
    f[12] = column(12);
    f[11] = widget("Grid", {integer(3), integer(8)});
    wcall(f[11], "setId", {str("mobile-app-grid")});
    put(f[0], V_GRID, f[11]);
    add(f[12], f[11]);
    f[11] = m_muted(str("轻点打开，长按管理"));
    wcall(f[11], "setVisible", {boolean(false)});
    put(f[0], V_HELP, f[11]);
    add(f[12], f[11]);
    f[11] = widget("ScrollView", {f[12]});
    // The setter's return value replaces the slot here, and the lines below use it as the scroll
    // view.
    f[11] = wcall(f[11], "setVerticalScrollbarVisible", {boolean(true)});
    wcall(f[11], "setFlex", {integer(1)});
    put(f[0], V_RESULTS, f[11]);
    add(f[1], f[11]);
    f[12] = column(12);
    wcall(f[12], "setFlex", {integer(1)});
    wcall(f[12], "setAlignItems", {str("center")});
    wcall(f[12], "setJustify", {str("center")});
    f[11] = m_text(str(""), 14);
    wcall(f[11], "setTextAlign", {str("center")});
    put(f[0], V_EMPTY_TEXT, f[11]);
    add(f[12], f[11]);
    f[11] = m_button(str("创建第一个应用"), closure(CREATE_CLICK, {f[5], boolean(true)}), "primary", "create-first-app");
    put(f[0], V_FIRST_APP, f[11]);
    add(f[12], f[11]);
    f[11] = m_button(str("清除搜索"), closure(CLEAR_CLICK, {f[0]}), "normal", "clear-app-search");
    put(f[0], V_CLEAR_SEARCH, f[11]);
    add(f[12], f[11]);
    // Hidden until the first `render`, since before a list has arrived nothing is known about
    // whether the library is empty, and the text is still blank.
    wcall(f[12], "setVisible", {boolean(false)});
    put(f[0], V_EMPTY, f[12]);
    add(f[1], f[12]);
    return f.leave(null());
}

// Stops a pending long press; with none pending it does nothing, so callers need not check first.
// Rendering, a new press, a release, a drag and closing the menu all come through here.
Pval library_view_cancel_press(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    const int64_t timer = intval(get(f[0], V_PRESS_TIMER));
    if (timer != 0) {
        call_static("App", "clearTimer", {integer(timer)});
        put(f[0], V_PRESS_TIMER, integer(0));
    }
    return f.leave(null());
}

// Redraws the grid from the kept list, filtered by the query. Null `items` means the same list
// with another query; an array, even an empty one, replaces the list.
Pval library_view_render(Pval self, Pval query, Pval items) {
    // 0 self, 1 query, 2 items, 3 needle, 4 record, 5 name
    Frame<6> f;
    f.enter_with({self, strval(or_default(query, str(""))), or_default(items, null())});
    // The tiles are about to be cleared. A timer left running would open the menu for a tile that
    // may no longer be on the page.
    call_method(f[0], "cancelPress");
    if (!is_null(f[2])) put(f[0], V_ITEMS, f[2]);
    wcall(get(f[0], V_GRID), "clear", {});
    // The labels belong to the tiles just cleared, so the map starts over and `addTile` fills it
    // again. V_MESSAGES is kept, which is how a notice survives a search or a reload.
    put(f[0], V_LABELS, tavun_new_array());
    f[3] = tavun_mb_strtolower(tavun_trim(f[1], absent()));
    const bool searching = !bytes(f[3]).empty();
    f[2] = tavun_share(get(f[0], V_ITEMS));
    const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
    int64_t built = 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_val(f[2], i);
        if (searching) {
            f[5] = tavun_mb_strtolower(strval(member(f[4], "name")));
            // A plain substring test on the bytes. A name that fails it gets no tile and is left
            // out of `built`, the number shown in the heading.
            if (bytes(f[5]).find(bytes(f[3])) == std::string_view::npos) continue;
        }
        call_method(f[0], "addTile", {f[4]});
        built++;
    }
    const std::string heading = std::string(searching ? "搜索结果" : "全部应用") + " · " + std::to_string(built);
    wcall(get(f[0], V_HEADING), "setText", {str(heading)});
    // The texts and buttons follow from three values. No apps and no query gives the invitation
    // with its create button. Five apps and a query matching none gives "not found" with the clear
    // button. Five apps with two matches shows the grid and the heading "搜索结果 · 2". No apps but a
    // query still counts as "not found".
    const bool empty_library = !searching && n == 0;
    wcall(get(f[0], V_EMPTY_TEXT), "setText",
          {str(empty_library ? "说一句你想做什么，就能创建自己的工具。" : "没有找到匹配的应用")});
    wcall(get(f[0], V_FIRST_APP), "setVisible", {boolean(empty_library)});
    wcall(get(f[0], V_CLEAR_SEARCH), "setVisible", {boolean(!empty_library)});
    // Depends on the whole list, not on the matches: the header's button stays during a search
    // without results, and gives way to the larger one when there are no apps.
    wcall(get(f[0], V_CREATE_BUTTON), "setVisible", {boolean(n > 0)});
    wcall(get(f[0], V_HELP), "setVisible", {boolean(built > 0)});
    wcall(get(f[0], V_RESULTS), "setVisible", {boolean(built > 0)});
    wcall(get(f[0], V_EMPTY), "setVisible", {boolean(built == 0)});
    return f.leave(null());
}

// Builds one tile and appends it to the grid. The status label has to be in V_LABELS before
// `displayStatus` is called, because that method finds it there by the app's id.
Pval library_view_add_tile(Pval self, Pval app) {
    // 0 self, 1 app, 2 tile, 3 box, 4 widget, 5 id, 6 labels
    Frame<7> f;
    f.enter_with({self, app});
    f[5] = strval(member(f[1], "id"));
    f[2] = column(3);
    wcall(f[2], "setId", {cat({"open-", bytes(f[5])})});
    wcall(f[2], "setCornerRadius", {integer(14)});
    wcall(f[2], "setBackgroundColor", {str(SURFACE)});
    // The accessibility label takes the full name, while the visible text below goes through
    // `ui_short`.
    wcall(f[2], "setAccessibilityLabel", {strval(member(f[1], "name"))});
    f[3] = column(0);
    wcall(f[3], "setPadding", {integer(8), integer(0)});
    wcall(f[3], "setAlignItems", {str("center")});
    add(f[3], kit::application_icon_make(get(f[0], V_CONFIG), f[1], integer(44)));
    add(f[2], f[3]);
    f[4] = m_text(kit::ui_short(strval(member(f[1], "name")), integer(8)), 14);
    wcall(f[4], "setTextAlign", {str("center")});
    wcall(f[4], "setPadding", {integer(4), integer(8)});
    add(f[2], f[4]);
    f[4] = m_muted(str(""), 11);
    wcall(f[4], "setTextAlign", {str("center")});
    add(f[2], f[4]);
    f[6] = tavun_share(get(f[0], V_LABELS));
    if (!is_arr(f[6])) f[6] = tavun_new_array();
    // `tavun_array_set` returns the array to go on with, so the result goes back into the slot and
    // then into the property.
    f[6] = tavun_array_set(f[6], f[5], f[4]);
    put(f[0], V_LABELS, f[6]);
    call_method(f[0], "displayStatus", {f[1]});
    // The four handlers share V_PRESS_TIMER and V_DRAGGED. Down starts the timer, move or up
    // cancels it, and click opens the app unless a drag or an open menu rules that out.
    wcall(f[2], "onMouseDown", {closure(PRESS, {f[0], f[1]})});
    wcall(f[2], "onMouseMove", {closure(MOVE, {f[0]})});
    wcall(f[2], "onMouseUp", {closure(RELEASE, {f[0]})});
    wcall(f[2], "onClick", {closure(TILE_CLICK, {f[0], f[1]})});
    add(get(f[0], V_GRID), f[2]);
    return f.leave(null());
}

// Chooses the line under a tile. A stored notice wins; without one, the app's state is shown
// through `ui_state`, except for "ready", "active" and "delivered", which leave the text empty and
// hide the label.
Pval library_view_display_status(Pval self, Pval app) {
    // 0 self, 1 app, 2 text, 3 state, 4 label
    Frame<5> f;
    f.enter_with({self, app});
    f[2] = tavun_array_get_quiet(get(f[0], V_MESSAGES), strval(member(f[1], "id")));
    f[2] = is_null(f[2]) ? str("") : strval(f[2]);
    if (bytes(f[2]).empty()) {
        f[3] = member(f[1], "state");
        if (!is_text(f[3], "ready") && !is_text(f[3], "active") && !is_text(f[3], "delivered"))
            f[2] = strval(kit::ui_state(f[3]));
    }
    f[4] = tavun_array_get_quiet(get(f[0], V_LABELS), strval(member(f[1], "id")));
    // An app that the current search filters out has no label, and then nothing is drawn.
    if (!is_null(f[4])) {
        wcall(f[4], "setText", {f[2]});
        wcall(f[4], "setVisible", {boolean(!bytes(f[2]).empty())});
    }
    return f.leave(null());
}

Pval library_view_show_menu(Pval self, Pval app) {
    // 0 self, 1 app, 2 overlay, 3 close, 4 backdrop, 5 sheet, 6 head, 7 widget,
    // 8 rename, 9 remove, 10 cancel, 11 key handler
    Frame<12> f;
    f.enter_with({self, app});
    // A long press and button 2 both lead here. Without this check a second call would add another
    // backdrop and sheet to the same overlay.
    if (truthy(get(f[0], V_MENU_OPEN))) return f.leave(null());
    put(f[0], V_MENU_OPEN, boolean(true));
    f[2] = get(f[0], V_OVERLAY);
    // One closure serves the backdrop, the cancel button and the back handler, so all three
    // dismiss the menu in the same way.
    f[3] = closure(CLOSE_MENU, {f[0]});
    f[4] = widget("Container", {});
    wcall(f[4], "setId", {str("app-menu-backdrop")});
    wcall(f[4], "setBackgroundColor", {str(SCRIM)});
    wcall(f[4], "onClick", {f[3]});
    add(f[2], f[4]);
    f[5] = widget("Column", {integer(8), integer(16)});
    wcall(f[5], "setId", {str("app-menu")});
    wcall(f[5], "setRole", {str("dialog")});
    wcall(f[5], "setAccessibilityLabel", {cat({bytes(strval(member(f[1], "name"))), "的菜单"})});
    // Pinned to the left, right and bottom edges with no top given, so the sheet lies along the
    // bottom.
    f[7] = tavun_new_array();
    for (const char* edge : {"left", "right", "bottom"}) f[7] = tavun_array_set(f[7], str(edge), integer(0));
    wcall(f[5], "setPosition", {f[7]});
    wcall(f[5], "setBackgroundColor", {str(SURFACE)});
    wcall(f[5], "setCornerRadius", {integer(18)});
    f[6] = row(12);
    wcall(f[6], "setAlignItems", {str("center")});
    add(f[6], kit::application_icon_make(get(f[0], V_CONFIG), f[1], integer(48)));
    f[7] = m_text(strval(member(f[1], "name")), 18);
    wcall(f[7], "setBold", {boolean(true)});
    wcall(f[7], "setFlex", {integer(1)});
    add(f[6], f[7]);
    add(f[5], f[6]);
    f[8] = null();
    // An app with a `source_app_id`, which `open_body` treats as coming from the market, gets no
    // rename button. The slot stays null and the loop below skips it.
    if (!truthy(member(f[1], "source_app_id")))
        f[8] = m_button(str("重命名"), closure(MENU_RENAME, {f[0], f[1]}), "normal", "app-menu-rename");
    f[9] = m_button(str("移入回收站"), closure(MENU_REMOVE, {f[0], f[1]}), "normal", "app-menu-remove");
    wcall(f[9], "setColor", {str("#A33242")});
    f[10] = m_button(str("取消"), f[3], "quiet", "app-menu-cancel");
    f[11] = closure(MENU_KEY, {f[0]});
    // These are frame slots, listed in the order the buttons appear. Each button gets the key
    // handler, so Escape closes the menu whichever of them has the focus.
    for (int i : {8, 9, 10}) {
        if (is_null(f[i])) continue;
        wcall(f[i], "onKey", {f[11]});
        add(f[5], f[i]);
    }
    add(f[2], f[5]);
    wcall(f[2], "setVisible", {boolean(true)});
    // Focus goes to a button that carries the key handler, so Escape works at once, and it is
    // cancel rather than remove that has it.
    wcall(f[10], "requestFocus", {});
    call_static(MOBILE_BACK, "panel", {str("app-menu"), f[3]});
    return f.leave(null());
}

// The pending press is cancelled even when no menu is open; the rest runs only for an open one, so
// a second call changes nothing.
Pval library_view_close_menu(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    call_method(f[0], "cancelPress");
    if (!truthy(get(f[0], V_MENU_OPEN))) return f.leave(null());
    put(f[0], V_MENU_OPEN, boolean(false));
    // Null under the same name withdraws the close callback that `showMenu` registered.
    call_static(MOBILE_BACK, "panel", {str("app-menu"), null()});
    wcall(get(f[0], V_OVERLAY), "setVisible", {boolean(false)});
    // `showMenu` adds its widgets to this same overlay each time, so the old ones have to go or
    // menus would pile up.
    wcall(get(f[0], V_OVERLAY), "clear", {});
    return f.leave(null());
}

namespace {

// Button 2 opens the menu at once and button 0 starts the long press timer. Any other button, or a
// value that is not an integer, only ends the previous press.
Pval press(Pval button, Pval x, Pval y, Pval view, Pval app) {
    Frame<5> f;
    f.enter_with({button, x, y, view, app});
    // The view remembers a single timer id. Overwriting it while a timer runs would leave that
    // timer with no way to be cancelled.
    call_method(f[3], "cancelPress");
    // A drag flag from the last gesture lasts until here; left set, it would make `tile_click`
    // ignore this tap too.
    put(f[3], V_DRAGGED, boolean(false));
    if (is_int(f[0]) && int_of(f[0]) == 2) {
        call_method(f[3], "showMenu", {f[4]});
        return f.leave(null());
    }
    if (!is_int(f[0]) || int_of(f[0]) != 0) return f.leave(null());
    put(f[3], V_PRESS_X, f[1]);
    put(f[3], V_PRESS_Y, f[2]);
    Pval id = call_static("App", "setTimeout", {integer(LONG_PRESS_MS), closure(LONG_PRESS, {f[3], f[4]})});
    put(f[3], V_PRESS_TIMER, integer(intval(id)));
    return f.leave(null());
}

Pval long_press(Pval view, Pval app) {
    // The timer has already fired, so its id is dropped before the menu opens. Later moves are
    // then ignored, and `cancelPress` has no spent id to clear.
    put(view, V_PRESS_TIMER, integer(0));
    call_method(view, "showMenu", {app});
    return null();
}

Pval move(Pval x, Pval y, Pval, Pval view) {
    // Movement counts only while the long press is pending: after the menu has opened or the press
    // has ended, the start point no longer matters.
    if (intval(get(view, V_PRESS_TIMER)) == 0) return null();
    // Each axis is compared alone and the limit itself is allowed. From (100, 200), a move to
    // (106, 200) is still a press and (106.5, 200) is a drag; (105, 205) is still a press,
    // although it lies about 7.1 px away.
    if (std::fabs(number(x) - number(get(view, V_PRESS_X))) > MOVE_TOLERANCE ||
        std::fabs(number(y) - number(get(view, V_PRESS_Y))) > MOVE_TOLERANCE) {
        put(view, V_DRAGGED, boolean(true));
        call_method(view, "cancelPress");
    }
    return null();
}

Pval release(Pval view) {
    // Only the timer is cancelled. V_DRAGGED stays as it is, because `tile_click` needs it to tell
    // a tap from the end of a drag.
    call_method(view, "cancelPress");
    return null();
}

Pval tile_click(Pval view, Pval app) {
    // Lifting the finger after a long press can also produce a click; the menu check keeps it from
    // opening the app behind the menu.
    if (truthy(get(view, V_MENU_OPEN)) || truthy(get(view, V_DRAGGED))) return null();
    Frame<2> f;
    f.enter_with({view, app});
    // The app's opener gets a callback along with the record, through which it can put a notice on
    // this tile.
    call(get(f[0], V_OPEN_APP), {f[1], closure(STATUS, {f[0], f[1]})});
    return f.leave(null());
}

// Stores the notice by app id, so it is kept even when the tile is not on the page and appears at
// the next render. A null or empty notice is stored as empty text, which brings the state text
// back.
Pval status(Pval notice, Pval view, Pval app) {
    Frame<4> f;
    f.enter_with({strval(or_default(notice, str(""))), view, app});
    f[3] = tavun_share(get(f[1], V_MESSAGES));
    if (!is_arr(f[3])) f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], strval(member(f[2], "id")), f[0]);
    put(f[1], V_MESSAGES, f[3]);
    if (!is_null(tavun_array_get_quiet(get(f[1], V_LABELS), strval(member(f[2], "id")))))
        call_method(f[1], "displayStatus", {f[2]});
    return f.leave(null());
}

Pval close_menu(Pval view) {
    call_method(view, "closeMenu");
    return null();
}

Pval menu_key(Pval key, Pval view) {
    if (is_text(key, "Escape")) call_method(view, "closeMenu");
    return null();
}

Pval menu_rename(Pval view, Pval app) {
    // The menu closes first, so the overlay is empty and the back callback withdrawn before the
    // controller starts the rename. `menu_remove` keeps the same order.
    call_method(view, "closeMenu");
    call(get(view, V_RENAME_APP), {app});
    return null();
}

Pval menu_remove(Pval view, Pval app) {
    call_method(view, "closeMenu");
    call(get(view, V_REMOVE_APP), {app});
    return null();
}

}  // namespace

// ---- the controller's home screen ----

namespace {

// Callbacks are registered by string, so the strings must differ across files; the C++ names may
// repeat, as REMOVE does in the image code, because each sits in an unnamed namespace.
constexpr char TAB_SWITCH[] = "__halvex_phone_home_tab";          // (tab, self)
constexpr char CREATE[] = "__halvex_phone_home_create";           // (flag, self)
constexpr char RECYCLE[] = "__halvex_phone_home_recycle";         // (self)
constexpr char OPEN[] = "__halvex_phone_home_open";               // (app, notice, self)
constexpr char RENAME[] = "__halvex_phone_home_rename";           // (app, self)
constexpr char REMOVE[] = "__halvex_phone_home_remove";           // (app, self)
constexpr char FETCH[] = "__halvex_phone_home_fetch";             // (on ok, on error, revision, self)
constexpr char LIST_OK[] = "__halvex_phone_home_list_ok";         // (data, on ok, on error)
constexpr char RENDER[] = "__halvex_phone_home_render";           // (query, items, self)
constexpr char CURRENT[] = "__halvex_phone_home_current";         // (revision, self)
constexpr char MARKET_CHANGE[] = "__halvex_phone_home_market_change";  // (text, revision, self)
constexpr char MARKET_CHECK[] = "__halvex_phone_home_market_check";    // (text, revision, self)

// Callbacks carry the revision that was read when their page was built. A different value now
// means that they belong to a page since replaced.
bool current(Pval self, Pval revision) { return identical(get(self, C_REVISION), revision); }

Pval tab_switch(Pval tab, Pval self) {
    call_method(self, "home", {tab});
    return null();
}
Pval create(Pval flag, Pval self) {
    call_method(self, "createForm", {flag});
    return null();
}
Pval recycle(Pval self) {
    call_method(self, "showRecycleBin");
    return null();
}

// Picks the screen for a tapped app. With a current release, the user's own app opens whatever its
// flags say, and a market app opens only if it is usable. A market app that is not opened goes to
// its installation page, and an own app without a release goes to `selectApp`.
Pval open_body(Pval app, Pval notice, Pval self) {
    Frame<3> f;
    f.enter_with({app, notice, self});
    const bool from_market = truthy(member(f[0], "source_app_id"));
    // All three must hold, and a missing flag counts as 0: a synced market app with
    // `desired_enabled` 1 but no `user_enabled` leads to its installation page.
    const bool usable = is_text(member(f[0], "sync_state"), "synced") &&
                        intval(or_default(member(f[0], "desired_enabled"), integer(0))) == 1 &&
                        intval(or_default(member(f[0], "user_enabled"), integer(0))) == 1;
    const bool has_release = truthy(member(f[0], "current_release_id"));
    if (has_release && (!from_market || usable)) call_method(f[2], "openApplication", {f[0], f[1]});
    else if (from_market) call_method(f[2], "showInstallation", {member(f[0], "id")});
    else call_method(f[2], "selectApp", {member(f[0], "id")});
    return f.leave(null());
}
Pval open(Pval app, Pval notice, Pval self) {
    guarded(self, open_body, {app, notice, self});
    return null();
}
Pval rename(Pval app, Pval self) {
    call_method(self, "renameApplication", {app});
    return null();
}
Pval remove(Pval app, Pval self) {
    call_method(self, "deleteApplication", {app});
    return null();
}

Pval fetch(Pval on_ok, Pval on_error, Pval revision, Pval self) {
    Frame<4> f;
    f.enter_with({on_ok, on_error, revision, self});
    // `on_error` is passed twice, bound into LIST_OK and directly, so a malformed reply and a
    // failed request end in the same callback.
    call_method(f[3], "fetchApplications", {f[2], closure(LIST_OK, {f[0], f[1]}), f[1]});
    return f.leave(null());
}

// A list reply without an `items` list is no list: the loader shows its
// failure line and its retry rather than an empty library.
Pval list_ok(Pval data, Pval on_ok, Pval on_error) {
    Frame<3> f;
    f.enter_with({data, on_ok, on_error});
    if (is_arr(member(f[0], "items"))) call(f[1], {f[0]});
    else call(f[2], {tavun_new_array()});
    return f.leave(null());
}

Pval render(Pval query, Pval items, Pval self) {
    Frame<4> f;
    f.enter_with({query, or_default(items, null()), self});
    // Null items mean that only the query changed. C_APPS therefore always receives the unfiltered
    // list, and it does so even when no library view is there to draw it.
    if (!is_null(f[1])) put(f[2], C_APPS, f[1]);
    f[3] = get(f[2], P_APP_LIBRARY);
    if (!is_null(f[3])) call_method(f[3], "render", {f[0], f[1]});
    return f.leave(null());
}

Pval current_page(Pval revision, Pval self) { return boolean(current(self, revision)); }

// Waits 300 ms before acting on typed text. Earlier timers are not cancelled: after a quick "a",
// "ab", "abc" three checks run, and the first two drop out because the field by then reads "abc".
Pval market_change(Pval text, Pval revision, Pval self) {
    Frame<3> f;
    f.enter_with({strval(or_default(text, str(""))), revision, self});
    call_static("App", "setTimeout", {integer(300), closure(MARKET_CHECK, {f[0], f[1], f[2]})});
    return f.leave(null());
}

Pval market_check_body(Pval text, Pval revision, Pval self) {
    Frame<3> f;
    f.enter_with({text, revision, self});
    // Has to come first: the search field read on the next line belongs to whichever page is
    // current, perhaps not the one this text was typed on.
    if (!current(f[2], f[1])) return f.leave(null());
    if (!identical(strval(wcall(get(f[2], P_LIBRARY_SEARCH), "getText", {})), f[0])) return f.leave(null());
    // Compares the trimmed text, so adding a blank to "abc" when "abc" is the stored query loads
    // nothing.
    if (identical(tavun_trim(f[0], absent()), get(f[2], C_MARKET_QUERY))) return f.leave(null());
    call_method(f[2], "loadMarket", {boolean(true)});
    return f.leave(null());
}
Pval market_check(Pval text, Pval revision, Pval self) {
    guarded(self, market_check_body, {text, revision, self});
    return null();
}

}  // namespace

// Builds the home screen for either tab. A null tab means "mine", and any value other than
// "market" takes the path of the library view. The market path ends early and sets up neither view
// nor loader.
Pval phone_home(Pval self, Pval tab) {
    // 0 self, 1 tab, 2 query, 3 revision, 4 search, 5 view, 6-14 the view's
    // arguments
    Frame<15> f;
    f.enter_with({self, strval(or_default(tab, str("mine")))});
    const bool mine = !is_text(f[1], "market");
    put(f[0], C_SECTION, str("apps"));
    // Rebuilds the shell, so the page, the overlay and the revision are read only after it; values
    // taken earlier could belong to the previous page.
    call_method(f[0], "base", {boolean(true), boolean(is_text(f[1], "mine"))});
    if (is_text(f[1], "mine")) call_static(MOBILE_BACK, "reset", {null()});
    put(f[0], P_LIBRARY_TAB, f[1]);
    // Queries are kept per tab, so switching tabs brings back what was searched there; a tab
    // without an entry starts with an empty field.
    f[2] = tavun_array_get_quiet(get(f[0], P_LIBRARY_QUERIES), f[1]);
    f[2] = is_null(f[2]) ? str("") : f[2];
    f[4] = main_library_header(get(f[0], C_PAGE), f[1], f[2], closure(TAB_SWITCH, {f[0]}));
    put(f[0], P_LIBRARY_SEARCH, f[4]);
    f[3] = get(f[0], C_REVISION);
    if (!mine) {
        call_method(f[0], "market", {f[4]});
        wcall(f[4], "onChange", {closure(MARKET_CHANGE, {f[3], f[0]})});
        return f.leave(null());
    }
    // Slots 6 to 14 are passed below as one block of nine arguments. They must stay adjacent and
    // in the order of the constructor's parameters, from page to remove.
    f[6] = get(f[0], C_PAGE);
    f[7] = get(f[0], P_MENU_OVERLAY);
    f[8] = get(f[0], C_CONFIG);
    f[9] = f[4];
    f[10] = closure(CREATE, {f[0]});
    f[11] = closure(RECYCLE, {f[0]});
    f[12] = closure(OPEN, {f[0]});
    f[13] = closure(RENAME, {f[0]});
    f[14] = closure(REMOVE, {f[0]});
    f[5] = tavun_new_dyn(str(VIEW), &f[6], 9);
    // Stored before the loader is created, because the RENDER callback looks the view up here and
    // draws nothing if the slot is null.
    put(f[0], P_APP_LIBRARY, f[5]);
    // The loader gets the view's load state column, the search field and three callbacks: one to
    // fetch the list, one to draw it, and one that tells whether this page is still the current
    // one.
    halvex::market::loader_new(halvex::app::prop(f[5], "loadState"), f[4], closure(FETCH, {f[3], f[0]}),
                               closure(RENDER, {f[0]}), closure(CURRENT, {f[3], f[0]}));
    return f.leave(null());
}

namespace detail {

// Each count covers call-time and bound arguments together and must equal the function's
// parameters: PRESS has three from the event and two from the closure, hence 5.
void register_library_callbacks() {
    using tavun::compiled::register_function;
    register_function(CREATE_CLICK, create_click, 2);
    register_function(CLEAR_CLICK, clear_click, 1);
    register_function(PRESS, press, 5);
    register_function(MOVE, move, 4);
    register_function(RELEASE, release, 1);
    register_function(TILE_CLICK, tile_click, 2);
    register_function(LONG_PRESS, long_press, 2);
    register_function(STATUS, status, 3);
    register_function(CLOSE_MENU, close_menu, 1);
    register_function(MENU_KEY, menu_key, 2);
    register_function(MENU_RENAME, menu_rename, 2);
    register_function(MENU_REMOVE, menu_remove, 2);
    register_function(TAB_SWITCH, tab_switch, 2);
    register_function(CREATE, create, 2);
    register_function(RECYCLE, recycle, 1);
    register_function(OPEN, open, 3);
    register_function(RENAME, rename, 2);
    register_function(REMOVE, remove, 2);
    register_function(FETCH, fetch, 4);
    register_function(LIST_OK, list_ok, 3);
    register_function(RENDER, render, 3);
    // Registers `current_page`, not `current`: the latter returns a C++ bool and takes its
    // arguments in the opposite order.
    register_function(CURRENT, current_page, 2);
    register_function(MARKET_CHANGE, market_change, 3);
    register_function(MARKET_CHECK, market_check, 3);
}

}  // namespace detail

}  // namespace halvex::phone
