/*
 * tavun.h - the exported interface of the runtime library tavun_runtime.
 *
 * This is the only header compiled code sees. It is plain C: every entry point
 * uses the platform calling convention and passes script values as `Pval`, a
 * struct of two 64-bit words (payload, then tag). On x86-64 such a struct is
 * passed and returned in two registers, so a value crosses the interface as
 * exactly two machine words.
 *
 * The header grows module by module; each section names the module under src/
 * that implements it. An entry point that can run script code or raise a PHP
 * exception says so in its comment; the others never do.
 */
#ifndef TAVUN_H
#define TAVUN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TAVUN_BUILDING_RUNTIME)
#define TAVUN_API __attribute__((visibility("default")))
#else
#define TAVUN_API
#endif

/* ------------------------------------------------------------------------
 * Values (src/value)
 * ------------------------------------------------------------------------ */

/* The script value. The low 32 bits of `tag` are the type code, the high 32
 * bits the aux word whose meaning depends on the type code. */
typedef struct Pval {
    uint64_t payload;
    uint64_t tag;
} Pval;

enum {
    TAVUN_T_ABSENT = 0, /* an omitted argument, a missing entry */
    TAVUN_T_NULL = 1,
    TAVUN_T_BOOL = 2,
    TAVUN_T_INT = 3,
    TAVUN_T_FLOAT = 4,
    TAVUN_T_STRING = 5,
    TAVUN_T_ARRAY = 6,
    TAVUN_T_OBJECT = 7,
    TAVUN_T_FIBER = 8,
    TAVUN_T_THREAD = 9,
    TAVUN_T_SOCKET = 10,
    TAVUN_T_PDO_CONNECTION = 11,
    TAVUN_T_PDO_STATEMENT = 12,
    TAVUN_T_REDIS = 13,
    TAVUN_T_GD_IMAGE = 14,
    TAVUN_T_HTTP_SERVER = 18,
    TAVUN_T_REFERENCE = 21,
    TAVUN_T_SQLITE3_DB = 22,
    TAVUN_T_SQLITE3_RESULT = 23,
    TAVUN_T_SQLITE3_STMT = 24,
    TAVUN_T_STREAM = 26
};

/* Aux-word markers. */
#define TAVUN_AUX_INLINE_STRING 0x1u        /* type 5: bytes are in the payload */
#define TAVUN_AUX_WIDGET_HANDLE 0x2u        /* type 3: the int is a widget handle */
#define TAVUN_AUX_CURL_HANDLE 0x47434355u   /* type 3: "GCCU", a curl handle */
#define TAVUN_AUX_KV_HANDLE 0x4B56u         /* type 7: "KV", key-value database handle */
#define TAVUN_AUX_ZIP_ARCHIVE 0x5A50u       /* type 7: "ZP", ZipArchive object */
#define TAVUN_AUX_FIBER 0x20000000u         /* type 8: fiber handle */
#define TAVUN_AUX_THREAD 0x47435448u        /* type 9: "GCTH", managed PHP thread */

#define TAVUN_TYPE_CODE(v) ((uint32_t)((v).tag & 0xFFFFFFFFu))
#define TAVUN_AUX(v) ((uint32_t)((v).tag >> 32))

/* Constructors. None of them raises; a string too long to store ends the
 * process ("string too large"). */
TAVUN_API Pval tavun_pval_null(void);
TAVUN_API Pval tavun_pval_bool(bool b);
TAVUN_API Pval tavun_pval_int(int64_t i);
TAVUN_API Pval tavun_pval_float(double d);
/* Copies `len` bytes; a null pointer or length 0 gives the inline empty string. */
TAVUN_API Pval tavun_pval_string(const char *bytes, size_t len);
/* Wraps a reference cell (from tavun_ref_new) as a value of type code 21. */
TAVUN_API Pval tavun_pval_reference(Pval *cell);
/* A new collector-managed reference cell holding `v`. */
TAVUN_API Pval *tavun_ref_new(Pval v);

/* ------------------------------------------------------------------------
 * JSON (src/json)
 * ------------------------------------------------------------------------ */

/* json_decode(text, assoc, depth, flags): absent arguments take PHP's
 * defaults (assoc from JSON_OBJECT_AS_ARRAY, depth 512, flags 0). Null on
 * error with the thread's JSON last error set; under JSON_THROW_ON_ERROR
 * raises JsonException instead. */
TAVUN_API Pval tavun_fn_json_decode(Pval text, Pval assoc, Pval depth, Pval flags);
/* The lenient decoder: never an error, never touches the last error; text
 * after the first value is ignored; nesting deeper than 512 gives null. */
TAVUN_API Pval tavun_json_decode(Pval text, Pval assoc);
/* The calling thread's JSON last error (int). */
TAVUN_API Pval tavun_fn_json_last_error(void);
/* json_encode with flags 0; returns the text even after an encoding error and
 * neither resets nor reads the last error. */
TAVUN_API Pval tavun_json_encode(Pval v);
/* json_encode(value, flags): the text, false on error, or JsonException under
 * JSON_THROW_ON_ERROR. May run jsonSerialize methods. */
TAVUN_API Pval tavun_json_encode_flags(Pval v, Pval flags);

/* ------------------------------------------------------------------------
 * Call frames and source positions (src/callframes)
 *
 * Compiled code pushes a frame at every function entry ("Class::method", or
 * a null/empty name for the top-level "{main}") and pops it on every return
 * path; it keeps the current line (and file) up to date. Name and file bytes
 * are borrowed, not copied: pass static strings. A non-null file of length 0
 * is an explicitly empty file (line 0).
 * ------------------------------------------------------------------------ */
TAVUN_API void tavun_push_call_frame(const char *name, size_t name_len, const char *file, size_t file_len,
                                     uint32_t line);
