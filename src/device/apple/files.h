// device/apple/files: the open and save panels behind FileDialog, and the
// normalisation of the script's file-type patterns.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/values.h"

namespace tavun::device::apple {

enum class DialogMode { Open, OpenMultiple, Save, Folder };

struct DialogRequest {
    DialogMode mode = DialogMode::Open;
    std::string title;
    std::optional<std::string> directory;
    std::optional<std::string> file_name;
    // (filter name, extensions); only the extensions are used here.
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// Null when cancelled; a path; a list of paths for OpenMultiple. Blocks
// until the panel closes.
DVal file_dialog(const DialogRequest& request);

// The extensions of a pattern list: "*.png", ".png" and "png" give "png";
// elements without a string form are skipped.
std::vector<std::string> normalise_extensions(const DList& patterns);

}  // namespace tavun::device::apple
