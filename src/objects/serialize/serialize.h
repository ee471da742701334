// objects/serialize: PHP's serialization text, written by serialize and read by
// unserialize and the session store. Its operations are named
// objects::serialize_value, objects::SerialReader ..., so it lives under
// src/objects (a module of its own: the class table does not depend on it).
//
// Invariants:
//   - neither the writer nor the reader recurses: open arrays and objects
//     sit on a heap stack, so the native stack stays flat whatever the depth;
//   - the reader refuses input nested deeper than its max_depth (MAX_NESTING,
//     4096, unless unserialize's max_depth option says otherwise; 0 is no
//     limit) with a warning, and fails like any other malformed input. Empty
//     arrays do not count towards the depth, objects do, as in PHP;
//   - the writer refuses to write an object or array inside itself: the
//     repeated value is written as N; and a warning says so (there is no
//     back-reference form);
//   - a failed read leaves nothing half-built in the caller's data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavun.h"

namespace tavun::objects {

// PHP's unserialize refuses the same depth.
inline constexpr size_t MAX_NESTING = 4096;

// Appends the serialization record of `v` to `out`. May call __serialize
// and __sleep (a script exception comes out as callable::ScriptThrow).
void serialize_value(Pval v, std::string& out);

// Which classes unserialize may create (its allowed_classes option). A class
// it may not create is read as a __PHP_Incomplete_Class object holding the
// name and properties, and none of its hooks run.
struct ClassPolicy {
    bool all = true;                 // true: every class; false: only `names`
    std::vector<std::string> names;  // lower-case names, compared as written
    bool allows(std::string_view class_name) const;
};

struct SerialReader {
    const char* bytes;
    size_t length;
    size_t position = 0;
    const ClassPolicy* classes = nullptr;  // null: every class
    size_t max_depth = MAX_NESTING;        // 0: no limit
};

// Reads one value at the reader's position. False on failure; the position
// then tells where reading stopped. May call __unserialize and __wakeup.
bool unserialize_value(SerialReader& r, Pval& out);

// The first value of `bytes` and the number of bytes it took.
struct Prefix {
    bool ok = false;
    Pval value{0, TAVUN_T_NULL};
    size_t consumed = 0;
};
Prefix unserialize_prefix(std::string_view bytes);

// Builds an object of class `name` from (key, value) pairs read from the
// text; not `allowed`, an incomplete-class object without hooks.
Pval object_from_props(std::string_view name, const std::vector<std::pair<Pval, Pval>>& pairs, bool allowed = true);

// The bytes before the next `delim` from the position (which moves past
// `delim`); false (position unchanged) when there is none.
bool read_until(SerialReader& r, char delim, std::string_view& out);
bool read_int_until(SerialReader& r, char delim, int64_t& out);
bool read_quoted(SerialReader& r, std::string_view& out);

// The allowed_classes policy of unserialize's options argument (absent: every
// class). Raises TypeError for options that are not an array and for an
// allowed_classes that is neither an array nor a bool, as PHP does.
ClassPolicy class_policy(Pval options);
// The max_depth option of unserialize's options array (already checked to be
// an array or absent): MAX_NESTING when absent. Raises TypeError for a value
// that is not an int and ValueError for a negative one, as PHP does.
size_t max_depth_option(Pval options);

// serialize() and unserialize() of one value.
Pval serialize(Pval v);
Pval unserialize(Pval text, Pval options = Pval{0, TAVUN_T_ABSENT});
// serialize() and unserialize() by name, under a native borrow.
Pval serialize_by_name(Pval v);
Pval unserialize_by_name(Pval text, Pval options);

}  // namespace tavun::objects
