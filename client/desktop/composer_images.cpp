// The composer's images: picking a file in the open-file dialog, pasting
// the clipboard's image as a PNG of the client's own, attaching an image
// (a picked-image record in `picked`), its upload with the record's own
// idempotency key, and the strip under the composer.
//
// At most six images; a pasted image is at most 8192 pixels a side,
// 32,000,000 pixels and 10 MiB as PNG. A pasted file is created 0600
// before a byte is written. An upload's result follows the conversation
// (and the user) it started under: on screen it updates `picked`, else
// that conversation's saved draft; after a sign-out it lands nowhere.
#include "conversation.h"

#include "api.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char OPEN_PICKER[] = "__halvex_desktop_images_open_picker";
constexpr char DIALOG_ANSWER[] = "__halvex_desktop_images_dialog_answer";
constexpr char UPLOAD_OK[] = "__halvex_desktop_images_upload_ok";
constexpr char UPLOAD_FAILED[] = "__halvex_desktop_images_upload_failed";
constexpr const char* RETRY = PICKED_RETRY;
constexpr const char* REMOVE = PICKED_REMOVE;

constexpr int64_t MAX_SIDE = 8192;
constexpr int64_t MAX_PIXELS = 32000000;
constexpr int64_t MAX_BYTES = 10485760;

int64_t picked_count(Pval self) {
    Pval p = get(self, C_PICKED);
    return is_arr(p) ? static_cast<int64_t>(tavun_array_count(p)) : 0;
}

Pval user_id(Pval self) {
    Pval id = field(get(self, C_USER), "id");
    return is_null(id) ? str("") : strval(id);
}

Pval open_picker(Pval revision, Pval self) {
    call_method(self, "openImagePicker", {revision});
    return null();
}

Pval dialog_answer(Pval answer, Pval revision, Pval self) {
    Frame<4> f;
    f.enter_with({answer, revision, self});
    put(f[2], C_PICKING_IMAGE, boolean(false));
    if (!identical(f[1], get(f[2], C_REVISION)) || !is_str(f[0]) || bytes(f[0]).empty()) return f.leave(null());
    if (!truthy(get(f[2], C_SENDING)) && picked_count(f[2]) < MAX_PICKED_IMAGES) {
        f[3] = halvex::api::async_api_key();
        call_method(f[2], "attachImage", {f[3], f[0]});
    }
    return f.leave(null());
}

// The clipboard's image written to `path` as PNG. Answers the notice of a
// refusal, or "" when the file stands; throws when the read or the write
// failed. A PNG above 10 MiB is never written.
Pval paste_body(Pval path) {
    // 0 path, 1 image (then the file handle), 2 the PNG
    Frame<3> f;
    f.enter_with({path});
    f[1] = call_static("Clipboard", "getImage");
    if (is_null(f[1]) || halvex::app::is_false(f[1])) return f.leave(str("剪贴板中的图片无法读取"));
    const int64_t width = intval(tavun_imagesx(f[1]));
    const int64_t height = intval(tavun_imagesy(f[1]));
    if (width > MAX_SIDE || height > MAX_SIDE || width * height > MAX_PIXELS) return f.leave(str("图片尺寸超过限制"));
    // The PNG is made in memory, then written to a file created exclusively
    // with the default mode.
    call("ob_start");
    if (!truthy(tavun_imagepng(f[1], null()))) halvex::app::throw_runtime("PNG write failed");
    f[2] = call("ob_get_clean");
    if (!is_str(f[2]) || bytes(f[2]).empty()) halvex::app::throw_runtime("PNG write failed");
    if (static_cast<int64_t>(bytes(f[2]).size()) > MAX_BYTES) return f.leave(str("图片超过10MiB"));
    tavun_silence_begin();
    f[1] = call("fopen", {f[0], str("xb")});
    tavun_silence_end(null());
    if (halvex::app::is_false(f[1]) || is_null(f[1])) halvex::app::throw_runtime("PNG write failed");
    bool ok = identical(call("fwrite", {f[1], f[2]}), integer(static_cast<int64_t>(bytes(f[2]).size())));
    ok = truthy(call("fclose", {f[1]})) && ok;
    if (!ok || !truthy(tavun_is_file(f[0]))) halvex::app::throw_runtime("PNG write failed");
    call("clearstatcache");
    const int64_t size = intval(call("filesize", {f[0]}));
    if (size < 1) halvex::app::throw_runtime("PNG write failed");
    if (size > MAX_BYTES) {
        tavun_silence_begin();
        tavun_silence_end(tavun_unlink(f[0], absent()));
        return f.leave(str("图片超过10MiB"));
    }
    return f.leave(str(""));
}

