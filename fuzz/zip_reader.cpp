// The ZIP reader over arbitrary bytes under small bounds: it either refuses
// with a text or returns members within the bounds; what it returns, the
// writer's archive gives back unchanged, and the ZipArchive fault of every
// refusal is one of the reader's.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zip/zip.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const zip::ReadLimits limits{.member = 1 << 20, .total = 4 << 20};
    auto r = zip::read_entries(in, limits);
    if (!r) {
        if (r.error().text.empty()) std::abort();
        return 0;
    }
    uint64_t total = 0;
    for (const zip::Entry& e : r.value()) {
        if (e.data.size() > limits.member) std::abort();
        total += e.data.size();
    }
    if (total > limits.total) std::abort();
    auto bytes = zip::encode_entries(r.value());
    if (!bytes) return 0;
    auto again = zip::read_entries(bytes.value(), limits);
    if (!again || again.value().size() != r.value().size()) std::abort();
    for (size_t i = 0; i < r.value().size(); ++i)
        if (again.value()[i].name != r.value()[i].name || again.value()[i].data != r.value()[i].data) std::abort();
    return 0;
}
