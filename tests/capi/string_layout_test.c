/* Reads every string the exported constructors and operators hand back by
 * the value layout's own rules, from C, with none of the header's helpers
 * (no TAVUN_TYPE_CODE, TAVUN_AUX or tavun_string_bytes): the tag word's low
 * half is the type code 5; aux bit 0 set is the inline form (length in aux
 * bits 8 to 15, the bytes in the payload, first byte lowest, the rest zero);
 * aux 0 is a pointer to three words {length, data, append buffer}, the bytes
 * at offset 24 of the same block when the buffer is null, else inside the
 * buffer's used bytes ({used, capacity, bytes}). Anything else - another aux
 * bit, a one-piece block whose bytes are elsewhere, a header whose bytes lie
 * outside its buffer - is a third form and fails. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "tavun.h"

/* The head is exactly three words, in this order. */
typedef char head_is_three_words[sizeof(TavunStringHead) == 24 ? 1 : -1];
typedef char length_first[offsetof(TavunStringHead, length) == 0 ? 1 : -1];
typedef char data_second[offsetof(TavunStringHead, data) == 8 ? 1 : -1];
typedef char buffer_third[offsetof(TavunStringHead, append_buffer) == 16 ? 1 : -1];

enum { INLINE = 1, ONE_PIECE = 2, APPENDED = 3 };

static int failures = 0;

static void fail(const char *what, const char *why) {
    fprintf(stderr, "string layout: %s: %s\n", what, why);
    failures++;
}

/* The form of `v` when it is a string of exactly `want` (n bytes), else 0
 * after reporting why. */
static int read_string(const char *what, Pval v, const char *want, size_t n) {
    const uint32_t code = (uint32_t)(v.tag & 0xFFFFFFFFu), aux = (uint32_t)(v.tag >> 32);
    if (code != 5) {
        fail(what, "not type code 5");
        return 0;
    }
    if (aux & 1u) {
        const uint64_t len = (aux >> 8) & 0xFFu;
        unsigned char bytes[8];
        uint64_t i;
        if (aux != (1u | (uint32_t)len << 8)) {
            fail(what, "inline string with other aux bits set");
            return 0;
        }
        if (len > 7 || len != n) {
            fail(what, "inline length");
            return 0;
        }
        for (i = 0; i < 8; i++) bytes[i] = (unsigned char)(v.payload >> (8 * i));
        if (n && memcmp(bytes, want, n) != 0) {
            fail(what, "inline bytes");
            return 0;
        }
        for (i = len; i < 8; i++)
            if (bytes[i]) {
                fail(what, "inline payload not zero past the length");
                return 0;
            }
        if (len == 0 && v.payload != 0) {
            fail(what, "empty string payload");
            return 0;
        }
        return INLINE;
    }
    if (aux != 0) {
        fail(what, "a string form with aux bits other than the inline mark");
        return 0;
    }
    if (v.payload == 0) {
        if (n) fail(what, "null block for a non-empty string");
        return n ? 0 : ONE_PIECE;
    }
    {
        const unsigned char *block = (const unsigned char *)(uintptr_t)v.payload;
        uint64_t words[3];
        const char *data;
        memcpy(words, block, sizeof words);
        data = (const char *)(uintptr_t)words[1];
        if (words[0] != n) {
            fail(what, "length word");
            return 0;
        }
        if (n < 8) {
            fail(what, "a block string shorter than 8 bytes");
            return 0;
        }
        if (memcmp(data, want, n) != 0) {
            fail(what, "bytes");
            return 0;
        }
        if (words[2] == 0) {
            if (data != (const char *)block + 24) {
                fail(what, "one-piece string whose bytes are not at offset 24");
                return 0;
            }
            return ONE_PIECE;
        } else {
            const unsigned char *buffer = (const unsigned char *)(uintptr_t)words[2];
            uint64_t used, capacity;
            memcpy(&used, buffer, 8);
            memcpy(&capacity, buffer + 8, 8);
            if (used > capacity || data < (const char *)buffer + 16 ||
                (uint64_t)(data - (const char *)buffer - 16) + n > used) {
                fail(what, "appended string outside its buffer's used bytes");
                return 0;
            }
            return APPENDED;
        }
    }
}

static Pval s(const char *text) { return tavun_pval_string(text, strlen(text)); }

static void expect(const char *what, Pval v, const char *want, size_t n, int form) {
    const int got = read_string(what, v, want, n);
    if (got && form && got != form) fail(what, "unexpected form");
}
#define EXPECT(what, v, want, form) expect(what, v, want, sizeof want - 1, form)

/* The append buffer behind an appended string (by the layout). */
static const void *buffer_of(Pval v) {
    const unsigned char *block = (const unsigned char *)(uintptr_t)v.payload;
    uint64_t words[3];
    memcpy(words, block, sizeof words);
    return (const void *)(uintptr_t)words[2];
}

