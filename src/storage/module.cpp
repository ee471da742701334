// The key-value store's record. A key-value store object (type 7 with the
// "KV" marker) carries a store number, never a block: its only edge is the
// collector's proxy. The store table is not built yet: without its release
// a proxy only leaves the registry.
#include "module/module.h"

namespace tavun::storage {

namespace {
const module::ResourceKind KINDS[] = {
    {.order = 100,
     .name = "key-value store",
     .type_code = TAVUN_T_OBJECT,
     .aux = TAVUN_AUX_KV_HANDLE,
     .aux_mask = 0xFFFFFFFFu},
};
}  // namespace

}  // namespace tavun::storage

namespace tavun::module {

extern const Module STORAGE_MODULE;
const Module STORAGE_MODULE{
    .name = "storage",
    .resource_kinds = tavun::storage::KINDS,
};

}  // namespace tavun::module
