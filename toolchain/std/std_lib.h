// std_lib.h - the Tavun\Std library: PHP standard functions as the compiler
// binds them in place of the runtime's built-ins, written as hand-compiled
// code on the support layer (compiled.h). It reaches the runtime only
// through tavun.h.
//
// Every function is a compiled entry of Pval parameters (an omitted argument
// arrives absent and takes its PHP default first thing) and is registered
// under its namespaced name (Tavun\Std\hexdec) and its bare name (hexdec).
//
// Exceptions are PHP throws (a longjmp to the innermost try frame), so a
// function keeps no object with a destructor alive across anything that may
// throw or run script code: byte work that needs std::string happens in
// helpers that call nothing which throws and hand back a Pval.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "compiled.h"

namespace tavun::std_lib {

using namespace tavun::compiled;

// ---- values ----

inline Pval absent() { return Pval{0, 0}; }
inline bool is_absent(Pval v) { return type_of(v) == TAVUN_T_ABSENT; }
inline Pval or_default(Pval v, Pval d) { return is_absent(v) ? d : v; }
inline bool is_str(Pval v) { return type_of(v) == TAVUN_T_STRING; }
inline bool is_arr(Pval v) { return type_of(v) == TAVUN_T_ARRAY; }
inline bool is_int(Pval v) { return type_of(v) == TAVUN_T_INT; }
inline int64_t int_of(Pval v) { return static_cast<int64_t>(v.payload); }

// The bytes of a string value held at a stable address (a frame slot): the
// view of a short string points into the value itself (compiled.h reads the
// two string forms).
inline std::string_view bytes(const Pval& v) { return tavun::compiled::string_bytes(v); }

// PHP's conversions (strval may run __toString and throw).
inline Pval strval(Pval v) { return is_str(v) ? v : tavun_strval(v); }
inline int64_t intval(Pval v) { return int_of(tavun_intval(v)); }
inline bool truthy(Pval v) { return tavun_is_truthy(v); }
inline bool loose_eq(Pval a, Pval b) { return tavun_eq(a, b).payload != 0; }
inline bool identical(Pval a, Pval b) { return tavun_identical(a, b).payload != 0; }

// The concatenation of byte pieces as a new string. Calls nothing that throws.
Pval cat(std::initializer_list<std::string_view> parts);
// A decimal integer's text (for messages).
std::string_view decimal(int64_t n, char (&buf)[24]);

// ---- messages (the library frame) ----

// Throws a new exception of a built-in class with `message`.
[[noreturn]] void throw_new(const char* cls, Pval message);
// The type-error and value-error texts of PHP 8, thrown.
[[noreturn]] void type_error(std::string_view fn, int64_t n, const char* param, std::string_view expected, Pval given);
[[noreturn]] void value_error(std::string_view fn, int64_t n, std::string_view param, std::string_view wording);
// PHP's ArgumentCountError for a call given fewer than `least` arguments:
// the given count is the number of leading arguments that are not absent
// (an omitted argument arrives absent), and the text says "exactly" when
// `least` equals `most`, else "at least". Call it first thing, before a
// frame is entered.
void require_args(std::string_view fn, int64_t least, int64_t most, std::initializer_list<Pval> args);
// Diagnostics through the runtime's labelled report; they may run the user's
// error handler (which may throw) and go on.
void warn(Pval message);
void deprecate(Pval message);
// The debug type name of a value (get_debug_type), as a string value.
Pval debug_type(Pval v);

// ---- registration ----

// One library function: its bare PHP name, its entry, its arity word and
// the number of arguments it requires (the arity word's count is the most it
// takes: called by name with more, or with fewer than it requires, it
// raises ArgumentCountError as PHP's built-ins do).
struct Entry {
    const char* name;
    const void* entry;
    uint32_t arity;
    uint32_t least;
};
constexpr uint32_t VARIADIC = 0x80000000u;

template <class F>
constexpr Entry fn(const char* name, F* entry, uint32_t arity, uint32_t least) {
    return Entry{name, reinterpret_cast<const void*>(entry), arity, least};
}

// Registers every library function under "Tavun\Std\<name>" and "<name>",
// with the same entry and parameter count, in the library's order, each as
// a library function (fewer arguments than it requires and more than it
// takes are refused).
void register_functions();

// The parts of the table, one per source file.
size_t frame_entries(const Entry** out);
size_t string_entries(const Entry** out);
size_t version_entries(const Entry** out);
size_t array_entries(const Entry** out);
size_t file_entries(const Entry** out);

}  // namespace tavun::std_lib
