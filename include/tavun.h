/*
 * tavun.h - the exported interface of the runtime library tavun_runtime.
 *
 * This is the only header compiled code sees. It is plain C (C11 or later,
 * or C++): every entry point uses the platform calling convention and passes
 * script values as `Pval`, a struct of two 64-bit words (payload, then tag).
 * On x86-64 such a struct is passed and returned in two registers, so a value
 * crosses the interface as exactly two machine words.
 *
 * Groups, in this order (each opens with its contract; its sections name the
 * modules under src/ that implement them):
 *
 *   Values and strings
 *   Arrays
 *   Operators and conversions
 *   Collector protocol and roots
 *   Globals
 *   Classes, objects and calls
 *   Callables and argument packs
 *   Exceptions and diagnostics
 *   Fibers and threads
 *   Start-up, output and dumps
 *   Built-ins: strings
 *   Built-ins: math and formatting
 *   Built-ins: JSON
 *   Built-ins: streams and files
 *   Images and GD
 *   Network clients: curl
 *   Network clients: sockets and Redis
 *   Built-ins: hashing and random
 *   Applets
 *   XML
 *   Databases
 *
 * Where a new module's section goes: at the end of the group it belongs to
 * (multibyte strings, regular expressions and dates join the built-in text
 * groups; files, directories and processes join "streams and files"). A module
 * that belongs to none opens a group of its own, placed in this order among
 * the groups above: devices, then images and GD, then the UI toolkit (`ui_`),
 * then network clients (curl, sockets, Redis; their two groups above) - all
 * four before "hashing and random", which is where cryptography and TLS go -
 * and after it media, web views, XML and ZIP, the HTTP server, databases,
 * live streaming, WebRTC.
 *
 * An entry point that can run script code or raise a PHP exception says so in
 * its comment or in its section's opening; the others never do.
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

/* The version of this interface and of the library behind it. While the
 * major version is 0, a minor version may change the interface; a patch
 * version never does. */
#define TAVUN_VERSION_MAJOR 0
#define TAVUN_VERSION_MINOR 1
#define TAVUN_VERSION_PATCH 0
#define TAVUN_VERSION "0.1.0"

/* The built-ins' tables (include/tavun/fn/) are read here as declarations. */
#include "tavun/rows_proto.h"

/* ========================================================================
 * VALUES AND STRINGS
 *
 * The script value and its constructors. A `Pval` is plain data passed by
 * value and owns nothing. The blocks values point to (long strings, arrays,
 * objects, reference cells) are allocated by the runtime - on the calling
 * thread's collector heap, or on a thread without one in its request arena or
 * counted system memory - and compiled code never frees them: a block lives
 * while a root reaches it (a root frame, the globals, a static root, the
 * thrown value). Texts passed as (pointer, length) need to stay valid only
 * for the call, unless a comment says the runtime keeps them (the call-frame
 * names and files). The constructors never raise and never run script code. A
 * value is used on the thread that holds it; another PHP thread gets copies
 * (Fibers and threads).
 * ======================================================================== */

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
#define TAVUN_AUX_XML_DOCUMENT 0x584D4C44u  /* type 3: "XMLD", an XML document (bit 1 clear: not a widget) */
#define TAVUN_AUX_FIBER 0x20000000u         /* type 8: fiber handle */
#define TAVUN_AUX_THREAD 0x47435448u        /* type 9: "GCTH", managed PHP thread */

#define TAVUN_TYPE_CODE(v) ((uint32_t)((v).tag & 0xFFFFFFFFu))
#define TAVUN_AUX(v) ((uint32_t)((v).tag >> 32))

/* Strings (type code 5) take exactly two forms, which compiled code may
 * build and read itself; no other aux bit of type 5 means anything:
 *   - inline (aux bit 0 set): up to 7 bytes in the payload, first byte in the
 *     lowest byte, the rest zero; the length in aux bits 8 to 15 (read as the
 *     smaller of those bits and 7); tag 5 | 1 << 32 | length << 40. The
 *     empty string is inline (payload 0, tag 0x100000005).
 *   - otherwise the payload points to a TavunStringHead (null: the empty
 *     string). A string made in one piece is one byte block of length + 24
 *     bytes, alignment 8: the three fields, then the bytes (data points at
 *     offset 24, append_buffer is null). A string made by appending is a
 *     header of the three fields alone whose data points into a shared
 *     append buffer: used (unsigned 64 bits, moved by compare-and-swap, or
 *     by a plain store for the header a variable holds alone), capacity
 *     (unsigned 64 bits), then the capacity bytes; every header sees its own
 *     prefix of them. The bytes of a string never change; only the length
 *     of a header one variable holds alone grows (tavun_concat_assign). */
typedef struct TavunStringHead {
    uint64_t length;
    const char *data;
    const void *append_buffer; /* null: the bytes follow the three fields */
} TavunStringHead;

/* Constructors. None of them raises; a string too long to store ends the
 * process ("string too large"). The first three are plain layouts that
 * compiled code may also build itself: null {0, TAVUN_T_NULL}, a bool
 * {0 or 1, TAVUN_T_BOOL}, an int {its two's-complement bits, TAVUN_T_INT}. */
TAVUN_API Pval tavun_pval_null(void);
TAVUN_API Pval tavun_pval_bool(bool b);
TAVUN_API Pval tavun_pval_int(int64_t i);
TAVUN_API Pval tavun_pval_float(double d);
/* Copies `len` bytes; a null pointer or length 0 gives the inline empty string. */
TAVUN_API Pval tavun_pval_string(const char *bytes, size_t len);
/* The bytes of a string value (type code 5) and their count; any other value
 * reads as the empty string. The pointer is into *s itself for a short
 * string held inline, else into the string's block: it stays valid while *s
 * is unchanged and the string is reachable. Never raises. */
TAVUN_API const char *tavun_string_bytes(const Pval *s, size_t *len);
/* Wraps a reference cell (from tavun_ref_new) as a value of type code 21. */
TAVUN_API Pval tavun_pval_reference(Pval *cell);
/* A new collector-managed reference cell holding `v`. */
TAVUN_API Pval *tavun_ref_new(Pval v);

/* ========================================================================
 * ARRAYS
 *
 * PHP arrays: the ordered hash array behind type code 6, shared
 * copy-on-write. Every new holder of an array value passes it through
 * tavun_share; writes to an array that a variable, property or element holds
 * go through the separating entry points, and the caller stores the returned
 * array back; the in-place writes are only for blocks the caller holds alone.
 * Built-ins that PHP defines with by-reference parameters return the new
 * contents instead, and compiled code stores them back. Missing keys read as
 * null without a diagnostic. Entry points marked "may raise", and every array
 * built-in, can throw a PHP exception through the program's throw routine;
 * callbacks and ArrayAccess and Countable objects run script code. An array
 * is written only by the thread that holds it; one that another thread may
 * see is copied or marked shared first.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Array entry points and copy-on-write (src/cow)
 *
 * Arrays are values shared copy-on-write. Every new holder of a value
 * (assignment, an element taken out of an array, a foreach source and each
 * element it yields) passes it through tavun_share. Writes to an array held in
 * a variable, property or element use the separating entry points (_cow,
 * tavun_array_separate, the _ref family, next/prev/reset/end), which copy a
 * shared block and return the array to store back. The in-place writes
 * (tavun_array_set, _push, _unset, _pop, _shift, _unshift) are for blocks the
 * caller holds alone (literals under construction, fresh results).
 * Entry points marked "may raise" can throw a PHP exception or, for
 * ArrayAccess and Countable objects, run script code.
 * ------------------------------------------------------------------------ */

/* The block an array value points to (the payload word of a type-6 value). */
typedef struct TavunArrayBlock TavunArrayBlock;

/* Reads. Missing keys give null without a diagnostic. */
TAVUN_API Pval tavun_array_get(Pval container, Pval key);        /* may raise */
TAVUN_API Pval tavun_array_get_quiet(Pval container, Pval key);  /* may raise */
TAVUN_API Pval tavun_array_get_for_write(Pval container, Pval key); /* may raise */
TAVUN_API bool tavun_array_isset(Pval container, Pval key);      /* may raise */
TAVUN_API bool tavun_array_key_exists(Pval key, Pval container);
TAVUN_API uint64_t tavun_array_count(Pval v);
TAVUN_API uint64_t tavun_array_iter_len(Pval v);
TAVUN_API Pval tavun_array_iter_key(Pval array, uint64_t index);
TAVUN_API Pval tavun_array_iter_val(Pval array, uint64_t index);
TAVUN_API Pval tavun_array_keys(Pval v);

/* In-place writes (the caller holds the block alone). */
TAVUN_API Pval tavun_array_set(Pval array, Pval key, Pval value);
TAVUN_API Pval tavun_array_push(Pval array, Pval value);
TAVUN_API void tavun_array_unset(Pval array, Pval key);
TAVUN_API Pval tavun_array_pop(Pval array);
TAVUN_API Pval tavun_array_shift(Pval array);
TAVUN_API Pval tavun_array_unshift(Pval array, Pval value);

/* Copy-on-write writes: the result is the container to store back. */
TAVUN_API Pval tavun_array_set_cow(Pval container, Pval key, Pval value); /* may raise */
TAVUN_API Pval tavun_array_push_cow(Pval container, Pval value);          /* may raise */
TAVUN_API Pval tavun_array_unset_cow(Pval container, Pval key);           /* may raise */
TAVUN_API Pval tavun_array_separate(Pval v);
TAVUN_API Pval tavun_share(Pval v);
/* A by-value argument of a call: instead of tavun_share, the caller passes
 * tavun_share_arg(v) and, when the call has returned normally, calls
 * tavun_share_arg_end(v, result) with the variable's value then and the
 * call's result (once per such argument). Meanwhile the array counts as
 * shared; afterwards it is held once again unless the callee made another
 * holder of it or returned it, so the caller's next write copies nothing.
 * A call left by an exception needs no end (the array stays shared). */
TAVUN_API Pval tavun_share_arg(Pval v);
TAVUN_API Pval tavun_share_arg_end(Pval held, Pval result);

/* The front of an array block (the payload of a type-6 value with a nonzero
 * payload), layout version TAVUN_ARRAY_LAYOUT_ABI. Compiled code may do
 * these steps itself instead of calling the entry point, and may mix both:
 *   - read (tavun_array_get, tavun_array_get_quiet): when `packed` and the
 *     key is an int k (type code 3) with 0 <= k < count, the result is
 *     entries[k].value;
 *   - write (tavun_array_set_cow): when also `shared` is 0, entries[k].value
 *     = the new value, and the container stays the same value;
 *   - lend (tavun_share_arg): `shared` 0 becomes 2, 1 stays 1, 2..254 go
 *     up by one, 255 becomes 1;
 *   - end of a lend (tavun_share_arg_end): when `shared` > 1, a result that
 *     is an array with the same payload makes it 1; else 2 becomes 0 and
 *     3..255 go down by one;
 *   - share (tavun_share): `shared` becomes 1;
 *   - foreach (tavun_array_iter_len, tavun_array_iter_key,
 *     tavun_array_iter_val), on any block, packed or not: the length is
 *     `count`; for i < count the key and value are entries[i].key and
 *     entries[i].value (i past the count: null);
 *   - string-key read (since version 2; version 3 reads the string head of
 *     three words; version 4 hashes the low bits of the key's last byte apart): when `slot_count` is nonzero and at most 2^32 (the block
 *     has a key index) and the key is a string of at most 15 bytes, inline
 *     or with a head (TavunStringHead), whose hash h is computed as below
 *     (TavunIndexHashKey): with m = slot_count - 1, the slots are probed
 *     from h & m on, one up at a time (m + 1 wraps to 0); a word 0xFFFFFFFF
 *     ends the probe (take the entry point); a word w with (w & ~m) ==
 *     ((h >> 32) & ~m) names the entry e = entries[(w & m) - head], which
 *     holds the key when e.key is the same value (both words equal) or a
 *     string with a head of the same length and bytes; an int e.key is
 *     another key (probe on); any other e.key: take the entry point. A found
 *     entry's value is the read's result. A string that is a canonical
 *     integer is never a stored string key, so it is never found this way.
 * Nothing else of the block may be read or written; the fields named
 * reserved change with the runtime. The runtime pins this layout to its
 * array block at build time; another layout is another layout version
 * (versions 2 to 4 keep every field of version 1 where it was; code that
 * hashes a key as an older version did probes the wrong slots and so takes
 * the entry point, which answers the same). */
