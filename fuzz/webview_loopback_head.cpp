// The loopback server's reading of a request head over arbitrary bytes: it
// ends, and what it gives comes from the head (the target from the first
// line, the Host from a header line).
#include <cstdint>
#include <string_view>

#include "common.h"
#include "ui/webview/loopback.h"

using namespace tavun::ui::webview;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view head(reinterpret_cast<const char*>(data), size);
    if (auto r = loopback::parse_head(head)) {
        fuzz::check(r->path.size() < size);
        fuzz::check(head.find(r->path) != std::string_view::npos);
        fuzz::check(r->host.empty() || head.find(r->host) != std::string_view::npos);
    }
    return 0;
}
