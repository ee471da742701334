// The stream table's record: streams (type 26, ids 4 to 2^32-1; the
// standard streams 1 to 3 are never tracked) are a resource kind whose
// proxies the collector keeps, released through the table.
#include "module/module.h"
#include "stdlib_io/stream.h"
#include "tavun.h"

namespace tavun::stdlib_io {

namespace {
bool is_tracked_stream(Pval v) { return v.payload >= 4 && v.payload <= 0xFFFFFFFFull; }

const module::ResourceKind KINDS[] = {
    {.order = 100,
     .name = "stream",
     .type_code = TAVUN_T_STREAM,
     .names = is_tracked_stream,
     .release = release_proxy_stream,
     .external_bytes = proxy_stream_bytes},
};
}  // namespace
}  // namespace tavun::stdlib_io

// The stdlib_io module's record: the stream built-ins and the path, file and
// directory built-ins of its table (include/tavun/fn/stdlib_io.def).
namespace tavun::stdlib_io {

namespace {

const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/stdlib_io.def"
#include "tavun/rows_end.h"
};

}  // namespace

}  // namespace tavun::stdlib_io

namespace tavun::module {

extern const Module STDLIB_IO_MODULE;
const Module STDLIB_IO_MODULE{
    .name = "stdlib_io",
    .builtins = tavun::stdlib_io::BUILTINS,
    .resource_kinds = tavun::stdlib_io::KINDS,
};

}  // namespace tavun::module