#define TAVUN_ARRAY_LAYOUT_ABI 4

typedef struct TavunArrayEntry {
    Pval key;
    Pval value;
} TavunArrayEntry;

typedef struct TavunArrayHead {
    TavunArrayEntry *entries; /* in order; a packed list's entry k has key k */
    uint64_t count;
    uint64_t reserved0;
    const uint32_t *slots; /* the key index: slot_count words */
    uint64_t slot_count;   /* 0: no key index (a packed list has none); else a power of two */
    uint64_t reserved[3];
    uint8_t packed; /* 1: the keys are 0 .. count - 1 in that order */
    uint8_t shared; /* 0: held once; 1: shared for good; 2..255: 1 + open lends */
    uint8_t reserved_flags[2];
    uint32_t head; /* what a slot's position counts past `entries` */
} TavunArrayHead;

/* The key index's hash of a string of n bytes, n at most 15, for the
 * string-key step above (no string keeps its hash): with fold(a, b) the low
 * word xor the high word of the 128-bit product a * b, lo the first
 * min(n, 8) bytes and hi the bytes after the eighth, each read as a
 * little-endian word with the missing high bytes zero (an inline string's lo
 * is the payload's low n bytes), c the low three bits of the last byte (0
 * when n is 0) and lo', hi' the same words with those bits zero,
 *     r    = fold(lo' ^ k1, hi' ^ short_seed[n]) ^ k0,
 *     hash = the high 32 bits of fold(r, (k1 | 1) + 2c) above
 *            the low 32 bits of fold(r, k1 | 1) + 2c
 * (keys that differ only in those bits take home slots two apart).
 * tavun_array_index_hash_key answers the process's key, drawn from the
 * system's random source at first use and the same block for the life of
 * the process; it is a secret of the process (hash flooding): never written
 * out or sent anywhere. */
typedef struct TavunIndexHashKey {
    uint64_t k0, k1;
    uint64_t short_seed[16];
} TavunIndexHashKey;
TAVUN_API const TavunIndexHashKey *tavun_array_index_hash_key(void);

/* By reference: `slot` is the address of the variable's value. */
TAVUN_API Pval tavun_array_push_ref(Pval *slot, const Pval *args, uint32_t count);
TAVUN_API Pval tavun_array_pop_ref(Pval *slot);
TAVUN_API Pval tavun_array_shift_ref(Pval *slot);
TAVUN_API Pval tavun_array_unshift_ref(Pval *slot, const Pval *args, uint32_t count);

/* Whole arrays. */
TAVUN_API Pval tavun_array_merge(Pval first, Pval second);
TAVUN_API Pval tavun_array_merge_list(const TavunArrayBlock *arguments); /* may raise */
TAVUN_API Pval tavun_count(Pval v);                                 /* may raise */
TAVUN_API Pval tavun_fn_sizeof(Pval v, Pval mode);                  /* may raise */
/* The value a foreach loop walks. An array is walked by index; an object
 * result is an Iterator, walked lazily with tavun_iter_rewind/valid/current/
 * key/next (Classes and objects section); a PDO statement gives the array of
 * its rows. */
TAVUN_API Pval tavun_iterable(Pval v);                              /* may raise */

#include "tavun/fn/cow.def"

/* ------------------------------------------------------------------------
 * Array builtins and sorting (src/builtins/array), natural order
 * (src/stdlib_str)
 *
 * Results are new arrays; arguments are never modified. PHP's by-reference
 * array parameters are returned instead: the sorts return the sorted array,
 * array_splice [new array, removed entries], array_multisort [true, then each
 * argument with arrays sorted]; compiled code stores them back. Every entry
 * point here may raise; those taking a callback run script code through the
 * program's call guard.
 * ------------------------------------------------------------------------ */

#include "tavun/fn/array.def"

/* array_map(callback, array), the form compiled code calls. */
TAVUN_API Pval tavun_fn_array_map(Pval callback, Pval array);
TAVUN_API Pval tavun_fn___tavun_array_multisort(const Pval *args, uint32_t count);
TAVUN_API Pval tavun_fn___tavun_defined_vars(Pval table);
TAVUN_API Pval tavun_fn___tavun_extract_count(Pval array);
TAVUN_API Pval tavun_fn___tavun_extract_get(Pval array, Pval name, Pval current, Pval flags);

/* strnatcmp / strnatcasecmp: rows of the byte-string table
 * (tavun/fn/str.def). */

/* ========================================================================
 * OPERATORS AND CONVERSIONS
 *
 * PHP 8's conversions, arithmetic, bitwise, comparison and concatenation
 * operators, string offsets, type tests and casts. Operands and results are
 * values (truthiness and string offsets are C types); operands keep their
 * values, and concatenation appends in place only where the left string's
 * append buffer allows it. Failures are PHP exceptions (TypeError,
 * DivisionByZeroError, ArithmeticError, ValueError) thrown through the
 * program's throw routine; warnings and deprecations go to the diagnostics
 * and the operation goes on. Converting an object calls its class's
 * conversion methods, so any operator on an object may run script code.
 * Nothing here keeps state between calls.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Conversions, operators, type tests and casts (src/ops)
 *
 * Operands are values, left first; results are values unless noted. The
 * conversions of objects call their class's __tavun_cast (and __toString or
 * the registered string conversion for text), so any entry point that
 * converts an object may run script code and raise what it throws. Entry
 * points marked "raises" may throw a PHP exception; "warns" ones report a
 * warning diagnostic and go on.
 * ------------------------------------------------------------------------ */

/* Truthiness (platform bool). */
TAVUN_API bool tavun_is_truthy(Pval v);

/* Arithmetic. Raises TypeError "Unsupported operand types: {a} {op} {b}" for
 * operands without a number, DivisionByZeroError for / and % by zero; warns
 * "A non-numeric value encountered" for leading-numeric strings. Int results
 * that overflow become floats; + of two arrays is the array union. */
TAVUN_API Pval tavun_add(Pval a, Pval b);
TAVUN_API Pval tavun_sub(Pval a, Pval b);
TAVUN_API Pval tavun_mul(Pval a, Pval b);
TAVUN_API Pval tavun_div(Pval a, Pval b);
TAVUN_API Pval tavun_mod(Pval a, Pval b);
TAVUN_API Pval tavun_neg(Pval a);

/* Bitwise operators on the int conversions of the operands; shifts raise
 * ArithmeticError "Bit shift by negative number". */
TAVUN_API Pval tavun_bit_and(Pval a, Pval b);
TAVUN_API Pval tavun_bit_or(Pval a, Pval b);
TAVUN_API Pval tavun_bit_xor(Pval a, Pval b);
TAVUN_API Pval tavun_bit_not(Pval a);
TAVUN_API Pval tavun_shl(Pval a, Pval b);
TAVUN_API Pval tavun_shr(Pval a, Pval b);

/* Comparison (PHP 8 rules): bool results, tavun_spaceship an int -1, 0 or 1.
 * Anything involving NaN, arrays with different keys and objects of
 * different classes are uncomparable: every relation false, <=> 1. */
TAVUN_API Pval tavun_eq(Pval a, Pval b);
TAVUN_API Pval tavun_neq(Pval a, Pval b);
TAVUN_API Pval tavun_identical(Pval a, Pval b);
TAVUN_API Pval tavun_not_identical(Pval a, Pval b);
TAVUN_API Pval tavun_lt(Pval a, Pval b);
TAVUN_API Pval tavun_lte(Pval a, Pval b);
TAVUN_API Pval tavun_gt(Pval a, Pval b);
TAVUN_API Pval tavun_gte(Pval a, Pval b);
TAVUN_API Pval tavun_spaceship(Pval a, Pval b);
TAVUN_API Pval tavun_not(Pval a);

/* a . b, appending in place in the left string's append buffer when it can. */
TAVUN_API Pval tavun_concat(Pval a, Pval b);
/* $v .= b on a local variable of the calling function (not a static or
 * global one, nor one bound by reference): *slot becomes *slot . b, as
 * tavun_concat gives it, and is returned. When the string in *slot is the
 * one this thread's previous tavun_concat_assign stored in the same slot,
 * and no holder has been made of it since, the string grows in place: no
 * new head and no compare-and-swap. Every other holder of the variable's
 * value must therefore have been made through tavun_share or
 * tavun_share_arg (as for arrays: assignment, element, property, key,
 * by-value argument); either ends the growth in place, so the other
 * holder's string never changes. May raise as tavun_concat does. */
TAVUN_API Pval tavun_concat_assign(Pval *slot, Pval b);
/* ++ (delta 1) and -- (delta -1), with the alphanumeric string increment. */
TAVUN_API Pval tavun_incdec(Pval v, int32_t delta);

/* s[offset]: the byte index when valid. With flag non-zero: raises TypeError
 * "Cannot access offset of type string on string" for a non-numeric offset,
 * warns "Uninitialized string offset {n}" out of range; with flag 1 also
 * warns "Illegal string offset \"...\"" for trailing bytes. */
typedef struct TavunStringOffset {
    bool valid;
    uint64_t index;
} TavunStringOffset;
TAVUN_API TavunStringOffset tavun_string_offset(Pval s, Pval offset, int32_t flag);

#include "tavun/fn/ops.def"

/* The short forms compiled code calls directly, each as its built-in above
 * (tavun_isset: not null). */
TAVUN_API Pval tavun_isset(Pval v);
TAVUN_API Pval tavun_intval(Pval v);
TAVUN_API Pval tavun_intval_base(Pval v, Pval base);
TAVUN_API Pval tavun_floatval(Pval v);
TAVUN_API Pval tavun_boolval(Pval v);
TAVUN_API Pval tavun_strval(Pval v);
/* (array) and (object). */
TAVUN_API Pval tavun_to_array(Pval v);
TAVUN_API Pval tavun_to_object(Pval v);

/* ========================================================================
 * COLLECTOR PROTOCOL AND ROOTS
 *
 * How a compiled program binds itself to the collector and keeps its values
 * alive: the interface versions, the program descriptor, the guards,
 * collector start and finish, native calls into compiled entries, root
 * frames, safepoints and memory usage. The program registers its routines and
 * starts the collector on its main thread before the script runs; later
 * identical registrations are accepted, different ones are fatal. Each
 * versioned call carries the macro named beside it, and the runtime accepts
 * that number only. Every compiled function enters a root frame for its value
 * slots, restores the depth the entry returned on every exit (a try frame
 * restores it when an exception lands there), and passes tavun_gc_safepoint
 * and tavun_gc_fiber_poll_cancel at each call. Roots are addresses the
 * program owns; the collector reads them in a stop of the world and never
 * moves a block. A broken protocol (a wrong version, a changed registration,
 * a bad depth, a missing guard) ends the process with one "[Tavun GC] root
 * protocol error:" line and abort(); nothing is reported back. Root frames
 * and depths belong to the calling thread.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Collector protocol: registration, start-up, root frames (src/gc)
 *
 * A compiled program binds itself to the runtime with the registrations
 * below, each carrying an interface version where one is named, then starts
 * the collector once on its main thread. Every violation of the protocol ends
 * the process with "[Tavun GC] root protocol error: <message>" on standard
 * error and abort(); nothing here reports an error back to the caller.
 * Repeated identical registrations are accepted; the program descriptor and
 * the globals layout are frozen by their first registration.
 * ------------------------------------------------------------------------ */

/* Interface versions. The runtime accepts exactly these numbers; compiled
 * code passes the macros, never the bare numbers. */
#define TAVUN_NATIVE_ADAPTERS_ABI 1     /* tavun_gc_native_adapters_abi() */
#define TAVUN_STARTUP_ABI 1             /* descriptor startup_version */
#define TAVUN_ROOT_ABI 2                /* root frames, descriptor root_version, tavun_prepare_globals */
#define TAVUN_ROOT_ABI_NONE 0           /* descriptor root_version of a program without compiler roots */
#define TAVUN_GLOBALS_LAYOUT_ABI 1      /* tavun_register_globals_layout, descriptor globals_version */
#define TAVUN_NATIVE_CALL_GUARD_ABI 1   /* tavun_register_native_call_guard, descriptor native_guard_version */
#define TAVUN_ENTRY_GUARD_ABI 2         /* tavun_register_gc_entry_guard */
#define TAVUN_FIBER_GUARD_ABI 2         /* tavun_register_gc_fiber_guard, descriptor fiber_version */
#define TAVUN_SCRIPT_ENTRY_ABI 2        /* tavun_register_gc_script_entry */
#define TAVUN_FUNCTION_GC_ABI 2         /* tavun_register_function_gc, tavun_register_method_gc */
#define TAVUN_GC_PROTOCOL 1             /* tavun_gc_start, tavun_gc_finish */
#define TAVUN_GC_COUNTERS_VERSION 1     /* tavun_gc_counters */
#define TAVUN_GC_STATUS_VERSION 1       /* tavun_gc_status */
/* The collector features a program with compiler roots declares (all seven
 * bits), and the allocation mode of a fully collector-managed program. */
