// libFuzzer target of the multipart reader: the input's first line is the
// Content-Type value, the rest the body. Any body splits into parts without
// a crash; every part has a name, its content lies inside the body and
// holds no delimiter, and a file name's last segment holds no separator.
// The delimiter search compares bytes in proportion to the body and finds
// what a comparison at every position finds.
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "request/request.h"
#include "support/two_way.h"
#include "support/work_count.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t eol = text.find('\n');
    std::string_view content_type = text.substr(0, eol);
    std::string_view body = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::optional<std::string> boundary = request::multipart_boundary(content_type);
    namespace work = tavun::support::work;
    const uint64_t compared = work::read(work::MULTIPART_BYTES);
    const std::vector<request::Part> parts = request::split_multipart(body, content_type);
    // A search compares each byte up to the end of the delimiter it finds
    // at most twice, and the next starts behind that delimiter.
    if (boundary) {
        fuzz::check(work::read(work::MULTIPART_BYTES) - compared <= 2 * body.size() + 2 * boundary->size() + 16);
        // The library's search, the oracle, may compare at every position:
        // asked only while that stays cheap.
        if (body.size() * (boundary->size() + 2) <= (size_t{1} << 22)) {
            const tavun::support::TwoWay search("--" + *boundary);
            uint64_t ignored = 0;
            for (size_t from : {size_t{0}, body.size() / 3, body.size() / 2})
                fuzz::check(search.find(body, from, ignored) == body.find("--" + *boundary, from));
        }
    }
    for (const request::Part& p : parts) {
        fuzz::check(boundary.has_value());
        fuzz::check(!p.name.empty());
        fuzz::check(p.content.data() >= body.data() && p.content.data() + p.content.size() <= body.data() + body.size());
        fuzz::check(p.content.find("--" + *boundary) == std::string_view::npos);
        if (p.file_name)
            fuzz::check(request::last_path_segment(*p.file_name).find_first_of("/\\") == std::string::npos);
    }
    return 0;
}