// Writes an upload's result into the record it belongs to.
void complete(Pval self, Pval state, Pval attachment, Pval local_id, Pval conversation, Pval user) {
    // 0 self, 1 state, 2 attachment id, 3 local id, 4 conversation, 5 user,
    // 6 map, 7 record, 8 drafts, 9 entry
    Frame<10> f;
    f.enter_with({self, state, attachment, local_id, conversation, user});
    // A result for a user who is no longer signed in belongs to nobody here.
    if (!identical(user_id(f[0]), f[5])) return f.leave();
    // The live list is the open conversation's, also while the phone's
    // camera screen stands over its composer; any other conversation's
    // result goes to that conversation's saved draft.
    const bool on_screen = identical(get(f[0], C_CONVERSATION), f[4]) && composer_open(f[0]);
    if (on_screen) {
        f[6] = get(f[0], C_PICKED);
        f[7] = is_arr(f[6]) ? tavun_array_get_quiet(f[6], f[3]) : null();
        if (!is_arr(f[7])) return f.leave();
        f[7] = tavun_array_set_cow(tavun_share(f[7]), str("state"), f[1]);
        if (!text_is(f[2], "")) f[7] = tavun_array_set_cow(f[7], str("id"), f[2]);
        put(f[0], C_PICKED, tavun_array_set_cow(tavun_share(f[6]), f[3], f[7]));
        call_method(f[0], "saveDraft");
        call_method(f[0], "renderPicked");
        return f.leave();
    }
    f[8] = get(f[0], C_CONVERSATION_DRAFTS);
    f[9] = is_arr(f[8]) ? tavun_array_get_quiet(f[8], f[4]) : null();
    f[6] = field(f[9], "picked");
    f[7] = is_arr(f[6]) ? tavun_array_get_quiet(f[6], f[3]) : null();
    if (!is_arr(f[7])) return f.leave();
    f[7] = tavun_array_set_cow(tavun_share(f[7]), str("state"), f[1]);
    if (!text_is(f[2], "")) f[7] = tavun_array_set_cow(f[7], str("id"), f[2]);
    f[6] = tavun_array_set_cow(tavun_share(f[6]), f[3], f[7]);
    f[9] = tavun_array_set_cow(tavun_share(f[9]), str("picked"), f[6]);
    put(f[0], C_CONVERSATION_DRAFTS, tavun_array_set_cow(tavun_share(f[8]), f[4], f[9]));
    call_method(f[0], "persistDrafts");
    f.leave();
}

Pval upload_ok(Pval data, Pval local_id, Pval conversation, Pval user, Pval self) {
    Frame<6> f;
    f.enter_with({data, local_id, conversation, user, self});
    f[5] = field(f[0], "id");
    // A success without an attachment id cannot be sent: it counts as failed.
    if (is_str(f[5]) && !bytes(f[5]).empty()) complete(f[4], str("uploaded"), f[5], f[1], f[2], f[3]);
    else complete(f[4], str("failed"), str(""), f[1], f[2], f[3]);
    return f.leave(null());
}

Pval upload_failed(Pval, Pval local_id, Pval conversation, Pval user, Pval self) {
    complete(self, str("failed"), str(""), local_id, conversation, user);
    return null();
}

