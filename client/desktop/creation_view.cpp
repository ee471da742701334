// Halvex\Client\View\Desktop\CreationView: the desktop page of one
// conversation. A header with the back button and the run label, the stage
// line, the chat history (messages, the run's progress box, the action
// cards), the composer with its attachments strip and tool row, and the
// delivery panel ("成果").
//
// The delivery panel is a 300 px drawer laid over the right edge of a
// stack. On a wide page (860 px and more) a placeholder of the same width
// keeps that edge free, so the drawer always shows beside the chat; on a
// compact page the placeholder goes and the drawer opens and closes with
// the "成果" and "收起成果" buttons. The width rule runs from the
// controller's 500 ms timer and acts only when the width changed, and
// changes the arrangement only when the width crosses 860, so an open or
// closed drawer stays as the user left it while the window resizes within
// one arrangement.
//
// build keeps no state: the rule's last width and last arrangement live in
// two reference cells bound to the layout callback.
#include "support.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char HIDE[] = "__halvex_desktop_creation_view_hide";      // (drawer, show)
constexpr char SHOW[] = "__halvex_desktop_creation_view_show";      // (drawer, hide)
constexpr char LAYOUT[] = "__halvex_desktop_creation_view_layout";  // (stack, drawer, placeholder, show, hide,
                                                                    //  last width, last mode)

constexpr int64_t DRAWER_WIDTH = 300;
constexpr int64_t COMPACT_BELOW = 860;

Pval cell(Pval v) { return tavun_pval_reference(tavun_ref_new(v)); }
Pval cell_get(Pval ref) { return type_of(ref) == TAVUN_T_REFERENCE ? *reinterpret_cast<Pval*>(ref.payload) : ref; }
// The cells hold only ints, bools and null, which need no sharing.
void cell_set(Pval ref, Pval v) {
    if (type_of(ref) == TAVUN_T_REFERENCE) *reinterpret_cast<Pval*>(ref.payload) = v;
}

Pval hide(Pval drawer, Pval show) {
    Frame<2> f;
    f.enter_with({drawer, show});
    wcall(f[0], "setVisible", {boolean(false)});
    wcall(f[1], "requestFocus", {});
    return f.leave(null());
}

Pval show(Pval drawer, Pval hide_button) {
    Frame<2> f;
    f.enter_with({drawer, hide_button});
    wcall(f[0], "setVisible", {boolean(true)});
    wcall(f[1], "requestFocus", {});
    return f.leave(null());
}

Pval layout(Pval stack, Pval drawer, Pval placeholder, Pval show_button, Pval hide_button, Pval last_width,
            Pval last_mode) {
    Frame<8> f;
    f.enter_with({stack, drawer, placeholder, show_button, hide_button, last_width, last_mode});
    f[7] = wcall(f[0], "getBounds", {});
    const int64_t width = intval(is_arr(f[7]) ? member(f[7], "width") : null());
    if (width <= 0 || identical(cell_get(f[5]), integer(width))) return f.leave(null());
    cell_set(f[5], integer(width));
    const bool compact = width < COMPACT_BELOW;
    wcall(f[1], "setWidth", {integer(std::min(DRAWER_WIDTH, width))});
    if (identical(cell_get(f[6]), boolean(compact))) return f.leave(null());
    cell_set(f[6], boolean(compact));
    wcall(f[2], "setVisible", {boolean(!compact)});
    wcall(f[1], "setVisible", {boolean(!compact)});
    wcall(f[3], "setVisible", {boolean(compact)});
    wcall(f[4], "setVisible", {boolean(compact)});
    return f.leave(null());
}

// An array of edge offsets for setPosition.
Pval edges(std::initializer_list<const char*> names) {
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_array();
    for (const char* name : names) f[0] = tavun_array_set(f[0], str(name), integer(0));
    return f.leave(f[0]);
}

Pval column(int64_t spacing, int64_t padding) { return widget("Column", {integer(spacing), integer(padding)}); }

}  // namespace

