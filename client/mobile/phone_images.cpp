// The phone composer's reference images: the strip of picked images with
// their upload state, retry and remove (`renderPicked`), and the camera
// flow of `takeReferencePhoto`: the camera permission, the back camera at
// 1280x720, the full-screen camera screen over the conversation shell, and
// the capture, which writes the newest frame as a private JPEG in the data
// directory and adds it to the picked images, which starts its upload.
//
// The camera runs only while its screen stands: every close stops it, and
// so does a shell rebuild (`base` calls stop_reference_camera), also one
// that comes while the permission or the start is still awaited. A photo
// is written into a temporary file made 0600 before the camera writes to
// it, then renamed to "camera-<id>.jpg", so the image is never readable by
// others and never seen half-written. The file, its picked image's id and
// the upload's key are three fresh keys; the photo stays in the data
// directory when its record is removed or its message sent.
#include "phone_support.h"

#include "../desktop/conversation.h"
#include "api.h"

namespace halvex::phone {

using namespace detail;

namespace {

constexpr char ASK[] = "__halvex_phone_images_ask";                // (revision, self)
constexpr char PERMITTED[] = "__halvex_phone_images_permitted";    // (answers, revision, self)
constexpr char STARTED[] = "__halvex_phone_images_started";        // (ok, message, camera, revision, self)
constexpr char CAPTURE[] = "__halvex_phone_images_capture";        // (camera, status, root, self)
constexpr char CLOSE[] = "__halvex_phone_images_close";            // (camera, root, self)
constexpr char REMOVE[] = "__halvex_phone_images_remove";          // (id, self)

Pval ask(Pval revision, Pval self) {
    Frame<3> f;
    f.enter_with({revision, self});
    f[2] = tavun_array_push(tavun_new_array(), str("camera"));
    call_static("Permissions", "request", {f[2], closure(PERMITTED, {f[0], f[1]})});
    return f.leave(null());
}

Pval permitted(Pval answers, Pval revision, Pval self) {
    // 0 answers, 1 revision, 2 self, 3 options, 4 camera
    Frame<5> f;
    f.enter_with({answers, revision, self});
    if (!identical(f[1], get(f[2], C_REVISION))) return f.leave(null());
    if (!is_arr(f[0]) || !truthy(member(f[0], "camera"))) {
        call_method(f[2], "flash", {str("未授予相机权限，可改为从相册选择")});
        return f.leave(null());
    }
    f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], str("facing"), str("back"));
    f[3] = tavun_array_set(f[3], str("width"), integer(1280));
    f[3] = tavun_array_set(f[3], str("height"), integer(720));
    f[4] = tavun_new_builtin_object("Camera", 6, &f[3], 1);
    // Held by the controller until its screen closes, so that a rebuild of
    // the shell meanwhile can stop it.
    put(f[2], P_REFERENCE_CAMERA, f[4]);
    call_method(f[4], "start", {closure(STARTED, {f[4], f[1], f[2]})});
    return f.leave(null());
}

void stop(Pval self, Pval camera) {
    call_method(camera, "stop");
    if (identical(get(self, P_REFERENCE_CAMERA), camera)) put(self, P_REFERENCE_CAMERA, null());
}

