// The applet JSON parser over arbitrary bytes, and applet packages built
// around them as manifests: a parsed value written compactly parses back to
// the same text; opening never crashes and a package that opens has every
// file it lists.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "applet_package/json.h"
#include "applet_package/package.h"
#include "zip/zip.h"

using namespace tavun;
using applet_package::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto v = Json::parse(in)) {
        std::string text = v->to_text();
        auto back = Json::parse(text);
        if (!back || back->to_text() != text) std::abort();
        std::string pretty = v->to_pretty();
        auto back2 = Json::parse(pretty);
        if (!back2 || back2->to_text() != text) std::abort();
    }
    auto bytes = zip::write_files({{"manifest.json", std::string(in)}, {"app.wasm", "wasm"}});
    if (!bytes) return 0;
    auto p = applet_package::open(bytes.value(), {}, false);
    if (p) {
        const Json* files = p.value().manifest.get("files");
        if (!files) std::abort();
        for (const auto& [k, v] : files->pairs)
            if (!p.value().file(k)) std::abort();
    } else if (p.error().empty()) {
        std::abort();
    }
    return 0;
}
