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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVUN_H */
