// Halvex\Client\Controller\WebReferenceController: one web-page reading
// task of a run. It owns the reading page for the task's whole life: it
// delivers a result an earlier attempt cached, or checks the address
// (policy, then name resolution on its own thread), loads it in an
// embedded browser, reads the page once its text has settled, takes a
// masked screenshot for design references, and delivers the result until
// the service accepts or refuses it. A heartbeat keeps the task's lease.
//
// Every browser callback holds the generation of the browser it serves;
// `dispose` and each new browser raise it, so late events change nothing.
// The page is read only after its load was checked again against the
// address rules (a name may resolve elsewhere by then), and each task's
// browser keeps no cookies or storage beyond the task. Every request of the
// browser goes through a filtering proxy of its own (ReadingProxy): the
// page is fetched from the addresses its check allowed, everything it pulls
// in, embedded frames included, from public addresses only. Only the main
// frame's navigations reach onNavigate; a frame's are the proxy's to judge.
#include <algorithm>

#include "market.h"

#include "std_lib.h"
#include "ui.h"

namespace halvex::market {

using namespace tavun::std_lib;

namespace {

// These names tie closures to the functions that register_web_reference enters under them. Each
// note lists the arguments the caller passes, then after the semicolon the values bound when the
// closure is made; the function takes them in that order.
constexpr char BACK[] = "__halvex_web_reference_back";                // (; self)
constexpr char SKIP[] = "__halvex_web_reference_skip";                // (; self)
constexpr char READ_CURRENT[] = "__halvex_web_reference_read";        // (; self)
constexpr char RETRY[] = "__halvex_web_reference_retry";              // (; self)
constexpr char ON_NAVIGATE[] = "__halvex_web_reference_navigate";     // (url; self, generation)
constexpr char ON_LOAD[] = "__halvex_web_reference_load";             // (ok, page; self, generation)
constexpr char ON_ERROR[] = "__halvex_web_reference_error";           // (text; self, generation)
constexpr char CROSS_SITE[] = "__halvex_web_reference_cross_site";    // (index; self, generation, target)
constexpr char NETWORK_OK[] = "__halvex_web_reference_network";       // (index; self, url)
constexpr char HEARTBEAT[] = "__halvex_web_reference_heartbeat";      // (result; self)
constexpr char DELIVERED[] = "__halvex_web_reference_delivered";      // (result; self)
constexpr char READ_REPLY[] = "__halvex_web_reference_read_reply";    // (result; self, generation)
constexpr char READ_CONFIRM[] = "__halvex_web_reference_read_ok";     // (index; self, record)
constexpr char MASKED[] = "__halvex_web_reference_masked";            // (result; self, record, generation)
constexpr char SHOT[] = "__halvex_web_reference_shot";                // (ok; self, record, generation)
constexpr char UPLOADED[] = "__halvex_web_reference_uploaded";        // (result; self, record)
constexpr char NOTHING[] = "__halvex_web_reference_nothing";          // (result)
constexpr char DNS_BODY[] = "__halvex_web_reference_dns";             // (job)

constexpr char CLASS_NAME[] = "Halvex\\Client\\Controller\\WebReferenceController";
constexpr char MOBILE_BACK[] = "Halvex\\Client\\Controller\\MobileBack";
// Largest cached result file, in bytes, that web_reference_start reads back; a bigger one is
// ignored and the page is loaded anew.
constexpr int64_t MAX_CACHED = 262144;
// 3 * 1024 * 1024 bytes, the 3MiB named in the note that submit_without_shot adds. A file of
// exactly this size is still uploaded.
constexpr int64_t MAX_SCREENSHOT = 3145728;
// Limit in bytes, not characters, for the page text together with the link and layout data
// appended to it.
constexpr int64_t MAX_TEXT = 125000;

using halvex::app::get;
using halvex::app::put;

// Gives null for anything that is not an array, so lookups can be nested without checking each
// level: a reply without "data" simply has no "state".
Pval member(Pval array, const char* key) { return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : null(); }
// Null and absent both count as missing; an empty string, 0 and false count as present.
bool present(Pval v) { return type_of(v) != TAVUN_T_NULL && type_of(v) != TAVUN_T_ABSENT; }
Pval wcall(Pval w, const char* name, std::initializer_list<Pval> args) {
    return halvex::ui::widget_call(w, name, args);
}
// The bound values come after the call's own arguments when the function runs. The length is taken
// with strlen, so the name must end in a null byte.
Pval closure(const char* name, std::initializer_list<Pval> bound) {
    return tavun_closure_new(name, std::strlen(name), bound.size() ? std::data(bound) : nullptr,
                             static_cast<uint32_t>(bound.size()));
}
Pval call_static(std::string_view cls, std::string_view name, std::initializer_list<Pval> args) {
    return tavun_call_static_dynamic(cls.data(), cls.size(), name.data(), name.size(),
                                     args.size() ? std::data(args) : nullptr, static_cast<uint32_t>(args.size()));
}
Pval method(Pval object, std::string_view name, std::initializer_list<Pval> args = {}) {
    return tavun_call_method_dynamic(object, name.data(), name.size(), args.size() ? std::data(args) : nullptr,
                                     static_cast<uint32_t>(args.size()));
}
bool flag(Pval self, uint32_t slot) { return truthy(get(self, slot)); }
void set_flag(Pval self, uint32_t slot, bool v) { put(self, slot, boolean(v)); }
int64_t now() { return int_of(tavun_time()); }
bool disposed(Pval self) { return flag(self, WR_DISPOSED); }
// Guards the browser callbacks. A closure made for generation 1 fails this test once
// web_reference_browser or dispose has moved the slot to 2, whatever else the task is doing.
bool current(Pval self, Pval generation) { return !disposed(self) && identical(get(self, WR_GENERATION), generation); }
// Shows a status text. Until web_reference_start has stored the widget the slot is null and the
// call does nothing, so code that may run earlier need not check.
void notice(Pval self, Pval text) {
    Frame<2> f;
    f.enter_with({self, text});
    f[0] = get(f[0], WR_NOTICE);
    if (present(f[0])) wcall(f[0], "setText", {f[1]});
    f.leave();
}
void notice(Pval self, const char* text) { notice(self, str(text)); }
Pval task_id(Pval self) { return strval(member(get(self, WR_TASK), "id")); }
Pval argument(Pval self, const char* key) { return member(member(get(self, WR_TASK), "arguments"), key); }
// The address the task was given. WR_URL starts out equal to it but follows each accepted
// navigate, so the cache is matched against this one.
Pval task_url(Pval self) { return strval(argument(self, "url")); }
// For id "ab12" and suffix "/result" this gives "/api/v1/client-tools/ab12/result".
Pval task_path(Pval self, const char* suffix) {
    Frame<1> f;
    f.enter_with({task_id(self)});
    f[0] = cat({"/api/v1/client-tools/", bytes(f[0]), suffix});
    return f.leave(f[0]);
}
// The prefix brings its own slash: directory "/data", prefix "/web-result-", id "ab12" and suffix
// ".json" give "/data/web-result-ab12.json". The id has passed the constructor's check by the time
// a name is built here.
Pval data_file(Pval self, const char* prefix, const char* suffix) {
    Frame<2> f;
    f.enter_with({strval(halvex::app::prop(get(self, WR_CONFIG), "dataDirectory")), task_id(self)});
    f[0] = cat({bytes(f[0]), prefix, bytes(f[1]), suffix});
    return f.leave(f[0]);
}
// Removes a file if there is one. A failed removal is silenced and not reported, so callers must
// not count on the file being gone.
void quiet_unlink(Pval path) {
    Frame<1> f;
    f.enter_with({path});
    if (truthy(tavun_is_file(f[0]))) {
        tavun_silence_begin();
        tavun_silence_end(tavun_unlink(f[0], absent()));
    }
    f.leave();
}
// The filtering proxies of the open browsers by handle (UI thread only).
std::map<int64_t, std::unique_ptr<ReadingProxy>>& proxies() {
    // The object's slot holds just an integer handle; this map owns the proxies. It has no lock,
    // which is why the lookups must stay on one thread.
    static std::map<int64_t, std::unique_ptr<ReadingProxy>> all;
    return all;
}
// Raised before use, so the first handle is 1 and 0 can mean "no proxy" in WR_PROXY. Handles are
// not reused.
int64_t g_next_proxy = 0;

// Ends the browser's proxy. Its connections may be waiting on a name or a
// connect: it is taken down on a thread of its own, off the UI thread.
void stop_proxy(Pval self) {
    const int64_t id = intval(get(self, WR_PROXY));
    // Cleared before the lookup, so a second call finds no entry for 0 and returns.
    put(self, WR_PROXY, integer(0));
    auto it = proxies().find(id);
    if (it == proxies().end()) return;
    // Ownership moves into the thread before the map entry is erased; erasing first would run the
    // proxy's destructor, with its join and its wait for open connections, right here.
    std::thread([p = std::move(it->second)]() mutable { p.reset(); }).detach();
    proxies().erase(it);
}

// A proxy for a new browser, its page's host pinned to the addresses the
// check allowed; its address, or empty when none can be started.
std::string start_proxy(Pval self) {
    // Ends a proxy left from an earlier browser, so a task has one at most and its handle is not
    // overwritten while the map still holds it.
    stop_proxy(self);
    std::unique_ptr<ReadingProxy> p = ReadingProxy::start();
    if (!p) return {};
    Frame<2> f;
    // The pair has to come from the same check: take_check stores WR_CHECKED just before it calls
    // browser, and navigate refuses to change WR_URL while a check is pending.
    f.enter_with({tavun_fn_parse_url(get(self, WR_URL), absent()), get(self, WR_CHECKED)});
    std::string host(bytes(strval(member(f[0], "host"))));
    // The page's own port: the only one the pinned addresses serve.
    const int64_t url_port = present(member(f[0], "port")) ? intval(member(f[0], "port")) : 0;
    const uint16_t port = url_port > 0 && url_port <= 65535 ? static_cast<uint16_t>(url_port)
                          : bytes(strval(member(f[0], "scheme"))) == "https" ? 443
                                                                             : 80;
    // The proxy strips the brackets of an IPv6 host before it looks up a pin. Kept here,
    // "[2001:db8::1]" would be stored under a key no request ever matches.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::vector<std::string> addresses;
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) addresses.emplace_back(bytes(strval(tavun_array_iter_val(f[1], i))));
    f.leave();
    if (!host.empty()) p->pin(host, port, std::move(addresses));
    // Read before the pointer is moved into the map, after which `p` is empty.
    std::string address = p->address();
    proxies()[++g_next_proxy] = std::move(p);
    put(self, WR_PROXY, integer(g_next_proxy));
    return address;
}

// Closes the browser, if one is open, and its proxy.
void close_browser(Pval self) {
    // May be called with no browser open: the close is skipped and stop_proxy finds nothing. The
    // null put in WR_WEB is what makes extract return early until a new browser exists.
    Frame<1> f;
    f.enter_with({get(self, WR_WEB)});
    if (present(f[0])) wcall(f[0], "close", {});
    put(self, WR_WEB, null());
    f.leave();
    stop_proxy(self);
}
Pval pair(const char* k1, Pval v1) {
    Frame<2> f;
    f.enter_with({v1});
    f[1] = tavun_new_array();
    f[1] = tavun_array_set(f[1], str(k1), f[0]);
    return f.leave(f[1]);
}
void done(Pval self) { call(get(self, WR_DONE), {}); }
// Disposes first and calls the owner's callback second, so when the owner hears of the end the
// browser is closed and late replies are already refused.
void end_task(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    method(f[0], "dispose");
    done(f[0]);
    f.leave();
}
// status of an API result as an integer, 0 when absent or not an int.
bool final_status(Pval result) {
    // A reply that never got a status, after a lost connection for instance, is not final.
    const Pval s = member(result, "status");
    if (!is_int(s)) return false;
    const int64_t v = int_of(s);
    // The statuses after which sending again is pointless: the lease or task is no longer ours to
    // use. A 503 is not among them, so delivered tries again and heartbeat waits for its next
    // beat.
    return v == 401 || v == 403 || v == 404 || v == 409;
}
Pval new_key() { return call_static("Halvex\\Shared\\AsyncApi", "key", {}); }
// Declared ahead because web_reference_start calls it before its definition. The unnamed namespace
// reopened further down is the same one in this source file, so both name one function.
void submit_result(Pval self, Pval result);

// ---- the buttons ----

Pval back(Pval self) {
    // Leaves without submitting anything. A result file already written stays on disk, since
    // dispose removes the screenshot but not the result, and a later attempt can deliver it.
    end_task(self);
    return null();
}
// A skipped page takes the same road as a read one: the cancelled result is cached, sent and
// retried by submit. It carries no final_url, so submit fills in the current address.
Pval skip(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    f[1] = tavun_new_array();
    f[1] = tavun_array_set(f[1], str("status"), str("cancelled"));
    f[1] = tavun_array_set(f[1], str("text"), str(""));
    f[1] = tavun_array_set(f[1], str("error"), str("用户跳过此网页"));
    method(f[0], "submit", {f[1]});
    return f.leave(null());
}
// Each press withdraws an earlier approval, so read_reply asks again before this page's content is
// sent. The manual flag also ends the automatic reads in tick, even when extract returns without
// reading.
Pval read_current(Pval self) {
    set_flag(self, WR_MANUAL, true);
    set_flag(self, WR_APPROVED, false);
    method(self, "extract");
    return null();
}
// Passes no approval, so navigate clears the network approval and an address that needed one is
// asked about again.
Pval retry(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    method(f[0], "navigate", {get(f[0], WR_URL)});
    return f.leave(null());
}

// ---- the browser's events ----

Pval on_navigate(Pval url, Pval self, Pval generation) {
    // 0 url, 1 self, 2 generation, 3 origin of target, 4 origin of url
    Frame<5> f;
    f.enter_with({url, self, generation});
    // While busy, a screenshot or a delivery is under way; letting the page move then could pair
    // the text of one page with the picture of another.
    if (!current(f[1], f[2]) || flag(f[1], WR_BUSY)) return f.leave(boolean(false));
    // The widget is created on this address, which the policy check below should not have to
    // judge.
    if (is_str(f[0]) && bytes(f[0]) == "about:blank") return f.leave(boolean(true));
    Try t;
    // policy_url reports a forbidden address by throwing. The caught branch must answer false, as
    // true would let the browser go on to it.
    TAVUN_TRY(t) {
        policy_url(f[0]);
        f[3] = policy_origin(f[0]);
        f[4] = policy_origin(get(f[1], WR_URL));
        t.close();
    } else {
        t.caught();
        notice(f[1], "已阻止不受支持的网页跳转");
        return f.leave(boolean(false));
    }
    // The comparison is with WR_URL, so after an agreed move to another site, that site is the new
    // home. The navigation is refused at once because the dialog answers later; cross_site then
    // starts it afresh.
    if (!identical(f[3], f[4])) {
        notice(f[1], "网页将跳转到其他网站，等待确认。");
        f[3] = cat({"是否打开此网页？\n", bytes(f[0])});
        call_static("Dialog", "confirm",
                    {f[3], str("网页跳转"), closure(CROSS_SITE, {f[1], f[2], f[0]}), str("取消"), str("打开")});
        return f.leave(boolean(false));
    }
    // Within the same origin the page may move on, but it counts as unread again: tick stops
    // reading until on_load has had the address rechecked, and both the slow-load time and the
    // count of equal reads start over.
    set_flag(f[1], WR_LOADED, false);
    put(f[1], WR_STARTED, integer(now()));
    put(f[1], WR_STABLE, integer(0));
    return f.leave(boolean(true));
}

// Index 1 is the button that opens the page; any other answer leaves things as they are. The
// generation test drops an answer given after the browser in question was replaced.
Pval cross_site(Pval index, Pval self, Pval generation, Pval target) {
    Frame<3> f;
    f.enter_with({self, generation, target});
    if (!identical(index, integer(1)) || !current(f[0], f[1])) return f.leave(null());
    // Remembered for the rest of the task and sent with the result as cross_origin_approved.
    set_flag(f[0], WR_CROSS_ORIGIN, true);
    // After a change of site the page is no longer read by itself; the user has to press the read
    // button and confirm. The new address still goes through the full check in navigate.
    set_flag(f[0], WR_MANUAL, true);
    method(f[0], "navigate", {f[2]});
    return f.leave(null());
}

// Starts the address check of `url` on its own thread.
void spawn_check(Pval self, Pval url, bool approved) {
    // The thread gets its input through the job map alone and nothing is bound to the closure, so
    // it never touches the task object.
    Frame<3> f;
    f.enter_with({self, url});
    f[2] = tavun_new_array();
    f[2] = tavun_array_set(f[2], str("url"), f[1]);
    f[2] = tavun_array_set(f[2], str("network_approved"), boolean(approved));
    f[2] = tavun_thread_spawn(closure(DNS_BODY, {}), f[2]);
    // A non-null WR_DNS means a check is pending. take_check collects it on a later tick, and
    // navigate and on_load start no second one meanwhile.
    put(f[0], WR_DNS, f[2]);
    f.leave();
}

Pval on_load(Pval ok, Pval page, Pval self, Pval generation) {
    Frame<3> f;
    f.enter_with({page, self, generation});
    if (!current(f[1], f[2])) return f.leave(null());
    // Holds the first automatic read back by at least a second after the load event.
    put(f[1], WR_POLL_AT, integer(now() + 1));
    if (!truthy(ok)) {
        set_flag(f[1], WR_LOADED, false);
        notice(f[1], "网页加载失败，可重试或跳过");
        return f.leave(null());
    }
    notice(f[1], "页面已打开，正在提取正文…");
    // The page counts as loaded once its address is checked again: the
    // name must still lead where the first check allowed.
    if (type_of(get(f[1], WR_DNS)) == TAVUN_T_NULL) {
        set_flag(f[1], WR_RECHECK, true);
        spawn_check(f[1], get(f[1], WR_URL), flag(f[1], WR_NETWORK_APPROVED));
    }
    return f.leave(null());
}

// Changes the notice only. The browser stays open for a retry, and if no load follows, tick turns
// the task to manual after its 45 seconds.
Pval on_error(Pval, Pval self, Pval generation) {
    if (current(self, generation)) notice(self, "网页打开失败，请重试或跳过");
    return null();
}

// The address is bound to the dialog, so the approval goes to the one the user was shown even if
// WR_URL has changed. There is no generation to compare: no browser exists for an address that
// failed its first check.
Pval network_ok(Pval index, Pval self, Pval url) {
    Frame<2> f;
    f.enter_with({self, url});
    if (identical(index, integer(1)) && !disposed(f[0])) method(f[0], "navigate", {f[1], boolean(true)});
    return f.leave(null());
}

// Ends the task in two cases: an accepted beat whose state is "paused", and a refusal with a final
// status. Any other failure is ignored, as tick sends the next beat 25 seconds after the last.
Pval heartbeat(Pval result, Pval self) {
    Frame<2> f;
    f.enter_with({result, self});
    if (disposed(f[1])) return f.leave(null());
    const bool ok = truthy(member(f[0], "ok"));
    if (ok && is_str(member(member(f[0], "data"), "state")) &&
        bytes(member(member(f[0], "data"), "state")) == "paused") {
        end_task(f[1]);
    } else if (!ok && final_status(f[0])) {
        end_task(f[1]);
    }
    return f.leave(null());
}

Pval delivered(Pval result, Pval self) {
    // 0 result, 1 self, 2 message
    Frame<3> f;
    f.enter_with({result, self});
    if (disposed(f[1])) return f.leave(null());
    // Cleared before the outcome is looked at, since tick resends a pending result only when the
    // task is not busy.
    set_flag(f[1], WR_BUSY, false);
    if (truthy(member(f[0], "ok"))) {
        // The cached file goes only once the service has accepted the result; until then it is
        // what a later attempt would deliver.
        quiet_unlink(get(f[1], WR_RESULT_FILE));
        end_task(f[1]);
        return f.leave(null());
    }
    if (final_status(f[0])) {
        set_flag(f[1], WR_MANUAL, true);
        // An empty map is the mark for "nothing pending", so tick stops resending. The task stays
        // open to show the message until the user leaves or retries.
        put(f[1], WR_UPLOAD_RESULT, tavun_new_array());
        // No page is awaited any more (its browser closed when the result
        // was made): the watch's slow-load hint must not replace this
        // notice. A retry asks for the page again and sets the time anew.
        put(f[1], WR_STARTED, integer(0));
        f[2] = member(f[0], "message");
        notice(f[1], is_str(f[2]) && !bytes(f[2]).empty() ? f[2] : str("任务状态已改变，请返回创作"));
        return f.leave(null());
    }
    // The result and its key are still in their slots, so the first tick at least five seconds
    // later sends the same request again.
    put(f[1], WR_POLL_AT, integer(now() + 5));
    notice(f[1], "提交未完成，正在重试；不会重复执行模型。");
    return f.leave(null());
}

// ---- reading ----

Pval read_reply(Pval result, Pval self, Pval generation) {
    // 0 result, 1 self, 2 generation, 3 record, 4 hash
    Frame<5> f;
    f.enter_with({result, self, generation});
    if (!current(f[1], f[2])) return f.leave(null());
    // Cleared only for the current browser's reply, so an old one cannot release the guard while a
    // new read is under way.
    set_flag(f[1], WR_READING, false);
    // The evaluate reply may be JSON text or a value already decoded. Broken JSON fails the array
    // test that follows and ends in the same notice as a page without text.
    f[3] = is_str(f[0]) ? tavun_fn_json_decode(f[0], boolean(true), absent(), absent()) : f[0];
    if (!is_arr(f[3]) || !truthy(member(f[3], "ready"))) {
        notice(f[1], "尚未读取到正文，可在页面加载后重试。");
        return f.leave(null());
    }
    // Taken before the branch below sets the flag, so this read is judged by how it was started.
    const bool manual = flag(f[1], WR_MANUAL);
    // A visible password field stops the automatic reads. On a read the user asked for it no
    // longer blocks, else a page that keeps such a field could not be submitted at all.
    if (truthy(member(f[3], "login")) && !manual) {
        set_flag(f[1], WR_MANUAL, true);
        notice(f[1], "请在网页内登录，完成后点击“读取当前页面”。登录凭据不会上传。");
        return f.leave(null());
    }
    // Only the text is hashed. The record also holds a capture time, which differs on each read
    // and would keep the page from ever counting as settled.
    f[4] = halvex::app::sha256_hex(strval(member(f[3], "text")));
    if (identical(f[4], get(f[1], WR_LAST_HASH))) put(f[1], WR_STABLE, integer(intval(get(f[1], WR_STABLE)) + 1));
    else put(f[1], WR_STABLE, integer(0));
    put(f[1], WR_LAST_HASH, f[4]);
    // An automatic read goes on after two repeats or 15 seconds. Reads that give A, B, B, B count
    // 0, 0, 1, 2, and the fourth is captured; a page whose text keeps changing is taken as it is
    // once 15 seconds have passed since it was asked for.
    if (!manual && intval(get(f[1], WR_STABLE)) < 2 && now() - intval(get(f[1], WR_STARTED)) < 15)
        return f.leave(null());
    // The record is bound to the dialog, so the text that gets sent is the one read before the
    // question, not the result of a later read.
    if (manual && !flag(f[1], WR_APPROVED)) {
        call_static("Dialog", "confirm",
                    {str("将当前页面正文及设计参考截图发送给模型？请确认页面没有不希望提交的私人信息。"),
                     str("提交网页参考"), closure(READ_CONFIRM, {f[1], f[3]}), str("取消"), str("提交")});
        return f.leave(null());
    }
    method(f[1], "capture", {f[3]});
    return f.leave(null());
}

Pval read_confirm(Pval index, Pval self, Pval record) {
    Frame<2> f;
    f.enter_with({self, record});
    if (!identical(index, integer(1)) || disposed(f[0])) return f.leave(null());
    // Stays set until the read button is pressed again.
    set_flag(f[0], WR_APPROVED, true);
    method(f[0], "capture", {f[1]});
    return f.leave(null());
}

// Clears busy, adds the screenshot note and hands the result on.
void submit_without_shot(Pval self, Pval result) {
    Frame<3> f;
    f.enter_with({self, result});
    set_flag(f[0], WR_BUSY, false);
    // The note is added after capture has cut the text to MAX_TEXT, so it cannot be cut off
    // itself. It tells the reader of the result why no image is attached.
    f[2] = strval(member(f[1], "text"));
    f[2] = cat({bytes(f[2]), "\n[当前设备截图不可用或超过3MiB，只有正文与布局摘要。]"});
    // The map is also held by the closure that passed it in, so the change goes to a shared handle
    // through the copying setter rather than into the original.
    f[1] = tavun_array_set_cow(tavun_share(f[1]), str("text"), f[2]);
    method(f[0], "submit", {f[1]});
    f.leave();
}

// Runs as the reply to the mask script, which is what puts the capture after the mask. Asking for
// both in a row from capture could photograph the fields before they are hidden.
Pval masked(Pval, Pval self, Pval record, Pval generation) {
    Frame<3> f;
    f.enter_with({self, record, generation});
    if (!current(f[0], f[2])) return f.leave(null());
    wcall(get(f[0], WR_WEB), "capture", {get(f[0], WR_IMAGE_FILE), closure(SHOT, {f[0], f[1], f[2]})});
    return f.leave(null());
}

Pval shot(Pval ok, Pval self, Pval record, Pval generation) {
    // 0 self, 1 record, 2 generation, 3 file
    Frame<4> f;
    f.enter_with({self, record, generation});
    if (!current(f[0], f[2])) return f.leave(null());
    // Unmasks before the outcome is judged, so the user's typed text is visible again after a
    // failed capture too.
    wcall(get(f[0], WR_WEB), "evaluate", {extractor_unmask_script(),
                                          closure(NOTHING, {})});
    f[3] = get(f[0], WR_IMAGE_FILE);
    // Sets the mode once more, as a capture that replaced the prepared file instead of writing
    // into it would leave a mode of its own.
    if (truthy(tavun_is_file(f[3]))) {
        tavun_silence_begin();
        tavun_silence_end(tavun_fn_chmod(f[3], integer(0600)));
    }
    // A capture that failed, left no file or grew beyond the limit still yields a result, only
    // without the image.
    if (!truthy(ok) || !truthy(tavun_is_file(f[3])) || intval(tavun_fn_filesize(f[3])) > MAX_SCREENSHOT) {
        submit_without_shot(f[0], f[1]);
        return f.leave(null());
    }
    // The task stays busy until uploaded runs, which keeps navigate, extract and tick's reads out
    // while the file is on its way.
    method(get(f[0], WR_API), "request",
                {str("POST"), str("/api/v1/attachments"), null(), closure(UPLOADED, {f[0], f[1]}), new_key(), f[3]});
    return f.leave(null());
}

// Checks for disposal but not for the generation, because the upload needs no browser. On success
// the attachment id joins the result, which then goes to submit.
Pval uploaded(Pval result, Pval self, Pval record) {
    Frame<4> f;
    f.enter_with({result, self, record});
    if (disposed(f[1])) return f.leave(null());
    set_flag(f[1], WR_BUSY, false);
    if (truthy(member(f[0], "ok"))) {
        f[3] = tavun_new_array();
        f[3] = tavun_array_push(f[3], tavun_share(member(member(f[0], "data"), "id")));
        f[2] = tavun_array_set_cow(tavun_share(f[2]), str("attachment_ids"), f[3]);
        method(f[1], "submit", {f[2]});
        return f.leave(null());
    }
    // The page is still open, as only submit closes it, so the user can read it again. The manual
    // flag keeps tick from repeating the whole capture on its own.
    set_flag(f[1], WR_MANUAL, true);
    notice(f[1], "截图上传失败，请点击读取当前页面重试");
    return f.leave(null());
}

// Takes the reply of the unmask script, which nobody waits for.
Pval nothing(Pval) { return null(); }

// The one function here that runs off the UI thread. It hands back a value that take_check fetches
// by joining the thread.
Pval dns_body(Pval job) { return address_check(job); }

// Whether every address of `now` was among those of the first check.
bool same_addresses(Pval first, Pval again) {
    if (!is_arr(again)) return false;
    const uint64_t n = tavun_array_iter_len(again);
    // An empty answer has to fail here; the loop would have nothing to object to and would accept
    // it.
    if (n == 0) return false;
    for (uint64_t i = 0; i < n; i++) {
        const Pval ip = tavun_array_iter_val(again, i);
        bool seen = false;
        const uint64_t m = is_arr(first) ? tavun_array_iter_len(first) : 0;
        // With A and B allowed, an answer of just B passes, while B and C fails because of C.
        // Order and number do not matter, but the addresses must be written identically.
        for (uint64_t j = 0; j < m && !seen; j++) seen = identical(tavun_array_iter_val(first, j), ip);
        if (!seen) return false;
    }
    return true;
}

// Step 1 of the tick: the outcome of a finished address check.
void take_check(Pval self) {
    // 0 self, 1 outcome, 2 error, 3 message
    Frame<4> f;
    f.enter_with({self, get(self, WR_DNS)});
    // Joins only a finished thread, so the tick does not block the UI on a slow name lookup.
    if (type_of(f[1]) != TAVUN_T_THREAD || truthy(tavun_thread_is_alive(f[1]))) return f.leave();
    f[1] = halvex::app::join_guarded(f[1]);
    // Emptied before the outcome is acted on, because navigate does nothing while the slot is
    // filled and would swallow a retry.
    put(f[0], WR_DNS, null());
    if (flag(f[0], WR_RECHECK)) {
        set_flag(f[0], WR_RECHECK, false);
        // An approved page may be served from any address the approval
        // saw; an unapproved one only from public addresses.
        if (identical(member(f[1], "ok"), boolean(true)) &&
            (!flag(f[0], WR_NETWORK_APPROVED) ||
             same_addresses(get(f[0], WR_CHECKED), member(f[1], "addresses")))) {
            // The one place that marks a page as loaded, so no automatic read happens before a
            // recheck has passed.
            set_flag(f[0], WR_LOADED, true);
            return f.leave();
        }
        // A recheck that fails for whatever reason, a failed lookup included, closes the page
        // rather than just leaving it unread. The way on is a retry with a fresh first check.
        close_browser(f[0]);
        set_flag(f[0], WR_MANUAL, true);
        notice(f[0], "网页地址已改变，已停止读取。请重试或跳过");
        return f.leave();
    }
    if (identical(member(f[1], "ok"), boolean(true))) {
        // Stored before the browser is made, since start_proxy pins the page's host to exactly
        // this list.
        put(f[0], WR_CHECKED, tavun_share(member(f[1], "addresses")));
        method(f[0], "browser");
        return f.leave();
    }
    f[2] = member(f[1], "error");
    notice(f[0], is_str(f[2]) && !bytes(f[2]).empty() ? f[2] : str("网页地址检查失败"));
    // Set when the check can be overruled by the user. The address is bound to the dialog, and a
    // yes goes back through navigate with the approval, which runs a new check instead of opening
    // the page directly.
    if (truthy(member(f[1], "network_approval"))) {
        set_flag(f[0], WR_MANUAL, true);
        f[3] = strval(get(f[0], WR_URL));
        f[2] = cat({"此网址解析到内网或代理地址。仅当你确认这是要访问的站点，且当前设备使用可信网络或代理时允许。\n",
                    bytes(f[3])});
        call_static("Dialog", "confirm",
                    {f[2], str("确认网页网络"), closure(NETWORK_OK, {f[0], f[3]}), str("取消"), str("仅本次允许")});
    }
    f.leave();
}

using halvex::app::ClassRow;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::NO_PARENT;
using halvex::app::Property;

constexpr Property PROPS[] = {
    {'-', "api"},       {'-', "config"},      {'-', "task"},        {'-', "done"},         {'-', "show"},
    {'-', "web"},       {'-', "notice"},      {'-', "dns"},         {'-', "generation"},   {'-', "disposed"},
    {'-', "busy"},      {'-', "loaded"},      {'-', "manual"},      {'-', "approved"},     {'-', "crossOrigin"},
    {'-', "reading"},   {'-', "url"},         {'-', "lastHash"},    {'-', "stable"},       {'-', "pollAt"},
    {'-', "heartbeatAt"}, {'-', "started"},   {'-', "uploadResult"}, {'-', "submitKey"},  {'-', "imageFile"},
    {'-', "page"},      {'-', "resultFile"},  {'-', "checked"},     {'-', "networkApproved"}, {'-', "recheck"},
    {'-', "proxy"},
};
// Compares the number of rows only. Two names swapped in the table would still compile, so a new
// slot needs its row at the matching place.
static_assert(std::size(PROPS) == WR_SLOTS);
// The counts cover the C++ parameters: instance methods include `self`, so navigate has 3 for
// self, address and approval, while the static clearLocal has 1 for its config.
const Method METHODS[] = {
    halvex::app::method("__construct", web_reference_construct, 6, METHOD_INSTANCE),
    halvex::app::method("start", web_reference_start, 1, METHOD_INSTANCE),
    halvex::app::method("navigate", web_reference_navigate, 3, METHOD_INSTANCE),
    halvex::app::method("browser", web_reference_browser, 1, METHOD_INSTANCE),
    halvex::app::method("submit", web_reference_submit, 2, METHOD_INSTANCE),
    halvex::app::method("sendResult", web_reference_send_result, 1, METHOD_INSTANCE),
    halvex::app::method("tick", web_reference_tick, 1, METHOD_INSTANCE),
    halvex::app::method("extract", web_reference_extract, 1, METHOD_INSTANCE),
    halvex::app::method("capture", web_reference_capture, 2, METHOD_INSTANCE),
    halvex::app::method("dispose", web_reference_dispose, 1, METHOD_INSTANCE),
    halvex::app::method("diagnostics", web_reference_diagnostics, 1, METHOD_INSTANCE),
    halvex::app::method("clearLocal", web_reference_clear_local, 1, METHOD_STATIC),
};
const Method POLICY_METHODS[] = {
    halvex::app::method("url", policy_url, 1, METHOD_STATIC),
    halvex::app::method("publicIp", policy_public_ip, 1, METHOD_STATIC),
    halvex::app::method("origin", policy_origin, 1, METHOD_STATIC),
    halvex::app::method("referenceUrl", policy_reference_url, 1, METHOD_STATIC),
};
// The same functions the controller calls directly, so scripts asked for through the class do not
// differ from those it runs.
const Method EXTRACTOR_METHODS[] = {
    halvex::app::method("script", extractor_script, 2, METHOD_STATIC),
    halvex::app::method("body", extractor_body, 0, METHOD_STATIC),
    halvex::app::method("maskScript", extractor_mask_script, 0, METHOD_STATIC),
    halvex::app::method("unmaskScript", extractor_unmask_script, 0, METHOD_STATIC),
};
// The last field is the routine that fills a new object's slots; the two classes without
// properties need none.
const ClassRow CLASSES[] = {
    {WEB_REFERENCE_CLASS, CLASS_NAME, NO_PARENT, PROPS, METHODS, reinterpret_cast<const void*>(&web_reference_initialize)},
    {WEB_REFERENCE_POLICY_CLASS, "Halvex\\Shared\\WebReferencePolicy", NO_PARENT, {}, POLICY_METHODS, nullptr},
    {WEB_EXTRACTOR_CLASS, "Halvex\\Client\\Model\\WebExtractor", NO_PARENT, {}, EXTRACTOR_METHODS, nullptr},
};

}  // namespace

