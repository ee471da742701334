// The storage module's record: the gz* built-ins, pack and unpack, and the
// finfo functions by name (include/tavun/fn/storage.def), and the key-value
// store's resource kind. A key-value store object (type 7 with the "KV"
// marker) carries a store number, never a block: its only edge is the
// collector's proxy, whose release drops the store (storage/kv_table).
#include "module/module.h"
#include "storage/kv_table.h"
#include "tavun.h"

namespace tavun::storage {

namespace {

const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/storage.def"
#include "tavun/rows_end.h"
};

const module::ResourceKind KINDS[] = {
    {.order = 100,
     .name = "key-value store",
     .type_code = TAVUN_T_OBJECT,
     .aux = TAVUN_AUX_KV_HANDLE,
     .aux_mask = 0xFFFFFFFFu,
     .class_name = "KeyValueStore",
     .release = kv_release,
     .external_bytes = kv_bytes},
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
