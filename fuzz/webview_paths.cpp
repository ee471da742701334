// libFuzzer target of the web view's address readers: the origin of an
// address, the mapped-folder rewriting and reporting of an address, and the
// file the scheme serves for a request path. None may crash, an origin is
// "null" or scheme "://" authority, a rewritten file is a canonical path
// inside its folder (links resolved: the folder holds one out of it), and
// no address or request path reaches a file outside the folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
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
        std::error_code ec;
        fs::create_symlink("../secret.txt", p / "out.txt", ec);
        fs::create_directory_symlink("../app2", p / "out", ec);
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
        if (t->file) {
            // The path the host hands the engine, read as the engine reads it.
            std::error_code ec;
            const fs::path real = fs::weakly_canonical(t->path, ec);
            if (ec || real.string() != t->path || t->root != root_folder()) std::abort();
            if (!tavun::sandbox::path_within(real.string(), root_folder()) || real.string() == root_folder())
                std::abort();
        } else if (t->url.rfind("tavun-applet://iso.test/", 0) != 0 &&
                   t->url.rfind("tavun-applet://files.test/", 0) != 0) {
            std::abort();
        }
    }
    (void)folder::reported_url(mappings(), text);
    const folder::SchemeRequest r = folder::split_scheme_url(text);
    (void)folder::serving_mapping(mappings(), r.host);
    for (const std::string& path : {text, r.path}) {
        if (auto f = folder::mapped_file(root_folder(), path)) {
            if (f->bytes == "SECRET") std::abort();
        }
    }
    return 0;
}