// Sets the slots that the constructor does not get from its caller. The zero in WR_HEARTBEAT_AT
// makes the first tick send a beat, and the zero in WR_STARTED keeps the slow-load hint off until
// a page is asked for.
Pval web_reference_initialize(Pval self) {
    put(self, WR_WEB, null());
    put(self, WR_NOTICE, null());
    put(self, WR_DNS, null());
    put(self, WR_GENERATION, integer(0));
    for (uint32_t s : {WR_DISPOSED, WR_BUSY, WR_LOADED, WR_MANUAL, WR_APPROVED, WR_CROSS_ORIGIN, WR_READING,
                       WR_NETWORK_APPROVED, WR_RECHECK})
        set_flag(self, s, false);
    for (uint32_t s : {WR_URL, WR_LAST_HASH, WR_SUBMIT_KEY, WR_IMAGE_FILE, WR_RESULT_FILE}) put(self, s, str(""));
    for (uint32_t s : {WR_STABLE, WR_POLL_AT, WR_HEARTBEAT_AT, WR_STARTED}) put(self, s, integer(0));
    put(self, WR_UPLOAD_RESULT, tavun_new_array());
    put(self, WR_PAGE, null());
    put(self, WR_CHECKED, tavun_new_array());
    put(self, WR_PROXY, integer(0));
    return null();
}