Pval retry(Pval local_id, Pval self) {
    call_method(self, "uploadImage", {local_id});
    return null();
}

Pval remove(Pval local_id, Pval self) {
    // 0 id, 1 self, 2 picked, 3 one
    Frame<4> f;
    f.enter_with({local_id, self, get(self, C_PICKED)});
    if (!is_arr(f[2])) return f.leave(null());
    f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], f[0], tavun_array_get_quiet(f[2], f[0]));
    call_method(f[1], "releasePastedImages", {f[3]});
    put(f[1], C_PICKED, tavun_array_unset_cow(tavun_share(get(f[1], C_PICKED)), f[0]));
    call_method(f[1], "renderPicked");
    return f.leave(null());
}

}  // namespace

namespace detail {

void register_composer_image_callbacks() {
    using tavun::compiled::register_function;
    register_function(OPEN_PICKER, open_picker, 2);
    register_function(DIALOG_ANSWER, dialog_answer, 3);
    register_function(UPLOAD_OK, upload_ok, 5);
    register_function(UPLOAD_FAILED, upload_failed, 5);
    register_function(RETRY, retry, 2);
    register_function(REMOVE, remove, 2);
}

}  // namespace detail

Pval controller_pick_image(Pval self) {
    Frame<3> f;
    f.enter_with({self});
    if (truthy(get(f[0], C_PICKING_IMAGE))) return f.leave(null());
    if (truthy(get(f[0], C_SENDING)) || picked_count(f[0]) >= MAX_PICKED_IMAGES) {
        call_method(f[0], "flash", {str("最多添加6张图片")});
        return f.leave(null());
    }
    put(f[0], C_PICKING_IMAGE, boolean(true));
    f[1] = get(f[0], C_REVISION);
    if (on_phone(f[0])) {
        f[2] = closure(OPEN_PICKER, {f[1], f[0]});
        call_static("App", "setTimeout", {integer(1), f[2]});
    } else {
        call_method(f[0], "openImagePicker", {f[1]});
    }
    return f.leave(null());
}

Pval controller_open_image_picker(Pval self, Pval revision) {
    // 0 self, 1 revision, 2 options, 3 filters, 4 list, 5 callback
    Frame<6> f;
    f.enter_with({self, revision});
    if (!identical(f[1], get(f[0], C_REVISION))) {
        put(f[0], C_PICKING_IMAGE, boolean(false));
        return f.leave(null());
    }
    f[4] = tavun_new_array();
    for (const char* ext : {"jpg", "jpeg", "png", "webp"}) f[4] = tavun_array_push(f[4], str(ext));
    f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], str("图片"), f[4]);
    f[2] = tavun_new_array();
    f[2] = tavun_array_set(f[2], str("title"), str("选择图片"));
    f[2] = tavun_array_set(f[2], str("filters"), f[3]);
    f[5] = closure(DIALOG_ANSWER, {f[1], f[0]});
    call_static("FileDialog", "open", {f[2], f[5]});
    return f.leave(null());
}

Pval controller_paste_image(Pval self) {
    // 0 self, 1 id, 2 path, 3 notice
    Frame<4> f;
    f.enter_with({self});
    if (truthy(get(f[0], C_SENDING)) || truthy(get(f[0], C_PICKING_IMAGE))) return f.leave(null());
    if (picked_count(f[0]) >= MAX_PICKED_IMAGES) {
        call_method(f[0], "flash", {str("最多添加6张图片")});
        return f.leave(null());
    }
    f[1] = halvex::api::async_api_key();
    f[2] = call_method(f[0], "pastedImagePath", {f[1]});
    const int64_t buffers = intval(call("ob_get_level"));
    tavun::compiled::Guarded g = tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(&paste_body), {f[2]});
    f[3] = g.value;
    if (g.threw) {
        // An output buffer the PNG step opened goes with it.
        while (intval(call("ob_get_level")) > buffers) call("ob_end_clean");
        tavun_silence_begin();
        if (truthy(tavun_is_file(f[2]))) tavun_unlink(f[2], absent());
        tavun_silence_end(null());
        call_method(f[0], "flash", {str("无法读取或保存剪贴板图片")});
        return f.leave(null());
    }
    if (!text_is(f[3], "")) {
        call_method(f[0], "flash", {f[3]});
        return f.leave(null());
    }
    call_method(f[0], "attachImage", {f[1], f[2]});
    return f.leave(null());
}