#define TAVUN_GC_FEATURES 127u
#define TAVUN_ALLOCATION_AUTOMATIC 3u

/* The program descriptor: 72 bytes, 8-aligned, in the program's read-only
 * data; passed by address with its size. */
typedef struct TavunProgramDescriptor {
    uint32_t startup_version;      /* TAVUN_STARTUP_ABI */
    uint32_t root_version;         /* TAVUN_ROOT_ABI_NONE or TAVUN_ROOT_ABI */
    uint32_t globals_version;      /* TAVUN_GLOBALS_LAYOUT_ABI */
    uint32_t native_guard_version; /* TAVUN_NATIVE_CALL_GUARD_ABI */
    uint32_t fiber_version;        /* TAVUN_FIBER_GUARD_ABI with TAVUN_ROOT_ABI, else 0 */
    uint32_t allocation_mode;      /* 0 none ... TAVUN_ALLOCATION_AUTOMATIC */
    uint64_t gc_features;          /* TAVUN_GC_FEATURES with TAVUN_ROOT_ABI, else 0 */
    uint32_t value_size;           /* 16 */
    uint32_t value_align;          /* 8 */
    uint64_t globals_size;         /* count * 16 + 8, or 1 for count 0 */
    uint64_t globals_count;        /* below 2^60 */
    const void *storage_identity;  /* the program's static globals area */
    const void *image_identity;    /* an address unique to the image */
} TavunProgramDescriptor;

/* An element of the descriptor array of tavun_gc_roots_enter. */
typedef struct TavunRootDescriptor {
    uint64_t address;  /* of a Pval (kind 0) or of a pointer to a reference cell (kind 1) */
    uint32_t kind;
    uint32_t reserved;
} TavunRootDescriptor;

#define TAVUN_ROOT_VALUE_SLOT 0u
#define TAVUN_ROOT_CELL_SLOT 1u

/* The guards the program registers. Guard "outcome" words: 0 returned,
 * 1 threw (the result is the thrown value), 2 cancelled (fiber guard). */
/* The runtime passes the compiled entry twice (first and last argument). */
typedef Pval (*TavunEntryGuardFn)(const void *entry, const Pval *args, uint32_t count, uint32_t *outcome,
                                  const void *entry_again);
typedef Pval (*TavunFiberGuardFn)(const void *entry, const Pval *args, uint32_t count, uint32_t *outcome);
typedef void (*TavunCancelRaiseFn)(void);

/* The native-adapter interface version: TAVUN_NATIVE_ADAPTERS_ABI. */
TAVUN_API uint32_t tavun_gc_native_adapters_abi(void);
TAVUN_API void tavun_gc_register_program(const void *descriptor, size_t size);
/* The guard through which native code enters a compiled entry (version
 * TAVUN_ENTRY_GUARD_ABI), and the fiber guard with its cancellation
 * thrower (version TAVUN_FIBER_GUARD_ABI). */
TAVUN_API void tavun_register_gc_entry_guard(uint32_t version, TavunEntryGuardFn guard);
TAVUN_API void tavun_register_gc_fiber_guard(uint32_t version, TavunFiberGuardFn guard,
                                             TavunCancelRaiseFn cancel_raise);
/* The script entry (version TAVUN_SCRIPT_ENTRY_ABI): a compiled function of
 * no arguments, recorded as a compiled entry of arity 0 under TAVUN_ROOT_ABI. */
TAVUN_API void tavun_register_gc_script_entry(uint32_t version, const void *entry);

/* Starts the collector on the parent thread (TAVUN_GC_PROTOCOL): 1 when
 * started, 0 when the thread already had a heap (only the program identity is
 * checked and the globals re-prepared). */
TAVUN_API uint32_t tavun_gc_start(uint32_t protocol);
/* Schedule counters (TAVUN_GC_COUNTERS_VERSION): collections, stops,
 * declined, into 3 words; 1 filled, 0 no heap on this thread. */
TAVUN_API uint32_t tavun_gc_counters(uint32_t version, uint64_t *out, uint64_t words);
/* Counters and a heap snapshot taken in a stop of the world, 56 bytes
 * (TAVUN_GC_STATUS_VERSION). */
TAVUN_API uint32_t tavun_gc_status(uint32_t version, uint64_t *out, uint64_t size);
/* Shuts the parent thread's collector down (TAVUN_GC_PROTOCOL), the
 * program's last step before it exits: checks that no script frame, request
 * or child thread is left, closes fibers, web views, devices and the world, hands the
 * program's static globals area back and releases the heap (finalizers of
 * the blocks left run now). Returns only on success; any refusal is fatal. */
TAVUN_API void tavun_gc_finish(int32_t protocol);

/* Native code calling compiled code: a callable (or an object's method by
 * name; `lookup` nonzero resolves the static form) that resolves to a
 * compiled entry runs under the program's entry guard; *handled is 1 then and
 * *thrown is 1 when it threw (the result is the thrown value). Otherwise both
 * are 0 and the result is null: the caller falls back to a dynamic call. */
TAVUN_API Pval tavun_gc_call_compiled_entry(Pval callable, const Pval *args, uint32_t count, uint32_t *handled,
                                            uint32_t *thrown);
TAVUN_API Pval tavun_gc_call_compiled_method(Pval object, Pval name, const Pval *args, uint32_t count,
                                             uint32_t lookup, uint32_t *handled, uint32_t *thrown);

/* Root frames (TAVUN_ROOT_ABI). Every compiled function enters one and, on
 * every exit, restores the depth that entry returned. */
TAVUN_API uint64_t tavun_gc_roots_enter(uint32_t version, const TavunRootDescriptor *roots, uint64_t count);
/* A frame that pins the callable, then each argument value. */
TAVUN_API uint64_t tavun_gc_roots_enter_call(uint32_t version, Pval callable, const Pval *args, uint32_t count);
TAVUN_API void tavun_gc_roots_restore(uint64_t depth);
/* A per-thread slot kept as a root for the life of the thread. */
TAVUN_API void tavun_gc_roots_static(Pval *slot);
/* The calling script thread's value under `key` (an address the caller
 * owns), shared with the thread's fibers: made by `make` on first use, freed
 * by `drop` when the thread ends. Raises an Error when `make` gives null. */
TAVUN_API void *tavun_script_local(const void *key, void *(*make)(void), void (*drop)(void *));
TAVUN_API uint64_t tavun_gc_roots_depth(void);
/* Native-borrow depth of the thread's mutator, and its checkpoint restore
 * (try frames restore both depths when an exception lands in them). */
TAVUN_API uint64_t tavun_gc_native_depth(void);
TAVUN_API void tavun_gc_native_restore(uint64_t depth);

/* ------------------------------------------------------------------------
 * Collector heap, safepoints and memory usage (src/gc), request arena
 * (src/arena)
 * ------------------------------------------------------------------------ */

/* Compiled code's safepoint: parks for a pending stop of the world, runs the
 * collection schedule (which may stop the world and collect), lets the UI
 * layer drain retained objects and cleans up abandoned fibers. May raise a
 * PHP exception from the fiber cleanup. */
TAVUN_API void tavun_gc_safepoint(void);
/* True once after a cancellation of the running fiber was requested. */
TAVUN_API bool tavun_gc_fiber_poll_cancel(void);
/* memory_get_usage / memory_get_peak_usage: an int value. With a collector
 * heap the argument is ignored; without one, a true argument reports the
 * request arena's reserved bytes instead of its used bytes. */
TAVUN_API Pval tavun_memory_get_usage(Pval real_usage);
TAVUN_API Pval tavun_memory_get_peak_usage(Pval real_usage);
/* Resets the calling thread's request arena at once, whatever the request
 * scope depth; keeping what must outlive it is the caller's duty. */
TAVUN_API void tavun_arena_reset(void);

/* ========================================================================
 * GLOBALS
 *
 * The compiled program's globals: an area of `count` value slots that the
 * program lays out and the collector treats as roots. The program registers
 * the layout (frozen by its first registration and checked against the
 * descriptor), the hooks through which the runtime finds, attaches, creates,
 * visits and clones a thread's area, and the routine that names the five
 * superglobal slots. Each thread has a current area: the main thread the
 * program's static one until tavun_prepare_globals attaches a managed one, a
 * PHP thread a copy of its parent's, a server worker a fresh or a copied one.
 * Mistakes are fatal as in the collector protocol; nothing here raises a PHP
 * exception.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Globals layout, hooks and superglobal slots (src/gc, src/runtime)
 * ------------------------------------------------------------------------ */

/* Routines the program registers for its globals. */
typedef void *(*TavunGlobalsCurrentFn)(void);
typedef void (*TavunGlobalsAttachFn)(void *area); /* null: the static area */
typedef void *(*TavunGlobalsFreshFn)(void);
typedef void (*TavunGlobalSlotFn)(Pval *slot);
typedef void (*TavunGlobalsVisitFn)(void *area, TavunGlobalSlotFn visitor);
typedef void *(*TavunGlobalsCloneFn)(void *area);
typedef Pval *(*TavunSuperglobalSlotFn)(uint32_t code);
/* The layout (version TAVUN_GLOBALS_LAYOUT_ABI): `size` is count * 16 + 8
 * bytes, or 1 for count 0; it must agree with the program descriptor. */
TAVUN_API void tavun_register_globals_layout(uint32_t version, uint64_t size, uint64_t count);
/* current: the calling thread's area; attach: install an area (null: the
 * static one); fresh: a new zeroed area. visit: every slot of an area;
 * clone: a copy of an area for another thread. */
TAVUN_API void tavun_register_globals_hooks(TavunGlobalsCurrentFn current, TavunGlobalsAttachFn attach,
                                            TavunGlobalsFreshFn fresh);
TAVUN_API void tavun_register_globals_visitor(TavunGlobalsVisitFn visit, TavunGlobalsCloneFn clone);
/* The program's superglobal slots (codes 0 to 4); the last one wins. */
TAVUN_API void tavun_register_superglobals(TavunSuperglobalSlotFn slot);
/* Prepares the compiled globals for the collector (TAVUN_ROOT_ABI): 1 when a
 * new managed area was attached, 0 otherwise. */
TAVUN_API uint32_t tavun_prepare_globals(uint32_t root_version);

/* ========================================================================
 * CLASSES, OBJECTS AND CALLS
 *
 * Registration of compiled classes, methods, initializers and string
 * conversions; objects and their properties by slot and by name; method calls
 * through the registered entries; iteration over Iterator objects; the
 * introspection built-ins; PHP serialization. Class ids are chosen by the
 * compiler; class and method names match without regard to ASCII case,
 * property names byte for byte. An object is a collector block named by
 * values of type code 7; assigning an object copies the handle,
 * tavun_object_clone the object. Registrations come from the program's
 * registration routine and are fatal on a version mismatch. Entry points
 * marked "may throw" (property hooks, magic methods, initializers,
 * serialization hooks) run script code and raise PHP exceptions through the
 * program's throw routine. The class table is process-wide.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Classes and objects (src/objects)
 *
 * Class ids are chosen by the compiler; id 0 is never registered (stdClass
 * and runtime-made objects carry it). Class and method names match without
 * regard to ASCII case and ignore leading backslashes of class names;
 * property names match byte for byte. Names and texts are (pointer, length);
 * a null pointer is the empty text; invalid UTF-8 becomes U+FFFD.
 * Entry points marked "may throw" can run script code or raise a PHP
 * exception through the program's throw routine.
 * ------------------------------------------------------------------------ */

/* Property text: one line per slot, "+" public, "#" protected, "-" private,
 * then the name, then optionally TAB and the declaring class. Second text:
 * one interface name per line, or "extends:" and the built-in class that the
 * topmost compiled ancestor extends. Flags: bit 0 abstract, bit 1 interface.
 * A class registered again keeps its methods and initializer. */
TAVUN_API void tavun_register_class(uint32_t id, const char *name, size_t name_len, int32_t parent,
                                    const char *props, size_t props_len, const char *second, size_t second_len,
                                    uint32_t flags);
