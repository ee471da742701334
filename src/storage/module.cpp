// The storage module's record: the gz* built-ins, pack and unpack, and the
// finfo functions by name, and the key-value store's resource kind. A
// key-value store object (type 7 with the "KV" marker) carries a store
// number, never a block: its only edge is the collector's proxy.
#include "module/module.h"
#include "tavun.h"

namespace tavun::storage {

namespace {

using module::Builtin;
using module::Form;
using module::Result;

// Each row is PHP's signature of the function (reflection of php-cli).
const Builtin BUILTINS[] = {
    {"gzcompress", module::fn(&tavun_fn_gzcompress), 1, 3, Form::Values,
     "string $data, int $level = -1, int $encoding = ZLIB_ENCODING_DEFLATE", 0, Result::Value, 0},
    {"gzdeflate", module::fn(&tavun_fn_gzdeflate), 1, 3, Form::Values,
     "string $data, int $level = -1, int $encoding = ZLIB_ENCODING_RAW", 0, Result::Value, 0},
    {"gzencode", module::fn(&tavun_fn_gzencode), 1, 3, Form::Values,
     "string $data, int $level = -1, int $encoding = ZLIB_ENCODING_GZIP", 0, Result::Value, 0},
    {"gzuncompress", module::fn(&tavun_fn_gzuncompress), 1, 2, Form::Values, "string $data, int $max_length = 0", 0,
     Result::Value, 0},
    {"gzinflate", module::fn(&tavun_fn_gzinflate), 1, 2, Form::Values, "string $data, int $max_length = 0", 0,
     Result::Value, 0},
    {"gzdecode", module::fn(&tavun_fn_gzdecode), 1, 2, Form::Values, "string $data, int $max_length = 0", 0,
     Result::Value, 0},
    // The format and the string are taken as text whatever their type.
    {"pack", module::fn(&tavun_fn_pack), 1, module::UNBOUNDED, Form::List, "string $format, mixed ...$values", 0,
     Result::Value, module::ALL_OWN_RULES},
    {"unpack", module::fn(&tavun_fn_unpack), 2, 3, Form::Values, "string $format, string $string, int $offset = 0", 0,
     Result::Value, module::ALL_OWN_RULES},
    // finfo values are plain ints, not finfo objects.
    {"finfo_open", module::fn(&tavun_fn_finfo_open), 0, 2, Form::Values,
     "int $flags = FILEINFO_NONE, ?string $magic_database = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"finfo_buffer", module::fn(&tavun_fn_finfo_buffer), 2, 4, Form::Values,
     "$finfo, string $string, int $flags = FILEINFO_NONE, $context = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"finfo_file", module::fn(&tavun_fn_finfo_file), 2, 4, Form::Values,
     "$finfo, string $filename, int $flags = FILEINFO_NONE, $context = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"finfo_close", module::fn(&tavun_fn_finfo_close), 1, 1, Form::Values, "$finfo", 0, Result::Value,
     module::ALL_OWN_RULES},
};

const module::ResourceKind KINDS[] = {
    {.order = 100,
     .name = "key-value store",
     .type_code = TAVUN_T_OBJECT,
     .aux = TAVUN_AUX_KV_HANDLE,
     .aux_mask = 0xFFFFFFFFu,
     .class_name = "KeyValueStore"},
};
}  // namespace

}  // namespace tavun::storage

namespace tavun::module {

extern const Module STORAGE_MODULE;
const Module STORAGE_MODULE{
    .name = "storage",
    .builtins = tavun::storage::BUILTINS,
    .resource_kinds = tavun::storage::KINDS,
};

}  // namespace tavun::module