Pval started(Pval ok, Pval, Pval camera, Pval revision, Pval self) {
    // 0 camera, 1 revision, 2 self, 3 screen, 4 widget, 5 status, 6 root
    Frame<7> f;
    f.enter_with({camera, revision, self});
    if (!truthy(ok)) {
        // A camera that fails to start is told of wherever the user is now.
        if (identical(get(f[2], P_REFERENCE_CAMERA), f[0])) put(f[2], P_REFERENCE_CAMERA, null());
        call_method(f[2], "flash", {str("相机不可用，请从相册选择")});
        return f.leave(null());
    }
    if (!identical(f[1], get(f[2], C_REVISION)) || !identical(get(f[2], P_REFERENCE_CAMERA), f[0])) {
        stop(f[2], f[0]);
        return f.leave(null());
    }
    f[6] = get(f[2], C_ROOT);
    put(f[2], C_SECTION, str("camera"));
    f[3] = widget("Column", {integer(14), integer(18)});
    wcall(f[3], "setBackgroundColor", {str(PAGE_BG)});
    add(f[3], m_text(str("拍摄参考图片"), 19));
    f[4] = widget("CameraView", {f[0]});
    wcall(f[4], "setFlex", {integer(1)});
    add(f[3], f[4]);
    f[5] = m_muted(str(""));
    add(f[3], f[5]);
    f[4] = closure(CLOSE, {f[0], f[6], f[2]});
    back_panel(str("camera"), f[4]);
    add(f[3], m_button(str("拍摄并添加"), closure(CAPTURE, {f[0], f[5], f[6], f[2]}), "primary", "camera-capture"));
    add(f[3], m_button(str("取消"), f[4], "normal", "camera-cancel"));
    wcall(get(f[2], C_WINDOW), "setContent", {f[3]});
    return f.leave(null());
}

Pval close(Pval camera, Pval root, Pval self) {
    Frame<3> f;
    f.enter_with({camera, root, self});
    back_panel(str("camera"), null());
    stop(f[2], f[0]);
    wcall(get(f[2], C_WINDOW), "setContent", {f[1]});
    put(f[2], C_SECTION, str("creation"));
    // The camera screen disarmed the conversation's layout and refresh
    // timers (no conversation was shown); it is shown again.
    halvex::desktop::detail::arm_conversation_timers(f[2]);
    return f.leave(null());
}

// The camera's photo into `path`; throws when there is no frame yet or the
// file cannot be written (run under the entry guard).
Pval shoot(Pval camera, Pval path) {
    call_method(camera, "takePhoto", {path});
    return null();
}

// Writes the camera's newest frame to `path` as a private JPEG by way of a
// temporary file beside it; whether the photo stands.
bool write_photo(Pval camera, Pval path, Pval temporary) {
    Frame<4> f;
    f.enter_with({camera, path, temporary});
    tavun_silence_begin();
    f[3] = call("fopen", {f[2], str("xb")});
    tavun_silence_end(null());
    if (halvex::app::is_false(f[3]) || is_null(f[3])) {
        f.leave();
        return false;
    }
    // The mode is set before a byte of the image is in the file. A folder
    // whose files take no modes still gets its photo: a failed chmod is
    // ignored.
    tavun_silence_begin();
    call("chmod", {f[2], integer(0600)});
    tavun_silence_end(null());
    call("fclose", {f[3]});
    const tavun::compiled::Guarded g =
        tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(&shoot), {f[0], f[2]});
    tavun_silence_begin();
    bool ok = !g.threw && truthy(call("rename", {f[2], f[1]}));
    if (!ok) call("unlink", {f[2]});
    tavun_silence_end(null());
    f.leave();
    return ok;
}

Pval capture(Pval camera, Pval status, Pval root, Pval self) {
    // 0 camera, 1 status, 2 root, 3 self, 4 id, 5 path, 6 temporary
    Frame<7> f;
    f.enter_with({camera, status, root, self});
    f[4] = halvex::api::async_api_key();
    f[5] = camera_photo_path(f[3], bytes(f[4]));
    // The temporary name keeps the ".jpg" ending, by which the camera
    // chooses the photo's format.
    f[6] = cat({bytes(f[5]).substr(0, bytes(f[5]).size() - 4), ".part.jpg"});
    if (!write_photo(f[0], f[5], f[6])) {
        wcall(f[1], "setText", {str("相机尚未准备好，请稍后再试")});
        return f.leave(null());
    }
    close(f[0], f[2], f[3]);
    call_method(f[3], "attachImage", {halvex::api::async_api_key(), f[5]});
    return f.leave(null());
}

