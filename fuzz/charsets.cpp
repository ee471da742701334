// The character-set decoders over arbitrary bytes: whatever decodes is valid
// UTF-8 within three bytes per input byte, encodes back (lossy) without
// failing, and for the byte encodings (GBK, Shift_JIS, GB18030, UTF-16,
// UTF-32) each decoded character encodes to bytes that decode to it again;
// iconv's //IGNORE and mb_convert_encoding give valid UTF-8 whatever they read.
#include <cstdint>
#include <string>

#include "common.h"
#include "device/barcode/charsets.h"
#include "stdlib_str/encoding.h"
#include "value/pval.h"
#include "value/utf8.h"

using namespace tavun;
namespace cs = device::barcode::charsets;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    static const char* const ENCODINGS[] = {"UTF-8",    "ASCII",    "ISO-8859-1", "ISO-8859-15", "UCS-2",
                                            "UCS-2LE",  "UTF-16",   "UTF-16LE",   "UTF-32",      "UTF-32LE",
                                            "GBK",      "SJIS",     "WINDOWS-1252", "GB18030"};
    for (const char* enc : ENCODINGS) {
        std::optional<std::string> text = stdlib_str::decode_to_utf8(enc, in);
        if (!text) continue;
        fuzz::check(value::utf8::is_valid(*text));
        fuzz::check(text->size() <= size * 3 + 3);
        std::optional<std::string> back = stdlib_str::encode_from_utf8(enc, *text, true);
        fuzz::check(back.has_value());
        // Every encoding here but the unit ones and ISO-8859-15 (whose
        // replaced Latin-1 positions have no code) writes back what it read.
        std::string_view e(enc);
        if (e == "GBK" || e == "SJIS" || e == "GB18030" || e == "UTF-16" || e == "UTF-32" || e == "UTF-8") {
            std::optional<std::string> again = stdlib_str::decode_to_utf8(enc, *back);
            fuzz::check(again == text);
        }
    }
    // iconv's //IGNORE reading and mb_convert_encoding split malformed input
    // into pieces of their own: what they give is valid UTF-8 within three
    // bytes per input byte (iconv may refuse a cut end with false).
    const Pval s = value::from_str(in);
    for (const char* enc : {"UTF-8", "UTF-16", "UTF-16LE", "UTF-32", "GBK", "SJIS", "GB18030", "WINDOWS-1252"}) {
        const Pval name = value::from_str(enc);
        for (const Pval r : {stdlib_str::iconv(name, value::from_str("UTF-8//IGNORE"), s),
                             stdlib_str::mb_convert_encoding(s, value::from_str("UTF-8"), name)}) {
            if (type_code(r) != TAVUN_T_STRING) continue;
            fuzz::check(value::utf8::is_valid(value::string_bytes(r)));
            fuzz::check(value::string_bytes(r).size() <= size * 3 + 3);
        }
    }
    // mbstring's readings of GBK and Windows-1252 write back what they read.
    for (const char* enc : {"GBK", "WINDOWS-1252"}) {
        std::optional<std::string> text = stdlib_str::decode_to_utf8(enc, in, stdlib_str::Tables::mbstring);
        if (!text) continue;
        fuzz::check(value::utf8::is_valid(*text));
        std::optional<std::string> back = stdlib_str::encode_from_utf8(enc, *text, false, stdlib_str::Tables::mbstring);
        fuzz::check(back.has_value());
        fuzz::check(stdlib_str::decode_to_utf8(enc, *back, stdlib_str::Tables::mbstring) == text);
    }
    // The one-code-point encoder agrees with the decoders.
    for (bool gbk : {true, false}) {
        std::optional<std::string> text = gbk ? cs::gbk(in) : cs::sjis(in);
        if (!text) continue;
        const char* cur = text->data();
        const char* end = cur + text->size();
        uint32_t cp;
        while (value::next_utf8_char(cur, end, cp)) {
            std::optional<std::string> bytes = cs::encode(gbk, cp);
            fuzz::check(bytes.has_value());
            std::string one;
            value::utf8::append(one, cp);
            fuzz::check((gbk ? cs::gbk(*bytes) : cs::sjis(*bytes)) == std::optional<std::string>(one));
        }
    }
    return 0;
}
