// The sscanf walk on arbitrary input and format bytes (split at the first
// NUL byte): results stay within the input and the walk always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "format/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string_view input = all.substr(0, cut);
    std::string_view format = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    tavun::format::ScanResult r = tavun::format::scan(input, format);
    for (const auto& v : r.results)
        if (v && v->kind == tavun::format::ScanValue::STRING && v->s.size() > input.size()) std::abort();
    return 0;
}
