// libFuzzer target of the URI lists a drop hands over: nothing crashes, and
// every path given is absolute and holds no NUL; a list has one entry per
// line that is neither empty nor a comment.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "ui/window_system/x11/x11.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto paths = ui::ws::drop_paths(text);
    size_t lines = 0, at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines += !line.empty() && line[0] != '#';
        at = end + 1;
    }
    fuzz::check(paths.size() == lines);
    for (const auto& p : paths) {
        if (!p) continue;
        fuzz::check(!p->empty() && (*p)[0] == '/');
        fuzz::check(p->find('\0') == std::string::npos);
    }
    return 0;
}
