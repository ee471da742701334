// Halvex\Client\View\ConversationMessagesView: the message history of a
// conversation as a column of chat bubbles, rebuilt whole on every render,
// in the desktop or the phone look. Attachments are handed to the caller's
// image callback with their bubble; the phone's delivery button calls the
// delivery callback.
#include "views.h"

namespace halvex::ui {

using namespace views;

namespace {

constexpr const char* HINT = "从一句需求开始，例如：做一个记账本。";

// The body: the first of text, reply and question that is there and not
// null, as a string; "" when none is.
Pval body_of(Pval content) {
    for (const char* key : {"text", "reply", "question"}) {
        Pval v = member(content, key);
        if (!none(v)) return strval(v);
    }
    return str("");
}

}  // namespace

Pval messages_render(Pval list, Pval messages, Pval mobile, Pval on_image, Pval on_delivery) {
    // 0 list, 1 messages, 2 onImage, 3 onDelivery, 4 message, 5 content, 6 body, 7 bubble,
    // 8 attachment ids, 9 row, 10 spacer
    Frame<11> f;
    f.enter_with({list, messages, on_image, on_delivery});
    const bool phone = truthy(mobile);
    widget_call(f[0], "clear", {});
    if (identical(f[1], tavun_new_array())) add(f[0], phone ? mobile_muted(str(HINT), absent()) : ui_muted(str(HINT)));
    if (!is_arr(f[1])) return f.leave(null());
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_val(f[1], i);
        f[5] = index(f[4], "content");
        f[6] = body_of(f[5]);
        const bool user = identical(index(f[4], "role"), str("user"));
        f[7] = column(phone ? 9 : 6, phone ? 14 : 12);
        widget_call(f[7], "setCornerRadius", {integer(phone ? 13 : 10)});
        widget_call(f[7], "setBackgroundColor", {str(user ? "#EEF1FF" : "#FFFFFF")});
        if (phone) {
            widget_call(f[7], "setBorder", {integer(1), str("#E2E7EF")});
            if (!user) add(f[7], mobile_muted(str("reruvid"), absent()));
        } else {
            add(f[7], ui_muted(str(user ? "你" : "Halvex")));
        }
        // A strict test: a body of "0" is shown.
        if (!identical(f[6], str(""))) add(f[7], phone ? mobile_text(f[6], absent(), absent()) : ui_text(f[6]));
        f[8] = or_null(member(f[5], "attachment_ids"), tavun_new_array());
        if (is_arr(f[8])) {
            const uint64_t m = tavun_array_iter_len(f[8]);
            for (uint64_t k = 0; k < m; k++) {
                if (!phone) add(f[7], ui_muted(str("图片附件")));
                call(f[2], {tavun_array_iter_val(f[8], k), f[7]});
            }
        }
        if (phone && identical(or_null(member(f[5], "type"), str("")), str("delivered")))
            add(f[7], mobile_button(str("查看交付物"), f[3], absent(), absent()));
        if (phone && user) {
            f[9] = row(0, 0);
            f[10] = make_widget("Container", {});
            widget_call(f[10], "setWidth", {integer(35)});
            widget_call(f[10], "setFlex", {integer(0)});
            add(f[9], f[10]);
            widget_call(f[7], "setFlex", {integer(1)});
            add(f[9], f[7]);
            add(f[0], f[9]);
        } else {
            add(f[0], f[7]);
        }
    }
    return f.leave(null());
}

Pval messages_image(Pval target, Pval path) {
    Frame<1> f;
    f.enter_with({target});
    add(f[0], make_widget("Image", {path, integer(128), integer(96)}));
    return f.leave(null());
}

}  // namespace halvex::ui