Pval web_reference_construct(Pval self, Pval api, Pval config, Pval task, Pval show, Pval done_fn) {
    // 0 self, 1 api, 2 config, 3 task, 4 show, 5 done, 6 id
    Frame<7> f;
    f.enter_with({self, api, config, task, show, done_fn});
    put(f[0], WR_API, f[1]);
    put(f[0], WR_CONFIG, f[2]);
    put(f[0], WR_TASK, f[3]);
    put(f[0], WR_SHOW, f[4]);
    put(f[0], WR_DONE, f[5]);
    put(f[0], WR_URL, strval(member(member(f[3], "arguments"), "url")));
    f[6] = member(f[3], "id");
    // A text or an integer is taken as an id; any other type becomes an empty text and goes
    // through the same test.
    const bool scalar = is_str(f[6]) || is_int(f[6]);
    f[6] = scalar ? strval(f[6]) : str("");
    // The id becomes part of file names and request paths, so it has to pass before data_file
    // builds the first name from it.
    const bool ok = bytes(f[6]).size() <= 100 && halvex::app::valid_id(bytes(f[6]));
    if (!ok) {
        // The frame is left before the throw, since the line after it that would leave the frame
        // is not reached.
        f.leave();
        throw_new("InvalidArgumentException", str("Invalid webpage task id"));
    }
    put(f[0], WR_RESULT_FILE, data_file(f[0], "/web-result-", ".json"));
    return f.leave(null());
}

