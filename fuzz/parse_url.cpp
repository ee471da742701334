// libFuzzer target of parse_url: any text parses or is refused without a
// crash; every component found is a piece of the text (parse_url only cuts,
// it never decodes) and a port lies in 0 to 2^32 - 1.
#include <cstdint>
#include <string>

#include "common.h"
#include "stdlib_str/url.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<stdlib_str::UrlParts> parts = stdlib_str::parse_url(text);
    if (!parts) return 0;
    for (const std::optional<std::string>* c :
         {&parts->scheme, &parts->host, &parts->user, &parts->pass, &parts->path, &parts->query, &parts->fragment})
        if (*c) fuzz::check(text.find(**c) != std::string_view::npos);
    if (parts->port) fuzz::check(*parts->port >= 0 && *parts->port <= 0xFFFFFFFFll);
    return 0;
}
