// The request module's per-thread state: cookies, uploads, the body and the
// request-owned superglobal slots.
#include "request/request.h"
#include "value/utf8.h"

#include <unistd.h>

#include <cstring>

#include "datetime/datetime.h"
#include "errors/errors.h"
#include "stdlib_str/url.h"
#include "support/script_local.h"

namespace tavun::request {

namespace {
const support::ScriptLocal<State> t_state;
// The runtime's view of the session (it nulls $_SESSION unless one is
// active) and of the cookies and uploads $_COOKIE and $_FILES are made of:
// the script thread's, as the runtime's pointer to it is, so a session a
// fiber starts is the one the thread's superglobals see.
struct RuntimeSession {
    runtime::SessionState state{true, false};
};
const support::ScriptLocal<RuntimeSession> t_runtime_session;
}  // namespace

std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        size_t semi = header.find(';');
        std::string_view piece = value::utf8::trim_white_space(header.substr(0, semi));
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos)
            out.emplace_back(stdlib_str::url_decode(piece.substr(0, eq), true),
                             stdlib_str::url_decode(piece.substr(eq + 1), true));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return out;
}

void begin(std::optional<std::string_view> cookie_header, std::vector<Upload> uploads, std::string_view body) {
    State s;
    if (cookie_header) s.cookies = parse_cookie_header(*cookie_header);
    // Only stored files count as uploaded: a failed store's tried name was
    // removed again, and a file someone else makes there later must neither
    // pass is_uploaded_file nor be deleted at the request's end.
    for (const Upload& u : uploads)
        if (u.error == UPLOAD_OK && !u.tmp_path.empty()) s.upload_paths.push_back(u.tmp_path);
    s.uploads = std::move(uploads);
    s.body.assign(body);
    s.active = true;
    (*t_state) = std::move(s);
    runtime::set_session_state(&t_runtime_session->state);
    t_runtime_session->state.active = session().active;
}

std::optional<Pval> end() {
    std::optional<Pval> thrown;
    try {
        write_session("");
    } catch (const errors::Raise& r) {
        thrown = r.has_thrown() ? r.thrown() : Pval{0, TAVUN_T_NULL};
        if (!r.has_thrown()) thrown = value::from_str(r.class_name() + ": " + r.message());
    }
    State old = std::move(*t_state);
    (*t_state) = State{};
    for (const std::string& p : old.upload_paths) ::unlink(p.c_str());
    reset_session();
    for (uint32_t i = 0; i < runtime::SG_COUNT; i++)
        if (Pval* slot = runtime::superglobal_slot(i)) *slot = Pval{0, TAVUN_T_NULL};
    return thrown;
}

const State& current() { return (*t_state); }

std::string input() { return t_state->body; }

void forget_upload_path(std::string_view path) {
    std::erase(t_state->upload_paths, path);
}

Pval* superglobal(std::string_view name) {
    static constexpr std::string_view NAMES[runtime::SG_COUNT] = {"_SESSION", "_COOKIE", "_FILES", "_REQUEST",
                                                                  "_ENV"};
    for (uint32_t i = 0; i < runtime::SG_COUNT; i++)
        if (name == NAMES[i]) return runtime::superglobal_slot(i);
    return nullptr;
}

// Called by the session functions whenever the active flag changes, so that
// the superglobal filling sees it.
void note_session_active(bool active) { t_runtime_session->state.active = active; }

}  // namespace tavun::request
