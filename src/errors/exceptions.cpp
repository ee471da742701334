// Exception objects: creation, the fixed slots, the getters, release-mode
// conversion of runtime-raised exceptions, throw as an expression and the
// unhandled match.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "callframes/callframes.h"
#include "errors/errors.h"
#include "gc/alloc.h"
#include "value/utf8.h"
#include "objects/object.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::errors {

namespace {

constexpr uint32_t SLOT_MESSAGE = 0, SLOT_CODE = 1, SLOT_FILE = 2, SLOT_LINE = 3, SLOT_TRACE = 4, SLOT_EXTRA = 5;

bool is_absent_or_null(Pval v) { return type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL; }

Pval current_file_value() { return callframes::exception_file_value(); }

// The class names the runtime raises most, as static text: an exception of
// one of these names points at the text instead of a copy of its own (an
// object's class-name text is never written after creation).
constexpr std::string_view STATIC_CLASS_NAMES[] = {
    "Exception", "Error", "TypeError", "ValueError", "ArgumentCountError", "ArithmeticError",
    "DivisionByZeroError", "RuntimeException", "ErrorException", "UnhandledMatchError", "JsonException",
    "LogicException", "InvalidArgumentException", "OutOfRangeException", "OutOfBoundsException",
    "LengthException", "DomainException", "RangeException", "UnexpectedValueException", "PDOException",
};

Pval new_exception_object(std::string_view class_name, uint32_t slots) {
    for (std::string_view n : STATIC_CLASS_NAMES)
        if (n == class_name) return objects::new_object(0, slots, n.data(), n.size());
    return objects::new_object_named(0, slots, class_name);
}

}  // namespace

bool has_slot(Pval v, uint32_t index) {
    if (!objects::is_object(v)) return false;
    const TavunObject* o = objects::object_block(v);
    return o->slots != nullptr && index < o->slot_count;
}

Pval exception_slot(Pval v, uint32_t index) {
    return has_slot(v, index) ? objects::object_block(v)->slots[index] : value::null();
}

void set_exception_slot(Pval v, uint32_t index, Pval x) {
    if (has_slot(v, index)) objects::object_block(v)->slots[index] = x;
}

Pval new_exception_of_class(std::string_view class_name, Pval message, Pval code) {
    uint32_t slots = class_name == "RuntimeException" || class_name == "PDOException" ? 6 : 5;
    Pval file = current_file_value();
    Pval line = value::integer(callframes::current_line());
    Pval trace = callframes::exception_trace();
    Pval obj = new_exception_object(class_name, slots);
    // A new object has every slot it was made with: written directly.
    Pval* slot = objects::object_block(obj)->slots;
    slot[SLOT_MESSAGE] = message;
    slot[SLOT_CODE] = code;
    slot[SLOT_FILE] = file;
    slot[SLOT_LINE] = line;
    slot[SLOT_TRACE] = trace;
    return obj;
}

Pval exception_init(Pval obj, Pval message, Pval code) {
    if (objects::is_object(obj)) {
        set_exception_slot(obj, SLOT_MESSAGE, is_absent_or_null(message) ? value::empty_string() : message);
        set_exception_slot(obj, SLOT_CODE, is_absent_or_null(code) ? value::integer(0) : code);
        set_exception_slot(obj, SLOT_FILE, current_file_value());
        set_exception_slot(obj, SLOT_LINE, value::integer(callframes::current_line()));
    }
    Pval trace = callframes::exception_trace();
    set_exception_slot(obj, SLOT_TRACE, trace);
    return obj;
}

Pval error_exception_init(Pval obj, Pval message, Pval code, Pval severity, Pval filename, Pval line) {
    exception_init(obj, message, code);
    set_exception_slot(obj, SLOT_EXTRA, value::integer(is_absent_or_null(severity) ? 1 : int_form(severity)));
    if (!is_absent_or_null(filename)) set_exception_slot(obj, SLOT_FILE, value::from_str(value::to_string_lossy(filename)));
    if (!is_absent_or_null(line)) set_exception_slot(obj, SLOT_LINE, value::integer(int_form(line)));
    return obj;
}

std::string exception_trace_text(Pval v) {
    Pval trace = exception_slot(v, SLOT_TRACE);
    if (!has_slot(v, SLOT_TRACE) || type_code(trace) != TAVUN_T_ARRAY || value::array_block(trace) == nullptr)
        return std::string();
    return callframes::trace_text(*value::array_block(trace));
}

