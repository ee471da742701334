// The phone conversation history `Mobile\ConversationHistory`: one bubble
// per message, a fingerprint per message so that an unchanged history is
// left alone and a grown one only gets the new bubbles, and long service
// replies folded to a preview whose unfold state survives every rebuild.
#include "phone_support.h"

namespace halvex::phone {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// Names the callback behind the unfold link. history_render compares the messages with the
// fingerprints in H_ROWS and adds the bubbles that are due; replies pass through
// history_add_reply, which reads the unfold state from H_EXPANDED, and a press on the link makes
// toggle write it there.
constexpr char TOGGLE[] = "__halvex_phone_history_toggle";  // (id, view md, text, preview, link, self)

enum HistorySlot : uint32_t { H_ROWS, H_EXPANDED, H_SLOTS };

// A long reply: more than 180 characters or more than 6 line feeds.
constexpr int64_t FOLD_CHARS = 180;
constexpr int64_t FOLD_LINES = 6;
constexpr int64_t PREVIEW_LINES = 4;
constexpr int64_t PREVIEW_CHARS = 110;

Pval text_of(Pval v) { return is_null(v) ? str("") : strval(v); }

// Tells whether the run is waiting for the user on this very message. A missing run id becomes ""
// while a missing message run_id becomes null, so the strict comparison never pairs two missing
// ids.
bool awaiting(Pval message, Pval run) {
    Pval run_id = member(message, "run_id");
    if (is_absent(run_id)) run_id = null();
    Pval id = is_arr(run) ? member(run, "id") : null();
    if (is_null(id)) id = str("");
    Pval state = is_arr(run) ? member(run, "state") : null();
    return identical(run_id, id) && (is_text(state, "awaiting_answer") || is_text(state, "awaiting_review"));
}

// Hashes the message together with the waiting flag, because the flag decides whether a long reply
// may fold: when the run moves on, the bubble has to be rebuilt although its text is the same.
Pval fingerprint(Pval message, bool waiting) {
    Frame<2> f;
    f.enter_with({message, tavun_new_array()});
    f[1] = tavun_array_push(f[1], f[0]);
    f[1] = tavun_array_push(f[1], boolean(waiting));
    return f.leave(halvex::app::sha256_hex(strval(tavun_json_encode(f[1]))));
}

// The folded form: the preview without trailing white space, then "…".
Pval folded(Pval preview) { return cat({bytes(tavun_rtrim(preview, absent())), "…"}); }

bool is_open(Pval self, Pval id) { return truthy(tavun_array_get_quiet(get(self, H_EXPANDED), id)); }

// Flips the stored state for one message and updates the existing view and link in place. The
// fingerprints are not touched, so this does not cause a rebuild.
Pval toggle(Pval id, Pval view, Pval text, Pval preview, Pval link, Pval self) {
    Frame<7> f;
    f.enter_with({id, view, text, preview, link, self, tavun_share(get(self, H_EXPANDED))});
    const bool open = !truthy(tavun_array_get_quiet(f[6], f[0]));
    if (!is_arr(f[6])) f[6] = tavun_new_array();
    f[6] = tavun_array_set(f[6], f[0], boolean(open));
    put(f[5], H_EXPANDED, f[6]);
    wcall(f[1], "setContent", {open ? f[2] : folded(f[3])});
    wcall(f[4], "setText", {str(open ? "收起" : "展开全文")});
    return f.leave(null());
}

}  // namespace

Pval history_initialize(Pval self) {
    put(self, H_ROWS, tavun_new_array());
    put(self, H_EXPANDED, tavun_new_array());
    return null();
}

Pval history_construct(Pval) { return null(); }

// Adds the reply to the bubble, with an unfold link if it is long. The preview is the first four
// lines of the trimmed text, cut to 110 characters.
Pval history_add_reply(Pval self, Pval bubble, Pval message_id, Pval reply, Pval collapsible) {
    // 0 self, 1 bubble, 2 id, 3 reply, 4 preview, 5 view, 6 link, 7 lines
    Frame<8> f;
    f.enter_with({self, bubble, strval(message_id), strval(reply)});
    f[7] = tavun_explode(str("\n"), tavun_trim(f[3], absent()), absent());
    f[7] = tavun_array_slice(f[7], integer(0), integer(PREVIEW_LINES), absent());
    f[4] = tavun_implode(str("\n"), f[7]);
    f[4] = tavun_mb_substr(strval(f[4]), integer(0), integer(PREVIEW_CHARS));
    // Either limit is enough, and both are exclusive: exactly 180 characters with six line feeds
    // stays whole, while a short text with seven line feeds folds. Length is counted in
    // characters, not bytes.
    const bool is_long = truthy(collapsible) && (intval(tavun_mb_strlen(f[3], absent())) > FOLD_CHARS ||
                                                intval(tavun_fn_substr_count(f[3], str("\n"), absent(), absent())) >
                                                    FOLD_LINES);
    const bool open = is_open(f[0], f[2]);
    f[5] = widget("MarkdownView", {is_long && !open ? folded(f[4]) : f[3]});
    wcall(f[5], "setFontSize", {integer(15)});
    add(f[1], f[5]);
    if (!is_long) return f.leave(null());
    f[6] = widget("Link", {str(open ? "收起" : "展开全文"), null()});
    // Set after the link exists because the closure captures the link itself, whose text toggle
    // changes.
    wcall(f[6], "onClick", {closure(TOGGLE, {f[2], f[5], f[3], f[4], f[6], f[0]})});
    wcall(f[6], "setId", {cat({"message-expand-", bytes(f[2])})});
    wcall(f[6], "setColor", {str(ACCENT)});
    wcall(f[6], "setHeight", {integer(36)});
    add(f[1], f[6]);
    return f.leave(null());
}

