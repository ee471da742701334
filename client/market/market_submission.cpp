// Halvex\Client\Controller\MarketSubmissionController: the market-listing
// page of one application. The constructor builds the whole page from the
// listing reply; the page's own state is the screenshots being prepared,
// the consent box and three in-flight flags (a write, an upload, a file
// dialog). Every request goes through the page's request callable, which
// drops replies once the page is gone.
//
// Writes (the submit and the withdraw) keep one idempotency key per
// fingerprint of their suffix and body for the life of the page, so an
// unchanged repeat after a failure is recognisable to the service and any
// change gets a new key. The application id reaches the listing path only
// when it is a plain id; a failed write enables the submit button again
// only for a listing that is not published and has a delivered release
// to offer.
#include "market.h"

#include "std_lib.h"
#include "ui.h"

namespace halvex::market {

using namespace tavun::std_lib;

namespace {

// Each name serves twice: closure() builds a callback from it, and register_market_submission ties
// it to its function. In the notes at the right, values before the semicolon come from whoever
// calls the callback, and those after it were bound when the closure was made.
constexpr char DESCRIPTION_CHANGED[] = "__halvex_market_submission_description";  // (text)
constexpr char ADD_CLICK[] = "__halvex_market_submission_add";                    // (; self)
constexpr char CONSENT_CHANGED[] = "__halvex_market_submission_consent";          // (checked; self)
constexpr char SUBMIT_CLICK[] = "__halvex_market_submission_submit";              // (; self)
constexpr char WITHDRAW_CLICK[] = "__halvex_market_submission_withdraw";          // (; self)
constexpr char REMOVE_CLICK[] = "__halvex_market_submission_remove";              // (; index, self)
constexpr char DIALOG_STEP[] = "__halvex_market_submission_dialog";               // (; self)
constexpr char FILE_CHOSEN[] = "__halvex_market_submission_chosen";               // (path; self)
constexpr char UPLOAD_OK[] = "__halvex_market_submission_uploaded";               // (data; path, self)
constexpr char UPLOAD_FAILED[] = "__halvex_market_submission_upload_failed";      // (result; self)
constexpr char WRITE_OK[] = "__halvex_market_submission_written";                 // (data; self)
constexpr char WRITE_FAILED[] = "__halvex_market_submission_write_failed";        // (result; self)
constexpr char REFRESH_CLICK[] = "__halvex_market_submission_refresh";            // (; refresh)
constexpr char BACK_CLICK[] = "__halvex_market_submission_back";                  // (; back)

// Both limits are inclusive: a third screenshot and a file of exactly 1048576 bytes are accepted.
// The texts on the page spell out 3 and 1MiB themselves, so they have to change together with
// these constants.
constexpr int64_t MAX_SCREENSHOTS = 3;
constexpr int64_t MAX_SCREENSHOT_BYTES = 1048576;
// What the page shows when a write cannot be addressed (a listing reply
// whose application id is no plain id).
constexpr char GENERIC_FAILURE[] = "处理出错，请重试";

using halvex::app::get;
using halvex::app::put;
// A container that is not an array reads as null, so lookups can be chained: member(listing(self),
// "state") needs no check of its own when the reply has no listing.
Pval member(Pval array, const char* key) { return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : null(); }
// An absent value counts as null here, so a missing key and an explicit null take the same path in
// the callers.
bool is_null(Pval v) { return type_of(v) == TAVUN_T_NULL || type_of(v) == TAVUN_T_ABSENT; }
Pval wcall(Pval w, const char* name, std::initializer_list<Pval> args) {
    return halvex::ui::widget_call(w, name, args);
}
Pval widget(const char* cls, std::initializer_list<Pval> args) { return halvex::ui::make_widget(cls, args); }
Pval closure(const char* name, std::initializer_list<Pval> bound) {
    return tavun_closure_new(name, std::strlen(name), bound.size() ? std::data(bound) : nullptr,
                             static_cast<uint32_t>(bound.size()));
}
Pval call_static(std::string_view cls, std::string_view name, std::initializer_list<Pval> args) {
    return tavun_call_static_dynamic(cls.data(), cls.size(), name.data(), name.size(),
                                     args.size() ? std::data(args) : nullptr, static_cast<uint32_t>(args.size()));
}
Pval method_call(Pval object, std::string_view name) {
    return tavun_call_method_dynamic(object, name.data(), name.size(), nullptr, 0);
}
void flash(Pval self, Pval text) { call(get(self, MS_FLASH), {text}); }
bool current(Pval self) { return truthy(call(get(self, MS_CURRENT), {})); }

// The listing record of the reply, or null when there is none.
Pval listing(Pval self) {
    // Anything but an array counts as no listing, so the callers only have to tell an array from
    // null.
    Pval l = member(get(self, MS_DATA), "listing");
    return is_arr(l) ? l : null();
}
// The listing's state, "" when it has none.
bool published(Pval self) {
    // Only the exact text "published" counts; a missing state or one of another type means not
    // published. The answer comes from the reply stored by the constructor, so it stays the same
    // while a write is in flight. Once enter_with has run, each return path goes through f.leave.
    Frame<1> f;
    f.enter_with({member(listing(self), "state")});
    const bool yes = is_str(f[0]) && bytes(f[0]) == "published";
    f.leave();
    return yes;
}
// Whether the reply names a delivered release that a submit can offer.
bool delivered(Pval self) { return truthy(member(get(self, MS_DATA), "current_release_id")); }
// The revision goes into the body of both writes as well as into the state line. As the body is
// part of a write's fingerprint, a changed revision also leads to a new idempotency key.
int64_t listing_revision(Pval self) { return intval(member(listing(self), "revision")); }

// The application id as it may stand in a path: a text or an integer of 1
// to 128 ASCII letters, digits, "_" or "-"; null otherwise.
Pval path_id(Pval v) {
    // The type is tested before the conversion, so an array or a boolean is refused rather than
    // turned into text. An integer 42 passes and is returned as the text "42".
    if (!is_str(v) && !is_int(v)) return null();
    Frame<1> f;
    f.enter_with({strval(v)});
    const bool ok = halvex::app::valid_id(bytes(f[0]));
    return f.leave(ok ? f[0] : null());
}

void add(Pval container, Pval child) { wcall(container, "add", {child}); }
// This overload takes an id built at run time, as drawImages needs for its numbered remove
// buttons; the one below wraps a fixed id.
Pval button(Pval self, const char* label, Pval on_click, Pval id) {
    return halvex::ui::market_button(get(self, MS_CONFIG), str(label), on_click, id);
}
Pval button(Pval self, const char* label, Pval on_click, const char* id) { return button(self, label, on_click, str(id)); }

// ---- the handlers ----

Pval description_changed(Pval) { return null(); }

// The method is called by name, and the 4 is the byte length of "pick". The dynamic calls of
// "send" and "write" carry their lengths in the same way, so a renamed method needs both values
// changed.
Pval add_click(Pval self) {
    tavun_call_method_dynamic(self, "pick", 4, nullptr, 0);
    return null();
}

// send reads this property and not the checkbox, so the stored flag has to follow each change of
// the box.
Pval consent_changed(Pval checked, Pval self) {
    put(self, MS_CONSENT, boolean(truthy(checked)));
    return null();
}

Pval submit_click(Pval self) {
    tavun_call_method_dynamic(self, "send", 4, nullptr, 0);
    return null();
}

// MS_BUSY is tested here because write does not test it itself. The body holds the revision alone,
// for example {"revision": 7}; neither the consent nor the form's contents play a part in a
// withdrawal.
Pval withdraw_click(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    if (truthy(get(f[0], MS_BUSY))) return f.leave(null());
    f[1] = tavun_array_set(tavun_new_array(), str("revision"), integer(listing_revision(f[0])));
    const Pval args[] = {str("/withdraw"), f[1]};
    tavun_call_method_dynamic(f[0], "write", 5, args, 2);
    return f.leave(null());
}

// The index was bound when the row was drawn, so it is valid only for the list as it stood then.
// That is why the rows are redrawn after each removal. While a write or an upload is in flight the
// click does nothing and the list stays as it is.
Pval remove_click(Pval index, Pval self) {
    Frame<3> f;
    f.enter_with({index, self});
    if (truthy(get(f[1], MS_BUSY)) || truthy(get(f[1], MS_UPLOADING))) return f.leave(null());
    // The remaining records keep their order and are numbered from 0.
    f[2] = tavun_share(get(f[1], MS_IMAGES));
    f[2] = tavun_array_unset_cow(f[2], f[0]);
    // Unsetting leaves a gap in the keys: removing index 1 from 0, 1, 2 leaves 0 and 2, which
    // array_values turns into 0 and 1. The new list must be stored before drawImages runs, since
    // that method reads it from the property.
    f[2] = call("array_values", {f[2]});
    put(f[1], MS_IMAGES, f[2]);
    method_call(f[1], "drawImages");
    return f.leave(null());
}

// Runs from the timer that pick sets, so the page may have gone since the click; current() is
// therefore asked again before a dialog opens.
Pval dialog_step(Pval self) {
    Frame<3> f;
    f.enter_with({self});
    if (!current(f[0])) return f.leave(null());
    f[1] = tavun_new_array();
    f[1] = tavun_array_set(f[1], str("title"), str("选择公开展示截图"));
    f[2] = tavun_new_array();
    for (const char* ext : {"png", "jpg", "jpeg", "webp"}) f[2] = tavun_array_push(f[2], str(ext));
    // The slot is reused: the list of extensions built above becomes the value under the filter's
    // label, giving {"图片": ["png", "jpg", "jpeg", "webp"]}.
    f[2] = tavun_array_set(tavun_new_array(), str("图片"), f[2]);
    f[1] = tavun_array_set(f[1], str("filters"), f[2]);
    call_static("FileDialog", "open", {f[1], closure(FILE_CHOSEN, {f[0]})});
    return f.leave(null());
}

// Takes the dialog's result. The picking flag is cleared before any check, so whichever way the
// function ends, pick is not left blocked by it. A path that is empty or not a text ends the step
// without a message.
Pval file_chosen(Pval path, Pval self) {
    // 0 path, 1 self, 2 size, 3 success, 4 failure, 5 key
    Frame<6> f;
    f.enter_with({path, self});
    put(f[1], MS_PICKING, boolean(false));
    if (!current(f[1]) || !is_str(f[0]) || bytes(f[0]).empty()) return f.leave(null());
    // The size is asked only for a regular file, and a result that is no integer counts as not
    // fitting. A missing file, an unreadable size and a file of 1048577 bytes all end in the same
    // message.
    bool fits = truthy(tavun_is_file(f[0]));
    if (fits) {
        f[2] = call("filesize", {f[0]});
        fits = is_int(f[2]) && int_of(f[2]) <= MAX_SCREENSHOT_BYTES;
    }
    if (!fits) {
        flash(f[1], str("截图每张最多1MiB"));
        return f.leave(null());
    }
    // The flag and the button change before the request goes out, so a reply handler finds them
    // set and has the last word on both.
    put(f[1], MS_UPLOADING, boolean(true));
    wcall(get(f[1], MS_ADD), "setEnabled", {boolean(false)});
    flash(f[1], str("正在上传截图…"));
    // The local path is bound to the success handler because the preview is drawn from that file;
    // from the reply only the id is used.
    f[3] = closure(UPLOAD_OK, {f[0], f[1]});
    f[4] = closure(UPLOAD_FAILED, {f[1]});
    // The key is asked for anew on each upload and is not kept, unlike the keys of write. The
    // request callable takes method, path, body, success handler, key, failure handler and file;
    // an upload has no body and passes the path as the file.
    f[5] = call_static("Halvex\\Shared\\AsyncApi", "key", {});
    call(get(f[1], MS_REQUEST), {str("POST"), str("/api/v1/attachments"), null(), f[3], f[5], f[4], f[0]});
    return f.leave(null());
}

// Appends a record of the form {id, path}. It has no data_url, which is how drawImages knows to
// show the local file. The list is stored first because drawImages reads it from the property.
Pval upload_ok(Pval data, Pval path, Pval self) {
    Frame<4> f;
    f.enter_with({data, path, self});
    f[3] = tavun_array_set(tavun_new_array(), str("id"), tavun_share(member(f[0], "id")));
    f[3] = tavun_array_set(f[3], str("path"), f[1]);
    put(f[2], MS_IMAGES, tavun_array_push_cow(tavun_share(get(f[2], MS_IMAGES)), f[3]));
    put(f[2], MS_UPLOADING, boolean(false));
    // The button comes back even when the list now holds three screenshots; pick refuses a fourth
    // one with a message.
    wcall(get(f[2], MS_ADD), "setEnabled", {boolean(true)});
    method_call(f[2], "drawImages");
    flash(f[2], str("截图已添加，提交审核后才会用于公开展示"));
    return f.leave(null());
}

// The list of screenshots is left as it was, so the page can go on with those already added.
Pval upload_failed(Pval, Pval self) {
    put(self, MS_UPLOADING, boolean(false));
    wcall(get(self, MS_ADD), "setEnabled", {boolean(true)});
    return null();
}

// The stored reply and the submit button are not touched here: the button stays disabled, and
// showing the listing's new state is left to the refresh callable.
Pval write_ok(Pval, Pval self) {
    put(self, MS_BUSY, boolean(false));
    call(get(self, MS_REFRESH), {});
    return null();
}

// A failed write: the form can be sent again unless the listing is
// published.
Pval write_failed(Pval, Pval self) {
    put(self, MS_BUSY, boolean(false));
    wcall(get(self, MS_SUBMIT), "setEnabled", {boolean(!published(self))});
    return null();
}

Pval refresh_click(Pval refresh) {
    call(refresh, {});
    return null();
}
Pval back_click(Pval back) {
    call(back, {});
    return null();
}

}  // namespace

// ---- the class ----

Pval submission_initialize(Pval self) {
    // The loop over all slots comes first, as it would otherwise wipe the values set after it. The
    // two arrays must exist from the start because pick counts MS_IMAGES and write looks its keys
    // up in MS_KEYS.
    for (uint32_t s = 0; s < MS_SLOTS; s++) put(self, s, null());
    put(self, MS_IMAGES, tavun_new_array());
    put(self, MS_KEYS, tavun_new_array());
    for (uint32_t s : {MS_CONSENT, MS_BUSY, MS_UPLOADING, MS_PICKING}) put(self, s, boolean(false));
    return null();
}

// Two parameters are called flash_fn and current_fn so that they do not hide the helpers flash and
// current. The back callable is not stored in a property; it lives only in the closure of its
// button.
Pval submission_construct(Pval self, Pval page, Pval config, Pval data, Pval request, Pval flash_fn, Pval refresh,
                          Pval back, Pval current_fn) {
    // 0 self, 1 page, 2 config, 3 data, 4 request, 5 flash, 6 refresh, 7 back, 8 current,
    // 9 listing, 10 body, 11 scroll, 12 text, 13 widget, 14 scratch, 15 screenshots
    Frame<16> f;
    // The nine arguments fill slots 0 to 8 in this order. The properties are set next, before
    // anything else, because listing, published, delivered, button and drawImages all read them
    // from the object.
    f.enter_with({self, page, config, data, request, flash_fn, refresh, back, current_fn});
    put(f[0], MS_DATA, tavun_share(f[3]));
    put(f[0], MS_CONFIG, f[2]);
    put(f[0], MS_REQUEST, f[4]);
    put(f[0], MS_FLASH, f[5]);
    put(f[0], MS_REFRESH, f[6]);
    put(f[0], MS_CURRENT, f[8]);
    f[9] = listing(f[0]);
    const bool is_published = published(f[0]);
    // Only records can be screenshots; the list is numbered from 0.
    f[15] = member(f[9], "screenshots");
    // Rebuilds the list by pushing, so entries that are no records leave no gap: a record, a null
    // and a record become entries 0 and 1. If "screenshots" is not an array, the list is empty.
    f[14] = tavun_new_array();
    const uint64_t shots = is_arr(f[15]) ? tavun_array_iter_len(f[15]) : 0;
    for (uint64_t i = 0; i < shots; i++) {
        f[13] = tavun_share(tavun_array_iter_val(f[15], i));
        if (is_arr(f[13])) f[14] = tavun_array_push(f[14], f[13]);
    }
    put(f[0], MS_IMAGES, f[14]);

    f[10] = widget("Column", {integer(12), integer(0)});
    f[11] = widget("ScrollView", {f[10]});
    wcall(f[11], "setFlex", {integer(1)});
    add(f[1], f[11]);

    f[12] = strval(member(f[3], "name"));
    add(f[10], halvex::ui::ui_title(cat({"申请上架 · ", bytes(f[12])}), integer(20)));

    // A reply without a listing shows a fixed text, whereas a listing without a state still goes
    // through ui_state, with an empty text.
    if (is_null(f[9])) {
        f[12] = str("未提交");
    } else {
        f[12] = member(f[9], "state");
        f[12] = strval(halvex::ui::ui_state(is_null(f[12]) ? str("") : f[12]));
    }
    f[14] = tavun_strval(integer(listing_revision(f[0])));
    f[13] = halvex::ui::ui_text(cat({"状态：", bytes(f[12]), " · 修订", bytes(f[14])}));
    wcall(f[13], "setId", {str("market-submission-state")});
    add(f[10], f[13]);

    f[12] = member(f[3], "current_version");
    if (truthy(f[12])) {
        f[12] = strval(f[12]);
        add(f[10], halvex::ui::ui_text(cat({"本次提交版本：v", bytes(f[12])})));
    } else {
        add(f[10], halvex::ui::ui_text(str("本次提交版本：尚未交付")));
    }
    // Appears when the listing was made for another release than the reply's current one, say "r1"
    // against "r2". send always takes the current release id, so submitting again changes the
    // version, as the note tells the user.
    if (!is_null(f[9]) && !identical(member(f[9], "release_id"), member(f[3], "current_release_id"))) {
        f[12] = strval(member(f[9], "version"));
        add(f[10], halvex::ui::ui_muted(cat({"原申请版本为 v", bytes(f[12]), "，重新提交将更换为当前交付版本。"})));
    }
    add(f[10], halvex::ui::ui_muted(str("审核通过后，其他用户可免费添加此版本。介绍和所选截图将公开，源码及创作会话保持私有。")));
    f[12] = member(f[9], "review_note");
    if (truthy(f[12])) {
        f[12] = strval(f[12]);
        add(f[10], halvex::ui::ui_text(cat({"处理说明：", bytes(f[12])})));
    }

    // The toolkit takes a text area's first argument as its content.
    f[13] = widget("TextArea", {str(""), closure(DESCRIPTION_CHANGED, {}), integer(4)});
    wcall(f[13], "setPlaceholder", {str("介绍应用用途与功能（5至2000字）")});
    wcall(f[13], "setId", {str("market-description")});
    f[12] = member(f[9], "description");
    wcall(f[13], "setText", {is_null(f[12]) ? str("") : strval(f[12])});
    wcall(f[13], "setEnabled", {boolean(!is_published)});
    // The widget is kept because send reads the description from it at that moment; the change
    // handler stores nothing.
    put(f[0], MS_DESCRIPTION, f[13]);
    add(f[10], f[13]);

    f[13] = widget("Column", {integer(8), integer(0)});
    // The empty column has to be stored before drawImages is called, since that method finds both
    // the column and the screenshots through the object's properties.
    put(f[0], MS_PREVIEWS, f[13]);
    add(f[10], f[13]);
    method_call(f[0], "drawImages");

    f[13] = button(f[0], "＋ 添加截图", closure(ADD_CLICK, {f[0]}), "market-add-screenshot");
    wcall(f[13], "setEnabled", {boolean(!is_published)});
    put(f[0], MS_ADD, f[13]);
    add(f[10], f[13]);
    add(f[10], halvex::ui::ui_muted(str("最多3张截图，每张不超过1MiB。")));

    // The box starts unchecked, in step with the false that MS_CONSENT holds from
    // submission_initialize. Consent is therefore given afresh on each page built, even if the
    // listing was submitted before.
    f[13] = widget("Checkbox", {str("同意公开此版本、介绍和截图"), boolean(false), closure(CONSENT_CHANGED, {f[0]})});
    wcall(f[13], "setId", {str("market-publish-consent")});
    wcall(f[13], "setEnabled", {boolean(!is_published)});
    add(f[10], f[13]);

    f[13] = button(f[0], "提交审核", closure(SUBMIT_CLICK, {f[0]}), "market-submit-review");
    wcall(f[13], "setEnabled", {boolean(!is_published && delivered(f[0]))});
    put(f[0], MS_SUBMIT, f[13]);
    add(f[10], f[13]);

    // A published listing and one waiting for review share the same button and the same
    // "/withdraw" request; only the label differs. In any other state there is nothing to withdraw
    // and the button is left out.
    f[12] = member(f[9], "state");
    const bool pending = is_str(f[12]) && bytes(f[12]) == "pending_review";
    if (is_published || pending) {
        f[13] = button(f[0], is_published ? "下架应用" : "撤回申请", closure(WITHDRAW_CLICK, {f[0]}), "market-withdraw");
        add(f[10], f[13]);
    }
    if (is_published)
        add(f[10], halvex::ui::ui_muted(str("修改介绍、截图或交付版本前，请先下架并重新提交审核。已有用户的使用授权保留。")));

    // These two buttons are added to the page itself and not to the column inside the scroll view,
    // so they do not scroll away with the form.
    add(f[1], button(f[0], "刷新状态", closure(REFRESH_CLICK, {f[6]}), "market-submission-refresh"));
    add(f[1], button(f[0], "返回我的应用", closure(BACK_CLICK, {f[7]}), "market-submission-back"));
    return f.leave(null());
}

// Redraws the previews from nothing: the column is cleared and gets one row per record. It has to
// be called after each change of MS_IMAGES, as the remove buttons carry positions in that list.
Pval submission_draw_images(Pval self) {
    // 0 self, 1 previews, 2 images, 3 record, 4 row, 5 source, 6 id
    Frame<7> f;
    f.enter_with({self, get(self, MS_PREVIEWS)});
    wcall(f[1], "clear", {});
    f[2] = tavun_share(get(f[0], MS_IMAGES));
    const bool removable = !published(f[0]);
    const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[3] = tavun_share(tavun_array_iter_val(f[2], i));
        f[4] = widget("Row", {integer(8), integer(0)});
        // A record with a data_url is shown through a file that image_cache_file supplies; one
        // added on this page has the path of the local file instead. If neither gives a usable
        // path, a text takes the picture's place, but the record stays in the list and its id is
        // still submitted.
        f[5] = member(f[3], "data_url");
        if (!is_null(f[5])) f[5] = halvex::app::image_cache_file(get(f[0], MS_CONFIG), f[3]);
        else f[5] = member(f[3], "path");
        if (is_str(f[5]) && !bytes(f[5]).empty()) add(f[4], widget("Image", {f[5], integer(120), integer(80)}));
        else add(f[4], halvex::ui::ui_muted(str("截图暂不可显示")));
        if (removable) {
            f[6] = tavun_strval(integer(static_cast<int64_t>(i)));
            f[6] = cat({"market-remove-screenshot-", bytes(f[6])});
            // The position is bound to the click and also ends the widget's id, so the first row's
            // button is "market-remove-screenshot-0".
            add(f[4], button(f[0], "移除截图", closure(REMOVE_CLICK, {integer(static_cast<int64_t>(i)), f[0]}), f[6]));
        }
        add(f[1], f[4]);
    }
    // With no screenshots the column is hidden instead of standing empty in the form.
    wcall(f[1], "setVisible", {boolean(n > 0)});
    return f.leave(null());
}

