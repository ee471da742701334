// The gz* built-ins: framing chosen by the encoding argument, level and
// encoding checked as PHP checks them, and every trailer (Adler-32, CRC-32,
// length) and stored-block length verified by the image-codec decoders, so
// damaged input gives PHP's "data error" instead of damaged data.
#include <limits>

#include "diag/diag.h"
#include "errors/errors.h"
#include "deflate/deflate.h"
#include "ops/arguments.h"
#include "storage/codecs.h"
#include "value/pval.h"

namespace tavun::storage {


// Shared body of the three compressing built-ins; `function` is the PHP name that error messages
// show. Arguments are read and checked in their PHP order, so with several bad ones the first is
// reported.
Pval gz_compress(std::string_view function, Pval data, Pval level, Pval encoding, int default_encoding) {
    std::string bytes = ops::string_param(data, {function, 1, "data"});
    int64_t lv = ops::int_param(level, {function, 2, "level"}, -1);
    if (lv < -1 || lv > 9) ops::throw_argument_value_error({function, 2, "level"}, "between -1 and 9");
    int64_t enc = ops::int_param(encoding, {function, 3, "encoding"}, default_encoding);
    if (enc != deflate::ENCODING_RAW && enc != deflate::ENCODING_GZIP && enc != deflate::ENCODING_ZLIB)
        ops::throw_argument_value_error({function, 3, "encoding"},
                                        "one of ZLIB_ENCODING_RAW, ZLIB_ENCODING_GZIP, or ZLIB_ENCODING_DEFLATE");
    // The cast to int loses nothing, as `enc` equals one of the three constants by now.
    return value::from_bytes(deflate::zlib_encode(bytes, static_cast<int>(enc)));
}

// The framing is fixed by the calling built-in and not detected from the data.
Pval gz_decompress(std::string_view function, Pval data, Pval max_length, Framing framing) {
    std::string bytes = ops::string_param(data, {function, 1, "data"});
    int64_t max = ops::int_param(max_length, {function, 2, "max_length"}, 0);
    if (max < 0) ops::throw_argument_value_error({function, 2, "max_length"}, "greater than or equal to 0");
    // 0 means no limit. Negative values must be refused before this cast, which would turn -1 into
    // a huge limit.
    size_t limit = max == 0 ? deflate::NO_OUTPUT_LIMIT : static_cast<size_t>(max);
    deflate::Result<std::string> r = framing == Framing::Zlib  ? deflate::zlib_decompress(bytes, limit)
                                : framing == Framing::Raw ? deflate::inflate(bytes, limit)
                                                          : deflate::gunzip(bytes, limit);
    // These two failures are told apart by their exact message text, so rewording them in the
    // deflate code would send them down the general path below.
    if (!r && (r.error() == "deflate: output too large" || r.error() == "deflate: out of memory")) {
        // PHP's text when the result would pass max_length.
        diag::warning(std::string(function) + "(): insufficient memory");
        return value::boolean(false);
    }
    return deflate::inflated_or_warning(function, r);
}

// The constant is just a default: a caller who passes another valid encoding gets that framing
// from any of these three functions.
Pval gzcompress(Pval data, Pval level, Pval encoding) {
    return gz_compress("gzcompress", data, level, encoding, deflate::ENCODING_ZLIB);
}
Pval gzdeflate(Pval data, Pval level, Pval encoding) {
    return gz_compress("gzdeflate", data, level, encoding, deflate::ENCODING_RAW);
}
Pval gzencode(Pval data, Pval level, Pval encoding) {
    return gz_compress("gzencode", data, level, encoding, deflate::ENCODING_GZIP);
}
// The decompressing built-ins differ in name and framing alone; limit handling and failure results
// are the same for all three.
Pval gzuncompress(Pval data, Pval max_length) { return gz_decompress("gzuncompress", data, max_length, Framing::Zlib); }
Pval gzinflate(Pval data, Pval max_length) { return gz_decompress("gzinflate", data, max_length, Framing::Raw); }
Pval gzdecode(Pval data, Pval max_length) { return gz_decompress("gzdecode", data, max_length, Framing::Gzip); }

}  // namespace tavun::storage