TAVUN_API void tavun_register_class_initializer(uint32_t id, const void *entry);
/* Method flags: bit 0 static, bit 1 the entry takes the called class id
 * first, bit 2 variadic. Arity counts the leading receiver or class id.
 * An abi other than TAVUN_FUNCTION_GC_ABI ends the process (protocol failure). */
TAVUN_API void tavun_register_method_gc(uint32_t id, const char *name, size_t len, const void *entry,
                                        uint32_t arity, uint32_t flags, uint32_t abi);
TAVUN_API void tavun_register_method(uint32_t id, const char *name, size_t len, const void *entry,
                                     uint32_t arity, uint32_t flags);
TAVUN_API void tavun_register_tostring(uint32_t id, Pval (*fn)(Pval));

TAVUN_API Pval tavun_new_object(int32_t id, uint32_t slots, const char *name, size_t len);
TAVUN_API Pval tavun_new_stdclass(void);
TAVUN_API void tavun_initialize_object(Pval obj); /* may throw */
/* Slot access by index. `tag` is the value's tag word (a bare type code is
 * accepted); the key-value and archive markers are not objects. */
TAVUN_API Pval tavun_object_get_prop(uint64_t payload, uint64_t tag, uint32_t slot);
TAVUN_API void tavun_object_set_prop(uint64_t payload, uint64_t tag, uint32_t slot, Pval v);
/* Per-call-site tables: entry i is the slot in objects of class i, top bit
 * set when class i does not declare the property; misses go by name. */
TAVUN_API Pval tavun_object_get_prop_slot(Pval obj, const uint32_t *table, uint32_t len, const char *name,
                                          size_t name_len); /* may throw */
TAVUN_API void tavun_object_set_prop_slot(Pval obj, const uint32_t *table, uint32_t len, const char *name,
                                          size_t name_len, Pval v); /* may throw */
TAVUN_API bool tavun_object_isset_prop_slot(Pval obj, const uint32_t *table, uint32_t len, const char *name,
                                            size_t name_len); /* may throw */
/* By name, with dynamic properties and __get/__set/__isset/__unset. */
TAVUN_API Pval tavun_object_get_named(Pval obj, const char *name, size_t len);          /* may throw */
TAVUN_API void tavun_object_set_named(Pval obj, const char *name, size_t len, Pval v);  /* may throw */
TAVUN_API bool tavun_object_isset_named(Pval obj, const char *name, size_t len);        /* may throw */
TAVUN_API void tavun_object_unset_named(Pval obj, const char *name, size_t len);        /* may throw */
TAVUN_API Pval tavun_prop_get_dyn(Pval obj, Pval name);                                 /* may throw */
TAVUN_API Pval tavun_prop_set_dyn(Pval obj, Pval name, Pval v);                         /* may throw */
TAVUN_API void tavun_prop_unset_dyn(Pval obj, Pval name);                               /* may throw */
TAVUN_API Pval tavun_object_clone(Pval obj);                                            /* may throw */

TAVUN_API bool tavun_instanceof_pval(Pval v, Pval class_name);
TAVUN_API bool tavun_object_is_a(Pval v, const char *name, size_t len);
TAVUN_API bool tavun_class_name_matches(Pval class_name, const char *name, size_t len);
TAVUN_API bool tavun_builtin_class_is_a(const char *name, size_t len, Pval wanted);

/* foreach over an Iterator object, step by step and interleaved with the
 * loop body: rewind; while (valid) { current; key; body; next }. The value a
 * loop walks comes from tavun_iterable (aggregates resolved); when that is an
 * object, the loop walks it with these steps. All may throw. */
TAVUN_API bool tavun_is_iterator(Pval v);
TAVUN_API void tavun_iter_rewind(Pval it);
TAVUN_API bool tavun_iter_valid(Pval it);
TAVUN_API Pval tavun_iter_current(Pval it);
TAVUN_API Pval tavun_iter_key(Pval it);
TAVUN_API void tavun_iter_next(Pval it);

/* Introspection builtins (PHP semantics; TypeErrors and warnings as PHP 8). */
#include "tavun/fn/objects.def"

/* ------------------------------------------------------------------------
 * PHP serialization (src/objects/serialize)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/serialize.def"

/* unserialize(text): the value read, or false with the notice
 * "unserialize(): Error at offset {n} of {len} bytes". Every class may be
 * created; the allowed ones run __unserialize or __wakeup. This is the form
 * compiled code calls: one value, no options. */
TAVUN_API Pval tavun_fn_unserialize(Pval text);

/* ========================================================================
 * CALLABLES AND ARGUMENT PACKS
 *
 * Registration of compiled functions and of the program's call guards; calls
 * by callable, by name, to methods and static methods, magic calls; closures;
 * the call_user_func family; argument packs, the packed arrays behind
 * variadic parameters and spreads. Only registered entries are ever called.
 * Argument lists are (pointer, count), read during the call. Every call entry
 * point runs script code and may raise a PHP exception through the program's
 * throw routine; native code that must come back from a throw calls through
 * the registered guards, which catch it. Argument packs are arrays their
 * caller holds alone and are changed in place.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Callables and dynamic calls (src/callable)
 *
 * A callable is a registered entry only: a function name, "Class::method",
 * [object, method], [class, method], a Closure, an object with __invoke, or an
 * int that is the entry of a registered function or builtin. Anything else is
 * refused ("Value not callable", "Call to undefined function f()", "Array
 * callback must have exactly two elements"); no other int is ever called.
 * Argument lists are (pointer, count); a null pointer means none. Every call
 * entry point may throw.
 * ------------------------------------------------------------------------ */

/* Arity word: bits 0-30 parameters, bit 31 the last collects the rest. */
TAVUN_API void tavun_register_function(const char *name, size_t len, const void *entry, uint32_t arity_word);
/* abi must be TAVUN_FUNCTION_GC_ABI, else the process ends (protocol failure). */
TAVUN_API void tavun_register_function_gc(const char *name, size_t len, const void *entry, uint32_t arity_word,
                                          uint32_t abi);
/* A library function standing for a PHP built-in, registered as above:
 * called by name with fewer arguments than `least` (its required count) or
 * more than its parameter count it raises PHP's ArgumentCountError ("f()
 * expects exactly|at least|at most N arguments, M given", f the name's last
 * segment), where a user function takes extra arguments silently. */
TAVUN_API void tavun_register_library_function_gc(const char *name, size_t len, const void *entry,
                                                  uint32_t arity_word, uint32_t least, uint32_t abi);
/* The program's call guard: invokes a callable inside a try frame, sets
 * *threw and returns the exception when one escapes. */
TAVUN_API void tavun_register_call_guard(Pval (*guard)(Pval callable, const Pval *args, uint32_t count,
                                                       uint32_t *threw));
/* The native call guard (abi must be TAVUN_NATIVE_CALL_GUARD_ABI): calls entry with `arity` of the 16
 * slots inside a try frame. */
TAVUN_API void tavun_register_native_call_guard(uint32_t abi, Pval (*guard)(const void *entry, Pval *slots,
                                                                             uint32_t arity, uint32_t *threw));

TAVUN_API Pval tavun_call_callable(Pval callable, const Pval *args, uint32_t count);
TAVUN_API Pval tavun_call_magic_method(Pval receiver, const char *name, size_t len, const Pval *args,
                                       uint32_t count);
TAVUN_API Pval tavun_call_method_dynamic(Pval receiver, const char *name, size_t len, const Pval *args,
                                         uint32_t count);
/* `new` of a class of the runtime's own, leading backslashes dropped: the
 * classes with instances (ZipArchive) and stdClass by the whole name ignoring
 * ASCII case, then the device and UI widget classes by the name after the
 * last backslash, exactly; an unknown name throws Error "Class \"{name}\"
 * not found". May throw. */
TAVUN_API Pval tavun_new_builtin_object(const char *name, size_t len, const Pval *args, uint32_t count);
/* `new` with a class known at run time (a string naming it, or an object
 * whose class is meant): a registered class (its constructor run; Error
 * "Cannot instantiate interface|abstract class {name}" for those), stdClass,
 * a built-in exception class (message and code from the first two
 * arguments), else tavun_new_builtin_object. May throw. */
TAVUN_API Pval tavun_new_dyn(Pval cls, const Pval *args, uint32_t count);
TAVUN_API Pval tavun_call_static_dynamic(const char *cls, size_t cls_len, const char *name, size_t len,
                                         const Pval *args, uint32_t count);
TAVUN_API Pval tavun_call_static_magic(const char *cls, size_t cls_len, const char *name, size_t len,
                                       const Pval *args, uint32_t count);
TAVUN_API Pval tavun_method_call_dyn(Pval object, Pval name, const Pval *args, uint32_t count);
/* A call site's own cache of one `$obj->$name()` lookup: compiled code keeps
 * one per call site, static and zero at first, and passes it by pointer to
 * tavun_method_call_site; only the runtime reads or writes its words (without
 * a lock, from any thread). */
typedef struct TavunMethodSite {
    uint64_t words[8];
} TavunMethodSite;
/* tavun_method_call_dyn with the call site's cache: the same call, the same
 * results and errors. A repeated call on an object of the same class with the
 * same method name (up to 16 bytes) and no class registered since skips the
 * name's checks and the method lookup; every other call goes the long way.
 * A null site is a call without a cache. */
TAVUN_API Pval tavun_method_call_site(TavunMethodSite *site, Pval object, Pval name, const Pval *args,
                                      uint32_t count);
/* The compiled entry compiled code may call itself for `$object->$name()`
 * with `count` arguments at this site: non-null only when calling it as
 * entry(object, arg0 .. arg{count-1}) is exactly what tavun_method_call_site
 * would do. That is a hit of the site's cache (so the site must have been
 * filled by an earlier tavun_method_call_site on the same class and name,
 * with no class, method or handle hook registered since) for a plain
 * instance method (not static, not variadic, no called-class slot) taking
 * exactly the receiver and `count` arguments, and only while nothing the
 * runtime's guarded call does would be seen: not while the UI capture scope
 * is active on the thread, not while the thread runs a fiber, not without a
 * registered native call guard. Otherwise NULL, and compiled code calls
 * tavun_method_call_site as before. Never throws, never calls script code.
 * The direct call is a call of a compiled function: its throw reaches the
 * caller's own try frame, and collections may run at the callee's
 * safepoints (the runtime's call holds them off until it returns). */
TAVUN_API const void *tavun_method_site_entry(TavunMethodSite *site, Pval object, Pval name, uint32_t count);
/* tavun_call_method_dynamic with a call site's cache (as tavun_method_call_site
 * keeps it): the same call, the same results and errors, for a name given as
 * bytes (a literal at the call site). A repeated call on an object of the
 * same class with a name of up to 16 bytes, no class, method or handle hook
 * registered since, skips the name's checks and the method lookup; so does a
 * repeated call on a handle value of the same tag (a PDO statement) whose
 * module names a direct route for the method. A null site is
 * tavun_call_method_dynamic. */
TAVUN_API Pval tavun_call_method_dynamic_site(TavunMethodSite *site, Pval receiver, const char *name, size_t len,
                                              const Pval *args, uint32_t count);
/* tavun_method_site_entry for a name given as bytes: the entry compiled code
 * may call itself instead of tavun_call_method_dynamic_site, under the same
 * conditions (a site filled by an earlier call on the same class and name).
 * Never throws, never calls script code. */
TAVUN_API const void *tavun_method_site_entry_named(TavunMethodSite *site, Pval object, const char *name, size_t len,
                                                    uint32_t count);
/* A static call on a class given at run time: `cls` an object (its class),
 * a class name, or an int class id, the called class a method registered
 * with the called-class flag receives (a late-static-binding call, static::). */
TAVUN_API Pval tavun_static_call_dyn(Pval cls, Pval name, const Pval *args, uint32_t count);

/* Closures: slot 0 the target (a registered function's name or any callable),
 * slots 1.. the bound values, passed after the call's own arguments. */
TAVUN_API Pval tavun_closure_new(const char *name, size_t len, const Pval *bound, uint32_t count);
TAVUN_API Pval tavun_closure_static(const char *name, size_t len);
TAVUN_API Pval tavun_closure_from_callable(Pval v);

#include "tavun/fn/callable.def"
/* is_callable(value): the form compiled code calls. */
TAVUN_API Pval tavun_fn_is_callable(Pval v);
TAVUN_API Pval tavun_func_get_args(Pval declared, Pval rest);