// Puts the view up first, so that every later outcome has a notice to show and the buttons work.
// Then it delivers a cached result, stops if there is no web runtime, or starts the page. Nothing
// is read here: tick drives the rest.
Pval web_reference_start(Pval self) {
    // 0 self, 1 page, 2 row, 3 widget, 4 cached, 5 result
    Frame<6> f;
    f.enter_with({self});
    f[1] = halvex::ui::make_widget("Column", {integer(8), integer(12)});
    wcall(f[1], "setFlex", {integer(1)});
    wcall(f[1], "setBackgroundColor", {str("#F5F6FA")});
    put(f[0], WR_PAGE, f[1]);
    f[3] = closure(BACK, {f[0]});
    // The class may not exist in the running program, so it is asked for before it is called;
    // dispose does the same when it gives the panel up.
    if (truthy(tavun_fn_method_exists(str(MOBILE_BACK), str("panel"))))
        call_static(MOBILE_BACK, "panel", {str("web-reference"), f[3]});
    f[2] = halvex::ui::make_widget("Row", {integer(8), integer(0)});
    wcall(f[2], "add", {halvex::ui::ui_button(str("返回创作"), f[3], boolean(false), absent())});
    wcall(f[2], "add", {halvex::ui::ui_button(str("跳过网页"), closure(SKIP, {f[0]}), boolean(false), absent())});
    wcall(f[1], "add", {f[2]});
    wcall(f[1], "add", {halvex::ui::ui_text(get(f[0], WR_URL))});
    f[3] = halvex::ui::ui_muted(str("准备读取网页…"));
    // Stored before the page is shown and before the cache is looked at, because from here on
    // notice writes into it.
    put(f[0], WR_NOTICE, f[3]);
    wcall(f[1], "add", {f[3]});
    f[2] = halvex::ui::make_widget("Row", {integer(8), integer(0)});
    wcall(f[2], "add", {halvex::ui::ui_button(str("读取当前页面"), closure(READ_CURRENT, {f[0]}), boolean(true),
                                              str("web-read-current"))});
    wcall(f[2], "add", {halvex::ui::ui_button(str("重试"), closure(RETRY, {f[0]}), boolean(false), absent())});
    wcall(f[1], "add", {f[2]});
    call(get(f[0], WR_SHOW), {f[1]});

    // A result an earlier attempt at this task produced is delivered as it is.
    f[4] = get(f[0], WR_RESULT_FILE);
    if (truthy(tavun_is_file(f[4])) && intval(tavun_fn_filesize(f[4])) <= MAX_CACHED) {
        tavun_silence_begin();
        f[4] = tavun_silence_end(tavun_file_get_contents(f[4]));
        f[4] = is_str(f[4]) ? tavun_fn_json_decode(f[4], boolean(true), absent(), absent()) : null();
        f[5] = member(f[4], "result");
        // The file must name this task's address and hold a result map. Anything else, such as
        // broken JSON or another address under the same id, is passed over and the page is loaded.
        if (is_arr(f[4]) && is_str(member(f[4], "url")) && identical(member(f[4], "url"), task_url(f[0])) &&
            is_arr(f[5])) {
            // submit_result writes cross_origin_approved from the flag, not from the map. Without
            // this line an approval given in the earlier attempt would be sent as false.
            set_flag(f[0], WR_CROSS_ORIGIN, identical(member(f[5], "cross_origin_approved"), boolean(true)));
            submit_result(f[0], f[5]);
            return f.leave(null());
        }
    }
    // WR_STARTED is still 0 here, so tick does not replace this notice with its slow-load hint,
    // and the user can skip the page.
    if (!truthy(call_static("WebView", "isAvailable", {}))) {
        notice(f[0], "当前设备没有可用的网页运行时。请安装浏览器运行时，或跳过并上传文档。");
        return f.leave(null());
    }
    method(f[0], "navigate", {get(f[0], WR_URL)});
    return f.leave(null());
}

