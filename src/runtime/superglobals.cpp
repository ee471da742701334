// The superglobal slots and their filling from the thread's request state.
#include <atomic>

#include "support/env.h"
#include "support/script_local.h"
#include "gc/roots.h"
#include "gc/startup.h"
#include "runtime/runtime.h"
#include "stdlib_str/url.h"
#include "value/array.h"


namespace tavun::runtime {

namespace {

// The script thread's: a fiber started in a request reads that request.
const support::ScriptLocal<const RequestState*> t_request;
const support::ScriptLocal<const SessionState*> t_session;

const RequestState* current_request() {
    const RequestState* const* r = t_request.find();
    return r ? *r : nullptr;
}

void store(uint32_t index, Pval v) {
    if (Pval* slot = superglobal_slot(index)) *slot = v;
}

// The $_FILES key of one of an upload's six entries: "doc" gives
// "doc[name]", "doc[]" gives "doc[name][]", "doc[a]" gives "doc[size][a]".
std::string files_key(std::string_view field, std::string_view entry) {
    size_t open = field.find('[');
    std::string key;
    std::string_view rest;
    if (open == std::string_view::npos || open == 0) {
        key = field;
    } else {
        key = field.substr(0, open);
        rest = field.substr(open);
    }
    key += '[';
    key += entry;
    key += ']';
    key += rest;
    return key;
}

void copy_entries(TavunArray& into, Pval source) {
    if (type_code(source) != TAVUN_T_ARRAY || !source.payload) return;
    for (const Entry& e : value::array_block(source)->entries) into.set(e.key, e.value);
}

}  // namespace

// The request's arrays are roots of the serving thread while it holds them.
void publish_request_arrays(gc::PublishedRoots& out) {
    if (const RequestState* r = current_request()) {
        out.pin(r->get);
        out.pin(r->post);
        out.pin(r->server);
    }
}

void set_request_state(const RequestState* state) { *t_request = state; }
const RequestState* request_state() { return current_request(); }
void set_session_state(const SessionState* state) { *t_session = state; }

Pval* superglobal_slot(uint32_t index) {
    TavunSuperglobalSlotFn a = gc::startup::registry().superglobal_slot.load(std::memory_order_acquire);
    return a ? a(index) : nullptr;
}

void init_superglobals() {
    const RequestState* req = current_request();

    TavunArray cookies = TavunArray::with_capacity(0);
    if (req)
        for (const Cookie& c : req->cookies) stdlib_str::query_set(cookies, c.name, value::from_str(c.value));
    store(SG_COOKIE, value::from_array(cookies));

    TavunArray files = TavunArray::with_capacity(0);
    if (req) {
        for (const UploadedFile& f : req->files) {
            stdlib_str::query_set(files, files_key(f.field, "name"), value::from_str(f.client_name));
            stdlib_str::query_set(files, files_key(f.field, "full_path"), value::from_str(f.client_name));
            stdlib_str::query_set(files, files_key(f.field, "type"), value::from_str(f.content_type));
            stdlib_str::query_set(files, files_key(f.field, "tmp_name"), value::from_str(f.tmp_path));
            stdlib_str::query_set(files, files_key(f.field, "error"), value::integer(f.error));
            stdlib_str::query_set(files, files_key(f.field, "size"), value::integer(f.size));
        }
    }
    store(SG_FILES, value::from_array(files));

    TavunArray request = TavunArray::with_capacity(0);
    if (req) {
        copy_entries(request, req->get);
        copy_entries(request, req->post);  // POST wins over GET
    }
    // The entries are now held twice: arrays among them are shared.
    for (Entry& e : request.entries)
        if (type_code(e.value) == TAVUN_T_ARRAY && e.value.payload) value::array_block(e.value)->shared = 1;
    store(SG_REQUEST, value::from_array(request));

    TavunArray env = TavunArray::with_capacity(0);
    // A copy taken under the environment lock (made again only when the
    // environment changed); entries without "=" are not variables.
    for (const auto& [k, v] : *support::env_assignments())
        env.set(value::from_str(k), value::from_str(v));
    store(SG_ENV, value::from_array(env));

    const SessionState* const* session = t_session.find();
    if (session && *session && (*session)->exists && !(*session)->active) store(SG_SESSION, value::null());
}

}  // namespace tavun::runtime
