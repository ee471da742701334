// Stream contexts (stream_context_create, stream_context_get_options), the
// context arguments of fopen and file_get_contents, and the include-path
// search of their use_include_path.
#include <sys/stat.h>

#include <string>

#include "errors/errors.h"
#include "ini/ini.h"
#include "objects/object.h"
#include "ops/arguments.h"
#include "stdlib_io/files.h"
#include "stdlib_io/stream.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::stdlib_io {

namespace {

// A context is an object of no registered class: slot 0 its options, slot 1
// its parameters. A script cannot make one any other way (`new` of the name
// finds no class).
constexpr std::string_view CONTEXT_CLASS = "StreamContext";
// The count is used both to build a context and to recognise one, so both sides change together.
// Slots 0 and 1 are read and written by number below and must stay within it.
constexpr uint32_t CONTEXT_SLOTS = 2;

// Recognition goes by shape: class id 0, the slot count and the class name must all match. Code
// that reads slot 0 relies on this check having passed first.
bool is_context(Pval v) {
    if (!objects::is_object(v)) return false;
    const TavunObject* o = objects::object_block(v);
    return o->class_id == 0 && o->slot_count == CONTEXT_SLOTS &&
           std::string_view(o->class_name, o->class_name_len) == CONTEXT_CLASS;
}

bool nullish(Pval v) { return type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL; }

[[noreturn]] void bad_form() {
    errors::throw_error("ValueError", "Options should have the form [\"wrappername\"][\"optionname\"] = $value");
}

Pval empty_array() { return value::from_array(TavunArray::with_capacity(0)); }

}  // namespace

Pval stream_context_create(Pval options, Pval params) {
    Pval opts = empty_array();
    // Anything that is not an array, or an array with no payload, counts as no options and leaves
    // the empty array in place.
    if (type_code(options) == TAVUN_T_ARRAY && options.payload) {
        // Only the outer level is checked: ["http" => ["method" => "POST"]] passes, while ["http"
        // => 1] or a list such as [["method" => "POST"]] throws. Option names and values inside a
        // wrapper are not examined.
        for (const Entry& e : value::array_block(options)->entries)
            if (type_code(e.key) != TAVUN_T_STRING || type_code(e.value) != TAVUN_T_ARRAY) bad_form();
        // Taken only after every entry has passed, so slot 0 of a context holds a well-formed
        // array.
        opts = value::keep_lent_shared(options);
    }
    // Unlike the options, the parameters are not checked for form; a value that is no array
    // becomes an empty one.
    Pval kept = type_code(params) == TAVUN_T_ARRAY ? value::keep_lent_shared(params) : empty_array();
    Pval ctx = objects::new_object(0, CONTEXT_SLOTS, CONTEXT_CLASS.data(), CONTEXT_CLASS.size());
    TavunObject* o = objects::object_block(ctx);
    o->slots[0] = opts;
    o->slots[1] = kept;
    return ctx;
}

Pval stream_context_get_options(Pval context) {
    if (!is_context(context))
        errors::throw_error("TypeError", ops::argument_type_error_text("stream_context_get_options", 1,
                                                                       "stream_or_context", "resource", context));
    return value::keep_lent_shared(objects::object_block(context)->slots[0]);
}

// No value means that no context was given, which is different from a context with empty options.
// The function name and position only serve the error text, so that it names the built-in the
// script called.
std::optional<Pval> context_options(Pval context, std::string_view function, int position) {
    if (nullish(context)) return std::nullopt;
    if (!is_context(context))
        errors::throw_error("TypeError",
                            ops::argument_type_error_text(function, position, "context", "resource or null", context));
    return objects::object_block(context)->slots[0];
}

Pval context_option(const std::optional<Pval>& options, std::string_view wrapper, std::string_view name) {
    if (!options || type_code(*options) != TAVUN_T_ARRAY || !options->payload) return value::absent();
    Pval w = value::array_block(*options)->get(value::from_str(wrapper));
    if (type_code(w) != TAVUN_T_ARRAY || !w.payload) return value::absent();
    const Pval key = value::from_str(name);
    const TavunArray* a = value::array_block(w);
    // The key is looked up first so that an option stored as null comes back as null, while a
    // missing one comes back as absent.
    return a->has_key(key) ? a->get(key) : value::absent();
}

bool use_include_path(Pval v, std::string_view function, int position) {
    if (nullish(v)) return false;
    switch (type_code(v)) {
        case TAVUN_T_BOOL:
        case TAVUN_T_INT:
        case TAVUN_T_FLOAT:
        case TAVUN_T_STRING: return value::is_truthy(v);
        default:
            errors::throw_error("TypeError",
                                ops::argument_type_error_text(function, position, "use_include_path", "bool", v));
    }
}

std::string include_path_search(const std::string& path) {
    // Absolute paths, "./" and "../" paths and stream names are taken as
    // they are.
    if (path.empty() || path[0] == '/' || path.rfind("./", 0) == 0 || path.rfind("../", 0) == 0 ||
        path.find("://") != std::string::npos || !passable(path))
        return path;
    const std::string dirs = ini::ini_lookup("include_path").value_or(".");
    size_t pos = 0;
    // The bound includes the size, and the last entry sets pos one past it, which ends the loop.
    // With ".:/lib" and "a.inc" the candidates are "./a.inc" and then "/lib/a.inc".
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        pos = end + 1;
        // An empty entry, as in "a::b" or after a final colon, is passed over. Joined, it would
        // name the root directory, and back() below needs a non-empty string.
        if (dir.empty()) continue;
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + path;
        struct stat st;
        // The first existing entry wins, whatever its type. stat follows links, so a dangling link
        // does not end the search.
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    // With no match the name goes back as it was given.
    return path;
}

}  // namespace tavun::stdlib_io
