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

// A dialog's entry in `dialogs`: [poll, report, dialog, countdown, file].
enum Slot : int64_t { D_POLL, D_REPORT, D_DIALOG, D_COUNTDOWN, D_FILE };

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
    State& s = script_state<State>();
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

// Deletes the dialog's image; a missing file is no error. Two dialogs of
// one QR text share the file: the first to finish deletes it.
void remove_image(Pval file) {
    tavun_silence_begin();
    tavun_silence_end(tavun_unlink(file, absent()));
}

// The end of dialog `id`: once; the timer stops, the dialog closes, the
// image goes, then the report hears the outcome.
void finish(int64_t id, const char* word) {
    State& s = state();
    const auto it = s.open.find(id);
    if (it == s.open.end()) return;
    const int64_t timer = it->second.timer;
    s.open.erase(it);
    Frame<3> f;
    f.enter_with({entry(id, D_REPORT), entry(id, D_DIALOG), entry(id, D_FILE)});
    s.dialogs = tavun_array_unset_cow(s.dialogs, integer(id));
    call_static("App", "clearTimer", {integer(timer)});
    if (!is_null(f[1])) wcall(f[1], "close");
    remove_image(f[2]);
    call(f[0], {str(word)});
    f.leave();
}

Pval tick(Pval id_value) {
    const int64_t id = int_of(id_value);
    if (!state().open.count(id)) return null();
    // An exception the poll throws is not caught here: it leaves the tick
    // before the countdown moves.
    Frame<1> f;
    f.enter_with({call(entry(id, D_POLL))});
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

Pval pay_qr_dialog(Pval code, Pval poll, Pval options, Pval report, const char* title, const char* instruction,
                   const char* file_prefix) {
    // 0 code, 1 poll, 2 options, 3 report, 5 file, 6 column, 7 scratch, 8 countdown, 9 dialog
    Frame<10> f;
    f.enter_with({strval(code), poll, options, report});
    const int64_t timeout = option(f[2], "timeout", 300, 10);
    const int64_t interval = option(f[2], "interval", 2000, 500);
    // The image's name follows from the QR text alone, so two dialogs of
    // one text show one file.
    f[5] = cat({bytes(strval(tavun_fn_sys_get_temp_dir())), "/", file_prefix,
                bytes(tavun_fn_md5(f[0], absent())), ".png"});
    f[7] = set(set(set(new_array(), "scale", integer(6)), "margin", integer(2)), "ecc", str("M"));
    call_static("Barcode", "qr", {f[0], f[5], f[7]});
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
    for (Pval v : {f[1], f[3], f[9], f[8], f[5]}) f[7] = tavun_array_push(f[7], v);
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