// "移除": the record goes from the strip, and only the record: its file, an
// upload under way and the saved draft are left as they are.
Pval remove(Pval id, Pval self) {
    Frame<3> f;
    f.enter_with({id, self, get(self, C_PICKED)});
    if (!is_arr(f[2])) return f.leave(null());
    put(f[1], C_PICKED, tavun_array_unset_cow(tavun_share(f[2]), f[0]));
    call_method(f[1], "renderPicked");
    return f.leave(null());
}

}  // namespace

Pval phone_render_picked(Pval self) {
    // 0 self, 1 strip, 2 picked, 3 record, 4 cell, 5 id, 6 state, 7 scratch,
    // 8 wrap
    Frame<9> f;
    f.enter_with({self});
    f[1] = get(f[0], C_ATTACHMENTS);
    if (!is_null(f[1])) {
        wcall(f[1], "clear", {});
        f[2] = tavun_share(get(f[0], C_PICKED));
        const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
        wcall(f[1], "setVisible", {boolean(n > 0)});
        f[8] = widget("Wrap", {integer(8), integer(8)});
        for (uint64_t i = 0; i < n; i++) {
            f[5] = tavun_array_iter_key(f[2], i);
            f[3] = tavun_array_iter_val(f[2], i);
            f[6] = is_arr(f[3]) ? member(f[3], "state") : null();
            f[4] = widget("Column", {integer(4), integer(0)});
            wcall(f[4], "setWidth", {integer(83)});
            f[7] = widget("Image", {strval(is_arr(f[3]) ? or_default(member(f[3], "path"), str("")) : str("")),
                                    integer(80), integer(65)});
            wcall(f[7], "setCornerRadius", {integer(8)});
            add(f[4], f[7]);
            const char* label = is_text(f[6], "uploaded") ? "已上传" : is_text(f[6], "failed") ? "上传失败" : "上传中…";
            add(f[4], m_muted(str(label), 11));
            if (is_text(f[6], "failed")) {
                f[7] = m_button(str("重试"), closure(halvex::desktop::detail::PICKED_RETRY, {f[5], f[0]}));
                wcall(f[7], "setHeight", {integer(30)});
                wcall(f[7], "setFontSize", {integer(11)});
                add(f[4], f[7]);
            }
            f[7] = m_button(str("移除"), closure(REMOVE, {f[5], f[0]}));
            wcall(f[7], "setHeight", {integer(30)});
            wcall(f[7], "setFontSize", {integer(11)});
            add(f[4], f[7]);
            add(f[8], f[4]);
        }
        if (n > 0) add(f[1], f[8]);
    }
    f[7] = member(get(f[0], C_RUN_STATE), "state");
    call_method(f[0], "updateSendControl", {is_null(f[7]) ? str("draft") : f[7]});
    return f.leave(null());
}

Pval phone_take_reference_photo(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    f[1] = get(f[0], C_PICKED);
    if (truthy(get(f[0], C_SENDING)) ||
        (is_arr(f[1]) && static_cast<int64_t>(tavun_array_count(f[1])) >= MAX_PICKED_IMAGES)) {
        call_method(f[0], "flash", {str("最多添加6张图片")});
        return f.leave(null());
    }
    call_static("App", "setTimeout", {integer(1), closure(ASK, {get(f[0], C_REVISION), f[0]})});
    return f.leave(null());
}

void stop_reference_camera(Pval self) {
    Frame<2> f;
    f.enter_with({self, get(self, P_REFERENCE_CAMERA)});
    if (!is_null(f[1])) stop(f[0], f[1]);
    f.leave();
}

namespace detail {

void register_image_callbacks() {
    using tavun::compiled::register_function;
    register_function(ASK, ask, 2);
    register_function(PERMITTED, permitted, 3);
    register_function(STARTED, started, 5);
    register_function(CAPTURE, capture, 4);
    register_function(CLOSE, close, 3);
    register_function(REMOVE, remove, 2);
}

}  // namespace detail

}  // namespace halvex::phone