Pval web_reference_navigate(Pval self, Pval address, Pval approved) {
    // 0 self, 1 address, 2 message
    Frame<3> f;
    f.enter_with({self, address});
    if (disposed(f[0])) return f.leave(null());
    Try t;
    // A forbidden address leaves the task as it was, with the page, the flags and WR_URL
    // unchanged; just the policy's message is shown.
    TAVUN_TRY(t) {
        policy_url(f[1]);
        t.close();
    } else {
        f[2] = t.caught();
        f[2] = strval(tavun_exception_get_message(f[2]));
        notice(f[0], f[2]);
        return f.leave(null());
    }
    // Stands before the first change of state, so a call during a check or a delivery has no
    // effect at all instead of leaving half of it reset.
    if (type_of(get(f[0], WR_DNS)) != TAVUN_T_NULL || flag(f[0], WR_BUSY)) return f.leave(null());
    put(f[0], WR_URL, f[1]);
    put(f[0], WR_STARTED, integer(now()));
    set_flag(f[0], WR_LOADED, false);
    // The hash and the count belong to the page being left; kept, they could make the first read
    // of the new page look settled.
    put(f[0], WR_LAST_HASH, str(""));
    put(f[0], WR_STABLE, integer(0));
    // A read of the browser being replaced never answers.
    set_flag(f[0], WR_READING, false);
    // The old page goes before the new address is checked. A new browser is made only by
    // take_check, after the check has passed.
    close_browser(f[0]);
    notice(f[0], "检查网页地址…");
    // Only a literal true approves; a missing argument or any other value does not.
    const bool yes = identical(approved, boolean(true));
    set_flag(f[0], WR_NETWORK_APPROVED, yes);
    set_flag(f[0], WR_RECHECK, false);
    spawn_check(f[0], f[1], yes);
    return f.leave(null());
}

