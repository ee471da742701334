// The ZIP archive module's record. A ZipArchive object (type 7 with the
// "ZP" marker) is an object block and names an archive by its payload: its
// edges are the collector's proxy for the archive and the block itself.
// The archive table is not built yet: without its release a proxy only
// leaves the registry. (Its release will retire a modified archive on the
// proxy's finalizer queue, to be written back after the stop.)
#include "module/module.h"

namespace tavun::zip {

namespace {
const module::ResourceKind KINDS[] = {
    {.order = 200,
     .name = "ZIP archive",
     .type_code = TAVUN_T_OBJECT,
     .aux = TAVUN_AUX_ZIP_ARCHIVE,
     .aux_mask = 0xFFFFFFFFu,
     .payload_edge = true,
     .class_name = "ZipArchive"},
};
}  // namespace

}  // namespace tavun::zip

namespace tavun::module {

extern const Module ZIP_MODULE;
const Module ZIP_MODULE{
    .name = "zip",
    .resource_kinds = tavun::zip::KINDS,
};

}  // namespace tavun::module
