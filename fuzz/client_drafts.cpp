// The drafts document check of the client's draft store over arbitrary
// stored text: the result is always a map of entries with exactly text
// (a string), picked (images with a string path and key, state "uploaded"
// or "failed") and pending (empty or complete), and checking the result
// again, stored as a document, gives the same map.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app.h"
#include "arena/arena.h"
#include "common.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval key(const char* k) { return value::from_str(k); }
bool is_string(Pval v) { return type_code(v) == TAVUN_T_STRING; }
bool is_array_value(Pval v) { return type_code(v) == TAVUN_T_ARRAY; }

void check_entry(Pval entry) {
    fuzz::check(is_array_value(entry) && tavun_array_count(entry) == 3);
    fuzz::check(is_string(tavun_array_get_quiet(entry, key("text"))));
    Pval picked = tavun_array_get_quiet(entry, key("picked"));
    fuzz::check(is_array_value(picked));
    for (uint64_t i = 0; i < tavun_array_iter_len(picked); i++) {
        Pval img = tavun_array_iter_val(picked, i);
        fuzz::check(is_array_value(img));
        fuzz::check(is_string(tavun_array_get_quiet(img, key("path"))));
        fuzz::check(is_string(tavun_array_get_quiet(img, key("key"))));
        Pval state = tavun_array_get_quiet(img, key("state"));
        fuzz::check(is_string(state));
        std::string_view s = value::string_bytes(state);
        fuzz::check(s == "uploaded" || s == "failed");
    }
    Pval pending = tavun_array_get_quiet(entry, key("pending"));
    fuzz::check(is_array_value(pending));
    if (tavun_array_count(pending))
        fuzz::check(is_array_value(tavun_array_get_quiet(pending, key("draft"))) &&
                    is_string(tavun_array_get_quiet(pending, key("client_message_id"))) &&
                    is_string(tavun_array_get_quiet(pending, key("key"))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    Pval text = value::from_str(std::string_view(reinterpret_cast<const char*>(data), size));
    Pval doc = tavun_fn_json_decode(text, value::boolean(true), value::absent(), value::absent());
    Pval drafts = halvex::app::drafts_of_document(doc);
    fuzz::check(is_array_value(drafts));
    for (uint64_t i = 0; i < tavun_array_iter_len(drafts); i++) check_entry(tavun_array_iter_val(drafts, i));
    // Checking the checked map again changes nothing.
    Pval again = tavun_new_array();
    again = tavun_array_set(again, key("version"), value::integer(1));
    again = tavun_array_set(again, key("conversations"), drafts);
    fuzz::check(tavun_identical(halvex::app::drafts_of_document(again), drafts).payload != 0);
    return 0;
}
