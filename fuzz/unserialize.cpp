// libFuzzer target of unserialize: any text either fails cleanly or gives a
// value whose serialization reads back to the same serialization (decode,
// encode, decode again). No class may be created (allowed_classes false), as
// for text from outside.
#include <cstdint>
#include <string>

#include "common.h"
#include "objects/serialize/serialize.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TavunArray options = TavunArray::with_capacity(0);
    options.set(value::from_str("allowed_classes"), value::boolean(false));
    const Pval opts = value::from_array(options);
    Pval v = objects::unserialize(value::from_str(text), opts);
    if (type_code(v) == TAVUN_T_BOOL && v.payload == 0) return 0;  // refused, or the value false
    const Pval once = objects::serialize(v);
    const Pval back = objects::unserialize(once, opts);
    const Pval twice = objects::serialize(back);
    fuzz::check(value::string_bytes(twice) == value::string_bytes(once));
    return 0;
}
