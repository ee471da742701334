// libFuzzer target of the SQL placeholder scanner: it may not crash, every
// marker lies inside the text in ascending order without overlap, a `?`
// marker is one byte, a named one is the colon and its name bytes, and the
// plan lists each name once.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/placeholders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::db;
    const std::string_view sql(reinterpret_cast<const char*>(data), size);
    const std::vector<Placeholder> found = scan_placeholders(sql);
    uint64_t at = 0;
    for (const Placeholder& p : found) {
        if (p.start < at || p.end <= p.start || p.end > size) std::abort();
        if (!p.name && (sql[p.start] != '?' || p.end != p.start + 1)) std::abort();
        if (p.name && (*p.name != sql.substr(p.start, p.end - p.start) || (*p.name)[0] != ':' || p.name->size() < 2))
            std::abort();
        at = p.end;
    }
    const PlaceholderPlan plan = plan_placeholders(sql);
    if (plan.placeholders.size() != found.size()) std::abort();
    for (size_t i = 0; i < plan.names.size(); i++)
        for (size_t j = i + 1; j < plan.names.size(); j++)
            if (plan.names[i] == plan.names[j]) std::abort();
    return 0;
}
