// The storage module's exported entries: each runs its C++ body inside
// errors::boundary, so a raised error becomes a PHP throw after the locals
// are gone.
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "deflate/deflate.h"
#include "storage/codecs.h"
#include "storage/finfo.h"
#include "tavun.h"
#include "value/pval.h"

namespace st = tavun::storage;
using tavun::errors::boundary;

extern "C" {

TAVUN_API Pval tavun_fn_gzcompress(Pval data, Pval level, Pval encoding) {
    return boundary([&] { return st::gz_compress("gzcompress", data, level, encoding, tavun::deflate::ENCODING_ZLIB); });
}
TAVUN_API Pval tavun_fn_gzdeflate(Pval data, Pval level, Pval encoding) {
    return boundary([&] { return st::gz_compress("gzdeflate", data, level, encoding, tavun::deflate::ENCODING_RAW); });
}
TAVUN_API Pval tavun_fn_gzencode(Pval data, Pval level, Pval encoding) {
    return boundary([&] { return st::gz_compress("gzencode", data, level, encoding, tavun::deflate::ENCODING_GZIP); });
}
TAVUN_API Pval tavun_fn_gzuncompress(Pval data, Pval max_length) {
    return boundary([&] { return st::gz_decompress("gzuncompress", data, max_length, st::Framing::Zlib); });
}
TAVUN_API Pval tavun_fn_gzinflate(Pval data, Pval max_length) {
    return boundary([&] { return st::gz_decompress("gzinflate", data, max_length, st::Framing::Raw); });
}
TAVUN_API Pval tavun_fn_gzdecode(Pval data, Pval max_length) {
    return boundary([&] { return st::gz_decompress("gzdecode", data, max_length, st::Framing::Gzip); });
}

TAVUN_API Pval tavun_fn_pack(const Pval* args, uint32_t count) {
    return boundary([&] { return st::pack(args, count); });
}
TAVUN_API Pval tavun_fn_unpack(Pval format, Pval string, Pval offset) {
    return boundary([&] { return tavun::gc::with_native_borrow([&] { return st::unpack(format, string, offset); }); });
}

TAVUN_API Pval tavun_fn_finfo_open(Pval flags, Pval /*magic_database*/) {
    return boundary([&] { return st::finfo_open(flags); });
}
TAVUN_API Pval tavun_fn_finfo_buffer(Pval finfo, Pval string, Pval flags, Pval /*context*/) {
    return boundary([&] { return st::finfo_buffer(finfo, string, flags); });
}
TAVUN_API Pval tavun_fn_finfo_file(Pval finfo, Pval filename, Pval flags, Pval /*context*/) {
    return boundary([&] { return st::finfo_file(finfo, filename, flags); });
}
TAVUN_API Pval tavun_fn_finfo_close(Pval /*finfo*/) { return tavun::value::boolean(true); }

}  // extern "C"