// Starts at most one selection at a time. The picking flag covers the time from the click to the
// dialog's answer, and the uploading flag the time after it. No second screenshot can therefore
// slip in between the count below and its use: two held screenshots become three at most.
Pval submission_pick(Pval self) {
    if (truthy(get(self, MS_BUSY)) || truthy(get(self, MS_UPLOADING)) || truthy(get(self, MS_PICKING)))
        return null();
    if (static_cast<int64_t>(tavun_array_count(get(self, MS_IMAGES))) >= MAX_SCREENSHOTS) {
        flash(self, str("最多添加3张截图"));
        return null();
    }
    put(self, MS_PICKING, boolean(true));
    Frame<1> f;
    f.enter_with({self});
    // The dialog is opened from a timer and not within the click; the flag set above keeps further
    // clicks out during the delay.
    call_static("App", "setTimeout", {integer(50), closure(DIALOG_STEP, {f[0]})});
    return f.leave(null());
}

// Collects the form into one body and hands it to write with an empty suffix. A write or upload in
// flight ends it silently, the latter because the new screenshot has no id yet; missing consent
// ends it with a message.
Pval submission_send(Pval self) {
    // 0 self, 1 body, 2 ids, 3 images, 4 scratch
    Frame<5> f;
    f.enter_with({self});
    if (truthy(get(f[0], MS_BUSY)) || truthy(get(f[0], MS_UPLOADING))) return f.leave(null());
    if (!truthy(get(f[0], MS_CONSENT))) {
        flash(f[0], str("请先同意公开此版本、介绍与所选截图"));
        return f.leave(null());
    }
    // The fields are always added in the same order. The fingerprint in write is taken over the
    // encoded text, so an unchanged form has to give the same text again to find its earlier key.
    f[1] = tavun_array_set(tavun_new_array(), str("revision"), integer(listing_revision(f[0])));
    f[1] = tavun_array_set(f[1], str("release_id"), tavun_share(member(get(f[0], MS_DATA), "current_release_id")));
    f[4] = wcall(get(f[0], MS_DESCRIPTION), "getText", {});
    f[1] = tavun_array_set(f[1], str("description"), strval(f[4]));
    f[2] = tavun_new_array();
    f[3] = tavun_share(get(f[0], MS_IMAGES));
    const uint64_t n = tavun_array_iter_len(f[3]);
    // The ids follow the order of the list, so the same screenshots in another order make a
    // different body and get a different key.
    for (uint64_t i = 0; i < n; i++)
        f[2] = tavun_array_push(f[2], tavun_share(member(tavun_array_iter_val(f[3], i), "id")));
    f[1] = tavun_array_set(f[1], str("screenshot_ids"), f[2]);
    // A constant is enough here, since this line is reached only with the consent flag set.
    f[1] = tavun_array_set(f[1], str("publish_consent"), boolean(true));
    const Pval args[] = {str(""), f[1]};
    tavun_call_method_dynamic(f[0], "write", 5, args, 2);
    return f.leave(null());
}

