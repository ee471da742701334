// libFuzzer target of the query parser: the text is split into fields at
// "&" and each field at its first "=", both halves are URL-decoded and
// stored with stdlib_str::query_set, as a query string or form body is. Any key,
// however deep or odd, is stored or dropped without a crash, and the array
// stays consistent: every stored key finds its entry again.
#include <cstdint>
#include <string>

#include "common.h"
#include "stdlib_str/url.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Every key of `a` and of the arrays inside it finds its own entry; the
// walk keeps its pending arrays on a heap stack, as deep as the keys go.
void check_lookups(const TavunArray& top) {
    std::vector<const TavunArray*> pending{&top};
    while (!pending.empty()) {
        const TavunArray* a = pending.back();
        pending.pop_back();
        for (const Entry& e : a->entries) {
            fuzz::check(a->key_exists(e.key));
            if (type_code(e.value) == TAVUN_T_ARRAY && value::array_block(e.value))
                pending.push_back(value::array_block(e.value));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TavunArray fields = TavunArray::with_capacity(0);
    size_t at = 0;
    while (at <= text.size()) {
        size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) amp = text.size();
        const std::string_view field = text.substr(at, amp - at);
        at = amp + 1;
        if (field.empty()) continue;
        const size_t eq = field.find('=');
        const std::string key = stdlib_str::url_decode(field.substr(0, eq), true);
        const std::string val = eq == std::string_view::npos ? "" : stdlib_str::url_decode(field.substr(eq + 1), true);
        stdlib_str::query_set(fields, key, value::from_str(val));
    }
    check_lookups(fields);
    fields.free_storage();
    return 0;
}