Pval web_reference_browser(Pval self) {
    // 0 self, 1 generation, 2 options, 3 web
    Frame<4> f;
    f.enter_with({self});
    // Raised before the closures are made, so they carry the new number and those of the previous
    // browser stop matching.
    f[1] = integer(intval(get(f[0], WR_GENERATION)) + 1);
    put(f[0], WR_GENERATION, f[1]);
    // Every request of the browser goes through a proxy of its own that
    // connects only to checked addresses: the page at those its check
    // allowed, everything else at public ones.
    const std::string proxy = start_proxy(f[0]);
    if (proxy.empty()) {
        // No browser is made without its proxy, as its requests would then go out unfiltered. A
        // retry comes back here after another check.
        set_flag(f[0], WR_MANUAL, true);
        notice(f[0], "网页读取环境无法启动，请重试或跳过");
        return f.leave(null());
    }
    f[2] = tavun_new_array();
    f[2] = tavun_array_set(f[2], str("devTools"), boolean(false));
    f[2] = tavun_array_set(f[2], str("contextMenu"), boolean(false));
    f[2] = tavun_array_set(f[2], str("ephemeral"), boolean(true));
    f[2] = tavun_array_set(f[2], str("publicOnly"), boolean(true));
    f[2] = tavun_array_set(f[2], str("proxy"), str(proxy));
    // Starts on a blank page so that the handlers are attached before the real address is asked
    // for by the last call.
    f[3] = halvex::ui::make_widget("WebView", {str("about:blank"), f[2]});
    put(f[0], WR_WEB, f[3]);
    wcall(f[3], "setFlex", {integer(1)});
    wcall(f[3], "setId", {str("web-reference-browser")});
    wcall(get(f[0], WR_PAGE), "add", {f[3]});
    wcall(f[3], "onNavigate", {closure(ON_NAVIGATE, {f[0], f[1]})});
    wcall(f[3], "onLoad", {closure(ON_LOAD, {f[0], f[1]})});
    wcall(f[3], "onError", {closure(ON_ERROR, {f[0], f[1]})});
    wcall(f[3], "navigate", {get(f[0], WR_URL)});
    return f.leave(null());
}

// The method that calls by name arrive at; web_reference_start uses submit_result directly.
Pval web_reference_submit(Pval self, Pval result) {
    submit_result(self, result);
    return null();
}

namespace {

// submit: every delivery, a cached result's among them, under a new key.
void submit_result(Pval self, Pval result) {
    // 0 self, 1 result, 2 final url, 3 record, 4 text, 5 tmp, 6 key
    Frame<7> f;
    f.enter_with({self, result});
    if (disposed(f[0])) return f.leave();
    // The map is the caller's: it is written as a copy of its own.
    f[1] = is_arr(f[1]) ? tavun_share(f[1]) : tavun_new_array();
    // Results made without a page, such as a skipped one, have no final address and get the
    // current one.
    f[2] = member(f[1], "final_url");
    f[2] = present(f[2]) ? strval(f[2]) : get(f[0], WR_URL);
    f[1] = tavun_array_set_cow(f[1], str("final_url"), policy_reference_url(f[2]));
    // Overwrites whatever the map says, so the flag decides. This and the address also mean the
    // stored map is never empty, which tick relies on to see it as pending.
    f[1] = tavun_array_set_cow(f[1], str("cross_origin_approved"), boolean(flag(f[0], WR_CROSS_ORIGIN)));
    // The result is encoded before anything is recorded: a map that cannot
    // be encoded leaves the state as it was and tells the user.
    f[6] = new_key();
    f[3] = tavun_new_array();
    // The address of the task, not the page's. After an agreed change of site the two differ, and
    // web_reference_start compares with the task's.
    f[3] = tavun_array_set(f[3], str("url"), task_url(f[0]));
    f[3] = tavun_array_set(f[3], str("result"), tavun_share(f[1]));
    f[4] = tavun_fn_json_encode(f[3], integer(0), absent());
    if (!is_str(f[4])) {
        set_flag(f[0], WR_BUSY, false);
        set_flag(f[0], WR_MANUAL, true);
        notice(f[0], "网页内容无法编码，请重试或跳过");
        return f.leave();
    }
    put(f[0], WR_UPLOAD_RESULT, tavun_share(f[1]));
    // Kept for the repeats: sendResult uses this key each time until another submit sets a new
    // one.
    put(f[0], WR_SUBMIT_KEY, f[6]);
    f[5] = cat({bytes(get(f[0], WR_RESULT_FILE)), ".tmp"});
    tavun_silence_begin();
    // The temporary file is made readable by its owner alone before any
    // byte is written to it.
    Pval written = tavun_file_put_contents(f[5], str(""), absent());
    tavun_silence_end(written);
    // The cache is an extra. If the temporary file cannot be made, the result is still sent and
    // just cannot be picked up by a later attempt.
    if (truthy(tavun_is_file(f[5]))) {
        tavun_silence_begin();
        tavun_silence_end(tavun_fn_chmod(f[5], integer(0600)));
        tavun_silence_begin();
        written = tavun_silence_end(tavun_file_put_contents(f[5], f[4], absent()));
        // Only a write of the full length is renamed into place, so the final name does not come
        // to hold half a result; a short write is removed.
        if (is_int(written) && int_of(written) == static_cast<int64_t>(bytes(f[4]).size())) {
            tavun_silence_begin();
            tavun_silence_end(tavun_fn_rename(f[5], get(f[0], WR_RESULT_FILE), absent()));
        } else {
            quiet_unlink(f[5]);
        }
    }
    // The page is no longer needed once its result is stored, and with the loaded flag cleared
    // tick has nothing left to read.
    close_browser(f[0]);
    set_flag(f[0], WR_LOADED, false);
    method(f[0], "sendResult");
    f.leave();
}

}  // namespace

