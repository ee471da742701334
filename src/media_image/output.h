// media_image output: the last step every image-writing built-in shares,
// handing encoded bytes to the script's output or to a file by the
// destination argument's value.
#pragma once

#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::media_image {

// Absent, null, or a value whose string form is empty: the bytes are echoed
// (through the output buffers) and the result is true. Otherwise the string
// form is a path written by write_file: true on success, false on any
// failure, with no message but the sandbox's refusal.
Pval output_bytes(Pval destination, std::string_view bytes);

// Writes the bytes to a temporary file in the target's directory and renames
// it over the target, so that a failed write leaves the old file (or none)
// and no partial one. The path first passes the sandbox's write check (a
// refusal is its warning). False on any failure, an empty path included.
bool write_file(const std::string& path, std::string_view bytes);

}  // namespace tavun::media_image
