// str_getcsv over arbitrary bytes: the first two bytes pick the separator and
// enclosure, the rest is the line. Every field must be a string and the
// fields together never hold more bytes than the line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "arena/arena.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    arena::begin_request_scope();
    std::string_view all(reinterpret_cast<const char*>(data), size);
    Pval fields = tavun_fn_str_getcsv(value::from_str(all.substr(2)), value::from_str(all.substr(0, 1)),
                                      value::from_str(all.substr(1, 1)));
    uint64_t total = 0;
    for (const Entry& e : value::array_block(fields)->entries) {
        if (type_code(e.value) == TAVUN_T_STRING) total += value::string_length(e.value);
        else if (type_code(e.value) != TAVUN_T_NULL) std::abort();
    }
    if (total > size - 2) std::abort();
    arena::end_request_scope();
    return 0;
}