Pval web_reference_send_result(Pval self) {
    // 0 self, 1 body
    Frame<2> f;
    f.enter_with({self});
    if (disposed(f[0])) return f.leave(null());
    // Stays set until delivered runs, so tick does not send the same result twice at once.
    set_flag(f[0], WR_BUSY, true);
    notice(f[0], "正在提交网页参考…");
    f[1] = tavun_new_array();
    f[1] = tavun_array_set(f[1], str("lease_token"), tavun_share(member(get(f[0], WR_TASK), "lease_token")));
    // The stored map is sent, not the cached file, so a failed cache write does not matter to the
    // delivery.
    f[1] = tavun_array_set(f[1], str("result"), tavun_share(get(f[0], WR_UPLOAD_RESULT)));
    method(get(f[0], WR_API), "request",
                {str("POST"), task_path(f[0], "/result"), f[1], closure(DELIVERED, {f[0]}), get(f[0], WR_SUBMIT_KEY)});
    return f.leave(null());
}

// The caller has to run this again and again; it drives every timed step and returns early on a
// disposed task. In order: the finished address check, the heartbeat, a result waiting to be sent,
// then a read or the slow-load hint.
Pval web_reference_tick(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    if (disposed(f[0])) return f.leave(null());
    take_check(f[0]);
    // The outcome of the check can call into dialogs and widgets, so the task may have ended by
    // now.
    if (disposed(f[0])) return f.leave(null());
    const int64_t t = now();
    if (t >= intval(get(f[0], WR_HEARTBEAT_AT))) {
        // Moved on before the request is made, so a slow reply does not lead to a beat on every
        // tick. A beat at t = 100 is followed by one at 125 or the first tick after it.
        put(f[0], WR_HEARTBEAT_AT, integer(t + 25));
        f[1] = pair("lease_token", tavun_share(member(get(f[0], WR_TASK), "lease_token")));
        method(get(f[0], WR_API), "request",
                    {str("POST"), task_path(f[0], "/heartbeat"), f[1], closure(HEARTBEAT, {f[0]}), new_key()});
        if (disposed(f[0])) return f.leave(null());
    }
    const bool pending = is_arr(get(f[0], WR_UPLOAD_RESULT)) && tavun_array_iter_len(get(f[0], WR_UPLOAD_RESULT)) > 0;
    // A pending result goes before any reading. WR_POLL_AT is the wait that delivered sets after a
    // failure.
    if (pending && !flag(f[0], WR_BUSY) && t >= intval(get(f[0], WR_POLL_AT))) {
        method(f[0], "sendResult");
        return f.leave(null());
    }
    if (flag(f[0], WR_LOADED)) {
        if (!flag(f[0], WR_MANUAL) && !flag(f[0], WR_BUSY) && !flag(f[0], WR_READING) &&
            t >= intval(get(f[0], WR_POLL_AT))) {
            // Set before the read, which spaces automatic reads at least a second apart, and so
            // also the repeats that read_reply counts.
            put(f[0], WR_POLL_AT, integer(t + 1));
            method(f[0], "extract");
        }
    } else if (!pending && intval(get(f[0], WR_STARTED)) > 0 && t - intval(get(f[0], WR_STARTED)) > 45) {
        // A page not loaded 45 s after it was asked for, whatever held it
        // up (a slow or failed name check, a load that failed or hangs),
        // is read by hand. The hint belongs to a page, not to a result on
        // its way.
        set_flag(f[0], WR_MANUAL, true);
        notice(f[0], "页面加载较慢。可等待后点击读取当前页面，或重试。");
    }
    return f.leave(null());
}

Pval web_reference_extract(Pval self) {
    // 0 self, 1 generation, 2 script
    Frame<3> f;
    f.enter_with({self});
    // Does nothing without a browser or while a read or a delivery is open, so the button and tick
    // may both call it freely.
    if (!present(get(f[0], WR_WEB)) || disposed(f[0]) || flag(f[0], WR_READING) ||
        flag(f[0], WR_BUSY))
        return f.leave(null());
    set_flag(f[0], WR_READING, true);
    // Bound to the reply, so a read answered after the browser was replaced is dropped.
    f[1] = get(f[0], WR_GENERATION);
    f[2] = argument(f[0], "purpose");
    const bool design = is_str(f[2]) && bytes(f[2]) == "design_reference";
    f[2] = extractor_script(integer(intval(argument(f[0], "offset"))), boolean(design));
    wcall(get(f[0], WR_WEB), "evaluate", {f[2], closure(READ_REPLY, {f[0], f[1]})});
    return f.leave(null());
}

// The page's links with every secret-looking query or fragment value
// replaced, by the same rule as the read address (the page script's own
// redaction is a first pass only).
Pval redacted_links(Pval links) {
    // 0 links, 1 out, 2 entry, 3 url
    Frame<4> f;
    // Anything but an array gives an empty list, and an entry without a text address is kept
    // unchanged.
    f.enter_with({links, tavun_new_array()});
    const uint64_t n = is_arr(f[0]) ? tavun_array_iter_len(f[0]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[2] = tavun_share(tavun_array_iter_val(f[0], i));
        f[3] = member(f[2], "url");
        if (is_arr(f[2]) && is_str(f[3])) f[2] = tavun_array_set_cow(f[2], str("url"), policy_reference_url(f[3]));
        f[1] = tavun_array_push(f[1], f[2]);
    }
    return f.leave(f[1]);
}