namespace {

// The message of the last error the runtime raised on this thread, taken
// again by the next one of the same text (a loop that keeps failing the same
// way): strings never change once made, as with the trace and the file. It
// is taken only while no collection has run and no heap has ended since it
// was made on the same heap (until then its block cannot have been freed).
struct MessageMemo {
    uint64_t collections = 0;
    const void* heap = nullptr;
    std::string text;
    Pval value{0, TAVUN_T_NULL};
};
thread_local MessageMemo t_message_memo;

Pval raised_message(std::string_view message) {
    if (message.size() <= 7) return value::from_str(message);  // an inline string: nothing to keep
    MessageMemo& m = t_message_memo;
    if (m.heap && m.heap == gc::allocation_heap() && m.collections == gc::collections_so_far() && m.text == message)
        return m.value;
    Pval v = value::from_str(message);
    if (gc::allocates_on_heap()) {
        m.heap = gc::allocation_heap();
        m.collections = gc::collections_so_far();
        m.text.assign(message.data(), message.size());
        m.value = v;
    }
    return v;
}

// The exception object of a runtime-raised error, release mode applied.
// Every C++ object it makes is gone when it returns, so its caller may throw.
Pval raised_exception(std::string_view class_name, std::string_view message, const char* error_id,
                      const char* user_text) {
    const bool framework = error_id != nullptr;
    if (is_release()) {
        std::string line = framework ? "Tavun: " + std::string(error_id) + "\n"
                                     : "Tavun: runtime.error (" + std::string(class_name) + ")\n";
        write_stderr_text(line);
        message = framework ? std::string_view(user_text) : RELEASE_ERROR_TEXT;
    }
    Pval exception = new_exception_of_class(class_name, raised_message(message), value::integer(0));
    if (framework) set_exception_slot(exception, SLOT_EXTRA, value::from_str(error_id));
    return exception;
}

}  // namespace

void raise_pending(Pending p) {
    Pval exception = p.rethrow ? p.thrown
                               : raised_exception(std::string_view(p.class_name), std::string_view(p.message, p.message_len),
                                                  p.error_id, p.user_text);
    std::free(p.class_name);
    std::free(p.message);
    std::free(p.error_id);
    std::free(p.user_text);
    raise(exception);
}

void raise_error(std::string_view class_name, std::string_view message) {
    raise(raised_exception(class_name, message, nullptr, nullptr));
}

// The subject as php-cli shows it: null and the bools by name, a float in
// its 14-digit form with ".0" kept on integral values, and a string between
// apostrophes as its first 15 bytes with backslashes doubled and control and
// non-ASCII bytes escaped (a line feed as \n, byte 0x7F as \x7F), then
// "..." when it is longer.
std::string unhandled_match_message(Pval v) {
    std::string out = "Unhandled match case ";
    switch (type_code(v)) {
        case TAVUN_T_INT: out += std::to_string(value::int_of(v)); break;
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: out += "NULL"; break;
        case TAVUN_T_BOOL: out += v.payload ? "true" : "false"; break;
        case TAVUN_T_FLOAT: {
            const double d = value::float_of(v);
            std::string t = value::format_php_float(d);
            if (std::isfinite(d) && t.find_first_of(".E") == std::string::npos) t += ".0";
            out += t;
            break;
        }
        case TAVUN_T_STRING: {
            static constexpr char HEX[] = "0123456789ABCDEF";
            std::string_view b = value::string_bytes(v);
            out += '\'';
            for (char ch : b.substr(0, 15)) {
                const auto c = static_cast<unsigned char>(ch);
                if (c >= 32 && c <= 126 && c != '\\') {
                    out += ch;
                    continue;
                }
                out += '\\';
                switch (c) {
                    case '\n': out += 'n'; break;
                    case '\r': out += 'r'; break;
                    case '\t': out += 't'; break;
                    case '\f': out += 'f'; break;
                    case '\v': out += 'v'; break;
                    case '\\': out += '\\'; break;
                    case 27: out += 'e'; break;
                    default:
                        out += 'x';
                        out += HEX[c >> 4];
                        out += HEX[c & 15];
                }
            }
            if (b.size() > 15) out += "...";
            out += '\'';
            break;
        }
        default: {
            out += "of type ";
            switch (type_code(v)) {
                case TAVUN_T_ARRAY: out += "array"; break;
                case TAVUN_T_OBJECT:
                    out += objects::is_object(v) ? objects::class_name_of(v) : std::string("resource");
                    break;
                default: out += "resource"; break;
            }
        }
    }
    return out;
}

}  // namespace tavun::errors

