/* Links libtavun_runtime.so through include/tavun.h alone, from C. */
#include <stdio.h>
#include <string.h>

#include "tavun.h"

static int failures = 0;

/* string_layout_test.c */
int string_layout_failures(void);
#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                          \
        }                                                        \
    } while (0)

int main(void) {
    Pval n = tavun_pval_null();
    CHECK(n.payload == 0 && n.tag == 1);
    Pval b = tavun_pval_bool(true);
    CHECK(b.payload == 1 && b.tag == 2);
    Pval i = tavun_pval_int(-42);
    CHECK((int64_t)i.payload == -42 && i.tag == 3);
    Pval f = tavun_pval_float(0.5);
    double d;
    memcpy(&d, &f.payload, 8);
    CHECK(d == 0.5 && f.tag == 4);
    Pval s7 = tavun_pval_string("abcdefg", 7);
    CHECK(s7.tag == 0x70100000005ULL && memcmp(&s7.payload, "abcdefg", 7) == 0);
    Pval s8 = tavun_pval_string("abcdefgh", 8);
    CHECK(s8.tag == 5 && s8.payload != 0);
    Pval e = tavun_pval_string(NULL, 3);
    CHECK(e.tag == 0x100000005ULL && e.payload == 0);
    Pval *cell = tavun_ref_new(i);
    CHECK(cell && cell->tag == 3);
    Pval r = tavun_pval_reference(cell);
    CHECK(TAVUN_TYPE_CODE(r) == TAVUN_T_REFERENCE && r.payload == (uint64_t)(uintptr_t)cell);
    CHECK(sizeof(Pval) == 16);
    /* The program entry's first question: the native-adapter version it was
     * compiled against is the one the library answers. */
    CHECK(tavun_gc_native_adapters_abi() == TAVUN_NATIVE_ADAPTERS_ABI);
    /* The one-value entry points compiled code calls, called with one value
     * as it does: whatever the argument registers after the first value
     * hold, unserialize reads every class and base64_decode stays lenient. */
    {
        static const char text[] = "a:2:{i:0;i:7;i:1;O:8:\"stdClass\":1:{s:1:\"a\";i:1;}}";
        Pval v = tavun_fn_unserialize(tavun_pval_string(text, sizeof text - 1));
        CHECK(TAVUN_TYPE_CODE(v) == TAVUN_T_ARRAY);
        Pval back = tavun_fn_serialize(v);
        CHECK(TAVUN_TYPE_CODE(back) == TAVUN_T_STRING);
        size_t len = 0;
        const char *bytes = tavun_string_bytes(&back, &len);
        CHECK(len == sizeof text - 1 && bytes && memcmp(bytes, text, len) == 0);
        Pval decoded = tavun_base64_decode(tavun_pval_string("YW I*", 5));
        CHECK(TAVUN_TYPE_CODE(decoded) == TAVUN_T_STRING);
        bytes = tavun_string_bytes(&decoded, &len);
        CHECK(len == 2 && bytes && memcmp(bytes, "ab", 2) == 0);
    }
    failures += string_layout_failures();
    return failures ? 1 : 0;
}