// Sends one write and marks the page busy until one of the two reply handlers clears the flag.
// Callers test MS_BUSY before they come here.
Pval submission_write(Pval self, Pval suffix, Pval body) {
    // 0 self, 1 suffix, 2 body, 3 app id, 4 fingerprint, 5 keys, 6 path, 7 key
    Frame<8> f;
    f.enter_with({self, strval(suffix), body});
    // The id is checked before any state changes, so a refusal leaves the busy flag clear and the
    // submit button as it was.
    f[3] = path_id(member(get(f[0], MS_DATA), "app_id"));
    if (is_null(f[3])) {
        flash(f[0], str(GENERIC_FAILURE));
        return f.leave(null());
    }
    put(f[0], MS_BUSY, boolean(true));
    wcall(get(f[0], MS_SUBMIT), "setEnabled", {boolean(false)});
    // The suffix is hashed in front of the encoded body, so a withdrawal and a submission never
    // share a fingerprint input: one starts with "/withdraw{" and the other with "{".
    f[4] = tavun_json_encode_flags(f[2], integer(0));
    f[4] = halvex::app::sha256_hex(tavun_concat(f[1], strval(f[4])));
    f[5] = tavun_share(get(f[0], MS_KEYS));
    // A new key is stored before the request goes out, so a repeat after a failure finds it.
    // Entries are not removed after a success either.
    if (!tavun_array_key_exists(f[4], f[5])) {
        f[7] = call_static("Halvex\\Shared\\AsyncApi", "key", {});
        f[5] = tavun_array_set_cow(f[5], f[4], f[7]);
        put(f[0], MS_KEYS, f[5]);
    }
    f[7] = tavun_array_get_quiet(f[5], f[4]);
    // For the id 42 this gives "/api/v1/apps/42/market-listing" on a submit and
    // "/api/v1/apps/42/market-listing/withdraw" on a withdrawal.
    f[6] = cat({"/api/v1/apps/", bytes(f[3]), "/market-listing", bytes(f[1])});
    call(get(f[0], MS_REQUEST),
         {str("POST"), f[6], f[2], closure(WRITE_OK, {f[0]}), f[7], closure(WRITE_FAILED, {f[0]}), null()});
    return f.leave(null());
}

namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::NO_PARENT;
using halvex::app::Property;

// The entries must stand in the order of SubmissionSlot, because get and put address properties by
// slot number. The assertion below compares only the count, so two swapped names would go
// unnoticed by it.
constexpr Property SUBMISSION_PROPS[] = {
    {'-', "data"},     {'-', "images"},      {'-', "config"},   {'-', "request"}, {'-', "flash"},
    {'-', "refresh"},  {'-', "current"},     {'-', "description"}, {'-', "previews"}, {'-', "submit"},
    {'-', "add"},      {'-', "consent"},     {'-', "busy"},     {'-', "uploading"}, {'-', "picking"},
    {'-', "keys"}};
static_assert(std::size(SUBMISSION_PROPS) == MS_SLOTS);
// The counts include the object itself: __construct has eight arguments of its own and is entered
// with 9. The names must match those used in the dynamic calls above, such as "drawImages" and
// "write".
const Method SUBMISSION_METHODS[] = {
    method("__construct", submission_construct, 9, METHOD_INSTANCE),
    method("drawImages", submission_draw_images, 1, METHOD_INSTANCE),
    method("pick", submission_pick, 1, METHOD_INSTANCE),
    method("send", submission_send, 1, METHOD_INSTANCE),
    method("write", submission_write, 3, METHOD_INSTANCE),
};
const ClassRow SUBMISSION_CLASSES[] = {
    {MARKET_SUBMISSION_CLASS, "Halvex\\Client\\Controller\\MarketSubmissionController", NO_PARENT, SUBMISSION_PROPS,
     SUBMISSION_METHODS, reinterpret_cast<const void*>(&submission_initialize)},
};

}  // namespace

// Must run before a page is built, because the closures refer to their handlers by name. Each
// number counts the values passed by the caller plus the bound ones: UPLOAD_OK has 3, the reply
// data and the bound path and object.
void register_market_submission() {
    halvex::app::register_classes(SUBMISSION_CLASSES);
    using tavun::compiled::register_function;
    register_function(DESCRIPTION_CHANGED, description_changed, 1);
    register_function(ADD_CLICK, add_click, 1);
    register_function(CONSENT_CHANGED, consent_changed, 2);
    register_function(SUBMIT_CLICK, submit_click, 1);
    register_function(WITHDRAW_CLICK, withdraw_click, 1);
    register_function(REMOVE_CLICK, remove_click, 2);
    register_function(DIALOG_STEP, dialog_step, 1);
    register_function(FILE_CHOSEN, file_chosen, 2);
    register_function(UPLOAD_OK, upload_ok, 3);
    register_function(UPLOAD_FAILED, upload_failed, 2);
    register_function(WRITE_OK, write_ok, 2);
    register_function(WRITE_FAILED, write_failed, 2);
    register_function(REFRESH_CLICK, refresh_click, 1);
    register_function(BACK_CLICK, back_click, 1);
}

}  // namespace halvex::market