int string_layout_failures(void) {
    const Pval absent = {0, 0};
    /* Constructors. */
    EXPECT("empty", tavun_pval_string(NULL, 0), "", INLINE);
    EXPECT("7 bytes", s("abcdefg"), "abcdefg", INLINE);
    EXPECT("8 bytes", s("abcdefgh"), "abcdefgh", ONE_PIECE);
    expect("NUL bytes", tavun_pval_string("a\0b\0c\0d\0e", 9), "a\0b\0c\0d\0e", 9, ONE_PIECE);
    /* Concatenation: short, one piece, then appending in place and copying. */
    {
        Pval a = tavun_concat(s("abc"), s("defg"));
        Pval b, c, d, e, f, g;
        EXPECT("concat to 7", a, "abcdefg", INLINE);
        b = tavun_concat(a, s("h"));
        EXPECT("inline . 1 byte", b, "abcdefgh", ONE_PIECE);
        c = tavun_concat(b, s("i"));
        EXPECT("one piece . 1 byte", c, "abcdefghi", APPENDED);
        d = tavun_concat(c, s("j")); /* the buffer is full: a copy */
        EXPECT(".= copying", d, "abcdefghij", APPENDED);
        if (buffer_of(d) == buffer_of(c)) fail(".= copying", "kept the full buffer");
        e = tavun_concat(d, tavun_pval_int(42)); /* in place */
        EXPECT(".= in place", e, "abcdefghij42", APPENDED);
        if (buffer_of(e) != buffer_of(d)) fail(".= in place", "not in place");
        if (e.payload == d.payload) fail(".= in place", "no header of its own");
        EXPECT("left kept after in place", d, "abcdefghij", APPENDED);
        f = tavun_concat(d, s("XY")); /* d no longer ends at the used mark */
        EXPECT("second append to one value", f, "abcdefghijXY", APPENDED);
        if (buffer_of(f) == buffer_of(d)) fail("second append to one value", "wrote into a shared buffer");
        EXPECT("first append unchanged", e, "abcdefghij42", APPENDED);
        g = tavun_concat(s("x"), s("y"));
        EXPECT("two inline", g, "xy", INLINE);
        EXPECT("long . long", tavun_concat(s("0123456789"), s("abcdefghij")), "0123456789abcdefghij", 0);
        EXPECT("int . string", tavun_concat(tavun_pval_int(12345), s("678")), "12345678", 0);
    }
    /* Built-ins whose results are strings. */
    {
        Pval args[3];
        args[0] = s("%s-%05d");
        args[1] = s("key");
        args[2] = tavun_pval_int(42);
        EXPECT("sprintf", tavun_fn_sprintf(args, 3), "key-00042", 0);
        args[0] = s("%d");
        args[1] = tavun_pval_int(7);
        EXPECT("sprintf short", tavun_fn_sprintf(args, 2), "7", INLINE);
    }
    {
        Pval list = tavun_new_array();
        list = tavun_array_push_cow(list, s("alpha"));
        list = tavun_array_push_cow(list, s("beta"));
        list = tavun_array_push_cow(list, tavun_pval_int(3));
        EXPECT("implode", tavun_implode(s(", "), list), "alpha, beta, 3", 0);
        EXPECT("implode short", tavun_implode(s(""), list), "alphabeta3", 0);
        EXPECT("json_encode", tavun_fn_json_encode(list, absent, absent), "[\"alpha\",\"beta\",3]", 0);
        EXPECT("json_encode short", tavun_fn_json_encode(tavun_pval_int(5), absent, absent), "5", INLINE);
    }
    EXPECT("substr", tavun_substr(s("the quick brown fox"), tavun_pval_int(4), tavun_pval_int(11)), "quick brown", 0);
    EXPECT("substr short", tavun_substr(s("the quick brown fox"), tavun_pval_int(4), tavun_pval_int(5)), "quick", INLINE);
    EXPECT("substr of appended", tavun_substr(tavun_concat(tavun_concat(s("abcdefgh"), s("ij")), s("klmnop")),
                                              tavun_pval_int(1), absent),
           "bcdefghijklmnop", 0);
    EXPECT("str_repeat", tavun_str_repeat(s("ab"), tavun_pval_int(6)), "abababababab", 0);
    EXPECT("str_repeat short", tavun_str_repeat(s("ab"), tavun_pval_int(2)), "abab", INLINE);
    EXPECT("str_repeat empty", tavun_str_repeat(s("ab"), tavun_pval_int(0)), "", INLINE);
    /* The keys of a built array, made by every form. */
    {
        Pval a = tavun_new_array(), keys;
        Pval made[5];
        const char *want[5] = {"k", "seven77", "eight888", "a key long enough for the loop", "appended key"};
        uint64_t i;
        made[0] = s("k");
        made[1] = s("seven77");
        made[2] = s("eight888");
        made[3] = s("a key long enough for the loop");
        made[4] = tavun_concat(tavun_concat(s("appended"), s(" ")), s("key"));
        for (i = 0; i < 5; i++) a = tavun_array_set_cow(a, made[i], tavun_pval_int((int64_t)i));
        keys = tavun_array_keys(a);
        for (i = 0; i < 5; i++) {
            expect("array key", tavun_array_iter_key(a, i), want[i], strlen(want[i]), 0);
            expect("array_keys", tavun_array_iter_val(keys, i), want[i], strlen(want[i]), 0);
        }
    }
    return failures;
}
