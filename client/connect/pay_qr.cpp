// The desktop QR payment dialog of AlipayPay and WeChatPay: the order's QR
// code, the instruction, a countdown, and the order's status asked of the
// caller's poll callable on a repeating UI timer. Each dialog has its own
// entry in `dialogs` (its callables and widgets) and its own counters; the
// timer's tick and the cancel button carry only the dialog's number, so
// several dialogs run side by side and a finished one ignores late ticks.
#include <map>

#include "pay.h"
#include "support.h"

namespace halvex::connect {

using namespace detail;

namespace {

constexpr char TICK[] = "__halvex_pay_qr_tick";
constexpr char CANCEL[] = "__halvex_pay_qr_cancel";

// A dialog's entry in `dialogs`: [poll, report, dialog, countdown, file,
// directory].
enum Slot : int64_t { D_POLL, D_REPORT, D_DIALOG, D_COUNTDOWN, D_FILE, D_DIR };

struct Counters {
    int64_t left = 0;
    int64_t step = 1;
    int64_t timer = 0;
};

struct State {
    Pval dialogs{0, TAVUN_T_NULL};
    std::map<int64_t, Counters> open;
    int64_t next = 0;
    bool rooted = false;
};
State& state() {
    static thread_local State s;
    if (!s.rooted) {
        s.rooted = true;
        s.dialogs = new_array();
        tavun_gc_roots_static(&s.dialogs);
    }
    return s;
}

Pval entry(int64_t id, Slot slot) {
    return tavun_array_get_quiet(tavun_array_get_quiet(state().dialogs, integer(id)), integer(slot));
}

Pval countdown(int64_t left) { return cat({"二维码 ", std::to_string(left), " 秒内有效"}); }

// The option as an int: absent or null gives `fallback`, then at least `low`.
int64_t option(Pval options, const char* key, int64_t fallback, int64_t low) {
    const Pval v = member(options, key);
    return std::max(low, is_null(v) ? fallback : intval(v));
}

// A new directory of this dialog alone under the temporary directory, or
// "" when none could be made. mkdir fails on any existing name (a planted
// file or link included), so the directory is ours; it is owner-only.
Pval private_directory() {
    Frame<2> f;
    f.enter_with({tavun_fn_sys_get_temp_dir()});
    for (int attempt = 0; attempt < 4; attempt++) {
        f[1] = tavun_fn_bin2hex(tavun_fn_random_bytes(integer(16)));
        f[1] = cat({bytes(strval(f[0])), "/halvex-pay-", bytes(f[1])});
        tavun_silence_begin();
        const bool made = truthy(call("mkdir", {f[1], integer(0700)}));
        tavun_silence_end(null());
        if (made && truthy(call("chmod", {f[1], integer(0700)}))) return f.leave(f[1]);
    }
    return f.leave(str(""));
}

// Writes `png` to `path`, created exclusively (never through an existing
// name) and private before its first byte.
bool write_private(Pval path, Pval png) {
    Frame<3> f;
    f.enter_with({path, png});
    tavun_silence_begin();
    f[2] = call("fopen", {f[0], str("xb")});
    tavun_silence_end(null());
    if (halvex::app::is_false(f[2]) || is_null(f[2])) {
        f.leave();
        return false;
    }
    bool ok = truthy(call("chmod", {f[0], integer(0600)}));
    if (ok) ok = identical(call("fwrite", {f[2], f[1]}), integer(static_cast<int64_t>(bytes(f[1]).size())));
    ok = truthy(call("fclose", {f[2]})) && ok;
    f.leave();
    return ok;
}

void remove_image(Pval file, Pval dir) {
    Frame<2> f;
    f.enter_with({file, dir});
    tavun_silence_begin();
    if (!bytes(f[0]).empty()) tavun_silence_end(tavun_unlink(f[0], absent()));
    else tavun_silence_end(null());
    tavun_silence_begin();
    if (!bytes(f[1]).empty()) tavun_silence_end(call("rmdir", {f[1]}));
    else tavun_silence_end(null());
    f.leave();
}

// The end of dialog `id`: once; the timer stops, the dialog closes, the
// image goes, then the report hears the outcome.
void finish(int64_t id, const char* word) {
    State& s = state();
    const auto it = s.open.find(id);
    if (it == s.open.end()) return;
    const int64_t timer = it->second.timer;
    s.open.erase(it);
    Frame<4> f;
    f.enter_with({entry(id, D_REPORT), entry(id, D_DIALOG), entry(id, D_FILE), entry(id, D_DIR)});
    s.dialogs = tavun_array_unset_cow(s.dialogs, integer(id));
    call_static("App", "clearTimer", {integer(timer)});
    if (!is_null(f[1])) wcall(f[1], "close");
    remove_image(f[2], f[3]);
    call(f[0], {str(word)});
    f.leave();
}

// The poll's answer; an exception it throws counts as "still open".
Pval ask(Pval poll) {
    Frame<2> f;
    f.enter_with({poll});
    Try t;
    TAVUN_TRY(t) {
        f[1] = call(f[0]);
        t.close();
    } else {
        t.caught();
        f[1] = null();
    }
    return f.leave(f[1]);
}

Pval tick(Pval id_value) {
    const int64_t id = int_of(id_value);
    if (!state().open.count(id)) return null();
    Frame<1> f;
    f.enter_with({ask(entry(id, D_POLL))});
    if (!state().open.count(id)) return f.leave(null());  // the poll itself ended it
    if (is_text(f[0], "paid") || is_text(f[0], "failed") || is_text(f[0], "closed")) {
        finish(id, is_text(f[0], "closed") ? "cancelled" : is_text(f[0], "paid") ? "paid" : "failed");
        return f.leave(null());
    }
    Counters& c = state().open[id];
    c.left -= c.step;
    if (c.left <= 0) finish(id, "expired");
    else wcall(entry(id, D_COUNTDOWN), "setText", {countdown(c.left)});
    return f.leave(null());
}

Pval cancel(Pval, Pval id_value) {
    finish(int_of(id_value), "cancelled");
    return null();
}

}  // namespace

Pval pay_qr_dialog(Pval code, Pval poll, Pval options, Pval report, const char* title, const char* instruction) {
    // 0 code, 1 poll, 2 options, 3 report, 4 dir, 5 file, 6 column, 7 scratch, 8 countdown, 9 dialog
    Frame<10> f;
    f.enter_with({strval(code), poll, options, report});
    const int64_t timeout = option(f[2], "timeout", 300, 10);
    const int64_t interval = option(f[2], "interval", 2000, 500);
    f[7] = set(set(set(new_array(), "scale", integer(6)), "margin", integer(2)), "ecc", str("M"));
    f[7] = call_static("Barcode", "qrpng", {f[0], f[7]});
    f[4] = private_directory();
    if (bytes(f[4]).empty()) halvex::app::throw_runtime("QR image directory unavailable");
    f[5] = cat({bytes(f[4]), "/qr.png"});
    if (!is_str(f[7]) || !write_private(f[5], f[7])) {
        remove_image(f[5], f[4]);
        halvex::app::throw_runtime("QR image unavailable");
    }
    f[6] = widget("Column", {integer(10), integer(16)});
    f[7] = text_of(member(f[2], "title"));
    if (!bytes(f[7]).empty()) add(f[6], widget("Text", {f[7]}));
    f[7] = text_of(member(f[2], "amount"));
    if (!bytes(f[7]).empty()) {
        f[7] = widget("Text", {cat({"¥ ", bytes(f[7])})});
        wcall(f[7], "setBold", {boolean(true)});
        add(f[6], f[7]);
    }
    add(f[6], widget("Image", {f[5]}));
    add(f[6], widget("Text", {str(instruction)}));
    f[8] = widget("Text", {countdown(timeout)});
    add(f[6], f[8]);
    State& s = state();
    const int64_t id = ++s.next;
    f[7] = tavun_array_push(new_array(), str("取消支付"));
    f[9] = widget("Dialog", {str(title), str(""), f[7], closure(CANCEL, {integer(id)})});
    wcall(f[9], "setContent", {f[6]});
    f[7] = new_array();
    for (Pval v : {f[1], f[3], f[9], f[8], f[5], f[4]}) f[7] = tavun_array_push(f[7], v);
    s.dialogs = tavun_array_set(s.dialogs, integer(id), f[7]);
    Counters c;
    c.left = timeout;
    c.step = std::max<int64_t>(1, interval / 1000);
    s.open[id] = c;
    s.open[id].timer = intval(call_static("App", "setInterval", {integer(interval), closure(TICK, {integer(id)})}));
    wcall(f[9], "open");
    return f.leave(f[9]);
}

namespace detail {

void register_pay_qr_callbacks() {
    tavun::compiled::register_function(TICK, tick, 1);
    tavun::compiled::register_function(CANCEL, cancel, 2);
}

void reset_pay_qr() {
    State& s = state();
    s.open.clear();
    s.dialogs = new_array();
}

}  // namespace detail

void reset_pay_state() {
    detail::reset_pay_qr();
    detail::reset_alipay_pay();
    detail::reset_wechat_pay();
}

}  // namespace halvex::connect