TAVUN_API void tavun_pop_call_frame(void);
TAVUN_API uint64_t tavun_get_call_stack_depth(void);
/* Cuts the stack back to `depth` frames and reloads the current position
 * from the innermost frame. */
TAVUN_API void tavun_restore_call_stack_depth(uint64_t depth);
TAVUN_API void tavun_update_current_file(const char *file, size_t len);
TAVUN_API void tavun_update_current_line(uint32_t line);
/* Sets the process's source root once (later calls are ignored). */
TAVUN_API void tavun_set_source_root(const char *path, size_t len);
/* A list of arrays {"file", "line", "function"}, innermost frame first. */
TAVUN_API Pval tavun_debug_backtrace(void);

/* ------------------------------------------------------------------------
 * Diagnostics (src/diag)
 *
 * Compiled code brackets the operand of @ with tavun_silence_begin and
 * tavun_silence_end (which passes the operand's value through). The tavun_fn_
 * functions marked "may throw" call user error handlers or raise ValueError.
 * ------------------------------------------------------------------------ */
TAVUN_API void tavun_silence_begin(void);
TAVUN_API Pval tavun_silence_end(Pval v);
TAVUN_API uint32_t tavun_silence_depth(void);
TAVUN_API void tavun_silence_restore(uint32_t depth);
/* trigger_error(message, level = E_USER_NOTICE); may throw. E_USER_ERROR that
 * no handler takes ends the script with status 255. */
TAVUN_API Pval tavun_fn_trigger_error(Pval message, Pval level);
TAVUN_API Pval tavun_fn_set_error_handler(Pval callable, Pval levels);
TAVUN_API Pval tavun_fn_restore_error_handler(void);
TAVUN_API Pval tavun_fn_error_reporting(Pval level);
TAVUN_API Pval tavun_fn_error_get_last(void);
TAVUN_API Pval tavun_fn_error_clear_last(void);
/* A runtime warning detected by compiled code (UTF-8 decoded, level 2). */
TAVUN_API void tavun_diag_warning(const char *message, size_t len);
/* A labelled diagnostic of the PHP library ("Warning", "Notice",
 * "Deprecated", "Fatal error"); may throw. */
TAVUN_API Pval tavun_fn___tavun_warning(Pval message, Pval label);
TAVUN_API void tavun_diag_enable_queue(void);
/* Hands every queued diagnostic to the error handlers; may throw. */
TAVUN_API void tavun_diag_flush(void);

/* ------------------------------------------------------------------------
 * Exceptions and the throw protocol (src/errors)
 *
 * A PHP throw stores the value in the thread's thrown-value slot and jumps to
 * the innermost try frame of compiled code; the runtime raises through the
 * routine registered with tavun_register_throw_handler. An exception that
 * finds no try frame ends in tavun_uncaught_exception.
 *
 * Exception objects: slot 0 message, 1 code, 2 file, 3 line, 4 trace array,
 * 5 (ErrorException) severity.
 * ------------------------------------------------------------------------ */
TAVUN_API void tavun_register_throw_handler(void (*routine)(Pval exception));
TAVUN_API void tavun_register_try_reset(void (*routine)(void));
TAVUN_API void tavun_set_thrown_val(Pval v);
TAVUN_API Pval tavun_get_thrown_val(void);
TAVUN_API Pval tavun_exception_init(Pval object, Pval message, Pval code);
TAVUN_API Pval tavun_error_exception_init(Pval object, Pval message, Pval code, Pval severity, Pval filename,
                                          Pval line);
TAVUN_API Pval tavun_exception_get_message(Pval v);
TAVUN_API Pval tavun_exception_get_code(Pval v);
TAVUN_API Pval tavun_exception_get_file(Pval v);
TAVUN_API Pval tavun_exception_get_line(Pval v);
TAVUN_API Pval tavun_exception_get_trace(Pval v);
TAVUN_API Pval tavun_exception_get_severity(Pval v);
TAVUN_API Pval tavun_exception_get_trace_as_string(Pval v);
TAVUN_API Pval tavun_new_exception(Pval message, Pval code);
TAVUN_API Pval tavun_new_exception_with_loc(Pval message, Pval code, const char *file, size_t file_len,
                                            int64_t line);
TAVUN_API Pval tavun_new_error_exception(Pval message, Pval code, Pval severity, Pval filename, Pval line);
TAVUN_API Pval tavun_new_builtin_exception(const char *class_name, size_t class_name_len, Pval message, Pval code);
/* throw used as an expression: an object is thrown, anything else raises
 * Error "Can only throw objects". Never returns. */
TAVUN_API __attribute__((noreturn)) void tavun_fn___tavun_throw_expr(Pval v);
/* Raises UnhandledMatchError for the unmatched value. Never returns. */
TAVUN_API __attribute__((noreturn)) void tavun_unhandled_match(Pval v);
/* An exception no try frame caught: exception handler or report, exit 255. */
TAVUN_API __attribute__((noreturn)) void tavun_uncaught_exception(Pval exception);
/* The orderly end: shutdown functions, fiber domains, output buffers. */
TAVUN_API void tavun_shutdown(void);
TAVUN_API Pval tavun_fn_register_shutdown_function(const Pval *args, size_t count);
TAVUN_API Pval tavun_fn_set_exception_handler(Pval callable);
TAVUN_API Pval tavun_fn_restore_exception_handler(void);
/* Release mode: fixed user texts instead of internal messages, for good. */
TAVUN_API void tavun_enable_release_diagnostics(void);
/* assert(): true, or "AssertionError: {description}" and exit status 1. */
TAVUN_API Pval tavun_assert(Pval condition, Pval description);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVUN_H */
