// The applet host functions of the disabled host (see applet.h).
#include "applet/applet.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "builtins/json/json.h"
#include "callable/callable.h"
#include "errors/errors.h"
#include "gc/roots.h"
#include "httpc/transport.h"
#include "persist/persist.h"
#include "support/env.h"
#include "support/script_local.h"
#include "value/array.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::applet {

namespace {
// One handler for the whole process, unlike the two per-thread slots below. While it is null,
// message_chunk goes straight to the thread's callback.
std::atomic<PageMessageHandler> g_page_message{nullptr};
// The script thread's message in progress and its message callback: a
// callback a fiber sets is its thread's, which receives the messages.
struct Callback {
    // Null means no callback is set. message_chunk and publish_roots both test for a type code
    // above null before they use it.
    Pval value{0, TAVUN_T_NULL};
};
const support::ScriptLocal<std::string> t_message;
const support::ScriptLocal<Callback> t_callback;
}  // namespace

Pval serve(const Pval*, uint32_t) {
    TavunArray a = TavunArray::with_capacity(1);
    a.append_entry(value::from_str("error"), value::from_str(DISABLED_TEXT));
    return value::from_array(a);
}

Pval storage(const Pval*, uint32_t) { return value::null(); }

Pval post(const Pval*, uint32_t) { return value::boolean(false); }

Pval on_message(Pval callback) {
    // Read before the slot is overwritten, so the caller gets back the callback that was in force.
    // A value whose type code is not above null clears the slot, which is how a script removes its
    // callback.
    Pval previous = t_callback->value;
    t_callback->value = type_code(callback) > TAVUN_T_NULL ? persist::persist_value(callback) : value::null();
    return previous;
}

std::string host_os() {
    std::optional<std::string> v = support::env_get("TAVUN_HOST_OS");
    if (v && !v->empty() && value::utf8::is_valid(*v)) return *v;
    return "browser";
}

int64_t process_id() { return static_cast<int64_t>(::getpid()); }

std::string temp_dir() {
    std::optional<std::string> t = support::env_get("TMPDIR");
    // An empty TMPDIR counts as unset and gives "/tmp".
    return t && !t->empty() ? *t : std::string("/tmp");
}

int reset_try_stack() {
    if (errors::TryReset r = errors::try_reset()) r();
    return 0;
}

void message_chunk(std::string_view bytes, bool last) {
    t_message->append(bytes);
    if (!last) return;
    std::string whole;
    // The buffer is emptied before any handler or callback runs. If one of them leads to another
    // message on this thread, its chunks start from an empty buffer instead of being appended to
    // this message.
    whole.swap(*t_message);
    Pval decoded = builtins::json_decode_short(value::from_str(whole), value::boolean(true));
    // The acquire load pairs with the release store in set_page_message_handler, so whatever the
    // storing thread wrote before it is visible here.
    if (PageMessageHandler page = g_page_message.load(std::memory_order_acquire); page && page(decoded)) return;
    Pval cb = t_callback->value;
    if (type_code(cb) > TAVUN_T_NULL) callable::invoke(cb, &decoded, 1);
}

void set_page_message_handler(PageMessageHandler handler) {
    g_page_message.store(handler, std::memory_order_release);
}

namespace disabled {

bool is_proxy_path(std::string_view path) { return path == "__http" || path.starts_with("__http?"); }

std::string proxy_request(std::string_view) {
    return httpc::encode_response(httpc::Result(httpc::HttpError{std::string(DISABLED_TEXT), 7}));
}

}  // namespace disabled

void publish_roots(gc::PublishedRoots& out) {
    // Found, never made: a publication may run while the thread ends.
    if (Callback* cb = t_callback.find(); cb && type_code(cb->value) > TAVUN_T_NULL) out.slot(&cb->value);
}

}  // namespace tavun::applet
