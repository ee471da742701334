// request: what a served script sees of its request on the calling thread.
//
// The state of one request (cookies, uploads, the raw body behind
// php://input), the multipart reader that turns a form body into fields and
// uploaded files, the header and cookie built-ins that edit the response
// (http::context()), and file sessions. The runner (src/http/runner.cpp)
// parses a multipart body, calls begin before the script and end after it;
// end writes the session back, deletes the uploads the script did not move
// and nulls the five request-owned superglobals.
//
// Everything is per thread: each worker has its own request, session and
// response record, so nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace tavun::request {

// One uploaded file part (field name as sent, brackets included; the
// client's file name reduced to its last path segment; error 0 stored, 4 no
// file, 7 not written).
using Upload = runtime::UploadedFile;

inline constexpr int64_t UPLOAD_OK = 0;
inline constexpr int64_t UPLOAD_NO_FILE = 4;
inline constexpr int64_t UPLOAD_CANT_WRITE = 7;

struct State {
    std::vector<std::pair<std::string, std::string>> cookies;  // decoded, header order, duplicates kept
    std::vector<Upload> uploads;
    std::vector<std::string> upload_paths;  // deleted at the end of the request
    std::string body;
    bool active = false;
};

// The pairs of a Cookie header: split at ";", each piece trimmed of Unicode
// white space, pieces without "=" skipped, name and value form-decoded.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);

// Replaces the thread's state (the earlier request's files are left alone).
void begin(std::optional<std::string_view> cookie_header, std::vector<Upload> uploads, std::string_view body);
// Ends the request: writes the session back, forgets the state, deletes the
// remaining uploads, resets the session and nulls the five slots. A script
// exception raised while the session was serialized is returned (it is
// the runner's to report); the rest of the end still happens.
std::optional<Pval> end();
const State& current();
// A copy of the body (empty outside a request): php://input.
std::string input();
// The slot of a request-owned superglobal by its exact name without "$"
// ("_SESSION", "_COOKIE", "_FILES", "_REQUEST", "_ENV"); null otherwise or
// without a registered slot routine.
Pval* superglobal(std::string_view name);

// ---- random tokens (random.cpp) ----

// n characters of "0123456789abcdefghijklmnopqrstuv", one per byte of the
// system's random source (its low five bits). Raises (errors::Raise,
// "Exception") when the source fails: there is no weaker fallback.
std::string random_token(size_t n);

// ---- multipart bodies (multipart.cpp) ----

// One part of a multipart body as sent.
struct Part {
    std::string name;                      // the name= parameter; empty: none
    std::optional<std::string> file_name;  // the filename= parameter as sent
    std::string content_type;              // trimmed; empty when none
    std::string_view content;              // into the body
};
// The boundary parameter ("boundary=" exact case, at least one character,
// quotes stripped), or none.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// The parts of a body in order; what cannot be read is skipped.
std::vector<Part> split_multipart(std::string_view body, std::string_view content_type);
// The file name's last path segment (after the last "/" or "\").
std::string last_path_segment(std::string_view name);

struct Multipart {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<Upload> uploads;
};
// Fields and uploads; file parts are stored in new temporary files.
Multipart parse_multipart(std::string_view body, std::string_view content_type);
// A new file in `dir` named "php" + 12 random characters + ".tmp", created
// exclusively (no link followed) at mode 0600 and holding `content`; a name
// taken already is drawn again. The path, or none (the path that failed is
// still given in `tried`).
std::optional<std::string> store_upload(std::string_view dir, std::string_view content, std::string& tried);
// The directory uploads are stored in (the system temporary directory).
std::string upload_dir();

// Removes a path from the request's upload paths, so that the end of the
// request leaves the moved file alone.
void forget_upload_path(std::string_view path);
Pval is_uploaded_file_value(Pval path);
Pval move_uploaded_file_value(Pval from, Pval to);

// ---- response headers and cookies (headers.cpp) ----

