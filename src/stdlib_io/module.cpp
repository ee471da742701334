// The stream table's record: streams (type 26, ids 4 to 2^32-1; the
// standard streams 1 to 3 are never tracked) are a resource kind whose
// proxies the collector keeps, released through the table.
#include "module/module.h"
#include "stdlib_io/stream.h"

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

extern const module::Module MODULE{
    .name = "stdlib_io",
    .resource_kinds = KINDS,
};

}  // namespace tavun::stdlib_io