// Turns the record of a read into the result map and either submits it or starts the screenshot.
// That path runs through masked, shot and uploaded, each started by the reply to the one before,
// and stays busy all the way to submit.
Pval web_reference_capture(Pval self, Pval record) {
    // 0 self, 1 record, 2 result, 3 text, 4 meta, 5 purpose
    Frame<6> f;
    f.enter_with({self, record});
    if (disposed(f[0])) return f.leave(null());
    set_flag(f[0], WR_BUSY, true);
    f[4] = tavun_new_array();
    f[4] = tavun_array_set(f[4], str("links"), redacted_links(member(f[1], "links")));
    for (const char* k : {"layout", "viewport"}) {
        // A missing part becomes an empty value, so the appended data has the same keys for each
        // page.
        Pval v = member(f[1], k);
        f[4] = tavun_array_set(f[4], str(k), present(v) ? tavun_share(v) : tavun_new_array());
    }
    {
        Pval v = member(f[1], "captured_at");
        f[4] = tavun_array_set(f[4], str("captured_at"), present(v) ? tavun_share(v) : str(""));
    }
    f[4] = tavun_fn_json_encode(f[4], integer(256), absent());
    f[5] = strval(member(f[1], "text"));
    // If the link and layout data cannot be encoded, the heading is followed by nothing and the
    // page text is still sent.
    f[3] = cat({bytes(f[5]), "\n\n网页链接与布局（外部资料）:\n", is_str(f[4]) ? bytes(f[4]) : ""});
    // Cuts by bytes but not inside a character. The appended data stands last and is lost first:
    // 16000 characters of three bytes take 48000 bytes, which leaves 77000 for the heading and the
    // data.
    f[3] = tavun_fn_mb_strcut(f[3], integer(0), integer(MAX_TEXT));
    f[2] = tavun_new_array();
    f[2] = tavun_array_set(f[2], str("status"), str("ok"));
    f[2] = tavun_array_set(f[2], str("text"), f[3]);
    {
        Pval v = member(f[1], "title");
        f[2] = tavun_array_set(f[2], str("title"), present(v) ? tavun_share(v) : str(""));
        v = member(f[1], "final_url");
        f[2] = tavun_array_set(f[2], str("final_url"), present(v) ? tavun_share(v) : get(f[0], WR_URL));
    }
    f[2] = tavun_array_set(f[2], str("truncated"), boolean(truthy(member(f[1], "truncated"))));
    f[2] = tavun_array_set(f[2], str("next_offset"), integer(intval(member(f[1], "next_offset"))));
    f[2] = tavun_array_set(f[2], str("cross_origin_approved"), boolean(flag(f[0], WR_CROSS_ORIGIN)));
    f[5] = argument(f[0], "purpose");
    // A screenshot needs both the design purpose and capture_images set to a literal true;
    // otherwise the text goes out alone.
    if (!(is_str(f[5]) && bytes(f[5]) == "design_reference") ||
        !identical(argument(f[0], "capture_images"), boolean(true))) {
        // Released before submit, which sets it again when it sends; if the result cannot be
        // encoded, the task is then free for a retry.
        set_flag(f[0], WR_BUSY, false);
        method(f[0], "submit", {f[2]});
        return f.leave(null());
    }
    notice(f[0], "正在截取当前页面…");
    // Kept in its slot so that dispose can delete the picture however the task ends.
    put(f[0], WR_IMAGE_FILE, data_file(f[0], "/web-", ".png"));
    // The capture writes into a file that only its owner can read.
    f[5] = get(f[0], WR_IMAGE_FILE);
    tavun_silence_begin();
    tavun_silence_end(tavun_file_put_contents(f[5], str(""), absent()));
    tavun_silence_begin();
    tavun_silence_end(tavun_fn_chmod(f[5], integer(0600)));
    f[5] = get(f[0], WR_GENERATION);
    wcall(get(f[0], WR_WEB), "evaluate", {extractor_mask_script(), closure(MASKED, {f[0], f[2], f[5]})});
    return f.leave(null());
}

// A second call returns at the first test, so the several ways to end a task may overlap. The flag
// is set before the cleanup, so whatever the cleanup calls back finds the task ended. An address
// check still running is not waited for, and the cached result file stays.
Pval web_reference_dispose(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    if (disposed(f[0])) return f.leave(null());
    set_flag(f[0], WR_DISPOSED, true);
    if (truthy(tavun_fn_method_exists(str(MOBILE_BACK), str("panel"))))
        call_static(MOBILE_BACK, "panel", {str("web-reference"), null()});
    put(f[0], WR_GENERATION, integer(intval(get(f[0], WR_GENERATION)) + 1));
    close_browser(f[0]);
    if (!bytes(get(f[0], WR_IMAGE_FILE)).empty()) quiet_unlink(get(f[0], WR_IMAGE_FILE));
    put(f[0], WR_UPLOAD_RESULT, tavun_new_array());
    return f.leave(null());
}

// Reads the state without changing it; the message is the text the notice shows now, or empty
// before web_reference_start has made one.
Pval web_reference_diagnostics(Pval self) {
    // 0 self, 1 record, 2 notice
    Frame<3> f;
    f.enter_with({self});
    f[1] = tavun_new_array();
    f[1] = tavun_array_set(f[1], str("loaded"), boolean(flag(f[0], WR_LOADED)));
    f[1] = tavun_array_set(f[1], str("reading"), boolean(flag(f[0], WR_READING)));
    f[1] = tavun_array_set(f[1], str("busy"), boolean(flag(f[0], WR_BUSY)));
    f[1] = tavun_array_set(f[1], str("manual"), boolean(flag(f[0], WR_MANUAL)));
    f[1] = tavun_array_set(f[1], str("disposed"), boolean(flag(f[0], WR_DISPOSED)));
    f[1] = tavun_array_set(f[1], str("stable"), integer(intval(get(f[0], WR_STABLE))));
    f[1] = tavun_array_set(f[1], str("dns_pending"), boolean(type_of(get(f[0], WR_DNS)) != TAVUN_T_NULL));
    f[2] = get(f[0], WR_NOTICE);
    f[2] = present(f[2]) ? strval(wcall(f[2], "getText", {})) : str("");
    f[1] = tavun_array_set(f[1], str("message"), f[2]);
    return f.leave(f[1]);
}

Pval web_reference_clear_local(Pval config) {
    // 0 config, 1 list, 2 path, 3 base
    Frame<4> f;
    f.enter_with({config});
    // The pattern is wider than what may go: it also matches the screenshots, such as
    // "web-ab12.png". cached_file_name decides what is deleted.
    f[1] = strval(halvex::app::prop(f[0], "dataDirectory"));
    f[1] = cat({bytes(f[1]), "/web-*"});
    tavun_silence_begin();
    f[1] = tavun_silence_end(tavun_fn_glob(f[1], absent()));
    if (!is_arr(f[1])) return f.leave(null());
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = tavun_array_iter_val(f[1], i);
        if (!is_str(f[2]) || !truthy(tavun_is_file(f[2]))) continue;
        const std::string_view p = bytes(f[2]);
        // Takes the part after the last slash, or the whole path if it has none:
        // "/data/web-result-ab.json" gives "web-result-ab.json".
        const std::string_view base = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
        if (!cached_file_name(base)) continue;
        quiet_unlink(f[2]);
    }
    return f.leave(null());
}

bool cached_file_name(std::string_view base) {
    // "/^web-result-[A-Za-z0-9_-]+\.json(?:\.tmp)?$/D": a cached result and
    // its .tmp twin, nothing else.
    if (!base.starts_with("web-result-")) return false;
    // 11 is the length of "web-result-"; 9 and 5 below are those of ".json.tmp" and ".json".
    // "web-result-ab_1.json.tmp" leaves "ab_1".
    std::string_view id = base.substr(11);
    if (id.ends_with(".json.tmp")) id.remove_suffix(9);
    else if (id.ends_with(".json")) id.remove_suffix(5);
    else return false;
    // Refuses "web-result-.json", whose id is empty, and "web-result-a.json.json", whose id
    // "a.json" contains a dot.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Pval web_reference_new(Pval api, Pval config, Pval task, Pval show, Pval done_fn) {
    Frame<6> f;
    f.enter_with({api, config, task, show, done_fn});
    // Hands over the first five slots as the argument list, so their order must be that of
    // web_reference_construct after `self`.
    f[5] = tavun_new_dyn(str(CLASS_NAME), &f[0], 5);
    return f.leave(f[5]);
}

// The span refers to a table that lives as long as the program, so callers may keep it.
std::span<const ClassRow> web_reference_classes() { return CLASSES; }

void register_web_reference() {
    halvex::app::register_classes(CLASSES);
    using tavun::compiled::register_function;
    // Each count is the caller's arguments plus the bound ones: on_load has 4 for ok, page, self
    // and generation. A value added to a closure needs its function's parameter and its count here
    // changed with it.
    register_function(BACK, back, 1);
    register_function(SKIP, skip, 1);
    register_function(READ_CURRENT, read_current, 1);
    register_function(RETRY, retry, 1);
    register_function(ON_NAVIGATE, on_navigate, 3);
    register_function(ON_LOAD, on_load, 4);
    register_function(ON_ERROR, on_error, 3);
    register_function(CROSS_SITE, cross_site, 4);
    register_function(NETWORK_OK, network_ok, 3);
    register_function(HEARTBEAT, heartbeat, 2);
    register_function(DELIVERED, delivered, 2);
    register_function(READ_REPLY, read_reply, 3);
    register_function(READ_CONFIRM, read_confirm, 3);
    register_function(MASKED, masked, 4);
    register_function(SHOT, shot, 4);
    register_function(UPLOADED, uploaded, 3);
    register_function(NOTHING, nothing, 1);
    register_function(DNS_BODY, dns_body, 1);
}

}  // namespace halvex::market
