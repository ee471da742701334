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
}  // namespace tavun::stdlib_io

#include "module/module.h"

namespace tavun::module {

namespace {

template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}
constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"tmpfile", fn(&tavun_fn_tmpfile), 0, 0, V, "", 0x0},
    {"fclose", fn(&tavun_fn_fclose), 1, 1, V, "mixed $stream", 0x0},
};
// clang-format on

}  // namespace

extern const Module STDLIB_IO_MODULE;
const Module STDLIB_IO_MODULE{
    .name = "stdlib_io",
    .builtins = BUILTINS,
    .resource_kinds = tavun::stdlib_io::KINDS,
};

}  // namespace tavun::module
