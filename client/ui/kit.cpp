// Halvex\Shared\Ui and Halvex\Client\View\Component\MobileUi: the desktop
// and phone widget kits. Each builder makes one widget and applies its
// style steps in the order the look fixes; the formatters are pure.
#include <cstring>
#include <string>

#include "std_lib.h"
#include "ui.h"

namespace halvex::ui {

using namespace tavun::std_lib;

// An empty argument list is passed on as a null pointer with a count of 0.
Pval make_widget(const char* cls, std::initializer_list<Pval> args) {
    return tavun_new_builtin_object(cls, std::strlen(cls), args.size() ? std::data(args) : nullptr,
                                    static_cast<uint32_t>(args.size()));
}

Pval widget_call(Pval widget, const char* name, std::initializer_list<Pval> args) {
    // A value that is no widget (null, a string, a plain int...) takes no
    // widget method: the step is skipped with a warning naming it, and the
    // value stands for the call's result, as a setter's receiver would.
    const bool handle = type_of(widget) == TAVUN_T_INT && (TAVUN_AUX(widget) & TAVUN_AUX_WIDGET_HANDLE);
    if (!handle && type_of(widget) != TAVUN_T_OBJECT) {
        const std::string message = std::string(name) + "() has no effect here: the value is not a widget";
        tavun_diag_warning(message.data(), message.size());
        return widget;
    }
    return tavun_method_call_site(nullptr, widget, str(name), args.size() ? std::data(args) : nullptr,
                                  static_cast<uint32_t>(args.size()));
}

namespace {

Pval colour(const char* c) { return str(c); }
// Null counts as present here, unlike the helper of the same name in the icon code. The callers
// pair it with truthy, so a null flag still ends up false.
bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT; }

// ---- the desktop palette ----
constexpr const char* INK = "#20283B";
constexpr const char* MUTED = "#5F6D83";
constexpr const char* PRIMARY = DESKTOP_ACCENT;
constexpr const char* WHITE = "#FFFFFF";
constexpr const char* SECONDARY_BORDER = "#E3E7EF";
constexpr const char* PANEL_BORDER = "#E4E8F0";

// ---- the phone palette ----
constexpr const char* M_MUTED = "#657086";
constexpr const char* M_ACCENT = PHONE_ACCENT;
constexpr const char* M_TINT = "#EEF1FF";
constexpr const char* M_QUIET = "#F5F6FA";
constexpr const char* M_BORDER = "#E2E7EF";

}  // namespace

// ---- Ui ----

Pval ui_title(Pval text, Pval size) {
    Frame<2> f;
    f.enter_with({text, or_default(size, integer(24))});
    Pval w = make_widget("Text", {f[0]});
    widget_call(w, "setFontSize", {f[1]});
    widget_call(w, "setBold", {boolean(true)});
    widget_call(w, "setColor", {colour(INK)});
    return f.leave(w);
}

// ui_tag starts from this widget and then sets its own colour, so a change to the size here also
// changes tags, while a change to the colour does not.
Pval ui_muted(Pval text) {
    Frame<1> f;
    f.enter_with({text});
    Pval w = make_widget("Text", {f[0]});
    widget_call(w, "setFontSize", {integer(12)});
    widget_call(w, "setColor", {colour(MUTED)});
    return f.leave(w);
}

Pval ui_text(Pval text) {
    Frame<1> f;
    f.enter_with({text});
    Pval w = make_widget("Text", {f[0]});
    widget_call(w, "setFontSize", {integer(14)});
    widget_call(w, "setColor", {colour(INK)});
    return f.leave(w);
}

// An absent primary gives the secondary look. The flag picks the variant, border, fill and text
// colour together; for a primary button the border takes the fill's colour, so it does not stand
// out as a line.
Pval ui_button(Pval label, Pval on_click, Pval primary, Pval id) {
    Frame<3> f;
    f.enter_with({label, on_click, or_default(id, str(""))});
    const bool main = present(primary) && truthy(primary);
    Pval w = make_widget("Button", {f[0], f[1]});
    widget_call(w, "setVariant", {str(main ? "primary" : "secondary")});
    widget_call(w, "setFlex", {integer(0)});
    widget_call(w, "setHeight", {integer(38)});
    widget_call(w, "setFontSize", {integer(14)});
    widget_call(w, "setCornerRadius", {integer(9)});
    widget_call(w, "setPadding", {integer(8), integer(13)});
    widget_call(w, "setBorder", {integer(1), colour(main ? PRIMARY : SECONDARY_BORDER)});
    widget_call(w, "setBackgroundColor", {colour(main ? PRIMARY : WHITE)});
    widget_call(w, "setColor", {colour(main ? WHITE : INK)});
    // An empty id means the caller asked for none, so setId is not called at all.
    if (!identical(f[2], str(""))) widget_call(w, "setId", {f[2]});
    return f.leave(w);
}