/* Argument packs: packed lists keyed 0, 1, ... changed in place. */
TAVUN_API Pval tavun_args_new(void);
/* The same routine under the name compiled code uses for any new empty array. */
TAVUN_API Pval tavun_new_array(void);
TAVUN_API uint32_t tavun_args_len(const void *pack);
TAVUN_API Pval tavun_args_at(Pval pack, uint32_t index);
TAVUN_API Pval tavun_args_push(Pval pack, Pval v);
TAVUN_API Pval tavun_args_pack(const Pval *values, uint32_t count);
TAVUN_API Pval *tavun_args_ptr(const void *pack);
TAVUN_API Pval tavun_args_rest(Pval pack, uint32_t start);
TAVUN_API Pval tavun_args_spread(Pval pack, Pval v); /* may throw */

/* ========================================================================
 * EXCEPTIONS AND DIAGNOSTICS
 *
 * How failures reach scripts and where the script is: the throw protocol and
 * the exception objects, shutdown functions and exception handlers, release
 * mode and assertions; notices, warnings and deprecations with the @ depth
 * and the error handlers; the call-frame stack behind backtraces and error
 * positions. A PHP throw stores the value in the thread's thrown-value slot
 * and longjmps through the program's throw routine to the innermost try frame
 * of compiled code, so no native frame it passes may hold a destructor or a
 * lock; the runtime turns its own failures into such throws at its exported
 * boundary. An exception no try frame catches ends the script with status
 * 255. A diagnostic goes to the user's error handler, which runs script code
 * and may throw, else to standard error. The thrown value, the silence depth
 * and the call frames belong to the calling thread.
 * ======================================================================== */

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
#include "tavun/fn/errors.def"
/* Release mode: fixed user texts instead of internal messages, for good. */
TAVUN_API void tavun_enable_release_diagnostics(void);
/* assert(): true, or "AssertionError: {description}" and exit status 1. */
TAVUN_API Pval tavun_assert(Pval condition, Pval description);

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
#include "tavun/fn/diag.def"
/* A runtime warning detected by compiled code (UTF-8 decoded, level 2). */
TAVUN_API void tavun_diag_warning(const char *message, size_t len);
/* A labelled diagnostic of the PHP library ("Warning", "Notice",
 * "Deprecated", "Fatal error"); may throw. */
TAVUN_API Pval tavun_fn___tavun_warning(Pval message, Pval label);
TAVUN_API void tavun_diag_enable_queue(void);
/* Hands every queued diagnostic to the error handlers; may throw. */
TAVUN_API void tavun_diag_flush(void);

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
 * The thread's call state, written inline by compiled code
 * (src/callframes, src/gc)
 *
 * The steps every compiled call makes (its call-frame record, its root
 * frame, the safepoint and the fiber cancellation poll) may be written by
 * compiled code itself into the calling thread's state instead of calling
 * the entry points above; both ways keep the same state and may be mixed.
 * tavun_call_state(TAVUN_CALL_STATE_ABI) gives the thread's block once (its
 * pointers stay valid for the life of the thread; versions 1 and 2 get the
 * same block, any other version ends the process with a protocol failure). Compiled code keeps a copy per thread
 * and, for each step, takes the inline form only when its condition holds,
 * else the entry point:
 *   - push of the function described by a static TavunFunctionInfo (name
 *     and file non-empty) at a nonzero line: when count < open: the
 *     innermost record's line = line (the calling line),
 *     items[count++] = {&info, line}, then line = the new frame's; else
 *     tavun_push_call_frame with the descriptor's name and file.
 *   - pop: when count - 1 < open (unsigned: a frame is open and no reader
 *     runs): count--, and if count is still nonzero, line = the innermost
 *     record's line, else file = the file of the record just left's
 *     function; else tavun_pop_call_frame.
 *   - current line: when open != 0, line = n; else tavun_update_current_line.
 *   - root frame of n value slots: when depth < ready and
 *     capacity - size >= n: the entry's result is depth;
 *     frames[depth++] = {size, 0}; then n entries
 *     {TAVUN_ROOT_VALUE_SLOT, slot address} at size (id 0: no lease is
 *     taken on a frame compiled code entered; the id {size, ++last_id} when
 *     last_id < UINT64_MAX, which older code writes, is served too); else
 *     tavun_gc_roots_enter (which makes the thread ready: it has a mutator
 *     and may enter PHP code).
 *   - restore to d: when d <= depth: if d < depth, size = frames[d].start
 *     and depth = d; else tavun_gc_roots_restore. (The runtime never
 *     rewrites the record of a frame that is still entered, so code leaving
 *     its own frame may write the size it read when it entered instead.)
 *   - safepoint: w = *poll (an atomic word of the thread, read and written
 *     relaxed); when w > 1, *poll = w - 1; else tavun_gc_safepoint.
 *   - the entry safepoint of a leaf (a function that calls no compiled
 *     function, so no recursion passes through it alone): when *poll > 1
 *     nothing (it is not counted; the loops and calls around it are); else
 *     tavun_gc_safepoint.
 *   - fiber cancellation: only when *runs_fiber, tavun_gc_fiber_poll_cancel.
 * While count is nonzero the current file is the innermost record's, and
 * the block's file is read only once count is 0 (writing it on every push
 * and pop, as the first form of these steps did, stays correct).
 * `open` is the frame array's capacity while no reader runs and 0 while one
 * does; `ready` is at most frame_capacity and 0 until the thread has a
 * mutator that may enter PHP code. A record's function may be the runtime's
 * own descriptor (frames pushed through the entry points, or whose file was
 * changed); compiled code only reads the file of one it has just popped.
 * Version 1 (records of five fields, a `busy` flag beside the capacity) is
 * still served: its block shares the root stack (it read `ready` as a flag
 * beside depth < frame_capacity), the poll word and the fiber flag, and its
 * frame block always reads busy, so its frame steps take the entry points;
 * code of both versions may be mixed on one thread.
 * The runtime sets `ready` to 0 when the thread's mutator goes or the parent
 * collector shut down, grows the arrays only in the entry points, and reads
 * the state only on its own thread (the collector gets a thread's roots from
 * the thread itself before it parks), so inline writes need no fence.
 * It reads the frames, the line and the root stack only inside an entry
 * point (no signal handler or other thread reads them), and collects only
 * while every mutator is parked, which a thread is only inside an entry
 * point; a collection moves no block and writes no slot. So compiled code
 * may defer a function's call frame and root frame until just before its
 * first call of an entry point (pushing them then, at the line it is at,
 * over slots holding its live values, and leaving them on return only if
 * it pushed them), and may write a slot only before its next call of an
 * entry point; every reader then sees what it would have seen.
 * ------------------------------------------------------------------------ */
#define TAVUN_CALL_STATE_ABI 2 /* tavun_call_state; version 1 is still served */

/* One compiled function, static for the life of the program. */
typedef struct TavunFunctionInfo {
    const char *name; /* "Class::method", "{main}" for the top level */
    size_t name_len;
    const char *file;
    size_t file_len;
} TavunFunctionInfo;

typedef struct TavunCallFrameRecord {
    const TavunFunctionInfo *function;
    uint32_t line; /* the calling line of every record but the innermost */
} TavunCallFrameRecord;

typedef struct TavunCallFrames {
    TavunCallFrameRecord *items;
    size_t count;
    size_t open;      /* the capacity while no reader runs, else 0 */
    const char *file; /* the current file (while count is 0) and line */
    size_t file_len;
    uint32_t line;
    /* the runtime's own fields follow */
} TavunCallFrames;

typedef struct TavunRootEntry {
    uint64_t kind;    /* TAVUN_ROOT_VALUE_SLOT, TAVUN_ROOT_CELL_SLOT, or the runtime's pins */
    uint64_t address; /* of the slot */
    Pval value;       /* a pinned value (runtime only) */
} TavunRootEntry;

typedef struct TavunRootFrameRecord {
    uint64_t start; /* index of the frame's first entry */
    uint64_t id;
} TavunRootFrameRecord;

typedef struct TavunRootStack {
    TavunRootEntry *entries;
    uint64_t size;
    uint64_t capacity;
    TavunRootFrameRecord *frames;
    uint64_t depth;
    uint64_t frame_capacity;
    uint64_t last_id;
    uint64_t ready; /* root frames may be entered inline while depth < ready */
} TavunRootStack;

typedef struct TavunCallState {
    TavunCallFrames *frames;
    TavunRootStack *roots;
    int64_t *poll;
    const bool *runs_fiber;
} TavunCallState;

TAVUN_API const TavunCallState *tavun_call_state(uint32_t version);

/* ========================================================================
 * FIBERS AND THREADS
 *
 * Fibers, managed PHP threads, thread scopes and parallel map and run. Every
 * fiber and every PHP thread runs on an operating-system thread of its own;
 * the caller of a fiber blocks while it runs, so the two never run script
 * code at once. A PHP thread gets copies of its callable, its argument and
 * its caller's globals, never shared blocks. Fibers and threads are values of
 * type codes 8 and 9 whose blocks the collector manages. Fiber misuse raises
 * FiberError; every entry point may run script code and raise what it threw.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Fibers, PHP threads and parallel work (src/fiber, src/parallel)
 *
 * A fiber runs its callable on a thread of its own; start, resume and throw
 * block the caller until the fiber suspends or ends, suspend blocks the fiber
 * until it is resumed. Misuse raises FiberError. Every entry point here may
 * run script code and raise.
 * ------------------------------------------------------------------------ */
TAVUN_API Pval tavun_fiber_create(Pval callable);
/* The first suspended value, or null when the fiber ended. */
TAVUN_API Pval tavun_fiber_start(Pval fiber, Pval argument);
TAVUN_API Pval tavun_fiber_resume(Pval fiber, Pval value);
TAVUN_API Pval tavun_fiber_throw(Pval fiber, Pval exception);
/* Inside a fiber: the value of the next resume, or raises what the next throw
 * brings. */
TAVUN_API Pval tavun_fiber_suspend(Pval value);
TAVUN_API Pval tavun_fiber_get_return(Pval fiber);
TAVUN_API Pval tavun_fiber_is_started(Pval fiber);
TAVUN_API Pval tavun_fiber_is_running(Pval fiber);
TAVUN_API Pval tavun_fiber_is_suspended(Pval fiber);
TAVUN_API Pval tavun_fiber_is_terminated(Pval fiber);
/* Closes the calling heap's fiber domain: cancels and joins every fiber of
 * the calling thread; an error text (static) or null. */
TAVUN_API const char *tavun_fiber_shutdown_domains(void);

/* A PHP thread runs callable(argument) on a thread of its own, with copies of
 * both (strings, arrays, objects and reference cells are copied; see
 * ARCHITECTURE.md) and a copy of the caller's globals. Ids count from 100. */
TAVUN_API Pval tavun_thread_spawn(Pval callable, Pval argument);
/* The thread's result (the same on every join); raises what it threw. */
TAVUN_API Pval tavun_thread_join(Pval thread);
TAVUN_API Pval tavun_thread_is_alive(Pval thread);
TAVUN_API Pval tavun_thread_get_id(Pval thread);
/* callable() inside a request scope; the outermost scope persists the
 * compiled globals and the result (or exception) before its arena is reset.
 * Raises what the callable threw. */
TAVUN_API Pval tavun_thread_scope(Pval callable);
/* The calling operating-system thread's number. */
TAVUN_API Pval tavun_thread_id(void);
TAVUN_API Pval tavun_thread_sleep(Pval milliseconds);
/* callable(value, key) for every entry, in chunks over the available
 * processors; the result keeps the input's keys and order. */
TAVUN_API Pval tavun_parallel_map(Pval items, Pval callable);
/* Every callable of the array on a thread of its own, called with null;
 * the results as a list in the input's order. */
TAVUN_API Pval tavun_parallel_run(Pval tasks);

/* ========================================================================
 * START-UP, OUTPUT AND DUMPS
 *
 * The runtime's start on a thread, constants, superglobals, $argv and the
 * magic directories; echo and the output-buffer stack; var_dump, print_r and
 * var_export. tavun_init starts the runtime on a thread after the collector
 * has started. Output goes to the innermost output buffer, else the current
 * HTTP response, else standard output; the buffer stack belongs to the
 * calling thread. Output handlers and __debugInfo run script code, and their
 * exceptions are PHP throws from the entry point that ran them; constant()
 * raises Error for an undefined constant.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Start-up, constants and superglobals (src/runtime)
 * ------------------------------------------------------------------------ */

