// The ZIP archive module's record: the ZipArchive class and its resource
// kind. A ZipArchive instance (type 7 with the "ZP" marker) is an object
// block; its edges are the collector's proxy for the archive and the block
// itself. When the proxy dies, the archive's state leaves the table; a
// state with unsaved changes is queued on the proxy's finalizer queue,
// which writes its archive after the stop (zip_archive.h).
#include "module/module.h"
#include "zip/zip_archive.h"

namespace tavun::zip {

namespace {
const module::ResourceKind KINDS[] = {
    {.order = 200,
     .name = "ZIP archive",
     .type_code = TAVUN_T_OBJECT,
     .aux = TAVUN_AUX_ZIP_ARCHIVE,
     .aux_mask = 0xFFFFFFFFu,
     .payload_edge = true,
     .class_name = "ZipArchive",
     .release = release_collected,
     .external_bytes = held_bytes},
};

const module::InstanceClass CLASSES[] = {
    {.name = "ZipArchive",
     .aux = TAVUN_AUX_ZIP_ARCHIVE,
     .construct = construct,
     .call = call_method,
     .unserialized = unserialized},
};
}  // namespace

}  // namespace tavun::zip

namespace tavun::module {

extern const Module ZIP_MODULE;
const Module ZIP_MODULE{
    .name = "zip",
    .resource_kinds = tavun::zip::KINDS,
    .instance_classes = tavun::zip::CLASSES,
};

}  // namespace tavun::module
