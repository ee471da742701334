// The phone conversation screen: the compact shell with a header (back,
// title, run status, results), the chat view (history with the execution
// progress, actions and the delivery card, the jump button and the
// composer with its image-source row) and the hidden results view; the
// screen's back step; the message render through the conversation history;
// and the attach button's image-source row.
#include "phone_support.h"

#include <cmath>
#include <cstring>

#include "../desktop/conversation.h"
#include "api.h"

namespace halvex::phone {

using namespace detail;

namespace {

// Closures name their handler by these strings. In the signatures the arguments given at the click
// or edit come first and the captured ones last, so closure(CHANGE, {self}) ends up running
// change(text, self).
constexpr char BACK[] = "__halvex_phone_chat_back";           // (self)
constexpr char RESULTS[] = "__halvex_phone_chat_results";     // (self)
constexpr char PICK[] = "__halvex_phone_chat_pick";           // (self)
constexpr char CHANGE[] = "__halvex_phone_chat_change";       // (text, self)
constexpr char SUBMIT[] = "__halvex_phone_chat_submit";       // (self)
constexpr char SEND[] = "__halvex_phone_chat_send";           // (self)
constexpr char ALBUM[] = "__halvex_phone_chat_album";         // (self)
constexpr char CAMERA[] = "__halvex_phone_chat_camera";       // (self)
constexpr char IMAGE[] = "__halvex_phone_chat_image";         // (id, target, self)

// Undoes one layer per call: an open image-source row is hidden first, then the results give way
// to the chat, and only then does the screen leave for the creation section.
Pval back(Pval self) {
    Frame<2> f;
    f.enter_with({self, get(self, P_IMAGE_SOURCES)});
    const bool results = truthy(get(f[0], P_SHOWING_RESULTS));
    // The row belongs to the chat view. While the results are showing it is passed over, so the
    // step closes the results instead of a row behind them.
    if (!is_null(f[1]) && truthy(wcall(f[1], "isVisible", {})) && !results) {
        wcall(f[1], "setVisible", {boolean(false)});
        return f.leave(null());
    }
    if (results) call_method(f[0], "showResults", {boolean(false)});
    else call_method(f[0], "navigate", {str("creation")});
    return f.leave(null());
}
Pval results(Pval self) {
    call_method(self, "showResults", {boolean(true)});
    return null();
}
Pval pick(Pval self) {
    call_method(self, "pickImage");
    return null();
}
// Runs on each edit of the composer. The draft, the editor height and the send button all depend
// on the text, so all three are brought up to date here; a null text counts as empty.
Pval change(Pval text, Pval self) {
    Frame<3> f;
    f.enter_with({strval(or_default(text, str(""))), self});
    call_method(f[1], "changeDraft", {f[0]});
    call_method(f[1], "resizeEditor", {f[0]});
    f[2] = member(get(f[1], C_RUN_STATE), "state");
    // A run state without a "state" entry, as right after opening, is passed as "draft", which is
    // neither running nor blocked.
    call_method(f[1], "updateSendControl", {is_null(f[2]) ? str("draft") : f[2]});
    return f.leave(null());
}
Pval submit(Pval self) {
    call_method(self, "submitComposer");
    return null();
}
Pval send(Pval self) {
    call_method(self, "sendOrStop");
    return null();
}
// Hides the source row, then calls the controller function directly. The pickImage method is what
// the attach button runs, and on the phone that only toggles this row.
Pval album(Pval self) {
    wcall(get(self, P_IMAGE_SOURCES), "setVisible", {boolean(false)});
    controller_pick_image(self);
    return null();
}
Pval camera(Pval self) {
    wcall(get(self, P_IMAGE_SOURCES), "setVisible", {boolean(false)});
    call_method(self, "takeReferencePhoto");
    return null();
}
Pval image(Pval id, Pval target, Pval self) {
    call_method(self, "imagePreview", {id, target});
    return null();
}

// The fixed 44 by 44 size with flex 0 keeps the button from stretching, so the title or the text
// area beside it, with flex 1, takes the remaining width.
Pval icon_button(const char* icon, Pval click, const char* id) {
    Pval w = widget("IconButton", {str(icon), click});
    wcall(w, "setId", {str(id)});
    wcall(w, "setWidth", {integer(44)});
    wcall(w, "setHeight", {integer(44)});
    wcall(w, "setFlex", {integer(0)});
    return w;
}

}  // namespace

// Works in a fixed order: save the old draft, reset the state kept per conversation, build the
// widgets while storing them in the controller's fields, restore this conversation's draft, then
// ask for the data. Methods called towards the end read those fields, so the widgets must be
// stored before them.
Pval phone_open_conversation(Pval self, Pval id) {
    // 0 self, 1 id, 2 saved, 3 header, 4 widget, 5 content, 6 chat, 7 history
    // content, 8 progress host, 9 jump host, 10 composer box, 11 input row,
    // 12 sources, 13 results face, 14 back handler, 15 scroll
    Frame<16> f;
    f.enter_with({self, strval(id)});
    // Must come before C_CONVERSATION and the composer are replaced, while the controller still
    // describes the conversation being left.
    call_method(f[0], "saveDraft");
    put(f[0], C_SECTION, str("creation"));
    put(f[0], C_CONVERSATION, f[1]);
    // An empty detail is what loaded() takes as "not loaded": the send button stays disabled and
    // phone_send_or_stop returns early until a reply fills it.
    put(f[0], C_DETAIL, tavun_new_array());
    put(f[0], C_RUN_STATE, tavun_new_array());
    put(f[0], C_MESSAGE_HASH, str(""));
    put(f[0], C_ACTIONS_HASH, str(""));
    put(f[0], C_SENDING, boolean(false));
    put(f[0], C_POLLING, boolean(false));
    // Picked images and the pending message are kept per conversation id. Anything missing or not
    // an array becomes an empty array, so nothing carries over from the previous conversation.
    f[2] = is_arr(get(f[0], C_CONVERSATION_DRAFTS)) ? tavun_array_get_quiet(get(f[0], C_CONVERSATION_DRAFTS), f[1])
                                                    : null();
    f[4] = is_arr(f[2]) ? member(f[2], "picked") : null();
    put(f[0], C_PICKED, is_arr(f[4]) ? f[4] : tavun_new_array());
    f[4] = is_arr(f[2]) ? member(f[2], "pending") : null();
    put(f[0], C_PENDING_MESSAGE, is_arr(f[4]) ? f[4] : tavun_new_array());
    put(f[0], C_RELEASES, tavun_new_array());
    put(f[0], P_SHOWING_RESULTS, boolean(false));
    put(f[0], P_MARKET_TITLE, str("市场上架"));
    put(f[0], P_MARKET_TITLE_REQUESTED, boolean(false));
    put(f[0], P_DELIVERY_MARKET_LABEL, null());
    put(f[0], P_RELEASE_READ_FAILED, boolean(false));
    put(f[0], P_DELIVERY_CARD_KEY, str(""));
    // Zero never equals a computed height, which is at least 42, so the first phone_resize_editor
    // call always sets the height of the new composer.
    put(f[0], P_EDITOR_HEIGHT, integer(0));
    put(f[0], P_CHAT_HISTORY, tavun_new_dyn(str("Halvex\\Client\\View\\Mobile\\ConversationHistory"), nullptr, 0));
    call_method(f[0], "base", {boolean(true), boolean(true), boolean(true)});

    // One closure serves both the header button and the page's back handler registered below, so
    // the two take the same steps.
    f[14] = closure(BACK, {f[0]});
    f[3] = row(5);
    wcall(f[3], "setAlignItems", {str("center")});
    wcall(f[3], "setHeight", {integer(48)});
    f[4] = icon_button("chevron-left", f[14], "creation-list-toggle");
    wcall(f[4], "setTooltip", {str("返回")});
    add(f[3], f[4]);
    f[4] = m_text(str("正在读取…"), 18);
    wcall(f[4], "setBold", {boolean(true)});
    wcall(f[4], "setId", {str("mobile-conversation-title")});
    wcall(f[4], "setFlex", {integer(1)});
    put(f[0], P_MOBILE_TITLE, f[4]);
    add(f[3], f[4]);
    f[4] = m_muted(str(""));
    wcall(f[4], "setId", {str("run-status")});
    wcall(f[4], "setFlex", {integer(0)});
    put(f[0], C_RUN_LABEL, f[4]);
    add(f[3], f[4]);
    f[4] = m_button(str("成果"), closure(RESULTS, {f[0]}), "quiet", "results-toggle");
    wcall(f[4], "setFlex", {integer(0)});
    put(f[0], P_RESULTS_TOGGLE, f[4]);
    add(f[3], f[4]);
    add(get(f[0], C_PAGE), f[3]);
    call_static(MOBILE_BACK, "page", {f[14]});

    f[5] = column(0);
    // The chat and the results both sit in this column with flex 1; the results start hidden,
    // which leaves the chat the whole area.
    wcall(f[5], "setFlex", {integer(1)});
    f[6] = column(6);
    wcall(f[6], "setFlex", {integer(1)});
    put(f[0], P_MOBILE_CHAT, f[6]);
    f[7] = column(8);
    f[4] = column(10);
    put(f[0], C_MESSAGE_LIST, f[4]);
    add(f[7], f[4]);
    // The order of the add calls is the order on screen: messages, progress host, actions,
    // delivery card. The jump host goes into the outer chat column instead, so it does not scroll
    // away with the history.
    f[8] = column(0);
    add(f[7], f[8]);
    f[15] = widget("ScrollView", {f[7]});
    wcall(f[15], "setVerticalScrollbarVisible", {boolean(true)});
    wcall(f[15], "setId", {str("mobile-chat-history")});
    wcall(f[15], "setFlex", {integer(1)});
    put(f[0], C_MESSAGE_SCROLL, f[15]);
    add(f[6], f[15]);
    f[9] = column(0);
    add(f[6], f[9]);
    call_method(f[0], "setupExecutionProgress", {f[7], f[8], f[9]});
    f[4] = column(6);
    wcall(f[4], "setVisible", {boolean(false)});
    put(f[0], C_ACTIONS, f[4]);
    add(f[7], f[4]);
    f[4] = widget("Column", {integer(6), integer(12)});
    wcall(f[4], "setCornerRadius", {integer(12)});
    wcall(f[4], "setBackgroundColor", {str(SURFACE)});
    wcall(f[4], "setVisible", {boolean(false)});
    put(f[0], P_DELIVERY_CARD, f[4]);
    add(f[7], f[4]);

    f[10] = widget("Column", {integer(0), integer(4)});
    wcall(f[10], "setCornerRadius", {integer(16)});
    wcall(f[10], "setBackgroundColor", {str(SURFACE)});
    wcall(f[10], "setBorder", {integer(1), str(HAIRLINE)});
    f[4] = column(4);
    wcall(f[4], "setVisible", {boolean(false)});
    put(f[0], C_ATTACHMENTS, f[4]);
    add(f[10], f[4]);
    f[11] = row(2);
    wcall(f[11], "setAlignItems", {str("center")});
    f[4] = icon_button("plus", closure(PICK, {f[0]}), "attach-image");
    wcall(f[4], "setTooltip", {str("添加图片")});
    add(f[11], f[4]);
    f[4] = widget("TextArea", {});
    wcall(f[4], "setPlaceholder", {str("描述你想做的工具…")});
    wcall(f[4], "onChange", {closure(CHANGE, {f[0]})});
    wcall(f[4], "setRows", {integer(1)});
    wcall(f[4], "setId", {str("composer")});
    wcall(f[4], "setFontSize", {integer(16)});
    wcall(f[4], "setFlex", {integer(1)});
    // The surrounding box draws the visible border, so the text area itself has none.
    wcall(f[4], "setBorder", {integer(0), str(HAIRLINE)});
    // 42 is the one-row height that phone_resize_editor works out; the two must be changed
    // together.
    wcall(f[4], "setHeight", {integer(42)});
    wcall(f[4], "onSubmit", {closure(SUBMIT, {f[0]})});
    put(f[0], C_COMPOSER, f[4]);
    add(f[11], f[4]);
    // Not added to the page here; phone_resize_editor uses it to measure the width of text.
    put(f[0], P_TEXT_MEASURE, widget("Canvas", {integer(1), integer(1)}));
    f[4] = icon_button("arrow-up", closure(SEND, {f[0]}), "send-pause");
    wcall(f[4], "setCornerRadius", {integer(14)});
    wcall(f[4], "setColor", {str("#FFFFFF")});
    put(f[0], C_SEND, f[4]);
    add(f[11], f[4]);
    add(f[10], f[11]);
    f[12] = row(8);
    add(f[12], m_button(str("从相册选择"), closure(ALBUM, {f[0]}), "normal", "image-album"));
    add(f[12], m_button(str("拍照"), closure(CAMERA, {f[0]}), "normal", "image-camera"));
    wcall(f[12], "setVisible", {boolean(false)});
    put(f[0], P_IMAGE_SOURCES, f[12]);
    add(f[10], f[12]);
    add(f[6], f[10]);
    add(f[5], f[6]);

    f[13] = column(14);
    wcall(f[13], "setFlex", {integer(1)});
    wcall(f[13], "setVisible", {boolean(false)});
    put(f[0], P_MOBILE_RESULTS, f[13]);
    f[4] = column(14);
    add(f[4], m_muted(str("正在读取交付信息…")));
    put(f[0], C_RESULTS, f[4]);
    // C_RESULTS keeps the inner column, so content can be replaced without touching the scroll
    // view around it. The delivery status is added beside the scroll view and stays in place below
    // it.
    f[4] = widget("ScrollView", {f[4]});
    wcall(f[4], "setVerticalScrollbarVisible", {boolean(true)});
    wcall(f[4], "setFlex", {integer(1)});
    add(f[13], f[4]);
    f[4] = column(3);
    wcall(f[4], "setVisible", {boolean(false)});
    put(f[0], P_DELIVERY_STATUS, f[4]);
    add(f[13], f[4]);
    add(f[5], f[13]);
    add(get(f[0], C_PAGE), f[5]);

    // The text comes from C_DRAFTS, apart from the images restored earlier. It has to be in the
    // composer before updateSendControl, which reads the composer and the picked images to decide
    // whether there is something to send.
    f[4] = tavun_array_get_quiet(get(f[0], C_DRAFTS), f[1]);
    f[4] = is_null(f[4]) ? str("") : strval(f[4]);
    wcall(get(f[0], C_COMPOSER), "setText", {f[4]});
    call_method(f[0], "resizeEditor", {f[4]});
    call_method(f[0], "renderPicked");
    // The run state is unknown until the first reply: sending waits for it.
    call_method(f[0], "updateSendControl", {str("draft")});
    call_method(f[0], "refreshConversation");
    return f.leave(null());
}

// The history object is created anew on each opening, so whatever it remembers between renders
// belongs to this conversation. The closure captures only the controller; the image id and target
// arrive with the click.
Pval phone_render_messages(Pval self, Pval messages) {
    Frame<2> f;
    f.enter_with({self, messages});
    call_method(get(f[0], P_CHAT_HISTORY), "render",
                {get(f[0], C_MESSAGE_LIST), f[1], get(f[0], C_RUN_STATE), closure(IMAGE, {f[0]})});
    return f.leave(null());
}

namespace {

bool one_of(Pval state, std::initializer_list<std::string_view> states) {
    if (!is_str(state)) return false;
    for (std::string_view s : states)
        if (bytes(state) == s) return true;
    return false;
}
// In these states the send button acts as a pause button.
bool running(Pval state) { return one_of(state, {"queued", "submitting", "running", "awaiting_client_tool"}); }
// In these states the button is disabled, whatever the composer holds.
bool blocked(Pval state) {
    return one_of(state, {"stop_requested", "reconciliation_required", "verifying", "client_tool_paused"});
}
bool loaded(Pval self) {
    Pval detail = get(self, C_DETAIL);
    return is_arr(detail) && tavun_array_count(detail) > 0;
}

}  // namespace

// Needs C_SEND and C_COMPOSER and does nothing while either is null. Callers pass the state
// explicitly, and a missing one counts as the empty string.
Pval phone_update_send_control(Pval self, Pval state) {
    // 0 self, 1 state, 2 send, 3 picked
    Frame<4> f;
    f.enter_with({self, strval(or_default(state, str(""))), get(self, C_SEND), tavun_share(get(self, C_PICKED))});
    if (is_null(f[2]) || is_null(get(f[0], C_COMPOSER))) return f.leave(null());
    const bool run = running(f[1]);
    const uint64_t n = is_arr(f[3]) ? tavun_array_iter_len(f[3]) : 0;
    // Text that is not blank or at least one image is enough, but each image must be uploaded: a
    // blank text with one uploaded image can go, while a full text with one image still uploading
    // cannot.
    bool can_send = !bytes(tavun_trim(strval(wcall(get(f[0], C_COMPOSER), "getText", {})), absent())).empty() || n > 0;
    for (uint64_t i = 0; i < n; i++)
        if (!is_text(member(tavun_array_iter_val(f[3], i), "state"), "uploaded")) can_send = false;
    // A running task skips the content test, because pausing needs no text. The other conditions
    // still apply to it.
    const bool enabled = loaded(f[0]) && !truthy(get(f[0], C_SENDING)) && !truthy(get(f[0], C_PAUSE_PENDING)) &&
                         !blocked(f[1]) && (run || can_send);
    wcall(f[2], "setIcon", {str(run || is_text(f[1], "stop_requested") ? "pause" : "arrow-up")});
    wcall(f[2], "setTooltip", {str(run ? "暂停任务" : "发送")});
    wcall(f[2], "setEnabled", {boolean(enabled)});
    wcall(f[2], "setBackgroundColor", {str(enabled ? ACCENT : "#CFD5E4")});
    return f.leave(null());
}

// Checks again for a loaded conversation and for reconciliation_required, so a call that does not
// come through the button is stopped as well; the rest is left to the controller.
Pval phone_send_or_stop(Pval self) {
    if (!loaded(self)) return null();
    if (is_text(member(get(self, C_RUN_STATE), "state"), "reconciliation_required")) return null();
    return controller_send_or_stop(self);
}

Pval phone_update_run_header(Pval self, Pval conversation, Pval state) {
    // 0 self, 1 conversation, 2 state, 3 bounds, 4 run, 5 placeholder
    Frame<6> f;
    f.enter_with({self, conversation, strval(or_default(state, str(""))), get(self, P_MOBILE_TITLE)});
    if (!is_null(f[3])) {
        f[4] = wcall(f[3], "getBounds", {});
        const int64_t width = is_arr(f[4]) ? intval(or_default(member(f[4], "width"), integer(0))) : 0;
        // Fits the title to its measured width, taking 18, the title's text size, per character: a
        // width of 180 gives 10 characters, and 50 gives 2, raised to 4. Without a width yet, the
        // limit is 10.
        const int64_t limit = width > 0 ? std::max<int64_t>(4, width / 18) : 10;
        f[4] = member(f[1], "title");
        wcall(f[3], "setText", {halvex::ui::ui_short(is_null(f[4]) ? str("") : strval(f[4]), integer(limit))});
    }
    f[4] = member(f[1], "latest_run");
    // Without a latest run, a minimal one holding only the state is made up, so progress_title
    // gets the same shape either way.
    if (is_null(f[4])) f[4] = tavun_array_set(tavun_new_array(), str("state"), f[2]);
    if (!is_null(get(f[0], C_RUN_LABEL))) wcall(get(f[0], C_RUN_LABEL), "setText", {halvex::ui::progress_title(f[4])});
    const char* placeholder = "描述你想做的工具…";
    if (is_text(f[2], "delivered")) placeholder = "描述想改进的地方…";
    else if (running(f[2]) || one_of(f[2], {"stop_requested", "reconciliation_required", "verifying"}))
        placeholder = "可先写下草稿…";
    else if (one_of(f[2], {"awaiting_answer", "awaiting_review"})) placeholder = "回复或提出修改意见…";
    if (!is_null(get(f[0], C_COMPOSER))) wcall(get(f[0], C_COMPOSER), "setPlaceholder", {str(placeholder)});
    call_method(f[0], "updateDeliveryCard");
    return f.leave(null());
}

// Estimates how many rows the text wraps to, from one to four, and sets the composer's height to
// match.
Pval phone_resize_editor(Pval self, Pval text) {
    // 0 self, 1 text, 2 composer, 3 bounds, 4 lines, 5 line
    Frame<6> f;
    f.enter_with({self, strval(or_default(text, str(""))), get(self, C_COMPOSER)});
    if (is_null(f[2])) return f.leave(null());
    f[3] = wcall(f[2], "getBounds", {});
    const int64_t width = is_arr(f[3]) ? intval(or_default(member(f[3], "width"), integer(0))) : 0;
    // A measured width of 300 leaves 280 for text; with no usable width, as before the first
    // layout, 220 is assumed.
    const double available = width > 30 ? static_cast<double>(width - 20) : 220.0;
    // Only the first 600 characters are split and measured, which bounds the work on a long text.
    f[4] = tavun_explode(str("\n"), strval(tavun_mb_substr(f[1], integer(0), integer(600))), absent());
    int64_t rows = 0;
    const uint64_t n = is_arr(f[4]) ? tavun_array_iter_len(f[4]) : 0;
    for (uint64_t i = 0; i < n && rows < 4; i++) {
        f[5] = tavun_array_iter_val(f[4], i);
        const Pval measured = tavun_floatval(wcall(get(f[0], P_TEXT_MEASURE), "measureText", {f[5], integer(16)}));
        double w;
        // The float's bits are held in the payload, so they are copied into a double rather than
        // converted as a number.
        std::memcpy(&w, &measured.payload, sizeof w);
        // An empty line still takes a row. With 280 available, a line measuring 600 counts as 3.
        rows += std::max<int64_t>(1, static_cast<int64_t>(std::ceil(w / available)));
    }
    // One row gives 42, three give 84, and four or more give 105, the greatest height.
    const int64_t height = 42 + 21 * (std::min<int64_t>(4, std::max<int64_t>(rows, 1)) - 1);
    if (height != intval(get(f[0], P_EDITOR_HEIGHT))) {
        put(f[0], P_EDITOR_HEIGHT, integer(height));
        wcall(f[2], "setHeight", {integer(height)});
    }
    return f.leave(null());
}

namespace {

constexpr char CONFIRM[] = "__halvex_phone_chat_confirm";  // (design, key, self)

Pval confirm(Pval design, Pval key, Pval self) {
    call_method(self, "confirmDesign", {design, boolean(true), key});
    return null();
}

}  // namespace

// The controller draws the usual actions first; the confirm button is then added only for a design
// that belongs to the run now awaiting review.
Pval phone_render_actions(Pval self, Pval state, Pval design) {
    Frame<5> f;
    f.enter_with({self, state, or_default(design, null())});
    controller_render_actions(f[0], f[1], f[2]);
    f[3] = member(get(f[0], C_RUN_STATE), "id");
    // With null turned into an empty string, a run without an id cannot match a design without a
    // run_id, which would otherwise compare as null with null.
    if (is_null(f[3])) f[3] = str("");
    if (!is_text(f[1], "awaiting_review") || !is_arr(f[2]) || !identical(member(f[2], "run_id"), f[3]))
        return f.leave(null());
    // The key is made once per render and captured by the button, so repeated taps on the same
    // button pass the same key to confirmDesign.
    f[4] = halvex::api::async_api_key();
    // The actions column starts hidden, so it must be shown for the button to appear.
    wcall(get(f[0], C_ACTIONS), "setVisible", {boolean(true)});
    add(get(f[0], C_ACTIONS),
        m_button(str("确认方案并开始开发"), closure(CONFIRM, {f[2], f[4], f[0]}), "primary", "mobile-confirm-design"));
    return f.leave(null());
}

// The attach button shows the image-source row, or hides it again.
Pval phone_pick_image(Pval self) {
    Frame<1> f;
    f.enter_with({get(self, P_IMAGE_SOURCES)});
    // The row's current visibility is the only state used, so hiding it elsewhere, as back, album
    // and camera do, keeps the next tap right.
    if (!is_null(f[0])) wcall(f[0], "setVisible", {boolean(!truthy(wcall(f[0], "isVisible", {})))});
    return f.leave(null());
}

namespace detail {

// The number is the handler's full parameter count, captured values included: image takes 3, of
// which the closure supplies one. A new closure name needs an entry here too.
void register_conversation_callbacks() {
    using tavun::compiled::register_function;
    register_function(BACK, back, 1);
    register_function(RESULTS, results, 1);
    register_function(PICK, pick, 1);
    register_function(CHANGE, change, 2);
    register_function(SUBMIT, submit, 1);
    register_function(SEND, send, 1);
    register_function(ALBUM, album, 1);
    register_function(CAMERA, camera, 1);
    register_function(IMAGE, image, 3);
    register_function(CONFIRM, confirm, 3);
}

}  // namespace detail

}  // namespace halvex::phone