// Appends only the new bubbles when the earlier ones are unchanged, else rebuilds all. H_ROWS
// stands for what the container holds, so the same container, with its bubbles still in it, has to
// be passed each time.
Pval history_render(Pval self, Pval container, Pval messages, Pval run, Pval show_image) {
    // 0 self, 1 container, 2 messages, 3 run, 4 show image, 5 fingerprints,
    // 6 rows, 7 message, 8 content, 9 text, 10 bubble, 11 scratch, 12 ids,
    // 13 line
    Frame<14> f;
    f.enter_with({self, container, tavun_share(messages), run, show_image, tavun_new_array(),
                  tavun_share(get(self, H_ROWS))});
    const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
    // Worked out once per message, so the fingerprint and the bubble use the same answer.
    std::vector<bool> waiting(n);
    for (uint64_t i = 0; i < n; i++) {
        waiting[i] = awaiting(tavun_array_iter_val(f[2], i), f[3]);
        f[5] = tavun_array_push(f[5], fingerprint(tavun_array_iter_val(f[2], i), waiting[i]));
    }
    uint64_t kept = is_arr(f[6]) ? tavun_array_iter_len(f[6]) : 0;
    // The stored fingerprints must be a prefix of the new ones. With five stored and six now, a
    // match adds only the sixth; an edited message, or fewer messages than before, clears
    // everything. Nothing stored also counts as a mismatch, which removes the hint once the first
    // message arrives.
    bool same = kept > 0 && kept <= n;
    for (uint64_t i = 0; same && i < kept; i++)
        same = identical(tavun_array_iter_val(f[5], i), tavun_array_iter_val(f[6], i));
    if (!same) {
        wcall(f[1], "clear", {});
        kept = 0;
    }
    if (is_arr(f[2]) && tavun_array_count(f[2]) == 0) add(f[1], m_muted(str("想做什么工具？写下你的第一个需求。")));
    for (uint64_t i = kept; i < n; i++) {
        f[7] = tavun_array_iter_val(f[2], i);
        const bool user = is_text(member(f[7], "role"), "user");
        f[8] = member(f[7], "content");
        f[9] = is_arr(f[8]) ? member(f[8], "text") : null();
        if (is_null(f[9]) && is_arr(f[8])) f[9] = member(f[8], "reply");
        f[9] = text_of(f[9]);
        f[10] = widget("Column", {integer(6), integer(12)});
        wcall(f[10], "setBackgroundColor", {str(user ? SOFT_ACCENT : SURFACE)});
        wcall(f[10], "setCornerRadius", {integer(12)});
        if (user) {
            if (!bytes(f[9]).empty()) add(f[10], m_text(f[9], 15));
        } else {
            add(f[10], m_muted(str("Halvex"), 12));
            // A reply the run is waiting on is passed as not collapsible, so the user sees it in
            // full before answering.
            if (!bytes(f[9]).empty())
                call_method(f[0], "addReply", {f[10], text_of(member(f[7], "id")), f[9], boolean(!waiting[i])});
            f[11] = is_arr(f[8]) ? text_of(member(f[8], "question")) : str("");
            // The question is left out when it merely repeats the text above it.
            if (!bytes(f[11]).empty() && !identical(f[11], f[9])) add(f[10], m_text(f[11], 15));
        }
        f[12] = is_arr(f[8]) ? member(f[8], "attachment_ids") : null();
        const uint64_t m = is_arr(f[12]) ? tavun_array_iter_len(f[12]) : 0;
        for (uint64_t j = 0; j < m; j++) call(f[4], {tavun_array_iter_val(f[12], j), f[10]});
        if (user) {
            // A fixed spacer of 34 on the left pushes the user's bubble to the right, while
            // service bubbles take the full width.
            f[13] = row(0);
            f[11] = widget("Container", {});
            wcall(f[11], "setWidth", {integer(34)});
            wcall(f[11], "setFlex", {integer(0)});
            add(f[13], f[11]);
            wcall(f[10], "setFlex", {integer(1)});
            add(f[13], f[10]);
            add(f[1], f[13]);
        } else {
            add(f[1], f[10]);
        }
    }
    // Holds the fingerprints of all messages, kept and new, as the basis for the next comparison.
    put(f[0], H_ROWS, f[5]);
    return f.leave(null());
}

namespace detail {

void register_history_callbacks() { tavun::compiled::register_function(TOGGLE, toggle, 6); }

}  // namespace detail

}  // namespace halvex::phone