/* Per-thread start of the runtime, after the collector has started. Once per
 * process: changes into the sandbox workspace when one is configured
 * (TAVUN_SANDBOX_DIR; a workspace that is set but cannot be entered leaves
 * the working directory as it is, and the sandbox still judges every path by
 * where it lands), then resolves the public directory. */
TAVUN_API void tavun_init(void);
/* Fills the five superglobal slots of the program's routine
 * (tavun_register_superglobals: 0 $_SESSION, 1 $_COOKIE, 2 $_FILES,
 * 3 $_REQUEST, 4 $_ENV) from the thread's request (empty arrays and the
 * process environment when it serves none). */
TAVUN_API void tavun_init_superglobals(void);
/* The request's $_GET, $_POST and $_SERVER arrays; empty arrays without a
 * request. */
TAVUN_API Pval tavun_get_global_get(void);
TAVUN_API Pval tavun_get_global_post(void);
TAVUN_API Pval tavun_get_global_server(void);
#include "tavun/fn/runtime.def"
/* A compiled constant reference: raises Error for an undefined constant (a
 * PHP throw). */
TAVUN_API Pval tavun_constant_get(const char *name, size_t len);
/* $argv: the process arguments, the program path first. */
TAVUN_API Pval tavun_get_argv(void);
/* __DIR__ and __FILE__ of a project-relative directory or file. */
TAVUN_API Pval tavun_get_magic_dir(const char *rel, size_t len);
TAVUN_API Pval tavun_get_magic_file(const char *rel, size_t len);
/* __PUBLIC__: the application root followed by "/public"; raises Error when
 * the application root cannot be resolved. */
TAVUN_API Pval tavun_get_public_dir(void);

/* ------------------------------------------------------------------------
 * Output and output buffering (src/output)
 * ------------------------------------------------------------------------ */

/* Writes the value's bytes (strings as they are, other values by their string
 * form) to the innermost output buffer, else the HTTP response, else
 * standard output. */
TAVUN_API void tavun_echo(Pval v);
TAVUN_API Pval tavun_fn_print(Pval v);          /* int 1 */
#include "tavun/fn/output.def"

/* ------------------------------------------------------------------------
 * Value dumps (src/dump)
 * ------------------------------------------------------------------------ */

/* var_dump: an object's __debugInfo runs as script code; its exception is
 * a PHP throw from here. */
TAVUN_API void tavun_var_dump(Pval v);
#include "tavun/fn/dump.def"

/* ========================================================================
 * BUILT-INS: STRINGS
 *
 * The byte-string functions of PHP's library and the URL codecs.
 * tavun_fn_<name> is PHP's <name> with every parameter a value (absent for an
 * omitted argument, which takes PHP's default); a short tavun_<name> beside
 * it is the usual arity of a frequent one. Strings are bytes; arguments of
 * other types are converted as PHP converts them. Results are new values;
 * arguments are never changed. Failures are PHP's ValueError and TypeError,
 * raised through the program's throw routine; warnings go to the diagnostics.
 * Per-thread caches (strtok's string, strtr's tables) end with the request
 * scope.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Byte-string built-ins (src/stdlib_str)
 *
 * Strings are bytes; a non-string argument is read as its PHP string form,
 * an int argument through the int conversion, and an absent or null
 * optional argument takes PHP's default. Case-insensitive forms fold ASCII
 * letters only. Failures are PHP's ValueError / TypeError texts.
 * ------------------------------------------------------------------------ */

#include "tavun/fn/str.def"

/* The short forms compiled code calls directly: tavun_str_replace returns
 * str_replace's result alone; tavun_base64_decode always decodes leniently
 * and never gives false. */
TAVUN_API Pval tavun_str_replace(Pval search, Pval replace, Pval subject);
TAVUN_API Pval tavun_base64_decode(Pval s);

/* ------------------------------------------------------------------------
 * URL codecs and parse_url (src/stdlib_str/url_*)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/url.def"

/* ------------------------------------------------------------------------
 * Dates and times (src/datetime)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/datetime.def"

/* The short form compiled code calls: microtime with a C boolean. */
TAVUN_API Pval tavun_microtime(bool as_float);

/* ------------------------------------------------------------------------
 * ini settings (src/ini)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/ini.def"

/* ------------------------------------------------------------------------
 * Regular expressions: the preg_* built-ins (src/pcre)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/pcre.def"

/* ------------------------------------------------------------------------
 * Multibyte text (src/mbstring). Text is UTF-8, counted and cut by code
 * points; invalid UTF-8 reads as U+FFFD; encoding arguments are not taken.
 * mb_strrpos, mb_convert_case and mb_ord raise ValueError.
 */
#include "tavun/fn/mbstring.def"

/* ------------------------------------------------------------------------
 * Character sets, HTML entities and filter_var (src/stdlib_str: encoding,
 * entities, filter). mb_convert_encoding (a row of the mbstring table above)
 * raises ValueError for an unknown target.
 */
#include "tavun/fn/text.def"

/* ========================================================================
 * BUILT-INS: MATH AND FORMATTING
 *
 * Numbers: the math functions, the bc functions on decimal strings, the
 * random-number generators, and number_format, sprintf and sscanf. Naming and
 * arguments as for the string built-ins; a variadic one takes (pointer,
 * count), its first value first. Failures are ValueError, TypeError,
 * ArgumentCountError, DivisionByZeroError and ArithmeticError as PHP raises
 * them; the short forms tavun_sprintf and tavun_rand never raise. mt_rand's
 * generator belongs to the calling thread.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Math built-ins, arbitrary-precision decimals, random numbers
 * (src/stdlib_math)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/math.def"

/* The short forms compiled code calls directly, each as its built-in above;
 * max and min of two values (an array first argument: its greatest / least
 * element, null when empty). */
TAVUN_API Pval tavun_abs(Pval v);
TAVUN_API Pval tavun_ceil(Pval v);
TAVUN_API Pval tavun_floor(Pval v);
TAVUN_API Pval tavun_fmod(Pval x, Pval y);
TAVUN_API Pval tavun_sqrt(Pval v);
TAVUN_API Pval tavun_intdiv(Pval dividend, Pval divisor);
TAVUN_API Pval tavun_pow(Pval base, Pval exponent);
TAVUN_API Pval tavun_round(Pval v, Pval precision);
/* round(value, precision) without a mode, as round halves up. */
TAVUN_API Pval tavun_fn_round(Pval v, Pval precision);
TAVUN_API Pval tavun_max(Pval a, Pval b);
TAVUN_API Pval tavun_min(Pval a, Pval b);
TAVUN_API Pval tavun_rand(Pval min, Pval max);

/* ------------------------------------------------------------------------
 * Formatting: sprintf, sscanf, number_format (src/format)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/format.def"

/* The short form: %d %x %X %f (shortest round-trip, never an exponent) %s
 * %%, five value slots (later conversions read null); never raises. */
TAVUN_API Pval tavun_sprintf(Pval format, Pval value1, Pval value2, Pval value3, Pval value4, Pval value5);

/* ========================================================================
 * BUILT-INS: JSON
 *
 * json_encode and json_decode with the thread's JSON last error. Encoding may
 * run jsonSerialize methods and raise what they throw. Under
 * JSON_THROW_ON_ERROR a failure raises JsonException; otherwise
 * tavun_fn_json_decode and tavun_json_encode_flags set the calling thread's
 * last error, and the lenient tavun_json_decode and tavun_json_encode never
 * touch it.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * JSON (src/builtins/json)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/json.def"

/* The lenient decoder: never an error, never touches the last error; text
 * after the first value is ignored; nesting deeper than 512 gives null. */
TAVUN_API Pval tavun_json_decode(Pval text, Pval assoc);
/* json_encode with flags 0; returns the text even after an encoding error and
 * neither resets nor reads the last error. */
TAVUN_API Pval tavun_json_encode(Pval v);
/* json_encode(value, flags): the text, false on error, or JsonException under
 * JSON_THROW_ON_ERROR. May run jsonSerialize methods. */
TAVUN_API Pval tavun_json_encode_flags(Pval v, Pval flags);

/* ========================================================================
 * BUILT-INS: STREAMS AND FILES
 *
 * PHP streams named by stream handles (type code 26): the standard streams,
 * in-memory temporary files, closing. The stream table is process-wide; a
 * stream no value names any more is closed by the collector. A value that is
 * not a stream handle raises TypeError as PHP does.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Stream handles, paths and files (src/stdlib_io, over src/sandbox)
 *
 * A stream handle is a value of type code 26 whose payload is the stream id:
 * 1, 2 and 3 the standard streams, ids from 4 the streams of the process-wide
 * stream table, ids of 2^32 and more the socket layer's. A stream no value
 * names any more is closed by the collector. The module's table holds the
 * stream built-ins and the path, file and directory built-ins.
 * ------------------------------------------------------------------------ */

/* STDIN (0), STDOUT (1), STDERR (2): the index is clamped to 0..2 and the
 * handle has id index + 1. */
TAVUN_API Pval tavun_stdio_stream(Pval index);
#include "tavun/fn/stdlib_io.def"
/* fopen(filename, mode) and file_get_contents(path): the forms compiled code
 * calls with PHP's leading arguments only; by name both are the rows' full
 * forms (include path, context, and file_get_contents's offset and length). */
TAVUN_API Pval tavun_fn_fopen(Pval filename, Pval mode);
TAVUN_API Pval tavun_file_get_contents(Pval filename);

/* The header lines of the calling thread's last URL read, as a list. */
TAVUN_API Pval tavun_last_http_headers(void);
/* tavun_last_http_headers() when path is an http:// or https:// URL, else
 * current unchanged. */
TAVUN_API Pval tavun_http_headers_after(Pval path, Pval current);

/* ------------------------------------------------------------------------
 * The HTTP server (src/http)
 * ------------------------------------------------------------------------ */

/* The "--serve" entry: binds host:port (host absent or empty: "0.0.0.0"),
 * prints "Tavun HTTP server listening on http://{address} ({n} workers)"
 * and serves, running `entry` (the compiled script entry, no arguments)
 * once per request on a worker thread with fresh zeroed globals. Returns 0
 * once the server has stopped; 1 when binding failed, after writing
 * "Fatal error: Failed to bind to {address}: {reason}" to standard error. */
TAVUN_API int tavun_http_serve(const char* host, size_t host_len, uint16_t port, const void* entry);

/* The HttpServer handle (type code 18, class Tavun\Net\HttpServer).
 * create(host, port): an int host is the port alone (host "0.0.0.0"), an
 * absent or null port 8080, the port's low 16 bits; a "--pipe NAME" or
 * "--pipe=NAME" argument, else TAVUN_PIPE, replaces a host that names no
 * pipe ("pipe://..." or "\\.\pipe\..."). The configuration functions
 * return their first argument and ignore anything but a handle; start takes
 * a snapshot (later routes wait for the next start), binds TCP, TLS (the
 * "cert"/"certificate" and "key"/"private_key" options of enable_tls) or the
 * pipe, prints "Tavun HTTP server listening on ..." and blocks until the
 * server is stopped (http_server_stop, table below); false when binding or
 * the TLS files fail, after a "Fatal error: ..." line on standard error.
 * Route handlers run on worker threads and may run script code; methods are
 * upper-cased, "ANY" matches every method, HEAD is matched as GET. */
TAVUN_API Pval tavun_http_server_create(Pval host, Pval port);
TAVUN_API Pval tavun_http_server_add_route(Pval server, Pval method, Pval path, Pval handler);
TAVUN_API Pval tavun_http_server_add_websocket(Pval server, Pval path, Pval handler);
TAVUN_API Pval tavun_http_server_enable_tls(Pval server, Pval options);
/* A limit above 0 replaces the body limit (default 16777216). */
TAVUN_API Pval tavun_http_server_set_max_body_size(Pval server, Pval bytes);
TAVUN_API Pval tavun_http_server_get_max_body_size(Pval server);
TAVUN_API Pval tavun_http_server_is_tls(Pval server);
TAVUN_API Pval tavun_http_server_start(Pval server);
#include "tavun/fn/http.def"
/* Whether the calling thread is serving an HTTP request. */
TAVUN_API bool tavun_is_server_mode(void);
/* Appends bytes to the calling thread's response body, whether or not it is
 * serving a request (outside one they wait for the next request's reset). */
TAVUN_API void tavun_append_output(const char* bytes, size_t len);

/* What a route handler reads of its request (the request value, type code
 * 19, carries nothing): a $_GET entry (path parameters after the query's)
 * unless missing or null, else the default; the first header of a name in
 * any case, else the default; the raw body ("" outside a request); the body
 * as JSON with objects as arrays (null when empty or invalid); the peer's
 * host without port and brackets ("127.0.0.1" outside a request). */
