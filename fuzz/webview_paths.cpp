// libFuzzer target of the web view's address readers: the origin of an
// address and the file a mapped folder serves for a request path. Neither
// may crash, an origin is "null" or scheme "://" authority, and a served
// file always lies inside the folder by whole components.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "ui/webview/bridge.h"
#include "ui/webview/folder.h"

namespace {
const std::string& root_folder() {
    static const std::string root = [] {
        std::filesystem::path p = std::filesystem::temp_directory_path() / "tavun_fuzz_webview_paths" / "app";
        std::filesystem::create_directories(p / "sub");
        std::filesystem::create_directories(p.parent_path() / "app2");
        return std::filesystem::canonical(p).string();
    }();
    return root;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::ui::webview;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string origin = bridge::origin_of(text);
    if (origin != "null" && origin.find("://") == std::string::npos) std::abort();
    auto served = folder::resolve(root_folder(), text);
    if (auto* path = std::get_if<std::string>(&served)) {
        if (path->rfind(root_folder() + "/", 0) != 0) std::abort();
    }
    return 0;
}