Pval controller_attach_image(Pval self, Pval id, Pval path) {
    // 0 self, 1 id, 2 path, 3 record, 4 key
    Frame<5> f;
    f.enter_with({self, strval(id), strval(path)});
    f[4] = halvex::api::async_api_key();
    f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], str("path"), f[2]);
    f[3] = tavun_array_set(f[3], str("state"), str("uploading"));
    f[3] = tavun_array_set(f[3], str("key"), f[4]);
    f[4] = get(f[0], C_PICKED);
    put(f[0], C_PICKED, tavun_array_set_cow(tavun_share(is_arr(f[4]) ? f[4] : tavun_new_array()), f[1], f[3]));
    call_method(f[0], "renderPicked");
    call_method(f[0], "uploadImage", {f[1]});
    return f.leave(null());
}

Pval controller_upload_image(Pval self, Pval id) {
    // 0 self, 1 id, 2 record, 3 conversation, 4 user, 5 ok, 6 failed
    Frame<7> f;
    f.enter_with({self, id});
    f[2] = is_arr(get(f[0], C_PICKED)) ? tavun_array_get_quiet(get(f[0], C_PICKED), f[1]) : null();
    if (!is_arr(f[2])) return f.leave(null());
    f[3] = get(f[0], C_CONVERSATION);
    f[4] = user_id(f[0]);
    f[5] = closure(UPLOAD_OK, {f[1], f[3], f[4], f[0]});
    f[6] = closure(UPLOAD_FAILED, {f[1], f[3], f[4], f[0]});
    controller_request(f[0], str("POST"), str("/api/v1/attachments"), null(), f[5], strval(member(f[2], "key")), f[6],
                       strval(member(f[2], "path")), null());
    return f.leave(null());
}

Pval controller_render_picked(Pval self) {
    // 0 self, 1 strip, 2 picked, 3 record, 4 row, 5 id, 6 state, 7 scratch
    Frame<8> f;
    f.enter_with({self});
    call_method(f[0], "saveDraft");
    f[1] = get(f[0], C_ATTACHMENTS);
    if (is_null(f[1])) return f.leave(null());
    wcall(f[1], "clear", {});
    f[2] = tavun_share(get(f[0], C_PICKED));
    const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
    wcall(f[1], "setVisible", {boolean(n > 0)});
    for (uint64_t i = 0; i < n; i++) {
        f[5] = tavun_array_iter_key(f[2], i);
        f[3] = tavun_array_iter_val(f[2], i);
        f[6] = field(f[3], "state");
        f[4] = widget("Row", {integer(6), integer(0)});
        f[7] = strval(field(f[3], "path"));
        wcall(f[4], "add", {widget("Image", {f[7], integer(40), integer(40)})});
        const char* label = text_is(f[6], "uploaded") ? "已上传" : text_is(f[6], "failed") ? "上传失败" : "上传中…";
        wcall(f[4], "add", {kit::ui_muted(str(label))});
        if (text_is(f[6], "failed")) {
            f[7] = closure(RETRY, {f[5], f[0]});
            f[7] = kit::ui_button(str("重试"), f[7], boolean(false), str(""));
            wcall(f[4], "add", {f[7]});
        }
        f[7] = closure(REMOVE, {f[5], f[0]});
        f[7] = kit::ui_button(str("移除"), f[7], boolean(false), str(""));
        wcall(f[4], "add", {f[7]});
        wcall(f[1], "add", {f[4]});
    }
    return f.leave(null());
}

}  // namespace halvex::desktop