TAVUN_API Pval tavun_http_req_get(Pval request, Pval key, Pval fallback);
TAVUN_API Pval tavun_http_req_get_header(Pval request, Pval name, Pval fallback);
TAVUN_API Pval tavun_http_req_get_body(void);
TAVUN_API Pval tavun_http_req_get_json(void);
TAVUN_API Pval tavun_http_req_get_remote_address(void);
/* What it writes: an int code of 100 to 999 sets the status and is returned
 * (any other argument only reads the status); response_json adds
 * "Content-Type: application/json" unless a content type is set and returns
 * its argument; response_file answers a file's bytes (the body to return),
 * one "Range: bytes=a-b" range as 206, an unsatisfiable one as 416, a
 * missing file as 404, with Accept-Ranges, Content-Length and a content
 * type by extension unless one is given. */
TAVUN_API Pval tavun_http_response_code(Pval code);
TAVUN_API Pval tavun_http_response_json(Pval v);
TAVUN_API Pval tavun_http_response_file(Pval path, Pval content_type);

/* ------------------------------------------------------------------------
 * Request state, headers, cookies, uploads and sessions (src/request)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/request.def"
/* header(line) as compiled code's one-argument form: always replaces, no
 * Location rule, no response code. */
TAVUN_API Pval tavun_header(Pval line);

/* ------------------------------------------------------------------------
 * Shell commands, environment and host facts, programs run directly
 * (src/process_control)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/process_control.def"
/* exit(status): an int is the exit code, a string is echoed (code 0).
 * Serving an HTTP request it throws the exit marker (an int whose auxiliary
 * word is 0x4558) and only the request ends; else it runs tavun_shutdown and
 * ends the process. Does not return. */
TAVUN_API void tavun_fn_exit(Pval status);
/* "x86_64"; the processors the process may use (4 when unknown);
 * 17179869184; microseconds of the monotonic clock. */
TAVUN_API Pval tavun_system_get_architecture(void);
TAVUN_API Pval tavun_system_get_cpu_count(void);
TAVUN_API Pval tavun_system_get_total_memory(void);
TAVUN_API Pval tavun_system_monotonic_time_micros(void);
/* PHP_OS (family false) or PHP_OS_FAMILY (true) of TAVUN_HOST_OS: ios and
 * macos "Darwin", linux and android "Linux", windows "WINNT"/"Windows",
 * anything else (unset: "browser") "Unknown". */
TAVUN_API Pval tavun_host_php_os(bool family);

/* ------------------------------------------------------------------------
 * Local storage and small codecs (src/storage)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/storage.def"

/* ========================================================================
 * IMAGES AND GD
 *
 * PHP's GD image functions over collector-managed images. A GD image is a
 * value of type code 14 whose payload is the image's collector block;
 * copying the value shares the image. Arguments are converted without
 * complaint (integers by the runtime's to-int rule, sizes and coordinates as
 * their low 32 bits, flags by truthiness); a value that is not an image
 * gives false (imagesx/imagesy 0, imagecolorstotal 0, imagecolorallocate*
 * the packed colour, imagecolordeallocate true, imagepalettecopy null) and
 * changes nothing. Nothing here raises a PHP exception or runs script code,
 * except that a warning handler runs when imagecreate or
 * imagecreatetruecolor refuses a size beyond the pixel limit (268435456
 * pixels; the result is then false). Images belong to the calling thread.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * GD image functions (src/media_image)
 *
 * True-colour colours are alpha7 << 24 | R << 16 | G << 8 | B (alpha7 0
 * opaque, 127 transparent); palette colours are indices. Pixels of both
 * kinds hold colours; drawing blends by the image's alpha-blending flag and
 * never writes outside the image whatever its coordinates.
 * ------------------------------------------------------------------------ */
#include "tavun/fn/gd.def"

/* Short forms of the most frequent functions, the same as their tavun_fn_ entries. */
TAVUN_API Pval tavun_imagecreatetruecolor(Pval width, Pval height);
TAVUN_API Pval tavun_imagedestroy(Pval image);
TAVUN_API Pval tavun_imagesx(Pval image);
TAVUN_API Pval tavun_imagesy(Pval image);
TAVUN_API Pval tavun_imagealphablending(Pval image, Pval enable);
TAVUN_API Pval tavun_imagesavealpha(Pval image, Pval enable);
TAVUN_API Pval tavun_imagecolorallocate(Pval image, Pval red, Pval green, Pval blue);
TAVUN_API Pval tavun_imagecolorallocatealpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha);
TAVUN_API Pval tavun_imagecreatefromjpeg(Pval filename);
TAVUN_API Pval tavun_imagecreatefrompng(Pval filename);
TAVUN_API Pval tavun_imagecreatefromwebp(Pval filename);
TAVUN_API Pval tavun_imagecreatefromstring(Pval data);
TAVUN_API Pval tavun_imagepng(Pval image, Pval file);
TAVUN_API Pval tavun_imagejpeg(Pval image, Pval file, Pval quality);
TAVUN_API Pval tavun_imagegif(Pval image, Pval file);
TAVUN_API Pval tavun_imagewebp(Pval image, Pval file);
TAVUN_API Pval tavun_imagettftext(Pval image, Pval size, Pval angle, Pval x, Pval y, Pval color, Pval font_file, Pval text);
TAVUN_API Pval tavun_imagecopy(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height);
TAVUN_API Pval tavun_imagecopymerge(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height, Pval pct);
TAVUN_API Pval tavun_imagecopyresampled(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval dst_width, Pval dst_height, Pval src_width, Pval src_height);

/* ------------------------------------------------------------------------
 * EXIF reader (src/exif)
 * ------------------------------------------------------------------------ */
#include "tavun/fn/exif.def"

/* ------------------------------------------------------------------------
 * Stream-copy remux of MP4 files (src/media_remux)
 * ------------------------------------------------------------------------ */
#include "tavun/fn/media_remux.def"

/* ------------------------------------------------------------------------
 * Media tools: probe, frame grabs, waveforms and loudness (src/media_tools)
 * ------------------------------------------------------------------------ */
#include "tavun/fn/media_tools.def"

/* ------------------------------------------------------------------------
 * Live broadcasts: start, status, stop and key frames (src/stream)
 * ------------------------------------------------------------------------ */
#include "tavun/fn/stream.def"

/* ========================================================================
 * UI TOOLKIT
 *
 * The widget toolkit's entry points (src/ui). Widgets live in the UI
 * context of the thread that made them and are named to scripts by widget
 * handles: ints whose aux word is TAVUN_AUX_WIDGET_HANDLE and whose payload
 * is the widget id (ids come from one process-wide counter from 1 and are
 * never reused). Only the thread that owns a widget touches it. A script
 * callback that UI code runs inside a native UI frame does not unwind
 * through it: its exception is captured on the thread and handed back by
 * the take entries below, for compiled code to rethrow.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * The native UI frame and captured exceptions (src/ui/exceptions)
 * ------------------------------------------------------------------------ */

typedef Pval (*TavunUiNativeFn)(void* user_data);

/* Runs fn(user_data) in a native UI frame (the frame depth raised, the
 * guarded-call depth 0) under a native borrow of the thread's mutator when
 * it has one, and returns what fn returned. Exceptions of script callbacks
 * run inside stay captured after the frame ends; fn itself must not throw. */
TAVUN_API Pval tavun_ui_native_enter(TavunUiNativeFn fn, void* user_data);
/* The captured exception (its native root released), or null while a
 * native UI frame is open or nothing waits. */
TAVUN_API Pval tavun_ui_take_native_exception(void);
/* The same whenever capture is not active: outside native UI frames, or
 * inside a guarded script call made from one. */
TAVUN_API Pval tavun_ui_take_native_exception_for_php(void);

/* How the calling thread's UI will be shown, chosen now when not yet (the
 * choice ui_app_run makes), without the runtime's notice line: 0 headless
 * (UI_HEADLESS or TAVUN_UI_HEADLESS is set, or a test installed the fake), 1
 * a window server answers, -1 none answers, with the reason written to why
 * (at most cap bytes, NUL included). */
TAVUN_API int tavun_ui_window_system(char *why, size_t cap);

/* ------------------------------------------------------------------------
 * Running the UI: run and tick, the main-thread queue, async work, timers
 * and input, headless canvas read-back, and the phone host (src/ui/mod,
 * src/ui/anim, src/ui/mobile_input)
 *
 * Every Pval entry converts its arguments by the UI's integer and string
 * rules and never raises for a wrong type or an unknown widget. The entries
 * that run script callbacks (run, drain, tick, input) raise what a callback
 * threw, or keep it for the owner of an open native UI frame. Only the UI
 * thread (the one that owns the widgets) may call them, except the posting
 * entries, which any thread may call.
 * ------------------------------------------------------------------------ */

#include "tavun/ui_rows.h"
#include "tavun/ui/run.def"

/* The phone host interface: plain C types, called on the UI thread (only
 * mark_dirty and needs_redraw may be called from any thread). Touch
 * positions are physical pixels, window sizes logical ones; phases 0 began,
 * 1 moved, 2 ended, 4 cancelled, 3 and everything above 4 a tap. Editor
 * positions are UTF-16 code units. A script exception a callback throws
 * inside a host call waits for the script's next UI entry. */
typedef struct TavunMobileEditorSnapshot {
    uint64_t widget;     /* the focused editable widget, 0 for none */
    uint64_t generation; /* the focus generation an edit must name */
    const char* text;    /* valid until the next snapshot on the thread */
    int32_t anchor;
    int32_t caret;
    int32_t traits;      /* 1 editable, 2 multi-line, 4 password, 8 Enter callback */
} TavunMobileEditorSnapshot;

TAVUN_API void tavun_mobile_set_scale(float scale);
TAVUN_API void tavun_mobile_resize_window(uint64_t window, int32_t width, int32_t height);
/* Milliseconds until the next frame is needed, or -1. */
TAVUN_API int32_t tavun_mobile_frame(void);
TAVUN_API void tavun_mobile_tick(uint32_t ms);
TAVUN_API void tavun_mobile_mark_dirty(void);
TAVUN_API bool tavun_mobile_needs_redraw(void);
/* The window's width x height pixels (0xAARRGGBB, rows from the top),
 * owned by the runtime until the next call that renders; null for an
 * unknown window. */
TAVUN_API const uint32_t* tavun_mobile_render_frame(uint64_t window, int32_t* width, int32_t* height);
TAVUN_API uint64_t tavun_mobile_get_active_window(void);
TAVUN_API bool tavun_mobile_dispatch_touch(uint64_t window, int32_t x, int32_t y, uint32_t phase);
TAVUN_API bool tavun_mobile_dispatch_key(uint64_t window, uint32_t character, uint32_t key_code);
TAVUN_API bool tavun_mobile_dispatch_back(void);
TAVUN_API int64_t tavun_mobile_type_text(uint64_t window, const char* text);
TAVUN_API void tavun_mobile_set_composition(uint64_t ignored, const char* composition);
TAVUN_API bool tavun_mobile_wants_keyboard(void);
TAVUN_API bool tavun_mobile_caret_rect(float* x, float* y, float* height);
TAVUN_API void tavun_mobile_editor_snapshot(TavunMobileEditorSnapshot* out);
TAVUN_API bool tavun_mobile_editor_apply(uint64_t widget, uint64_t generation, const char* text, int32_t anchor,
                                         int32_t caret);
/* The same entries under the platform hosts' names. */
TAVUN_API bool tavun_android_dispatch_key(uint64_t window, uint32_t character, uint32_t key_code);
TAVUN_API bool tavun_ios_dispatch_key(uint64_t window, uint32_t character, uint32_t key_code);
TAVUN_API bool tavun_android_dispatch_touch(uint64_t window, int32_t x, int32_t y, uint32_t phase);
TAVUN_API bool tavun_ios_dispatch_touch(uint64_t window, int32_t x, int32_t y, uint32_t phase);
TAVUN_API uint64_t tavun_android_get_active_window(void);
TAVUN_API uint64_t tavun_ios_get_active_window(void);
TAVUN_API bool tavun_android_needs_redraw(void);
TAVUN_API bool tavun_ios_needs_redraw(void);
TAVUN_API const uint32_t* tavun_android_render_frame(uint64_t window, int32_t* width, int32_t* height);
TAVUN_API const uint32_t* tavun_ios_render_frame(uint64_t window, int32_t* width, int32_t* height);
TAVUN_API void tavun_android_resize_window(uint64_t window, int32_t width, int32_t height);
TAVUN_API void tavun_ios_resize_window(uint64_t window, int32_t width, int32_t height);
TAVUN_API int64_t tavun_android_type_text(uint64_t window, const char* text);
TAVUN_API int64_t tavun_ios_type_text(uint64_t window, const char* text);

