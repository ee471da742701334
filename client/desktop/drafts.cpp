// The controller's drafts: per conversation of the signed-in user the
// composer text, the picked images and the message on its way, held in
// `drafts` and `conversationDrafts`, loaded from the draft store when the
// user changes and written through it after every change.
#include "support.h"

namespace halvex::desktop {

using namespace detail;

namespace {

bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }

// strval(user id), or "" when the user record has none.
Pval user_id(Pval self) {
    Pval id = member(get(self, C_USER), "id");
    return is_null(id) ? str("") : strval(id);
}

Pval entry(Pval picked, Pval pending) {
    Frame<3> f;
    f.enter_with({picked, pending});
    f[2] = tavun_new_array();
    f[2] = tavun_array_set(f[2], str("picked"), f[0]);
    f[2] = tavun_array_set(f[2], str("pending"), f[1]);
    return f.leave(f[2]);
}

Pval array_or_empty(Pval v) { return is_null(v) ? tavun_new_array() : v; }

// Picked images as a stored draft gives them back: the upload of one still
// "uploading" ended with the client that started it, so it counts as
// failed and its strip cell offers the retry with the record's own key. (An
// upload of this run still under way, after a sign-in again, sets the state
// once more when its reply comes.)
Pval restored(Pval picked) {
    // 0 picked, 1 out, 2 record
    Frame<3> f;
    f.enter_with({tavun_share(picked)});
    if (!is_arr(f[0])) return f.leave(f[0]);
    f[1] = f[0];
    const uint64_t n = tavun_array_iter_len(f[0]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = tavun_array_iter_val(f[0], i);
        if (!is_arr(f[2])) continue;
        const Pval state = member(f[2], "state");
        if (is_text(state, "uploaded") || is_text(state, "failed")) continue;
        f[2] = tavun_array_set_cow(tavun_share(f[2]), str("state"), str("failed"));
        f[1] = tavun_array_set_cow(f[1], tavun_array_iter_key(f[0], i), f[2]);
    }
    return f.leave(f[1]);
}

// Records `text` and the open composer's images and pending message as
// the open conversation's draft. While its send is handed over, the text
// the composer still shows is the message's, kept by the pending message,
// not a draft.
void capture(Pval self, Pval text) {
    Frame<3> f;
    f.enter_with({self, text, get(self, C_CONVERSATION)});
    const Pval pending = get(f[0], C_PENDING_MESSAGE);
    if (is_arr(pending) && truthy(tavun_array_get_quiet(pending, str(PENDING_HANDED_OVER)))) f[1] = str("");
    put(f[0], C_DRAFTS, tavun_array_set_cow(tavun_share(get(f[0], C_DRAFTS)), f[2], f[1]));
    f[1] = entry(get(f[0], C_PICKED), get(f[0], C_PENDING_MESSAGE));
    put(f[0], C_CONVERSATION_DRAFTS, tavun_array_set_cow(tavun_share(get(f[0], C_CONVERSATION_DRAFTS)), f[2], f[1]));
    f.leave();
}

}  // namespace

Pval controller_save_draft(Pval self) {
    // 0 self, 1 user, 2 stored, 3 draft, 4 texts, 5 entries, 6 id
    Frame<7> f;
    f.enter_with({self, user_id(self)});
    if (is_text(f[1], "")) return f.leave(null());
    if (!identical(get(f[0], C_DRAFT_USER), f[1])) {
        put(f[0], C_DRAFT_USER, f[1]);
        f[2] = call_method(get(f[0], C_DRAFT_STORE), "load", {f[1]});
        f[4] = tavun_new_array();
        f[5] = tavun_new_array();
        const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
        for (uint64_t i = 0; i < n; i++) {
            f[6] = tavun_array_iter_key(f[2], i);
            f[3] = tavun_array_iter_val(f[2], i);
            f[4] = tavun_array_set(f[4], f[6], member(f[3], "text"));
            f[5] = tavun_array_set(f[5], f[6], entry(restored(member(f[3], "picked")), member(f[3], "pending")));
        }
        put(f[0], C_DRAFTS, f[4]);
        put(f[0], C_CONVERSATION_DRAFTS, f[5]);
    }
    if (!composer_open(f[0]) || is_text(get(f[0], C_CONVERSATION), "")) return f.leave(null());
    capture(f[0], wcall(get(f[0], C_COMPOSER), "getText", {}));
    call_method(f[0], "persistDrafts");
    return f.leave(null());
}

Pval controller_persist_drafts(Pval self) {
    // 0 self, 1 texts, 2 entries, 3 out, 4 id, 5 text, 6 entry, 7 draft
    Frame<8> f;
    f.enter_with({self, tavun_share(get(self, C_DRAFTS)), tavun_share(get(self, C_CONVERSATION_DRAFTS))});
    f[3] = tavun_new_array();
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_key(f[1], i);
        f[5] = tavun_array_iter_val(f[1], i);
        f[6] = is_arr(f[2]) ? tavun_array_get_quiet(f[2], f[4]) : null();
        if (!is_arr(f[6])) f[6] = tavun_new_array();
        if (identical(f[5], str("")) && !truthy(member(f[6], "picked")) && !truthy(member(f[6], "pending"))) continue;
        f[7] = tavun_new_array();
        f[7] = tavun_array_set(f[7], str("text"), f[5]);
        f[7] = tavun_array_set(f[7], str("picked"), array_or_empty(member(f[6], "picked")));
        f[7] = tavun_array_set(f[7], str("pending"), array_or_empty(member(f[6], "pending")));
        f[3] = tavun_array_set(f[3], f[4], f[7]);
    }
    call_method(get(f[0], C_DRAFT_STORE), "save", {user_id(f[0]), f[3]});
    return f.leave(null());
}

Pval controller_change_draft(Pval self, Pval text) {
    Frame<2> f;
    f.enter_with({self, text});
    capture(f[0], f[1]);
    call_method(f[0], "persistDrafts");
    return f.leave(null());
}

}  // namespace halvex::desktop
