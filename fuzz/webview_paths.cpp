// libFuzzer target of the web view's address readers: the origin of an
// address, the mapped-folder rewriting and reporting of an address, and the
// file the scheme serves for a request path. None may crash, an origin is
// "null" or scheme "://" authority, a rewritten file lies under its
// folder, and no request path reaches the file beside the folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ui/webview/bridge.h"
#include "ui/webview/folder.h"

namespace {
namespace fs = std::filesystem;

const std::string& root_folder() {
    static const std::string root = [] {
        fs::path p = fs::temp_directory_path() / "tavun_fuzz_webview_paths" / "app";
        fs::create_directories(p / "sub");
        fs::create_directories(p.parent_path() / "app2");
        std::ofstream(p / "index.html") << "index";
        std::ofstream(p / "sub" / "a b.txt") << "inside";
        std::ofstream(p.parent_path() / "secret.txt") << "SECRET";
        std::ofstream(p.parent_path() / "app2" / "secret.txt") << "SECRET";
        return fs::canonical(p).string();
    }();
    return root;
}

const std::vector<tavun::ui::webview::folder::Mapping>& mappings() {
    static const std::vector<tavun::ui::webview::folder::Mapping> maps = {
        {"iso.test", root_folder(), true}, {"files.test", root_folder(), false}};
    return maps;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::ui::webview;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string origin = bridge::origin_of(text);
    if (origin != "null" && origin.find("://") == std::string::npos) std::abort();
    if (auto t = folder::resolve_mapped_url(mappings(), text)) {
        if (t->file && (t->root != root_folder() || t->path.rfind(root_folder() + "/", 0) != 0)) std::abort();
        if (!t->file && t->url.rfind("tavun-applet://iso.test/", 0) != 0) std::abort();
    }
    (void)folder::reported_url(mappings(), text);
    const folder::SchemeRequest r = folder::split_scheme_url(text);
    (void)folder::serving_mapping(mappings(), r.host);
    if (auto f = folder::mapped_file(root_folder(), text)) {
        if (f->bytes == "SECRET") std::abort();
    }
    return 0;
}