/* ------------------------------------------------------------------------
 * Building widgets, styles and headless dispatch (src/ui/api)
 *
 * Every argument and result is a Pval; an omitted argument is absent. A
 * widget argument is read by the integer rule (the handle mark is not
 * needed). Nothing here raises for a wrong argument type or an unknown
 * widget: setters return their first argument exactly as passed, getters
 * false, -1, 0 or null, creators the new widget handle. Callbacks given
 * here are kept persistent. The dispatch entries run the widget's callback
 * synchronously and rethrow what it throws; no other entry runs script code
 * except an object's conversion hooks while its arguments are read.
 * Window sizes are at least 100 and at most 16384 per side (a larger one
 * warns and is capped). An entry whose row is a TAVUN_UI_TWIN row also
 * exists as tavun_ui_ plus the same operation.
 * ------------------------------------------------------------------------ */

#include "tavun/ui/build.def"

/* ------------------------------------------------------------------------
 * Tables (src/ui/widgets/table.h)
 *
 * A table handle is a widget handle (an int is taken as the id). The
 * values are read as PHP reads them (strings by their string form, flags
 * by truthiness) before the table changes; then the table is marked for
 * relayout and repaint. An id that names no Table changes nothing. The
 * setters return their first argument.
 * ------------------------------------------------------------------------ */

#include "tavun/ui/table.def"
#include "tavun/ui_rows_end.h"

/* ========================================================================
 * NETWORK CLIENTS: CURL
 *
 * The curl functions over the runtime's HTTP client (src/curl, src/httpc).
 * A handle is an int value with the curl marker. Every entry may raise
 * TypeError for a bad, closed or foreign handle; curl_exec runs the write
 * and header callbacks and rethrows what they throw. Network failures are
 * no exceptions: curl_exec returns false and curl_errno / curl_error tell.
 * ======================================================================== */

#include "tavun/fn/curl.def"

/* ========================================================================
 * NETWORK CLIENTS: SOCKETS AND REDIS
 *
 * Host names and addresses, socket handles (type code 10), the socket
 * streams of fsockopen and stream_socket_client (stream values with ids of
 * 2^32 and more) and the Redis client (type code 13). None of these raises a
 * PHP exception; failures are results, and where a failure is reported it is
 * one line on standard error or a PHP warning as each comment says.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * DNS and address built-ins (src/net)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/net.def"

/* ------------------------------------------------------------------------
 * Socket handles (src/net)
 *
 * Creation returns a new handle or null (most failures write one line to
 * standard error: "Failed to connect to {addr}: {error}" and the like).
 * Ports outside 0 to 65535 are refused. Every call blocks with the mutator
 * parked; one handle's operations run one at a time. Read results: read
 * gives "" on end, error or time-out; read_some null on would-block or
 * time-out and false on end or error; read_all the bytes to the end (bytes
 * read before an error are returned, the error reported by the next read).
 * write gives the bytes one write accepted or -1; write_some 0 on
 * would-block. set_timeout and set_nonblocking report a refused system call
 * as false.
 * ------------------------------------------------------------------------ */

TAVUN_API Pval tavun_socket_tcp_client(Pval host, Pval port);
TAVUN_API Pval tavun_socket_connect_timeout(Pval host, Pval port, Pval timeout_ms);
TAVUN_API Pval tavun_socket_pipe_client(Pval name);
TAVUN_API Pval tavun_socket_tcp_server(Pval host, Pval port);
TAVUN_API Pval tavun_socket_tls_client(Pval host, Pval port);
TAVUN_API Pval tavun_socket_tls_server(Pval host, Pval port, Pval cert_file, Pval key_file);
TAVUN_API Pval tavun_socket_udp_bind(Pval host, Pval port);
TAVUN_API Pval tavun_socket_accept(Pval listener);
TAVUN_API Pval tavun_socket_is_tls(Pval handle);
TAVUN_API Pval tavun_socket_get_peer(Pval handle);
TAVUN_API Pval tavun_socket_close(Pval handle);
TAVUN_API Pval tavun_socket_read(Pval handle, Pval length);
TAVUN_API Pval tavun_socket_read_some(Pval handle, Pval maximum);
TAVUN_API Pval tavun_socket_read_all(Pval handle);
TAVUN_API Pval tavun_socket_write(Pval handle, Pval data);
TAVUN_API Pval tavun_socket_write_some(Pval handle, Pval data);
TAVUN_API Pval tavun_socket_udp_send_to(Pval handle, Pval host, Pval port, Pval data);
TAVUN_API Pval tavun_socket_udp_recv_from(Pval handle, Pval maximum);
TAVUN_API Pval tavun_socket_set_timeout(Pval handle, Pval milliseconds);
TAVUN_API Pval tavun_socket_set_nonblocking(Pval handle, Pval flag);

/* ------------------------------------------------------------------------
 * Socket streams (src/sockets)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/sockets.def"

/* ------------------------------------------------------------------------
 * Redis client (src/redis)
 *
 * A client (type code 13) starts offline and answers from its in-memory
 * store of strings and hashes until a connect succeeds; connect always
 * returns true and is_connected tells the outcome. While a connection is
 * held the server's answer is final: an error reply, an unexpected reply
 * type or a failed exchange gives false, and a failed or timed-out exchange
 * closes the connection (later commands use the in-memory store). Keys,
 * fields and values are bytes. A value that is no client gives false, 0 for
 * del, exists, the incr/decr forms, hset and hdel, and an empty array for
 * hgetall.
 * ------------------------------------------------------------------------ */

TAVUN_API Pval tavun_redis_create(void);
TAVUN_API Pval tavun_redis_connect(Pval client, Pval host, Pval port, Pval timeout);
TAVUN_API Pval tavun_redis_close(Pval client);
TAVUN_API Pval tavun_redis_is_connected(Pval client);
TAVUN_API Pval tavun_redis_ping(Pval client, Pval message);
TAVUN_API Pval tavun_redis_get(Pval client, Pval key);
TAVUN_API Pval tavun_redis_set(Pval client, Pval key, Pval value);
TAVUN_API Pval tavun_redis_del(Pval client, Pval key);
TAVUN_API Pval tavun_redis_exists(Pval client, Pval key);
TAVUN_API Pval tavun_redis_incr_by(Pval client, Pval key, Pval amount);
TAVUN_API Pval tavun_redis_incr(Pval client, Pval key);
TAVUN_API Pval tavun_redis_decr_by(Pval client, Pval key, Pval amount);
TAVUN_API Pval tavun_redis_decr(Pval client, Pval key);
TAVUN_API Pval tavun_redis_hset(Pval client, Pval key, Pval field, Pval value);
TAVUN_API Pval tavun_redis_hget(Pval client, Pval key, Pval field);
TAVUN_API Pval tavun_redis_hdel(Pval client, Pval key, Pval field);
TAVUN_API Pval tavun_redis_hexists(Pval client, Pval key, Pval field);
TAVUN_API Pval tavun_redis_hgetall(Pval client, Pval key);
TAVUN_API Pval tavun_redis_flushall(Pval client);

/* ========================================================================
 * BUILT-INS: HASHING AND RANDOM
 *
 * Message digests, HMAC, PBKDF2, CRC-32, incremental hash contexts and secure
 * random bytes and integers. Arguments and results are values as for the
 * string built-ins; digests are lower-case hex unless binary is truthy. Every
 * entry may raise ValueError or TypeError, and Exception when the random
 * source fails. Hash contexts are ids in a table of the calling thread,
 * emptied at the end of its outermost request scope.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Hashing, random, public-key, symmetric encryption and password built-ins
 * (src/stdlib_sec, digests and contexts in src/crypto, P-256 in src/p256,
 * X25519 in src/ed25519)
 * ------------------------------------------------------------------------ */

#include "tavun/fn/sec.def"
/* openssl_random_pseudo_bytes(length) and openssl_pkey_get_private(key): the
 * forms compiled code calls without the output argument and the passphrase;
 * the first returns the bytes alone. By name both are the rows' full forms. */
TAVUN_API Pval tavun_fn_openssl_random_pseudo_bytes(Pval length);
TAVUN_API Pval tavun_fn_openssl_pkey_get_private(Pval private_key);

/* Short entries: two-argument hash and one-argument md5 / sha1 (hex). */
TAVUN_API Pval tavun_hash(Pval algo, Pval data);
TAVUN_API Pval tavun_md5(Pval string);
TAVUN_API Pval tavun_sha1(Pval string);

/* ========================================================================
 * APPLETS
 *
 * The applet host functions (src/applet). On this desktop runtime the host
 * is disabled: __tavun_applet_serve answers the array ["error" => "Applet
 * host is supported only on Android and iOS"], __tavun_applet_storage null,
 * __tavun_applet_post false, for any arguments; __tavun_applet_on_message
 * keeps one callable per thread and returns the one it replaces.
 * ======================================================================== */

#include "tavun/fn/applet.def"

/* ========================================================================
 * XML
 *
 * The XML document model, parser, serializer and XPath behind twenty
 * built-ins named __tavun_xml_ (src/xml). A document is an int value with
 * the XML document marker whose collector edge keeps the document; it is
 * freed once no value naming it is reachable, and answers only in the
 * request and thread that parsed it. Nodes are plain ints. None of these
 * raises; an unknown document or node gives an empty answer.
 * ======================================================================== */

#include "tavun/fn/xml.def"

/* ========================================================================
 * DATABASES
 *
 * PDO with its SQLite driver, the SQLite3 classes, the connection pool
 * (src/db) and the key-value stores (src/storage).
 *
 * tavun_pdo_create is `new PDO(dsn, user, password, options)`; an omitted
 * argument is the absent value. It answers a PDO handle (type code 11) or
 * raises PDOException. tavun_sqlite_open and tavun_sqlite_open_flags are
 * `new SQLite3(filename[, flags])` (type code 22), raising Exception when the
 * database cannot be opened. Method calls on these handles and on the
 * statement and result handles they make (12, 23, 24) go through
 * tavun_call_method_dynamic.
 *
 * The pool: tavun_db_pool_get hands out an idle pooled connection of the same
 * DSN and "username" / "password" options that the calling thread's heap owns,
 * else a new persistent one; tavun_db_pool_release gives it back (true) after
 * rolling back an open transaction and restoring the new-connection settings;
 * tavun_db_pool_stats answers ["active" => n, "idle" => n, "total" => n].
 *
 * The key-value stores: a handle is an object-typed value with the KV marker;
 * keys and values are text. tavun_kv_get answers the default unchanged for a
 * missing key; tavun_kv_set and tavun_kv_delete answer false for an unknown
 * store and when the file could not be written. No kv function raises.
 * ======================================================================== */

TAVUN_API Pval tavun_pdo_create(Pval dsn, Pval user, Pval password, Pval options);
TAVUN_API Pval tavun_sqlite_open(Pval filename);
TAVUN_API Pval tavun_sqlite_open_flags(Pval filename, Pval flags);
TAVUN_API Pval tavun_db_pool_get(Pval dsn, Pval options);
TAVUN_API Pval tavun_db_pool_release(Pval connection);
TAVUN_API Pval tavun_db_pool_clear(void);
TAVUN_API Pval tavun_db_pool_stats(void);
TAVUN_API Pval tavun_kv_open(Pval path);
TAVUN_API Pval tavun_kv_close(Pval store);
TAVUN_API Pval tavun_kv_get(Pval store, Pval key, Pval default_value);
TAVUN_API Pval tavun_kv_has(Pval store, Pval key);
TAVUN_API Pval tavun_kv_set(Pval store, Pval key, Pval value);
TAVUN_API Pval tavun_kv_delete(Pval store, Pval key);
TAVUN_API Pval tavun_kv_count(Pval store);
TAVUN_API Pval tavun_kv_keys(Pval store);

/* ========================================================================
 * UI inspection
 *
 * The call-site trace function compiled code calls after its UI calls
 * (src/ui/uixml): it records where a widget was made and changed, for the
 * live tree export, and hands its value back unchanged.
 * ======================================================================== */

#include "tavun/fn/ui.def"

#include "tavun/rows_end.h"

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVUN_H */
