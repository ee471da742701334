// The secure-storage file reader over arbitrary text: every line is either
// an entry or kept as it stands, and writing the result and reading it back
// gives the same entries and the same kept lines (sealed values open again,
// nothing is lost).
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "secure_storage/secure_storage.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    static const std::string key(32, '\x5a');
    std::string_view text(reinterpret_cast<const char*>(data), size);
    secure_storage::Store first = secure_storage::parse_store(text, key);
    secure_storage::Store again = secure_storage::parse_store(secure_storage::store_text(first, key), key);
    fuzz::check(again.entries == first.entries);
    fuzz::check(again.kept.size() == first.kept.size());
    for (size_t i = 0; i < first.kept.size(); ++i) {
        fuzz::check(again.kept[i].raw == first.kept[i].raw);
        fuzz::check(again.kept[i].key == first.kept[i].key);
    }
    return 0;
}