// Callers may restyle the result, since a later setter call replaces the value: market_append does
// so with the padding and corner radius.
Pval ui_panel(Pval child) {
    Pval w = make_widget("Container", {child});
    widget_call(w, "setPadding", {integer(18)});
    widget_call(w, "setBackgroundColor", {colour(WHITE)});
    widget_call(w, "setCornerRadius", {integer(12)});
    widget_call(w, "setBorder", {integer(1), colour(PANEL_BORDER)});
    return w;
}

// Returns a string literal, so the pointer outlives the order. Posted is checked first and wins
// over a passed expiry. An order that is not posted reads as waiting until its expiry has passed;
// a value that is no array reads as waiting too.
const char* order_state_text(Pval order) {
    if (!is_arr(order)) return "待核对";
    const Pval state = tavun_array_get_quiet(order, str("state"));
    if (is_str(state) && bytes(state) == "posted") return "已到账";
    Frame<1> f;
    f.enter_with({tavun_array_get_quiet(order, str("payment_expires_at"))});
    const char* text = "待核对";
    // A missing, null or empty expiry sets no deadline, so the waiting text stands.
    if (truthy(f[0])) {
        // PHP compares a failed strtotime (false) below any current time.
        f[0] = is_str(f[0]) ? tavun_fn_strtotime(f[0], absent()) : boolean(false);
        // A truthy expiry that is no string, such as an integer, was turned into false above and
        // so counts as expired, as does text strtotime cannot read. The comparison is strict: an
        // expiry equal to the current second has not passed yet.
        if (type_of(f[0]) != TAVUN_T_INT || int_of(f[0]) < int_of(tavun_time())) text = "已过期";
    }
    f.leave();
    return text;
}

