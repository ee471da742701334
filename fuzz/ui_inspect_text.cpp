// libFuzzer target of the UI inspection side's readers and writers: the
// inspection service's request reading, the source-site file, the port
// value and the attribute escaping. Nothing crashes; an escaped text holds
// no raw control character, quote or angle bracket (it is always a valid
// XML attribute value); every site-map value keeps its key's separator.
#include <cstdint>
#include <string>

#include "common.h"
#include "ui/uixml/service.h"
#include "ui/uixml/uixml.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ui::uixml::Request req = ui::uixml::parse_request(text);
    fuzz::check(req.path.find('?') == std::string::npos);
    for (const auto& [key, value] : ui::uixml::parse_site_map(text)) {
        fuzz::check(key.find('\n') == std::string::npos && key.find('\t') == std::string::npos);
        fuzz::check(value.find(':') != std::string::npos);
    }
    (void)ui::uixml::parse_port(text);
    std::string escaped = ui::uixml::escape_attr(text);
    for (unsigned char c : escaped) fuzz::check(c >= 0x20 && c != '"' && c != '<' && c != '>');
    (void)ui::uixml::path_segments(text);
    return 0;
}
