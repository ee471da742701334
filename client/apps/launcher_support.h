// The launcher's own small helpers, shared by its source files: property
// and table access, records, notices, the clock and the private-file writer.
#pragma once

#include <string_view>

#include "app.h"
#include "launcher.h"
#include "std_lib.h"

namespace halvex::launcher::detail {

using namespace tavun::std_lib;

constexpr int64_t JSON_UNESCAPED_SLASHES = 0x40;
constexpr int64_t JSON_UNESCAPED_UNICODE = 0x100;
constexpr int64_t JSON_THROW_ON_ERROR = 0x400000;

using halvex::app::get;
using halvex::app::put;
inline bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }
inline Pval member(Pval array, std::string_view key) {
    return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent();
}
inline Pval member_or(Pval array, std::string_view key, Pval fallback) {
    Pval v = member(array, key);
    return present(v) ? v : fallback;
}
// `array` with `key` set to `value` (copy on write; the result is the
// array to keep).
inline Pval with(Pval array, std::string_view key, Pval value) {
    return tavun_array_set_cow(array, str(key), tavun_share(value));
}

// The launcher's tables (properties holding arrays keyed by application id).
bool table_has(Pval self, uint32_t slot, Pval key);
Pval table_get(Pval self, uint32_t slot, Pval key);
void table_set(Pval self, uint32_t slot, Pval key, Pval value);
void table_unset(Pval self, uint32_t slot, Pval key);
void table_push(Pval self, uint32_t slot, Pval value);

Pval config_of(Pval self);
bool mobile(Pval self);
Pval config_field(Pval self, std::string_view name);
// The API client's session token (a string).
Pval api_token(Pval self);
int64_t now();

// Calls a notice with one text; a notice that is not callable is skipped.
void notify(Pval notice, Pval text);
inline void notify(Pval notice, std::string_view text) { notify(notice, str(text)); }
// The message of a caught exception, as a string.
Pval message_of(Pval exception);

// Writes `text` to `path` through a temporary file in the same directory
// ("path.tmp." + 16 hex digits) created exclusively and set to mode 0600
// before any byte is written, then renamed over `path`. False on any
// failure, after which the temporary file is gone and `path` unchanged.
bool write_private(Pval path, Pval text);

// A new thread running the registered closure `name` on `job`.
Pval spawn(const char* name, Pval job);

}  // namespace halvex::launcher::detail
