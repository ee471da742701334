// libFuzzer target of the multipart reader: the input's first line is the
// Content-Type value, the rest the body. Any body splits into parts without
// a crash; every part has a name, its content lies inside the body and
// holds no delimiter, and a file name's last segment holds no separator.
#include <cstdint>
#include <string>

#include "common.h"
#include "request/request.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t eol = text.find('\n');
    std::string_view content_type = text.substr(0, eol);
    std::string_view body = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::optional<std::string> boundary = request::multipart_boundary(content_type);
    for (const request::Part& p : request::split_multipart(body, content_type)) {
        fuzz::check(boundary.has_value());
        fuzz::check(!p.name.empty());
        fuzz::check(p.content.data() >= body.data() && p.content.data() + p.content.size() <= body.data() + body.size());
        fuzz::check(p.content.find("--" + *boundary) == std::string_view::npos);
        if (p.file_name)
            fuzz::check(request::last_path_segment(*p.file_name).find_first_of("/\\") == std::string::npos);
    }
    return 0;
}