namespace detail {

void register_creation_view_callbacks() {
    using tavun::compiled::register_function;
    register_function(HIDE, hide, 2);
    register_function(SHOW, show, 2);
    register_function(LAYOUT, layout, 7);
}

}  // namespace detail

Pval creation_view_build(Pval page, Pval draft, Pval back, Pval change, Pval pick, Pval send, Pval paste,
                         Pval platform) {
    // 0 page, 1 draft, 2 back, 3 change, 4 pick, 5 send, 6 paste, 7 platform,
    // 8 stack, 9 layout row, 10 left column, 11 header, 12 run label,
    // 13 main column, 14 history, 15 messages, 16 progress host, 17 actions,
    // 18 chat scroll, 19 jump host, 20 composer box, 21 attachments,
    // 22 composer, 23 tool row, 24 send button, 25 placeholder, 26 drawer,
    // 27 show button, 28 hide button, 29 panel, 30 scratch, 31 show handler,
    // 32 layout callback
    Frame<33> f;
    f.enter_with({page, strval(or_default(draft, str(""))), back, change, pick, send, or_default(paste, null()),
                  or_default(platform, str("windows"))});
    f[8] = widget("Stack", {});
    wcall(f[8], "setFlex", {integer(1)});
    f[9] = widget("Row", {integer(0), integer(0)});
    wcall(f[9], "setAlignItems", {str("stretch")});
    wcall(f[9], "setFlex", {integer(1)});
    wcall(f[9], "setId", {str("desktop-creation-layout")});
    wcall(f[9], "setPosition", {edges({"left", "right", "top", "bottom"})});
    f[10] = column(0, 0);
    wcall(f[10], "setFlex", {integer(1)});

    // The header: back, the run label taking the free width, "成果".
    f[11] = widget("Row", {integer(12), integer(0)});
    wcall(f[11], "setAlignItems", {str("center")});
    // Only the run label takes the free width; "成果" keeps its own.
    wcall(f[11], "setStretch", {boolean(false)});
    wcall(f[11], "add", {kit::ui_button(str("‹ 返回创作列表"), f[2], absent(), absent())});
    f[12] = kit::ui_title(str("正在读取会话…"), integer(18));
    wcall(f[12], "setBold", {boolean(false)});
    wcall(f[12], "setId", {str("run-status")});
    wcall(f[12], "setFlex", {integer(1)});
    wcall(f[11], "add", {f[12]});

    // The chat: stage line, history, jump host, composer.
    f[13] = column(14, 23);
    wcall(f[13], "setFlex", {integer(1)});
    wcall(f[13], "add", {kit::ui_muted(str("设计确认 → 开发 → 基本验证 → 交付"))});
    f[14] = column(12, 0);
    f[15] = column(12, 0);
    wcall(f[15], "add", {kit::ui_muted(str("正在读取消息…"))});
    wcall(f[14], "add", {f[15]});
    f[16] = column(0, 0);
    wcall(f[14], "add", {f[16]});
    f[17] = column(8, 0);
    wcall(f[17], "setVisible", {boolean(false)});
    wcall(f[14], "add", {f[17]});
    f[18] = widget("ScrollView", {f[14]});
    wcall(f[18], "setId", {str("desktop-chat-history")});
    wcall(f[18], "setVerticalScrollbarVisible", {boolean(true)});
    wcall(f[18], "setFlex", {integer(1)});
    wcall(f[13], "add", {f[18]});
    f[19] = column(0, 0);
    wcall(f[13], "add", {f[19]});

    f[20] = column(0, 12);
    wcall(f[20], "setBackgroundColor", {str("#FFFFFF")});
    wcall(f[20], "setCornerRadius", {integer(12)});
    wcall(f[20], "setBorder", {integer(1), str("#E3E7EF")});
    f[21] = column(4, 0);
    wcall(f[21], "setVisible", {boolean(false)});
    wcall(f[20], "add", {f[21]});
    // The toolkit's TextArea takes its content first; the hint is its
    // placeholder.
    f[22] = widget("TextArea", {str(""), f[3], integer(3)});
    wcall(f[22], "setPlaceholder", {str("描述你想做的软件，也可以添加图片")});
    wcall(f[22], "setId", {str("composer")});
    wcall(f[22], "setBorder", {integer(0), str("#FFFFFF")});
    wcall(f[22], "setText", {f[1]});
    if (!is_null(f[6])) wcall(f[22], "onPasteImage", {f[6]});
    wcall(f[20], "add", {f[22]});
    f[23] = widget("Row", {integer(8), integer(0)});
    wcall(f[23], "setAlignItems", {str("center")});
    f[30] = widget("IconButton", {str("plus"), f[4]});
    wcall(f[30], "setTooltip", {str("添加图片")});
    wcall(f[30], "setId", {str("attach-image")});
    wcall(f[23], "add", {f[30]});
    const bool mac = is_str(f[7]) && bytes(f[7]) == "macos";
    f[30] = is_null(f[6]) ? str("支持文字和图片") : str(mac ? "⌘V 粘贴图片" : "Ctrl+V 粘贴图片");
    wcall(f[23], "add", {kit::ui_muted(f[30])});
    wcall(f[23], "add", {widget("Spacer", {})});
    f[24] = widget("IconButton", {str("arrow-up"), f[5]});
    wcall(f[24], "setTooltip", {str("发送")});
    wcall(f[24], "setId", {str("send-pause")});
    wcall(f[24], "setBackgroundColor", {str("#465AD5")});
    wcall(f[24], "setColor", {str("#FFFFFF")});
    wcall(f[23], "add", {f[24]});
    wcall(f[20], "add", {f[23]});
    wcall(f[13], "add", {f[20]});

    f[25] = widget("Container", {});
    wcall(f[25], "setWidth", {integer(DRAWER_WIDTH)});
    wcall(f[25], "setFlex", {integer(0)});

    // The drawer over the right edge, with the delivery panel.
    f[26] = column(0, 0);
    wcall(f[26], "setBackgroundColor", {str("#FFFFFF")});
    wcall(f[26], "setWidth", {integer(DRAWER_WIDTH)});
    wcall(f[26], "setPosition", {edges({"right", "top", "bottom"})});
    f[27] = widget("Button", {str("成果")});
    wcall(f[27], "setId", {str("show-delivery")});
    wcall(f[27], "setVisible", {boolean(false)});
    f[28] = kit::ui_button(str("收起成果"), closure(HIDE, {f[26], f[27]}), boolean(false), str("hide-delivery"));
    wcall(f[28], "setVisible", {boolean(false)});
    f[31] = closure(SHOW, {f[26], f[28]});
    wcall(f[27], "onClick", {f[31]});
    wcall(f[26], "add", {f[28]});
    f[29] = column(12, 20);
    wcall(f[29], "setId", {str("desktop-delivery-panel")});
    wcall(f[29], "setBackgroundColor", {str("#FFFFFF")});
    wcall(f[29], "setBorder", {integer(1), str("#E3E7EF")});
    wcall(f[29], "add", {kit::ui_muted(str("正在读取交付信息…"))});
    f[30] = widget("ScrollView", {f[29]});
    wcall(f[30], "setVerticalScrollbarVisible", {boolean(true)});
    wcall(f[30], "setFlex", {integer(1)});
    wcall(f[26], "add", {f[30]});

    wcall(f[11], "add", {f[27]});
    wcall(f[10], "add", {f[11]});
    wcall(f[10], "add", {f[13]});
    wcall(f[9], "add", {f[10]});
    wcall(f[9], "add", {f[25]});
    wcall(f[8], "add", {f[9]});
    wcall(f[8], "add", {f[26]});
    wcall(f[0], "add", {f[8]});

    f[32] = closure(LAYOUT, {f[8], f[26], f[25], f[27], f[28], cell(integer(0)), cell(null())});
    f[30] = tavun_new_array();
    for (uint32_t slot : {12u, 15u, 17u, 21u, 22u, 24u, 29u, 18u, 14u, 16u, 19u, 32u, 31u})
        f[30] = tavun_array_push(f[30], f[slot]);
    return f.leave(f[30]);
}

}  // namespace halvex::desktop