namespace errors = tavun::errors;
namespace objects = tavun::objects;
namespace value = tavun::value;
using tavun::type_code;

extern "C" {

TAVUN_API Pval tavun_exception_init(Pval object, Pval message, Pval code) {
    return errors::exception_init(object, message, code);
}

// The severity's and line's int forms and the file name's string form may
// run script code (an object's cast hook or string conversion): under the
// boundary, here and in tavun_new_error_exception.
TAVUN_API Pval tavun_error_exception_init(Pval object, Pval message, Pval code, Pval severity, Pval filename,
                                          Pval line) {
    return errors::boundary([&] { return errors::error_exception_init(object, message, code, severity, filename, line); });
}

TAVUN_API Pval tavun_exception_get_message(Pval v) {
    if (value::is_string(v)) return v;
    return errors::has_slot(v, 0) ? errors::exception_slot(v, 0) : value::null();
}

TAVUN_API Pval tavun_exception_get_code(Pval v) { return errors::exception_slot(v, 1); }
TAVUN_API Pval tavun_exception_get_file(Pval v) { return errors::exception_slot(v, 2); }
TAVUN_API Pval tavun_exception_get_line(Pval v) { return errors::exception_slot(v, 3); }
TAVUN_API Pval tavun_exception_get_trace(Pval v) { return errors::exception_slot(v, 4); }

TAVUN_API Pval tavun_exception_get_severity(Pval v) {
    if (objects::is_object(v) && errors::has_slot(v, 5)) {
        const tavun::TavunObject* o = objects::object_block(v);
        std::string_view name(o->class_name, o->class_name_len);
        Pval s = errors::exception_slot(v, 5);
        if (type_code(s) == TAVUN_T_INT && objects::instance_of_name(o->class_id, name, "ErrorException")) return s;
    }
    return value::integer(1);
}

TAVUN_API Pval tavun_exception_get_trace_as_string(Pval v) { return value::from_str(errors::exception_trace_text(v)); }

TAVUN_API Pval tavun_new_exception(Pval message, Pval code) {
    return errors::new_exception_of_class("Exception", message, code);
}

TAVUN_API Pval tavun_new_exception_with_loc(Pval message, Pval code, const char* file, size_t file_len, int64_t line) {
    Pval obj = objects::new_object_named(0, 5, "Exception");
    errors::set_exception_slot(obj, 0, message);
    errors::set_exception_slot(obj, 1, code);
    Pval file_value = file == nullptr || file_len == 0
                          ? value::from_str(tavun::callframes::current_file())
                          : value::from_str(tavun::value::utf8::lossy(std::string_view(file, file_len)));
    errors::set_exception_slot(obj, 2, file_value);
    errors::set_exception_slot(obj, 3, value::integer(line));
    errors::set_exception_slot(obj, 4, tavun::callframes::exception_trace());
    return obj;
}

TAVUN_API Pval tavun_new_error_exception(Pval message, Pval code, Pval severity, Pval filename, Pval line) {
    return errors::boundary([&] {
        Pval obj = objects::new_object_named(0, 6, "ErrorException");
        return errors::error_exception_init(obj, message, code, severity, filename, line);
    });
}

TAVUN_API Pval tavun_new_builtin_exception(const char* class_name, size_t class_name_len, Pval message, Pval code) {
    std::string_view name = class_name ? std::string_view(class_name, class_name_len) : std::string_view();
    Pval obj = objects::new_object_named(0, 5, name);
    return errors::exception_init(obj, message, code);
}

TAVUN_API void tavun_fn___tavun_throw_expr(Pval v) {
    if (objects::is_object(v)) errors::raise(v);
    errors::boundary([] { errors::throw_error("Error", "Can only throw objects"); });
    __builtin_unreachable();
}

TAVUN_API void tavun_unhandled_match(Pval v) {
    errors::boundary([&] { errors::throw_error("UnhandledMatchError", errors::unhandled_match_message(v)); });
    __builtin_unreachable();
}

}  // extern "C"