// The attributes of one Set-Cookie line.
struct CookieAttributes {
    std::string name;
    std::string value;
    bool raw = false;
    int64_t expires = 0;  // 0: a session cookie
    std::string path;
    std::string domain;
    bool secure = false;
    bool httponly = false;
    std::string samesite;
};
// The Set-Cookie value of the attributes (no check made).
std::string set_cookie_header(const CookieAttributes& c);
// Appends ("Set-Cookie", set_cookie_header(c)); false, with PHP's warning
// and nothing added, when a line break or a NUL would be in the line.
bool add_set_cookie(const CookieAttributes& c);
// Removes every header named `name` (ASCII case ignored).
void remove_headers(std::string_view name);
bool has_header(std::string_view name);
// One header line: "name: value" (replace, the Location rule) or a status
// line; the one-argument form applies neither the Location rule nor a code.
// False, with PHP's warning and nothing done, for a line that holds a line
// break or a NUL once its trailing white space is cut.
bool header_line(std::string_view line, bool replace, bool location_rule);
// Whether a status may be set: 100 to 999.
inline bool valid_status(int64_t s) { return s >= 100 && s <= 999; }

Pval header_value(Pval line, Pval replace, Pval code);
Pval header_remove_value(Pval name);
Pval headers_list_value();
Pval headers_sent_value();
Pval setcookie_value(Pval name, Pval value, Pval expires, Pval path, Pval domain, Pval secure, Pval httponly);
Pval setrawcookie_value(Pval name, Pval value, Pval expires, Pval path, Pval domain, Pval secure, Pval httponly);
Pval http_response_code_value(Pval code);

// The element of an option array under a string key, unless missing or null.
std::optional<Pval> array_field(Pval options, std::string_view key);
bool bool_option(Pval options, std::string_view key);

// ---- sessions (session.cpp) ----

struct CookieParams {
    std::string path = "/";
    std::string domain;
    std::string samesite;
    int64_t lifetime = 0;
    bool secure = false;
    bool httponly = false;
};

struct SessionState {
    std::string id;
    std::string name;       // empty: "PHPSESSID"
    std::string save_path;  // empty: the default directory
    CookieParams cookie;
    bool active = false;
};
SessionState& session();

// Whether an id may name a session file: 1 to 256 characters of A-Z, a-z,
// 0-9, "," and "-".
bool valid_session_id(std::string_view id);
std::string session_name();
// The session directory, made (mode 0700) when missing. The default one
// (no save path, no TAVUN_SESSION_DIR) is checked too: a real directory of
// the process's user with no rights for anyone else, else the reason as
// text; a named one is used as it is.
// Under a sandbox a directory the script named is reached by its walked
// descriptor: `path` is then /proc/self/fd/N, which the kernel enters as
// that very directory while `held` keeps the descriptor open, and `shown`
// is the directory as named (for texts and for the sweeping thread).
struct SessionDir {
    std::string path;
    std::optional<std::string> refusal;
    std::string shown;
    std::shared_ptr<const int> held;
};
SessionDir session_dir();
// The content of a session file for an array of values (key "|" value...);
// raises what serialization raises.
std::string encode_session(Pval session);
// The array a session file's content gives (the elements before a fault).
Pval decode_session(std::string_view content);
// The write-back: false when no session is active or the write failed (with
// a warning naming `function`); a script exception while serializing is
// rethrown after the session was closed.
bool write_session(std::string_view function);
// Resets the id and the active flag (the end of a request).
void reset_session();
// Tells the superglobal filling whether a session is active.
void note_session_active(bool active);
// Asks for the removal of the stale files ("sess_" files last changed more
// than 1,440 s ago) of a session directory, which the sweeping thread does
// (session_sweep.cpp); a directory already waiting or being swept is not
// asked for again. For tests: whether the thread may begin a walk, and a
// wait until no walk is under way and none may begin. With `held` (the
// directory's walked descriptor, see SessionDir) the thread walks that very
// directory, never `dir` looked up by name again.
void sweep_stale_sessions(const std::string& dir, std::shared_ptr<const int> held = {});
void hold_session_sweeps(bool held);
void wait_for_session_sweeps();

Pval session_start_value();
Pval session_id_value(Pval id);
Pval session_name_value(Pval name);
Pval session_save_path_value(Pval path);
Pval session_get_cookie_params_value();
Pval session_set_cookie_params_value(Pval lifetime_or_options, Pval path, Pval domain, Pval secure, Pval httponly);
Pval session_regenerate_id_value(Pval delete_old);
Pval session_destroy_value();
Pval session_unset_value();
Pval session_abort_value();
Pval session_write_close_value();
Pval session_commit_value();
Pval session_status_value();

}  // namespace tavun::request