// The input counts millionths of a yuan. The result has at least two decimals and at most six,
// with further trailing zeros cut: 1234500 gives ¥1.2345, 1500000 gives ¥1.50, 0 gives ¥0.00 and
// -5 gives -¥0.000005. Anything but an integer gives a dash, so an unknown amount does not look
// like zero.
Pval ui_money(Pval minor) {
    if (type_of(minor) != TAVUN_T_INT) return str("—");
    const int64_t m = int_of(minor);
    // The magnitude in unsigned arithmetic, so PHP_INT_MIN has one too.
    const uint64_t a = m < 0 ? uint64_t{0} - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    char frac[8];
    uint64_t rest = a % 1000000;
    // Filling all six places from the right keeps the leading zeros: a rest of 45 becomes 000045,
    // not 45.
    for (int i = 5; i >= 0; i--) {
        frac[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    // Only the length shrinks, and it stops at two: 500000 becomes 50, while 234500 becomes 2345.
    size_t len = 6;
    while (len > 2 && frac[len - 1] == '0') len--;
    char whole[24];
    size_t wn = 0;
    uint64_t w = a / 1000000;
    // The body runs once even for zero, so amounts below one yuan get a 0 before the point. The
    // digits come out lowest first and are copied in reverse below.
    do {
        whole[wn++] = static_cast<char>('0' + w % 10);
        w /= 10;
    } while (w);
    // The largest magnitude, 2^63, has 13 digits before the point; with the point and six decimals
    // that is 20 bytes plus the sign, well inside the buffer.
    char out[48];
    size_t n = 0;
    const char* sign = m < 0 ? "-¥" : "¥";
    for (const char* p = sign; *p; p++) out[n++] = *p;
    while (wn) out[n++] = whole[--wn];
    out[n++] = '.';
    std::memcpy(out + n, frac, len);
    n += len;
    return str(std::string_view(out, n));
}

Pval ui_tag(Pval text, Pval alert) {
    Frame<1> f;
    f.enter_with({text});
    const bool bad = present(alert) && truthy(alert);
    // The width is computed from the text: 7 for each display column plus 24, but at least 52.
    // mb_strwidth counts a Chinese character as two columns, so 已交付 is 6 columns and gets 66,
    // while "OK" would come to 38 and gets 52.
    const int64_t width = std::max<int64_t>(52, intval(tavun_fn_mb_strwidth(strval(f[0]), null())) * 7 + 24);
    Pval w = ui_muted(f[0]);
    widget_call(w, "setPadding", {integer(3), integer(8)});
    widget_call(w, "setFlex", {integer(0)});
    widget_call(w, "setWidth", {integer(width)});
    widget_call(w, "setTextAlign", {str("center")});
    widget_call(w, "setBackgroundColor", {colour(bad ? "#FFF0F2" : "#EEF1FF")});
    // Has to come after ui_muted, which has already set the muted colour on this widget.
    widget_call(w, "setColor", {colour(bad ? "#A92F43" : "#465BD4")});
    widget_call(w, "setCornerRadius", {integer(5)});
    return f.leave(w);
}

// Turns typed text into the millionths that ui_money prints, or null when it is not a plain
// amount. "12.5" gives whole 12 and part 5, padded to 500000, so 12500000. Signs, currency marks
// and thousands separators are refused, which means ui_money's own output does not read back. Zero
// is a valid result, so callers must test for null and not for falsy.
Pval ui_amount(Pval text) {
    Frame<1> f;
    f.enter_with({tavun_trim(strval(text), absent())});
    const std::string_view s = bytes(f[0]);
    size_t i = 0;
    // Unsigned, so a very long run of digits wraps with defined behaviour before the length checks
    // throw the result away.
    uint64_t whole = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + static_cast<uint64_t>(s[i++] - '0');
    // i is now the number of leading digits. None at all, as in ".5" or empty text, is refused.
    // The cap of eight keeps the total below 10^14, far within int64.
    if (i < 1 || i > 8) return f.leave(null());
    uint64_t part = 0;
    if (i < s.size()) {
        if (s[i] != '.') return f.leave(null());
        const size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') part = part * 10 + static_cast<uint64_t>(s[i++] - '0');
        const size_t digits = i - start;
        // Refuses "12." for having no decimals, a seventh decimal instead of rounding it, and
        // anything left after the digits, as in "1.5x".
        if (digits < 1 || digits > 6 || i != s.size()) return f.leave(null());
        // Scales the decimals to six places: one digit is multiplied by ten five times, six digits
        // not at all.
        for (size_t k = digits; k < 6; k++) part *= 10;
    }
    return f.leave(integer(static_cast<int64_t>(whole * 1000000 + part)));
}

namespace {

struct Label {
    const char* code;
    const char* label;
};
// One table serves many kinds of record, so a code has one wording wherever ui_state shows it.
// order_state_text does not read it and words "posted" differently. The search takes the first
// match, so a repeated code would leave its later entry unreachable.
constexpr Label STATUS_LABELS[] = {
    {"draft", "待创作"}, {"preparing", "初始化中"}, {"creating", "创作中"}, {"ready", "可使用"},
    {"service_unavailable", "服务待发布"}, {"queued", "等待处理"}, {"submitting", "正在提交"},
    {"running", "执行中"}, {"stop_requested", "正在暂停"}, {"awaiting_review", "等待回复"},
    {"awaiting_answer", "等待回答"}, {"verifying", "验证交付中"}, {"delivered", "已交付"}, {"failed", "失败"},
    {"interrupted", "已中断"}, {"reconciliation_required", "等待核对"}, {"synced", "已同步"},
    {"blocked", "需处理"}, {"retry", "等待重试"}, {"active", "正常"}, {"disabled", "已停用"},
    {"disabling", "停用处理中"}, {"pending_verification", "待验证邮箱"}, {"pending_sync", "待同步"},
    {"rotating", "轮换中"}, {"verified", "已验证"}, {"posted", "已入账"}, {"pending", "待处理"},
    {"staging", "准备发布"}, {"starting", "启动候选服务"}, {"checking", "健康检查中"}, {"activating", "切换中"},
    {"rollback_pending", "正在恢复原服务"}, {"revoked", "已撤销"}, {"settled", "已结算"},
    {"pending_review", "待审核"}, {"published", "已上架"}, {"rejected", "已驳回"}, {"withdrawn", "已下架"},
    {"uploading", "上传部署包"}, {"validating", "校验部署包"}, {"stopping", "停止旧服务"},
    {"extracting", "安装新版本"}, {"succeeded", "部署完成"}, {"rolling_back", "恢复旧版本"},
    {"rollback_failed", "旧版本恢复失败"}, {"awaiting_client_tool", "正在读取参考网页"},
    {"client_tool_paused", "网页任务已暂停"}, {"reading_webpage", "读取网页"},
};
// Adding or removing a label means changing this count as well, or the build stops.
static_assert(std::size(STATUS_LABELS) == 49);

}  // namespace

// The result is text only when the input is: any other type comes back as it was, which is why
// callers that join the result to a string pass it through strval first.
Pval ui_state(Pval code) {
    // PHP array-key rules: only a string (or an int of the same digits,
    // which no code is) can find a label.
    if (type_of(code) != TAVUN_T_STRING) return code;
    Frame<1> f;
    f.enter_with({code});
    for (const Label& l : STATUS_LABELS)
        if (bytes(f[0]) == l.code) return f.leave(str(l.label));
    // An unknown code is shown as it stands, so a new state stays visible before it has a label.
    return f.leave(f[0]);
}

// Length is counted in characters, not bytes. The ellipsis comes on top of max: with max 5,
// "abcdefg" becomes "abcde…", six characters, while "abcde" is left alone.
Pval ui_short(Pval text, Pval max) {
    Frame<2> f;
    f.enter_with({strval(text), or_default(max, integer(30))});
    if (intval(tavun_mb_strlen(f[0], null())) > intval(f[1]))
        return f.leave(tavun_concat(tavun_mb_substr(f[0], integer(0), f[1]), str("…")));
    return f.leave(f[0]);
}

// ---- MobileUi ----

Pval mobile_text(Pval text, Pval size, Pval colour_value) {
    Frame<3> f;
    f.enter_with({text, or_default(size, integer(14)), or_default(colour_value, str(INK))});
    Pval w = make_widget("Text", {f[0]});
    widget_call(w, "setFontSize", {f[1]});
    widget_call(w, "setBold", {boolean(false)});
    widget_call(w, "setColor", {f[2]});
    return f.leave(w);
}

// The default of 12 must be filled in here, because an absent size handed on would become
// mobile_text's 14.
Pval mobile_muted(Pval text, Pval size) { return mobile_text(text, or_default(size, integer(12)), str(M_MUTED)); }

// variant only selects fill, text colour and border width. A name other than primary, active or
// quiet looks like normal: white with a border of 1.
Pval mobile_button(Pval label, Pval on_click, Pval variant, Pval id) {
    Frame<4> f;
    f.enter_with({label, on_click, or_default(variant, str("normal")), or_default(id, str(""))});
    const char* bg = WHITE;
    const char* fg = INK;
    int64_t border = 1;
    if (identical(f[2], str("primary"))) {
        bg = M_ACCENT, fg = WHITE, border = 0;
    } else if (identical(f[2], str("active"))) {
        bg = M_TINT, fg = M_ACCENT, border = 0;
    } else if (identical(f[2], str("quiet"))) {
        bg = M_QUIET, fg = INK, border = 0;
    }
    Pval w = make_widget("Button", {f[0], f[1]});
    // The toolkit's own variant is the same for every look, since the colours are set explicitly
    // below.
    widget_call(w, "setVariant", {str("secondary")});
    widget_call(w, "setFontSize", {integer(14)});
    widget_call(w, "setHeight", {integer(44)});
    widget_call(w, "setCornerRadius", {integer(11)});
    widget_call(w, "setBackgroundColor", {colour(bg)});
    widget_call(w, "setColor", {colour(fg)});
    // Called for every look; a width of 0 is what leaves the filled ones without a line.
    widget_call(w, "setBorder", {integer(border), colour(M_BORDER)});
    if (!identical(f[3], str(""))) widget_call(w, "setId", {f[3]});
    return f.leave(w);
}

Pval mobile_box(Pval child) {
    Pval w = make_widget("Container", {child});
    widget_call(w, "setPadding", {integer(16)});
    widget_call(w, "setCornerRadius", {integer(14)});
    widget_call(w, "setBorder", {integer(1), colour(M_BORDER)});
    widget_call(w, "setBackgroundColor", {colour(WHITE)});
    return w;
}

// The glyph is drawn as text in a Text widget, so it must be a character, not one of the Icon
// names used by application_icon_make.
Pval mobile_icon(Pval glyph) {
    Pval t = mobile_text(glyph, integer(21), str(M_ACCENT));
    widget_call(t, "setTextAlign", {str("center")});
    Pval w = make_widget("Container", {t});
    widget_call(w, "setWidth", {integer(56)});
    widget_call(w, "setHeight", {integer(56)});
    widget_call(w, "setCornerRadius", {integer(16)});
    widget_call(w, "setBackgroundColor", {colour(M_TINT)});
    widget_call(w, "setAlignItems", {str("center")});
    return w;
}

// Styles the caller's widget in place and returns null, so the caller has to go on using its own
// value.
Pval mobile_field(Pval input) {
    Frame<1> f;
    f.enter_with({input});
    // setHeight has no entry point of its own: on a value that is no widget
    // widget_call skips it with its warning. The other steps go to the
    // toolkit's entry points with the value as it came, and those pass a
    // value that is no widget by without a word.
    widget_call(f[0], "setHeight", {integer(44)});
    ui_widget_set_font_size(f[0], integer(14));
    ui_widget_set_corner_radius(f[0], integer(10));
    ui_widget_set_border(f[0], integer(1), colour(M_BORDER));
    ui_widget_set_background_color(f[0], colour(WHITE));
    return f.leave(null());
}

}  // namespace halvex::ui
