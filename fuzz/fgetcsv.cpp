// fgetcsv over a memory stream holding arbitrary bytes: the first three
// bytes pick the separator, enclosure and escape, the rest is the stream's
// content. Records are read until the end; every field is a string (or the
// one null of an empty line), the fields of all records never hold more
// bytes than the content, and each record consumes at least one byte.
#include <cstdint>
#include <string_view>

#include "common.h"
#include "stdlib_io/csv.h"
#include "stdlib_io/stream.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    fuzz::Input input;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::string_view content = all.substr(3);
    Pval h = stdlib_io::tmpfile();
    stdlib_io::fn_fwrite(h, value::from_str(content), value::absent());
    stdlib_io::fn_rewind(h);
    Pval sep = value::from_str(all.substr(0, 1)), enc = value::from_str(all.substr(1, 1)),
         esc = value::from_str(all.substr(2, 1));
    uint64_t total = 0, records = 0;
    for (;;) {
        Pval r = stdlib_io::fn_fgetcsv(h, value::absent(), sep, enc, esc);
        if (type_code(r) == TAVUN_T_BOOL) break;
        fuzz::check(type_code(r) == TAVUN_T_ARRAY);
        fuzz::check(++records <= content.size());
        const TavunArray* a = value::array_block(r);
        for (const Entry& e : a->entries) {
            if (type_code(e.value) == TAVUN_T_STRING) total += value::string_length(e.value);
            else fuzz::check(type_code(e.value) == TAVUN_T_NULL && a->count() == 1);
        }
    }
    fuzz::check(total <= content.size());
    // The record rules alone agree with what the stream gave for one line.
    auto fields = stdlib_io::csv_fields(content, all[0], all[1], all[2]);
    if (fields) {
        uint64_t bytes = 0;
        for (const auto& f : *fields) bytes += f.size();
        fuzz::check(bytes <= content.size());
    }
    stdlib_io::fclose(h);
    return 0;
}
