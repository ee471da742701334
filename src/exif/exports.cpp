// The exported EXIF entry point, run inside errors::boundary.
#include "errors/errors.h"
#include "exif/exif.h"
#include "tavun.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval exif_read_data(Pval file, Pval required_sections, Pval as_arrays, Pval read_thumbnail) {
    std::string path = value::string_arg(file);
    if (path.empty()) errors::throw_error("ValueError", "exif_read_data(): Argument #1 ($file) cannot be empty");
    // A path is handed to the file system as a C string: an embedded zero
    // byte would name another file, so it is refused as PHP refuses it.
    if (path.find('\0') != std::string::npos)
        errors::throw_error("ValueError", "exif_read_data(): Argument #1 ($file) must not contain any null bytes");
    exif::Options o;
    uint32_t t = type_code(required_sections);
    if (t != TAVUN_T_ABSENT && t != TAVUN_T_NULL) o.required_sections = value::string_arg(required_sections);
    o.as_arrays = value::is_truthy(as_arrays);
    o.read_thumbnail = value::is_truthy(read_thumbnail);
    return exif::read_data(path, o);
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_fn_exif_read_data(Pval file, Pval required_sections, Pval as_arrays, Pval read_thumbnail) {
    return errors::boundary([&] { return exif_read_data(file, required_sections, as_arrays, read_thumbnail); });
}

}  // extern "C"
